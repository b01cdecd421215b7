// What a turn shows in the conversation column over a program stand-in: the runtime's stages in
// the page's language, and the agent's question brought back after a reload and answered once.
import { act } from "react";
import { describe, expect, it } from "vitest";
import { memoryStore } from "./memoryStore";
import { buttonIn, settle, useContainer } from "./render";
import { ConversationView } from "../src/app/ConversationView";
import { writeChat } from "../src/app/conversationRecords";
import type { TurnEvent } from "../src/agent/turnStream";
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
