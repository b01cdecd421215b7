// The cards of the conversation over a program stand-in: a plan the agent makes waits under its
// message with what the user agrees to; approving it records the approval and starts the job
// once; declining a plan records nothing, declining a command or a download ends it cancelled;
// either way the agent is told, now or as the next turn; and the card's state comes back from
// its record after a reload.
import { act } from "react";
import { beforeEach, describe, expect, it } from "vitest";
import { memoryStore } from "./memoryStore";
import { buttonIn, settle, useContainer, waitFor } from "./render";
import { ConversationView } from "../src/app/ConversationView";
import { keptLines, type ToolLine } from "../src/conversation/toolLines";
import { chatHistory, PLAN_PRESENTATION_PREFIX, type PresentedWork, readChat, readPresentation, writeChat } from "../src/app/conversationRecords";
import type { TurnEvent } from "../src/agent/turnStream";
import type { CardMap } from "../src/conversation/cardContext";
import type { MapOverlays } from "../src/map/overlays";
import { NO_OVERLAYS } from "../src/map/overlays";
import { WAITING_POLL_MS } from "../src/conversation/followWork";
import { BackgroundCommandsPanel } from "../src/tasks/BackgroundCommandsPanel";
import { DataDownloadsPanel } from "../src/tasks/DataDownloadsPanel";
import { approveImageryPlan } from "../src/tasks/imageryApproval";

const { container, root } = useContainer();
const q = (selector: string) => container().querySelector<HTMLElement>(selector);

const PLAN_ID = `tool-${"a".repeat(64)}`;
const stored = {
  planId: PLAN_ID,
  plan: {
    spec: {
      schemaVersion: "0.1",
      kind: "imagery",
      sourceId: "loop",
      bounds: [116.3, 39.9, 116.4, 40.0],
      zoomLevels: [10, 11],
      outputFormats: ["geotiff", "mbtiles"],
      exportOptions: { targetCrs: "EPSG:3857" },
      outputDirectory: "/home/u/Tellan/run-7",
      limits: { maxTiles: 1000, maxDecodedRgbaBytes: 1 },
    },
    sourceName: "Loopback tiles",
    attribution: "© Loopback",
    license: "CC-BY 4.0",
    tileGrids: [{ zoom: 10, xMin: 842, yMin: 387, xMax: 843, yMax: 388, tileCount: 4 }],
    totalTiles: 12,
    decodedRgbaBytes: 3_145_728,
    requiredFreeDiskBytes: 52_428_800,
    expiresAt: "2099-01-01T00:00:00Z",
    planHash: "hash-7",
  },
};
// The plan view the agent's tool answers in a workspace that asks for each confirmation.
const planView = { planId: PLAN_ID, planHash: "hash-7", totalTiles: 12, permission: "confirmEach", requiresPlanConfirmation: true };
const job = { jobId: "job-1", planId: PLAN_ID, state: "downloading", createdAt: "2026-01-01T00:00:00Z" };

let cid = "";
beforeEach(() => {
  cid = crypto.randomUUID();
});

interface Options {
  permission?: "confirmEach" | "fullAccess";
  // Answers of the commands the test changes.
  answers?: Record<string, (args: Record<string, unknown>) => unknown>;
}

function program({ permission = "confirmEach", answers = {} }: Options = {}) {
  const calls: { command: string; args: Record<string, unknown> }[] = [];
  let emit: (event: TurnEvent) => void = () => undefined;
  let finishTurn: (value: unknown) => void = () => undefined;
  let workspace = { directory: "/home/u/Tellan", permission, outputCrs: null };
  let started: typeof job | null = null;
  const table: Record<string, (args: Record<string, unknown>) => unknown> = {
    desktop_runtime_capabilities: () => ({ conversationReconnect: true, conversationExecution: true }),
    codex_callback_claim: () => ({ state: "claimed" }),
    codex_turn: () => new Promise((resolve) => (finishTurn = resolve)),
    codex_run_reconnect: () => ({ status: "running", pendingCallbacks: [] }),
    workspace_get: () => workspace,
    workspace_set: (args) => (workspace = { ...workspace, permission: args.permission as typeof permission }),
    plans_get: (args) => (args.planId === PLAN_ID ? stored : null),
    jobs_for_plan: () => started,
    plans_free_space: () => ({ requiredBytes: 52_428_800, availableBytes: 10_737_418_240, sufficient: true }),
    approvals_grant: () => ({ approvalId: "ap-1" }),
    jobs_start: () => (started = job),
    jobs_start_auto: () => (started = job),
    jobs_get: () => started,
    jobs_events: () => [{ jobId: "job-1", seq: 1, occurredAt: "2026-01-01T00:00:01Z", state: "downloading", completedTiles: 5, totalTiles: 12 }],
    jobs_active: () => ["job-1"],
    ...answers,
  };
  const call = (async (command: string, args: Record<string, unknown> = {}) => {
    calls.push({ command, args });
    return table[command] ? table[command](args) : null;
  }) as never;
  const channel = (onMessage: (event: TurnEvent) => void) => {
    emit = onMessage;
    return { id: 1 };
  };
  const named = (command: string) => calls.filter((c) => c.command === command).map((c) => c.args);
  return { calls, call, channel, named, emit: (e: TurnEvent) => emit(e), finish: (v: unknown) => finishTurn(v) };
}

