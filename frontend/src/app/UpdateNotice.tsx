// The automatic update check, once a start when the settings allow it, and the notice of a
// release it found, which leads to the application settings.
import { useEffect, useState } from "react";
import { type Language, t, tf } from "../i18n";
import type { CommandCall } from "../ipc/bridge";
import { DESKTOP_SETTINGS_OPEN_EVENT } from "./Dialogs";
import { DESKTOP_UPDATE_AVAILABLE_EVENT, listen, raise } from "./pageEvents";
import type { DesktopSettingsView, UpdateView } from "./SettingsSections";

export async function automaticUpdateCheck(call: CommandCall): Promise<void> {
  const settings = await call<DesktopSettingsView>("desktop_settings_get");
  if (!settings.automaticUpdateChecks || !settings.updateConfigured) return;
  const update = await call<UpdateView>("desktop_update_check");
  if (update.state === "available") raise(DESKTOP_UPDATE_AVAILABLE_EVENT, { version: update.version, notes: update.notes });
}

export function UpdateNotice({ language, call }: { language: Language; call: CommandCall }) {
  const [version, setVersion] = useState<string | null>(null);
  useEffect(() => {
    const stop = listen<{ version?: unknown }>(DESKTOP_UPDATE_AVAILABLE_EVENT, (detail) => {
      if (typeof detail?.version === "string") setVersion(detail.version);
    });
    // A failed check stays silent: the settings dialog checks again on request.
    automaticUpdateCheck(call).catch(() => undefined);
    return stop;
  }, [call]);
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
