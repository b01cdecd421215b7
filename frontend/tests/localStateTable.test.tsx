// The window's local state as one table: each key, the store that keeps it and the page's
// source that writes it; the database's shape; the readings of the key-value records; and the
// uiState snapshot that backups carry.
import { act } from "react";
import { IDBFactory } from "fake-indexeddb";
import { describe, expect, it } from "vitest";
import { pageSources as sources } from "./pageSources";
import { buttonIn, settle, useContainer } from "./render";
import { replyLanguage } from "../src/app/Dialogs";
import { readTheme } from "../src/app/layout";
import { DesktopSection } from "../src/app/SettingsSections";
import { languagePreference } from "../src/i18n";
import { cesiumMcpOffered } from "../src/map/cesiumMcp";
import { openLayersMcpOffered } from "../src/map/openLayersMcp";
import { DURABLE_PREFIXES, LocalStateStore, RECORDS_STORE, UI_STATE_DATABASE, isDurableKey } from "../src/state/localStateStore";
import type { CommandCall } from "../src/ipc/bridge";

const STORE_FILE = "state/localStateStore.ts";

// `store`: "database" (a durable prefix) or "keyValue". `keptBy`: the source that writes the
// key, or why none does yet.
const KEYS: { name: string; store: "database" | "keyValue"; keptBy: string }[] = [
  { name: "tellan-agent-conversations-0.1", store: "database", keptBy: "app/conversations.ts" },
  { name: "tellan-agent-chat-0.1", store: "database", keptBy: "app/conversationRecords.ts" },
  { name: "tellan-agent-legacy-chat-imported-0.1", store: "database", keptBy: "none: this page never wrote an older chat form to import" },
  { name: "tellan-agent-pending-generations-0.1", store: "database", keptBy: "app/conversationRecords.ts" },
  { name: "tellan-agent-workspace-list-0.1", store: "database", keptBy: "views/WorkspaceList.tsx" },
  { name: "tellan-map-session-1:", store: "database", keptBy: "none: the map keeps no session of its own yet" },
  { name: "tellan-agent-plan-presentation-1:", store: "database", keptBy: "app/conversationRecords.ts" },
  { name: "tellan-agent-task-queue-1:", store: "database", keptBy: "app/conversationRecords.ts" },
  { name: "tellan.boundary-bookmarks.v1:", store: "database", keptBy: "none: no view bookmarks boundaries yet" },
  { name: "tellan-agent-deleted-conversations-1", store: "database", keptBy: "app/conversationRecords.ts" },
  { name: "tellan-agent-planning-conflicts-1:", store: "database", keptBy: "none: no view keeps planning conflicts yet" },
  { name: "tellan-source-thumbnails-v1", store: "keyValue", keptBy: "none: imagery sources' preview images are not kept yet" },
  { name: "tellan-agent-language-v1", store: "keyValue", keptBy: "i18n.ts" },
  { name: "tellan-agent-theme", store: "keyValue", keptBy: "app/layout.ts" },
  { name: "tellan-agent-panel-widths-v2", store: "keyValue", keptBy: "app/layout.ts" },
  { name: "tellan-agent-sidebar-collapsed", store: "keyValue", keptBy: "app/layout.ts" },
  { name: "tellan-cesium-mcp-enabled-1", store: "keyValue", keptBy: "map/cesiumMcp.ts" },
  { name: "tellan-openlayers-mcp-enabled-1", store: "keyValue", keptBy: "map/openLayersMcp.ts" },
  { name: "tellan-agent-activity-consent-v1:", store: "keyValue", keptBy: "app/TelemetrySettings.tsx" },
  { name: "tellan-agent-download-telemetry-v2:", store: "keyValue", keptBy: "app/TelemetrySettings.tsx" },
  { name: "tellan-agent-download-telemetry-v1", store: "keyValue", keptBy: "app/TelemetrySettings.tsx" },
  { name: "tellan-agent-messages-1:", store: "keyValue", keptBy: "views/AccountPages.tsx" },
  { name: "tellan-agent-payment-requests-v1:", store: "keyValue", keptBy: "views/AccountPages.tsx" },
];

