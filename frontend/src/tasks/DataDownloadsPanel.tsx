// The data-download tasks of the conversation: approve and start, progress, cancel, for a
// finished task inspect and open its folder, for one that failed, was cancelled or interrupted
// a retry of the same task, and discard for any task that is not running.
import { useWorkspacePermission } from "./useWorkspacePermission";
import { useCallback, useEffect, useRef, useState } from "react";
import { ConfirmRow } from "../app/ConfirmRow";
import { DATA_DOWNLOAD_FOCUS_EVENT, listen, raise } from "../app/pageEvents";
import { type FailureDiagnostic, askedAddress, diagnosticText, errorText } from "../app/errorText";
import { codeText, messageText } from "../app/errorTexts";
import { type Language, type TextKey, hasText, t, tf } from "../i18n";
import { FolderPath } from "./FolderPath";
import { formatBytes } from "./imagery";
import { formatNames } from "./formatNames";
import { NO_RASTER_FUNCTION } from "./DataPlanner";
import { type CommandCall, schemeAddress } from "../ipc/bridge";
import { DATA_DOWNLOAD_CHANGED_EVENT } from "./dataPlanSubmit";
import {
  type Convert,
  DATA_PREVIEW_EVENT,
  type DataPreview,
  type DataPreviewRequest,
  dataAddress,
  previewWithin,
} from "../map/raster";

export interface DataTask {
  id: string;
  kind: string;
  title: string;
  status: string;
  planHash: string;
  outputDir: string;
  progress: { phase: string; completed: number; total: number; bytes: number };
  error?: string | null;
  // What the run recorded of its last failure.
  diagnostic?: FailureDiagnostic | null;
  request?: { kind: string; spec: DataSpec };
}

// The members of a task's request the views show; the request's other members are the planner's.
export interface DataSpec {
  sourceUrl?: string | null;
  tilesetUrl?: string;
  connectionId?: string;
  onlineConnectionId?: string | null;
  layer?: string | null;
  source?: { type?: string; name?: string; urlTemplate?: string; endpoint?: string };
  bounds?: [number, number, number, number] | null;
  outputs?: string[];
  maxFeatures?: number;
  bandIds?: number[];
  targetCrs?: string | null;
  rasterFunction?: string | null;
}

export const DATA_POLL_MS = 1_500;
// The kinds whose results the map previews (3D Tiles in the 3D view); a numeric raster is
// opened in a GIS.
export const PREVIEWED_KINDS = ["vector", "online", "tiles3d"];
const ACTIVE = ["queued", "downloading", "verifying", "cancelling"];
const FINISHED = ["completed", "partial"];
// The ended states the program starts again from the task's own saved request.
const RESTARTABLE = ["failed", "cancelled", "interrupted"];

interface DataDownloadsPanelProps {
  language: Language;
  call: CommandCall;
  conversationId: string;
  // Forms a scheme address; the shell's conversion unless a test hands in its own.
  convert?: Convert;
}

// The work done: the phase, the units when there is more than one, and the bytes.
export function progressText(progress: DataTask["progress"], language: Language): string {
  const key = `dataPhase_${progress.phase}` as TextKey;
  const parts = [hasText(key) ? t(language, key) : progress.phase];
  if (progress.total > 1) parts.push(`${progress.completed} / ${progress.total}`);
  if (progress.bytes > 0) parts.push(formatBytes(progress.bytes));
  return parts.join(" · ");
}

// The status an online read was answered with, as the run words it.
const ONLINE_HTTP = /^在线数据返回 HTTP (\d{3})$/;
// A run's text that begins with its code and a full-width colon.
const CODED = /^([A-Z][A-Z0-9]*(?:_[A-Z0-9]+)+)：(.+)$/s;

// A run's failure text in the page's words where the page knows it, else as the run gave it.
function runText(text: string, language: Language): string {
  const status = ONLINE_HTTP.exec(text);
  // A refusal names what to check; a busy or failing service, to try again later.
  if (status) return tf(language, status[1] === "429" || status[1].startsWith("5") ? "dataOnlineHttpBusy" : "dataOnlineHttp", { status: status[1] });
  const coded = CODED.exec(text);
  if (coded) return `${codeText(coded[1], language, coded[2]) ?? coded[2]} (${coded[1]})`;
  return messageText(text, language) ?? text;
}

// The address a task's request asked its source at: a tile template, an Overpass endpoint, a
// tileset or a service address; none for one read through a saved connection it does not name.
export function requestAddress(task: DataTask): string | null {
  const spec = task.request?.spec;
  return spec?.source?.urlTemplate ?? spec?.source?.endpoint ?? (spec?.tilesetUrl || null) ?? spec?.sourceUrl ?? null;
}

