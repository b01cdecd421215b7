// Planning an imagery download for the area, then the approval view: what the user
// approves (source, attribution and licence, tiles, zoom levels, disk budget, formats),
// and grant and start.
import { useEffect, useState } from "react";
import { errorText } from "../app/errorText";
import { useAction } from "../app/useAction";
import { type Language, t } from "../i18n";
import type { CommandCall } from "../ipc/bridge";
import type { Area } from "../map/area";
import {
  type Job,
  OUTPUT_FORMATS,
  type OutputFormat,
  type PlanForm,
  type RegisteredSource,
  type StoredPlan,
  buildTaskSpec,
  formatBytes,
} from "./imagery";

interface ImageryPlannerProps {
  language: Language;
  call: CommandCall;
  conversationId: string;
  area: Area | null;
  onPlan(plan: StoredPlan | null): void;
  onStarted(job: Job): void;
}

export function ImageryPlanner({ language, call, conversationId, area, onPlan, onStarted }: ImageryPlannerProps) {
  const [sources, setSources] = useState<RegisteredSource[]>([]);
  const [form, setForm] = useState<PlanForm>({
    sourceId: "",
    minZoom: 10,
    maxZoom: 12,
    outputFormats: ["geotiff"],
    targetCrs: "EPSG:3857",
    outputDirectory: "",
  });
  const [plan, setPlan] = useState<StoredPlan | null>(null);
  const { busy, failure, setFailure, run } = useAction();

  useEffect(() => {
    call<RegisteredSource[]>("sources_list").then(
      (list) => {
        setSources(list);
        const first = list.find((s) => s.descriptor.bulkDownloadAllowed) ?? list[0];
        if (first)
          setForm((f) => ({
            ...f,
            sourceId: f.sourceId || first.descriptor.id,
            minZoom: Math.max(first.descriptor.minZoom, Math.min(f.minZoom, first.descriptor.maxZoom)),
            maxZoom: Math.max(first.descriptor.minZoom, Math.min(f.maxZoom, first.descriptor.maxZoom)),
          }));
      },
      (error) => setFailure(errorText(error)),
    );
    call<string>("output_directory_suggest", { conversationId }).then(
      (directory) => setForm((f) => ({ ...f, outputDirectory: f.outputDirectory || directory })),
      () => undefined,
    );
  }, [call, conversationId]);

  const createPlan = () =>
    run(async () => {
      if (!area) return;
      const created = await call<StoredPlan>("plans_create", {
        conversationId,
        spec: buildTaskSpec(form, area),
        toolExecutionId: crypto.randomUUID(),
      });
      setPlan(created);
      onPlan(created);
    });

  const approve = () =>
    run(async () => {
      if (!plan) return;
      const { planId, plan: body } = plan;
      const approval = await call<{ approvalId: string }>("approvals_grant", {
        conversationId,
        planId,
        planHash: body.planHash,
      });
      const job = await call<Job>("jobs_start", {
        planId,
        planHash: body.planHash,
        approvalId: approval.approvalId,
        idempotencyKey: crypto.randomUUID(),
        conversationId,
      });
      setPlan(null);
      onPlan(null);
      onStarted(job);
    });

  const discard = () => {
    setPlan(null);
    onPlan(null);
  };

  const toggleFormat = (format: OutputFormat) =>
    setForm((f) => ({
      ...f,
      outputFormats: f.outputFormats.includes(format)
        ? f.outputFormats.filter((x) => x !== format)
        : [...f.outputFormats, format],
    }));

  const source = sources.find((s) => s.descriptor.id === form.sourceId)?.descriptor;

  if (plan) {
    const body = plan.plan;
    return (
      <section className="panel-section approval" aria-label={t(language, "approval")}>
        <h3>{t(language, "approval")}</h3>
        <dl className="approval-facts">
          <dt>{t(language, "source")}</dt>
          <dd data-fact="source">{body.sourceName}</dd>
          <dt>{t(language, "attribution")}</dt>
          <dd data-fact="attribution">{body.attribution || "—"}</dd>
          <dt>{t(language, "licence")}</dt>
          <dd data-fact="licence">{body.license || "—"}</dd>
          <dt>{t(language, "tiles")}</dt>
          <dd data-fact="tiles">{body.totalTiles.toLocaleString()}</dd>
          <dt>{t(language, "zoomLevels")}</dt>
          <dd data-fact="zoom">{body.spec.zoomLevels.join(", ")}</dd>
          <dt>{t(language, "diskBudget")}</dt>
          <dd data-fact="disk">{formatBytes(body.requiredFreeDiskBytes ?? 0)}</dd>
          <dt>{t(language, "outputFormats")}</dt>
          <dd data-fact="formats">{body.spec.outputFormats.join(", ")}</dd>
          <dt>{t(language, "outputDirectory")}</dt>
          <dd data-fact="directory">{body.spec.outputDirectory}</dd>
          <dt>{t(language, "outputCrs")}</dt>
          <dd data-fact="crs">{body.spec.exportOptions?.targetCrs ?? "—"}</dd>
        </dl>
        {failure && (
          <p className="panel-error" role="alert">
            {failure}
          </p>
        )}
        <div className="panel-actions">
          <button type="button" className="app-primary" disabled={busy} onClick={() => void approve()}>
            {t(language, "approveAndStart")}
          </button>
          <button type="button" disabled={busy} onClick={discard}>
            {t(language, "discardPlan")}
          </button>
        </div>
      </section>
    );
  }

  return (
    <section className="panel-section" aria-label={t(language, "imageryDownload")}>
      <h3>{t(language, "imageryDownload")}</h3>
      {sources.length === 0 && !failure ? (
        <p className="workspace-empty">{t(language, "noSources")}</p>
      ) : (
        <div className="plan-form">
          <label>
            {t(language, "source")}
            <select value={form.sourceId} onChange={(e) => setForm({ ...form, sourceId: e.target.value })}>
              {sources.map(({ descriptor }) => (
                <option key={descriptor.id} value={descriptor.id}>
                  {descriptor.displayName}
                </option>
              ))}
            </select>
          </label>
          <label>
            {t(language, "zoomLevels")}
            <span className="plan-zoom">
              <input
                type="number"
                aria-label={t(language, "minZoom")}
                min={source?.minZoom ?? 0}
                max={source?.maxZoom ?? 22}
                value={form.minZoom}
                onChange={(e) => setForm({ ...form, minZoom: Number(e.target.value) })}
              />
              –
              <input
                type="number"
                aria-label={t(language, "maxZoom")}
                min={source?.minZoom ?? 0}
                max={source?.maxZoom ?? 22}
                value={form.maxZoom}
                onChange={(e) => setForm({ ...form, maxZoom: Number(e.target.value) })}
              />
            </span>
          </label>
          <fieldset className="plan-formats">
            <legend>{t(language, "outputFormats")}</legend>
            {OUTPUT_FORMATS.map((format) => (
              <label key={format}>
                <input
                  type="checkbox"
                  checked={form.outputFormats.includes(format)}
                  onChange={() => toggleFormat(format)}
                />
                {format}
              </label>
            ))}
          </fieldset>
          <label>
            {t(language, "outputCrs")}
            <input value={form.targetCrs} onChange={(e) => setForm({ ...form, targetCrs: e.target.value })} />
          </label>
          <label>
            {t(language, "outputDirectory")}
            <input
              value={form.outputDirectory}
              onChange={(e) => setForm({ ...form, outputDirectory: e.target.value })}
            />
          </label>
        </div>
      )}
      {failure && (
        <p className="panel-error" role="alert">
          {failure}
        </p>
      )}
      <div className="panel-actions">
        <button
          type="button"
          className="app-primary"
          disabled={busy || !area || !form.sourceId || form.outputFormats.length === 0}
          onClick={() => void createPlan()}
        >
          {t(language, "planDownload")}
        </button>
      </div>
      {!area && <p className="workspace-empty">{t(language, "noArea")}</p>}
    </section>
  );
}
