// The conversation column over a program stand-in: a whole turn with a tool and an approval,
// and a turn resumed after a reload.
import { act } from "react";
import { createRoot } from "react-dom/client";
import { beforeEach, describe, expect, it, vi } from "vitest";
import { memoryStore } from "./memoryStore";
import { ConversationView, SPENDING_EVENT } from "../src/app/ConversationView";
import { readChat, readPendingGeneration, readPresentation, readQueue, setPendingGeneration, writeChat, writeQueue } from "../src/app/conversationRecords";
import { PAYMENT_OPEN_EVENT } from "../src/views/AccountPages";
import { changeComposer } from "../src/app/composerDraft";
import type { TurnEvent } from "../src/agent/turnStream";
import { buttonIn, settle, useContainer } from "./render";

const { container, root } = useContainer();

// A turn left running stays live in the page; each test has a conversation of its own.
let cid = "";
beforeEach(() => {
  cid = crypto.randomUUID();
});


// `holdReconnect`: codex_run_reconnect answers only on `answerReconnect`, as the program does
// after sending the events it had stored.
function program(generationState = "completed", holdReconnect = false) {
  const calls: { command: string; args: Record<string, unknown> }[] = [];
  let emit: (event: TurnEvent) => void = () => undefined;
  let finishTurn: (value: unknown) => void = () => undefined;
  let answerReconnect: (value: unknown) => void = () => undefined;
  const call = (async (command: string, args: Record<string, unknown> = {}) => {
    calls.push({ command, args });
    if (command === "desktop_runtime_capabilities") return { conversationReconnect: true, conversationExecution: true };
    if (command === "codex_callback_claim") return { state: "claimed" };
    if (command === "agent_generation_get") return { generationId: args.generationId, state: generationState };
    if (command === "codex_turn") return new Promise((resolve) => (finishTurn = resolve));
    if (command === "codex_run_reconnect")
      return holdReconnect ? new Promise((resolve) => (answerReconnect = resolve)) : { status: "running", pendingCallbacks: [] };
    if (command === "codex_followup_send" && args.text === "fail") throw { code: "CODEX_STREAM_STORAGE", message: "无法保存会话恢复记录" };
    return null;
  }) as never;
  const channel = (onMessage: (event: TurnEvent) => void) => {
    emit = onMessage;
    return { id: 1 };
  };
  return { calls, call, channel, emit: (e: TurnEvent) => emit(e), finish: (v: unknown) => finishTurn(v), answerReconnect: (v: unknown) => answerReconnect(v) };
}

function type(text: string) {
  const textarea = container().querySelector("textarea")!;
  act(() => {
    const set = Object.getOwnPropertyDescriptor(HTMLTextAreaElement.prototype, "value")!.set!;
    set.call(textarea, text);
    textarea.dispatchEvent(new Event("input", { bubbles: true }));
  });
}

// The column mounted over a conversation whose run r9 an earlier page load left running.
async function resumed(
  lastSequence: number,
  prepare: (store: ReturnType<typeof memoryStore>) => void = () => undefined,
  generationState = "completed",
  holdReconnect = false,
) {
  const store = memoryStore();
  writeChat(store, cid, { messages: [{ id: "q", role: "user", text: "hi" }], run: { runId: "r9", lastSequence } });
  prepare(store);
  const p = program(generationState, holdReconnect);
  act(() =>
    root().render(<ConversationView language="en" call={p.call} store={store} conversationId={cid} channel={p.channel} runTool={async () => null} />),
  );
  await settle();
  return { store, p };
}

const button = (text: string) => [...container().querySelectorAll("button")].find((b) => b.textContent === text)!;