// The map the cards show their areas on, recording what they ask of it.
function map() {
  let overlays: MapOverlays = NO_OVERLAYS;
  const fitted: unknown[] = [];
  const shown: CardMap = { overlays: (update) => (overlays = update(overlays)), fit: (bounds) => fitted.push(bounds) };
  return { shown, fitted, overlays: () => overlays };
}

function mount(p: ReturnType<typeof program>, store: ReturnType<typeof memoryStore>, runTool: (e: TurnEvent) => Promise<unknown> = async () => null, cards = map()) {
  act(() =>
    root().render(<ConversationView language="en" call={p.call} store={store} conversationId={cid} channel={p.channel} runTool={runTool} map={cards.shown} />),
  );
  return cards;
}

function send(text: string) {
  const textarea = container().querySelector("textarea")!;
  act(() => {
    Object.getOwnPropertyDescriptor(HTMLTextAreaElement.prototype, "value")!.set!.call(textarea, text);
    textarea.dispatchEvent(new Event("input", { bubbles: true }));
  });
  act(() => buttonIn(container(), "Send").click());
}

const facts = (card: HTMLElement) => Object.fromEntries([...card.querySelectorAll<HTMLElement>("dd[data-fact]")].map((dd) => [dd.dataset.fact, dd.textContent]));

// A conversation whose earlier turn r0 made the plan; its card waits under r0's message.
function earlier(store: ReturnType<typeof memoryStore>, work: Partial<PresentedWork> = {}) {
  writeChat(store, cid, { messages: [{ id: "r0:q", role: "user", text: "Imagery of Haidian" }, { id: "r0", role: "assistant", text: "The plan waits for your approval." }] });
  store.setItem(PLAN_PRESENTATION_PREFIX + cid, JSON.stringify({ items: [{ kind: "plan", id: PLAN_ID, tool: "plan_imagery", runId: "r0", approval: true, ...work }] }));
}