describe("the window's local state keys", () => {
  const files = sources();

  it("keeps in the database exactly the durable keys, in their order", () => {
    expect([...DURABLE_PREFIXES]).toEqual(KEYS.filter((k) => k.store === "database").map((k) => k.name));
  });

  it.each(KEYS)("$name in $store, kept by $keptBy", ({ name, store, keptBy }) => {
    // A conversation's or an account's key carries its id after the prefix.
    expect(isDurableKey(`${name}x`)).toBe(store === "database");
    const writers = files
      .filter(({ file, text }) => file !== STORE_FILE && (text.includes(`"${name}`) || text.includes(`\`${name}`)))
      .map(({ file }) => file);
    expect(writers.length > 0 ? writers : `none: ${keptBy.replace(/^none: /, "")}`).toEqual(keptBy.startsWith("none: ") ? keptBy : [keptBy]);
  });

  it("reads the key-value records as their values allow, and nothing else", () => {
    const readings: [string, unknown, unknown][] = [
      ["theme", readTheme(null), "light"],
      ["theme", readTheme("dark"), "dark"],
      ["theme", readTheme("blue"), "light"],
      ["language", languagePreference('{"language":"en"}'), "en"],
      ["language", languagePreference('{"language":"zh-CN"}'), "zh-CN"],
      ["language", languagePreference('{"language":"fr"}'), "auto"],
      ["language", languagePreference("not json"), "auto"],
      ["reply", replyLanguage('{"language":"en","replyLanguage":"interface"}'), "interface"],
      ["reply", replyLanguage('{"replyLanguage":"en"}'), "en"],
      ["reply", replyLanguage('{"replyLanguage":"de"}'), "auto"],
      ["2D map tools", openLayersMcpOffered(null), true],
      ["2D map tools", openLayersMcpOffered("false"), false],
      ["2D map tools", openLayersMcpOffered("0"), true],
      ["3D scene tools", cesiumMcpOffered(null), true],
      ["3D scene tools", cesiumMcpOffered("false"), false],
      ["3D scene tools", cesiumMcpOffered("no"), true],
    ];
    expect(readings.filter(([, read, want]) => read !== want)).toEqual([]);
  });
});

describe("the database and the uiState snapshot", () => {
  const view = useContainer();

  it("opens one database of version 1 with the one object store", async () => {
    const factory = new IDBFactory();
    const store = await LocalStateStore.open({ indexedDB: factory, storage: localStorage, events: window });
    store.close();
    expect(await factory.databases()).toEqual([{ name: UI_STATE_DATABASE, version: 1 }]);
    const db = await new Promise<IDBDatabase>((resolve) => {
      const request = factory.open(UI_STATE_DATABASE);
      request.onsuccess = () => resolve(request.result);
    });
    expect([...db.objectStoreNames]).toEqual([RECORDS_STORE]);
    db.close();
  });

  it("backs up every tellan key, durable or not, with the writes still pending", async () => {
    localStorage.clear();
    const store = await LocalStateStore.open({ indexedDB: new IDBFactory(), storage: localStorage, events: window });
    store.setItem("tellan.boundary-bookmarks.v1:u1", "[1]");
    store.setItem("tellan-agent-task-queue-1:c-1", "[]");
    store.setItem("tellan-agent-theme", "dark");
    store.setItem("not-ours", "x");
    const calls: [string, Record<string, unknown>][] = [];
    const call = (async (command: string, args: Record<string, unknown> = {}) => {
      calls.push([command, args]);
      if (command === "desktop_settings_get")
        return { automaticUpdateChecks: false, autostart: false, lastUpdateCheck: null, updateConfigured: false, version: "1.0.0" };
      if (command === "desktop_backup_create") return { path: "/backups/b1" };
      return null;
    }) as CommandCall;
    await act(async () => view.root().render(<DesktopSection language="en" call={call} snapshot={() => store.snapshot()} />));
    await settle();
    await act(async () => buttonIn(view.container(), "Back up local records").click());
    await settle();
    const backup = calls.find(([c]) => c === "desktop_backup_create")![1];
    expect(backup).toEqual({
      uiState: {
        schemaVersion: 1,
        entries: [
          ["tellan-agent-task-queue-1:c-1", "[]"],
          ["tellan-agent-theme", "dark"],
          ["tellan.boundary-bookmarks.v1:u1", "[1]"],
        ],
      },
    });
    store.close();
  });
});
