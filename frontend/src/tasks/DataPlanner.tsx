// Planning a data download over the area (a numeric raster from an image service, vector data,
// an online layer's features or a 3D Tiles tileset); the planned task then waits for approval
// in the data-download list.
import { useState } from "react";
import { type Language, t } from "../i18n";
import type { CommandCall } from "../ipc/bridge";
import type { Area } from "../map/area";
import { PlanFooter, useDataPlanSubmit } from "./dataPlanSubmit";
import { OnlinePlanner, Tiles3dPlanner } from "./OnlinePlanners";
import { VectorPlanner } from "./VectorPlanner";

export interface RasterForm {
  title: string;
  sourceUrl: string;
  rasterFunction: string;
  bandIds: string;
  targetCrs: string;
}

// The request of data_download_plan for the form and the area, or the first piece missing.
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
        rasterFunction: form.rasterFunction.trim(),
        bandIds,
        outputs: ["geotiff"],
      },
    },
  };
}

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
    rasterFunction: "None",
    bandIds: "",
    // The one output CRS the program takes for a numeric raster without the GIS runtime.
    targetCrs: "EPSG:3857",
  });
  const { failure, setFailure, busy, submit } = useDataPlanSubmit(language, call, conversationId);

  const plan = async () => {
    const built = buildRasterRequest(form, area);
    if ("missing" in built) {
      setFailure(t(language, built.missing === "area" ? "noArea" : built.missing === "sourceUrl" ? "serviceUrlNeeded" : "bandsInvalid"));
      return;
    }
    await submit(form.title.trim() || t(language, "rasterDownload"), built.request);
  };

  const field = (key: keyof RasterForm, label: string) => (
    <label>
      {label}
      <input value={form[key]} onChange={(e) => setForm({ ...form, [key]: e.target.value })} />
    </label>
  );

  return (
    <>
      <section className="panel-section" aria-label={t(language, "rasterDownload")}>
        <h3>{t(language, "rasterDownload")}</h3>
        <div className="plan-form">
          {field("title", t(language, "taskTitle"))}
          {field("sourceUrl", t(language, "serviceUrl"))}
          {field("rasterFunction", t(language, "rasterFunction"))}
          {field("bandIds", t(language, "bandIds"))}
          {field("targetCrs", t(language, "outputCrs"))}
        </div>
        <PlanFooter language={language} failure={failure} disabled={busy || !area} onPlan={() => void plan()} />
      </section>
      <VectorPlanner language={language} call={call} conversationId={conversationId} area={area} />
      <OnlinePlanner language={language} call={call} conversationId={conversationId} area={area} />
      <Tiles3dPlanner language={language} call={call} conversationId={conversationId} area={area} />
    </>
  );
}
