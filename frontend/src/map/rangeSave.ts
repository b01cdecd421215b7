// The area the map shows becomes a saved range of the conversation a message goes to, the form in
// which the agent reads it (`boundaries_list`). Saved under the name given or else the next
// "范围 N" / "Area N"; polygons the conversation has saved already give the range saved before.
import { useCallback, useEffect, useRef, useState } from "react";
import type { Language } from "../i18n";
import type { CommandCall } from "../ipc/bridge";
import { type Area, type Polygon, boundaryImport } from "./area";

// An area the user drew or imported, with the name its source gives it.
export interface NewArea {
  area: Area;
  name?: string;
}

export interface RangeSummary {
  boundaryId: string;
  name: string;
  bounds: [number, number, number, number];
  polygonCount: number;
}

export interface StoredRange extends RangeSummary {
  geometry: { polygons: Polygon[] };
}

// The default names, in both languages, numbered on from the highest number the conversation used.
const DEFAULT_NAME = { "zh-CN": "范围", en: "Area" } as const;
const NUMBERED = new RegExp(`^(?:${DEFAULT_NAME["zh-CN"]}|${DEFAULT_NAME.en}) (\\d+)$`);

export function nextRangeName(language: Language, names: string[]): string {
  let highest = 0;
  for (const name of names) {
    const number = NUMBERED.exec(name.trim())?.[1];
    if (number) highest = Math.max(highest, Number(number));
  }
  return `${DEFAULT_NAME[language]} ${highest + 1}`;
}

// A default name as the page shows it: in its language now, whichever it was written in; any
// other name as it is.
export function shownRangeName(name: string, language: Language): string {
  const number = NUMBERED.exec(name)?.[1];
  return number ? `${DEFAULT_NAME[language]} ${number}` : name;
}

// The program keeps coordinates at eight decimals: polygons equal at that precision are the same.
const TOLERANCE = 1e-8;
const near = (a: number, b: number) => Math.abs(a - b) <= TOLERANCE;

export function samePolygons(a: Polygon[], b: Polygon[]): boolean {
  return (
    a.length === b.length &&
    a.every(
      (polygon, i) =>
        polygon.length === b[i].length &&
        polygon.every(
          (ring, j) => ring.length === b[i][j].length && ring.every(([lon, lat], k) => near(lon, b[i][j][k][0]) && near(lat, b[i][j][k][1])),
        ),
    )
  );
}

// The conversation's range saved before with the area's polygons (the latest, when a name given
// later saved them again), if any. Only ranges of the area's extent and polygon count are read.
export async function savedRangeOf(call: CommandCall, conversationId: string, area: Area, ranges?: RangeSummary[]): Promise<StoredRange | null> {
  const listed = ranges ?? (await call<RangeSummary[]>("boundaries_list", { conversationId }));
  const candidates = listed.filter(
    (range) => range.polygonCount === area.polygons.length && range.bounds.every((value, i) => near(value, area.bounds[i])),
  );
  for (const candidate of candidates.reverse()) {
    const stored = await call<StoredRange>("boundaries_get", { conversationId, boundaryId: candidate.boundaryId });
    if (samePolygons(stored.geometry.polygons, area.polygons)) return stored;
  }
  return null;
}

// The conversation's range for the area: the one saved before with the same polygons, else a new
// one under the name given or the next default.
export async function keepAsRange(call: CommandCall, conversationId: string, area: Area, language: Language, name?: string): Promise<StoredRange> {
  const ranges = await call<RangeSummary[]>("boundaries_list", { conversationId });
  const found = await savedRangeOf(call, conversationId, area, ranges);
  if (found) return found;
  const chosen = name?.trim() || nextRangeName(language, ranges.map((range) => range.name));
  return call<StoredRange>("boundaries_save", { conversationId, boundary: boundaryImport(chosen, area) });
}

// The area's name field in the open conversation, and where saving the area as its range stands.
export interface RangeKeeping {
  name: string;
  onName(name: string): void;
  state: "idle" | "saving" | "failed";
  error?: unknown;
}

// A value that belongs to the area with these polygons.
interface OfArea<T> {
  polygons: Polygon[];
  value: T;
}
const ofArea = <T,>(kept: OfArea<T> | undefined, area: Area | null): kept is OfArea<T> =>
  !!kept && !!area && (kept.polygons === area.polygons || samePolygons(kept.polygons, area.polygons));

