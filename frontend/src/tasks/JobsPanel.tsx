// The imagery jobs: state and progress, pause, resume and cancel, their events, for a
// finished job its result on the map and its folder, and for a job that failed, was cancelled
// or left gaps what can help as its state and its cached tiles allow: resume, a recovery plan
// (`imagery_recovery_plan`) that the planner shows for approval, discard. Every press answers
// in the row. A job the program runs now is marked; its details show the job's record as
// stored now.
import { useEffect, useRef, useState } from "react";
import { IMAGERY_RECOVERY_PLANNED_EVENT, raise } from "../app/pageEvents";
import { ConfirmRow } from "../app/ConfirmRow";
import { type AskedAddresses, attemptText, diagnosticText, errorText, failureHeadline } from "../app/errorText";
import { type Language, type TextKey, t, tf } from "../i18n";
import { type CommandCall, readCommandError, schemeAddress } from "../ipc/bridge";
import { type ArtifactTilesOverlay, type MapOverlays, replaceById, tileLat, tileLon } from "../map/overlays";
import { type Convert, type RasterOverlay, type RasterView, rasterOverlay } from "../map/raster";
import { RETRYABLE_CODES } from "../app/errorTexts";
import {
  FINISHED_STATES,
  type Job,
  type JobEvent,
  type JobState,
  type Plan,
  type RegisteredSource,
  type StoredPlan,
  coarsestGrid,
  failureCode,
  isActive,
  jobProgress,
  jobRate,
  lastFailure,
  retryingAttempt,
  shownEvents,
} from "./imagery";
import type { JobsView } from "./useJobs";
import { boundsText } from "./DataDownloadsPanel";
import { FolderPath } from "./FolderPath";

export interface JobsPanelProps {
  language: Language;
  call: CommandCall;
  conversationId: string;
  jobs: JobsView;
  onShowResult(jobId: string, image: { url: string; bounds: [number, number, number, number]; label: string }): void;
  onShowRaster(raster: RasterOverlay): void;
  onShowTiles(tiles: ArtifactTilesOverlay): void;
  // Forms a scheme address; the shell's conversion unless a test hands in its own.
  convert?: Convert;
}

// A job's results put on the map: its preview picture, its GeoTIFF or its own tiles.
export function resultHandlers(onOverlays: (update: (current: MapOverlays) => MapOverlays) => void) {
  return {
    onShowResult: (jobId: string, image: { url: string; bounds: [number, number, number, number]; label: string }) =>
      onOverlays((current) => ({ ...current, images: replaceById(current.images, { id: `artifact-${jobId}`, ...image }) })),
    onShowRaster: (raster: RasterOverlay) => onOverlays((current) => ({ ...current, rasters: replaceById(current.rasters, raster) })),
    onShowTiles: (tiles: ArtifactTilesOverlay) => onOverlays((current) => ({ ...current, tiles: replaceById(current.tiles, tiles) })),
  };
}

export const JOB_STATE_TEXT: Record<JobState, TextKey> = {
  queued: "jobQueued",
  downloading: "jobDownloading",
  paused: "jobPaused",
  processing: "jobProcessing",
  verifying: "jobVerifying",
  completed: "jobCompleted",
  partial: "jobPartial",
  failed: "jobFailed",
  cancelled: "jobCancelled",
};

// A manifest asset as the panel reads it.
interface ManifestAsset {
  id: string;
  role: string;
  mimeType: string;
  bounds: [number, number, number, number];
  width?: number | null;
}

// The GeoTIFF with the most pixels per degree: the finest level the bundle holds.
export function finestGeoTiff(assets: ManifestAsset[]): ManifestAsset | null {
  const detail = (asset: ManifestAsset) => (asset.width ?? 0) / Math.max(1e-12, asset.bounds[2] - asset.bounds[0]);
  const tiffs = assets.filter((asset) => asset.role === "analysis" && asset.mimeType === "image/tiff");
  return tiffs.reduce<ManifestAsset | null>((best, asset) => (!best || detail(asset) > detail(best) ? asset : best), null);
}