describe("approval cards", () => {
  it("shows a plan the agent made under its message; Approve records the approval and starts the job once, tells the agent and follows the job", async () => {
    const store = memoryStore();
    const p = program();
    const cards = mount(p, store, async (e) => (e.tool === "plan_imagery" ? planView : null));
    await settle();
    send("Imagery of Haidian at levels 10-11");
    await settle();
    act(() => p.emit({ type: "tool", sequence: 1, requestId: "t1", callId: "c1", tool: "plan_imagery", arguments: { sourceId: "loop" } }));
    await settle();
    const card = q("[data-live] [data-testid=plan-card]")!;
    expect(card.dataset.state).toBe("waiting");
    expect(facts(card)).toEqual({
      area: "116.3000, 39.9000, 116.4000, 40.0000 Show on the map",
      source: "Loopback tiles",
      attribution: "© Loopback",
      licence: "CC-BY 4.0",
      tiles: "12",
      zoom: "10, 11",
      disk: "50.0 MiB (free on the disk: 10.0 GiB)",
      formats: "GeoTIFF, MBTiles",
      directory: "/home/u/Tellan/run-7",
      crs: "EPSG:3857",
    });
    act(() => q("[data-testid=plan-card-show-area]")!.click());
    expect(cards.overlays().plan).toEqual({ bounds: stored.plan.spec.bounds, grid: stored.plan.tileGrids[0] });
    expect(cards.fitted).toEqual([stored.plan.spec.bounds]);

    await act(async () => q("[data-testid=plan-card-approve]")!.click());
    await settle();
    const writes = p.calls.filter((c) => ["approvals_grant", "jobs_start", "jobs_start_auto"].includes(c.command));
    expect(writes).toEqual([
      { command: "approvals_grant", args: { conversationId: cid, planId: PLAN_ID, planHash: "hash-7" } },
      { command: "jobs_start", args: { planId: PLAN_ID, planHash: "hash-7", approvalId: "ap-1", idempotencyKey: expect.any(String), conversationId: cid } },
    ]);
    // The turn still runs: the decision joins it as the user's follow-up, naming plan and job.
    const [told] = p.named("codex_followup_send");
    expect(told.text).toContain(PLAN_ID);
    expect(told.text).toContain("job-1");
    expect(told.displayText).toBe("I approved the imagery plan on its card; its download has started.");
    expect(readPresentation(store, cid)[0].decision).toMatchObject({ answer: "approved", startedId: "job-1", told: true });
    await waitFor(() => q("[data-testid=plan-card] .job") !== null);
    expect(q("[data-testid=plan-card]")!.dataset.state).toBe("downloading");
    expect(q("[data-testid=plan-card] .job-progress small")!.textContent).toBe("5 / 12");
    expect(q("[data-testid=plan-card-approve]")).toBeNull();

    // The turn ends: the card stays under the agent's message.
    await act(async () => p.finish({ text: "Started." }));
    await settle();
    expect(q(`[data-message-id="${readChat(store, cid).messages.at(-1)!.id}"] [data-testid=plan-card]`)).not.toBeNull();
  });

  it("declined, records nothing in the program, says so, and the next turn starts from the decision", async () => {
    const store = memoryStore();
    earlier(store);
    const p = program();
    mount(p, store);
    await settle();
    const card = q('[data-message-id="r0"] [data-testid=plan-card]')!;
    expect(card.dataset.state).toBe("waiting");
    const before = p.calls.length;
    await act(async () => q("[data-testid=plan-card-decline]")!.click());
    await settle();
    const after = p.calls.slice(before).map((c) => c.command);
    expect(after.filter((c) => !["desktop_runtime_capabilities", "codex_turn", "codex_run_reconnect"].includes(c) && !c.startsWith("codex_"))).toEqual([]);
    expect(q("[data-testid=card-declined]")!.textContent).toBe("You declined this plan: no approval was recorded and nothing was downloaded.");
    const [turn] = p.named("codex_turn");
    expect(turn.input).toBe(`I declined the imagery plan ${PLAN_ID} on its card: nothing was approved or downloaded.`);
    // The conversation shows the user a sentence; the agent, and the history of later turns, keep the ids.
    expect(readChat(store, cid).messages.at(-1)).toMatchObject({ role: "user", text: "I declined the imagery plan on its card: nothing was approved or downloaded.", modelText: turn.input });
    expect(chatHistory(readChat(store, cid)).at(-1)).toEqual({ role: "user", content: turn.input });
    expect([...container().querySelectorAll("[data-role=user]")].at(-1)!.textContent).toBe("I declined the imagery plan on its card: nothing was approved or downloaded.");
    expect(readPresentation(store, cid)[0].decision).toMatchObject({ answer: "declined", told: true });
  });

  it.each([
    ["waits, after a reload, as it was left", undefined, "waiting", ["plan-card-approve", "plan-card-decline", "plan-card-edit"]],
    ["keeps a decline", { answer: "declined", at: "t", told: true }, "declined", []],
    ["follows the job it started", { answer: "approved", at: "t", startedId: "job-1", told: true }, "downloading", []],
    ["offers to tell the agent what it has not heard", { answer: "declined", at: "t", told: false }, "declined", ["card-tell-agent"]],
  ] as const)("a card %s", async (_, decision, state, buttons) => {
    const store = memoryStore();
    earlier(store, decision ? { decision } : {});
    const p = program({ answers: decision && "startedId" in decision ? { jobs_for_plan: () => job, jobs_get: () => job } : {} });
    mount(p, store);
    await waitFor(() => q("[data-testid=plan-card]")?.dataset.state === state);
    const shown = [...q("[data-testid=plan-card]")!.querySelectorAll<HTMLElement>("button[data-testid]")].map((b) => b.dataset.testid);
    expect(shown.filter((b) => b !== "plan-card-show-area")).toEqual(buttons);
  });

  it("tells the agent again a decision it could not hand over", async () => {
    const store = memoryStore();
    let refuse = true;
    const p = program({
      answers: {
        codex_followup_send: () => {
          if (refuse) throw { code: "CODEX_STREAM_STORAGE", message: "无法保存会话恢复记录" };
          return null;
        },
      },
    });
    mount(p, store, async () => planView);
    await settle();
    send("Plan it");
    await settle();
    act(() => p.emit({ type: "tool", sequence: 1, requestId: "t1", callId: "c1", tool: "plan_imagery", arguments: {} }));
    await settle();
    await act(async () => q("[data-testid=plan-card-decline]")!.click());
    await settle();
    expect(readPresentation(store, cid)[0].decision).toMatchObject({ answer: "declined", told: false });
    refuse = false;
    await act(async () => q("[data-testid=card-tell-agent]")!.click());
    await settle();
    expect(p.named("codex_followup_send")).toHaveLength(2);
    expect(readPresentation(store, cid)[0].decision).toMatchObject({ told: true });
    expect(q("[data-testid=card-tell-agent]")).toBeNull();
  });

  it("turns a start the workspace refused into the plan's card", async () => {
    const store = memoryStore();
    const p = program();
    mount(p, store, async (e) => {
      if (e.tool === "jobs_start") throw Object.assign(new Error("当前工作区要求确认下载计划"), { code: "APPROVAL_REQUIRED" });
      return null;
    });
    await settle();
    send("Start it");
    await settle();
    act(() => p.emit({ type: "tool", sequence: 1, requestId: "t1", callId: "c1", tool: "jobs_start", arguments: { planId: PLAN_ID } }));
    await settle();
    expect(readPresentation(store, cid)).toEqual([{ kind: "plan", id: PLAN_ID, tool: "jobs_start", approval: true, runId: expect.any(String) }]);
    expect(q("[data-live] [data-testid=plan-card]")!.dataset.state).toBe("waiting");
  });

  it("only names a plan that another answer mentions", async () => {
    const store = memoryStore();
    const p = program();
    mount(p, store, async () => ({ jobs: [{ jobId: "job-0", planId: PLAN_ID, state: "completed", workerActive: false }] }));
    await settle();
    send("What ran?");
    await settle();
    act(() => p.emit({ type: "tool", sequence: 1, requestId: "t1", callId: "c1", tool: "jobs_list", arguments: {} }));
    await settle();
    const entry = q(`[data-live] li[data-kind=plan][data-work-id="${PLAN_ID}"]`)!;
    expect(entry.textContent).toBe(`Imagery plan ${PLAN_ID}`);
    expect(q("[data-testid=plan-card]")).toBeNull();
    expect(p.named("plans_get")).toEqual([]);
  });

  it("shows the workspace's mode by name and changes it there; the card then starts the plan under full access", async () => {
    const store = memoryStore();
    earlier(store);
    const p = program();
    mount(p, store);
    await settle();
    const mode = () => q("[data-testid=permission-mode]")!;
    expect(mode().querySelector("[aria-checked=true]")!.textContent).toBe("Confirm each");
    await act(async () => buttonIn(mode(), "Full access").click());
    // Asked first, naming the folder it opens.
    expect(mode().querySelector("[role=dialog] code")!.textContent).toBe("/home/u/Tellan");
    expect(p.named("workspace_set")).toEqual([]);
    await act(async () => buttonIn(mode(), "Allow full access").click());
    await settle();
    expect(p.named("workspace_set")).toEqual([{ conversationId: cid, directory: "/home/u/Tellan", permission: "fullAccess" }]);
    expect(mode().dataset.permission).toBe("fullAccess");
    await act(async () => q("[data-testid=plan-card-approve]")!.click());
    await settle();
    expect(p.calls.filter((c) => ["approvals_grant", "jobs_start", "jobs_start_auto"].includes(c.command)).map((c) => c.command)).toEqual(["jobs_start_auto"]);
  });
});

