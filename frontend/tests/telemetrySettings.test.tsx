// The statistics switches and notice over a stand-in of the program's consent rules.
import { act } from "react";
import { describe, expect, it } from "vitest";
import { TelemetryNotice, TelemetrySection, legacyActivity, legacyOptout } from "../src/app/TelemetrySettings";
import { buttonIn, settle, useContainer } from "./render";

const view = useContainer();

function memoryStore(entries: [string, string][] = []) {
  const stored = new Map(entries);
  return {
    stored,
    getItem: (k: string) => stored.get(k) ?? null,
    removeItem: (k: string) => void stored.delete(k),
  };
}

// The program's side: one account's download consent, its notice and its activity choice.
function program(start: { enabled?: boolean; diagnostics?: boolean; noticePending?: boolean; activity?: boolean; failedReads?: number } = {}) {
  const state = { enabled: true, diagnostics: true, noticePending: true, activity: true, failedReads: 0, ...start };
  const calls: [string, Record<string, unknown>][] = [];
  const status = () => ({
    enabled: state.enabled,
    diagnosticsEnabled: state.diagnostics,
    noticePending: state.noticePending,
    queuedEvents: 0,
    reason: state.enabled ? "no_download_observed" : "consent_disabled",
  });
  const call = async <T,>(command: string, args: Record<string, unknown> = {}): Promise<T> => {
    calls.push([command, args]);
    if (args.accountId !== "ada") throw { code: "ACCOUNT_CHANGED", message: "下载统计账号已切换" };
    switch (command) {
      case "download_telemetry_status":
        if (state.failedReads > 0 && state.failedReads--) throw { code: "TELEMETRY_STORAGE", message: "下载统计暂不可用，下载不受影响" };
        if (args.legacyOptout === true) Object.assign(state, { enabled: false, diagnostics: false });
        return status() as T;
      case "download_telemetry_set":
        Object.assign(state, { enabled: args.enabled, diagnostics: args.enabled && args.diagnostics !== false, noticePending: false });
        return { collector: "native-background", enabled: args.enabled, schemaVersion: 1 } as T;
      case "download_telemetry_acknowledge":
        state.noticePending = false;
        return status() as T;
      case "agent_activity_status":
        if (typeof args.legacyPreference === "boolean") state.activity = args.legacyPreference;
        return { enabled: state.activity, schemaVersion: 2 } as T;
      case "agent_activity_set":
        state.activity = args.enabled as boolean;
        return { enabled: state.activity, schemaVersion: 1 } as T;
    }
    throw new Error(`unexpected ${command}`);
  };
  return { state, calls, call };
}

const box = (id: string) => view.container().querySelector(`[data-testid="${id}"]`) as HTMLInputElement;