// The bundle's own tiles when it holds no GeoTIFF: its MBTiles file, else its tile folder's index.
const TILE_ASSETS = ["application/vnd.mbtiles", "application/vnd.tellan.tiles-index+sqlite3"];
export function tileAsset(assets: ManifestAsset[]): ManifestAsset | null {
  for (const mime of TILE_ASSETS) {
    const found = assets.find((asset) => asset.mimeType === mime);
    if (found) return found;
  }
  return null;
}

// The failed event as the user reads it: the code's text, then what the run recorded of it,
// naming the address the plan's source was asked at.
export function failureText(event: JobEvent, language: Language, asked: AskedAddresses = []): string {
  return diagnosticText(event.errorCode ?? "", event.diagnostic, language, asked);
}

// The tile templates a plan's sources were asked at, in the order its record lists them (the
// base source, then the overlays), from the saved sources; read while `wanted`, for a row that
// has a failed try or a failure to name.
export function usePlanAddresses(call: CommandCall, plan: Plan | null, wanted: boolean): AskedAddresses {
  const [templates, setTemplates] = useState<Record<string, string>>({});
  useEffect(() => {
    if (!wanted) return;
    let current = true;
    call<RegisteredSource[]>("sources_list").then(
      (sources) => {
        if (current && Array.isArray(sources)) setTemplates(Object.fromEntries(sources.map((source) => [source.descriptor.id, source.endpoint.urlTemplate])));
      },
      // Without them the record's host labels name the sources.
      () => undefined,
    );
    return () => {
      current = false;
    };
  }, [call, wanted]);
  if (!plan) return [];
  return [plan.spec.sourceId, ...(plan.spec.exportOptions?.overlaySources ?? []).map((overlay) => overlay.sourceId)].map((id) => templates[id]);
}

const STAGE_TEXT: Record<string, TextKey> = { reprojecting: "stageReprojecting", assembling: "stageAssembling" };

// An event's line after its time and state: the output stage, the tiles done, what failed in
// words with its code, and the failed try it was written for. A stop the user asked for is
// told by the state alone.
export function eventText(event: JobEvent, language: Language, asked: AskedAddresses = []): string {
  const parts: string[] = [];
  if (event.processingStage) parts.push(STAGE_TEXT[event.processingStage] ? t(language, STAGE_TEXT[event.processingStage]) : event.processingStage);
  if (event.completedTiles !== undefined) parts.push(`${event.completedTiles}/${event.totalTiles ?? "?"}`);
  const code = failureCode(event);
  if (code) parts.push(`${failureHeadline(code, event.diagnostic, language)} (${code})`);
  const attempt = attemptEvent(event);
  if (attempt) parts.push(attemptText(attempt, language, asked));
  return parts.map((part) => ` · ${part}`).join("");
}

// The failed try an event of the running job was written for; the same record carried into a
// later change of state is not told again.
function attemptEvent(event: JobEvent) {
  if (event.state !== "downloading" || event.errorCode || event.completedTiles !== undefined) return null;
  return event.diagnostic?.last_attempt ?? null;
}

export type RecoveryMode = "retryMissing" | "exportAvailable";
// The states a recovery plan is offered in: the job ended without all its tiles.
const RECOVERABLE: JobState[] = ["failed", "cancelled", "partial"];
// The states a job is discarded from the conversation in: it ended without its result.
const DISCARDABLE: JobState[] = ["failed", "cancelled"];

// What a row offers a job: resume it (a paused one, or one whose failure may pass, as
// `jobs_resume` takes them), fetch its missing tiles in a recovery plan (unless resuming already
// does that for a job that holds none), export the tiles it cached (only when it holds some: a
// partial bundle, or tiles counted done) and discard it.
export function jobOffers(job: Job, events: JobEvent[]) {
  const failed = job.state === "failed" ? lastFailure(events) : null;
  const resume = job.state === "paused" || (failed !== null && RETRYABLE_CODES.includes(failed.errorCode ?? ""));
  const cached = job.state === "partial" || (jobProgress(events)?.completed ?? 0) > 0;
  const recoverable = RECOVERABLE.includes(job.state);
  return {
    resume,
    retryMissing: recoverable && (cached || !resume),
    exportAvailable: recoverable && cached,
    discard: DISCARDABLE.includes(job.state),
  };
}

