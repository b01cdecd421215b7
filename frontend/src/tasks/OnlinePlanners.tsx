// Planning the two other data kinds over the area: features of an online layer from a public
// address, a saved online connection or a saved range of the conversation (GeoJSON or
// GeoPackage), and a 3D Tiles tileset from its HTTPS address or a saved 3D data connection.
import { type FocusEvent, useEffect, useState } from "react";
import { type Language, t } from "../i18n";
import type { CommandCall } from "../ipc/bridge";
import type { Area } from "../map/area";
import { shownRangeName } from "../map/rangeSave";
import { PlanFooter, useDataPlanSubmit } from "./dataPlanSubmit";
import { OutputCrsField, useWorkspaceCrs } from "./OutputCrsField";
import { formatName } from "./formatNames";

export type OnlineOutput = "geojson" | "gpkg";
export const ONLINE_OUTPUTS: OnlineOutput[] = ["geojson", "gpkg"];

// Where the features come from: the address typed in, or a saved connection or range by id.
export type OnlineSource = "url" | `connection:${string}` | `range:${string}`;

export interface OnlineForm {
  title: string;
  source?: OnlineSource;
  sourceUrl: string;
  layer: string;
  maxFeatures: string;
  outputs: OnlineOutput[];
  targetCrs: string;
}

// The request of a data download plan (filed by useDataPlanSubmit) for the form and the area,
// or the first piece missing.
// A saved range is the source itself: the area then only clips it, and may be left out.
export function buildOnlineRequest(form: OnlineForm, area: Area | null) {
  const source = form.source ?? "url";
  const range = source.startsWith("range:") ? source.slice("range:".length) : null;
  const connection = source.startsWith("connection:") ? source.slice("connection:".length) : null;
  if (!area && !range) return { missing: "area" as const };
  const sourceUrl = source === "url" ? form.sourceUrl.trim() : null;
  if (source === "url" && !sourceUrl) return { missing: "sourceUrl" as const };
  if (form.outputs.length === 0) return { missing: "outputs" as const };
  const maxFeatures = Number(form.maxFeatures.trim());
  if (!Number.isInteger(maxFeatures) || maxFeatures < 1 || maxFeatures > 10_000) return { missing: "maxFeatures" as const };
  const targetCrs = form.targetCrs.trim();
  return {
    request: {
      kind: "online",
      spec: {
        ...(range ? { sourceBoundaryId: range } : {}),
        sourceUrl,
        onlineConnectionId: connection,
        connectionRevision: null,
        layer: form.layer.trim() || null,
        sourceCrs: null,
        ...(targetCrs ? { targetCrs } : {}),
        ...(area ? { bounds: area.bounds, boundary: { polygons: area.polygons } } : {}),
        maxFeatures,
        outputs: ONLINE_OUTPUTS.filter((o) => form.outputs.includes(o)),
      },
    },
  };
}

// A saved 3D data connection gives the tileset's address and its credentials; the program
// fills in the connection's revision.
export function buildTiles3dRequest(tilesetUrl: string, area: Area | null, connectionId: string | null = null) {
  if (!area) return { missing: "area" as const };
  const where = { bounds: area.bounds, boundary: { polygons: area.polygons } };
  if (connectionId) return { request: { kind: "tiles3d", spec: { connectionId, ...where } } };
  const url = tilesetUrl.trim();
  if (!url) return { missing: "tilesetUrl" as const };
  return { request: { kind: "tiles3d", spec: { tilesetUrl: url, ...where } } };
}

interface Choice {
  value: string;
  label: string;
}