const dataTask = {
  id: "d-1",
  kind: "online",
  title: "Rivers",
  status: "pending",
  planHash: "dh-1",
  outputDir: "/home/u/Tellan/rivers-1",
  progress: { phase: "pending", completed: 0, total: 0, bytes: 0 },
  request: { kind: "online", spec: { sourceUrl: "https://wfs.example/ows", layer: "rivers", bounds: [1, 2, 3, 4], outputs: ["gpkg"], maxFeatures: 500 } },
};
const command = {
  id: "cmd-1",
  conversationId: "",
  title: "Count rows",
  command: ["wc", "-l", "rivers.csv"],
  workspace: "/home/u/Tellan",
  cwd: "/home/u/Tellan",
  timeoutMs: 60_000,
  planHash: "ch-1",
  executionMode: "direct",
  status: "planned",
  createdAt: "",
  startedAt: null,
  finishedAt: null,
  exitCode: null,
  outputTruncated: false,
  error: null,
};

interface OtherCard {
  kind: "dataDownload" | "command";
  testId: string;
  read: Record<string, () => unknown>;
  facts: Record<string, string>;
  start: [string, Record<string, unknown>];
  told: string;
}

describe("cards of the other work the workspace holds for the user", () => {
  it.each<OtherCard>([
    {
      kind: "dataDownload",
      testId: "data-card",
      read: { data_download_get: () => dataTask },
      facts: { kind: "Online features", source: "https://wfs.example/ows · rivers", area: "1.0000, 2.0000, 3.0000, 4.0000", estimate: "At most 500 features", formats: "GeoPackage", directory: "/home/u/Tellan/rivers-1" },
      start: ["data_download_start", { conversationId: "", taskId: "d-1", planHash: "dh-1", expectedStatus: "pending", confirmed: true }],
      told: "I approved the data download d-1 on its card and it has started. Follow it and tell me the folder of the results when it is done.",
    },
    {
      kind: "command",
      testId: "command-card",
      read: { background_command_get: () => command },
      facts: { command: "wc -l rivers.csv", cwd: "/home/u/Tellan", timeout: "60 s" },
      start: ["background_command_start", { conversationId: "", commandId: "cmd-1", planHash: "ch-1", confirmed: true }],
      told: "I confirmed the background command cmd-1 on its card and it has started.",
    },
  ])("$kind: its facts, then approve starts it as the user's confirmation and the agent hears of it", async ({ kind, testId, read, facts: expected, start, told }) => {
    const store = memoryStore();
    const id = kind === "command" ? "cmd-1" : "d-1";
    writeChat(store, cid, { messages: [{ id: "r0", role: "assistant", text: "Waiting for you." }] });
    store.setItem(PLAN_PRESENTATION_PREFIX + cid, JSON.stringify({ items: [{ kind, id, tool: "t", runId: "r0", approval: true }] }));
    const p = program({ answers: { ...read, data_download_start: () => ({ ...dataTask, status: "queued" }), background_command_start: () => ({ ...command, status: "running" }) } });
    mount(p, store);
    await waitFor(() => q(`[data-testid=${testId}]`)?.dataset.state === "waiting");
    expect(facts(q(`[data-testid=${testId}]`)!)).toMatchObject(expected);
    await act(async () => q(`[data-testid=${testId}-approve]`)!.click());
    await settle();
    const [name, args] = start;
    expect(p.named(name)).toEqual([{ ...args, conversationId: cid }]);
    expect(p.named("codex_turn")[0].input).toBe(told);
  });

  it.each([
    ["dataDownload", "d-1", "data-card", "data_download_plan", "data_download_cancel", "Online features · Cancelled", "Waiting for approval", "You declined this download: it was cancelled and nothing was downloaded.", "data download: "],
    ["command", "cmd-1", "command-card", "background_command_prepare", "background_command_stop", "Cancelled", "Awaiting confirmation", "You declined this command: it did not run.", "background command: "],
  ] as const)("%s declined: its record ends cancelled, and the card, its tool line, the panel row and the heading read that one state", async (kind, id, testId, tool, ending, row, waitingText, text, workName) => {
    const work = heldWork();
    const p = program({ answers: work.answers });
    // The agent's call that made the work, as its line was kept: its answer said the work waits.
    const answer = kind === "command" ? { command: { ...command }, confirmationRequired: true } : { ...dataTask, requiresConfirmation: true };
    const headings: (string | null)[] = [];
    waitingBeside(kind, id, p, memoryStore(), { made: { id: "l1", tool, state: "done", result: answer }, onCommands: (state) => void headings.push(state) });
    const card = () => q(`[data-testid=${testId}]`)!;
    const line = () => q("[data-testid=tool-line] .tool-line-summary")?.textContent ?? "";
    await waitFor(() => card()?.dataset.state === "waiting");
    // The line's state is its work's, named by the work.
    expect(line()).toBe(workName + waitingText);
    await act(async () => q(`[data-testid=${testId}-decline]`)!.click());
    await settle();
    // One call that ends the work only while it still waits.
    expect(p.named(ending)).toEqual([{ conversationId: cid, ...(kind === "command" ? { commandId: id, expectedStatus: "planned" } : { taskId: id, expectedStatus: "pending" }) }]);
    expect(q("[data-testid=card-declined]")!.textContent).toBe(text);
    expect(card().textContent).not.toContain(waitingText);
    expect(card().textContent).not.toContain("This waits for your approval.");
    expect(line()).toBe(`${workName}Cancelled`);
    const listed = q(kind === "command" ? `[data-command-id=${id}]` : `[data-task-id=${id}]`)!;
    expect(listed.dataset.state).toBe("cancelled");
    expect(listed.textContent).toContain(row);
    expect(listed.textContent).not.toContain(waitingText);
    if (kind === "command") expect(headings.at(-1)).toBe("Cancelled 1");
    expect(p.named("codex_turn")).toHaveLength(1);
  });

  it.each([
    ["dataDownload", "d-1", "data-card", "data_download_cancel", (held: ReturnType<typeof heldWork>["held"]) => (held.task = { ...held.task, status: "queued" }), "queued"],
    ["command", "cmd-1", "command-card", "background_command_stop", (held: ReturnType<typeof heldWork>["held"]) => (held.command = { ...held.command, status: "running" }), "running"],
  ] as const)("%s: Decline on a card whose work another view started meanwhile ends nothing and records no decline", async (kind, id, testId, ending, startQuietly, started) => {
    const { work, p } = await waitingCard(kind, id, testId);
    startQuietly(work.held);
    await act(async () => q(`[data-testid=${testId}-decline]`)!.click());
    await settle();
    expect(p.named(ending)).toEqual([]);
    expect(p.named("codex_turn")).toEqual([]);
    expect(q(`[data-testid=${testId}]`)!.dataset.state).toBe(started);
    expect(q("[data-testid=card-declined]")).toBeNull();
  });

  // The other view acts between the card's own read and its call: the program refuses the
  // card's call (a command's start answers it cancelled), and the card reads the work again,
  // says why and tells the agent nothing.
  it.each([
    ["dataDownload", "decline", "d-1", "data-card", "queued", "The task no longer waits for confirmation; see the state it has now. (DATA_TASK_STATE)"],
    ["command", "decline", "cmd-1", "command-card", "running", "The command no longer waits for confirmation; see the state it has now. (COMMAND_STATE_CHANGED)"],
    ["dataDownload", "approve", "d-1", "data-card", "cancelled", "The task no longer waits for confirmation; see the state it has now. (DATA_TASK_STATE)"],
    ["command", "approve", "cmd-1", "command-card", "cancelled", "The command was cancelled and will not run; have it prepared again to run it."],
  ] as const)("%s: %s refused by the program as the work moved meanwhile reads the work again and says so", async (kind, button, id, testId, moved, said) => {
    const { work, p } = await waitingCard(kind, id, testId);
    work.moveAfterNextRead(moved);
    await act(async () => q(`[data-testid=${testId}-${button}]`)!.click());
    await settle();
    const card = q(`[data-testid=${testId}]`)!;
    expect(card.dataset.state).toBe(moved);
    expect(card.querySelector("[role=alert]")?.textContent).toBe(said);
    expect(q("[data-testid=card-declined]")).toBeNull();
    expect(p.named("codex_turn")).toEqual([]);
  });
});

