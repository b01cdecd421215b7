// The turn stream over a program stand-in and fake timers: ordering, claims, supervision.
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { ToolCallError } from "../src/agent/toolExecutor";
import { EventSequencer, TurnStream, type TurnEnd, type TurnEvent, type CallbackAnswer } from "../src/agent/turnStream";

async function settle() {
  for (let i = 0; i < 10; i++) await Promise.resolve();
}

describe("event sequencing", () => {
  it.each([
    { name: "in order", after: 0, pushed: [1, 2, 3], delivered: [1, 2, 3], held: 0 },
    { name: "held until the gap fills", after: 0, pushed: [2, 3, 1], delivered: [1, 2, 3], held: 0 },
    { name: "a gap never filled stays held", after: 0, pushed: [1, 3, 4], delivered: [1], held: 2 },
    { name: "old and repeated numbers dropped", after: 5, pushed: [4, 5, 6, 6, 7], delivered: [6, 7], held: 0 },
    { name: "a held number given twice counts once", after: 0, pushed: [2, 2, 1], delivered: [1, 2], held: 0 },
  ])("$name", ({ after, pushed, delivered, held }) => {
    const s = new EventSequencer(after);
    const out = pushed.flatMap((n) => s.push({ type: "delta", sequence: n }));
    expect(out.map((e) => e.sequence)).toEqual(delivered);
    expect(s.heldCount).toBe(held);
  });

  it("passes unnumbered events at once, even with a gap held", () => {
    const s = new EventSequencer();
    expect(s.push({ type: "delta", sequence: 2 })).toEqual([]);
    expect(s.push({ type: "stage" })).toEqual([{ type: "stage" }]);
    expect(s.lastDelivered).toBe(0);
  });
});

interface Harness {
  calls: { command: string; args: Record<string, unknown> }[];
  events: TurnEvent[];
  requests: TurnEvent[];
  ends: TurnEnd[];
  tools: TurnEvent[];
  answers: Record<string, (args: Record<string, unknown>) => unknown>;
  toolAnswer: () => Promise<CallbackAnswer>;
  stream: TurnStream;
  // How many events had been delivered at each catch-up.
  caughtUp: number[];
}

let h: Harness;

function make(reconnect: boolean, execution = true, afterSequence?: number, shownThrough?: number) {
  const calls: Harness["calls"] = [];
  const harness = {
    calls,
    events: [],
    requests: [],
    ends: [],
    tools: [],
    caughtUp: [],
    answers: {},
    toolAnswer: async () => ({ value: { ok: true } }),
  } as unknown as Harness;
  harness.stream = new TurnStream({
    runId: "run-1",
    conversationId: "c-1",
    reconnect,
    execution,
    afterSequence,
    shownThrough,
    channel: () => ({ id: calls.length }),
    call: (async (command: string, args: Record<string, unknown> = {}) => {
      calls.push({ command, args });
      const answer = harness.answers[command];
      if (!answer) return new Promise(() => undefined); // never answers
      return answer(args);
    }) as never,
    handlers: {
      onEvent: (e) => harness.events.push(e),
      onRequest: (e) => harness.requests.push(e),
      runTool: (e) => {
        harness.tools.push(e);
        return harness.toolAnswer();
      },
      onEnd: (end) => harness.ends.push(end),
      onCaughtUp: () => harness.caughtUp.push(harness.events.length),
    },
  });
  h = harness;
  return harness;
}

const named = (command: string) => h.calls.filter((c) => c.command === command);

beforeEach(() => vi.useFakeTimers());
afterEach(() => vi.useRealTimers());