// A list the planner offers, read again each time the user turns to the planner (a connection
// or range saved meanwhile is then offered); one that cannot be read offers nothing.
function useChoices(
  call: CommandCall,
  command: string,
  args: Record<string, unknown>,
  choice: (entry: Record<string, unknown>) => Choice | null,
  revision: number,
) {
  const [choices, setChoices] = useState<Choice[]>([]);
  const key = JSON.stringify(args);
  useEffect(() => {
    let current = true;
    call<unknown>(command, args).then(
      (list) => current && setChoices(Array.isArray(list) ? list.map(choice).filter((c): c is Choice => c !== null) : []),
      () => current && setChoices([]),
    );
    return () => {
      current = false;
    };
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [call, command, key, revision]);
  return choices;
}

// Counts the times the user turned to a planner: entering it from outside, not moving within.
function useTurnedTo() {
  const [revision, setRevision] = useState(0);
  const onFocus = (event: FocusEvent<HTMLElement>) => {
    if (!(event.relatedTarget instanceof Node && event.currentTarget.contains(event.relatedTarget))) setRevision((r) => r + 1);
  };
  return { revision, onFocus };
}

const named = (prefix: string, id: unknown, name: unknown): Choice | null =>
  typeof id === "string" ? { value: `${prefix}${id}`, label: typeof name === "string" && name ? name : id } : null;

interface PlannerProps {
  language: Language;
  call: CommandCall;
  conversationId: string;
  area: Area | null;
  // Another kind's form is shown in its place.
  hidden?: boolean;
}

const MISSING = {
  area: "noArea",
  sourceUrl: "onlineUrlNeeded",
  outputs: "vectorOutputsNeeded",
  maxFeatures: "onlineMaxFeaturesInvalid",
  tilesetUrl: "tilesetUrlNeeded",
} as const;

export function OnlinePlanner({ language, call, conversationId, area, hidden = false }: PlannerProps) {
  const [form, setForm] = useState<OnlineForm>({
    title: "",
    sourceUrl: "",
    layer: "",
    maxFeatures: "2000",
    outputs: ["geojson"],
    targetCrs: "",
  });
  const crs = useWorkspaceCrs(call, conversationId, (targetCrs) => setForm((f) => ({ ...f, targetCrs })));
  const { failure, setFailure, busy, submit } = useDataPlanSubmit(language, call, conversationId, form.targetCrs.trim() || crs.saved);
  const turned = useTurnedTo();
  const connections = useChoices(call, "online_connections_list", {}, (c) => named("connection:", c.id, c.name), turned.revision);
  const ranges = useChoices(call, "boundaries_list", { conversationId }, (r) => named("range:", r.boundaryId, r.name), turned.revision).map(
    (r) => ({ ...r, label: shownRangeName(r.label, language) }),
  );
  const source = form.source ?? "url";

  const plan = async () => {
    const built = buildOnlineRequest(form, area);
    if ("missing" in built) {
      setFailure(t(language, MISSING[built.missing as keyof typeof MISSING]));
      return;
    }
    await submit(form.title.trim() || t(language, "onlineDownload"), built.request);
  };

  const text = (key: "title" | "sourceUrl" | "layer" | "maxFeatures", label: string) => (
    <label>
      {label}
      <input value={form[key]} onChange={(e) => setForm({ ...form, [key]: e.target.value })} />
    </label>
  );

  return (
    <section className="panel-section" aria-label={t(language, "onlineDownload")} hidden={hidden} onFocus={turned.onFocus}>
      <h3>{t(language, "onlineDownload")}</h3>
      <div className="plan-form">
        {text("title", t(language, "taskTitle"))}
        {(connections.length > 0 || ranges.length > 0) && (
          <label>
            {t(language, "onlineSource")}
            <select value={source} onChange={(e) => setForm({ ...form, source: e.target.value as OnlineSource })}>
              <option value="url">{t(language, "onlineSourceUrl")}</option>
              {connections.length > 0 && (
                <optgroup label={t(language, "onlineSourceConnections")}>
                  {connections.map((c) => (
                    <option key={c.value} value={c.value}>
                      {c.label}
                    </option>
                  ))}
                </optgroup>
              )}
              {ranges.length > 0 && (
                <optgroup label={t(language, "onlineSourceRanges")}>
                  {ranges.map((r) => (
                    <option key={r.value} value={r.value}>
                      {r.label}
                    </option>
                  ))}
                </optgroup>
              )}
            </select>
          </label>
        )}
        {source === "url" && text("sourceUrl", t(language, "onlineUrl"))}
        {text("layer", t(language, "onlineLayer"))}
        {text("maxFeatures", t(language, "onlineMaxFeatures"))}
        <OutputCrsField language={language} label={t(language, "outputCrs")} value={form.targetCrs} saved={crs.saved} onEdit={crs.edit} />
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
              {formatName(output, language)}
            </label>
          ))}
        </fieldset>
      </div>
      <PlanFooter language={language} failure={failure} disabled={busy || (!area && !source.startsWith("range:"))} onPlan={() => void plan()} />
    </section>
  );
}

export function Tiles3dPlanner({ language, call, conversationId, area, hidden = false }: PlannerProps) {
  const [title, setTitle] = useState("");
  const [tilesetUrl, setTilesetUrl] = useState("");
  const [connection, setConnection] = useState("");
  const { failure, setFailure, busy, submit } = useDataPlanSubmit(language, call, conversationId);
  // Vector tile templates are no tileset: only tileset and ion connections are offered.
  const turned = useTurnedTo();
  const connections = useChoices(call, "tiles3d_connections_list", {}, (c) => (c.kind === "mvt" ? null : named("", c.id, c.name)), turned.revision);

  const plan = async () => {
    const built = buildTiles3dRequest(tilesetUrl, area, connection || null);
    if ("missing" in built) {
      setFailure(t(language, MISSING[built.missing as keyof typeof MISSING]));
      return;
    }
    await submit(title.trim() || t(language, "tiles3dDownload"), built.request);
  };

  return (
    <section className="panel-section" aria-label={t(language, "tiles3dDownload")} hidden={hidden} onFocus={turned.onFocus}>
      <h3>{t(language, "tiles3dDownload")}</h3>
      <div className="plan-form">
        <label>
          {t(language, "taskTitle")}
          <input value={title} onChange={(e) => setTitle(e.target.value)} />
        </label>
        {connections.length > 0 && (
          <label>
            {t(language, "tiles3dSource")}
            <select value={connection} onChange={(e) => setConnection(e.target.value)}>
              <option value="">{t(language, "onlineSourceUrl")}</option>
              {connections.map((c) => (
                <option key={c.value} value={c.value}>
                  {c.label}
                </option>
              ))}
            </select>
          </label>
        )}
        {!connection && (
          <label>
            {t(language, "tilesetUrl")}
            <input value={tilesetUrl} onChange={(e) => setTilesetUrl(e.target.value)} />
          </label>
        )}
      </div>
      <PlanFooter language={language} failure={failure} disabled={busy || !area} onPlan={() => void plan()} />
    </section>
  );
}