// The answer of imagery_recovery_plan.
export interface RecoveryPlan {
  stored: StoredPlan;
  originalJobId: string;
  mode: RecoveryMode;
  permission: string;
  requiresPlanConfirmation: boolean;
}
// A recovery as the planner shows it: with the tiles the job had done, which its cache holds.
export type PlannedRecovery = RecoveryPlan & { cachedTiles?: number };

export function JobRow({ job, props }: { job: Job; props: JobsPanelProps }) {
  const { language, call, conversationId, jobs } = props;
  const [failure, setFailure] = useState<string | null>(null);
  const [open, setOpen] = useState(false);
  const [discarding, setDiscarding] = useState(false);
  // The job's record as read when its details were opened; null when the ledger has none.
  const [record, setRecord] = useState<Job | null | undefined>(undefined);
  const events = jobs.events[job.jobId] ?? [];
  // Named as a user planned it: the plan's source, over its area; the short id until it is read.
  const stored = jobs.plans?.[job.planId] ?? null;
  const name = stored?.plan.sourceName || job.jobId.slice(0, 8);
  const progress = jobProgress(events);
  const rate = jobRate(events);
  const failed = job.state === "failed" ? lastFailure(events) : null;
  const retrying = job.state === "downloading" ? retryingAttempt(events) : null;
  const asked = usePlanAddresses(call, stored?.plan ?? null, failed !== null || retrying !== null || (open && events.some((event) => event.diagnostic)));
  const offers = jobOffers(job, events);
  // What the last recovery press made, until the next press.
  const [recovered, setRecovered] = useState<RecoveryMode | null>(null);

  // One request id per mode until the plan is made: asking again after a lost answer gives the
  // same plan.
  const recoveryIds = useRef<Partial<Record<RecoveryMode, string>>>({});
  const recover = async (mode: RecoveryMode) => {
    const executionId = (recoveryIds.current[mode] ??= crypto.randomUUID());
    try {
      const recovery = await call<RecoveryPlan>("imagery_recovery_plan", { conversationId, jobId: job.jobId, mode, executionId });
      delete recoveryIds.current[mode];
      setFailure(null);
      setRecovered(mode);
      const planned: PlannedRecovery = { ...recovery, ...(progress ? { cachedTiles: progress.completed } : {}) };
      raise(IMAGERY_RECOVERY_PLANNED_EVENT, { conversationId, recovery: planned });
    } catch (error) {
      setRecovered(null);
      setFailure(errorText(error, language));
    }
  };

  const act = async (command: string, args: Record<string, unknown>) => {
    setRecovered(null);
    try {
      await call(command, args);
      setFailure(null);
      await jobs.refresh();
    } catch (error) {
      setFailure(errorText(error, language));
    }
  };

  // A job that ended without its result: the finished plan is cleaned up from the conversation
  // (the program keeps its job and files; "discard" is only for plans that never ran).
  const discard = async () => {
    setDiscarding(false);
    setRecovered(null);
    try {
      const result = await call<{ rejected: { code: string; message: string }[] }>("imagery_tasks_cleanup", {
        conversationId,
        planIds: [job.planId],
        action: "clean",
      });
      if (result.rejected.length > 0) throw result.rejected[0];
      setFailure(null);
      await jobs.refresh();
    } catch (error) {
      setFailure(errorText(error, language));
    }
  };

  // The job's finest GeoTIFF (its overviews serve the coarser views) when it has one, else its
  // own tiles at every level it downloaded, else its preview picture.
  const showResult = async () => {
    try {
      const manifest = await call<{ assets: ManifestAsset[] }>("artifacts_inspect", { jobId: job.jobId });
      const finest = finestGeoTiff(manifest.assets);
      const tiles = finest ? null : tileAsset(manifest.assets);
      if (tiles) {
        const stored = await call<StoredPlan | null>("plans_get", { planId: job.planId });
        const levels = stored?.plan.spec.zoomLevels ?? [];
        const grid = stored ? coarsestGrid(stored.plan) : null;
        if (!stored || !grid || levels.length === 0) throw { code: "RASTER_NOT_FOUND", message: t(language, "noResultPreview") };
        setFailure(null);
        // Whole tiles, as the bundle keeps them: the coarsest grid's cells cover every level.
        const { zoom, xMin, xMax, yMin, yMax } = grid;
        props.onShowTiles({
          id: `artifact-${job.jobId}-${tiles.id}`,
          jobId: job.jobId,
          assetId: tiles.id,
          bounds: [tileLon(xMin, zoom), tileLat(yMax + 1, zoom), tileLon(xMax + 1, zoom), tileLat(yMin, zoom)],
          minZoom: Math.min(...levels),
          maxZoom: Math.max(...levels),
          label: `${name} · ${t(language, "resultTiles")}`,
        });
        return;
      }
      if (!finest) throw { code: "RASTER_NOT_FOUND", message: t(language, "noResultPreview") };
      const view = await call<RasterView>("artifact_raster", { jobId: job.jobId, assetId: finest.id });
      setFailure(null);
      props.onShowRaster(rasterOverlay(view, props.convert ?? schemeAddress, name));
      return;
    } catch (error) {
      const coded = readCommandError(error) as { code?: string };
      if (coded?.code !== "RASTER_NOT_FOUND") {
        setFailure(errorText(error, language));
        return;
      }
    }
    try {
      const preview = await call<{ dataUrl: string; bounds: [number, number, number, number] } | null>(
        "artifact_preview",
        { jobId: job.jobId },
      );
      if (!preview) throw new Error(t(language, "noResultPreview"));
      setFailure(null);
      props.onShowResult(job.jobId, {
        url: preview.dataUrl,
        bounds: preview.bounds,
        label: `${name} · ${t(language, "resultPreview")}`,
      });
    } catch (error) {
      setFailure(errorText(error, language));
    }
  };

  // The stored record is read when the details open, and again whenever the job's state moves
  // while they are open, so the record never tells of a state the job has left.
  useEffect(() => {
    if (!open) return;
    let current = true;
    call<Job | null>("jobs_get", { jobId: job.jobId }).then(
      (read) => {
        if (!current) return;
        setRecord(read);
        setFailure(null);
      },
      (error) => current && setFailure(errorText(error, language)),
    );
    return () => {
      current = false;
    };
    // The language only words a failure; it is no reason to read again.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [open, job.state, job.jobId, call]);
  const toggleDetails = () => setOpen(!open);

  const finished = FINISHED_STATES.includes(job.state);
  const running = jobs.active?.includes(job.jobId) ?? false;
  const percent = progress ? Math.floor((progress.completed / progress.total) * 100) : null;
  return (
    <li className="job" data-job-id={job.jobId} data-state={job.state} data-running={running || undefined}>
      <div className="job-head">
        <span className="job-state" title={job.jobId}>
          {name}
        </span>
        {/* The state tells a job running as it should; the mark, one the program still runs past it. */}
        {running && !isActive(job.state) && <span className="job-running">{t(language, "jobRunningNow")}</span>}
        <span className="job-id" data-fact="state">
          {t(language, "imageryDownload")} · {t(language, JOB_STATE_TEXT[job.state])}
        </span>
      </div>
      {stored && (
        <p className="job-area" data-fact="area">
          {t(language, "dataTaskArea")} {boundsText(stored.plan.spec.bounds)}
        </p>
      )}
      {progress && (
        <div className="job-progress" role="progressbar" aria-valuemin={0} aria-valuemax={100} aria-valuenow={percent ?? 0}>
          <span style={{ width: `${percent}%` }} />
          <small>
            {progress.completed.toLocaleString()} / {progress.total.toLocaleString()}
            {rate !== null && ` · ${tf(language, "tileRate", { rate: rate.toFixed(1) })}`}
          </small>
        </div>
      )}
      {retrying && (
        <p className="job-attempt" data-fact="attempt" role="status">
          {attemptText(retrying, language, asked)} · {tf(language, "attemptNext", { time: (retrying.retry_at ?? "").slice(11, 19) })}
        </p>
      )}
      {failed && (
        <p className="panel-error job-failure" data-code={failed.errorCode}>
          {failureText(failed, language, asked)}
        </p>
      )}
      {failure && (
        <p className="panel-error" role="alert">
          {failure}
        </p>
      )}
      {recovered && !failure && (
        <p className="job-area" data-fact="recovered" role="status">
          {tf(language, "recoveryPlanned", { mode: t(language, `recoveryMode_${recovered}`) })}
        </p>
      )}
      <div className="panel-actions">
        {(job.state === "queued" || job.state === "downloading") && (
          <button type="button" onClick={() => void act("jobs_pause", { jobId: job.jobId })}>
            {t(language, "pause")}
          </button>
        )}
        {offers.resume && (
          <button type="button" onClick={() => void act("jobs_resume", { jobId: job.jobId })}>
            {t(language, "resume")}
          </button>
        )}
        {!finished && (
          <button type="button" onClick={() => void act("jobs_cancel", { jobId: job.jobId })}>
            {t(language, "cancel")}
          </button>
        )}
        {(job.state === "completed" || job.state === "partial") && (
          <>
            <button type="button" onClick={() => void showResult()}>
              {t(language, "showOnMap")}
            </button>
            <button type="button" onClick={() => void act("artifact_open_directory", { conversationId, jobId: job.jobId })}>
              {t(language, "openFolder")}
            </button>
          </>
        )}
        {offers.retryMissing && (
          <button type="button" onClick={() => void recover("retryMissing")}>
            {t(language, "recoveryRetryMissing")}
          </button>
        )}
        {offers.exportAvailable && (
          <button type="button" onClick={() => void recover("exportAvailable")}>
            {t(language, "recoveryExportAvailable")}
          </button>
        )}
        {offers.discard && !discarding && (
          <button type="button" onClick={() => setDiscarding(true)}>
            {t(language, "discardPlan")}
          </button>
        )}
        <button type="button" aria-expanded={open} onClick={toggleDetails}>
          {t(language, "events")}
        </button>
      </div>
      {stored && (job.state === "completed" || job.state === "partial") && <FolderPath language={language} path={stored.plan.spec.outputDirectory} testId="job-folder" />}
      {discarding && (
        <ConfirmRow
          language={language}
          question="discardJobAsk"
          onConfirm={() => void discard()}
          onKeep={() => setDiscarding(false)}
        />
      )}
      {open && record !== undefined && (
        <p className="job-record" data-fact="record">
          {record
            ? tf(language, "jobRecord", {
                state: t(language, JOB_STATE_TEXT[record.state]),
                created: record.createdAt.replace("T", " ").slice(0, 19),
              })
            : t(language, "jobRecordMissing")}
        </p>
      )}
      {open && (
        <ol className="job-events">
          {shownEvents(events, (event) => `${event.state}${eventText(event, language)}`).map((event) => (
            <li key={event.seq} className={failureCode(event) ? "job-event-failure" : undefined}>
              <time>{event.occurredAt.slice(11, 19)}</time> {t(language, JOB_STATE_TEXT[event.state])}
              {eventText(event, language, asked)}
            </li>
          ))}
        </ol>
      )}
    </li>
  );
}

export function JobsPanel(props: JobsPanelProps) {
  const { language, jobs } = props;
  return (
    <section className="panel-section" aria-label={t(language, "jobs")}>
      <h3>{t(language, "jobs")}</h3>
      {jobs.failure !== null && (
        <p className="panel-error" role="alert">
          {errorText(jobs.failure, language)}
        </p>
      )}
      {jobs.jobs.length === 0 ? (
        <p className="workspace-empty">{t(language, "noTasks")}</p>
      ) : (
        <ul className="job-list">
          {jobs.jobs.map((job) => (
            <JobRow key={job.jobId} job={job} props={props} />
          ))}
        </ul>
      )}
    </section>
  );
}