// The area shown on the map and in the tasks panel, and its keeping as a range of a conversation.
// A drawn or imported area is saved when a message is sent (`keepForMessage`), in the
// conversation the message goes to, under the name in that conversation's field, else its
// source's name, else the next default; polygons the conversation holds already are that range.
// Once saved, the area carries the range's id, name and conversation.
export function useAreaRanges(call: CommandCall, conversationId: string, language: Language) {
  const [area, setAreaState] = useState<Area | null>(null);
  const areaRef = useRef<Area | null>(null);
  const setArea = useCallback((next: Area | null | ((current: Area | null) => Area | null)) => {
    areaRef.current = typeof next === "function" ? next(areaRef.current) : next;
    setAreaState(areaRef.current);
  }, []);
  // The name an import's source gives the area.
  const [source, setSource] = useState<OfArea<string> | undefined>(undefined);
  // What each conversation's name field holds for the area it was typed for.
  const [typed, setTyped] = useState<Record<string, OfArea<string>>>({});
  const [saving, setSaving] = useState<Record<string, OfArea<{ state: "saving" | "failed"; error?: unknown }>>>({});
  const context = useRef({ conversationId, language, typed, source });
  context.current = { conversationId, language, typed, source };

  // The name a conversation's field shows: what was typed there for this area, else the range the
  // area is in that conversation, else the source's name.
  const nameIn = (owner: string, names: typeof typed, from: typeof source): string => {
    const shown = areaRef.current;
    if (ofArea(names[owner], shown)) return names[owner].value;
    if (shown?.boundaryId && shown.conversationId === owner && shown.name) return shownRangeName(shown.name, context.current.language);
    return ofArea(from, shown) ? from.value : "";
  };

  // Marks the area as the conversation's range, if it is still the area shown.
  const mark = (polygons: Polygon[], owner: string, stored: StoredRange) =>
    setArea((current) => (current?.polygons === polygons ? { ...current, boundaryId: stored.boundaryId, name: stored.name, conversationId: owner } : current));

  // The area shown is taken for the open conversation's range with its polygons, if it holds one;
  // else it is saved at the next message. Looked up for a new area and in each conversation opened.
  const adopt = (owner: string) => {
    const shown = areaRef.current;
    if (!shown || (shown.boundaryId && shown.conversationId === owner)) return;
    savedRangeOf(call, owner, shown).then(
      (stored) => {
        const now = areaRef.current;
        if (stored && context.current.conversationId === owner && !(now?.boundaryId && now.conversationId === owner)) mark(shown.polygons, owner, stored);
      },
      () => undefined,
    );
  };
  // eslint-disable-next-line react-hooks/exhaustive-deps
  useEffect(() => adopt(conversationId), [conversationId]);

  // A new area, drawn or imported, with the name its source gives it.
  const keep = useCallback(
    ({ area: made, name }: NewArea) => {
      const owner = context.current.conversationId;
      setArea(made);
      setSource(name ? { polygons: made.polygons, value: name } : undefined);
      setTyped(({ [owner]: _gone, ...rest }) => rest);
      adopt(owner);
    },
    // eslint-disable-next-line react-hooks/exhaustive-deps
    [call],
  );

  // Before a message goes to the conversation: the area shown is saved as its range. Settles
  // either way; a failure is shown beside the area and saving is tried again at the next message.
  const keepForMessage = useCallback(
    async (owner: string): Promise<void> => {
      const shown = areaRef.current;
      if (!shown || (shown.boundaryId && shown.conversationId === owner)) return;
      const polygons = shown.polygons;
      const name = nameIn(owner, context.current.typed, context.current.source);
      setSaving((all) => ({ ...all, [owner]: { polygons, value: { state: "saving" } } }));
      try {
        const stored = await keepAsRange(call, owner, shown, context.current.language, name);
        mark(polygons, owner, stored);
        // The field shows the range's name from now on.
        setTyped((names) => {
          if (names[owner]?.polygons !== polygons) return names;
          const { [owner]: _saved, ...rest } = names;
          return rest;
        });
        setSaving(({ [owner]: _done, ...rest }) => rest);
      } catch (error) {
        setSaving((all) => ({ ...all, [owner]: { polygons, value: { state: "failed", error } } }));
      }
    },
    // eslint-disable-next-line react-hooks/exhaustive-deps
    [call],
  );

  const onName = useCallback((name: string) => {
    const shown = areaRef.current;
    if (shown) setTyped((names) => ({ ...names, [context.current.conversationId]: { polygons: shown.polygons, value: name } }));
  }, []);
  const here = saving[conversationId];
  const status = ofArea(here, area) ? here.value : { state: "idle" as const };
  const keeping: RangeKeeping = { name: nameIn(conversationId, typed, source), onName, ...status };
  return { area, setArea, keep, keepForMessage, keeping };
}
