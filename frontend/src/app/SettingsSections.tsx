// The contents of two settings dialogs: network and proxy (with the test), and the
// application settings (start at log-on, updates, backups, then the workspace folder, access
// and output CRS of the open conversation).
import { useEffect, useRef, useState } from "react";
import { errorText } from "./errorText";
import { type Language, type TextKey, namedText, t } from "../i18n";
import type { CommandCall } from "../ipc/bridge";
import type { UiStateSnapshot } from "../state/localStateStore";
import { raise } from "./pageEvents";
import { WORKSPACE_CHANGED_EVENT } from "../tasks/useWorkspacePermission";
import { OutputCrsSetting } from "../conversation/OutputCrsSetting";

type ProxyMode = "auto" | "manual" | "direct";

interface NetworkSettings {
  mode: ProxyMode;
  manualUrl?: string | null;
}

interface NetworkView {
  settings: NetworkSettings;
  effectiveProxy?: string | null;
  source: string;
}

interface WorkspaceSettings {
  directory: string;
  permission: "confirmEach" | "fullAccess";
  outputCrs?: string | null;
}

// A failure of the section's last action, in the user's language, and its alert.
export function useFailure(language: Language) {
  const [failure, setFailure] = useState<string | null>(null);
  const guard = async (work: () => Promise<void>) => {
    try {
      await work();
      setFailure(null);
    } catch (error) {
      setFailure(errorText(error, language));
    }
  };
  const shown = failure && (
    <p className="panel-error" role="alert">
      {failure}
    </p>
  );
  return { guard, shown };
}

// The program's fixed labels of where a proxy decision came from, and the page's text of each.
export const PROXY_SOURCE_TEXTS: Record<string, TextKey> = {
  本机直连: "proxySourceLocal",
  手动代理: "proxySourceManual",
  直连: "proxySourceDirect",
  "Windows 系统代理": "proxySourceWindows",
  环境变量代理: "proxySourceEnvironment",
  "未检测到代理，直连": "proxySourceNone",
};

// A label the page does not know is shown as the program gave it.
export function proxySourceText(source: string, language: Language): string {
  const key = PROXY_SOURCE_TEXTS[source];
  return key ? t(language, key) : source;
}

