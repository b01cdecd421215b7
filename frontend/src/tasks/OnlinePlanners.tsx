// Planning the two other data kinds over the area: features of an online layer from a public
// address (GeoJSON or GeoPackage), and a 3D Tiles tileset from its HTTPS address.
import { useState } from "react";
import { type Language, t } from "../i18n";
import type { CommandCall } from "../ipc/bridge";
import type { Area } from "../map/area";
import { PlanFooter, useDataPlanSubmit } from "./dataPlanSubmit";

export type OnlineOutput = "geojson" | "gpkg";
export const ONLINE_OUTPUTS: OnlineOutput[] = ["geojson", "gpkg"];

export interface OnlineForm {
  title: string;
  sourceUrl: string;
  layer: string;
  maxFeatures: string;
  outputs: OnlineOutput[];
  targetCrs: string;
}

// The request of data_download_plan for the form and the area, or the first piece missing.
export function buildOnlineRequest(form: OnlineForm, area: Area | null) {
  if (!area) return { missing: "area" as const };
  const sourceUrl = form.sourceUrl.trim();
  if (!sourceUrl) return { missing: "sourceUrl" as const };
  if (form.outputs.length === 0) return { missing: "outputs" as const };
  const maxFeatures = Number(form.maxFeatures.trim());
  if (!Number.isInteger(maxFeatures) || maxFeatures < 1 || maxFeatures > 10_000) return { missing: "maxFeatures" as const };
  const targetCrs = form.targetCrs.trim();
  return {
    request: {
      kind: "online",
      spec: {
        sourceUrl,
        onlineConnectionId: null,
        connectionRevision: null,
        layer: form.layer.trim() || null,
        sourceCrs: null,
        ...(targetCrs ? { targetCrs } : {}),
        bounds: area.bounds,
        boundary: { polygons: area.polygons },
        maxFeatures,
        outputs: ONLINE_OUTPUTS.filter((o) => form.outputs.includes(o)),
      },
    },
  };
}

export function buildTiles3dRequest(tilesetUrl: string, area: Area | null) {
  if (!area) return { missing: "area" as const };
  const url = tilesetUrl.trim();
  if (!url) return { missing: "tilesetUrl" as const };
  return { request: { kind: "tiles3d", spec: { tilesetUrl: url, bounds: area.bounds, boundary: { polygons: area.polygons } } } };
}

interface PlannerProps {
  language: Language;
  call: CommandCall;
  conversationId: string;
  area: Area | null;
}

const MISSING = {
  area: "noArea",
  sourceUrl: "onlineUrlNeeded",
  outputs: "vectorOutputsNeeded",
  maxFeatures: "onlineMaxFeaturesInvalid",
  tilesetUrl: "tilesetUrlNeeded",
} as const;

export function OnlinePlanner({ language, call, conversationId, area }: PlannerProps) {
  const [form, setForm] = useState<OnlineForm>({
    title: "",
    sourceUrl: "",
    layer: "",
    maxFeatures: "2000",
    outputs: ["geojson"],
    targetCrs: "",
  });
  const { failure, setFailure, busy, submit } = useDataPlanSubmit(language, call, conversationId);

  const plan = async () => {
    const built = buildOnlineRequest(form, area);
    if ("missing" in built) {
      setFailure(t(language, MISSING[built.missing as keyof typeof MISSING]));
      return;
    }
    await submit(form.title.trim() || t(language, "onlineDownload"), built.request);
  };

  const text = (key: "title" | "sourceUrl" | "layer" | "maxFeatures" | "targetCrs", label: string) => (
    <label>
      {label}
      <input value={form[key]} onChange={(e) => setForm({ ...form, [key]: e.target.value })} />
    </label>
  );

  return (
    <section className="panel-section" aria-label={t(language, "onlineDownload")}>
      <h3>{t(language, "onlineDownload")}</h3>
      <div className="plan-form">
        {text("title", t(language, "taskTitle"))}
        {text("sourceUrl", t(language, "onlineUrl"))}
        {text("layer", t(language, "onlineLayer"))}
        {text("maxFeatures", t(language, "onlineMaxFeatures"))}
        {text("targetCrs", t(language, "onlineTargetCrs"))}
        <fieldset>
          <legend>{t(language, "vectorOutputs")}</legend>
          {ONLINE_OUTPUTS.map((output) => (
            <label key={output}>
              <input
                type="checkbox"
                checked={form.outputs.includes(output)}
                onChange={(e) =>
                  setForm({
                    ...form,
                    outputs: e.target.checked ? [...form.outputs, output] : form.outputs.filter((o) => o !== output),
                  })
                }
              />
              {output}
            </label>
          ))}
        </fieldset>
      </div>
      <PlanFooter language={language} failure={failure} disabled={busy || !area} onPlan={() => void plan()} />
    </section>
  );
}

export function Tiles3dPlanner({ language, call, conversationId, area }: PlannerProps) {
  const [title, setTitle] = useState("");
  const [tilesetUrl, setTilesetUrl] = useState("");
  const { failure, setFailure, busy, submit } = useDataPlanSubmit(language, call, conversationId);

  const plan = async () => {
    const built = buildTiles3dRequest(tilesetUrl, area);
    if ("missing" in built) {
      setFailure(t(language, MISSING[built.missing as keyof typeof MISSING]));
      return;
    }
    await submit(title.trim() || t(language, "tiles3dDownload"), built.request);
  };

  return (
    <section className="panel-section" aria-label={t(language, "tiles3dDownload")}>
      <h3>{t(language, "tiles3dDownload")}</h3>
      <div className="plan-form">
        <label>
          {t(language, "taskTitle")}
          <input value={title} onChange={(e) => setTitle(e.target.value)} />
        </label>
        <label>
          {t(language, "tilesetUrl")}
          <input value={tilesetUrl} onChange={(e) => setTilesetUrl(e.target.value)} />
        </label>
      </div>
      <PlanFooter language={language} failure={failure} disabled={busy || !area} onPlan={() => void plan()} />
    </section>
  );
}