// A task's cause in the page's language: an interruption and a cancel have their fixed texts; a
// failure whose run recorded a code the page knows reads as an imagery failure does, what failed
// and what was recorded with it (its row already says it failed), naming the address its request
// asked; anything else is the run's text, in the page's words where it knows them, led in in the
// page's language. An online read, which keeps no record beside its text, names the address it
// asked after a text that carries no code.
export function taskErrorText(task: DataTask, language: Language): string {
  if (task.status === "interrupted") return t(language, "dataTaskInterrupted");
  if (task.status === "cancelled") return t(language, "dataTaskCancelled");
  const lead = t(language, "dataTaskFailedLead");
  const code = task.diagnostic?.error_code;
  const asked = [requestAddress(task)];
  if (task.status === "failed" && code && codeText(code, language) !== null) return diagnosticText(code, task.diagnostic, language, asked);
  const error = task.error ?? "";
  const host = task.status === "failed" && task.kind === "online" && !CODED.test(error) ? askedAddress(asked[0])?.text : null;
  return lead + runText(error, language) + (host ? ` · ${tf(language, "failureHost", { host })}` : "");
}

// A task's kind and state in the page's language; one the page does not know keeps its name.
export function dataKindText(kind: string, language: Language): string {
  const key = `dataKind_${kind}` as TextKey;
  return hasText(key) ? t(language, key) : kind;
}
export function dataStatusText(status: string, language: Language): string {
  const key = `dataStatus_${status}` as TextKey;
  return hasText(key) ? t(language, key) : status;
}

export const isDataTaskActive = (task: DataTask) => ACTIVE.includes(task.status);
export const isDataTaskFinished = (task: DataTask) => FINISHED.includes(task.status);

// Starts a pending task, or again one that ended without its result: with full access as the
// workspace allows it, otherwise as the user's confirmation of this very plan. The start names
// the status the user saw, so a task declined or ended meanwhile is refused, not started.
export function startDataTask(call: CommandCall, conversationId: string, task: DataTask, fullAccess: boolean): Promise<DataTask> {
  const seen = { conversationId, taskId: task.id, planHash: task.planHash, expectedStatus: task.status };
  return fullAccess ? call<DataTask>("data_download_start_auto", seen) : call<DataTask>("data_download_start", { ...seen, confirmed: true });
}

// Shows a finished task on the map (3D Tiles in the 3D view), which must report it loaded
// within the time limit; answers what was shown.
export async function showDataPreview(call: CommandCall, conversationId: string, taskId: string, convert: Convert): Promise<DataPreview> {
  const answer = await call<DataPreview>("data_download_preview", { conversationId, taskId });
  const url = dataAddress(answer.resourcePath, convert);
  await previewWithin((report) => {
    const detail: DataPreviewRequest = { taskId, preview: answer, url, report };
    window.dispatchEvent(new CustomEvent(DATA_PREVIEW_EVENT, { detail }));
  });
  return answer;
}

// Where a task reads from, under the name its planner gives that field: a tile template, an
// Overpass endpoint, an image service, an online layer, a tileset or a saved connection.
export function sourceField(kind: string, spec: DataSpec): { label: TextKey; value: string } | null {
  if (spec.source?.urlTemplate) return { label: "urlTemplate", value: spec.source.urlTemplate };
  if (spec.source?.endpoint) return { label: "overpassEndpoint", value: spec.source.endpoint };
  if (spec.tilesetUrl) return { label: "dataTilesetAddress", value: spec.tilesetUrl };
  if (spec.sourceUrl) return { label: kind === "raster" ? "serviceUrl" : "onlineUrl", value: spec.sourceUrl };
  if (spec.connectionId) return { label: kind === "tiles3d" ? "dataTiles3dConnection" : "dataSavedConnection", value: spec.connectionId };
  if (spec.onlineConnectionId) return { label: "dataOnlineConnection", value: spec.onlineConnectionId };
  return null;
}

export const boundsText = (bounds: readonly number[]) => bounds.map((n) => n.toFixed(4)).join(", ");

// What a download's count counts, one and many, by kind; an online read is bounded by features.
const COUNTED: Record<string, [TextKey, TextKey]> = {
  vector: ["dataEstimateTile", "dataEstimateTiles"],
  tiles3d: ["dataEstimateFile", "dataEstimateFiles"],
  raster: ["dataEstimateImage", "dataEstimateImages"],
};

// The plan's count in words, or null when it has none.
export function estimateText(task: DataTask, language: Language): string | null {
  const { total } = task.progress;
  const max = task.request?.spec.maxFeatures;
  if (max !== undefined && (task.kind === "online" || total <= 0)) return tf(language, "dataEstimateFeatures", { max: max.toLocaleString() });
  if (total <= 0) return null;
  const [one, many] = COUNTED[task.kind] ?? COUNTED.tiles3d;
  return tf(language, total === 1 ? one : many, { total: total.toLocaleString() });
}

