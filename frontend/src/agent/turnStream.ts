// One agent turn's event stream: ordering by sequence number, callback claims and the
// supervision that reconnects (or interrupts) a stream gone quiet. No DOM: the page wires
// the shell channel and the views to it.
import type { CommandCall } from "../ipc/bridge";

export interface TurnEvent {
  type: string;
  runId?: string;
  sequence?: number;
  requestId?: string;
  [key: string]: unknown;
}

// Delivers events in sequence order: later ones wait for the gap to fill, a number not above
// the last delivered one is dropped, an unnumbered event passes at once.
export class EventSequencer {
  private held = new Map<number, TurnEvent>();

  constructor(private last = 0) {}

  get lastDelivered(): number {
    return this.last;
  }

  get heldCount(): number {
    return this.held.size;
  }

  push(event: TurnEvent): TurnEvent[] {
    const n = event.sequence;
    if (typeof n !== "number" || !Number.isFinite(n)) return [event];
    if (n <= this.last || this.held.has(n)) return [];
    // The next one with none held, as nearly all are: no waiting room.
    if (n === this.last + 1 && this.held.size === 0) {
      this.last = n;
      return [event];
    }
    this.held.set(n, event);
    const out: TurnEvent[] = [];
    for (let next = this.held.get(this.last + 1); next; next = this.held.get(this.last + 1)) {
      this.held.delete(this.last + 1);
      this.last += 1;
      out.push(next);
    }
    return out;
  }
}

export const REQUEST_METHODS = [
  "item/commandExecution/requestApproval",
  "item/fileChange/requestApproval",
  "item/permissions/requestApproval",
  "item/tool/requestUserInput",
  "mcpServer/elicitation/request",
  "tellan/executionReview",
] as const;

export function isShownRequest(method: unknown): boolean {
  return typeof method === "string" && (REQUEST_METHODS as readonly string[]).includes(method);
}

// The agent's `ask_user` tool: its questions are the user's to answer, shown as a request is.
export function isAskUser(event: TurnEvent): boolean {
  return event.type === "tool" && event.tool === "ask_user";
}

export interface TurnError {
  code: string;
  message: string;
}

const STOPPED: TurnError = { code: "CODEX_STOPPED", message: "已停止" };
// The program that ran the turn has ended (closed, or ended otherwise) and was started again.
export const RUN_INTERRUPTED: TurnError = { code: "CODEX_RUN_INTERRUPTED", message: "程序已重新启动，本轮已中断" };

export type TurnEnd = { ok: true; result: unknown } | { ok: false; error: TurnError };

// A callback's answer: a value, or a failure's text with its code when it has one (the run
// classes a failure by its code: refused before acting, or of unknown effect).
export interface CallbackAnswer {
  value?: unknown;
  error?: string;
  errorCode?: string;
}

// The answer of a tool that failed: a command's error keeps its code; a fault of the page has none.
export function failureAnswer(error: unknown): CallbackAnswer {
  const { code, message } = (typeof error === "object" && error !== null ? error : {}) as { code?: unknown; message?: unknown };
  const text = error instanceof Error ? error.message : typeof message === "string" ? message : String(error);
  return typeof code === "string" && code ? { error: text, errorCode: code } : { error: text };
}

export interface TurnHandlers {
  // Every delivered event, in order (the view shows model text, stages and the like);
  // `replayed` when an earlier page load already handled it and only the view needs it.
  onEvent(event: TurnEvent, replayed: boolean): void;
  // A `request` of one of the shown methods, to put before the user; answered only through
  // `TurnStream.answer` from the user's click.
  onRequest(event: TurnEvent): void;
  // A `tool` call: the page's tool executor runs it; its answer goes back to the run.
  runTool(event: TurnEvent): Promise<CallbackAnswer>;
  onEnd(end: TurnEnd): void;
  // A resumed turn has caught up: a reconnect has answered (the events the run had stored
  // came before its answer) and the events up to `shownThrough` are in. Called once.
  onCaughtUp?(): void;
}

