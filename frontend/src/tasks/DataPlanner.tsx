// Planning a data download over the area (a numeric raster from an image service, vector data,
// an online layer's features or a 3D Tiles tileset); the planned task then waits for approval
// in the data-download list. One kind's form is shown at a time, chosen by its tab, under its
// own title; the others keep what was typed in them while hidden.
import { useState } from "react";
import { type Language, type TextKey, t } from "../i18n";
import type { CommandCall } from "../ipc/bridge";
import type { Area } from "../map/area";
import { PlanFooter, useDataPlanSubmit } from "./dataPlanSubmit";
import { OutputCrsField, useWorkspaceCrs } from "./OutputCrsField";
import { OnlinePlanner, Tiles3dPlanner } from "./OnlinePlanners";
import { VectorPlanner } from "./VectorPlanner";

export interface RasterForm {
  title: string;
  sourceUrl: string;
  rasterFunction: string;
  bandIds: string;
  targetCrs: string;
}

// The request of a data download plan (filed by useDataPlanSubmit) for the form and the area,
// or the first piece missing.
export function buildRasterRequest(form: RasterForm, area: Area | null) {
  if (!area) return { missing: "area" as const };
  if (!form.sourceUrl.trim()) return { missing: "sourceUrl" as const };
  const bandIds = form.bandIds
    .split(/[\s,]+/)
    .filter(Boolean)
    .map(Number);
  // Numbered as the image service numbers them: the first band is 0.
  if (bandIds.some((band) => !Number.isInteger(band) || band < 0)) return { missing: "bandIds" as const };
  return {
    request: {
      kind: "raster",
      spec: {
        sourceUrl: form.sourceUrl.trim(),
        bounds: area.bounds,
        boundary: { polygons: area.polygons },
        targetCrs: form.targetCrs.trim() || null,
        rasterFunction: form.rasterFunction.trim() || NO_RASTER_FUNCTION,
        bandIds,
        outputs: ["geotiff"],
      },
    },
  };
}

// The image service's name for its values as stored, with no raster function applied: what an
// empty field asks for.
export const NO_RASTER_FUNCTION = "None";

export type DataKind = "raster" | "vector" | "online" | "tiles3d";
export const DATA_KINDS: DataKind[] = ["raster", "vector", "online", "tiles3d"];
const KIND_TEXTS: Record<DataKind, TextKey> = {
  raster: "dataKind_raster",
  vector: "dataKind_vector",
  online: "dataKind_online",
  tiles3d: "dataKind_tiles3d",
};

interface DataPlannerProps {
  language: Language;
  call: CommandCall;
  conversationId: string;
  area: Area | null;
}

export function DataPlanner({ language, call, conversationId, area }: DataPlannerProps) {
  const [form, setForm] = useState<RasterForm>({
    title: "",
    sourceUrl: "",
    rasterFunction: "",
    bandIds: "",
    targetCrs: "",
  });
  const crs = useWorkspaceCrs(call, conversationId, (targetCrs) => setForm((f) => ({ ...f, targetCrs })));
  const { failure, setFailure, busy, submit } = useDataPlanSubmit(language, call, conversationId, form.targetCrs.trim() || crs.saved);
  const [kind, setKind] = useState<DataKind>("raster");

  const plan = async () => {
    const built = buildRasterRequest(form, area);
    if ("missing" in built) {
      setFailure(t(language, built.missing === "area" ? "noArea" : built.missing === "sourceUrl" ? "serviceUrlNeeded" : "bandsInvalid"));
      return;
    }
    await submit(form.title.trim() || t(language, "rasterDownload"), built.request);
  };

  const field = (key: keyof RasterForm, label: string, placeholder?: string) => (
    <label>
      {label}
      <input value={form[key]} placeholder={placeholder} onChange={(e) => setForm({ ...form, [key]: e.target.value })} />
    </label>
  );

  return (
    <div className="data-planner">
      <div className="data-kinds" role="tablist" aria-label={t(language, "dataKindChoice")}>
        {DATA_KINDS.map((k) => (
          <button key={k} type="button" role="tab" data-kind={k} aria-selected={k === kind} onClick={() => setKind(k)}>
            {t(language, KIND_TEXTS[k])}
          </button>
        ))}
      </div>
      <section className="panel-section" aria-label={t(language, "rasterDownload")} hidden={kind !== "raster"}>
        <h3>{t(language, "rasterDownload")}</h3>
        <div className="plan-form">
          {field("title", t(language, "taskTitle"))}
          {field("sourceUrl", t(language, "serviceUrl"))}
          {field("rasterFunction", t(language, "rasterFunction"), t(language, "rasterFunctionNone"))}
          {field("bandIds", t(language, "bandIds"))}
          <OutputCrsField language={language} label={t(language, "outputCrs")} value={form.targetCrs} saved={crs.saved} onEdit={crs.edit} />
        </div>
        <PlanFooter language={language} failure={failure} disabled={busy || !area} onPlan={() => void plan()} />
      </section>
      <VectorPlanner language={language} call={call} conversationId={conversationId} area={area} hidden={kind !== "vector"} />
      <OnlinePlanner language={language} call={call} conversationId={conversationId} area={area} hidden={kind !== "online"} />
      <Tiles3dPlanner language={language} call={call} conversationId={conversationId} area={area} hidden={kind !== "tiles3d"} />
    </div>
  );
}