describe("callbacks", () => {
  it("claims a tool call, runs it and answers once; the same request later is not claimed again", async () => {
    make(true);
    h.answers.codex_callback_claim = () => ({ state: "claimed" });
    h.answers.codex_command = () => null;
    let finishTool!: (a: CallbackAnswer) => void;
    h.toolAnswer = () => new Promise((resolve) => (finishTool = resolve));
    h.stream.start({ input: "hi" });
    h.stream.receive({ type: "tool", sequence: 1, requestId: "t1", tool: "agent_memory_list" });
    await settle();
    expect(h.tools).toHaveLength(1);

    // The tool runs past the quiet limit: the reconnect re-delivers it as pending.
    h.answers.codex_run_reconnect = () => ({ status: "running", pendingCallbacks: [{ type: "tool", requestId: "t1" }] });
    await vi.advanceTimersByTimeAsync(8_500);
    expect(named("codex_run_reconnect")).toHaveLength(1);
    expect(named("codex_callback_claim")).toHaveLength(1);
    expect(h.tools).toHaveLength(1);
    expect(h.ends).toEqual([]);

    finishTool({ value: { items: [] } });
    await settle();
    expect(named("codex_command").map((c) => c.args.command)).toEqual([
      { type: "response", requestId: "t1", value: { items: [] } },
    ]);
  });

  it("a callback answered here and delivered again is answered again with the same answer, unclaimed", async () => {
    make(true);
    h.answers.codex_callback_claim = () => ({ state: "claimed" });
    // The first answer is lost on the way: the run still has the request open.
    let lost = true;
    h.answers.codex_command = () => {
      if (lost) {
        lost = false;
        throw { code: "IPC_LOST", message: "lost" };
      }
      return null;
    };
    h.stream.start({ input: "hi" });
    h.stream.receive({ type: "tool", sequence: 1, requestId: "t1", tool: "agent_memory_list" });
    await settle();
    expect(h.tools).toHaveLength(1);
    expect(named("codex_command")).toHaveLength(1);

    h.answers.codex_run_reconnect = () => ({ status: "running", pendingCallbacks: [{ type: "tool", requestId: "t1" }] });
    await vi.advanceTimersByTimeAsync(8_500);
    expect(named("codex_run_reconnect")).toHaveLength(1);
    expect(named("codex_callback_claim")).toHaveLength(1);
    expect(h.tools).toHaveLength(1);
    const answer = { type: "response", requestId: "t1", value: { ok: true } };
    expect(named("codex_command").map((c) => c.args.command)).toEqual([answer, answer]);
    expect(h.ends).toEqual([]);
  });

  it.each([
    { state: "replied", response: { value: 7 }, sent: [{ type: "response", requestId: "r1", value: 7 }], end: undefined },
    {
      state: "replied",
      response: { type: "response", requestId: "r1", error: "当前工作区要求确认下载计划", errorCode: "APPROVAL_REQUIRED" },
      sent: [{ type: "response", requestId: "r1", error: "当前工作区要求确认下载计划", errorCode: "APPROVAL_REQUIRED" }],
      end: undefined,
    },
    // A tool an earlier load took may have acted: the run is stopped, not left waiting.
    { state: "outcome-unknown", response: undefined, sent: [{ type: "interrupt" }], end: "CODEX_TOOL_OUTCOME_UNKNOWN" },
  ])("a claim answered $state (claimed by an earlier page load)", async ({ state, response, sent, end }) => {
    make(true);
    h.answers.codex_callback_claim = () => ({ state, response });
    h.answers.codex_command = () => null;
    h.answers.codex_conversation_stop = () => null;
    h.stream.start({ input: "hi" });
    h.stream.receive({ type: "tool", sequence: 1, requestId: "r1", tool: "jobs_start" });
    await settle();
    expect(h.tools).toEqual([]);
    expect(named("codex_command").map((c) => c.args.command)).toEqual(sent);
    expect(named("codex_conversation_stop")).toHaveLength(end ? 1 : 0);
    expect(h.ends.map((e) => (e.ok ? "ok" : e.error.code))).toEqual(end ? [end] : []);
  });

  it.each([
    { name: "an ask_user call", pending: { type: "tool", requestId: "q1", tool: "ask_user", arguments: { questions: [] } } },
    { name: "a question of Codex", pending: { type: "request", requestId: "q1", method: "item/tool/requestUserInput" } },
    { name: "an approval", pending: { type: "request", requestId: "q1", method: "item/commandExecution/requestApproval" } },
  ])("after a reload $name an earlier load had shown is shown again and answered once", async ({ pending }) => {
    // The earlier load handled the events up to 4 and took the question; the run still waits.
    make(true, true, 0, 4);
    h.answers.codex_callback_claim = () => ({ state: "claimed" });
    h.answers.codex_command = () => null;
    h.answers.codex_run_reconnect = () => ({ status: "running", pendingCallbacks: [pending] });
    h.stream.start();
    await settle();
    expect(h.requests.map((r) => r.requestId)).toEqual(["q1"]);
    // Delivered again by a later reconnect, it is neither asked for nor shown twice.
    h.stream.receive({ type: "delta", sequence: 6 });
    await vi.advanceTimersByTimeAsync(500);
    expect(named("codex_run_reconnect")).toHaveLength(2);
    expect(named("codex_callback_claim")).toHaveLength(1);
    expect(h.requests).toHaveLength(1);
    await h.stream.answer("q1", { value: { answers: [], answeredBy: "user" } });
    expect(named("codex_command").map((c) => c.args.command)).toEqual([
      { type: "response", requestId: "q1", value: { answers: [], answeredBy: "user" } },
    ]);
    expect(h.ends).toEqual([]);
  });

  it("shows the six request methods for the user and answers any other with an error", async () => {
    make(false);
    h.answers.codex_command = () => null;
    h.stream.start({ input: "hi" });
    h.stream.receive({ type: "request", requestId: "a", method: "item/commandExecution/requestApproval" });
    h.stream.receive({ type: "request", requestId: "b", method: "item/other" });
    await settle();
    expect(h.requests.map((r) => r.requestId)).toEqual(["a"]);
    // Only the unknown method was answered; the approval waits for a click.
    expect(named("codex_command").map((c) => (c.args.command as { requestId: string }).requestId)).toEqual(["b"]);
    expect(named("codex_callback_claim")).toEqual([]);
    await h.stream.answer("a", { value: { decision: "accept" } });
    expect(named("codex_command").at(-1)!.args.command).toEqual({ type: "response", requestId: "a", value: { decision: "accept" } });
  });

  it.each([
    {
      name: "a command's refusal keeps its code",
      thrown: { code: "INPUT_READ_ONLY", message: "只允许只读查询" },
      answer: { error: "只允许只读查询", errorCode: "INPUT_READ_ONLY" },
    },
    {
      name: "a refusal of the page itself keeps its code",
      thrown: new ToolCallError("MCP_NOT_ENABLED", "该 MCP 连接器未启用"),
      answer: { error: "该 MCP 连接器未启用", errorCode: "MCP_NOT_ENABLED" },
    },
    { name: "a fault of the page has no code", thrown: new TypeError("x is undefined"), answer: { error: "x is undefined" } },
    { name: "a bare text has no code", thrown: "lost", answer: { error: "lost" } },
  ])("sends a tool failure as the answer's error: $name", async ({ thrown, answer }) => {
    make(true);
    h.answers.codex_callback_claim = () => ({ state: "claimed" });
    // The first answer is lost on the way; the one sent again when the run re-delivers the
    // call is the same, code and all.
    let lost = true;
    h.answers.codex_command = () => {
      if (!lost) return null;
      lost = false;
      throw { code: "IPC_LOST", message: "lost" };
    };
    h.toolAnswer = () => Promise.reject(thrown);
    h.stream.start({ input: "hi" });
    h.stream.receive({ type: "tool", sequence: 1, requestId: "t", tool: "sql_query" });
    await settle();
    h.answers.codex_run_reconnect = () => ({ status: "running", pendingCallbacks: [{ type: "tool", requestId: "t" }] });
    await vi.advanceTimersByTimeAsync(8_500);
    const sent = { type: "response", requestId: "t", ...answer };
    expect(named("codex_command").map((c) => c.args.command)).toEqual([sent, sent]);
    expect(h.tools).toHaveLength(1);
  });
});