// Cancelled where the page did not hear it (another window, the agent's runtime): whichever view
// finds it first, on the user's press or on its own read, the other shows it at once, and the
// press says the command will not run where it was pressed.
describe("a command cancelled where the page did not hear it", () => {
  const sentence = "The command was cancelled and will not run; have it prepared again to run it.";
  const panel = () => q("section[aria-label='Background commands']")!;
  it.each([
    ["Confirm and run on its card", () => act(async () => q("[data-testid=command-card-approve]")!.click()), [["card", sentence]]],
    ["Confirm and run in the tasks panel", () => act(async () => buttonIn(panel(), "Confirm and run").click()), [["row", sentence]]],
    ["the card's own read", () => waitFor(() => q("[data-testid=command-card]")?.dataset.state === "cancelled", WAITING_POLL_MS * 3), []],
  ] as const)("%s: the card and the panel's row read it cancelled, with nothing left to confirm", async (_, find, said) => {
    const headings: (string | null)[] = [];
    const work = heldWork();
    const p = program({ answers: work.answers });
    waitingBeside("command", "cmd-1", p, memoryStore(), { onCommands: (state) => void headings.push(state) });
    await waitFor(() => q("[data-testid=command-card]")?.dataset.state === "waiting" && q("[data-command-id=cmd-1]") !== null);
    work.held.command = { ...work.held.command, status: "cancelled" };
    await find();
    // No timer has run since: each view heard the other.
    await settle();
    const card = q("[data-testid=command-card]")!;
    const row = q("[data-command-id=cmd-1]")!;
    expect([card.dataset.state, row.dataset.state]).toEqual(["cancelled", "cancelled"]);
    expect(q("[data-testid=command-card-approve]")).toBeNull();
    expect([...panel().querySelectorAll("button")].map((b) => b.textContent)).toEqual([]);
    expect(headings.at(-1)).toBe("Cancelled 1");
    const place = (e: Element) => (e.closest("[data-testid=command-card]") ? "card" : e.closest("[data-command-id]") ? "row" : "elsewhere");
    expect([...container().querySelectorAll("[role=alert]")].map((e) => [place(e), e.textContent])).toEqual(said);
    // Nothing was started, and the agent hears of no decision.
    expect(p.named("codex_turn")).toEqual([]);
    expect(work.held.command.status).toBe("cancelled");
  });
});