// What a user approves of a data download: its kind, source, area, what the plan expects to
// fetch, formats and folder; for a numeric raster its function, bands and CRS.
export function DataTaskFacts({ language, task, folder }: { language: Language; task: DataTask; folder: string }) {
  const spec = task.request?.spec ?? {};
  const source = sourceField(task.kind, spec);
  const estimate = estimateText(task, language);
  return (
    <dl className="approval-facts">
      <dt>{t(language, "dataKind")}</dt>
      <dd data-fact="kind">{dataKindText(task.kind, language)}</dd>
      {source && (
        <>
          <dt data-fact-label="source">{t(language, source.label)}</dt>
          <dd data-fact="source">
            {spec.source?.name ? `${spec.source.name} · ` : ""}
            {source.value}
            {spec.layer ? ` · ${spec.layer}` : ""}
          </dd>
        </>
      )}
      <dt>{t(language, "dataArea")}</dt>
      <dd data-fact="area">{spec.bounds ? boundsText(spec.bounds) : t(language, "dataWholeSource")}</dd>
      {estimate !== null && (
        <>
          <dt>{t(language, "dataEstimate")}</dt>
          <dd data-fact="estimate">{estimate}</dd>
        </>
      )}
      {spec.outputs && (
        <>
          <dt>{t(language, "outputFormats")}</dt>
          <dd data-fact="formats">{formatNames(spec.outputs, language)}</dd>
        </>
      )}
      {task.kind === "raster" && (
        <>
          <dt>{t(language, "rasterFunction")}</dt>
          <dd data-fact="function">{!spec.rasterFunction || spec.rasterFunction === NO_RASTER_FUNCTION ? t(language, "rasterFunctionNone") : spec.rasterFunction}</dd>
          <dt>{t(language, "bandIds")}</dt>
          <dd data-fact="bands">{spec.bandIds?.join(", ") || "*"}</dd>
        </>
      )}
      {spec.targetCrs !== undefined && (
        <>
          <dt>{t(language, "outputCrs")}</dt>
          <dd data-fact="crs">{spec.targetCrs ?? ""}</dd>
        </>
      )}
      <dt>{t(language, "outputDirectory")}</dt>
      <dd data-fact="directory">{folder}</dd>
    </dl>
  );
}

// A task's progress: its phase, units and bytes over a bar.
// Shown while the task runs and once it has finished: an ended one's last phase is not its state.
export function DataTaskProgress({ language, task }: { language: Language; task: DataTask }) {
  if (task.progress.total <= 0 || !(ACTIVE.includes(task.status) || FINISHED.includes(task.status))) return null;
  return (
    <div className="job-progress" role="progressbar" aria-valuemin={0} aria-valuemax={100} aria-valuenow={Math.floor((task.progress.completed / task.progress.total) * 100)}>
      <span style={{ width: `${(task.progress.completed / task.progress.total) * 100}%` }} />
      <small>{progressText(task.progress, language)}</small>
    </div>
  );
}