describe("supervision with reconnection", () => {
  it("reconnects at once when events are held, after the last delivered number", async () => {
    make(true);
    h.answers.codex_run_reconnect = () => ({ status: "running", pendingCallbacks: [] });
    h.stream.start({ input: "hi" });
    h.stream.receive({ type: "delta", sequence: 1 });
    h.stream.receive({ type: "delta", sequence: 3 });
    await vi.advanceTimersByTimeAsync(500);
    expect(named("codex_run_reconnect").map((c) => c.args.afterSequence)).toEqual([1]);
    expect(h.events.map((e) => e.sequence)).toEqual([1]);
  });

  it.each([
    { answer: { status: "completed", result: { text: "done" } }, end: { ok: true, result: { text: "done" } } },
    {
      answer: { status: "failed", error: { code: "CODEX_TURN_FAILED", message: "Codex 进程已退出" } },
      end: { ok: false, error: { code: "CODEX_TURN_FAILED", message: "Codex 进程已退出" } },
    },
  ])("a reconnect answer ends the turn: $answer.status", async ({ answer, end }) => {
    make(true);
    h.answers.codex_run_reconnect = () => answer;
    h.stream.start({ input: "hi" });
    await vi.advanceTimersByTimeAsync(8_000);
    expect(h.ends).toEqual([end]);
  });

  it("backs off while unavailable and ends the turn after 60 s of failures", async () => {
    make(true);
    const at: number[] = [];
    const t0 = Date.now();
    h.answers.codex_run_reconnect = () => {
      at.push(Date.now() - t0);
      return { status: "unavailable" };
    };
    h.stream.start({ input: "hi" });
    await vi.advanceTimersByTimeAsync(80_000);
    const gaps = at.slice(1).map((t, i) => t - at[i]);
    // 500, 1000, 2000, 4000, 8000, 8000... rounded up to the 500 ms tick.
    expect(gaps.slice(0, 6)).toEqual([500, 1_000, 2_000, 4_000, 8_000, 8_000]);
    expect(h.ends).toEqual([{ ok: false, error: expect.objectContaining({ code: "CODEX_CONNECTION_UNKNOWN" }) }]);
    expect(at.at(-1)! - at[0]).toBeGreaterThanOrEqual(60_000);
  });

  it("a reconnect that never answers counts as a failure after 5 s", async () => {
    make(true);
    h.stream.start({ input: "hi" });
    await vi.advanceTimersByTimeAsync(8_000 + 5_000 + 500 + 500);
    expect(named("codex_run_reconnect")).toHaveLength(2);
    expect(h.ends).toEqual([]);
  });

  it.each([
    { name: "ends the turn with the run's own start error", runKnown: false, end: [{ ok: false, error: { code: "CODEX_BUSY", message: "上一轮仍在停止" } }] },
    { name: "leaves a run the program carries to its stream", runKnown: true, end: [] },
  ])("a turn whose start call fails $name", async ({ runKnown, end }) => {
    make(true);
    h.answers.codex_turn = () => Promise.reject({ code: "CODEX_BUSY", message: "上一轮仍在停止" });
    h.answers.codex_run_reconnect = () =>
      runKnown ? { status: "running", pendingCallbacks: [] } : Promise.reject({ code: "CODEX_RUN_NOT_FOUND", message: "no run" });
    h.stream.start({ input: "hi" });
    await settle();
    expect(named("codex_run_reconnect")).toHaveLength(1);
    expect(h.ends).toEqual(end);
  });

  it("a resumed turn its program no longer runs (closed and started again) ends at once, interrupted", async () => {
    make(true, true, 12);
    h.answers.codex_run_reconnect = () => ({ status: "unavailable", pendingCallbacks: [] });
    h.stream.start();
    await settle();
    expect(named("codex_run_reconnect")).toHaveLength(1);
    expect(h.ends).toEqual([{ ok: false, error: { code: "CODEX_RUN_INTERRUPTED", message: "程序已重新启动，本轮已中断" } }]);
    expect(h.stream.done).toBe(true);
  });

  it("a page resuming a turn starts with a reconnect after its stored number", async () => {
    make(true, true, 41);
    h.answers.codex_run_reconnect = () => ({ status: "running", pendingCallbacks: [] });
    h.stream.start();
    await settle();
    expect(named("codex_run_reconnect").map((c) => c.args.afterSequence)).toEqual([41]);
    h.stream.receive({ type: "delta", sequence: 41 });
    h.stream.receive({ type: "delta", sequence: 42 });
    expect(h.events.map((e) => e.sequence)).toEqual([42]);
  });
});