export interface TurnStreamOptions {
  call: CommandCall;
  runId: string;
  conversationId: string;
  reconnect: boolean; // `conversationReconnect`
  execution: boolean; // `conversationExecution`
  // A new shell channel whose messages go to `receive`; passed under `events`.
  channel(): unknown;
  handlers: TurnHandlers;
  afterSequence?: number;
  // A resumed turn: the events up to this number were handled by an earlier page load. They
  // are shown again, but their callbacks are left to the run's pending ones.
  shownThrough?: number;
}

export const RECONNECT_TICK_MS = 500;
export const RECONNECT_QUIET_MS = 8_000;
export const RECONNECT_CALL_LIMIT_MS = 5_000;
export const RECONNECT_GIVE_UP_MS = 60_000;
export const PLAIN_TICK_MS = 2_000;
export const PLAIN_FIRST_EVENT_MS = 35_000;
export const PLAIN_QUIET_MS = 45_000;
export const PLAIN_PROBE_AFTER_MS = 8_000;
export const PLAIN_PROBE_LIMIT_MS = 3_500;
export const INTERRUPT_LIMIT_MS = 8_000;

export function reconnectDelay(attempt: number): number {
  return Math.min(8_000, 500 * 2 ** Math.min(attempt, 4));
}

class Timeout extends Error {}

function withLimit<T>(promise: Promise<T>, ms: number): Promise<T> {
  return new Promise<T>((resolve, reject) => {
    const timer = setTimeout(() => reject(new Timeout()), ms);
    promise.then(
      (value) => {
        clearTimeout(timer);
        resolve(value);
      },
      (error) => {
        clearTimeout(timer);
        reject(error);
      },
    );
  });
}

function errorOf(error: unknown, fallback: TurnError): TurnError {
  if (typeof error === "object" && error !== null) {
    const { code, message } = error as Partial<TurnError>;
    if (typeof code === "string") return { code, message: typeof message === "string" ? message : fallback.message };
  }
  return fallback;
}

interface ReconnectAnswer {
  status?: string;
  result?: unknown;
  error?: { code?: string; message?: string } | string | null;
  pendingCallbacks?: TurnEvent[];
}

export class TurnStream {
  private sequencer: EventSequencer;
  private ended = false;
  private timer: ReturnType<typeof setInterval> | undefined;
  private startedAt = Date.now();
  private lastEventAt: number | undefined;
  private reconnecting = false;
  private probing = false;
  private attempts = 0;
  private failingSince: number | undefined;
  private nextAttemptAt = 0;
  // Requests this page load has claimed, and the answers it has sent.
  private claimed = new Set<string>();
  private answered = new Map<string, CallbackAnswer>();
  // The error `codex_turn` answered: a run the program then does not know ends with it.
  private startFailure: TurnError | undefined;
  private reconnected = false;
  private caughtUp = false;
  // Resumed from an earlier page load: a run its program no longer carries (the program was
  // closed meanwhile) has ended.
  private resumed = false;

  constructor(private readonly o: TurnStreamOptions) {
    this.sequencer = new EventSequencer(o.afterSequence ?? 0);
  }

  get lastSequence(): number {
    return this.sequencer.lastDelivered;
  }

  get done(): boolean {
    return this.ended;
  }

  // Starts the turn (`codex_turn` args) or resumes it (no args: a reconnect after
  // `afterSequence`).
  start(turnArgs?: Record<string, unknown>): void {
    this.startedAt = Date.now();
    this.timer = setInterval(() => this.tick(), this.o.reconnect ? RECONNECT_TICK_MS : PLAIN_TICK_MS);
    if (turnArgs) {
      this.o
        .call("codex_turn", { ...turnArgs, runId: this.o.runId, conversationId: this.o.conversationId, events: this.o.channel() })
        .then(
          (result) => this.finish({ ok: true, result }),
          (error) => {
            const failure = errorOf(error, { code: "CODEX_TURN_FAILED", message: String(error) });
            // With reconnection a failed call may only mean the link broke: the run decides.
            if (!this.o.reconnect) return this.finish({ ok: false, error: failure });
            this.startFailure = failure;
            if (!this.reconnecting) void this.reconnectOnce();
          },
        );
    } else {
      this.resumed = true;
      void this.reconnectOnce();
    }
  }

