// An area the user draws or imports becomes a saved range of the conversation, the form in which
// the agent reads it (`boundaries_list`). Saved under its own name or else the next "范围 N" /
// "Area N"; polygons the conversation has saved already give the range saved before.
import { useCallback, useRef, useState } from "react";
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

// The conversation's range for the area: one saved before with the same polygons (the latest,
// when a rename saved them again), else a new one under the name given or the next default.
export async function keepAsRange(call: CommandCall, conversationId: string, area: Area, language: Language, name?: string): Promise<StoredRange> {
  const ranges = await call<RangeSummary[]>("boundaries_list", { conversationId });
  const candidates = ranges.filter(
    (range) => range.polygonCount === area.polygons.length && range.bounds.every((value, i) => near(value, area.bounds[i])),
  );
  for (const candidate of candidates.reverse()) {
    const stored = await call<StoredRange>("boundaries_get", { conversationId, boundaryId: candidate.boundaryId });
    if (samePolygons(stored.geometry.polygons, area.polygons)) return stored;
  }
  const chosen = name?.trim() || nextRangeName(language, ranges.map((range) => range.name));
  return call<StoredRange>("boundaries_save", { conversationId, boundary: boundaryImport(chosen, area) });
}

// Where keeping an area as a range stands, for the polygons it was asked for.
export type RangeKeeping = { polygons: Polygon[] } & ({ state: "saving" } | { state: "failed"; error: unknown });

// The area shown on the map and in the tasks panel, and the keeping of a new one as a range of
// the conversation: once saved, the area carries the range's id, name and conversation (if it is
// still the area shown by then).
export function useAreaRanges(call: CommandCall, conversationId: string, language: Language) {
  const [area, setArea] = useState<Area | null>(null);
  const [keeping, setKeeping] = useState<RangeKeeping | null>(null);
  const context = useRef({ conversationId, language });
  context.current = { conversationId, language };
  const keep = useCallback(
    ({ area: made, name }: NewArea) => {
      const { conversationId: owner, language: shown } = context.current;
      const polygons = made.polygons;
      setArea(made);
      setKeeping({ polygons, state: "saving" });
      keepAsRange(call, owner, made, shown, name).then(
        (stored) => {
          setArea((current) =>
            current?.polygons === polygons ? { ...current, boundaryId: stored.boundaryId, name: stored.name, conversationId: owner } : current,
          );
          setKeeping((current) => (current?.polygons === polygons ? null : current));
        },
        (error: unknown) => setKeeping((current) => (current?.polygons === polygons ? { polygons, state: "failed", error } : current)),
      );
    },
    [call],
  );
  return { area, setArea, keep, keeping: keeping && area?.polygons === keeping.polygons ? keeping : null };
}