describe("catching up", () => {
  // A resumed turn (events up to 3 handled by an earlier load) whose reconnect answers after
  // the listed events; `later` arrive after the answer.
  it.each([
    { name: "replay then answer", before: [1, 2, 3, 4], later: [5], caughtUp: [4] },
    { name: "answer before the stored events", before: [], later: [1, 2, 3, 4], caughtUp: [3] },
    { name: "events out of order", before: [2, 1], later: [3, 4], caughtUp: [3] },
  ])("catches up once, after the answer and the stored events: $name", async ({ before, later, caughtUp }) => {
    make(true, true, 0, 3);
    let answer!: (a: unknown) => void;
    h.answers.codex_run_reconnect = () => new Promise((resolve) => (answer = resolve));
    h.stream.start();
    await settle();
    for (const n of before) h.stream.receive({ type: "delta", sequence: n });
    expect(h.caughtUp).toEqual([]);
    answer({ status: "running", pendingCallbacks: [] });
    await settle();
    for (const n of later) h.stream.receive({ type: "delta", sequence: n });
    // A later reconnect (held events) is no second catch-up.
    h.stream.receive({ type: "delta", sequence: 9 });
    h.answers.codex_run_reconnect = () => ({ status: "running", pendingCallbacks: [] });
    await vi.advanceTimersByTimeAsync(500);
    expect(named("codex_run_reconnect")).toHaveLength(2);
    expect(h.caughtUp).toEqual(caughtUp);
    expect(h.events.map((e) => e.sequence)).toEqual([1, 2, 3, 4, ...later.filter((n) => n > 4)]);
  });

  it("a resumed turn whose reconnect ends it never catches up", async () => {
    make(true, true, 0, 3);
    h.answers.codex_run_reconnect = () => ({ status: "completed", result: { text: "done" } });
    h.stream.start();
    await settle();
    expect(h.ends).toEqual([{ ok: true, result: { text: "done" } }]);
    expect(h.caughtUp).toEqual([]);
  });
});

