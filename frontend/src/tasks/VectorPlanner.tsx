// Planning a vector download over the area: Mapbox Vector Tiles from a URL template at
// chosen zoom levels, or OpenStreetMap features by tag from an Overpass endpoint.
import { useState } from "react";
import { type Language, t } from "../i18n";
import type { CommandCall } from "../ipc/bridge";
import type { Area } from "../map/area";
import { PlanFooter, useDataPlanSubmit } from "./dataPlanSubmit";
import { OutputCrsField, useWorkspaceCrs } from "./OutputCrsField";
import { formatName } from "./formatNames";

export type VectorOutput = "pbf" | "mbtiles" | "geojson" | "gpkg";
export const VECTOR_OUTPUTS: VectorOutput[] = ["pbf", "mbtiles", "geojson", "gpkg"];

export interface VectorForm {
  title: string;
  source: "mvt" | "osm";
  address: string;
  // "14, 15" for tiles; "building, amenity=cafe" for OSM features
  zoomLevels: string;
  tags: string;
  outputs: VectorOutput[];
  allowPartial: boolean;
  targetCrs: string;
}

// The request of a data download plan (filed by useDataPlanSubmit) for the form and the area,
// or the first piece missing.
export function buildVectorRequest(form: VectorForm, area: Area | null) {
  if (!area) return { missing: "area" as const };
  const address = form.address.trim();
  if (!address) return { missing: "address" as const };
  if (form.outputs.length === 0) return { missing: "outputs" as const };
  const base = {
    bounds: area.bounds,
    boundary: { polygons: area.polygons },
    outputs: VECTOR_OUTPUTS.filter((o) => form.outputs.includes(o)),
    allowPartial: form.allowPartial,
    targetCrs: form.targetCrs.trim() || null,
  };
  const id = form.source;
  const name = form.title.trim() || address;
  if (form.source === "mvt") {
    const zoomLevels = form.zoomLevels.split(/[\s,]+/).filter(Boolean).map(Number);
    if (zoomLevels.length === 0 || zoomLevels.some((z) => !Number.isInteger(z) || z < 0 || z > 22))
      return { missing: "zoomLevels" as const };
    return {
      request: { kind: "vector", spec: { ...base, source: { type: "mvt", id, name, urlTemplate: address }, zoomLevels } },
    };
  }
  const tags = form.tags
    .split(",")
    .map((part) => part.trim())
    .filter(Boolean)
    .map((part) => {
      const at = part.indexOf("=");
      return at < 0 ? { key: part } : { key: part.slice(0, at).trim(), value: part.slice(at + 1).trim() };
    });
  return { request: { kind: "vector", spec: { ...base, source: { type: "osm", id, name, endpoint: address, tags } } } };
}

interface VectorPlannerProps {
  language: Language;
  call: CommandCall;
  conversationId: string;
  area: Area | null;
  // Another kind's form is shown in its place.
  hidden?: boolean;
}

export function VectorPlanner({ language, call, conversationId, area, hidden = false }: VectorPlannerProps) {
  const [form, setForm] = useState<VectorForm>({
    title: "",
    source: "mvt",
    address: "",
    zoomLevels: "14",
    tags: "",
    outputs: ["geojson", "gpkg"],
    allowPartial: false,
    targetCrs: "",
  });
  const crs = useWorkspaceCrs(call, conversationId, (targetCrs) => setForm((f) => ({ ...f, targetCrs })));
  const { failure, setFailure, busy, submit } = useDataPlanSubmit(language, call, conversationId, form.targetCrs.trim() || crs.saved);

  const plan = async () => {
    const built = buildVectorRequest(form, area);
    if ("missing" in built) {
      const key = { area: "noArea", address: "vectorAddressNeeded", outputs: "vectorOutputsNeeded", zoomLevels: "zoomLevelsInvalid" } as const;
      setFailure(t(language, key[built.missing as keyof typeof key]));
      return;
    }
    await submit(form.title.trim() || t(language, "vectorDownload"), built.request);
  };

  const text = (key: "title" | "address" | "zoomLevels" | "tags", label: string) => (
    <label>
      {label}
      <input value={form[key]} onChange={(e) => setForm({ ...form, [key]: e.target.value })} />
    </label>
  );

  return (
    <section className="panel-section" aria-label={t(language, "vectorDownload")} hidden={hidden}>
      <h3>{t(language, "vectorDownload")}</h3>
      <div className="plan-form">
        {text("title", t(language, "taskTitle"))}
        <fieldset>
          <legend>{t(language, "vectorSource")}</legend>
          {(["mvt", "osm"] as const).map((kind) => (
            <label key={kind}>
              <input type="radio" name="vector-source" checked={form.source === kind} onChange={() => setForm({ ...form, source: kind })} />
              {t(language, kind === "mvt" ? "vectorSourceMvt" : "vectorSourceOsm")}
            </label>
          ))}
        </fieldset>
        {text("address", t(language, form.source === "mvt" ? "vectorTemplate" : "overpassEndpoint"))}
        {form.source === "mvt" ? text("zoomLevels", t(language, "vectorZoomLevels")) : text("tags", t(language, "osmTags"))}
        <OutputCrsField language={language} label={t(language, "outputCrs")} value={form.targetCrs} saved={crs.saved} onEdit={crs.edit} />
        <fieldset>
          <legend>{t(language, "vectorOutputs")}</legend>
          {VECTOR_OUTPUTS.map((output) => (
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
              {formatName(output, language)}
            </label>
          ))}
        </fieldset>
        <label>
          <input type="checkbox" checked={form.allowPartial} onChange={(e) => setForm({ ...form, allowPartial: e.target.checked })} />
          {t(language, "allowPartial")}
        </label>
      </div>
      <PlanFooter language={language} failure={failure} disabled={busy || !area} onPlan={() => void plan()} />
    </section>
  );
}
