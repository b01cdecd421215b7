// The contents of two settings dialogs: network and proxy (with the test), and the workspace
// folder, access and output CRS of the open conversation.
import { useEffect, useRef, useState } from "react";
import { errorText } from "./errorText";
import { type Language, t } from "../i18n";
import type { CommandCall } from "../ipc/bridge";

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

function useFailure(language: Language) {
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
          {t(language, "proxyInUse")}: {view.effectiveProxy ?? t(language, "proxyNone")} ({view.source})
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
  const [crs, setCrs] = useState("");
  const { guard, shown } = useFailure(language);

  useEffect(() => {
    void guard(async () => {
      const current = await call<WorkspaceSettings>("workspace_get", { conversationId });
      setSettings(current);
      setCrs(current.outputCrs ?? "");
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
            onChange={(e) => setSettings({ ...settings, permission: e.target.checked ? "fullAccess" : "confirmEach" })}
          />
          {t(language, "fullAccess")}
        </label>
      </div>
      <div className="panel-actions">
        <button
          type="button"
          onClick={() =>
            void guard(async () =>
              setSettings(
                await call<WorkspaceSettings>("workspace_set", {
                  conversationId,
                  directory: settings.directory,
                  permission: settings.permission,
                }),
              ),
            )
          }
        >
          {t(language, "save")}
        </button>
      </div>
      <div className="plan-form">
        <label>
          {t(language, "outputCrs")}
          <input value={crs} placeholder="EPSG:4326" onChange={(e) => setCrs(e.target.value)} />
        </label>
      </div>
      <div className="panel-actions">
        <button
          type="button"
          onClick={() =>
            void guard(async () =>
              setSettings(
                await call<WorkspaceSettings>("workspace_set_output_crs", { conversationId, crs: crs.trim() || null }),
              ),
            )
          }
        >
          {t(language, "saveCrs")}
        </button>
      </div>
      {shown}
    </section>
  );
}
