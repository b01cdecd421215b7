// The map's session of a conversation, in the page's durable state: where the map looked, the
// source it showed, the area of interest and the source the imagery planner was set to since,
// so that a reload or a restart shows them again. The planner reads the map's source unless the
// user set it to another after choosing that one. A saved range is kept by its id, as the
// program holds it; a drawn or imported area by its polygons, when their text is at most
// KEPT_AREA_MAX_BYTES.
import { listen, raise } from "../app/pageEvents";
import type { Area, Polygon } from "./area";

export const MAP_SESSION_PREFIX = "tellan-map-session-1:";
export const KEPT_AREA_MAX_BYTES = 262_144;
export type KeptArea = { boundaryId: string } | { polygons: Polygon[] };
export interface MapSession {
  center: [number, number];
  zoom: number;
  sourceId: string | null;
  area?: KeptArea;
  plannerSourceId?: string;
}

// The session's members as stored, whichever of them are there.
function sessionRecord(text: string | null): Record<string, unknown> {
  try {
    const value = JSON.parse(text ?? "null") as unknown;
    return typeof value === "object" && value !== null && !Array.isArray(value) ? (value as Record<string, unknown>) : {};
  } catch {
    return {};
  }
}

const isPosition = (p: unknown) => Array.isArray(p) && p.length >= 2 && p.every((n) => typeof n === "number" && Number.isFinite(n));
function readKeptArea(value: unknown): KeptArea | undefined {
  if (typeof value !== "object" || value === null) return undefined;
  const { boundaryId, polygons } = value as { boundaryId?: unknown; polygons?: unknown };
  if (typeof boundaryId === "string" && boundaryId) return { boundaryId };
  const valid = Array.isArray(polygons) && polygons.length > 0 && polygons.every((polygon) => Array.isArray(polygon) && polygon.every((ring) => Array.isArray(ring) && ring.length >= 4 && ring.every(isPosition)));
  return valid ? { polygons: polygons as Polygon[] } : undefined;
}

export function readMapSession(text: string | null): MapSession | null {
  const value = sessionRecord(text);
  const [lon, lat] = Array.isArray(value.center) ? value.center : [];
  const zoom = value.zoom;
  if (typeof lon !== "number" || typeof lat !== "number" || typeof zoom !== "number") return null;
  if (![lon, lat, zoom].every(Number.isFinite) || Math.abs(lon) > 180 || Math.abs(lat) > 90 || zoom < 0 || zoom > 22) return null;
  const area = readKeptArea(value.area);
  return {
    center: [lon, lat],
    zoom,
    sourceId: typeof value.sourceId === "string" ? value.sourceId : null,
    ...(area ? { area } : {}),
    ...(typeof value.plannerSourceId === "string" ? { plannerSourceId: value.plannerSourceId } : {}),
  };
}

// How the session keeps an area: by its saved range of the conversation, else by its polygons
// while they are small.
export function keptAreaOf(area: Area | null, conversationId: string): KeptArea | undefined {
  if (!area) return undefined;
  if (area.boundaryId && area.conversationId === conversationId) return { boundaryId: area.boundaryId };
  return JSON.stringify(area.polygons).length <= KEPT_AREA_MAX_BYTES ? { polygons: area.polygons } : undefined;
}

// detail {conversationId, sourceId}: another source was chosen on the conversation's map.
export const MAP_SOURCE_CHANGE_EVENT = "tellan-map-source-change";

const keptSourceOf = (record: Record<string, unknown>) =>
  typeof record.sourceId === "string" || record.sourceId === null ? record.sourceId : undefined;

// Changes members of a conversation's session, leaving the others as they are. Another source on
// the map is the planner's too: the planner's own choice made before it goes, and the views are told.
export function keepInMapSession(store: Pick<Storage, "getItem" | "setItem">, conversationId: string, members: Partial<MapSession>): void {
  const key = `${MAP_SESSION_PREFIX}${conversationId}`;
  const record = sessionRecord(store.getItem(key));
  const next: Record<string, unknown> = { ...record, ...members };
  for (const name of Object.keys(members)) if ((members as Record<string, unknown>)[name] === undefined) delete next[name];
  const sourceId = keptSourceOf(next) ?? null;
  const changed = sourceId !== (keptSourceOf(record) ?? null);
  if (changed && !("plannerSourceId" in members)) delete next.plannerSourceId;
  store.setItem(key, JSON.stringify(next));
  if (changed) raise(MAP_SOURCE_CHANGE_EVENT, { conversationId, sourceId });
}

// The source the planner is set to in the conversation: the one it was set to since the map's
// was chosen, else the map's; null for none, undefined while the conversation keeps neither (a
// new one goes on with the source the map shows).
export function plannerSource(store: Pick<Storage, "getItem"> | null, conversationId: string): string | null | undefined {
  const record = store ? sessionRecord(store.getItem(`${MAP_SESSION_PREFIX}${conversationId}`)) : {};
  return typeof record.plannerSourceId === "string" ? record.plannerSourceId : keptSourceOf(record);
}

// Calls `onSource` with the source chosen on the conversation's map whenever it changes, until
// the returned function is called.
export function listenToMapSource(conversationId: string, onSource: (sourceId: string | null) => void): () => void {
  return listen<{ conversationId?: unknown; sourceId?: unknown }>(MAP_SOURCE_CHANGE_EVENT, (detail) => {
    if (detail?.conversationId === conversationId) onSource(typeof detail.sourceId === "string" ? detail.sourceId : null);
  });
}
