// Every dialog of the window opens from where the window offers it: the whole application
// mounted as inside the shell, over a stand-in of the program, and each dialog reached by the
// clicks a user makes.
import { IDBFactory } from "fake-indexeddb";
import { act } from "react";
import { describe, expect, it, vi } from "vitest";
import { buttonIn, settle, useContainer } from "./render";
import { App } from "../src/app/App";
import { writeQueue } from "../src/app/conversationRecords";
import type { CommandCall } from "../src/ipc/bridge";
import { LocalStateStore } from "../src/state/localStateStore";

const view = useContainer();

const ANSWERS: Record<string, unknown> = {
  auth_status: { state: "connected", userId: "u-1" },
  account_profile: { userId: "u-1", displayName: "Ada" },
  background_status: { running: false, activeDownloads: 0 },
  cache_inventory: { directory: "/cache", inventory: { jobCaches: [], sharedCaches: [], totalBytes: 0, unreadableEntries: 0 }, activeJobs: [], operation: null },
  network_get: { settings: { mode: "direct" }, effectiveProxy: null, source: "direct" },
  desktop_settings_get: { automaticUpdateChecks: false, autostart: false, lastUpdateCheck: null, updateConfigured: false, version: "1.0.0" },
  workspace_get: { directory: "/home/ada/maps", permission: "confirmEach", outputCrs: null },
  workspace_default: { directory: "/home/ada/Tellan Agent" },
  context_settings_get: { preferences: { contextWindowTokens: null, autoCompactPercent: 80 }, budgetCredits: null, limits: null },
  imagery_history_inspect: { workspaceBound: false, workspaceDirectory: null, workspaceAvailable: false, databasePath: "", actualDatabasePath: "", dataDirectoryRedirected: false, recoverablePlanIds: [] },
  plugins_list: {
    plugins: [
      { id: "p1", name: "roads", displayName: "Roads", version: "1.2.0", sha256: "a".repeat(64), skillIds: [], connectorIds: [], enabledSkills: 0, enabledConnectors: 0, hooksCount: 1, hooksReviewed: false, enabledHooks: 0 },
    ],
  },
  plugin_marketplaces_list: { marketplaces: [] },
  plugin_hooks_preview: { id: "p1", displayName: "Roads", sha256: "a".repeat(64), hooks: [], enabled: false, reviewed: false },
  download_telemetry_status: { enabled: false, acknowledged: true },
  agent_activity_status: { enabled: false, acknowledged: true },
};

async function mountWindow() {
  const calls: string[] = [];
  const call = (async (command: string, args: Record<string, unknown> = {}) => {
    calls.push(command);
    if (command === "document_attachment_add" && args.password === null) throw { code: "ATTACHMENT_PASSWORD_REQUIRED", message: "文档已加密" };
    if (command === "audio_attachment_add") return { id: "aud-1", conversationId: args.conversationId, name: args.name, kind: "audio" };
    if (command === "audio_attachment_draft") return { attachment: { id: args.id, kind: "audio" }, text: "tellan", untrustedContent: true };
    if (command in ANSWERS) return structuredClone(ANSWERS[command]);
    throw { code: "NOT_HERE", message: command };
  }) as CommandCall;
  localStorage.clear();
  const store = await LocalStateStore.open({ indexedDB: new IDBFactory(), storage: localStorage, events: window });
  await act(async () => view.root().render(<App store={store} language="en" desktop={true} call={call} />));
  await settle();
  return { store, calls };
}

const scope = () => view.container();
const click = async (text: string, within: ParentNode = scope()) => {
  await act(async () => buttonIn(within, text).click());
  await settle();
};
const fromMenu = async (item: string) => {
  await act(async () => scope().querySelector<HTMLButtonElement>(".account-menu-button")!.click());
  await click(item);
};
const dialogs = () => [...scope().querySelectorAll<HTMLElement>("[role=dialog]")].map((d) => d.getAttribute("aria-label"));
const conversationId = () => scope().querySelector<HTMLElement>(".conversation")!.dataset.conversationId!;

