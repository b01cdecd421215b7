// The window's local state as one table: each key, the store that keeps it and the page's
// source that writes it; the database's shape; the readings of the key-value records; and the
// uiState snapshot that backups carry.
import { act } from "react";
import { IDBFactory } from "fake-indexeddb";
import { describe, expect, it } from "vitest";
import { pageSources as sources } from "./pageSources";
import { buttonIn, settle, typeIn, useContainer, waitFor } from "./render";
import { replyLanguage } from "../src/app/Dialogs";
import { readTheme } from "../src/app/layout";
import { DesktopSection } from "../src/app/SettingsSections";
import { languagePreference } from "../src/i18n";
import { cesiumMcpOffered } from "../src/map/cesiumMcp";
import { openLayersMcpOffered } from "../src/map/openLayersMcp";
import { DURABLE_PREFIXES, LocalStateStore, RECORDS_STORE, UI_STATE_DATABASE, isDurableKey } from "../src/state/localStateStore";
import type { CommandCall } from "../src/ipc/bridge";
import type OlMap from "ol/Map";
import { fromLonLat, toLonLat } from "ol/proj";
import { MapView } from "../src/map/MapView";
import { KEPT_AREA_MAX_BYTES, MAP_SESSION_PREFIX, keptAreaOf, readMapSession } from "../src/map/mapSession";
import { AreaPanel, BOUNDARY_BOOKMARKS_PREFIX, type BoundaryBookmark, BOOKMARKS_KEPT, readBookmarks, withBookmark } from "../src/map/AreaPanel";
import type { Area } from "../src/map/area";
import { ImageryPlanner } from "../src/tasks/ImageryPlanner";
import { PLANNING_CONFLICTS_PREFIX, conflictOf, readConflicts } from "../src/tasks/planningConflicts";
import { SourcesView, thumbnailKey } from "../src/views/SourcesView";
import {
  THUMBNAILS_KEPT,
  THUMBNAILS_MAX_TOTAL,
  THUMBNAIL_DATABASE,
  THUMBNAIL_MAX_BYTES,
  THUMBNAIL_STORE,
  ThumbnailStore,
} from "../src/state/thumbnailStore";
import { memoryStore } from "./memoryStore";

const STORE_FILE = "state/localStateStore.ts";

// `store`: "database" (a durable prefix), "thumbnails" (its own database) or "keyValue".
// `keptBy`: the source that writes the key, or why none does yet.
const KEYS: { name: string; store: "database" | "thumbnails" | "keyValue"; keptBy: string }[] = [
  { name: "tellan-agent-conversations-0.1", store: "database", keptBy: "app/conversations.ts" },
  { name: "tellan-agent-chat-0.1", store: "database", keptBy: "app/conversationRecords.ts" },
  { name: "tellan-agent-legacy-chat-imported-0.1", store: "database", keptBy: "none: this page never wrote an older chat form to import" },
  { name: "tellan-agent-pending-generations-0.1", store: "database", keptBy: "app/conversationRecords.ts" },
  { name: "tellan-agent-workspace-list-0.1", store: "database", keptBy: "views/WorkspaceList.tsx" },
  { name: "tellan-map-session-1:", store: "database", keptBy: "map/mapSession.ts" },
  { name: "tellan-agent-plan-presentation-1:", store: "database", keptBy: "app/conversationRecords.ts" },
  { name: "tellan-agent-task-queue-1:", store: "database", keptBy: "app/conversationRecords.ts" },
  { name: "tellan.boundary-bookmarks.v1:", store: "database", keptBy: "map/AreaPanel.tsx" },
  { name: "tellan-agent-deleted-conversations-1", store: "database", keptBy: "app/conversationRecords.ts" },
  { name: "tellan-agent-planning-conflicts-1:", store: "database", keptBy: "tasks/planningConflicts.tsx" },
  { name: "tellan-source-thumbnails-v1", store: "thumbnails", keptBy: "state/thumbnailStore.ts" },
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
  { name: "tellan-agent-composer-1:", store: "keyValue", keptBy: "app/composerDraft.ts" },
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
      ["map session", readMapSession('{"center":[116.4,39.9],"zoom":9,"sourceId":"esri"}'), { center: [116.4, 39.9], zoom: 9, sourceId: "esri" }],
      ["map session", readMapSession('{"center":[116.4,39.9],"zoom":9}'), { center: [116.4, 39.9], zoom: 9, sourceId: null }],
      ["map session", readMapSession('{"center":[200,39.9],"zoom":9}'), null],
      ["map session", readMapSession('{"center":[116.4,39.9],"zoom":40}'), null],
      ["map session", readMapSession("not json"), null],
      ["bookmarks", readBookmarks('[{"boundaryId":"b","name":"n","bounds":[0,0,1,1],"polygons":[]},{"name":"no id"}]').length, 1],
      ["bookmarks", readBookmarks('{"boundaryId":"b"}').length, 0],
      ["conflicts", readConflicts(memoryStore(), "c-1").length, 0],
    ];
    expect(readings.filter(([, read, want]) => JSON.stringify(read) !== JSON.stringify(want))).toEqual([]);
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

