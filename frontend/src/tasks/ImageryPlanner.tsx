// Planning an imagery download for the area, whole or in parts, then the approval view: what
// the user approves (source, attribution and licence, tiles, zoom levels, disk budget, formats),
// and grant and start; with a workspace of full access the program approves the plan itself. A
// recovery plan made from a job is shown here for approval too; a plan that already has a job
// offers that job instead.
import { useEffect, useRef, useState } from "react";
import { IMAGERY_RECOVERY_PLANNED_EVENT, listen } from "../app/pageEvents";
import type { PlannedRecovery } from "./JobsPanel";
import { CRS_FORMAT_CONFLICT, type ConflictStore, PlanningConflictCard, type PlanningConflict, conflictOf, readConflicts, writeConflicts } from "./planningConflicts";
import { readCommandError } from "../ipc/bridge";
import { errorText, plannerErrorText, plannerFailureNow } from "../app/errorText";
import { useAction } from "../app/useAction";
import { type Language, t, tf } from "../i18n";
import type { CommandCall } from "../ipc/bridge";
import type { Area } from "../map/area";
import { OutputCrsField, useWorkspaceCrs } from "./OutputCrsField";
import { keepInMapSession, listenToMapSource, plannerSource } from "../map/mapSession";
import { approveImageryPlan } from "./imageryApproval";
import { PlanFacts } from "./PlanFacts";
import { formatName } from "./formatNames";
import { PLAN_EDIT_EVENT, planForEditing, takePlanEdit } from "./planEdit";
import {
  type Job,
  OUTPUT_FORMATS,
  type OutputFormat,
  type PlanForm,
  type RegisteredSource,
  type SourceDescriptor,
  type StoredPlan,
  buildTaskSpec,
  formatBytes,
  planEstimate,
  zoomRange,
} from "./imagery";

interface ImageryPlannerProps {
  language: Language;
  call: CommandCall;
  conversationId: string;
  area: Area | null;
  // Changes whenever a source has been saved: the sources are read again.
  sourcesRevision?: number;
  onPlan(plan: StoredPlan | null): void;
  onStarted(job: Job): void;
  // Sets the area of interest: a plan opened for editing brings its own.
  onArea?(area: Area): void;
  // The signed-in account, and where the conversation's planning conflicts are kept.
  accountId?: string | null;
  store?: ConflictStore | null;
}

// The answer of plans_partition_create as the planner shows it.
export interface PartitionResult {
  plans: StoredPlan[];
  partition: {
    totalTiles: number;
    partCount: number;
    requiredFreeDiskBytes: number;
    availableDiskBytes: number;
    canStoreAllParts: boolean;
    next: string;
  };
}

// The zoom levels kept within the source's own range.
function clampZoom(form: PlanForm, source: SourceDescriptor | undefined): PlanForm {
  if (!source) return form;
  const clamp = (z: number) => Math.max(source.minZoom, Math.min(Number.isFinite(z) ? z : source.minZoom, source.maxZoom));
  return { ...form, minZoom: clamp(form.minZoom), maxZoom: clamp(form.maxZoom) };
}

// The form set to the chosen source when it is listed; else, as with no choice, to the first
// source that permits bulk downloads, or the first.
function withSource(form: PlanForm, sources: RegisteredSource[], chosen: string | null): PlanForm {
  const source = sources.find((s) => s.descriptor.id === chosen) ?? sources.find((s) => s.descriptor.bulkDownloadAllowed) ?? sources[0];
  return source ? clampZoom({ ...form, sourceId: source.descriptor.id }, source.descriptor) : form;
}