export function DataDownloadsPanel({ language, call, conversationId, convert = schemeAddress }: DataDownloadsPanelProps) {
  const [tasks, setTasks] = useState<DataTask[]>([]);
  const [failure, setFailure] = useState<string | null>(null);
  const [inspected, setInspected] = useState<Record<string, string>>({});
  // The task whose discard waits for the user's confirmation.
  const [discarding, setDiscarding] = useState<string | null>(null);
  // With full access a pending task starts without a confirmation of its own.
  const fullAccess = useWorkspacePermission(call, conversationId) === "fullAccess";

  const reload = useCallback(async () => {
    try {
      setTasks(await call<DataTask[]>("data_download_list", { conversationId }));
    } catch (error) {
      setFailure(errorText(error, language));
    }
  }, [call, conversationId]);

  useEffect(() => {
    void reload();
    const onChanged = () => void reload();
    window.addEventListener(DATA_DOWNLOAD_CHANGED_EVENT, onChanged);
    return () => window.removeEventListener(DATA_DOWNLOAD_CHANGED_EVENT, onChanged);
  }, [reload]);

  // A task the conversation points at is read again and brought into view.
  const [focused, setFocused] = useState<string | null>(null);
  useEffect(
    () =>
      listen<{ taskId?: unknown }>(DATA_DOWNLOAD_FOCUS_EVENT, (detail) => {
        if (typeof detail?.taskId !== "string") return;
        setFocused(detail.taskId);
        void reload();
      }),
    [reload],
  );
  const list = useRef<HTMLUListElement>(null);
  useEffect(() => {
    const item = [...(list.current?.querySelectorAll<HTMLElement>("[data-task-id]") ?? [])].find((e) => e.dataset.taskId === focused);
    item?.scrollIntoView?.({ block: "nearest" });
  }, [focused, tasks]);

  const moving = tasks.some((task) => ACTIVE.includes(task.status));
  useEffect(() => {
    if (!moving) return;
    const timer = setInterval(() => void reload(), DATA_POLL_MS);
    return () => clearInterval(timer);
  }, [moving, reload]);

  const act = async (command: string, task: DataTask, extra: Record<string, unknown> = {}) => {
    try {
      const answer = await call<unknown>(command, { conversationId, taskId: task.id, ...extra });
      setFailure(null);
      if (command === "data_download_inspect")
        setInspected((current) => ({ ...current, [task.id]: JSON.stringify(answer, null, 1) }));
      await reload();
    } catch (error) {
      setFailure(errorText(error, language));
    }
  };

  // The preview goes to the map, which must report it loaded within the time limit.
  const preview = async (task: DataTask) => {
    try {
      await showDataPreview(call, conversationId, task.id, convert);
      setFailure(null);
    } catch (error) {
      setFailure(errorText(error, language));
    }
  };

  const start = async (task: DataTask) => {
    try {
      await startDataTask(call, conversationId, task, fullAccess);
      setFailure(null);
      // The list reads again on hearing it, and so does the task's card in the conversation.
      raise(DATA_DOWNLOAD_CHANGED_EVENT, { conversationId });
    } catch (error) {
      setFailure(errorText(error, language));
      // A task refused as no longer waiting shows the state it has now.
      await reload();
    }
  };

  if (tasks.length === 0 && !failure) return null;
  return (
    <section className="panel-section" aria-label={t(language, "dataDownloads")}>
      <h3>{t(language, "dataDownloads")}</h3>
      {failure && (
        <p className="panel-error" role="alert">
          {failure}
        </p>
      )}
      <ul className="job-list" ref={list}>
        {tasks.map((task) => (
          <li key={task.id} className="job" data-task-id={task.id} data-state={task.status} aria-current={focused === task.id ? "true" : undefined}>
            <div className="job-head">
              <span className="job-state">{task.title}</span>
              <span className="job-id" data-fact="state">
                {dataKindText(task.kind, language)} · {dataStatusText(task.status, language)}
              </span>
            </div>
            {task.request?.spec.bounds && (
              <p className="job-area" data-fact="area">
                {t(language, "dataTaskArea")} {boundsText(task.request.spec.bounds)}
              </p>
            )}
            <DataTaskProgress language={language} task={task} />
            {task.status === "pending" && <DataTaskFacts language={language} task={task} folder={task.outputDir} />}
            {task.error && (
              <p className="panel-error" title={task.error}>
                {taskErrorText(task, language)}
              </p>
            )}
            <div className="panel-actions">
              {task.status === "pending" && (
                <button type="button" className="app-primary" onClick={() => void start(task)}>
                  {t(language, fullAccess ? "startFullAccess" : "approveAndStart")}
                </button>
              )}
              {RESTARTABLE.includes(task.status) && (
                <button type="button" className="app-primary" onClick={() => void start(task)}>
                  {t(language, "retry")}
                </button>
              )}
              {ACTIVE.includes(task.status) && task.status !== "cancelling" && (
                <button type="button" onClick={() => void act("data_download_cancel", task)}>
                  {t(language, "cancel")}
                </button>
              )}
              {FINISHED.includes(task.status) && (
                <>
                  {PREVIEWED_KINDS.includes(task.kind) && (
                    <button type="button" onClick={() => void preview(task)}>
                      {t(language, "showPreview")}
                    </button>
                  )}
                  <button type="button" onClick={() => void act("data_download_inspect", task)}>
                    {t(language, "inspect")}
                  </button>
                  <button type="button" onClick={() => void act("data_download_open_directory", task)}>
                    {t(language, "openFolder")}
                  </button>
                </>
              )}
              {!ACTIVE.includes(task.status) && discarding !== task.id && (
                <button type="button" onClick={() => setDiscarding(task.id)}>
                  {t(language, "discardPlan")}
                </button>
              )}
            </div>
            {discarding === task.id && (
              <ConfirmRow
                language={language}
                question="discardAsk"
                onConfirm={() => {
                  setDiscarding(null);
                  void act("data_download_discard", task);
                }}
                onKeep={() => setDiscarding(null)}
              />
            )}
            {FINISHED.includes(task.status) && <FolderPath language={language} path={task.outputDir} testId="data-task-folder" />}
            {FINISHED.includes(task.status) && task.kind === "raster" && (
              <p className="workspace-empty">{t(language, "rasterOpenInGis")}</p>
            )}
            {inspected[task.id] && <pre className="data-inspect">{inspected[task.id]}</pre>}
          </li>
        ))}
      </ul>
    </section>
  );
}
