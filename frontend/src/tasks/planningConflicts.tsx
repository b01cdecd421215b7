// A plan the program refused because its coordinate system and output formats cannot both
// hold: the conflict is kept for the conversation (the same conditions reuse it) until the
// user answers it, and the answer becomes the conversation's confirmed planning conditions
// (`planning_output_requirements_set`).
import { useState } from "react";
import { errorText } from "../app/errorText";
import { type Language, t, tf } from "../i18n";
import type { CommandCall } from "../ipc/bridge";
import { OUTPUT_FORMATS, type OutputFormat, TILE_CONTAINERS } from "./imagery";
import { formatNames } from "./formatNames";

export const PLANNING_CONFLICTS_PREFIX = "tellan-agent-planning-conflicts-1:";
export const CRS_FORMAT_CONFLICT = "OUTPUT_CRS_FORMAT_CONFLICT";
const WEB_MERCATOR = "EPSG:3857";

export interface PlanningConflict {
  // The conditions that conflict, as one text: the same conditions are the same conflict.
  id: string;
  code: typeof CRS_FORMAT_CONFLICT;
  targetCrs: string;
  outputFormats: OutputFormat[];
}

export type ConflictStore = Pick<Storage, "getItem" | "setItem" | "removeItem">;

export function conflictOf(targetCrs: string, outputFormats: OutputFormat[]): PlanningConflict {
  const formats = OUTPUT_FORMATS.filter((f) => outputFormats.includes(f));
  return { id: `${targetCrs.trim()}|${formats.join(",")}`, code: CRS_FORMAT_CONFLICT, targetCrs: targetCrs.trim(), outputFormats: formats };
}

export function readConflicts(store: ConflictStore | null, conversationId: string): PlanningConflict[] {
  if (!store) return [];
  try {
    const value = JSON.parse(store.getItem(PLANNING_CONFLICTS_PREFIX + conversationId) ?? "[]") as unknown;
    return Array.isArray(value) ? value.filter((c): c is PlanningConflict => c?.code === CRS_FORMAT_CONFLICT && typeof c.id === "string") : [];
  } catch {
    return [];
  }
}

export function writeConflicts(store: ConflictStore | null, conversationId: string, conflicts: PlanningConflict[]): void {
  if (!store) return;
  const key = PLANNING_CONFLICTS_PREFIX + conversationId;
  if (conflicts.length === 0) store.removeItem(key);
  else store.setItem(key, JSON.stringify(conflicts));
}

// The two answers: keep the tile formats in Web Mercator, or keep the CRS with the formats
// that can be reprojected (GeoTIFF when none of them is left).
export function answers(conflict: PlanningConflict): { keepTiles: { targetCrs: string; outputFormats: OutputFormat[] }; keepCrs: { targetCrs: string; outputFormats: OutputFormat[] } } {
  const reprojectable = conflict.outputFormats.filter((f) => !TILE_CONTAINERS.includes(f));
  return {
    keepTiles: { targetCrs: WEB_MERCATOR, outputFormats: conflict.outputFormats },
    keepCrs: { targetCrs: conflict.targetCrs, outputFormats: reprojectable.length > 0 ? reprojectable : ["geotiff"] },
  };
}

interface Props {
  language: Language;
  call: CommandCall;
  conversationId: string;
  accountId: string | null;
  conflict: PlanningConflict;
  // The chosen conditions, for the form; called once they are confirmed.
  onAnswer(conditions: { targetCrs: string; outputFormats: OutputFormat[] } | null): void;
}

export function PlanningConflictCard({ language, call, conversationId, accountId, conflict, onAnswer }: Props) {
  const [failure, setFailure] = useState<string | null>(null);
  const [busy, setBusy] = useState(false);
  const { keepTiles, keepCrs } = answers(conflict);
  const choose = async (conditions: { targetCrs: string; outputFormats: OutputFormat[] }, choice: string) => {
    setBusy(true);
    try {
      if (accountId)
        await call("planning_output_requirements_set", {
          accountId,
          conversationId,
          conditions: { taskOrigin: tf(language, "planningOrigin", { choice }), ...conditions },
        });
      setFailure(null);
      onAnswer(conditions);
    } catch (error) {
      setFailure(errorText(error, language));
    } finally {
      setBusy(false);
    }
  };
  const keepTilesText = t(language, "planningKeepTiles");
  const keepCrsText = tf(language, "planningKeepCrs", { crs: conflict.targetCrs, formats: formatNames(keepCrs.outputFormats, language) });
  return (
    <section className="panel-section planning-conflict" aria-label={t(language, "planningConflict")} data-conflict-id={conflict.id}>
      <h3>{t(language, "planningConflict")}</h3>
      <p>{tf(language, "planningConflictText", { crs: conflict.targetCrs, formats: formatNames(conflict.outputFormats, language) })}</p>
      {failure && (
        <p className="panel-error" role="alert">
          {failure}
        </p>
      )}
      <div className="panel-actions">
        <button type="button" disabled={busy} onClick={() => void choose(keepTiles, keepTilesText)}>
          {keepTilesText}
        </button>
        <button type="button" disabled={busy} onClick={() => void choose(keepCrs, keepCrsText)}>
          {keepCrsText}
        </button>
        <button type="button" disabled={busy} onClick={() => onAnswer(null)}>
          {t(language, "planningDismiss")}
        </button>
      </div>
    </section>
  );
}