export function ImageryPlanner({
  language,
  call,
  conversationId,
  area,
  sourcesRevision = 0,
  onPlan,
  onStarted,
  onArea,
  accountId = null,
  store = null,
}: ImageryPlannerProps) {
  const [sources, setSources] = useState<RegisteredSource[]>([]);
  const [form, setForm] = useState<PlanForm>({
    sourceId: "",
    minZoom: 10,
    maxZoom: 12,
    outputFormats: ["geotiff"],
    targetCrs: "",
    outputDirectory: "",
  });
  // The folder the program would suggest now, shown until the user types one of their own.
  const [suggested, setSuggested] = useState("");
  const [plan, setPlan] = useState<StoredPlan | null>(null);
  // The recovery the shown plan is, when it is one.
  const [recovery, setRecovery] = useState<PlannedRecovery | null>(null);
  // A recovery asked for in a job's row further down is brought into view.
  const approval = useRef<HTMLElement>(null);
  useEffect(() => {
    if (recovery) approval.current?.scrollIntoView?.({ block: "nearest" });
  }, [recovery]);
  const { busy, failure: failed, setFailure, run } = useAction(language, plannerErrorText);
  const crs = useWorkspaceCrs(call, conversationId, (targetCrs) => setForm((f) => ({ ...f, targetCrs })));
  // A failure is the conversation's it was met in.
  useEffect(() => setFailure(null), [conversationId, setFailure]);
  const failure = plannerFailureNow(failed, form.targetCrs.trim() || crs.saved, language);
  // The workspace's permission: with full access a plan starts without an approval of its own.
  const permission = crs.workspace?.permission ?? null;
  // The job the shown plan already has, when it has one.
  const [planJob, setPlanJob] = useState<Job | null>(null);
  const [partition, setPartition] = useState<PartitionResult | null>(null);
  // The tool execution of the last request: the same request asks again under the same id.
  const sent = useRef<{ content: string; toolExecutionId: string } | null>(null);
  const [conflicts, setConflicts] = useState<PlanningConflict[]>(() => readConflicts(store, conversationId));
  useEffect(() => setConflicts(readConflicts(store, conversationId)), [store, conversationId]);
  const keepConflicts = (next: PlanningConflict[]) => {
    writeConflicts(store, conversationId, next);
    setConflicts(next);
  };

  // The source chosen for the conversation: on the map, or here since. Kept with the map's
  // session; without a store it is the planner's own.
  const chosen = useRef<string | null>(plannerSource(store, conversationId) ?? null);
  const sourcesNow = useRef(sources);
  sourcesNow.current = sources;
  const showChoice = (sourceId: string | null) => {
    chosen.current = sourceId;
    setForm((f) => withSource(f, sourcesNow.current, sourceId));
  };
  const chooseSource = (sourceId: string) => {
    showChoice(sourceId);
    if (store) keepInMapSession(store, conversationId, { plannerSourceId: sourceId });
  };
  useEffect(() => {
    call<RegisteredSource[]>("sources_list").then(
      (list) => {
        setSources(list);
        setForm((f) => withSource(f, list, chosen.current));
      },
      (error) => setFailure(errorText(error, language)),
    );
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [call, sourcesRevision]);
  // Another conversation brings back its choice, a new one goes on with the map's, and a source
  // chosen on the map is the planner's.
  useEffect(() => {
    const kept = plannerSource(store, conversationId);
    if (kept !== undefined) showChoice(kept);
    return listenToMapSource(conversationId, showChoice);
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [store, conversationId]);

  useEffect(
    () =>
      listen<{ conversationId?: unknown; recovery?: PlannedRecovery }>(IMAGERY_RECOVERY_PLANNED_EVENT, (detail) => {
        if (detail?.conversationId !== conversationId || !detail.recovery) return;
        setFailure(null);
        showPlan(detail.recovery.stored, detail.recovery).catch((error) => setFailure(errorText(error, language)));
      }),
    // eslint-disable-next-line react-hooks/exhaustive-deps
    [conversationId],
  );

  useEffect(() => setPartition(null), [conversationId]);

  // A stored plan opened for editing: its conditions go into the form, its area onto the map.
  useEffect(() => {
    const edit = (planId: string) =>
      run(async () => {
        const stored = await call<StoredPlan | null>("plans_get", { planId });
        if (!stored) throw { code: "PLAN_NOT_FOUND", message: planId };
        const editing = planForEditing(stored);
        discard();
        crs.keep();
        setForm(editing.form);
        chooseSource(editing.form.sourceId);
        onArea?.(editing.area);
      });
    const waiting = takePlanEdit(conversationId);
    if (waiting) void edit(waiting);
    return listen<{ conversationId?: unknown }>(PLAN_EDIT_EVENT, (detail) => {
      if (detail?.conversationId !== conversationId) return;
      const planId = takePlanEdit(conversationId);
      if (planId) void edit(planId);
    });
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [conversationId, call]);

  // Shows a plan for approval, with the job it may already have.
  const showPlan = async (stored: StoredPlan, recovered: PlannedRecovery | null) => {
    setRecovery(recovered);
    setPlan(stored);
    setPlanJob(null);
    onPlan(stored);
    setPlanJob(await call<Job | null>("jobs_for_plan", { planId: stored.planId }));
  };

  // Every plan gets a folder of its own: the suggestion is asked again after each plan.
  const suggest = () =>
    call<string>("output_directory_suggest", { conversationId }).then((directory) => {
      setSuggested(directory);
      return directory;
    });
  useEffect(() => {
    suggest().catch(() => undefined);
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [call, conversationId]);

  // The request's spec and the tool execution it goes under: a new id for a new request.
  const request = async () => {
    const outputDirectory = form.outputDirectory.trim() || (await suggest());
    const spec = buildTaskSpec({ ...form, outputDirectory }, area!);
    const content = JSON.stringify(spec);
    const toolExecutionId = sent.current?.content === content ? sent.current.toolExecutionId : crypto.randomUUID();
    sent.current = { content, toolExecutionId };
    return { spec, toolExecutionId };
  };

  const createPlan = () =>
    run(async () => {
      if (!area) return;
      const { spec, toolExecutionId } = await request();
      let created: StoredPlan;
      try {
        created = await call<StoredPlan>("plans_create", { conversationId, spec, toolExecutionId });
      } catch (error) {
        const code = (readCommandError(error) as { code?: unknown } | null)?.code;
        // Kept until answered; the same conditions reuse their conflict.
        if (code === CRS_FORMAT_CONFLICT) {
          const conflict = conflictOf(form.targetCrs, form.outputFormats);
          keepConflicts([conflict, ...conflicts.filter((c) => c.id !== conflict.id)]);
        }
        // An answer that never came: the plan may be stored all the same.
        const stored = typeof code === "string" ? null : await call<StoredPlan | null>("plans_for_tool_execution", { toolExecutionId }).catch(() => null);
        if (!stored) throw error;
        created = stored;
      }
      sent.current = null;
      await showPlan(created, null);
    });

  const createPartition = () =>
    run(async () => {
      if (!area) return;
      const { spec, toolExecutionId } = await request();
      setPartition(await call<PartitionResult>("plans_partition_create", { conversationId, spec, toolExecutionId }));
      sent.current = null;
    });

  const approve = () =>
    run(async () => {
      if (!plan) return;
      const job = await approveImageryPlan(call, conversationId, plan, permission);
      setPlan(null);
      setPlanJob(null);
      setRecovery(null);
      onPlan(null);
      // The folder is the job's now; the next plan asks for another.
      setForm((f) => ({ ...f, outputDirectory: "" }));
      suggest().catch(() => undefined);
      onStarted(job);
    });

  const discard = () => {
    setPlan(null);
    setPlanJob(null);
    setRecovery(null);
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
  const estimate = area
    ? planEstimate(area.bounds, zoomRange(form.minZoom, form.maxZoom), {
        tileSize: source?.tileSize,
        outputFormats: form.outputFormats,
        targetCrs: form.targetCrs,
      })
    : null;

  if (plan) {
    const body = plan.plan;
    return (
      <section className="panel-section approval" aria-label={t(language, "approval")} ref={approval}>
        <h3>{t(language, "approval")}</h3>
        <PlanFacts language={language} plan={body} folder={body.spec.outputDirectory} cachedTiles={recovery?.mode === "exportAvailable" ? recovery.cachedTiles : undefined}>
          {recovery && (
            <>
              <dt>{t(language, "recoveryOf")}</dt>
              <dd data-fact="recovery">
                {recovery.originalJobId.slice(0, 8)} · {t(language, `recoveryMode_${recovery.mode}`)}
              </dd>
            </>
          )}
        </PlanFacts>
        {failure && (
          <p className="panel-error" role="alert">
            {failure}
          </p>
        )}
        {planJob && (
          <p className="plan-job" data-job-id={planJob.jobId}>
            {tf(language, "planHasJob", { job: planJob.jobId.slice(0, 8) })}
          </p>
        )}
        {!planJob && permission === "fullAccess" && <p className="workspace-empty">{t(language, "planFullAccess")}</p>}
        <div className="panel-actions">
          {!planJob && (
            <button type="button" className="app-primary" disabled={busy} onClick={() => void approve()}>
              {t(language, permission === "fullAccess" ? "startFullAccess" : "approveAndStart")}
            </button>
          )}
          <button type="button" disabled={busy} onClick={discard}>
            {t(language, "discardPlan")}
          </button>
        </div>
      </section>
    );
  }

  const conflict = conflicts[0];
  return (
    <section className="panel-section" aria-label={t(language, "imageryDownload")}>
      <h3>{t(language, "imageryDownload")}</h3>
      {conflict && (
        <PlanningConflictCard
          key={conflict.id}
          language={language}
          call={call}
          conversationId={conversationId}
          accountId={accountId}
          conflict={conflict}
          onAnswer={(conditions) => {
            if (conditions) {
              crs.keep();
              setForm((f) => ({ ...f, ...conditions }));
              setFailure(null);
            }
            keepConflicts(conflicts.filter((c) => c.id !== conflict.id));
          }}
        />
      )}
      {sources.length === 0 && !failure ? (
        <p className="workspace-empty">{t(language, "noSources")}</p>
      ) : (
        <div className="plan-form">
          <label>
            {t(language, "source")}
            <select value={form.sourceId} onChange={(e) => chooseSource(e.target.value)}>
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
                onChange={(e) => setForm(clampZoom({ ...form, minZoom: Number(e.target.value) }, source))}
              />
              –
              <input
                type="number"
                aria-label={t(language, "maxZoom")}
                min={source?.minZoom ?? 0}
                max={source?.maxZoom ?? 22}
                value={form.maxZoom}
                onChange={(e) => setForm(clampZoom({ ...form, maxZoom: Number(e.target.value) }, source))}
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
                {formatName(format, language)}
              </label>
            ))}
          </fieldset>
          <OutputCrsField language={language} label={t(language, "outputCrs")} value={form.targetCrs} saved={crs.saved} onEdit={crs.edit} />
          <label>
            {t(language, "outputDirectory")}
            <input
              value={form.outputDirectory}
              placeholder={suggested}
              onChange={(e) => setForm({ ...form, outputDirectory: e.target.value })}
            />
          </label>
          {estimate && (
            <p className="plan-estimate" data-tiles={estimate.tiles} data-disk-bytes={estimate.diskBytes}>
              {t(language, "planEstimate")
                .replace("{tiles}", estimate.tiles.toLocaleString())
                .replace("{size}", formatBytes(estimate.decodedBytes))
                .replace("{disk}", formatBytes(estimate.diskBytes))}
            </p>
          )}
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
        <button
          type="button"
          disabled={busy || !area || !form.sourceId || form.outputFormats.length === 0}
          onClick={() => void createPartition()}
        >
          {t(language, "planInParts")}
        </button>
      </div>
      {partition && (
        <div className="plan-partition" aria-label={t(language, "planParts")}>
          <p data-fact="partition">
            {tf(language, "planPartsSummary", {
              parts: partition.partition.partCount,
              tiles: partition.partition.totalTiles.toLocaleString(),
              disk: formatBytes(partition.partition.requiredFreeDiskBytes),
              free: formatBytes(partition.partition.availableDiskBytes),
            })}
          </p>
          <p className={partition.partition.canStoreAllParts ? "workspace-empty" : "panel-error"}>{partition.partition.next}</p>
          <ol className="range-list">
            {partition.plans.map((part, index) => (
              <li key={part.planId} data-plan-id={part.planId}>
                <button type="button" onClick={() => void run(() => showPlan(part, null))}>
                  {tf(language, "planPartReview", { n: index + 1, tiles: part.plan.totalTiles.toLocaleString() })}
                </button>
              </li>
            ))}
          </ol>
        </div>
      )}
      {!area && <p className="workspace-empty">{t(language, "noArea")}</p>}
    </section>
  );
}
