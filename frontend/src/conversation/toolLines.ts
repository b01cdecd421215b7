// The tool calls of an agent turn as the conversation lists them: one line per call, read from
// the runtime's own items of the turn (so a replayed turn shows them again), with the call's
// state and, once it has ended, what the agent was answered. Pure: the view and the replay agree.
import { RUN_INTERRUPTED, type TurnEvent } from "../agent/turnStream";
import type { WorkRef } from "./workStates";

// "notRun": answered without anything done, as the start of a command that was already on its
// way or had ended.
export type ToolLineState = "running" | "done" | "notRun" | "refused" | "failed" | "interrupted";

export interface ToolLine {
  id: string;
  // The tool called; for a connector call, the connector's tool and its connector.
  tool: string;
  connectorId?: string;
  state: ToolLineState;
  arguments?: unknown;
  // The answer the agent received, when it has ended.
  result?: unknown;
  error?: { code: string; message: string };
  // The answer's key figures, kept when the answer itself is cut.
  facts?: { key: string; value: string }[];
  // The work the answer is the record of, kept as the figures are.
  work?: WorkRef;
  // When the page saw the call begin (milliseconds since the epoch), while it runs; unknown for
  // a call replayed after a reload.
  calledAt?: number;
}

const isObject = (v: unknown): v is Record<string, unknown> => typeof v === "object" && v !== null && !Array.isArray(v);

// Codes of a call turned down before anything was done: the user's or the workspace's answer,
// or arguments the program would not take.
const REFUSAL_CODES = new Set([
  "APPROVAL_REQUIRED",
  "USER_INPUT_REQUIRED",
  "USER_INPUT_CANCELLED",
  "USER_CONFIRMATION_REQUIRED",
  "VIEW_REQUIRED",
  "TOOL_NOT_ALLOWED",
  "INPUT_READ_ONLY",
]);
// Codes of a data input that was tried and failed on the way (its database or service could
// not be read, timed out, answered too much or refused the encryption): failures, not refusals.
const TRIED_INPUT_CODES = /^INPUT_(\w+_)?(FAILED|TIMEOUT|TOO_LARGE)$/;
// The policy's classes of such refusals.
const REFUSAL_CLASSES = new Set(["parameter", "requirements", "permission", "authentication", "capability"]);

function refused(code: string, answer: unknown): boolean {
  if (isObject(answer)) {
    if (answer.runtimePolicy === true) return true;
    const category = isObject(answer.blocker) ? answer.blocker.category : undefined;
    if (typeof category === "string") return REFUSAL_CLASSES.has(category);
  }
  return REFUSAL_CODES.has(code) || (/^INPUT_|_INPUT_INVALID$|_NOT_FOUND$/.test(code) && !TRIED_INPUT_CODES.test(code));
}

// The error an answer carries: `{error: code, message}` as the runtime writes a failure,
// `{error: {code, message}}` as the program wraps one, or a bare code.
export function answerError(answer: unknown): { code: string; message: string } | null {
  if (typeof answer === "string") return /^[A-Z][A-Z0-9_]+$/.test(answer) ? { code: answer, message: "" } : null;
  if (!isObject(answer)) return null;
  const { error, message } = answer;
  if (typeof error === "string") return { code: error, message: typeof message === "string" ? message : "" };
  if (isObject(error) && typeof error.code === "string")
    return { code: error.code, message: typeof error.message === "string" ? error.message : "" };
  return null;
}

function answerOf(item: Record<string, unknown>): unknown {
  const items = Array.isArray(item.contentItems) ? item.contentItems : [];
  const text = items.map((c) => (isObject(c) && typeof c.text === "string" ? c.text : "")).join("");
  try {
    return JSON.parse(text) as unknown;
  } catch {
    return text;
  }
}

function named(item: Record<string, unknown>): Pick<ToolLine, "tool" | "connectorId"> {
  const tool = String(item.tool ?? "");
  const args = isObject(item.arguments) ? item.arguments : {};
  if (tool === "mcp_call" && typeof args.toolName === "string")
    return { tool: args.toolName, ...(typeof args.connectorId === "string" ? { connectorId: args.connectorId } : {}) };
  return { tool };
}

const START = "background_command_start";

// A command's start answers the command's record. A start that queues the command answers it
// queued at that moment; one that finds it no longer waiting answers it as it is and leaves it
// so: queued since before the call began, on its way or ended. So does an answer the agent's
// runtime gives again from an earlier call. A queued record whose call was not seen beginning
// (replayed after a reload) has nothing to be compared with and reads as its start's.
function startRanNothing(line: ToolLine, answer: unknown): boolean {
  if (line.tool !== START || !isObject(answer)) return false;
  if (answer.reusedOperation === true || answer.status !== "queued") return true;
  const queuedAt = typeof answer.startedAt === "string" ? Date.parse(answer.startedAt) : Number.NaN;
  return line.calledAt !== undefined && queuedAt < line.calledAt;
}

// What a start turns down by its checks leaves the command as it was: nothing was run.
const START_REFUSALS = new Set(["COMMAND_PLAN_CHANGED", "BACKGROUND_STOPPING", "WORKSPACE_READ_FAILED", "COMMAND_WORKSPACE_CHANGED", "ACCOUNT_CHANGED", "AUTH_REQUIRED"]);

// The line without the time its call began, which only its answer reads.
function settled(line: ToolLine): ToolLine {
  const copy = { ...line };
  delete copy.calledAt;
  return copy;
}

