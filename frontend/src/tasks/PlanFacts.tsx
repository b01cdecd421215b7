// What a user approves of an imagery plan: source, attribution and licence, tiles, zoom
// levels, the disk budget (beside the free space of the output's disk when it is known),
// formats, folder and CRS. Shown by the planner's approval view and by the conversation's card.
import type { ReactNode } from "react";
import { type Language, t, tf } from "../i18n";
import { type Plan, formatBytes } from "./imagery";
import { formatNames } from "./formatNames";

interface Props {
  language: Language;
  plan: Plan;
  // The output folder as the view names it.
  folder: string;
  // Free bytes on the output folder's disk, when measured.
  freeBytes?: number | null;
  // Rows shown before the facts (a recovery, the area).
  children?: ReactNode;
  // For a plan that exports the cache only: the tiles the cache holds of it, when known.
  cachedTiles?: number;
}

export function PlanFacts({ language, plan, folder, freeBytes, children, cachedTiles }: Props) {
  const budget = formatBytes(plan.requiredFreeDiskBytes ?? 0);
  const cached = cachedTiles !== undefined && cachedTiles < plan.totalTiles;
  return (
    <dl className="approval-facts">
      {children}
      <dt>{t(language, "source")}</dt>
      <dd data-fact="source">{plan.sourceName}</dd>
      <dt>{t(language, "attribution")}</dt>
      <dd data-fact="attribution">{plan.attribution || "—"}</dd>
      <dt>{t(language, "licence")}</dt>
      <dd data-fact="licence">{plan.license || "—"}</dd>
      <dt>{t(language, "tiles")}</dt>
      <dd data-fact="tiles">
        {cached ? tf(language, "planCachedTiles", { cached: cachedTiles.toLocaleString(), total: plan.totalTiles.toLocaleString() }) : plan.totalTiles.toLocaleString()}
      </dd>
      <dt>{t(language, "zoomLevels")}</dt>
      <dd data-fact="zoom">{plan.spec.zoomLevels.join(", ")}</dd>
      <dt>{t(language, "diskBudget")}</dt>
      <dd data-fact="disk" data-free-bytes={freeBytes ?? undefined}>
        {freeBytes === undefined || freeBytes === null ? budget : tf(language, "diskBudgetOfFree", { budget, free: formatBytes(freeBytes) })}
        {cached && ` ${t(language, "planCachedBudget")}`}
      </dd>
      <dt>{t(language, "outputFormats")}</dt>
      <dd data-fact="formats">{formatNames(plan.spec.outputFormats, language)}</dd>
      <dt>{t(language, "outputDirectory")}</dt>
      <dd data-fact="directory">{folder}</dd>
      <dt>{t(language, "outputCrs")}</dt>
      <dd data-fact="crs">{plan.spec.exportOptions?.targetCrs ?? "—"}</dd>
    </dl>
  );
}