// A Base64 PNG of `bytes` decoded bytes (the signature, then filler).
const png = (bytes: number) => btoa("\x89PNG\r\n\x1a\n".padEnd(bytes, "x"));

describe("the preview images of imagery sources", () => {
  const view = useContainer();

  it("keeps PNG and JPEG up to 2 MiB in their own database, the most recently used within the limits", async () => {
    const factory = new IDBFactory();
    let clock = 0;
    const store = await ThumbnailStore.open(factory, () => ++clock);
    expect(await store.put("webp", "UklGRhYAAABXRUJQ")).toBe(false);
    expect(await store.put("huge", png(THUMBNAIL_MAX_BYTES + 3))).toBe(false);
    expect(await store.put("jpeg", "/9j/4AAQSkZJRg==")).toBe(true);
    for (let i = 0; i < THUMBNAILS_KEPT; i++) await store.put(`p${i}`, png(64));
    // The JPEG was used last of all before the 128th PNG, so the oldest PNG goes.
    expect((await store.keys()).length).toBe(THUMBNAILS_KEPT);
    expect(await store.get("jpeg")).toBeNull();
    expect(await store.get("p0")).not.toBeNull();
    await store.put("p128", png(64));
    // p0 was just read: p1 is now the least recently used.
    expect(await store.get("p1")).toBeNull();
    expect(await store.get("p0")).not.toBeNull();

    // Large images: only as many as fit 24 MiB, newest first.
    const big = THUMBNAIL_MAX_BYTES - 3;
    const fit = Math.floor(THUMBNAILS_MAX_TOTAL / big);
    for (let i = 0; i <= fit; i++) await store.put(`big${i}`, png(big));
    const kept = await store.keys();
    expect(kept.filter((k) => k.startsWith("big")).sort()).toEqual(Array.from({ length: fit }, (_, i) => `big${i + 1}`).sort());
    expect(kept.filter((k) => !k.startsWith("big"))).toEqual([]);
    store.close();
    const db = await new Promise<IDBDatabase>((resolve) => {
      const request = factory.open(THUMBNAIL_DATABASE);
      request.onsuccess = () => resolve(request.result);
    });
    expect(db.version).toBe(1);
    expect([...db.objectStoreNames]).toEqual([THUMBNAIL_STORE]);
    expect(db.transaction(THUMBNAIL_STORE).objectStore(THUMBNAIL_STORE).keyPath).toBe("key");
    db.close();
  });

  it("asks the program for a source's preview once and shows the kept one next time", async () => {
    const source = {
      descriptor: { id: "esri", displayName: "Esri", attribution: "", license: "", bulkDownloadAllowed: true, minZoom: 2, maxZoom: 18 },
      endpoint: { urlTemplate: "https://tiles.example/{z}/{x}/{y}" },
    };
    const calls: [string, Record<string, unknown>][] = [];
    const call = (async (command: string, args: Record<string, unknown> = {}) => {
      calls.push([command, args]);
      if (command === "sources_list") return [source];
      if (command === "sources_model_catalog") return { sources: [], availablePresets: [] };
      if (command === "map_preview_tile") return `data:image/png;base64,${png(100)}`;
      throw new Error(command);
    }) as CommandCall;
    const thumbnails = ThumbnailStore.open(new IDBFactory());
    await act(async () => view.root().render(<SourcesView language="en" call={call} thumbnails={thumbnails} />));
    await settle();
    await act(async () => buttonIn(view.container(), "Preview").click());
    await settle();
    expect(calls.filter(([c]) => c === "map_preview_tile")).toEqual([["map_preview_tile", { sourceId: "esri", z: 2, x: 2, y: 2 }]]);
    expect(view.container().querySelector("img.source-preview")!.getAttribute("src")).toBe(`data:image/png;base64,${png(100)}`);
    expect(await (await thumbnails).keys()).toEqual([thumbnailKey(source)]);

    await act(async () => view.root().render(<p />));
    await act(async () => view.root().render(<SourcesView language="en" call={call} thumbnails={thumbnails} />));
    await waitFor(() => view.container().querySelector("img.source-preview") !== null);
    expect(calls.filter(([c]) => c === "map_preview_tile")).toHaveLength(1);
    (await thumbnails).close();
  });
});

