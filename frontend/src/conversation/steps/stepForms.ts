// The desktop steps' two translations: the agent's arguments into the window's own forms, and
// what the user's completed step made into the tool's answer (ids and states, never a secret).
import type { SourceForm, SavedSource } from "../../views/SourceEditor";
import { EMPTY_SOURCE } from "../../views/SourceEditor";
import type { Tiles3dConnection, Tiles3dForm } from "../../views/Tiles3dConnections";
import type { DataPreview } from "../../map/raster";

const text = (v: unknown) => (typeof v === "string" ? v : "");
const integer = (v: unknown, fallback: number) => (typeof v === "number" && Number.isInteger(v) ? v : fallback);

// The source form with the agent's parameters of source_configure / source_registration_prepare.
export function sourceFormOf(args: Record<string, unknown>): SourceForm {
  const mode = args.authenticationMode;
  return {
    ...EMPTY_SOURCE,
    id: text(args.id),
    name: text(args.name),
    urlTemplate: text(args.urlTemplate),
    attribution: text(args.attribution),
    license: text(args.license),
    minZoom: integer(args.minZoom, EMPTY_SOURCE.minZoom),
    maxZoom: integer(args.maxZoom, EMPTY_SOURCE.maxZoom),
    tokenParameter: text(args.authenticationParameter),
    scheme: args.scheme === "TMS" ? "TMS" : "XYZ",
    tileSize: args.tileSize === 512 ? 512 : 256,
    minIntervalMs: Math.max(0, integer(args.minIntervalMs, 0)),
    authenticationMode: mode === "queryToken" || mode === "bearerToken" || mode === "headerToken" ? mode : "",
    ...(Array.isArray(args.subdomains) ? { subdomains: args.subdomains.filter((s): s is string => typeof s === "string") } : {}),
    ...(args.coordinateSystem === "wgs84" || args.coordinateSystem === "gcj02" ? { coordinateSystem: args.coordinateSystem } : {}),
    ...(args.elevationEncoding === "terrarium" ? { elevationEncoding: "terrarium" as const } : {}),
  };
}

export function sourceSavedAnswer(saved: SavedSource | null, form: SourceForm) {
  return {
    sourceId: saved?.id ?? form.id.trim(),
    name: saved?.displayName ?? form.name.trim(),
    minZoom: saved?.minZoom ?? form.minZoom,
    maxZoom: saved?.maxZoom ?? form.maxZoom,
    saved: true,
    credentialStored: Boolean(saved?.credentialRefVersion) && saved?.credentialRefVersion !== "pending",
  };
}

// The parameters handed back unsaved: those of the tool, without the token typed, if any.
export function sourcePreparedAnswer(form: SourceForm) {
  return {
    id: form.id.trim(),
    name: form.name.trim(),
    urlTemplate: form.urlTemplate.trim(),
    scheme: form.scheme ?? "XYZ",
    tileSize: form.tileSize ?? 256,
    minZoom: form.minZoom,
    maxZoom: form.maxZoom,
    prepared: true,
    saved: false,
  };
}

// The 3D connection form with the agent's draft of tiles3d_connection_prepare.
export function tiles3dFormOf(args: Record<string, unknown>): Tiles3dForm {
  const headers = Array.isArray(args.requiredHeaders) ? args.requiredHeaders.filter((h): h is string => typeof h === "string") : [];
  return {
    name: text(args.name),
    kind: args.kind === "direct" ? "direct" : "cesiumIon",
    tilesetUrl: text(args.tilesetUrl),
    assetId: typeof args.assetId === "number" ? String(args.assetId) : "",
    requiredHeaders: headers.join(", "),
    requiredQuery: "",
  };
}

// The saved connection as its view tells it: names of headers and query parameters, never
// their values.
export function tiles3dAnswer(connection: Tiles3dConnection) {
  const { id, revision, name, kind, tilesetUrl, assetId, requiredHeaders, requiredQuery, credentialReady } = connection;
  return { connectionId: id, revision, name, kind, tilesetUrl, assetId, requiredHeaders, requiredQuery, credentialReady };
}

export interface ConnectorEntryView {
  id: string;
  name: string;
  transport: string;
  enabled: boolean;
}

export function connectorAnswer(connector: ConnectorEntryView, tools: { name: string }[]) {
  return { connectorId: connector.id, name: connector.name, transport: connector.transport, enabled: true, tools: tools.map((tool) => tool.name) };
}

export function skillAnswer(skill: { id: string; name: string }) {
  return { skillId: skill.id, name: skill.name, enabled: true };
}

export function previewAnswer(taskId: string, preview: DataPreview) {
  return {
    taskId,
    kind: preview.kind,
    shown: true,
    featureCount: preview.featureCount ?? null,
    truncated: preview.truncated ?? false,
    bounds: preview.bounds ?? null,
  };
}
