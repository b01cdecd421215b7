// The download cache: what the tile cache holds, verification and migration of per-job caches,
// and moving it to another folder after a preflight. A started operation is followed through
// `cache_maintenance_status` until it ends; every refusal is shown with the program's message.
import { Fragment, useCallback, useEffect, useState } from "react";
import { type Language, type TextKey, t } from "../i18n";
import type { CommandCall } from "../ipc/bridge";
import { formatBytes } from "../tasks/imagery";
import { boundsText } from "../tasks/DataDownloadsPanel";
import { errorText } from "./errorText";
import { useAction } from "./useAction";

export const CACHE_POLL_MS = 1_000;
// The folder name proposed inside a chosen folder: the move needs a folder that does not exist yet.
export const CACHE_FOLDER_NAME = "tile-cache";

export interface CacheProgress {
  phase: string;
  total: number;
  checked: number;
  migrated: number;
  skipped: number;
  invalid: number;
  bytes: number;
  currentJob: string | null;
  warnings: string[];
}

export type CacheOperationState = "running" | "completed" | "failed" | "cancelled";

export interface CacheOperation {
  operationId: string;
  action: "verify" | "migrate" | "relocate";
  state: CacheOperationState;
  progress: CacheProgress;
  error: string | null;
  sourcePath: string;
  targetPath: string | null;
}

export interface CacheStatus {
  directory: string;
  inventory: {
    jobCaches: { jobId: string; tileCount: number; bytes: number; sourceRevision: string | null; bindingPresent: boolean }[];
    sharedCaches: { revision: string; tileCount: number; bytes: number; expiredTiles: number }[];
    totalBytes: number;
    unreadableEntries: number;
  };
  activeJobs: string[];
  operation: CacheOperation | null;
  // What the caches hold, by the downloads the signed-in account made into them; a cache
  // without an entry has none it can name.
  contents?: CacheContent[];
}

export interface CacheContent {
  key: string;
  sourceName: string;
  bounds: [number, number, number, number];
  zoomLevels: number[];
  downloads: number;
}

export interface CacheRelocationPreflight {
  sourcePath: string;
  targetPath: string;
  fileCount: number;
  bytes: number;
  availableBytes: number;
  blockers: string[];
}

const ACTION_TEXT: Record<CacheOperation["action"], TextKey> = {
  verify: "cacheActionVerify",
  migrate: "cacheActionMigrate",
  relocate: "cacheActionRelocate",
};

const STATE_TEXT: Record<CacheOperationState, TextKey> = {
  running: "cacheRunning",
  completed: "cacheCompleted",
  failed: "cacheFailed",
  cancelled: "cacheCancelled",
};

const PHASE_TEXT: Record<string, TextKey> = {
  preparing: "cachePhasePreparing",
  verifying: "cachePhaseVerifying",
  migrating: "cachePhaseMigrating",
  relocating: "cachePhaseRelocating",
  switching: "cachePhaseSwitching",
  completed: "cachePhaseCompleted",
};

// A chosen folder joined with the proposed cache folder name.
export function proposedTarget(folder: string): string {
  return `${folder.replace(/\/+$/, "")}/${CACHE_FOLDER_NAME}`;
}

// A cache's first cells, as the user knows it: its source, area and levels; one whose
// downloads are not known says so.
function contentCells(content: CacheContent | undefined, language: Language): string[] {
  if (!content) return [t(language, "cacheUnnamed"), "—", "—"];
  return [content.sourceName, boundsText(content.bounds), content.zoomLevels.join(", ")];
}

// A job's cache by its source name; the short id when the cache names nothing.
function jobName(jobId: string, contents: Map<string, CacheContent>): string {
  return contents.get(jobId)?.sourceName ?? jobId.slice(0, 8);
}