describe("supervision without reconnection", () => {
  it.each([
    { name: "no first event within 35 s", feed: [] as number[], failAt: 36_000 },
    { name: "45 s quiet after the first event", feed: [1_000], failAt: 46_000 },
  ])("interrupts and fails: $name", async ({ feed, failAt }) => {
    make(false);
    h.answers.auth_status = () => ({ state: "signedIn" });
    h.answers.codex_command = () => null;
    h.answers.codex_conversation_stop = () => null;
    h.stream.start({ input: "hi" });
    for (const t of feed) {
      await vi.advanceTimersByTimeAsync(t);
      h.stream.receive({ type: "delta" });
    }
    await vi.advanceTimersByTimeAsync(failAt - 2_001 - (feed[0] ?? 0));
    expect(h.ends).toEqual([]);
    await vi.advanceTimersByTimeAsync(2_001);
    expect(named("codex_command").map((c) => c.args.command)).toEqual([{ type: "interrupt" }]);
    expect(named("codex_conversation_stop")).toHaveLength(1);
    expect(h.ends).toHaveLength(1);
  });

  it("a probe the program does not answer within 3.5 s fails the turn", async () => {
    make(false, false);
    h.answers.codex_command = () => Promise.reject({ code: "CODEX_RUN_NOT_FOUND", message: "" });
    h.stream.start({ input: "hi" });
    h.stream.receive({ type: "delta" });
    await vi.advanceTimersByTimeAsync(8_000);
    expect(named("auth_status")).toHaveLength(1);
    expect(h.ends).toEqual([]);
    await vi.advanceTimersByTimeAsync(3_500);
    expect(h.ends).toHaveLength(1);
    expect(named("codex_conversation_stop")).toEqual([]);
  });

  it("an interrupt the program never answers gives up after 8 s", async () => {
    make(false);
    h.stream.start({ input: "hi" });
    void h.stream.stop();
    await vi.advanceTimersByTimeAsync(7_999);
    expect(h.ends).toEqual([]);
    await vi.advanceTimersByTimeAsync(1);
    expect(h.ends).toEqual([{ ok: false, error: expect.objectContaining({ code: "CODEX_STOPPED" }) }]);
  });
});
