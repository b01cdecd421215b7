// The background runtime's settings: whether it runs, what it is busy with, and start and
// stop. Every answer and failure comes from the program.
import { useCallback, useEffect, useState } from "react";
import { type Language, t } from "../i18n";
import { type CommandCall, callCommand } from "../ipc/bridge";
import { errorText } from "./errorText";

export interface BackgroundStatus {
  running: boolean;
  pid?: number;
  activeDownloads?: number;
  activeCommands?: number;
  activeAiTurns?: number;
  maintenanceActive?: boolean;
  windowRequired?: boolean;
}



export function BackgroundSettings({ language, call = callCommand }: { language: Language; call?: CommandCall }) {
  const [status, setStatus] = useState<BackgroundStatus | null>(null);
  const [failure, setFailure] = useState<string | null>(null);
  const [busy, setBusy] = useState(false);

  const run = useCallback(
    async (command: "background_status" | "background_start" | "background_stop") => {
      setBusy(true);
      try {
        const answer = await call<BackgroundStatus | { stopped: boolean }>(command);
        setFailure(null);
        if (command === "background_stop") setStatus(await call<BackgroundStatus>("background_status"));
        else setStatus(answer as BackgroundStatus);
      } catch (error) {
        setFailure(errorText(error, language));
      } finally {
        setBusy(false);
      }
    },
    [call],
  );

  useEffect(() => {
    void run("background_status");
  }, [run]);

  const running = status?.running === true;
  return (
    <section className="background-settings" aria-label={t(language, "backgroundRuntime")}>
      <h2 className="workspace-panel-title">{t(language, "backgroundRuntime")}</h2>
      <p className="background-state" role="status">
        {status === null ? t(language, "backgroundChecking") : running ? t(language, "backgroundRunning") : t(language, "backgroundStopped")}
      </p>
      {running && (
        <dl className="background-counts">
          <dt>{t(language, "backgroundDownloads")}</dt>
          <dd>{status.activeDownloads ?? 0}</dd>
          <dt>{t(language, "backgroundCommands")}</dt>
          <dd>{status.activeCommands ?? 0}</dd>
          <dt>{t(language, "backgroundAiTurns")}</dt>
          <dd>{status.activeAiTurns ?? 0}</dd>
        </dl>
      )}
      {failure && (
        <p className="background-failure" role="alert">
          {failure}
        </p>
      )}
      <div className="background-actions">
        <button type="button" disabled={busy || running} onClick={() => void run("background_start")}>
          {t(language, "backgroundStart")}
        </button>
        <button type="button" disabled={busy || !running} onClick={() => void run("background_stop")}>
          {t(language, "backgroundStop")}
        </button>
      </div>
    </section>
  );
}
