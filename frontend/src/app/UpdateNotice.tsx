// The automatic update check, once a start when the settings allow it, and the notice of a
// release it found, which leads to the application settings; and the notice of an installed
// update that did not prove itself, which this start went back from, with why.
import { useEffect, useState } from "react";
import { type Language, t, tf } from "../i18n";
import type { CommandCall } from "../ipc/bridge";
import { DESKTOP_SETTINGS_OPEN_EVENT } from "./Dialogs";
import { DESKTOP_UPDATE_AVAILABLE_EVENT, listen, raise } from "./pageEvents";
import type { DesktopSettingsView, UpdateView } from "./SettingsSections";

export async function automaticUpdateCheck(call: CommandCall, returned: (view: DesktopSettingsView) => void = () => undefined): Promise<void> {
  const settings = await call<DesktopSettingsView>("desktop_settings_get");
  returned(settings);
  if (!settings.automaticUpdateChecks || !settings.updateConfigured) return;
  const update = await call<UpdateView>("desktop_update_check");
  if (update.state === "available") raise(DESKTOP_UPDATE_AVAILABLE_EVENT, { version: update.version, notes: update.notes });
}

// Why this start went back from an installed update.
function notStartedText(language: Language, view: DesktopSettingsView): string {
  const values = { version: view.updateNotStarted ?? "", current: view.version, seconds: view.updateStartLimitSeconds ?? "" };
  if (view.updateNotStartedCause === "hung") return tf(language, "updateNotStartedHung", values);
  if (view.updateNotStartedCause === "endedAfterWindow") return tf(language, "updateNotStartedEnded", values);
  return tf(language, "updateNotStarted", values);
}

export function UpdateNotice({ language, call }: { language: Language; call: CommandCall }) {
  const [version, setVersion] = useState<string | null>(null);
  const [returned, setReturned] = useState<DesktopSettingsView | null>(null);
  useEffect(() => {
    const stop = listen<{ version?: unknown }>(DESKTOP_UPDATE_AVAILABLE_EVENT, (detail) => {
      if (typeof detail?.version === "string") setVersion(detail.version);
    });
    // A failed check stays silent: the settings dialog checks again on request.
    automaticUpdateCheck(call, (view) => {
      if (view.updateNotStarted) setReturned(view);
    }).catch(() => undefined);
    return stop;
  }, [call]);
  if (returned)
    return (
      <div className="app-notice" role="alert" data-testid="update-not-started">
        {notStartedText(language, returned)}{" "}
        <button type="button" onClick={() => setReturned(null)}>
          {t(language, "dismissNotice")}
        </button>
      </div>
    );
  if (!version) return null;
  return (
    <div className="app-notice" role="status" data-testid="update-notice">
      {tf(language, "updateNotice", { version })}{" "}
      <button
        type="button"
        onClick={() => {
          setVersion(null);
          raise(DESKTOP_SETTINGS_OPEN_EVENT);
        }}
      >
        {t(language, "openUpdate")}
      </button>{" "}
      <button type="button" onClick={() => setVersion(null)}>
        {t(language, "dismissNotice")}
      </button>
    </div>
  );
}
