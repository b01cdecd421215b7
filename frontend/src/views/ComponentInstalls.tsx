// The GIS skills' installs and the command-output tool's settings of the skills and
// connectors view: what each needs, an install with its progress and its cancel, and the
// tool's switch for the account.
import { useCallback, useEffect, useState } from "react";
import { useAction } from "../app/useAction";
import { type Language, type TextKey, hasText, namedText, t } from "../i18n";
import type { CommandCall } from "../ipc/bridge";
import { listenEvent, type Subscribe } from "../ipc/events";
import { formatBytes } from "../tasks/imagery";

export const GIS_PROGRESS_EVENT = "tellan:gis-install-progress";
export const RTK_PROGRESS_EVENT = "tellan:rtk-install-progress";

export interface GisSkillStatus {
  id: string;
  name: string;
  description: string;
  tools: string[];
  installed: boolean;
  enabled: boolean;
  ready: boolean;
  downloadBytes: number;
  installedBytes: number;
}
interface ComponentStatus {
  id: string;
  ready: boolean;
  cached: boolean;
  downloadBytes: number;
  installedBytes: number;
}
export interface GisReadiness {
  id: string;
  name: string;
  ready: boolean;
  enabled: boolean;
  downloadBytes: number;
  installedBytes: number;
  components: ComponentStatus[];
}
export interface InstallProgress {
  requestId: string;
  phase: string;
  bytes: number;
  total: number;
  featureId?: string;
  component?: string | null;
}
export interface RtkStatus {
  supported: boolean;
  version: string;
  installed: boolean;
  ready: boolean;
  enabled: boolean;
  downloadBytes: number;
  installedBytes: number;
  activeRequestId: string | null;
  sourceUrl: string;
}

const fill = (text: string, values: Record<string, string>) =>
  text.replace(/\{(\w+)\}/g, (whole, key: string) => values[key] ?? whole);

const newRequestId = () => crypto.randomUUID();

// The latest progress event of each install request.
function useProgress(subscribe: Subscribe, event: string) {
  const [progress, setProgress] = useState<Record<string, InstallProgress>>({});
  useEffect(
    () =>
      subscribe(event, (payload) => {
        const p = payload as InstallProgress | null;
        if (p && typeof p.requestId === "string") setProgress((seen) => ({ ...seen, [p.requestId]: p }));
      }),
    [subscribe, event],
  );
  return progress;
}

function ProgressLine({ language, progress }: { language: Language; progress: InstallProgress | undefined }) {
  if (!progress) return null;
  const key = `installPhase_${progress.phase}`;
  const phase = hasText(key) ? t(language, key) : progress.phase;
  const parts = [phase];
  if (progress.component) parts.push(progress.component);
  if (progress.total > 0) parts.push(`${formatBytes(progress.bytes)} / ${formatBytes(progress.total)}`);
  return (
    <p className="install-progress" data-phase={progress.phase}>
      {parts.join(" · ")}
      {progress.total > 0 && <progress max={progress.total} value={Math.min(progress.bytes, progress.total)} />}
    </p>
  );
}

function gisState(skill: GisSkillStatus): TextKey {
  if (skill.installed && !skill.ready) return "gisStateBroken";
  if (skill.installed) return skill.enabled ? "gisStateEnabled" : "gisStateDisabled";
  return skill.ready ? "gisStateReady" : "gisStateDownload";
}

function componentLine(language: Language, c: ComponentStatus): string {
  if (c.ready) return `${c.id}: ${t(language, "gisComponentReady")}`;
  const size = formatBytes(c.installedBytes);
  if (c.cached) return `${c.id}: ${fill(t(language, "gisComponentCached"), { size })}`;
  return `${c.id}: ${fill(t(language, "gisComponentMissing"), { download: formatBytes(c.downloadBytes), size })}`;
}