// The work of each kind as the program holds it: whoever starts it, the card, the tasks panel
// or a schedule, changes the one record the card reads.
function heldWork() {
  const held = { task: { ...dataTask }, command: { ...command }, job: null as typeof job | null };
  // A status another view gives the work right after the card's next read of it.
  let moved: string | null = null;
  const read = <T extends { status: string }>(now: T, move: (status: string) => void) => {
    if (moved) move(moved);
    moved = null;
    return now;
  };
  // As the program does: a call that names the status it expects is refused once it differs.
  const expecting = (args: Record<string, unknown>, status: string, refusal: { code: string; message: string }) => {
    if (typeof args.expectedStatus === "string" && args.expectedStatus !== status) throw refusal;
  };
  const taskMoved = { code: "DATA_TASK_STATE", message: "任务已不在等待确认，请查看它现在的状态" };
  const answers: Record<string, (args: Record<string, unknown>) => unknown> = {
    data_download_get: () => read(held.task, (status) => (held.task = { ...held.task, status })),
    data_download_list: () => [held.task],
    data_download_start: (args) => {
      expecting(args, held.task.status, taskMoved);
      return (held.task = { ...held.task, status: "queued" });
    },
    background_command_get: () => read(held.command, (status) => (held.command = { ...held.command, status })),
    background_command_list: () => ({ commands: [held.command], total: 1, nextOffset: null }),
    // One that no longer waits is answered as it is.
    background_command_start: () => {
      if (held.command.status !== "planned") return held.command;
      return (held.command = { ...held.command, status: "running" });
    },
    // A planned command's stop cancels it; a started one is asked to stop.
    background_command_stop: (args) => {
      expecting(args, held.command.status, { code: "COMMAND_STATE_CHANGED", message: "命令已不在等待确认，请查看它现在的状态" });
      return (held.command = { ...held.command, status: held.command.status === "planned" ? "cancelled" : "stopping" });
    },
    data_download_cancel: (args) => {
      expecting(args, held.task.status, taskMoved);
      return (held.task = { ...held.task, status: "cancelled" });
    },
    jobs_for_plan: () => held.job,
    jobs_get: () => held.job,
    jobs_start: () => (held.job = job),
  };
  return { held, answers, moveAfterNextRead: (status: string) => void (moved = status) };
}

