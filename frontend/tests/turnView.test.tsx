// What a turn shows in the conversation column over a program stand-in: the runtime's stages in
// the page's language, and the agent's question brought back after a reload and answered once.
import { act } from "react";
import { describe, expect, it } from "vitest";
import { memoryStore } from "./memoryStore";
import { buttonIn, settle, useContainer } from "./render";
import { ConversationView } from "../src/app/ConversationView";
import { writeChat } from "../src/app/conversationRecords";
import type { TurnEvent } from "../src/agent/turnStream";
import { applyTurnEvent, EMPTY_TURN_VIEW } from "../src/agent/turnView";
import type { Language } from "../src/i18n";

const { container, root } = useContainer();

// The column over a conversation whose run r9 an earlier page load left running, with the
// callbacks the run still waits for.
async function reloaded(language: Language, pendingCallbacks: TurnEvent[] = [], lastSequence = 0) {
  const calls: { command: string; args: Record<string, unknown> }[] = [];
  let emit: (event: TurnEvent) => void = () => undefined;
  const call = (async (command: string, args: Record<string, unknown> = {}) => {
    calls.push({ command, args });
    if (command === "desktop_runtime_capabilities") return { conversationReconnect: true, conversationExecution: true };
    if (command === "codex_callback_claim") return { state: "claimed" };
    if (command === "codex_run_reconnect") return { status: "running", pendingCallbacks };
    return null;
  }) as never;
  const channel = (onMessage: (event: TurnEvent) => void) => {
    emit = onMessage;
    return { id: 1 };
  };
  const cid = crypto.randomUUID();
  const store = memoryStore();
  writeChat(store, cid, { messages: [{ id: "q", role: "user", text: "Fetch Beijing imagery" }], run: { runId: "r9", lastSequence } });
  act(() => root().render(<ConversationView language={language} call={call} store={store} conversationId={cid} channel={channel} runTool={async () => null} />));
  await settle();
  return { calls, emit: (event: TurnEvent) => act(() => emit(event)) };
}

describe("a turn in the conversation", () => {
  it.each([
    { language: "en" as const, stage: "starting", shown: "Connecting to the agent runtime…" },
    { language: "zh-CN" as const, stage: "starting", shown: "正在连接智能体引擎…" },
    { language: "en" as const, stage: "backgroundWaiting", shown: "Waiting for the local work to finish…" },
    { language: "en" as const, stage: "somethingNew", shown: "Working…" },
    { language: "zh-CN" as const, stage: "somethingNew", shown: "正在核对成果…" },
  ])("the stage $stage reads in $language", async ({ language, stage, shown }) => {
    const { emit } = await reloaded(language);
    emit({ type: "stage", sequence: 1, stage, message: stage === "somethingNew" ? "正在核对成果…" : "正在连接 Codex 引擎…" });
    await settle();
    expect(container().querySelector("[data-live] .conversation-stage")?.textContent).toBe(shown);
  });

  const stage = (name: string): TurnEvent => ({ type: "stage", stage: name, message: "…" });
  const toolItem = (method: string): TurnEvent => ({ type: "event", method, params: { item: { type: "dynamicToolCall", id: "c1", tool: "jobs_get", arguments: {} } } });
  const askUser: TurnEvent = { type: "tool", requestId: "a1", tool: "ask_user", arguments: { questions: [] } };
  it.each<[string, TurnEvent[], string | null]>([
    ["the context being prepared", [stage("starting"), stage("restoring")], "restoring"],
    // What the run says of itself does not move the turn on.
    [
      "the run's heartbeat, facts and spending",
      [stage("restoring"), { type: "heartbeat" }, { type: "capabilities", capabilities: {} }, { type: "thread", threadId: "t" }, { type: "inventory" }, { type: "spending" }, { type: "event", method: "thread/tokenUsage/updated", params: {} }],
      "restoring",
    ],
    ["the model asked", [stage("restoring"), { type: "model", generationId: "g1" }], null],
    ["the agent's question waiting for the user", [stage("restoring"), askUser], null],
    ["a request for the user's input", [stage("restoring"), { type: "request", requestId: "r1", method: "item/tool/requestUserInput", params: {} }], null],
    ["a tool called", [stage("restoring"), { type: "tool", requestId: "t1", tool: "jobs_get", arguments: {} }, toolItem("item/started")], null],
    ["the agent's text", [stage("restoring"), { type: "event", method: "item/agentMessage/delta", params: { itemId: "m", delta: "OK" } }], null],
    // A wait for local work starts inside a tool's call and ends with it.
    ["a wait for local work", [stage("restoring"), toolItem("item/started"), stage("backgroundWaiting"), { type: "heartbeat" }], "backgroundWaiting"],
    ["a wait for local work that ended", [stage("backgroundWaiting"), toolItem("item/completed")], null],
  ])("the stage after %s", (_, events, shown) => {
    expect(events.reduce(applyTurnEvent, EMPTY_TURN_VIEW).stage?.stage ?? null).toBe(shown);
  });

  it.each(["en", "zh-CN"] as const)("the stage line leaves the column in %s once the agent's question waits for the user", async (language) => {
    const { emit } = await reloaded(language);
    const shownStage = () => container().querySelector("[data-live] .conversation-stage")?.textContent ?? null;
    emit({ ...stage("restoring"), sequence: 1 });
    await settle();
    expect(shownStage()).toBe(language === "en" ? "Preparing the conversation's context…" : "正在准备会话上下文…");
    emit({ ...askUser, runId: "r9", sequence: 2, arguments: { questions: [{ id: "f", header: "F", question: "Which format?", options: [] }] } });
    await settle();
    expect(container().querySelector("[data-tool=ask_user]")?.textContent).toContain("Which format?");
    expect(shownStage()).toBeNull();
  });

  it("a question shown before a reload is shown again, and its answer reaches the run once", async () => {
    const questions = [{ id: "crs", header: "CRS", question: "Which output CRS?", options: [{ label: "EPSG:4326", description: "WGS 84" }, { label: "EPSG:3857", description: "Web Mercator" }] }];
    const asked = { type: "tool", runId: "r9", requestId: "a1", callId: "c1", tool: "ask_user", arguments: { questions } };
    // The earlier load had the run's events up to the question.
    const { calls, emit } = await reloaded("en", [asked], 2);
    const card = () => container().querySelector<HTMLElement>("[data-tool=ask_user]");
    expect(card()?.textContent).toContain("Which output CRS?");
    // The stored events replayed to the view do not bring it a second time.
    emit({ type: "event", sequence: 1, method: "item/agentMessage/delta", params: { itemId: "i", delta: "Which CRS?" } });
    emit({ ...asked, sequence: 2 });
    await settle();
    expect(container().querySelectorAll("[data-tool=ask_user]")).toHaveLength(1);

    act(() => card()!.querySelector<HTMLInputElement>("input[value='EPSG:4326']")!.click());
    act(() => buttonIn(card()!, "Submit").click());
    await settle();
    expect(card()).toBeNull();
    expect(calls.filter((c) => c.command === "codex_command").map((c) => c.args.command)).toEqual([
      { type: "response", requestId: "a1", value: { answers: [{ id: "crs", answer: "EPSG:4326" }], answeredBy: "user" } },
    ]);
    expect(calls.filter((c) => c.command === "codex_callback_claim")).toHaveLength(1);
  });
});