export function GisInstallsPanel({ language, call, subscribe = listenEvent, onInstalled }: {
  language: Language;
  call: CommandCall;
  subscribe?: Subscribe;
  // The skill installed and registered.
  onInstalled?: (id: string) => void;
}) {
  const [skills, setSkills] = useState<GisSkillStatus[] | null>(null);
  const [prepared, setPrepared] = useState<GisReadiness | null>(null);
  const [folder, setFolder] = useState("");
  // The running install: its skill and request id.
  const [running, setRunning] = useState<{ id: string; requestId: string } | null>(null);
  const progress = useProgress(subscribe, GIS_PROGRESS_EVENT);
  const { busy, failure, run } = useAction(language);
  const cancel = useAction(language);

  const reload = useCallback(() => run(async () => setSkills(await call<GisSkillStatus[]>("gis_skills_list"))), [run, call]);
  useEffect(() => void reload(), [reload]);

  const install = (id: string) =>
    run(async () => {
      const requestId = newRequestId();
      setRunning({ id, requestId });
      try {
        await call("gis_skill_install", { id, directory: folder.trim() ? folder.trim() : null, requestId });
        setPrepared(null);
        onInstalled?.(id);
      } finally {
        setRunning(null);
        setSkills(await call<GisSkillStatus[]>("gis_skills_list").catch(() => skills));
      }
    });

  // In this build no skill names a component: every one is ready and owes nothing.
  const noComponents = skills !== null && skills.length > 0 && skills.every((s) => s.ready && s.installedBytes === 0);
  return (
    <section className="gis-installs" aria-label={t(language, "gisSkills")}>
      <h3>{t(language, "gisSkills")}</h3>
      {failure && <p className="panel-error" role="alert">{failure}</p>}
      {noComponents && <p className="gis-no-components">{t(language, "gisNoComponents")}</p>}
      <ul className="gis-skill-list">
        {skills?.map((skill) => (
          <li key={skill.id} data-gis-skill={skill.id} data-state={gisState(skill)}>
            <strong>{namedText("skillName_", skill.id, skill.name, language)}</strong>{" "}
            <small>{namedText("skillDescription_", skill.id, skill.description, language)}</small>
            <p className="gis-state">{fill(t(language, gisState(skill)), { size: formatBytes(skill.downloadBytes) })}</p>
            <small>{t(language, "gisTools")}: {skill.tools.map((tool) => <code key={tool}>{tool} </code>)}</small>
            {(!skill.installed || !skill.ready) && (
              <div className="panel-actions">
                <button type="button" disabled={busy} onClick={() => void run(async () => {
                  setFolder("");
                  setPrepared(await call<GisReadiness>("gis_install_prepare", { id: skill.id }));
                })}>
                  {t(language, skill.installed ? "gisRepair" : "gisInstall")}
                </button>
              </div>
            )}
            {prepared?.id === skill.id && (
              <div className="gis-prepare plan-form">
                {prepared.components.length === 0 ? (
                  <p>{t(language, "gisNoComponents")}</p>
                ) : prepared.downloadBytes === 0 && prepared.components.every((c) => c.cached) ? (
                  <p>{t(language, "gisNothingToFetch")}</p>
                ) : null}
                <ul className="gis-components">
                  {prepared.components.map((c) => <li key={c.id} data-component={c.id}>{componentLine(language, c)}</li>)}
                </ul>
                {prepared.downloadBytes > 0 && (
                  <label>
                    {t(language, "gisOfflineFolder")}
                    <input value={folder} disabled={busy} onChange={(e) => setFolder(e.target.value)} />
                  </label>
                )}
                {running?.id === skill.id ? (
                  <>
                    <ProgressLine language={language} progress={progress[running.requestId]} />
                    {cancel.failure && <p className="panel-error" role="alert">{cancel.failure}</p>}
                    <button type="button" disabled={cancel.busy} onClick={() => void cancel.run(async () => {
                      await call("gis_install_cancel", { requestId: running.requestId });
                    })}>
                      {t(language, "installCancel")}
                    </button>
                  </>
                ) : (
                  <div className="panel-actions">
                    <button type="button" disabled={busy} onClick={() => void install(skill.id)}>{t(language, "gisStart")}</button>
                    <button type="button" disabled={busy} onClick={() => setPrepared(null)}>{t(language, "installClose")}</button>
                  </div>
                )}
              </div>
            )}
          </li>
        ))}
      </ul>
    </section>
  );
}