function ended(item: Record<string, unknown>, line: ToolLine): ToolLine {
  const call = settled(line);
  const answer = answerOf(item);
  const error = answerError(answer) ?? (item.success === false || item.status === "failed" ? { code: "TOOL_FAILED", message: typeof answer === "string" ? answer : "" } : null);
  if (!error) return { ...call, state: startRanNothing(line, answer) ? "notRun" : "done", result: answer };
  const turnedDown = refused(error.code, answer) || (line.tool === START && START_REFUSALS.has(error.code));
  return { ...call, state: turnedDown ? "refused" : "failed", result: answer, error };
}

// The lines after one more event of the turn. `seenAt`: the time the page received it, for an
// event it receives as it happens.
export function applyToolEvent(lines: ToolLine[], event: TurnEvent, seenAt?: number): ToolLine[] {
  if (event.type !== "event" || (event.method !== "item/started" && event.method !== "item/completed")) return lines;
  const item = (event.params as { item?: unknown } | undefined)?.item;
  if (!isObject(item) || item.type !== "dynamicToolCall" || typeof item.id !== "string") return lines;
  const at = lines.findIndex((l) => l.id === item.id);
  const begun = event.method === "item/started" && seenAt !== undefined ? { calledAt: seenAt } : {};
  const known: ToolLine = at >= 0 ? lines[at] : { id: item.id, ...named(item), state: "running", arguments: item.arguments, ...begun };
  const next = event.method === "item/completed" ? ended(item, known) : known;
  if (at < 0) return [...lines, next];
  if (next === known) return lines;
  const copy = lines.slice();
  copy[at] = next;
  return copy;
}

// Key figures of an answer as a user reads them, at most four: the tiles it counts, the formats
// it names, its state, and the size of the lists a user knows by name (jobs, features...). Ids
// and other lists stay in the details.
export const COUNTED_LISTS = ["jobs", "tasks", "plans", "commands", "sources", "connectors", "skills", "schedules", "runs", "features", "rows", "files", "layers", "results"] as const;
const STATE_KEYS = ["status", "state"];

export function answerFacts(answer: unknown): { key: string; value: string }[] {
  if (!isObject(answer)) return [];
  const facts: { key: string; value: string }[] = [];
  const body = isObject(answer.command) ? answer.command : answer;
  if (typeof body.totalTiles === "number") facts.push({ key: "tiles", value: String(body.totalTiles) });
  const formats = body.outputFormats ?? body.outputs;
  if (Array.isArray(formats) && formats.every((f) => typeof f === "string")) facts.push({ key: "formats", value: formats.join(", ") });
  for (const key of STATE_KEYS) if (typeof body[key] === "string") facts.push({ key: "state", value: String(body[key]) });
  for (const key of COUNTED_LISTS) if (Array.isArray(body[key])) facts.push({ key, value: String((body[key] as unknown[]).length) });
  return facts.slice(0, 4);
}

// The work a call's answer is the record of: the command of a background command tool, the
// task of a data download tool, the plan of a job's record; none for a list or a failure, but
// a command's start names its command all the same.
export function workOfLine(line: Pick<ToolLine, "tool" | "connectorId" | "arguments" | "result" | "error">): WorkRef | undefined {
  const given = isObject(line.arguments) ? (line.connectorId && isObject(line.arguments.arguments) ? line.arguments.arguments : line.arguments) : {};
  const text = (...values: unknown[]) => values.find((v): v is string => typeof v === "string" && v !== "");
  // A start turned down names the command it left as it was.
  if (line.error && line.tool === START) {
    const id = text(given.commandId);
    return id ? { kind: "command", id } : undefined;
  }
  if (line.error || !isObject(line.result)) return undefined;
  const answer = line.result;
  const body = isObject(answer.command) ? answer.command : answer;
  if (line.tool.startsWith("background_command_")) {
    const id = text(body.id, given.commandId);
    return id ? { kind: "command", id } : undefined;
  }
  if (line.tool.startsWith("data_download_")) {
    const id = text(body.taskId, body.id, given.taskId);
    return id ? { kind: "dataDownload", id } : undefined;
  }
  const plan = text(body.planId);
  return plan && (typeof body.state === "string" || typeof body.status === "string") ? { kind: "plan", id: plan } : undefined;
}

// What a finished message keeps of its lines: a long argument or answer only as the start of
// its text, so that the conversation's record stays small.
export const KEPT_DETAIL_CHARS = 4000;

function kept(value: unknown): unknown {
  if (value === undefined) return undefined;
  const text = JSON.stringify(value);
  return text !== undefined && text.length > KEPT_DETAIL_CHARS ? `${text.slice(0, KEPT_DETAIL_CHARS)}…` : value;
}

// How a call still running when the turn ended ends with it: failed, but a question the restart
// cut short was interrupted, unanswered.
// A call the restart cut short was interrupted with its turn: it neither ended nor failed.
function cutShort(error?: { code: string }): ToolLineState {
  return error?.code === RUN_INTERRUPTED.code ? "interrupted" : "failed";
}

// `error`: how the turn ended when it failed; a call still running then ended with it.
export function keptLines(lines: ToolLine[], error?: { code: string; message: string }): ToolLine[] {
  return lines.map((line) => (line.state === "running" ? { ...settled(line), state: cutShort(error), error: error ?? { code: "TOOL_FAILED", message: "" } } : line)).map((line) => ({ ...line, arguments: kept(line.arguments), result: kept(line.result), facts: line.facts ?? answerFacts(line.result), work: line.work ?? workOfLine(line) }));
}