interface Followed {
  kind: "plan" | "dataDownload" | "command";
  id: string;
  testId: string;
  // The commands that start the work.
  starts: string[];
  started: string;
  // Started elsewhere, without a word to the page (a schedule, another window).
  startQuietly(held: ReturnType<typeof heldWork>["held"]): void;
  // Started by the user in the tasks panel (the planner for a plan).
  startInPanel(p: ReturnType<typeof program>): Promise<unknown>;
}
const FOLLOWED: Followed[] = [
  {
    kind: "dataDownload",
    id: "d-1",
    testId: "data-card",
    starts: ["data_download_start", "data_download_start_auto"],
    started: "queued",
    startQuietly: (held) => (held.task = { ...held.task, status: "queued" }),
    startInPanel: async () => buttonIn(q("section[aria-label='Data downloads']")!, "Approve and start").click(),
  },
  {
    kind: "command",
    id: "cmd-1",
    testId: "command-card",
    starts: ["background_command_start"],
    started: "running",
    startQuietly: (held) => (held.command = { ...held.command, status: "running" }),
    startInPanel: async () => buttonIn(q("section[aria-label='Background commands']")!, "Confirm and run").click(),
  },
  {
    kind: "plan",
    id: PLAN_ID,
    testId: "plan-card",
    starts: ["approvals_grant", "jobs_start", "jobs_start_auto"],
    started: "downloading",
    startQuietly: (held) => (held.job = job),
    startInPanel: (p) => approveImageryPlan(p.call, cid, stored as never, "confirmEach"),
  },
];