function rtkState(status: RtkStatus): TextKey {
  if (status.ready) return status.enabled ? "rtkStateEnabled" : "rtkStateReady";
  return status.installed ? "rtkStateBroken" : "rtkStateAbsent";
}

export function CommandOutputPanel({ language, call, subscribe = listenEvent }: {
  language: Language;
  call: CommandCall;
  subscribe?: Subscribe;
}) {
  const [status, setStatus] = useState<RtkStatus | null>(null);
  const [archive, setArchive] = useState("");
  const [requestId, setRequestId] = useState<string | null>(null);
  const progress = useProgress(subscribe, RTK_PROGRESS_EVENT);
  const { busy, failure, run } = useAction(language);
  const cancel = useAction(language);

  useEffect(() => void run(async () => setStatus(await call<RtkStatus>("rtk_status"))), [run, call]);

  const install = (archivePath: string | null) =>
    run(async () => {
      const id = newRequestId();
      setRequestId(id);
      try {
        setStatus(await call<RtkStatus>("rtk_install", { archivePath, requestId: id }));
      } finally {
        setRequestId(null);
        setStatus(await call<RtkStatus>("rtk_status").catch(() => status));
      }
    });

  // An install of this account that this page did not start, such as one begun before a reload.
  const active = requestId ?? status?.activeRequestId ?? null;
  return (
    <section className="panel-section rtk-settings" aria-label={t(language, "rtkTitle")}>
      <h3>{t(language, "rtkTitle")}</h3>
      {failure && <p className="panel-error" role="alert">{failure}</p>}
      {status && !status.supported && <p className="rtk-unsupported">{t(language, "rtkUnsupported")}</p>}
      {status?.supported && (
        <div className="rtk-status" data-state={rtkState(status)}>
          <p>
            {fill(t(language, "rtkVersion"), { version: status.version })} · {t(language, rtkState(status))} ·{" "}
            <a href={status.sourceUrl} target="_blank" rel="noreferrer">{t(language, "rtkSource")}</a>
          </p>
          {active ? (
            <>
              <ProgressLine language={language} progress={progress[active]} />
              {cancel.failure && <p className="panel-error" role="alert">{cancel.failure}</p>}
              <button type="button" disabled={cancel.busy} onClick={() => void cancel.run(async () => {
                await call("rtk_install_cancel", { requestId: active });
                // An install begun elsewhere ends out of this page's sight: read the state again.
                if (!requestId) setStatus(await call<RtkStatus>("rtk_status"));
              })}>
                {t(language, "installCancel")}
              </button>
            </>
          ) : status.ready ? (
            <button type="button" disabled={busy} onClick={() => void run(async () => setStatus(await call<RtkStatus>("rtk_set_enabled", { value: !status.enabled })))}>
              {t(language, status.enabled ? "rtkDisable" : "rtkEnable")}
            </button>
          ) : (
            <div className="plan-form">
              <button type="button" disabled={busy} onClick={() => void install(null)}>
                {status.downloadBytes > 0
                  ? fill(t(language, "rtkDownloadInstall"), { size: formatBytes(status.downloadBytes) })
                  : t(language, "rtkCachedInstall")}
              </button>
              <label>
                {t(language, "rtkArchivePath")}
                <input value={archive} disabled={busy} onChange={(e) => setArchive(e.target.value)} />
              </label>
              <button type="button" disabled={busy || !archive.trim()} onClick={() => void install(archive.trim())}>
                {t(language, "rtkArchiveInstall")}
              </button>
            </div>
          )}
        </div>
      )}
    </section>
  );
}
