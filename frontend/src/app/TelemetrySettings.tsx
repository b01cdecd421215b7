// The account's statistics: the download statistics (with their diagnostics) and the activity
// statistics, off until the user switches them on here in the application settings, and the
// notice that waits until the user has read it. The choices are the program's; the page only keeps the older forms it
// recorded itself before, and hands them over once.
import { useEffect, useState } from "react";
import { errorText } from "./errorText";
import { useFailure } from "./SettingsSections";
import { type Language, t, type TextKey } from "../i18n";
import type { CommandCall } from "../ipc/bridge";

export interface DownloadTelemetryStatus {
  enabled: boolean;
  diagnosticsEnabled: boolean;
  noticePending: boolean;
  queuedEvents: number;
  reason: string;
}

interface ActivityStatus {
  enabled: boolean;
}

type Store = Pick<Storage, "getItem" | "removeItem">;

const DOWNLOAD_V1_KEY = "tellan-agent-download-telemetry-v1";
const downloadKey = (account: string) => `tellan-agent-download-telemetry-v2:${account}`;
const activityKey = (account: string) => `tellan-agent-activity-consent-v1:${account}`;

// The page's own opt-out from before the program kept the choice: true when it reads
// "disabled", false otherwise; undefined when the storage cannot be read.
export function legacyOptout(store: Store, account: string): boolean | undefined {
  try {
    return (store.getItem(downloadKey(account)) ?? store.getItem(DOWNLOAD_V1_KEY)) === "disabled";
  } catch {
    return undefined;
  }
}

// The page's own activity choice: false for "disabled", true for "enabled", null for none.
export function legacyActivity(store: Store, account: string): boolean | null {
  try {
    const value = store.getItem(activityKey(account));
    return value === "disabled" ? false : value === "enabled" ? true : null;
  } catch {
    return null;
  }
}

function forgetLegacyActivity(store: Store, account: string) {
  try {
    store.removeItem(activityKey(account));
  } catch {
    // The program holds the choice now; a key that stays is sent again and changes nothing.
  }
}

export function downloadTelemetryStatus(call: CommandCall, store: Store, account: string) {
  const optout = legacyOptout(store, account);
  return call<DownloadTelemetryStatus>("download_telemetry_status", {
    accountId: account,
    ...(optout === undefined ? {} : { legacyOptout: optout }),
  });
}

const REASONS: Record<string, TextKey> = {
  consent_disabled: "telemetryOff",
  collector_unavailable: "telemetryCollectorUnavailable",
  queued: "telemetryQueued",
  transport_network: "telemetryNetwork",
  transport_schema: "telemetryRetrying",
  transport_auth: "telemetryRetrying",
  transport_other: "telemetryRetrying",
  no_download_observed: "telemetryNothingYet",
  reported: "telemetryReported",
};

export function reasonText(language: Language, reason: string): string {
  const key = REASONS[reason];
  return key ? t(language, key) : reason;
}

export function TelemetrySection({ language, call, store, accountId }: { language: Language; call: CommandCall; store: Store; accountId: string }) {
  const [downloads, setDownloads] = useState<DownloadTelemetryStatus | null>(null);
  const [activity, setActivity] = useState<boolean | null>(null);
  // One failure each: the other's success does not hide it.
  const { guard, shown } = useFailure(language);
  const { guard: activityGuard, shown: activityShown } = useFailure(language);

  useEffect(() => {
    void guard(async () => setDownloads(await downloadTelemetryStatus(call, store, accountId)));
    void activityGuard(async () => {
      const answer = await call<ActivityStatus>("agent_activity_status", {
        accountId,
        legacyPreference: legacyActivity(store, accountId),
      });
      forgetLegacyActivity(store, accountId);
      setActivity(answer.enabled);
    });
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [call, accountId]);

  const setDownloadsTo = (enabled: boolean, diagnostics: boolean) =>
    void guard(async () => {
      await call("download_telemetry_set", { accountId, enabled, diagnostics });
      setDownloads(await call<DownloadTelemetryStatus>("download_telemetry_status", { accountId }));
    });

  return (
    <section className="panel-section" aria-label={t(language, "statistics")} data-testid="telemetry-settings">
      <div className="plan-form">
        <label className="inline">
          <input
            type="checkbox"
            data-testid="download-telemetry"
            disabled={!downloads}
            checked={downloads?.enabled ?? false}
            onChange={(e) => setDownloadsTo(e.target.checked, e.target.checked && (downloads?.diagnosticsEnabled ?? true))}
          />
          {t(language, "downloadStatistics")}
        </label>
        <label className="inline">
          <input
            type="checkbox"
            data-testid="download-diagnostics"
            disabled={!downloads?.enabled}
            checked={(downloads?.enabled && downloads.diagnosticsEnabled) ?? false}
            onChange={(e) => setDownloadsTo(true, e.target.checked)}
          />
          {t(language, "downloadDiagnostics")}
        </label>
        <label className="inline">
          <input
            type="checkbox"
            data-testid="activity-telemetry"
            disabled={activity === null}
            checked={activity ?? false}
            onChange={(e) =>
              void activityGuard(async () => {
                const answer = await call<ActivityStatus>("agent_activity_set", { accountId, enabled: e.target.checked });
                forgetLegacyActivity(store, accountId);
                setActivity(answer.enabled);
              })
            }
          />
          {t(language, "activityStatistics")}
        </label>
      </div>
      {downloads && (
        <p className="workspace-empty" data-testid="telemetry-reason">
          {reasonText(language, downloads.reason)}
        </p>
      )}
      {shown}
      {activityShown}
    </section>
  );
}

// Shown in the workspace until the user has read what the statistics hold.
export function TelemetryNotice({
  language,
  call,
  store,
  accountId,
  onOpenSettings,
}: {
  language: Language;
  call: CommandCall;
  store: Store;
  accountId: string;
  onOpenSettings(): void;
}) {
  const [pending, setPending] = useState(false);
  const [failure, setFailure] = useState<string | null>(null);

  useEffect(() => {
    let live = true;
    downloadTelemetryStatus(call, store, accountId).then(
      (status) => live && setPending(status?.noticePending === true),
      () => undefined,
    );
    return () => {
      live = false;
    };
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [call, accountId]);

  if (!pending) return null;
  const acknowledge = async () => {
    try {
      const status = await call<DownloadTelemetryStatus>("download_telemetry_acknowledge", { accountId });
      setPending(status?.noticePending === true);
      setFailure(null);
    } catch (error) {
      setFailure(errorText(error, language));
    }
  };
  return (
    <div className="app-notice" role="status" data-testid="telemetry-notice">
      <span>{t(language, "telemetryNotice")}</span>
      <button type="button" onClick={() => void acknowledge()}>
        {t(language, "telemetryNoticeOk")}
      </button>
      <button
        type="button"
        onClick={() => {
          void acknowledge();
          onOpenSettings();
        }}
      >
        {t(language, "telemetryNoticeSettings")}
      </button>
      {failure && <span role="alert">{failure}</span>}
    </div>
  );
}