describe("conversation column", () => {
  it("opens at its latest message and follows what arrives while it stands at its end, whatever scrolled it there; scrolled up, it stays", async () => {
    const store = memoryStore();
    writeChat(store, cid, { messages: Array.from({ length: 30 }, (_, i) => ({ id: `m${i}`, role: i % 2 ? ("assistant" as const) : ("user" as const), text: `message ${i}` })) });
    // The column the conversation scrolls in, as tall as its content says.
    let height = 5000;
    const column = document.createElement("div");
    column.style.overflowY = "auto";
    Object.defineProperty(column, "scrollHeight", { get: () => height });
    container().append(column);
    const observers: (() => void)[] = [];
    // What each observer watches, to tell the column's own resizing.
    const watched: [Element, () => void][] = [];
    vi.stubGlobal("ResizeObserver", class {
      constructor(private grown: () => void) { observers.push(grown); }
      observe(target: Element) { watched.push([target, this.grown]); }
      disconnect() {
        observers.splice(observers.indexOf(this.grown), 1);
        watched.splice(0, watched.length, ...watched.filter(([, grown]) => grown !== this.grown));
      }
    });
    try {
      const p = program();
      let columnRoot = createRoot(column);
      act(() => columnRoot.render(<ConversationView language="en" call={p.call} store={store} conversationId={cid} channel={p.channel} runTool={async () => null} />));
      await settle();
      expect(column.scrollTop).toBe(5000);
      // Cards read their work and the conversation grows: still at its end.
      height = 6200;
      act(() => observers.forEach((grown) => grown()));
      expect(column.scrollTop).toBe(6200);
      // A notice shows above the column, which gets shorter: its end lies further on, and the
      // column is resized while the conversation is not.
      height = 6267;
      act(() => watched.filter(([target]) => target === column).forEach(([, resized]) => resized()));
      expect(column.scrollTop).toBe(6267);
      // Scrolled away from its end (a scroll bar, a control brought into view): the place stays.
      column.scrollTop = 300;
      column.dispatchEvent(new Event("scroll"));
      height = 7000;
      act(() => observers.forEach((grown) => grown()));
      expect(column.scrollTop).toBe(300);

      // Back at its end by the user's own scroll: it follows again.
      column.scrollTop = 7000;
      column.dispatchEvent(new Event("scroll"));
      height = 7300;
      act(() => observers.forEach((grown) => grown()));
      expect(column.scrollTop).toBe(7300);
      act(() => columnRoot.unmount());

      // Opened again, and the user works with the wheel: turned up, the place is theirs before
      // its scroll arrives and after; turned back down to the end, it follows.
      act(() => (columnRoot = createRoot(column)).render(<ConversationView language="en" call={p.call} store={store} conversationId={cid} channel={p.channel} runTool={async () => null} />));
      await settle();
      expect(column.scrollTop).toBe(7300);
      const grows = (to: number) => {
        height = to;
        act(() => observers.forEach((grown) => grown()));
      };
      // The wheel's event, what grows before its scroll arrives, and the scroll.
      const wheel = (deltaY: number, to: number, meanwhile = height) => {
        column.dispatchEvent(new WheelEvent("wheel", { deltaY }));
        grows(meanwhile);
        column.scrollTop = to;
        column.dispatchEvent(new Event("scroll"));
      };
      wheel(-400, 6900, 7350);
      expect(column.scrollTop).toBe(6900);
      grows(7600);
      expect(column.scrollTop).toBe(6900);
      wheel(400, 7600);
      grows(8000);
      expect(column.scrollTop).toBe(8000);
      // Typing and clicking in the composer, at the column's foot, leave it following.
      for (const name of ["keydown", "pointerdown", "touchstart"]) column.dispatchEvent(new Event(name));
      grows(8200);
      expect(column.scrollTop).toBe(8200);
      // A box of its own inside a message takes a wheel it can scroll up with: the column stays.
      const inner = document.createElement("div");
      inner.style.overflowY = "auto";
      column.querySelector(".conversation-messages > li")!.append(inner);
      inner.scrollTop = 40;
      inner.dispatchEvent(new WheelEvent("wheel", { deltaY: -100, bubbles: true }));
      grows(8250);
      expect(column.scrollTop).toBe(8250);
      inner.remove();
      grows(8200);
      // Within two pixels of its end counts as at its end; further up it does not.
      wheel(-1, 8198);
      grows(8400);
      expect(column.scrollTop).toBe(8400);
      wheel(-3, 8397);
      grows(8600);
      expect(column.scrollTop).toBe(8397);
      act(() => columnRoot.unmount());

      // A new conversation opens as it is drawn, and follows from its first message on.
      column.scrollTop = 0;
      act(() => (columnRoot = createRoot(column)).render(<ConversationView language="en" call={p.call} store={store} conversationId={crypto.randomUUID()} channel={p.channel} runTool={async () => null} />));
      await settle();
      grows(900);
      expect(column.scrollTop).toBe(0);
      const textarea = column.querySelector("textarea")!;
      act(() => {
        Object.getOwnPropertyDescriptor(HTMLTextAreaElement.prototype, "value")!.set!.call(textarea, "first");
        textarea.dispatchEvent(new Event("input", { bubbles: true }));
      });
      act(() => [...column.querySelectorAll("button")].find((b) => b.textContent === "Send")!.click());
      await settle();
      grows(1200);
      expect(column.scrollTop).toBe(1200);
      act(() => columnRoot.unmount());
    } finally {
      vi.unstubAllGlobals();
    }
  });

  it("shows a command the runtime asks to run with its hidden characters escaped, and says it holds them", async () => {
    const p = program();
    act(() => root().render(<ConversationView language="en" call={p.call} store={memoryStore()} conversationId={cid} channel={p.channel} runTool={async () => null} />));
    type("list it");
    act(() => button("Send").click());
    await settle();
    act(() => p.emit({ type: "request", sequence: 1, requestId: "a1", method: "item/commandExecution/requestApproval", params: { command: "cat \u2066\u202Eexe.txt\u2069", reason: "look\u200B" } }));
    await settle();
    const summary = container().querySelector("[data-testid=request-summary]")!;
    expect(summary.textContent).toBe("Asks to run a command: cat \\u2066\\u202Eexe.txt\\u2069");
    expect(container().querySelector("[data-testid=command-hidden-characters]")).not.toBeNull();
    expect(container().querySelector(".conversation-request-reason q")!.textContent).toBe("look\\u200B");
  });

  it("runs a turn: question, model wait, a tool, an approval by click, the answer kept", async () => {
    const store = memoryStore();
    const p = program();
    const tools: TurnEvent[] = [];
    act(() =>
      root().render(
        <ConversationView
          language="en"
          call={p.call}
          store={store}
          conversationId={cid}
          channel={p.channel}
          runTool={async (e) => {
            tools.push(e);
            return { ok: 1 };
          }}
        />,
      ),
    );
    type("where is <b>Beijing</b>?");
    act(() => button("Send").click());
    await settle();
    const turn = p.calls.find((c) => c.command === "codex_turn")!;
    expect(turn.args).toMatchObject({ conversationId: cid, input: "where is <b>Beijing</b>?", history: [] });
    const runId = turn.args.runId as string;
    expect(readChat(store, cid).run).toEqual({ runId, lastSequence: 0 });

    act(() => p.emit({ type: "model", sequence: 1, generationId: "g1" }));
    expect(readPendingGeneration(store, cid)?.generationId).toBe("g1");
    expect(container().textContent).toContain("Waiting for the model");

    act(() => p.emit({ type: "tool", sequence: 2, requestId: "t1", tool: "agent_memory_list", arguments: {} }));
    act(() =>
      p.emit({ type: "request", sequence: 3, requestId: "a1", method: "item/commandExecution/requestApproval", params: { command: "ls -la" } }),
    );
    await settle();
    expect(tools.map((t) => t.requestId)).toEqual(["t1"]);
    expect(container().textContent).toContain("ls -la");
    // Nothing answered the approval yet.
    const answered = () => p.calls.filter((c) => c.command === "codex_command").map((c) => c.args.command as { requestId: string });
    expect(answered().map((c) => c.requestId)).toEqual(["t1"]);
    act(() => button("Approve").click());
    await settle();
    expect(answered().at(-1)).toEqual({ type: "response", requestId: "a1", value: { decision: "accept" } });

    const spent: unknown[] = [];
    const onSpending = (e: Event) => spent.push((e as CustomEvent).detail);
    window.addEventListener(SPENDING_EVENT, onSpending);
    act(() => p.emit({ type: "spending", amount: 3 }));
    window.removeEventListener(SPENDING_EVENT, onSpending);
    expect(spent).toEqual([{ type: "spending", amount: 3 }]);

    act(() => p.emit({ type: "event", sequence: 4, method: "item/agentMessage/delta", params: { itemId: "i", delta: "<img src=x onerror=alert(1)>" } }));
    expect(readChat(store, cid).run?.lastSequence).toBe(4);
    await act(async () => p.finish({ text: "<img src=x onerror=alert(1)> Beijing is at 39.9N" }));
    await settle();
    // Model text is text, never markup.
    expect(container().querySelector("img")).toBeNull();
    expect(container().textContent).toContain("<img src=x onerror=alert(1)> Beijing is at 39.9N");
    const chat = readChat(store, cid);
    expect(chat.run).toBeUndefined();
    expect(chat.messages.map((m) => m.role)).toEqual(["user", "assistant"]);
    expect(readPendingGeneration(store, cid)).toBeUndefined();
  });

  it("resumes a turn left running: the stored events shown again without repeating their effects, the partial answer kept when it fails", async () => {
    const { store, p } = await resumed(3);
    const reconnect = p.calls.filter((c) => c.command === "codex_run_reconnect");
    expect(reconnect.map((c) => [c.args.runId, c.args.afterSequence])).toEqual([["r9", 0]]);
    expect(p.calls.some((c) => c.command === "codex_turn")).toBe(false);
    const spent: unknown[] = [];
    const onSpending = (e: Event) => spent.push((e as CustomEvent).detail);
    window.addEventListener(SPENDING_EVENT, onSpending);
    act(() => p.emit({ type: "event", sequence: 1, method: "item/agentMessage/delta", params: { itemId: "i", delta: "old " } }));
    act(() => p.emit({ type: "tool", sequence: 2, requestId: "t0", tool: "agent_memory_list", arguments: {} }));
    act(() => p.emit({ type: "spending", sequence: 3, amount: 1 }));
    act(() => p.emit({ type: "event", sequence: 1, method: "item/agentMessage/delta", params: { itemId: "i", delta: "old " } }));
    act(() => p.emit({ type: "event", sequence: 4, method: "item/agentMessage/delta", params: { itemId: "i", delta: "partial" } }));
    window.removeEventListener(SPENDING_EVENT, onSpending);
    await settle();
    // Shown once, in order, from the first event; what the earlier load handled is not handled again.
    expect(container().querySelector("[data-live] .conversation-text")?.textContent).toBe("old partial");
    expect(p.calls.filter((c) => ["codex_callback_claim", "codex_command"].includes(c.command))).toEqual([]);
    expect(spent).toEqual([]);
    expect(readChat(store, cid).run).toEqual({ runId: "r9", lastSequence: 4 });
    act(() => button("Stop").click());
    await settle();
    expect(p.calls.filter((c) => c.command === "codex_command").map((c) => c.args.command)).toEqual([{ type: "interrupt" }]);
    const chat = readChat(store, cid);
    expect(chat.messages.at(-1)).toMatchObject({ role: "assistant", text: "old partial", error: { code: "CODEX_STOPPED" } });
    // The page's own failure reads in the page's language.
    expect(container().querySelector(".conversation-error")?.textContent).toBe("Stopped (CODEX_STOPPED)");
    expect(chat.run).toBeUndefined();
  });

  it.each(["en", "zh-CN"] as const)("in %s, a turn stopped while it waits for the model ends marked stopped, its partial answer and the question kept", async (language) => {
    const store = memoryStore();
    const p = program();
    // The run answers the stop with its interrupted outcome while the interrupt call is still out.
    const call = (async (command: string, args: Record<string, unknown> = {}) =>
      command === "codex_command" ? new Promise(() => undefined) : (p.call as (c: string, a: Record<string, unknown>) => Promise<unknown>)(command, args)) as never;
    act(() => root().render(<ConversationView language={language} call={call} store={store} conversationId={cid} channel={p.channel} runTool={async () => null} />));
    type("where is the loopback?");
    act(() => button(language === "en" ? "Send" : "发送").click());
    await settle();
    act(() => p.emit({ type: "event", sequence: 1, method: "item/agentMessage/delta", params: { itemId: "i", delta: "It is " } }));
    await settle();
    act(() => button(language === "en" ? "Stop" : "停止").click());
    await act(async () => p.finish({ status: "interrupted", text: "" }));
    await settle();
    expect(container().querySelector("[data-live]")).toBeNull();
    const chat = readChat(store, cid);
    expect(chat.messages).toMatchObject([
      { role: "user", text: "where is the loopback?" },
      { role: "assistant", text: "It is ", error: { code: "CODEX_STOPPED" } },
    ]);
    expect(container().querySelector("li[data-role=assistant] .conversation-error")?.textContent).toBe(
      language === "en" ? "Stopped (CODEX_STOPPED)" : "已停止 (CODEX_STOPPED)");
    expect(chat.run).toBeUndefined();
  });

  it("a resumed turn takes its replay without drawing each event: drawn every 250 ms and once caught up, live events at once, every text once and in order", async () => {
    vi.useFakeTimers();
    try {
      const { store, p } = await resumed(3, undefined, "completed", true);
      // The answer is rendered as Markdown: a paragraph's trailing space is not shown.
      const text = () => container().querySelector("[data-live] .conversation-text")?.textContent ?? "";
      const spent: unknown[] = [];
      const onSpending = (e: Event) => spent.push((e as CustomEvent).detail);
      window.addEventListener(SPENDING_EVENT, onSpending);
      const delta = (sequence: number, d: string) => ({ type: "event", sequence, method: "item/agentMessage/delta", params: { itemId: "i", delta: d } });
      // The replay: what the earlier load handled (1-3), then what the run did since (4-5).
      act(() => {
        p.emit(delta(1, "a "));
        p.emit({ type: "spending", sequence: 2, amount: 1 });
        p.emit(delta(3, "b "));
        p.emit(delta(1, "a "));
        p.emit(delta(4, "c "));
      });
      await settle();
      expect(text()).toBe("");
      await act(() => vi.advanceTimersByTimeAsync(250));
      expect(text()).toBe("a b c");
      act(() => p.emit({ type: "tool", sequence: 5, requestId: "t5", tool: "agent_memory_list", arguments: {} }));
      act(() => p.emit(delta(6, "d ")));
      await settle();
      expect(text()).toBe("a b c");
      // Only the replay's drawing waits: a callback the run made after the earlier load is claimed and run.
      expect(p.calls.filter((c) => c.command === "codex_callback_claim").map((c) => c.args.requestId)).toEqual(["t5"]);
      // Caught up: drawn at once, and each live event drawn as it comes.
      act(() => p.answerReconnect({ status: "running", pendingCallbacks: [] }));
      await settle();
      expect(text()).toBe("a b c d");
      act(() => p.emit(delta(7, "e")));
      expect(text()).toBe("a b c d e");
      act(() => p.emit(delta(6, "d ")));
      await act(() => vi.advanceTimersByTimeAsync(1_000));
      expect(text()).toBe("a b c d e");
      window.removeEventListener(SPENDING_EVENT, onSpending);
      expect(spent).toEqual([]);
      expect(readChat(store, cid).run).toEqual({ runId: "r9", lastSequence: 7 });
    } finally {
      vi.useRealTimers();
    }
  });

  it.each([
    ["en", "The program was closed while this turn ran, so the restart interrupted it; the questions and steps it asked wait no more. Send a new message to go on. (CODEX_RUN_INTERRUPTED)"],
    ["zh-CN", "程序在本轮运行时关闭，本轮已因重新启动而中断；它提出的问题和步骤不再等待回答。请发送新消息继续。 (CODEX_RUN_INTERRUPTED)"],
  ] as const)("in %s, a turn waiting on its question when the program closed ends interrupted once started again, the question kept with it", async (language, said) => {
    const store = memoryStore();
    writeChat(store, cid, { messages: [{ id: "q", role: "user", text: "hi" }], run: { runId: "r9", lastSequence: 3 } });
    const p = program("completed", true);
    act(() => root().render(<ConversationView language={language} call={p.call} store={store} conversationId={cid} channel={p.channel} runTool={async () => null} />));
    await settle();
    const questions = [{ id: "f", question: "Which format?", options: [{ label: "GeoTIFF", description: "One raster" }] }];
    const item = { type: "dynamicToolCall", id: "c1", tool: "ask_user", arguments: { questions } };
    act(() => p.emit({ type: "event", sequence: 1, method: "item/agentMessage/delta", params: { itemId: "i", delta: "Let me ask." } }));
    act(() => p.emit({ type: "event", sequence: 2, method: "item/started", params: { item } }));
    act(() => p.emit({ type: "tool", sequence: 3, requestId: "a1", callId: "c1", tool: "ask_user", arguments: { questions } }));
    // The program started again runs no such turn.
    act(() => p.answerReconnect({ status: "unavailable", result: null, error: null, repliedRequestIds: [], pendingCallbacks: [] }));
    await settle();
    expect(container().querySelector("[data-live]")).toBeNull();
    expect(container().querySelector("[data-tool=ask_user] .conversation-question")).toBeNull();
    expect([...container().querySelectorAll("button")].map((b) => b.textContent)).not.toContain(language === "en" ? "Stop" : "停止");
    expect(container().querySelector(".conversation-message--assistant > .conversation-error")?.textContent).toBe(said);
    // Said once, by the message: the question's line, cut short by it, reads interrupted only.
    expect(container().textContent!.split(said).length - 1).toBe(1);
    expect(container().querySelector("[data-tool=ask_user] summary")?.textContent).toBe(language === "en" ? "Ask youinterrupted" : "向你提问已中断");
    expect([...container().querySelectorAll(".tool-line-questions li")].map((li) => li.textContent)).toEqual(["Which format?"]);
    const chat = readChat(store, cid);
    expect(chat.run).toBeUndefined();
    expect(chat.messages.at(-1)).toMatchObject({ role: "assistant", text: "Let me ask.", error: { code: "CODEX_RUN_INTERRUPTED" } });
    expect(chat.messages.at(-1)?.tools).toMatchObject([{ tool: "ask_user", state: "interrupted", error: { code: "CODEX_RUN_INTERRUPTED" } }]);
    // Nothing was sent for the question: no claim, no answer.
    expect(p.calls.filter((c) => ["codex_callback_claim", "codex_command"].includes(c.command))).toEqual([]);
  });

  it("a resumed turn that ends while catching up keeps its answer and draws nothing after", async () => {
    vi.useFakeTimers();
    try {
      const { store, p } = await resumed(2, undefined, "completed", true);
      act(() => p.emit({ type: "event", sequence: 1, method: "item/agentMessage/delta", params: { itemId: "i", delta: "part" } }));
      act(() => p.answerReconnect({ status: "failed", error: { code: "CODEX_TURN_FAILED", message: "gone" } }));
      await settle();
      await act(() => vi.advanceTimersByTimeAsync(1_000));
      expect(container().querySelector("[data-live]")).toBeNull();
      expect(readChat(store, cid).messages.at(-1)).toMatchObject({ role: "assistant", text: "part", error: { code: "CODEX_TURN_FAILED" } });
    } finally {
      vi.useRealTimers();
    }
  });

  it("answers the program's execution review with a decision: a reached budget only with added credits", async () => {
    const { p } = await resumed(0);
    const reviews = () => p.calls.filter((c) => c.command === "codex_command").map((c) => c.args.command);
    const spending = { budgetCredits: 1, spentCredits: 1.5, unknownRequests: 0, recordedRequests: 1 };
    act(() => p.emit({ type: "request", sequence: 1, requestId: "execution-review-1", method: "tellan/executionReview", params: { reason: "budget", spending } }));
    await settle();
    expect(button("Keep running").disabled).toBe(true);
    // The program's own reason, in the user's language: never the model's words.
    expect(container().querySelector(".conversation-review .conversation-text")?.textContent).toBe(
      "The conversation's credit budget is spent: add credits to keep running, or stop.",
    );
    expect(container().querySelector(".conversation-review [data-source=model]")).toBeNull();
    const credits = container().querySelector<HTMLInputElement>(".conversation-review input")!;
    act(() => {
      Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, "value")!.set!.call(credits, "3");
      credits.dispatchEvent(new Event("input", { bubbles: true }));
    });
    act(() => button("Keep running").click());
    await settle();
    expect(reviews()).toEqual([{ type: "response", requestId: "execution-review-1", value: { decision: "continue", additionalCredits: 3 } }]);
    expect(container().querySelector(".conversation-review")).toBeNull();

    act(() => p.emit({ type: "request", sequence: 2, requestId: "execution-review-2", method: "tellan/executionReview", params: { reason: "unknownCost", spending } }));
    await settle();
    act(() => button("Keep running").click());
    act(() => p.emit({ type: "request", sequence: 3, requestId: "execution-review-3", method: "tellan/executionReview", params: { reason: "repeat", spending } }));
    await settle();
    act(() => button("Stop running").click());
    await settle();
    expect(reviews().slice(1)).toEqual([
      { type: "response", requestId: "execution-review-2", value: { decision: "continue" } },
      { type: "response", requestId: "execution-review-3", value: { decision: "stop" } },
    ]);
  });

  it("answers Codex's questions with the chosen option or the user's own text, and an elicitation with its form or opened page", async () => {
    const { store, p } = await resumed(0);
    const sent = () => p.calls.filter((c) => c.command === "codex_command").map((c) => c.args.command);
    const setValue = (input: HTMLInputElement, value: string) =>
      act(() => {
        Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, "value")!.set!.call(input, value);
        input.dispatchEvent(new Event("input", { bubbles: true }));
      });
    const questions = [
      { id: "crs", header: "CRS", question: "Which output CRS?", isOther: true, isSecret: false, options: [{ label: "EPSG:4326", description: "WGS 84" }, { label: "EPSG:3857", description: "Web Mercator" }] },
      { id: "year", header: "Year", question: "Which year?", isOther: false, isSecret: false, options: null },
      { id: "token", header: "Token", question: "The portal's token?", isOther: false, isSecret: true, options: null },
    ];
    act(() => p.emit({ type: "request", sequence: 1, requestId: "q1", method: "item/tool/requestUserInput", params: { threadId: "t", turnId: "u", itemId: "i", questions, isBlocking: true } }));
    await settle();
    const form = () => container().querySelector<HTMLFormElement>(".conversation-question")!;
    const submit = () => buttonIn(form(), "Submit");
    const field = (id: string, selector: string) => form().querySelector<HTMLInputElement>(`[data-question-id=${id}] ${selector}`)!;
    expect(submit().disabled).toBe(true);
    // A typed answer replaces the chosen option; the secret one is a password field.
    act(() => field("crs", "input[value='EPSG:3857']").click());
    setValue(field("crs", "input[type=text]"), "EPSG:4490");
    setValue(field("year", "input[type=text]"), "2019");
    expect(submit().disabled).toBe(true);
    expect(field("token", "input[type=password]")).not.toBeNull();
    setValue(field("token", "input[type=password]"), "s3cret-token");
    act(() => submit().click());
    await settle();
    expect(sent()).toEqual([
      { type: "response", requestId: "q1", value: { answers: { crs: { answers: ["EPSG:4490"] }, year: { answers: ["2019"] }, token: { answers: ["s3cret-token"] } } } },
    ]);
    expect(container().querySelector(".conversation-question")).toBeNull();
    // Nothing typed is kept in the page's storage.
    expect(JSON.stringify([...store.values.entries()])).not.toContain("s3cret-token");

    // An option chosen as it stands.
    act(() => p.emit({ type: "request", sequence: 2, requestId: "q2", method: "item/tool/requestUserInput", params: { questions: questions.slice(0, 1) } }));
    await settle();
    act(() => field("crs", "input[value='EPSG:4326']").click());
    act(() => submit().click());
    await settle();
    expect(sent()[1]).toEqual({ type: "response", requestId: "q2", value: { answers: { crs: { answers: ["EPSG:4326"] } } } });

    // A form elicitation: its values in the schema's types.
    const requestedSchema = {
      type: "object",
      properties: { name: { type: "string", title: "Name" }, count: { type: "integer" }, public: { type: "boolean" }, kind: { type: "string", enum: ["a", "b"] } },
      required: ["name"],
    };
    act(() => p.emit({ type: "request", sequence: 3, requestId: "e1", method: "mcpServer/elicitation/request", params: { threadId: "t", turnId: "u", serverName: "everything", mode: "form", message: "Tell me", requestedSchema, _meta: null } }));
    await settle();
    const elicitation = () => container().querySelector<HTMLFormElement>(".conversation-elicitation")!;
    expect(container().querySelector("[data-request-id=e1] .conversation-text")?.textContent).toBe("A connector asks you: Tell me");
    setValue(elicitation().querySelector<HTMLInputElement>("input[name=name]")!, "Ada");
    setValue(elicitation().querySelector<HTMLInputElement>("input[name=count]")!, "3");
    act(() => elicitation().querySelector<HTMLInputElement>("input[name=public]")!.click());
    act(() => buttonIn(elicitation(), "Submit").click());
    await settle();
    expect(sent()[2]).toEqual({ type: "response", requestId: "e1", value: { action: "accept", content: { name: "Ada", count: 3, public: true } } });

    // A URL elicitation is accepted only once its page was opened through the program.
    act(() => p.emit({ type: "request", sequence: 4, requestId: "e2", method: "mcpServer/elicitation/request", params: { serverName: "s", mode: "url", message: "Sign in", url: "https://example.test/a", elicitationId: "x" } }));
    await settle();
    const done = () => buttonIn(elicitation(), "Done in the browser");
    expect(done().disabled).toBe(true);
    act(() => buttonIn(elicitation(), "Open in browser").click());
    await settle();
    expect(p.calls.filter((c) => c.command === "mcp_request_open_browser").map((c) => c.args)).toEqual([{ requestId: "e2" }]);
    act(() => done().click());
    await settle();
    expect(sent()[3]).toEqual({ type: "response", requestId: "e2", value: { action: "accept" } });

    // Declined and cancelled as before; a device verification offers no accept.
    act(() => p.emit({ type: "request", sequence: 5, requestId: "e3", method: "mcpServer/elicitation/request", params: { mode: "openai/userVerification", message: "Verify" } }));
    await settle();
    expect(() => buttonIn(elicitation(), "Submit")).toThrow();
    act(() => buttonIn(elicitation(), "Cancel").click());
    act(() => p.emit({ type: "request", sequence: 6, requestId: "q3", method: "item/tool/requestUserInput", params: { questions } }));
    await settle();
    act(() => buttonIn(form(), "Decline").click());
    await settle();
    expect(sent().slice(4)).toEqual([
      { type: "response", requestId: "e3", value: { action: "cancel" } },
      { type: "response", requestId: "q3", value: { action: "decline" } },
    ]);
  });

  it("asks the agent's ask_user questions in the conversation and answers the tool with the user's choices", async () => {
    const { p } = await resumed(0);
    const sent = () => p.calls.filter((c) => c.command === "codex_command").map((c) => c.args.command);
    const form = () => container().querySelector<HTMLFormElement>("[data-tool=ask_user] .conversation-question")!;
    const field = (id: string, selector: string) => form().querySelector<HTMLInputElement>(`[data-question-id=${id}] ${selector}`)!;
    const questions = [
      { id: "crs", header: "CRS", question: "Which output CRS?", options: [{ label: "EPSG:4326", description: "WGS 84" }, { label: "EPSG:3857", description: "Web Mercator" }] },
      { id: "zoom", header: "Zoom", question: "Which finest level?", options: [{ label: "16", description: "about 2 m" }, { label: "18", description: "about 0.5 m" }] },
    ];
    act(() => p.emit({ type: "tool", sequence: 1, requestId: "a1", callId: "c1", tool: "ask_user", arguments: { questions } }));
    await settle();
    // Each question offers its options and a typed answer; nothing is answered before the user does.
    expect(form().querySelectorAll("input[type=radio]")).toHaveLength(6);
    expect(sent()).toEqual([]);
    act(() => field("crs", "input[value='EPSG:3857']").click());
    act(() => {
      const typed = field("zoom", "input[type=text]");
      Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, "value")!.set!.call(typed, "17");
      typed.dispatchEvent(new Event("input", { bubbles: true }));
    });
    act(() => buttonIn(form(), "Submit").click());
    await settle();
    expect(sent()).toEqual([
      { type: "response", requestId: "a1", value: { answers: [{ id: "crs", answer: "EPSG:3857" }, { id: "zoom", answer: "17" }], answeredBy: "user" } },
    ]);
    expect(container().querySelector("[data-tool=ask_user]")).toBeNull();

    // Declined, the tool learns that the user gave no answer.
    act(() => p.emit({ type: "tool", sequence: 2, requestId: "a2", callId: "c2", tool: "ask_user", arguments: { questions: questions.slice(0, 1) } }));
    await settle();
    act(() => buttonIn(form(), "Decline").click());
    await settle();
    expect(sent()[1]).toEqual({ type: "response", requestId: "a2", value: { answers: [], answeredBy: "user", declined: true } });
  });

  it("names each of a question's choices by its label and describes it by its description, apart", async () => {
    const { p } = await resumed(0);
    const options = [{ label: "EPSG:3857", description: "Web Mercator, as the tiles are" }, { label: "EPSG:4326", description: "WGS 84" }, { label: "EPSG:4490" }];
    act(() => p.emit({ type: "tool", sequence: 1, requestId: "a1", callId: "c1", tool: "ask_user", arguments: { questions: [{ id: "crs", question: "Which CRS?", options }] } }));
    await settle();
    const byId = (ids: string | null) => (ids ? ids.split(" ").map((id) => document.getElementById(id)?.textContent).join(" ") : null);
    const choices = [...container().querySelectorAll<HTMLInputElement>("[data-tool=ask_user] [data-question-id=crs] input[type=radio]")].filter((r) => r.value !== "");
    expect(choices.map((r) => [byId(r.getAttribute("aria-labelledby")), byId(r.getAttribute("aria-describedby"))])).toEqual([
      ["EPSG:3857", "Web Mercator, as the tiles are"],
      ["EPSG:4326", "WGS 84"],
      ["EPSG:4490", null],
    ]);
  });

  it("sends on Ctrl+Enter and says so beside the box; Enter alone, or ending an input method's composition, sends nothing", async () => {
    const p = program();
    act(() => root().render(<ConversationView language="en" call={p.call} store={memoryStore()} conversationId={cid} channel={p.channel} runTool={async () => null} />));
    await settle();
    const box = container().querySelector("textarea")!;
    expect(document.getElementById(box.getAttribute("aria-describedby")!)?.textContent).toBe("Ctrl+Enter sends; Enter adds a line");
    const press = (init: KeyboardEventInit) =>
      act(() => {
        box.dispatchEvent(new KeyboardEvent("keydown", { key: "Enter", bubbles: true, cancelable: true, ...init }));
      });
    const turns = () => p.calls.filter((c) => c.command === "codex_turn").map((c) => c.args.input);
    type("first line");
    press({});
    press({ ctrlKey: true, isComposing: true });
    press({ ctrlKey: true, keyCode: 229 });
    press({ key: "a", ctrlKey: true });
    await settle();
    expect(turns()).toEqual([]);
    expect(box.value).toBe("first line");
    press({ ctrlKey: true });
    await settle();
    expect(turns()).toEqual(["first line"]);
    expect(box.value).toBe("");
    // Command+Enter, as on a Mac.
    type("second");
    press({ metaKey: true });
    await settle();
    expect(p.calls.filter((c) => c.command === "codex_followup_send").map((c) => c.args.text)).toEqual(["second"]);
  });

  it("shows the work a turn's tools made, also through mcp_call, and offers credits when they ran out", async () => {
    const store = memoryStore();
    writeChat(store, cid, { messages: [{ id: "q", role: "user", text: "hi" }, { id: "r0", role: "assistant", text: "", error: { code: "QUOTA_EXCEEDED", message: "额度不足" } }], run: { runId: "r9", lastSequence: 0 } });
    const p = program();
    const answers: Record<string, unknown> = { agent_tasks_spawn: { id: "t-7", status: "queued" }, data_download_plan: { id: "d-3" }, agent_memory_list: { entries: [] } };
    const runTool = async (e: TurnEvent) => answers[String(e.tool === "mcp_call" ? (e.arguments as { toolName: string }).toolName : e.tool)];
    act(() => root().render(<ConversationView language="en" call={p.call} store={store} conversationId={cid} channel={p.channel} runTool={runTool} />));
    await settle();
    act(() => p.emit({ type: "tool", sequence: 1, requestId: "t1", tool: "agent_tasks_spawn", arguments: {} }));
    act(() => p.emit({ type: "tool", sequence: 2, requestId: "t2", tool: "mcp_call", arguments: { connectorId: "builtin-data-downloads", toolName: "data_download_plan" } }));
    act(() => p.emit({ type: "tool", sequence: 3, requestId: "t3", tool: "agent_memory_list", arguments: {} }));
    await settle();
    expect(readPresentation(store, cid).map((w) => [w.kind, w.id])).toEqual([
      ["agentTask", "t-7"],
      ["dataDownload", "d-3"],
    ]);
    expect([...container().querySelectorAll<HTMLElement>(".conversation-work li")].map((li) => li.dataset.workId)).toEqual(["t-7", "d-3"]);
    const asked: unknown[] = [];
    const onPayment = () => asked.push(true);
    window.addEventListener(PAYMENT_OPEN_EVENT, onPayment);
    act(() => button("Buy credits").click());
    window.removeEventListener(PAYMENT_OPEN_EVENT, onPayment);
    expect(asked).toHaveLength(1);
  });

  it("asks first whether the agent can run, whether the conversation runs elsewhere, and what became of earlier follow-ups", async () => {
    const store = memoryStore();
    writeQueue(store, cid, [
      { clientRequestId: "q-1", text: "lost" },
      { clientRequestId: "q-2", text: "taken" },
      { clientRequestId: "q-3", text: "refused", error: "earlier" },
      { clientRequestId: "q-4", text: "ended" },
      { clientRequestId: "q-5", text: "unreadable image" },
      { clientRequestId: "q-6", text: "waits", nextTurn: true },
    ]);
    const asked: string[] = [];
    const failed: Record<string, unknown> = {
      "q-4": { code: "CODEX_TURN_NOT_ACTIVE", message: "当前回复已结束，消息将在下一轮发送。" },
      "q-5": { code: "CHANNEL_IMAGE_UNSUPPORTED", message: "当前模型不支持读取图片，附件已保留，请选择支持图片的模型后发送" },
    };
    const calls: string[] = [];
    const call = (async (command: string, args: Record<string, unknown> = {}) => {
      calls.push(command);
      if (command === "codex_available") return { available: false, runtime: "codex" };
      if (command === "codex_conversation_status") return { busy: true, runId: "elsewhere", stopping: false };
      if (command === "codex_followup_status") {
        const id = String(args.clientRequestId);
        asked.push(id);
        if (failed[id]) return { state: "failed", clientRequestId: id, result: failed[id] };
        return { state: id === "q-1" ? "not-submitted" : "accepted", clientRequestId: id };
      }
      return null;
    }) as never;
    act(() => root().render(<ConversationView language="en" call={call} store={store} conversationId={cid} channel={() => ({})} runTool={async () => null} />));
    await settle();
    expect(asked).toEqual(["q-1", "q-2", "q-4", "q-5"]);
    // One its turn no longer took waits for the next turn, which cannot start here.
    expect(readQueue(store, cid).map((m) => [m.clientRequestId, m.error ?? null, m.nextTurn ?? false])).toEqual([
      ["q-1", "The follow-up was not submitted", false],
      ["q-2", null, false],
      ["q-3", "earlier", false],
      ["q-4", null, true],
      ["q-5", "The follow-up could not be delivered", false],
      ["q-6", null, true],
    ]);
    expect(calls).not.toContain("codex_turn");
    expect(container().querySelector("[role=alert]")?.textContent).toBe("The agent runtime was not found; no reply can start.");
    expect(container().querySelector(".conversation-stage[role=status]")?.textContent).toBe("A reply of this conversation is running elsewhere.");
    type("hello");
    expect(button("Send").disabled).toBe(true);
  });

  it("queues follow-ups typed during a turn until the run takes them, keeping a failed one with its error", async () => {
    const { store, p } = await resumed(0);
    type("then zoom in");
    act(() => button("Send").click());
    type("fail");
    act(() => button("Send").click());
    await settle();
    const sent = p.calls.filter((c) => c.command === "codex_followup_send").map((c) => c.args);
    expect(sent.map((a) => [a.runId, a.conversationId, a.text])).toEqual([
      ["r9", cid, "then zoom in"],
      ["r9", cid, "fail"],
    ]);
    const queued = () => readQueue(store, cid).map((m) => [m.text, m.error ?? null]);
    expect(queued()).toEqual([
      ["then zoom in", null],
      ["fail", "无法保存会话恢复记录"],
    ]);
    act(() => p.emit({ type: "steered", sequence: 1, clientRequestId: sent[0].clientRequestId as string }));
    expect(queued()).toEqual([["fail", "无法保存会话恢复记录"]]);
    expect(readQueue(store, cid)[0].errorCode).toBe("CODEX_STREAM_STORAGE");
    expect(readChat(store, cid).messages.map((m) => m.text)).toEqual(["hi", "then zoom in"]);
    // The run's own refusal of a follow-up keeps its code as well.
    act(() => p.emit({ type: "commandError", sequence: 2, clientRequestId: sent[1].clientRequestId as string, code: "CODEX_FOLLOWUP_CONFLICT", message: "消息记录与当前会话不匹配" }));
    expect(queued()).toEqual([["fail", "消息记录与当前会话不匹配"]]);
    // The queue opens in its dialog; one taken back there leaves the record and the count.
    act(() => button("Queued messages (1)").click());
    const dialog = container().querySelector<HTMLElement>("[role=dialog]")!;
    expect(dialog.getAttribute("aria-label")).toBe("Queued messages");
    expect([...dialog.querySelectorAll("[data-client-request-id] .conversation-text")].map((e) => e.textContent)).toEqual(["fail"]);
    // The refusal reads in the page's language, with its code.
    expect(dialog.querySelector("[data-client-request-id] .conversation-error")!.textContent).toBe(
      "The message's record does not match this conversation. (CODEX_FOLLOWUP_CONFLICT)");
    act(() => buttonIn(dialog, "Remove").click());
    expect(queued()).toEqual([]);
    expect(dialog.querySelectorAll("[data-client-request-id]")).toHaveLength(0);
    act(() => buttonIn(dialog, "×").click());
    expect(container().querySelector(".conversation-queue-open")).toBeNull();
  });

  it("sends a follow-up its turn no longer took, with its attachments and in the order queued, as the next turn's message; one taken back does not go", async () => {
    const store = memoryStore();
    const p = program();
    const endedHere = { code: "CODEX_TURN_NOT_ACTIVE", message: "当前回复已结束，消息尚未提交" };
    const sendAnswer = (args: Record<string, unknown>) =>
      // The program's own refusal (the run was no longer live) is the status it recorded.
      args.text === "then zoom in" ? { state: "failed", clientRequestId: args.clientRequestId, result: endedHere } : { state: "sending", clientRequestId: args.clientRequestId };
    const programCall = p.call as (command: string, args: Record<string, unknown>) => Promise<unknown>;
    const call = (async (command: string, args: Record<string, unknown> = {}) =>
      command === "codex_followup_send" ? (p.calls.push({ command, args }), sendAnswer(args)) : programCall(command, args)) as never;
    const view = (id: string) => <ConversationView key={id} language="en" call={call} store={store} conversationId={id} channel={p.channel} runTool={async () => null} />;
    act(() => root().render(view(cid)));
    await settle();
    type("where is it");
    act(() => button("Send").click());
    await settle();
    const turns = () => p.calls.filter((c) => c.command === "codex_turn").map((c) => c.args);
    const [first] = turns();
    // A file staged meanwhile, with the conversation shown again (it takes its turn over).
    const notes = { kind: "document" as const, id: "doc-1", name: "notes.txt" };
    act(() => root().render(view(crypto.randomUUID())));
    changeComposer(store, cid, (d) => ({ ...d, attachments: [notes] }));
    act(() => root().render(view(cid)));
    await settle();
    // The turn is ending: the first follow-up (with the file) finds its run gone; the host
    // refuses the others.
    for (const text of ["then zoom in", "and export", "never mind"]) {
      type(text);
      act(() => button("Send").click());
      await settle();
    }
    const sent = p.calls.filter((c) => c.command === "codex_followup_send").map((c) => c.args);
    expect(sent.map((a) => [a.text, a.documentIds])).toEqual([["then zoom in", ["doc-1"]], ["and export", []], ["never mind", []]]);
    const hostEnded = "当前回复已结束，消息将在下一轮发送。";
    act(() => p.emit({ type: "commandError", sequence: 1, commandType: "steer", requestId: sent[1].clientRequestId as string, code: "CODEX_TURN_NOT_ACTIVE", message: hostEnded }));
    act(() => p.emit({ type: "commandError", sequence: 2, commandType: "steer", requestId: sent[2].clientRequestId as string, code: "CODEX_TURN_NOT_ACTIVE", message: hostEnded }));
    // Its file stays with it, not back in the composer.
    expect(container().querySelectorAll(".composer-attachment-list li")).toHaveLength(0);
    // The dialog shows them waiting, not failed; one is taken back.
    act(() => button("Queued messages (3)").click());
    const dialog = container().querySelector<HTMLElement>("[role=dialog]")!;
    const rows = () => [...dialog.querySelectorAll<HTMLElement>("[data-client-request-id]")];
    expect(rows().map((r) => [r.querySelector(".conversation-text")!.textContent, r.dataset.state, r.querySelector(".conversation-stage")?.textContent])).toEqual([
      ["then zoom in", "nextTurn", "Will be sent in the next turn"],
      ["and export", "nextTurn", "Will be sent in the next turn"],
      ["never mind", "nextTurn", "Will be sent in the next turn"],
    ]);
    expect(rows()[0].querySelector(".conversation-attachments")!.textContent).toBe("notes.txt");
    expect(dialog.querySelectorAll(".conversation-error")).toHaveLength(0);
    act(() => buttonIn(rows()[2], "Remove").click());
    expect(turns()).toHaveLength(1);

    // The turn ends: the first goes as the next turn's message, its client request id the run's.
    await act(async () => p.finish({ status: "completed", text: "There." }));
    await settle();
    expect(turns().slice(1)).toEqual([expect.objectContaining({ runId: sent[0].clientRequestId, input: "then zoom in", images: [], documentIds: ["doc-1"] })]);
    expect(turns()[1].history).toEqual([{ role: "user", content: "where is it" }, { role: "assistant", content: "There." }]);
    expect(readChat(store, cid).messages.at(-1)).toMatchObject({ id: `${sent[0].clientRequestId}:q`, role: "user", text: "then zoom in", attachments: ["notes.txt"] });
    expect(readQueue(store, cid).map((m) => m.text)).toEqual(["and export"]);
    await act(async () => p.finish({ status: "completed", text: "Zoomed." }));
    await settle();
    expect(turns().slice(2).map((t) => [t.runId, t.input])).toEqual([[sent[1].clientRequestId, "and export"]]);
    await act(async () => p.finish({ status: "completed", text: "Exported." }));
    await settle();
    // The one taken back never goes, and a reload sends none again.
    expect(readQueue(store, cid)).toEqual([]);
    act(() => root().render(<div />));
    act(() => root().render(view(cid)));
    await settle();
    expect(turns().map((t) => t.input)).toEqual(["where is it", "then zoom in", "and export"]);
    expect(first.runId).not.toBe(sent[0].clientRequestId);
    expect(readChat(store, cid).messages.map((m) => m.text)).toEqual(["where is it", "There.", "then zoom in", "Zoomed.", "and export", "Exported."]);
  });

  it("sends a follow-up left waiting once across a reload and a restart, after the turn left running: one already sent is not sent again, one the program ran answers from its run", async () => {
    const store = memoryStore();
    const [sentBefore, approved, lost] = ["f-sent", "f-approved", "f-lost"].map(() => crypto.randomUUID());
    writeChat(store, cid, {
      messages: [{ id: "q", role: "user", text: "hi" }, { id: `${sentBefore}:q`, role: "user", text: "went" }, { id: sentBefore, role: "assistant", text: "ok" }],
      run: { runId: "r-left", lastSequence: 0 },
    });
    writeQueue(store, cid, [
      { clientRequestId: sentBefore, text: "went", nextTurn: true },
      { clientRequestId: approved, text: "I approved the command", modelText: "approved command cmd-1", nextTurn: true },
      // Still being sent when the page went: the program's record says its turn had ended.
      { clientRequestId: lost, text: "and then" },
    ]);
    const calls: { command: string; args: Record<string, unknown> }[] = [];
    // The program restarted: the turn of `approved` ran before and its record was lost here.
    const call = (async (command: string, args: Record<string, unknown> = {}) => {
      calls.push({ command, args });
      if (command === "desktop_runtime_capabilities") return { conversationReconnect: true, conversationExecution: true };
      if (command === "codex_followup_status")
        return args.clientRequestId === lost ? { state: "failed", result: { code: "CODEX_TURN_NOT_ACTIVE", message: "当前回复已结束，消息尚未提交" } } : { state: "not-submitted" };
      if (command === "codex_turn") {
        if (args.runId === approved) throw { code: "CODEX_RUN_CONFLICT", message: "执行标识已存在，请恢复原执行" };
        return new Promise(() => undefined);
      }
      if (command === "codex_run_reconnect")
        return { status: "completed", result: { status: "completed", text: args.runId === approved ? "Running it." : "Done before." } };
      return null;
    }) as never;
    act(() => root().render(<ConversationView language="en" call={call} store={store} conversationId={cid} channel={() => ({})} runTool={async () => null} />));
    await settle();
    await settle();
    const asked = calls.filter((c) => c.command === "codex_turn" || c.command === "codex_run_reconnect").map((c) => [c.command, c.args.runId]);
    // The turn left running ends first; the one sent before leaves the queue; the approval goes
    // as the agent reads it, and is met by the run it made, which answers; then the one the
    // program refused goes.
    expect(asked).toEqual([
      ["codex_run_reconnect", "r-left"],
      ["codex_turn", approved],
      ["codex_run_reconnect", approved],
      ["codex_turn", lost],
    ]);
    expect(calls.find((c) => c.command === "codex_turn")?.args.input).toBe("approved command cmd-1");
    expect(readChat(store, cid).messages.slice(3).map((m) => [m.id, m.text, m.modelText])).toEqual([
      ["r-left", "Done before.", undefined],
      [`${approved}:q`, "I approved the command", "approved command cmd-1"],
      [approved, "Running it.", undefined],
      [`${lost}:q`, "and then", undefined],
    ]);
    expect(readQueue(store, cid)).toEqual([]);
  });

  it.each([
    { state: "running", waiting: true },
    { state: "completed", waiting: false },
  ])("after a reload asks for the pending generation again; $state", async ({ state, waiting }) => {
    const { store, p } = await resumed(
      3,
      (s) => setPendingGeneration(s, { engine: "codex", conversationId: cid, generationId: "gen-00001", userId: "u", messages: [] }, cid),
      state,
    );
    expect(p.calls.filter((c) => c.command === "agent_generation_get").map((c) => c.args)).toEqual([{ generationId: "gen-00001" }]);
    expect(container().textContent?.includes("Waiting for the model")).toBe(waiting);
    expect(readPendingGeneration(store, cid) !== undefined).toBe(waiting);
  });

  it("a turn keeps running while another conversation is open and is taken over, not started again, on return", async () => {
    const { store, p } = await resumed(0);
    act(() => p.emit({ type: "request", sequence: 1, requestId: "a1", method: "item/fileChange/requestApproval", params: { reason: "edit notes.md" } }));
    await settle();
    const view = (id: string) => (
      <ConversationView key={id} language="en" call={p.call} store={store} conversationId={id} channel={p.channel} runTool={async () => null} />
    );
    act(() => root().render(view("other")));
    act(() => p.emit({ type: "event", sequence: 2, method: "item/agentMessage/delta", params: { itemId: "i", delta: "meanwhile" } }));
    act(() => root().render(view(cid)));
    await settle();
    expect(p.calls.filter((c) => c.command === "codex_run_reconnect" || c.command === "codex_turn")).toHaveLength(1);
    expect(container().textContent).toContain("meanwhile");
    // The justification is the model's, labelled as such, apart from what is asked.
    const reason = container().querySelector('[data-request-id="a1"] [data-source="model"]');
    expect(reason?.textContent).toBe("The model's reason: edit notes.md");
    expect(reason?.querySelector("q")?.textContent).toBe("edit notes.md");
    expect(container().querySelector('[data-request-id="a1"] .conversation-text')?.textContent).toBe("Asks to change files");
    act(() => p.emit({ type: "event", sequence: 3, method: "item/agentMessage/delta", params: { itemId: "i", delta: " and after" } }));
    expect(container().textContent).toContain("meanwhile and after");
    expect(readChat(store, cid).run?.lastSequence).toBe(3);
  });
});