describe("the map session, boundary bookmarks and planning conflicts", () => {
  const view = useContainer();

  it("brings back each conversation's map view and source, and writes it when the view moves", async () => {
    const store = memoryStore();
    store.setItem(`${MAP_SESSION_PREFIX}c-1`, JSON.stringify({ center: [116.4, 39.9], zoom: 9, sourceId: null }));
    let map: OlMap | null = null;
    const call = (async () => []) as CommandCall;
    const render = (conversationId: string) =>
      act(async () =>
        view.root().render(
          <MapView language="en" desktop={false} call={call} area={null} onArea={() => undefined} conversationId={conversationId} store={store} onMap={(m) => (map = m)} />,
        ),
      );
    await render("c-1");
    // The map is made after the page's first frames.
    await waitFor(() => map !== null);
    const center = () => toLonLat(map!.getView().getCenter()!).map((n) => Number(n.toFixed(4)));
    expect(center()).toEqual([116.4, 39.9]);
    expect(map!.getView().getZoom()).toBe(9);
    await act(async () => {
      map!.getView().setCenter(fromLonLat([10, 50]));
      map!.getView().setZoom(6);
      map!.dispatchEvent("moveend");
    });
    expect(readMapSession(store.getItem(`${MAP_SESSION_PREFIX}c-1`))).toMatchObject({ zoom: 6, sourceId: null });
    expect(readMapSession(store.getItem(`${MAP_SESSION_PREFIX}c-1`))!.center.map((n) => Number(n.toFixed(4)))).toEqual([10, 50]);
    // Another conversation starts its own session from where the map is.
    await render("c-2");
    expect(store.getItem(`${MAP_SESSION_PREFIX}c-2`)).not.toBeNull();
    await render("c-1");
    expect(center()).toEqual([10, 50]);
  });

  it("shows the session's source again when the sources were read before the map was made", async () => {
    const store = memoryStore();
    store.setItem(`${MAP_SESSION_PREFIX}c-1`, JSON.stringify({ center: [116.4, 39.9], zoom: 9, sourceId: "loop" }));
    const sources = ["broken", "loop"].map((id) => ({ descriptor: { id, displayName: `${id} tiles`, attribution: "", license: "", bulkDownloadAllowed: true, minZoom: 0, maxZoom: 14 }, endpoint: { urlTemplate: "" } }));
    let map: OlMap | null = null;
    const call = (async (command: string) => (command === "sources_list" ? sources : null)) as CommandCall;
    await act(async () =>
      view.root().render(<MapView language="en" desktop call={call} area={null} onArea={() => undefined} conversationId="c-1" store={store} onMap={(m) => (map = m)} />),
    );
    await waitFor(() => map !== null);
    await settle();
    expect(view.container().querySelector<HTMLSelectElement>("select[aria-label='Imagery source']")!.value).toBe("loop");
  });

  it("keeps what the user made across a reload: a drawn area by its polygons, a saved range by its id read again from the program, the view where it was, and the planner's source", async () => {
    const store = memoryStore();
    const square = [[[116.3, 39.9], [116.5, 39.9], [116.5, 40.1], [116.3, 40.1], [116.3, 39.9]]] as Area["polygons"][number];
    const drawn: Area = { polygons: [square], bounds: [116.3, 39.9, 116.5, 40.1] };
    const sources = ["broken", "loop"].map((id) => ({ descriptor: { id, displayName: id, attribution: "", license: "", bulkDownloadAllowed: true, minZoom: 0, maxZoom: 14 }, endpoint: { urlTemplate: "" } }));
    const asked: string[] = [];
    const call = (async (command: string, args: Record<string, unknown> = {}) => {
      asked.push(command);
      if (command === "boundaries_get") return { boundaryId: args.boundaryId, name: "Beijing", geometry: { polygons: [square] } };
      if (command === "sources_list") return sources;
      return command === "output_directory_suggest" ? "/w/c-1" : null;
    }) as CommandCall;
    let map: OlMap | null = null;
    let shown: Area | null = null;
    // The page: the map over the area the page holds, and the planner beside it.
    const page = (area: Area | null) =>
      act(async () =>
        view.root().render(
          <>
            <MapView language="en" desktop={false} call={call} area={area} onArea={(a) => (shown = a)} conversationId="c-1" store={store} onMap={(m) => (map = m)} />
            <ImageryPlanner language="en" call={call} conversationId="c-1" area={area} onPlan={() => undefined} onStarted={() => undefined} store={store} />
          </>,
        ),
      );
    // A page load, holding nothing, then the area the user draws or picks.
    const load = async (area: Area | null = null) => {
      map = null;
      await act(async () => view.root().render(<p />));
      await page(null);
      await waitFor(() => map !== null);
      await settle();
      if (area) await page(area);
    };
    const center = () => toLonLat(map!.getView().getCenter()!).map((n) => Number(n.toFixed(2)));
    const planned = () => view.container().querySelector<HTMLSelectElement>(".plan-form select")!.value;

    await load(drawn);
    await act(async () => {
      map!.getView().setCenter(fromLonLat([100, 30]));
      map!.dispatchEvent("moveend");
    });
    const select = view.container().querySelector<HTMLSelectElement>(".plan-form select")!;
    expect(select.value).toBe("broken");
    await act(async () => {
      Object.getOwnPropertyDescriptor(HTMLSelectElement.prototype, "value")!.set!.call(select, "loop");
      select.dispatchEvent(new Event("change", { bubbles: true }));
    });
    expect(readMapSession(store.getItem(`${MAP_SESSION_PREFIX}c-1`))).toMatchObject({ area: { polygons: [square] }, plannerSourceId: "loop" });

    // The page loads again with nothing in hand: the area comes back where the map was left.
    await load();
    expect(shown).toEqual(drawn);
    expect(center()).toEqual([100, 30]);
    expect(planned()).toBe("loop");
    expect(asked).not.toContain("boundaries_get");

    // A saved range is kept by its id and read from the program again.
    const range = { boundaryId: "range-1", name: "Beijing", conversationId: "c-1" };
    await load({ ...drawn, ...range });
    expect(readMapSession(store.getItem(`${MAP_SESSION_PREFIX}c-1`))).toMatchObject({ area: { boundaryId: "range-1" }, plannerSourceId: "loop" });
    shown = null;
    await load();
    await waitFor(() => shown !== null);
    expect(shown).toEqual({ ...drawn, ...range });
    expect(asked).toContain("boundaries_get");
    // Another conversation's range shown here is kept by its polygons.
    expect(keptAreaOf({ ...drawn, ...range, conversationId: "c-2" }, "c-1")).toEqual({ polygons: [square] });

    // An area too detailed to keep whole is not kept.
    const detailed: Area = { polygons: [[Array.from({ length: KEPT_AREA_MAX_BYTES / 10 }, (_, i) => [116 + i / 1e6, 39.9] as [number, number])]], bounds: [116, 39.9, 117, 39.9] };
    expect(keptAreaOf(detailed, "c-1")).toBeUndefined();
    expect(keptAreaOf(null, "c-1")).toBeUndefined();
  });

  it("sets the planner to the source chosen on the map: at once, after a reload, in a new conversation, unless set since, and alike once it is gone", async () => {
    const store = memoryStore();
    const listed = (ids: string[]) =>
      ids.map((id) => ({ descriptor: { id, displayName: `${id} tiles`, attribution: "", license: "", bulkDownloadAllowed: true, minZoom: 0, maxZoom: 14 }, endpoint: { urlTemplate: "" } }));
    let sources = listed(["broken", "loop", "other"]);
    const planned: string[] = [];
    const call = (async (command: string, args: Record<string, unknown> = {}) => {
      if (command === "sources_list") return sources;
      if (command === "output_directory_suggest") return "/w/c";
      if (command === "plans_create") {
        planned.push((args.spec as { sourceId: string }).sourceId);
        throw { code: "PLAN_REFUSED", message: "refused" };
      }
      return null;
    }) as CommandCall;
    const area: Area = { polygons: [[[[116.3, 39.9], [116.5, 39.9], [116.5, 40.1], [116.3, 40.1], [116.3, 39.9]]]], bounds: [116.3, 39.9, 116.5, 40.1] };
    let map: OlMap | null = null;
    const page = (conversationId: string) =>
      act(async () =>
        view.root().render(
          <>
            <MapView language="en" desktop call={call} area={area} onArea={() => undefined} conversationId={conversationId} store={store} onMap={(m) => (map = m)} />
            <ImageryPlanner language="en" call={call} conversationId={conversationId} area={area} onPlan={() => undefined} onStarted={() => undefined} store={store} />
          </>,
        ),
      );
    // A page load, as after a restart: the views are new, the store is what was saved.
    const load = async (conversationId: string) => {
      map = null;
      await act(async () => view.root().render(<p />));
      await page(conversationId);
      await waitFor(() => map !== null);
      await settle();
    };
    const open = async (conversationId: string) => {
      await page(conversationId);
      await settle();
    };
    const within = (selector: string) => view.container().querySelector<HTMLElement>(selector)!;
    // What each select shows.
    const shown = () => ({ map: (within(".map-source select") as HTMLSelectElement).value, planner: (within(".plan-form select") as HTMLSelectElement).value });
    const choose = (where: "map" | "planner", sourceId: string) =>
      act(async () => typeIn(within(where === "map" ? ".map-toolbar" : ".plan-form"), "Imagery source", sourceId));

    await load("c-1");
    expect(shown()).toEqual({ map: "", planner: "broken" });
    await choose("map", "loop");
    expect(shown()).toEqual({ map: "loop", planner: "loop" });
    await load("c-1");
    expect(shown()).toEqual({ map: "loop", planner: "loop" });
    await act(async () => buttonIn(view.container(), "Plan the download").click());
    await settle();
    expect(planned).toEqual(["loop"]);

    // Set since, the planner keeps its own, until the map's source is chosen again.
    await choose("planner", "other");
    await load("c-1");
    expect(shown()).toEqual({ map: "loop", planner: "other" });
    await choose("map", "broken");
    expect(shown()).toEqual({ map: "broken", planner: "broken" });
    await load("c-1");
    expect(shown()).toEqual({ map: "broken", planner: "broken" });

    // A new conversation goes on with the map's source; each keeps its own, the planner's too.
    await open("c-2");
    expect(shown()).toEqual({ map: "broken", planner: "broken" });
    await choose("map", "loop");
    await choose("planner", "other");
    await open("c-1");
    expect(shown()).toEqual({ map: "broken", planner: "broken" });
    await open("c-2");
    expect(shown()).toEqual({ map: "loop", planner: "other" });

    // The source a conversation kept is removed: both show what they show with no choice, in the
    // open conversation and in one opened after.
    sources = listed(["loop", "other"]);
    await load("c-1");
    expect(shown()).toEqual({ map: "", planner: "loop" });
    await open("c-2");
    await open("c-1");
    expect(shown()).toEqual({ map: "", planner: "loop" });
  });

  it("bookmarks a conversation's range for the account and brings it into another conversation", async () => {
    const store = memoryStore();
    const square = [[[116.3, 39.9], [116.5, 39.9], [116.5, 40.1], [116.3, 40.1], [116.3, 39.9]]] as Area["polygons"][number];
    const range = { boundaryId: "b-1", name: "Beijing", bounds: [116.3, 39.9, 116.5, 40.1], polygonCount: 1 };
    const call = (async (command: string, args: Record<string, unknown> = {}) => {
      if (command === "boundaries_list") return args.conversationId === "c-1" ? [range] : [];
      if (command === "boundaries_get") return { ...range, geometry: { polygons: [square] } };
      throw new Error(command);
    }) as CommandCall;
    let area: Area | null = null;
    const render = (conversationId: string, accountId = "u1") =>
      act(async () =>
        view.root().render(
          <AreaPanel language="en" call={call} conversationId={conversationId} area={null} onArea={(a) => (area = a)} accountId={accountId} store={store} />,
        ),
      );
    await render("c-1");
    await act(async () => buttonIn(view.container(), "Bookmark").click());
    await settle();
    expect(readBookmarks(store.getItem(`${BOUNDARY_BOOKMARKS_PREFIX}u1`))).toEqual([{ boundaryId: "b-1", name: "Beijing", bounds: range.bounds, polygons: [square] }]);
    await render("c-2");
    const bookmarked = view.container().querySelector<HTMLElement>('[data-bookmark-id="b-1"]')!;
    await act(async () => buttonIn(bookmarked, "Beijing").click());
    expect(area).toEqual({ polygons: [square], bounds: [116.3, 39.9, 116.5, 40.1] });
    // Another account has its own.
    await render("c-2", "u2");
    expect(view.container().querySelector("[data-bookmark-id]")).toBeNull();
    await render("c-2");
    await act(async () => buttonIn(view.container().querySelector<HTMLElement>('[data-bookmark-id="b-1"]')!, "Remove bookmark").click());
    expect(readBookmarks(store.getItem(`${BOUNDARY_BOOKMARKS_PREFIX}u1`))).toEqual([]);
    // At most BOOKMARKS_KEPT, a bookmark again moving to the front.
    let list: BoundaryBookmark[] = Array.from({ length: BOOKMARKS_KEPT }, (_, i) => ({ boundaryId: `b${i}`, name: "n", bounds: range.bounds as Area["bounds"], polygons: [] }));
    list = withBookmark(list, { ...list[7] });
    expect(list.map((b) => b.boundaryId).slice(0, 2)).toEqual(["b7", "b0"]);
    expect(withBookmark(list, { ...list[0], boundaryId: "new" })).toHaveLength(BOOKMARKS_KEPT);
  });

  it("keeps a refused plan's CRS and format conflict until answered, and confirms the answer as the conversation's conditions", async () => {
    const store = memoryStore();
    const calls: [string, Record<string, unknown>][] = [];
    const source = { descriptor: { id: "s", displayName: "S", attribution: "", license: "", bulkDownloadAllowed: true, minZoom: 0, maxZoom: 14 }, endpoint: { urlTemplate: "" } };
    const call = (async (command: string, args: Record<string, unknown> = {}) => {
      calls.push([command, args]);
      if (command === "sources_list") return [source];
      if (command === "output_directory_suggest") return "/w/c-1";
      if (command === "plans_create")
        throw { code: "OUTPUT_CRS_FORMAT_CONFLICT", message: "原始瓦片、MBTiles 和瓦片 GeoPackage 固定使用 EPSG:3857；安装转换组件不能解决此冲突。" };
      if (command === "planning_output_requirements_set") return { available: true, revision: "r", conditions: args.conditions };
      throw new Error(command);
    }) as CommandCall;
    const area: Area = { polygons: [], bounds: [116.3, 39.9, 116.5, 40.1] };
    const render = () =>
      act(async () =>
        view.root().render(
          <ImageryPlanner language="en" call={call} conversationId="c-1" area={area} onPlan={() => undefined} onStarted={() => undefined} accountId="u1" store={store} />,
        ),
      );
    await render();
    await settle();
    await act(async () => typeIn(view.container(), "Output CRS", "EPSG:4326"));
    await act(async () => view.container().querySelector<HTMLInputElement>(".plan-formats input[type=checkbox]:not(:checked)")!.click());
    await act(async () => buttonIn(view.container(), "Plan the download").click());
    await settle();
    const formats = (calls.find(([c]) => c === "plans_create")![1].spec as { outputFormats: string[] }).outputFormats;
    expect(formats).toEqual(["geotiff", "mbtiles"]);
    const key = `${PLANNING_CONFLICTS_PREFIX}c-1`;
    expect(readConflicts(store, "c-1")).toEqual([conflictOf("EPSG:4326", ["geotiff", "mbtiles"])]);
    // The same conditions again reuse their conflict.
    await act(async () => buttonIn(view.container(), "Plan the download").click());
    await settle();
    expect(readConflicts(store, "c-1")).toHaveLength(1);

    // After a reload the card is still there; keeping the CRS drops the tile container.
    await act(async () => view.root().render(<p />));
    await render();
    await settle();
    const card = view.container().querySelector<HTMLElement>(".planning-conflict")!;
    expect(card.textContent).toContain("EPSG:4326");
    await act(async () => buttonIn(card, "Keep EPSG:4326, produce GeoTIFF").click());
    await settle();
    expect(calls.find(([c]) => c === "planning_output_requirements_set")![1]).toEqual({
      accountId: "u1",
      conversationId: "c-1",
      conditions: { taskOrigin: "Imagery download form: Keep EPSG:4326, produce GeoTIFF", targetCrs: "EPSG:4326", outputFormats: ["geotiff"] },
    });
    expect(store.getItem(key)).toBeNull();
    expect(view.container().querySelector(".planning-conflict")).toBeNull();
    const checked = [...view.container().querySelectorAll<HTMLInputElement>(".plan-formats input:checked")].map((i) => i.parentElement!.textContent);
    expect(checked).toEqual(["GeoTIFF"]);
  });
});