  // A message from the turn's (or a reconnect's) channel.
  receive(event: TurnEvent): void {
    if (this.ended) return;
    this.lastEventAt = Date.now();
    for (const next of this.sequencer.push(event)) this.dispatch(next, (next.sequence ?? Infinity) <= (this.o.shownThrough ?? 0));
    this.checkCaughtUp();
  }

  private checkCaughtUp(): void {
    if (this.caughtUp || this.ended || !this.reconnected || this.sequencer.lastDelivered < (this.o.shownThrough ?? 0)) return;
    this.caughtUp = true;
    this.o.handlers.onCaughtUp?.();
  }

  // The user's answer to a shown request.
  answer(requestId: string, answer: CallbackAnswer): Promise<void> {
    return this.respond(requestId, answer);
  }

  stop(): Promise<void> {
    return this.interrupt(STOPPED);
  }

  private dispatch(event: TurnEvent, replayed = false): void {
    this.o.handlers.onEvent(event, replayed);
    if (!replayed && (event.type === "request" || event.type === "tool")) void this.callback(event);
  }

  private async callback(event: TurnEvent): Promise<void> {
    const requestId = event.requestId;
    if (typeof requestId !== "string") return;
    const ours = this.answered.get(requestId);
    if (ours) {
      // Our answer did not reach the run: send it again.
      await this.send(requestId, ours);
      return;
    }
    if (this.claimed.has(requestId)) return; // still in hand here, e.g. a long tool
    this.claimed.add(requestId);
    if (this.o.reconnect) {
      let claim: { state?: string; response?: CallbackAnswer };
      try {
        claim = await this.o.call("codex_callback_claim", { runId: this.o.runId, conversationId: this.o.conversationId, requestId });
      } catch {
        this.claimed.delete(requestId); // asked again on the next delivery
        return;
      }
      if (claim.state === "replied") {
        await this.send(requestId, claim.response ?? {});
        return;
      }
      // A tool an earlier page load took and did not answer may have acted: the run is stopped,
      // not left waiting for an answer no page will give. (A question taken before is the
      // program's to offer again, as "claimed".)
      if (claim.state === "outcome-unknown") {
        await this.interrupt({ code: "CODEX_TOOL_OUTCOME_UNKNOWN", message: "工具执行结果未知，本轮已结束" });
        return;
      }
    }
    if (this.ended) return;
    if (event.type === "request") {
      if (isShownRequest(event.method)) this.o.handlers.onRequest(event);
      else await this.respond(requestId, { error: `不支持的请求：${String(event.method)}` });
      return;
    }
    if (isAskUser(event)) {
      this.o.handlers.onRequest(event);
      return;
    }
    let answer: CallbackAnswer;
    try {
      answer = await this.o.handlers.runTool(event);
    } catch (error) {
      answer = failureAnswer(error);
    }
    await this.respond(requestId, answer);
  }

  private async respond(requestId: string, answer: CallbackAnswer): Promise<void> {
    this.answered.set(requestId, answer);
    await this.send(requestId, answer);
  }

  private async send(requestId: string, answer: CallbackAnswer): Promise<void> {
    if (this.ended) return;
    try {
      await this.o.call("codex_command", { runId: this.o.runId, command: { type: "response", requestId, ...answer } });
    } catch {
      // a lost answer is sent again when the run re-delivers the callback
    }
  }

  private tick(): void {
    if (this.ended) return;
    const now = Date.now();
    if (this.o.reconnect) {
      if (this.reconnecting || now < this.nextAttemptAt) return;
      const quiet = now - (this.lastEventAt ?? this.startedAt);
      if (this.sequencer.heldCount > 0 || quiet >= RECONNECT_QUIET_MS) void this.reconnectOnce();
      return;
    }
    if (this.probing) return;
    if (this.lastEventAt === undefined) {
      if (now - this.startedAt >= PLAIN_FIRST_EVENT_MS)
        void this.interrupt({ code: "CODEX_CONNECTION_UNKNOWN", message: "长时间没有收到运行时的消息" });
      return;
    }
    const quiet = now - this.lastEventAt;
    if (quiet >= PLAIN_QUIET_MS) {
      void this.interrupt({ code: "CODEX_CONNECTION_UNKNOWN", message: "长时间没有收到运行时的消息" });
    } else if (quiet >= PLAIN_PROBE_AFTER_MS) {
      this.probing = true;
      withLimit(this.o.call("auth_status", {}), PLAIN_PROBE_LIMIT_MS).then(
        () => {
          this.probing = false;
        },
        () => {
          this.probing = false;
          void this.interrupt({ code: "CODEX_CONNECTION_UNKNOWN", message: "程序没有响应" });
        },
      );
    }
  }