// Rows keyed by their full name (shown as the first cell's tip), or "none" when empty.
function CacheTable({ language, list, headers, rows }: { language: Language; list: string; headers: TextKey[]; rows: [string, string[]][] }) {
  if (rows.length === 0) return <p className="workspace-empty">{t(language, "cacheNone")}</p>;
  return (
    <table className="cache-table" data-list={list}>
      <thead>
        <tr>
          {headers.map((header) => (
            <th key={header}>{t(language, header)}</th>
          ))}
        </tr>
      </thead>
      <tbody>
        {rows.map(([key, cells]) => (
          <tr key={key}>
            {cells.map((cell, i) => (
              <td key={i} title={i === 0 ? key : undefined}>
                {cell}
              </td>
            ))}
          </tr>
        ))}
      </tbody>
    </table>
  );
}

// The record holds the program's text only: a cancellation has its fixed text, a failure is led
// in in the page's language.
function operationErrorText(operation: CacheOperation, language: Language): string {
  if (operation.state === "cancelled") return t(language, "cacheOperationCancelled");
  return t(language, "cacheOperationFailedLead") + operation.error;
}

function OperationView({ language, operation, contents, onCancel }: { language: Language; operation: CacheOperation; contents: Map<string, CacheContent>; onCancel(): void }) {
  const { progress } = operation;
  const percent = progress.total > 0 ? Math.min(100, Math.floor((progress.checked / progress.total) * 100)) : null;
  const counts: [TextKey, string][] = [
    ["cacheChecked", `${progress.checked.toLocaleString()} / ${progress.total.toLocaleString()}`],
    ["cacheMigrated", progress.migrated.toLocaleString()],
    ["cacheSkipped", progress.skipped.toLocaleString()],
    ["cacheInvalid", progress.invalid.toLocaleString()],
    ["cacheBytes", formatBytes(progress.bytes)],
  ];
  if (progress.currentJob) counts.push(["cacheCurrentJob", jobName(progress.currentJob, contents)]);
  return (
    <section className="cache-operation" aria-label={t(language, "cacheOperation")} data-state={operation.state}>
      <p role="status">
        {t(language, ACTION_TEXT[operation.action])} · {t(language, STATE_TEXT[operation.state])}
        {operation.state === "running" &&
          ` · ${PHASE_TEXT[progress.phase] ? t(language, PHASE_TEXT[progress.phase]) : progress.phase}`}
      </p>
      {operation.targetPath && (
        <p className="cache-path">
          {operation.sourcePath} → {operation.targetPath}
        </p>
      )}
      {percent !== null && (
        <div className="job-progress" role="progressbar" aria-valuemin={0} aria-valuemax={100} aria-valuenow={percent}>
          <span style={{ width: `${percent}%` }} />
        </div>
      )}
      <dl className="background-counts">
        {counts.map(([key, value]) => (
          <Fragment key={key}>
            <dt>{t(language, key)}</dt>
            <dd>{value}</dd>
          </Fragment>
        ))}
      </dl>
      {progress.warnings.length > 0 && (
        <ul className="cache-warnings" aria-label={t(language, "cacheWarnings")}>
          {progress.warnings.map((warning, i) => (
            <li key={i}>{warning}</li>
          ))}
        </ul>
      )}
      {operation.error && <p className="background-failure">{operationErrorText(operation, language)}</p>}
      {operation.state === "running" && (
        <div className="background-actions">
          <button type="button" onClick={onCancel}>
            {t(language, "cancel")}
          </button>
        </div>
      )}
    </section>
  );
}