// Each dialog, and the user's way to it.
const DIALOGS: { dialog: string; title: string; open(store: LocalStateStore): Promise<void> }[] = [
  { dialog: "download cache", title: "Download cache", open: () => fromMenu("Download cache…") },
  { dialog: "background runtime", title: "Background runtime", open: () => fromMenu("Background runtime…") },
  { dialog: "language", title: "Language", open: () => fromMenu("Language…") },
  { dialog: "application settings", title: "Application settings", open: () => fromMenu("Application settings…") },
  { dialog: "conversation history", title: "Conversation history", open: () => click("Conversation history…") },
  { dialog: "context settings", title: "Context settings", open: () => click("Context…") },
  {
    dialog: "queued messages",
    title: "Queued messages",
    open: async (store) => {
      await act(async () => writeQueue(store, conversationId(), [{ clientRequestId: "q-1", text: "then zoom in" }]));
      await click("Queued messages (1)");
    },
  },
  {
    dialog: "plug-in automation",
    title: "Review automations",
    open: async () => {
      await click("Plug-ins");
      await click("Review automations", scope().querySelector(".plugin-list")!);
    },
  },
  { dialog: "history task recovery", title: "History task recovery", open: () => click("Recover history tasks…") },
  {
    dialog: "encrypted document reading",
    title: "Read an encrypted document",
    open: async () => {
      const input = scope().querySelector<HTMLInputElement>("[data-testid=attachment-input]")!;
      Object.defineProperty(input, "files", { value: [new File([new Uint8Array([37, 80, 68, 70])], "locked.pdf")], configurable: true });
      await act(async () => input.dispatchEvent(new Event("change", { bubbles: true })));
      await settle(60);
    },
  },
  { dialog: "workspace renaming and removal", title: "Workspaces", open: () => fromMenu("Workspaces…") },
  {
    dialog: "full workspace access",
    title: "Full workspace access",
    open: async () => {
      await fromMenu("Application settings…");
      const box = [...scope().querySelectorAll("label")].find((l) => l.textContent?.startsWith("Full workspace access"))!.querySelector("input")!;
      await act(async () => box.click());
    },
  },
  { dialog: "network and proxy", title: "Network and proxy", open: () => fromMenu("Network and proxy…") },
];

describe("the window's dialogs", () => {
  it.each(DIALOGS)("$dialog", async ({ title, open }) => {
    const { store } = await mountWindow();
    expect(dialogs()).toEqual([]);
    await open(store);
    expect(dialogs()).toContain(title);
    store.close();
  });

  // Local audio transcription: recordings come through the composer's own picker (its models
  // and preferences through the application settings' speech section); until one is picked the
  // window calls no speech command, and a transcribed one opens its transcript.
  it("local audio transcription", async () => {
    vi.stubGlobal("AudioContext", class {
      async decodeAudioData() {
        return { duration: 0.25 } as AudioBuffer;
      }
      async close() {}
    });
    vi.stubGlobal("OfflineAudioContext", class {
      destination = {};
      constructor(readonly channels: number, readonly frames: number) {}
      createBufferSource() {
        return { buffer: null, connect() {}, start() {} };
      }
      async startRendering() {
        const data = new Float32Array(this.frames);
        return { getChannelData: () => data };
      }
    });
    try {
      const { store, calls } = await mountWindow();
      const input = scope().querySelector<HTMLInputElement>("[data-testid=attachment-input]")!;
      expect(input.accept.split(",").filter((e) => /\.(wav|mp3|m4a|ogg|aac|flac|webm|opus)$/.test(e))).toHaveLength(8);
      expect(calls.filter((c) => c.startsWith("audio_"))).toEqual([]);
      Object.defineProperty(input, "files", { value: [new File([new Uint8Array([82, 73, 70, 70])], "visit.wav")], configurable: true });
      await act(async () => input.dispatchEvent(new Event("change", { bubbles: true })));
      // The file is read and decoded in turns of the event loop.
      for (let i = 0; i < 50 && !scope().querySelector(".composer-attachment-list [data-kind=audio]"); i++) await settle(10);
      expect(calls.filter((c) => c.startsWith("audio_"))).toEqual(["audio_attachment_add"]);
      await click("Transcript…");
      expect(dialogs()).toContain("Local audio transcription");
      store.close();
    } finally {
      vi.unstubAllGlobals();
    }
  });
});