  private async reconnectOnce(): Promise<void> {
    this.reconnecting = true;
    let answer: ReconnectAnswer | undefined;
    let failure: unknown;
    try {
      answer = await withLimit(
        this.o.call<ReconnectAnswer>("codex_run_reconnect", {
          runId: this.o.runId,
          conversationId: this.o.conversationId,
          afterSequence: this.sequencer.lastDelivered,
          events: this.o.channel(),
        }),
        RECONNECT_CALL_LIMIT_MS,
      );
    } catch (error) {
      failure = error;
    }
    this.reconnecting = false;
    if (this.ended) return;
    if (answer && answer.status !== "unavailable") {
      if (answer.result !== undefined && answer.result !== null) return this.finish({ ok: true, result: answer.result });
      if (answer.error !== undefined && answer.error !== null) {
        const e = answer.error;
        return this.finish({
          ok: false,
          error: typeof e === "string" ? { code: "CODEX_TURN_FAILED", message: e } : { code: e.code ?? "CODEX_TURN_FAILED", message: e.message ?? "" },
        });
      }
      this.attempts = 0;
      this.failingSince = undefined;
      this.nextAttemptAt = 0;
      this.lastEventAt = Date.now();
      this.reconnected = true;
      this.checkCaughtUp();
      for (const callback of answer.pendingCallbacks ?? []) this.dispatch(callback);
      return;
    }
    if (answer?.status === "unavailable" && this.resumed) return this.finish({ ok: false, error: RUN_INTERRUPTED });
    if (errorOf(failure, { code: "", message: "" }).code === "CODEX_RUN_NOT_FOUND") {
      if (this.startFailure) return this.finish({ ok: false, error: this.startFailure });
    }
    const now = Date.now();
    this.failingSince ??= now;
    if (now - this.failingSince >= RECONNECT_GIVE_UP_MS) {
      return this.finish({ ok: false, error: { code: "CODEX_CONNECTION_UNKNOWN", message: "与运行时的连接已中断，本轮结果未知" } });
    }
    this.nextAttemptAt = now + reconnectDelay(this.attempts);
    this.attempts += 1;
  }

  // Interrupts the run: `codex_command` interrupt (an unknown run counts as done), then
  // `codex_conversation_stop` where the program has it; at most 8 s in all.
  private async interrupt(error: TurnError): Promise<void> {
    if (this.ended) return;
    const work = (async () => {
      try {
        await this.o.call("codex_command", { runId: this.o.runId, command: { type: "interrupt" } });
      } catch (e) {
        if (errorOf(e, { code: "", message: "" }).code !== "CODEX_RUN_NOT_FOUND" && !this.o.execution) throw e;
      }
      if (this.o.execution) await this.o.call("codex_conversation_stop", { conversationId: this.o.conversationId });
    })();
    try {
      await withLimit(work, INTERRUPT_LIMIT_MS);
    } catch {
      // the turn ends below either way
    }
    this.finish({ ok: false, error });
  }

  private finish(end: TurnEnd): void {
    if (this.ended) return;
    // The run answers a stop with its interrupted outcome, mostly before the interrupt call
    // itself returns: the turn ends stopped, not as an empty answer.
    if (end.ok && (end.result as { status?: unknown } | null)?.status === "interrupted") end = { ok: false, error: STOPPED };
    this.ended = true;
    if (this.timer !== undefined) clearInterval(this.timer);
    this.o.handlers.onEnd(end);
  }
}