export function NetworkSection({ language, call }: { language: Language; call: CommandCall }) {
  const [settings, setSettings] = useState<NetworkSettings>({ mode: "auto" });
  const [view, setView] = useState<NetworkView | null>(null);
  const [tested, setTested] = useState<string | null>(null);
  const { guard, shown } = useFailure(language);
  // A choice made before the stored settings arrive is kept, not overwritten by them.
  const edited = useRef(false);
  const edit = (next: NetworkSettings) => {
    edited.current = true;
    setSettings(next);
  };

  useEffect(() => {
    void guard(async () => {
      const current = await call<NetworkView>("network_get");
      setView(current);
      if (!edited.current) setSettings(current.settings);
    });
    // Read once when shown.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [call]);

  const sent = (): NetworkSettings =>
    settings.mode === "manual" ? { mode: "manual", manualUrl: settings.manualUrl ?? "" } : { mode: settings.mode };

  return (
    <section className="panel-section" aria-label={t(language, "network")}>
      <h3>{t(language, "network")}</h3>
      <div className="plan-form">
        <label>
          {t(language, "proxyMode")}
          <select value={settings.mode} onChange={(e) => edit({ ...settings, mode: e.target.value as ProxyMode })}>
            <option value="auto">{t(language, "proxyAuto")}</option>
            <option value="manual">{t(language, "proxyManual")}</option>
            <option value="direct">{t(language, "proxyDirect")}</option>
          </select>
        </label>
        {settings.mode === "manual" && (
          <label>
            {t(language, "proxyAddress")}
            <input
              value={settings.manualUrl ?? ""}
              placeholder="http://127.0.0.1:8888"
              onChange={(e) => edit({ ...settings, manualUrl: e.target.value })}
            />
          </label>
        )}
      </div>
      {view && (
        <p className="workspace-empty" data-testid="network-current">
          {t(language, "proxyInUse")}: {view.effectiveProxy ?? t(language, "proxyNone")} ({proxySourceText(view.source, language)})
        </p>
      )}
      {tested && (
        <p className="network-test" role="status">
          {tested}
        </p>
      )}
      {shown}
      <div className="panel-actions">
        <button
          type="button"
          onClick={() =>
            void guard(async () => {
              setTested(null);
              const result = await call<{ source: string; effectiveProxy?: string | null; elapsedMs: number }>(
                "network_test",
                { settings: sent() },
              );
              setTested(
                `${t(language, "networkTestPassed")}: ${result.effectiveProxy ?? t(language, "proxyNone")} · ${result.elapsedMs} ms`,
              );
            })
          }
        >
          {t(language, "networkTest")}
        </button>
        <button
          type="button"
          className="app-primary"
          onClick={() => void guard(async () => setView(await call<NetworkView>("network_set", { settings: sent() })))}
        >
          {t(language, "save")}
        </button>
      </div>
    </section>
  );
}

export function WorkspaceSection({ language, call, conversationId }: { language: Language; call: CommandCall; conversationId: string }) {
  const [settings, setSettings] = useState<WorkspaceSettings | null>(null);
  // Full access is asked for in its own dialog before it is taken into the form.
  const [askingFull, setAskingFull] = useState(false);
  const { guard, shown } = useFailure(language);

  useEffect(() => {
    void guard(async () => {
      const current = await call<WorkspaceSettings>("workspace_get", { conversationId });
      setSettings(current);
    });
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [call, conversationId]);

  if (!settings) return <section className="panel-section">{shown}</section>;
  return (
    <section className="panel-section" aria-label={t(language, "workspaceFolder")}>
      <h3>{t(language, "workspaceFolder")}</h3>
      <div className="plan-form">
        <label>
          {t(language, "outputDirectory")}
          <input value={settings.directory} onChange={(e) => setSettings({ ...settings, directory: e.target.value })} />
        </label>
        <label className="inline">
          <input
            type="checkbox"
            checked={settings.permission === "fullAccess"}
            onChange={(e) => (e.target.checked ? setAskingFull(true) : setSettings({ ...settings, permission: "confirmEach" }))}
          />
          {t(language, "fullAccess")}
        </label>
      </div>
      {askingFull && (
        <div className="full-access-ask" role="dialog" aria-label={t(language, "fullAccessTitle")}>
          <p>{t(language, "fullAccessAsk")}</p>
          <code>{settings.directory}</code>
          <div className="panel-actions">
            <button
              type="button"
              className="app-primary"
              onClick={() => {
                setAskingFull(false);
                setSettings({ ...settings, permission: "fullAccess" });
              }}
            >
              {t(language, "fullAccessAllow")}
            </button>
            <button type="button" onClick={() => setAskingFull(false)}>
              {t(language, "cancel")}
            </button>
          </div>
        </div>
      )}
      <div className="panel-actions">
        <button
          type="button"
          onClick={() =>
            void guard(async () => {
              setSettings(
                await call<WorkspaceSettings>("workspace_set", {
                  conversationId,
                  directory: settings.directory,
                  permission: settings.permission,
                }),
              );
              raise(WORKSPACE_CHANGED_EVENT, { conversationId });
            })
          }
        >
          {t(language, "save")}
        </button>
      </div>
      <OutputCrsSetting key={conversationId} language={language} call={call} conversationId={conversationId} saved={settings.outputCrs ?? null} onSaved={setSettings} />
      {shown}
    </section>
  );
}

export interface DesktopSettingsView {
  automaticUpdateChecks: boolean;
  autostart: boolean;
  lastUpdateCheck: string | null;
  updateConfigured: boolean;
  // An installed update that did not prove itself, which this start went back from, and why:
  // it ended before its window was shown, showed none within the start limit and was ended, or
  // ended after its window before it had once quit as asked.
  updateNotStarted?: string;
  updateNotStartedCause?: "ended" | "hung" | "endedAfterWindow";
  updateStartLimitSeconds?: number;
  version: string;
}

export type UpdateView =
  | { state: "unconfigured" | "upToDate"; currentVersion: string }
  | { state: "available"; currentVersion: string; version: string; notes: string | null; publishedAt: string | null };

type DownloadProgress = { phase: "downloading"; downloaded: number; total?: number | null } | { phase: "verifying" } | { phase: "ready"; downloaded: number };

function megabytes(bytes: number): string {
  return `${(bytes / 1_000_000).toFixed(1)} MB`;
}

// A channel for a call's progress messages; without the shell's channels there is none.
function progressChannel<T>(onMessage: (message: T) => void): unknown {
  const Channel = window.__TELLAN_IPC__?.Channel;
  if (!Channel) return undefined;
  const channel = new Channel<T>();
  channel.onmessage = onMessage;
  return channel;
}

export function DesktopSection({
  language,
  call,
  snapshot,
}: {
  language: Language;
  call: CommandCall;
  snapshot: () => Promise<UiStateSnapshot>;
}) {
  const [view, setView] = useState<DesktopSettingsView | null>(null);
  const [update, setUpdate] = useState<UpdateView | null>(null);
  const [progress, setProgress] = useState<DownloadProgress | null>(null);
  const [ready, setReady] = useState<string | null>(null);
  const [backup, setBackup] = useState<string | null>(null);
  const [working, setWorking] = useState(false);
  const { guard, shown } = useFailure(language);
  const busy = (work: () => Promise<void>) =>
    void guard(async () => {
      setWorking(true);
      try {
        await work();
      } finally {
        setWorking(false);
      }
    });

  useEffect(() => {
    void guard(async () => setView(await call<DesktopSettingsView>("desktop_settings_get")));
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [call]);

  if (!view) return <section className="panel-section">{shown}</section>;
  const offered = update?.state === "available" ? update : null;
  return (
    <section className="panel-section" aria-label={t(language, "applicationSettings")} data-testid="desktop-settings">
      <div className="plan-form">
        <label className="inline">
          <input
            type="checkbox"
            data-testid="autostart"
            checked={view.autostart}
            onChange={(e) => void guard(async () => setView(await call<DesktopSettingsView>("desktop_autostart_set", { enabled: e.target.checked })))}
          />
          {t(language, "startAtLogOn")}
        </label>
        <label className="inline">
          <input
            type="checkbox"
            data-testid="automatic-checks"
            checked={view.automaticUpdateChecks}
            onChange={(e) =>
              void guard(async () =>
                setView(await call<DesktopSettingsView>("desktop_update_preferences", { automaticChecks: e.target.checked })),
              )
            }
          />
          {t(language, "automaticUpdateChecks")}
        </label>
      </div>
      <p className="workspace-empty" data-testid="app-version">
        {t(language, "appVersion")}: {view.version}
        {view.lastUpdateCheck && ` · ${t(language, "lastUpdateCheck")}: ${view.lastUpdateCheck}`}
      </p>
      {update && (
        <p className="network-test" role="status" data-testid="update-state">
          {update.state === "unconfigured" && t(language, "updateUnconfigured")}
          {update.state === "upToDate" && t(language, "upToDate")}
          {offered && `${t(language, "updateAvailable")} ${offered.version}${offered.notes ? ` · ${offered.notes}` : ""}`}
        </p>
      )}
      {progress && !ready && (
        <p className="network-test" role="status" data-testid="update-progress">
          {progress.phase === "verifying"
            ? t(language, "updateVerifying")
            : progress.phase === "downloading" && progress.total
              ? `${megabytes(progress.downloaded)} / ${megabytes(progress.total)}`
              : megabytes(progress.downloaded)}
        </p>
      )}
      {ready && (
        <p className="network-test" role="status" data-testid="update-ready">
          {t(language, "updateReady")} {ready}
        </p>
      )}
      {backup && (
        <p className="network-test" role="status" data-testid="backup-path">
          {t(language, "backupDone")} {backup}
        </p>
      )}
      {shown}
      <div className="panel-actions">
        <button
          type="button"
          disabled={working}
          onClick={() =>
            busy(async () => {
              setReady(null);
              setProgress(null);
              setUpdate(await call<UpdateView>("desktop_update_check"));
              setView(await call<DesktopSettingsView>("desktop_settings_get"));
            })
          }
        >
          {t(language, "checkUpdates")}
        </button>
        {offered && !ready && (
          <button
            type="button"
            disabled={working}
            onClick={() =>
              busy(async () => {
                const result = await call<{ version: string }>("desktop_update_download", {
                  version: offered.version,
                  events: progressChannel<DownloadProgress>(setProgress),
                });
                setReady(result.version);
              })
            }
          >
            {t(language, "downloadUpdate")}
          </button>
        )}
        {ready && (
          <button
            type="button"
            className="app-primary"
            disabled={working}
            onClick={() => busy(async () => void (await call("desktop_update_install", { version: ready, uiState: await snapshot() })))}
          >
            {t(language, "installUpdate")}
          </button>
        )}
        <button
          type="button"
          disabled={working}
          onClick={() =>
            busy(async () => setBackup((await call<{ path: string }>("desktop_backup_create", { uiState: await snapshot() })).path))
          }
        >
          {t(language, "backupRecords")}
        </button>
      </div>
    </section>
  );
}

interface SpeechView {
  downloading: { downloaded: number; id: string; total: number } | null;
  engine: string;
  engineVersion: string;
  language: string;
  localOnly: boolean;
  model: string;
  models: { available: boolean; bytes: number; id: string }[];
}

interface ModelProgress {
  phase: "downloading" | "verifying" | "complete";
  downloaded: number;
  total: number;
}

const SPEECH_LANGUAGES = ["auto", "zh", "en", "ja", "ko", "fr", "de", "es", "ru", "it", "pt", "ar", "hi"];

// A spoken language by its name in the page's language ("日语", "Japanese"), not by its code.
function spokenLanguageName(code: string, language: Language): string {
  if (code === "auto") return t(language, "speechLanguageAuto");
  try {
    return new Intl.DisplayNames([language], { type: "language" }).of(code) ?? code;
  } catch {
    return code;
  }
}

// A transcription model in words (its size and speed), where the page knows it by its id.
const speechModelName = (id: string, language: Language) => namedText("speechModel_", id, id, language);

// Local speech-to-text: the preferred model and language, and the models' download (with its
// progress and cancel) and removal.
export function SpeechSection({ language, call }: { language: Language; call: CommandCall }) {
  const [view, setView] = useState<SpeechView | null>(null);
  const [model, setModel] = useState("");
  const [spoken, setSpoken] = useState("");
  const [progress, setProgress] = useState<ModelProgress | null>(null);
  const [downloading, setDownloading] = useState<string | null>(null);
  const { guard, shown } = useFailure(language);
  const show = (next: SpeechView) => {
    setView(next);
    setModel(next.model);
    setSpoken(next.language);
  };

  useEffect(() => {
    void guard(async () => show(await call<SpeechView>("audio_settings_get")));
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [call]);

  const download = (id: string) =>
    void guard(async () => {
      setDownloading(id);
      setProgress(null);
      try {
        show(await call<SpeechView>("audio_model_download", { modelId: id, onProgress: progressChannel<ModelProgress>(setProgress) }));
      } finally {
        setDownloading(null);
        setProgress(null);
      }
    });

  if (!view) return <section className="panel-section">{shown}</section>;
  return (
    <section className="panel-section" aria-label={t(language, "speechSettings")} data-testid="speech-settings">
      <p className="workspace-empty">
        {t(language, "speechEngine")}: {view.engine} {view.engineVersion}
      </p>
      <div className="plan-form">
        <label>
          {t(language, "speechModel")}
          <select value={model} onChange={(e) => setModel(e.target.value)}>
            {view.models.map((m) => (
              <option key={m.id} value={m.id}>
                {speechModelName(m.id, language)}
              </option>
            ))}
          </select>
        </label>
        <label>
          {t(language, "speechLanguage")}
          <select value={spoken} onChange={(e) => setSpoken(e.target.value)}>
            {SPEECH_LANGUAGES.map((code) => (
              <option key={code} value={code}>
                {spokenLanguageName(code, language)}
              </option>
            ))}
          </select>
        </label>
      </div>
      <ul className="speech-models">
        {view.models.map((m) => (
          <li key={m.id} data-model-id={m.id}>
            <span>
              {speechModelName(m.id, language)} · {megabytes(m.bytes)} · {t(language, m.available ? "speechModelInstalled" : "speechModelAbsent")}
            </span>
            {m.available ? (
              <button type="button" disabled={downloading !== null} onClick={() => void guard(async () => show(await call<SpeechView>("audio_model_remove", { modelId: m.id })))}>
                {t(language, "speechModelRemove")}
              </button>
            ) : (
              <button type="button" disabled={downloading !== null} onClick={() => download(m.id)}>
                {t(language, "speechModelDownload")}
              </button>
            )}
          </li>
        ))}
      </ul>
      {downloading && (
        <p className="network-test" role="status" data-testid="speech-progress">
          {progress?.phase === "verifying" ? t(language, "updateVerifying") : `${megabytes(progress?.downloaded ?? 0)} / ${megabytes(progress?.total ?? 0)}`}
          <button type="button" onClick={() => void guard(async () => void (await call("audio_model_cancel")))}>
            {t(language, "speechDownloadCancel")}
          </button>
        </p>
      )}
      {shown}
      <div className="panel-actions">
        <button
          type="button"
          disabled={downloading !== null}
          onClick={() => void guard(async () => show(await call<SpeechView>("audio_settings_set", { model, language: spoken })))}
        >
          {t(language, "speechSave")}
        </button>
      </div>
    </section>
  );
}