// The conversation whose earlier turn left the work waiting on its card, beside the tasks panel;
// `made`: the line of the call that made it, as the turn kept it; `onCommands`: the commands
// section's heading as the panel tells it.
function waitingBeside(
  kind: Followed["kind"],
  id: string,
  p: ReturnType<typeof program>,
  store: ReturnType<typeof memoryStore>,
  { made, onCommands }: { made?: ToolLine; onCommands?: (state: string | null) => void } = {},
) {
  writeChat(store, cid, { messages: [{ id: "r0", role: "assistant", text: "Waiting for you.", ...(made ? { tools: keptLines([made]) } : {}) }] });
  store.setItem(PLAN_PRESENTATION_PREFIX + cid, JSON.stringify({ items: [{ kind, id, tool: made?.tool ?? "t", runId: "r0", approval: true }] }));
  act(() =>
    root().render(
      <>
        <ConversationView language="en" call={p.call} store={store} conversationId={cid} channel={p.channel} runTool={async () => null} />
        <DataDownloadsPanel language="en" call={p.call} conversationId={cid} />
        <BackgroundCommandsPanel language="en" call={p.call} conversationId={cid} onState={onCommands} />
      </>,
    ),
  );
}

// A fresh conversation whose card waits for the user, over work the program holds.
async function waitingCard(kind: Followed["kind"], id: string, testId: string) {
  const work = heldWork();
  const p = program({ answers: work.answers });
  waitingBeside(kind, id, p, memoryStore());
  await waitFor(() => q(`[data-testid=${testId}]`)?.dataset.state === "waiting");
  return { work, p };
}

describe("a card follows its work wherever it was approved", () => {
  const starts = (p: ReturnType<typeof program>, names: string[]) => p.calls.filter((c) => names.includes(c.command)).length;

  it.each(FOLLOWED)("$kind: approved in the tasks panel, the card shows it started at once, with nothing left to approve", async ({ kind, id, testId, starts: names, started, startInPanel }) => {
    const { p } = await waitingCard(kind, id, testId);
    expect(q(`[data-testid=${testId}]`)!.textContent).toContain("This waits for your approval.");
    await act(async () => void (await startInPanel(p)));
    // No timer has run: the card heard the panel.
    await settle();
    expect(q(`[data-testid=${testId}]`)!.dataset.state).toBe(started);
    expect(q(`[data-testid=${testId}]`)!.textContent).not.toContain("This waits for your approval.");
    expect(q(`[data-testid=${testId}-approve]`)).toBeNull();
    expect(starts(p, names)).toBe(kind === "plan" ? 2 : 1);
    // The card's own decision was not made, so the agent is not told of one.
    expect(p.named("codex_turn")).toEqual([]);
  });

  it.each(FOLLOWED)("$kind: started where the page does not hear it, the card reads it on its own", async ({ kind, id, testId, started, startQuietly }) => {
    const { work } = await waitingCard(kind, id, testId);
    startQuietly(work.held);
    await waitFor(() => q(`[data-testid=${testId}]`)?.dataset.state === started, WAITING_POLL_MS * 3);
  });

  it.each(FOLLOWED)("$kind: Approve on a card whose work already started, and a second click, start nothing twice", async ({ kind, id, testId, starts: names, started, startQuietly }) => {
    const { p } = await waitingCard(kind, id, testId);
    // Two clicks before the card has drawn again.
    const approve = q(`[data-testid=${testId}-approve]`)!;
    await act(async () => {
      approve.click();
      approve.click();
    });
    await settle();
    expect(starts(p, names)).toBe(kind === "plan" ? 2 : 1);
    expect(p.named("codex_turn")).toHaveLength(1);

    // Another card of the same kind, whose work the panel of another window started meanwhile.
    act(() => root().render(<></>));
    const { work: other, p: q2 } = await waitingCard(kind, id, testId);
    startQuietly(other.held);
    await act(async () => q(`[data-testid=${testId}-approve]`)!.click());
    await settle();
    expect(starts(q2, names)).toBe(0);
    expect(q2.named("codex_turn")).toEqual([]);
    expect(q(`[data-testid=${testId}]`)!.dataset.state).toBe(started);
  });
});