describe("statistics", () => {
  it("reads the page's older records as the program expects them", () => {
    const cases: [[string, string][], boolean, boolean | null][] = [
      [[], false, null],
      [[["tellan-agent-download-telemetry-v1", "disabled"]], true, null],
      [[["tellan-agent-download-telemetry-v2:ada", "enabled"], ["tellan-agent-download-telemetry-v1", "disabled"]], false, null],
      [[["tellan-agent-activity-consent-v1:ada", "disabled"]], false, false],
      [[["tellan-agent-activity-consent-v1:ada", "enabled"]], false, true],
      [[["tellan-agent-activity-consent-v1:bob", "disabled"]], false, null],
    ];
    for (const [entries, optout, activity] of cases) {
      const store = memoryStore(entries);
      expect([legacyOptout(store, "ada"), legacyActivity(store, "ada")]).toEqual([optout, activity]);
    }
    const broken = { getItem: () => { throw new Error("storage unavailable"); }, removeItem: () => undefined };
    expect(legacyOptout(broken, "ada")).toBeUndefined();
  });

  it("switches the statistics, hands an older opt-out over once and forgets it", async () => {
    const p = program();
    const store = memoryStore([["tellan-agent-activity-consent-v1:ada", "disabled"]]);
    act(() => view.root().render(<TelemetrySection language="en" call={p.call} store={store} accountId="ada" />));
    await settle();
    expect(p.calls.find(([c]) => c === "agent_activity_status")?.[1]).toEqual({ accountId: "ada", legacyPreference: false });
    expect(store.stored.has("tellan-agent-activity-consent-v1:ada")).toBe(false);
    expect([box("download-telemetry").checked, box("download-diagnostics").checked, box("activity-telemetry").checked]).toEqual([true, true, false]);

    act(() => box("download-diagnostics").click());
    await settle();
    expect(p.calls.filter(([c]) => c === "download_telemetry_set").at(-1)?.[1]).toEqual({ accountId: "ada", enabled: true, diagnostics: false });
    act(() => box("download-telemetry").click());
    await settle();
    expect(p.state).toMatchObject({ enabled: false, diagnostics: false });
    expect(box("download-diagnostics").disabled).toBe(true);
    expect(view.container().querySelector('[data-testid="telemetry-reason"]')?.textContent).toBe("Download statistics are off");
    // The status read after a change carries no older record.
    expect(p.calls.filter(([c]) => c === "download_telemetry_status").at(-1)?.[1]).toEqual({ accountId: "ada" });

    act(() => box("activity-telemetry").click());
    await settle();
    expect(p.state.activity).toBe(true);
    expect(box("activity-telemetry").checked).toBe(true);
  });

  it("shows the notice until it is read, and a refusal in the user's language", async () => {
    const p = program();
    let opened = 0;
    const store = memoryStore();
    act(() =>
      view.root().render(<TelemetryNotice language="en" call={p.call} store={store} accountId="ada" onOpenSettings={() => opened++} />),
    );
    await settle();
    const notice = () => view.container().querySelector('[data-testid="telemetry-notice"]');
    expect(notice()).not.toBeNull();
    // "Settings…" reads the notice and opens the settings, with the section's reads at the same moment.
    act(() => {
      buttonIn(notice()!, "Settings…").click();
      view.root().render(
        <>
          <TelemetryNotice language="en" call={p.call} store={store} accountId="ada" onOpenSettings={() => opened++} />
          <TelemetrySection language="en" call={p.call} store={store} accountId="ada" />
        </>,
      );
    });
    expect(opened).toBe(1);
    await settle();
    expect(notice()).toBeNull();
    expect(p.state.noticePending).toBe(false);
    expect(p.calls.map(([c]) => c)).toEqual(expect.arrayContaining(["download_telemetry_acknowledge", "agent_activity_status"]));
    expect(view.container().querySelector('[data-testid="telemetry-reason"]')).not.toBeNull();
    expect(box("activity-telemetry").disabled).toBe(false);
    // Shown again on the next start until read; "Got it" reads it too.
    p.state.noticePending = true;
    act(() =>
      view.root().render(<TelemetryNotice key="again" language="en" call={p.call} store={store} accountId="ada" onOpenSettings={() => opened++} />),
    );
    await settle();
    act(() => buttonIn(notice()!, "Got it").click());
    await settle();
    expect(notice()).toBeNull();
    expect(p.state.noticePending).toBe(false);
    expect(opened).toBe(1);

    act(() => view.root().render(<TelemetrySection language="en" call={p.call} store={store} accountId="bob" />));
    await settle();
    expect(view.container().querySelector('[role="alert"]')?.textContent).toBe("The account changed; please try again. (ACCOUNT_CHANGED)");
  });

  it("keeps a failed status read in sight when the other read succeeds after it", async () => {
    const p = program({ failedReads: 1 });
    act(() => view.root().render(<TelemetrySection language="en" call={p.call} store={memoryStore()} accountId="ada" />));
    await settle();
    expect(box("activity-telemetry").disabled).toBe(false);
    expect(view.container().querySelector('[data-testid="telemetry-reason"]')).toBeNull();
    expect([...view.container().querySelectorAll('[role="alert"]')].map((a) => a.textContent)).toEqual([
      "Download statistics are not available; the downloads are not affected. (TELEMETRY_STORAGE)",
    ]);
  });
});