export function CacheSettings({ language, call }: { language: Language; call: CommandCall }) {
  const [status, setStatus] = useState<CacheStatus | null>(null);
  const [operation, setOperation] = useState<CacheOperation | null>(null);
  // Whether the shown operation is still read again; a failed read stops it.
  const [watching, setWatching] = useState(false);
  const { busy, failure, setFailure, run } = useAction(language);
  const [target, setTarget] = useState("");
  const [preflight, setPreflight] = useState<CacheRelocationPreflight | null>(null);

  const loadInventory = useCallback(async () => {
    try {
      const answer = await call<CacheStatus>("cache_inventory");
      setStatus(answer);
      // An operation already running (started elsewhere or before the dialog opened) is followed.
      if (answer.operation) {
        setOperation(answer.operation);
        setWatching(true);
      }
    } catch (error) {
      setFailure(errorText(error, language));
    }
  }, [call]);

  useEffect(() => {
    void loadInventory();
  }, [loadInventory]);

  const running = operation?.state === "running";
  const operationId = operation?.operationId;
  useEffect(() => {
    if (!operationId || !running || !watching) return;
    let stopped = false;
    let reading = false;
    const stop = () => {
      stopped = true;
      clearInterval(timer);
    };
    // One read at a time; an end state or a failed read stops the reads at once.
    const timer = setInterval(async () => {
      if (reading) return;
      reading = true;
      try {
        const next = await call<CacheOperation>("cache_maintenance_status", { operationId });
        if (stopped) return;
        setOperation(next);
        if (next.state !== "running") {
          stop();
          setWatching(false);
          setPreflight(null);
          void loadInventory();
        }
      } catch (error) {
        if (stopped) return;
        stop();
        setWatching(false);
        setFailure(errorText(error, language));
      } finally {
        reading = false;
      }
    }, CACHE_POLL_MS);
    return stop;
  }, [operationId, running, watching, call, loadInventory]);

  const start = (command: "cache_maintenance_start" | "cache_relocation_start", args: Record<string, unknown>) =>
    run(async () => {
      const operationId = await call<string>(command, args);
      setOperation(await call<CacheOperation>("cache_maintenance_status", { operationId }));
      setWatching(true);
    });

  const cancel = () =>
    run(async () => {
      if (operation) await call("cache_maintenance_cancel", { operationId: operation.operationId });
    });

  const checkTarget = () =>
    run(async () => {
      setPreflight(null);
      setPreflight(await call<CacheRelocationPreflight>("cache_relocation_preflight", { targetPath: target.trim() }));
    });

  const chooseFolder = () =>
    run(async () => {
      const chosen = await call<string | string[] | null>("plugin:dialog|open", {
        options: { title: t(language, "cacheChooseTitle"), directory: true, multiple: false },
      });
      const folder = Array.isArray(chosen) ? chosen[0] : chosen;
      if (!folder) return;
      setTarget(proposedTarget(folder));
      setPreflight(null);
    });

  const inventory = status?.inventory;
  const contents = new Map((status?.contents ?? []).map((content) => [content.key, content]));
  const preflightReady = preflight !== null && preflight.blockers.length === 0;
  return (
    <section className="background-settings cache-settings" aria-label={t(language, "downloadCache")}>
      {status === null ? (
        failure === null && <p className="workspace-empty">{t(language, "cacheReading")}</p>
      ) : (
        <>
          <dl className="background-counts cache-facts">
            <dt>{t(language, "cacheDirectory")}</dt>
            <dd data-fact="directory">{status.directory}</dd>
            <dt>{t(language, "cacheTotal")}</dt>
            <dd data-fact="total">{formatBytes(inventory!.totalBytes)}</dd>
            <dt>{t(language, "cacheUnreadable")}</dt>
            <dd data-fact="unreadable">{inventory!.unreadableEntries}</dd>
            <dt>{t(language, "cacheActiveJobs")}</dt>
            <dd data-fact="active">
              {status.activeJobs.length > 0 ? status.activeJobs.map((id) => jobName(id, contents)).join(", ") : t(language, "cacheNone")}
            </dd>
          </dl>
          <h3>{t(language, "cacheSharedCaches")}</h3>
          <CacheTable
            language={language}
            list="shared"
            headers={["cacheSourceName", "cacheArea", "cacheLevels", "cacheDownloads", "cacheTiles", "cacheSize", "cacheExpired"]}
            rows={inventory!.sharedCaches.map((cache) => [
              cache.revision,
              [
                ...contentCells(contents.get(cache.revision), language),
                contents.get(cache.revision)?.downloads.toLocaleString() ?? "—",
                cache.tileCount.toLocaleString(),
                formatBytes(cache.bytes),
                cache.expiredTiles.toLocaleString(),
              ],
            ])}
          />
          <h3>{t(language, "cacheJobCaches")}</h3>
          <CacheTable
            language={language}
            list="jobs"
            headers={["cacheSourceName", "cacheArea", "cacheLevels", "cacheTiles", "cacheSize", "cacheBinding"]}
            rows={inventory!.jobCaches.map((cache) => [
              cache.jobId,
              [
                ...contentCells(contents.get(cache.jobId), language),
                cache.tileCount.toLocaleString(),
                formatBytes(cache.bytes),
                t(language, cache.sourceRevision ? "cacheBound" : cache.bindingPresent ? "cacheBindingUnknown" : "cacheNone"),
              ],
            ])}
          />
        </>
      )}
      <div className="background-actions">
        <button type="button" disabled={busy} onClick={() => void loadInventory()}>
          {t(language, "cacheRefresh")}
        </button>
        <button
          type="button"
          disabled={busy || running || status === null}
          onClick={() => void start("cache_maintenance_start", { action: "verify" })}
        >
          {t(language, "cacheVerify")}
        </button>
        <button
          type="button"
          disabled={busy || running || !inventory || inventory.jobCaches.length === 0}
          onClick={() => void start("cache_maintenance_start", { action: "migrate" })}
        >
          {t(language, "cacheMigrate")}
        </button>
      </div>

      <h3>{t(language, "cacheRelocation")}</h3>
      <div className="plan-form">
        <label>
          {t(language, "cacheTarget")}
          <input
            value={target}
            onChange={(e) => {
              setTarget(e.target.value);
              setPreflight(null);
            }}
          />
        </label>
      </div>
      <div className="background-actions">
        <button type="button" disabled={busy} onClick={() => void chooseFolder()}>
          {t(language, "cacheChooseFolder")}
        </button>
        <button type="button" disabled={busy || !target.trim()} onClick={() => void checkTarget()}>
          {t(language, "cachePreflight")}
        </button>
        <button
          type="button"
          className="app-primary"
          disabled={busy || running || !preflightReady}
          onClick={() => void start("cache_relocation_start", { targetPath: target.trim() })}
        >
          {t(language, "cacheRelocate")}
        </button>
      </div>
      {preflight && (
        <dl className="background-counts cache-preflight">
          <dt>{t(language, "cacheSource")}</dt>
          <dd data-fact="source">{preflight.sourcePath}</dd>
          <dt>{t(language, "cacheTarget")}</dt>
          <dd data-fact="target">{preflight.targetPath}</dd>
          <dt>{t(language, "cacheFiles")}</dt>
          <dd data-fact="files">{preflight.fileCount.toLocaleString()}</dd>
          <dt>{t(language, "cacheSize")}</dt>
          <dd data-fact="bytes">{formatBytes(preflight.bytes)}</dd>
          <dt>{t(language, "cacheAvailable")}</dt>
          <dd data-fact="available">{formatBytes(preflight.availableBytes)}</dd>
        </dl>
      )}
      {preflight && preflight.blockers.length > 0 && (
        <ul className="cache-blockers" aria-label={t(language, "cacheBlockers")}>
          {preflight.blockers.map((blocker) => (
            <li key={blocker}>{blocker}</li>
          ))}
        </ul>
      )}

      {operation && <OperationView language={language} operation={operation} contents={contents} onCancel={() => void cancel()} />}
      {failure && (
        <p className="background-failure" role="alert">
          {failure}
        </p>
      )}
    </section>
  );
}
