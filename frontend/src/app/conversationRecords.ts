// A conversation's durable records: its messages and live run, the pending model generation,
// queued follow-ups, and the list of deleted conversations.
import type { LocalStateStore } from "../state/localStateStore";
import type { ToolLine } from "../conversation/toolLines";
import { APPROVAL_CARDS, TOOL_CARDS } from "../agent/toolRecords";
import { PLAN_PRESENTATION_CHANGE_EVENT, TASK_QUEUE_CHANGE_EVENT, raise } from "./pageEvents";
import { removeComposer } from "./composerDraft";
import type { DraftAttachment } from "./ComposerAttachments";

export const CHAT_PREFIX = "tellan-agent-chat-0.1:";
export const PENDING_GENERATIONS_KEY = "tellan-agent-pending-generations-0.1";
export const DELETED_CONVERSATIONS_KEY = "tellan-agent-deleted-conversations-1";
export const TASK_QUEUE_PREFIX = "tellan-agent-task-queue-1:";
export const PLAN_PRESENTATION_PREFIX = "tellan-agent-plan-presentation-1:";

type Store = Pick<LocalStateStore, "getItem" | "setItem" | "removeItem">;

export interface ChatMessage {
  id: string;
  role: "user" | "assistant";
  // What the conversation shows.
  text: string;
  // What the agent was given, when it is not the text shown (a card's decision with its ids).
  modelText?: string;
  error?: { code: string; message: string };
  // The names of the files the message carried.
  attachments?: string[];
  // The images it carried, by attachment id: later turns name them in their history.
  images?: { id: string }[];
  // The tool calls of an agent's turn, as its message lists them.
  tools?: ToolLine[];
}

export interface LiveRun {
  runId: string;
  lastSequence: number;
}

export interface Chat {
  messages: ChatMessage[];
  run?: LiveRun;
}

export interface PendingGeneration {
  engine: string;
  conversationId: string;
  generationId: string;
  userId: string;
  messages: unknown[];
  display?: unknown;
  boundary?: unknown;
}

function readJson<T>(store: Store, key: string, fallback: T, valid: (v: unknown) => boolean): T {
  try {
    const parsed: unknown = JSON.parse(store.getItem(key) ?? "null");
    if (valid(parsed)) return parsed as T;
  } catch {
    // an unreadable record reads as empty
  }
  return fallback;
}

const isObject = (v: unknown): v is Record<string, unknown> => typeof v === "object" && v !== null && !Array.isArray(v);

export function readChat(store: Store, conversationId: string): Chat {
  return readJson<Chat>(store, CHAT_PREFIX + conversationId, { messages: [] }, (v) => isObject(v) && Array.isArray(v.messages));
}

// The conversation's messages as a turn's history names them: role, text and the images.
export function chatHistory(chat: Chat): { role: ChatMessage["role"]; content: string; images?: { id: string }[] }[] {
  return chat.messages.map((m) => ({ role: m.role, content: m.modelText ?? m.text, ...(m.images?.length ? { images: m.images } : {}) }));
}

export function writeChat(store: Store, conversationId: string, chat: Chat): void {
  store.setItem(CHAT_PREFIX + conversationId, JSON.stringify(chat));
}

function pendingAll(store: Store): Record<string, PendingGeneration> {
  return readJson(store, PENDING_GENERATIONS_KEY, {}, isObject);
}

export function readPendingGeneration(store: Store, conversationId: string): PendingGeneration | undefined {
  return pendingAll(store)[conversationId];
}

export function setPendingGeneration(store: Store, pending: PendingGeneration | undefined, conversationId: string): void {
  const all = pendingAll(store);
  if (pending) all[conversationId] = pending;
  else delete all[conversationId];
  store.setItem(PENDING_GENERATIONS_KEY, JSON.stringify(all));
}

// A follow-up typed while a turn runs, until the run has taken it.
export interface QueuedMessage {
  clientRequestId: string;
  // What the conversation shows.
  text: string;
  // What the agent is given, when it is not the text shown (a card's decision with its ids).
  modelText?: string;
  // The files it carries, kept with it while it waits for the next turn.
  attachments?: QueuedAttachment[];
  // The program's message, or the page's own text, and the code of a refusal.
  error?: string;
  errorCode?: string;
  // Refused because its turn had ended: it goes as the message of the next turn.
  nextTurn?: true;
}

export type QueuedAttachment = Pick<DraftAttachment, "kind" | "id" | "name">;

// Refusals of a follow-up whose turn had ended: the run was over, or its agent turn no longer
// took input.
const TURN_ENDED_CODES = new Set(["CODEX_TURN_NOT_ACTIVE", "CODEX_RUN_NOT_FOUND"]);

export interface Refusal {
  code?: string;
  message: string;
}

// A refusal as a command throws it or the follow-up's record keeps it.
export function refusalOf(value: unknown): Refusal {
  const { code, message } = (isObject(value) ? value : {}) as { code?: unknown; message?: unknown };
  const known = typeof code === "string" && code ? { code } : {};
  return { ...known, message: typeof message === "string" ? message : (known.code ?? (typeof value === "string" ? value : "")) };
}

// Whether a follow-up so refused waits for the next turn.
export const waitsForNextTurn = (refusal: Refusal) => refusal.code !== undefined && TURN_ENDED_CODES.has(refusal.code);

// The queue with a follow-up's refusal recorded: one its turn no longer took waits for the next
// turn; any other keeps the refusal.
export function refuseQueued(queue: QueuedMessage[], clientRequestId: string, refusal: Refusal): QueuedMessage[] {
  return queue.map((m) => {
    if (m.clientRequestId !== clientRequestId) return m;
    const kept: QueuedMessage = { clientRequestId: m.clientRequestId, text: m.text };
    if (m.modelText !== undefined) kept.modelText = m.modelText;
    if (m.attachments) kept.attachments = m.attachments;
    if (waitsForNextTurn(refusal)) return { ...kept, nextTurn: true };
    return { ...kept, error: refusal.message, ...(refusal.code ? { errorCode: refusal.code } : {}) };
  });
}

// The follow-up that goes as the next turn's message, the first waiting in the order queued, and
// the queue without it. One whose message the conversation holds already went (the queue's
// change was lost): it leaves the queue without going again.
export function takeNextTurn(queue: QueuedMessage[], chat: Chat): { next?: QueuedMessage; queue: QueuedMessage[] } {
  const went = (m: QueuedMessage) => chat.messages.some((c) => c.id === `${m.clientRequestId}:q` || c.id === m.clientRequestId);
  const left = queue.filter((m) => !(m.nextTurn && went(m)));
  const next = left.find((m) => m.nextTurn);
  return { next, queue: next ? left.filter((m) => m !== next) : left };
}

export function readQueue(store: Store, conversationId: string): QueuedMessage[] {
  return readJson<QueuedMessage[]>(
    store,
    TASK_QUEUE_PREFIX + conversationId,
    [],
    (v) => Array.isArray(v) && v.every((m) => isObject(m) && typeof m.clientRequestId === "string" && typeof m.text === "string"),
  );
}

export function writeQueue(store: Store, conversationId: string, queue: QueuedMessage[]): void {
  const key = TASK_QUEUE_PREFIX + conversationId;
  const text = queue.length === 0 ? null : JSON.stringify(queue);
  if (store.getItem(key) === text) return;
  if (text === null) store.removeItem(key);
  else store.setItem(key, text);
  raise(TASK_QUEUE_CHANGE_EVENT, { conversationId });
}

// Work the agent's tools made in the conversation, shown there and focused in the tasks panel.
// Work that waited for the user (`approval`) is a card with the user's decision on it.
export interface PresentedWork {
  kind: "plan" | "agentTask" | "dataDownload" | "savedResult" | "command";
  id: string;
  tool: string;
  // The agent's message (its run) the work shows under.
  runId?: string;
  // The workspace held it for the user's approval when the agent made it.
  approval?: true;
  decision?: WorkDecision;
}

// What the user decided on a card: the approval and what it started, or a decline (a
// declined command or download is stopped or cancelled before it is recorded; a declined plan
// is never started); `told` once the agent has been told.
export interface WorkDecision {
  answer: "approved" | "declined";
  at: string;
  startedId?: string;
  told: boolean;
}

const WORK_KINDS = new Set(["plan", "agentTask", "dataDownload", "savedResult", "command"]);
const sameWork = (a: { kind: string; id: string }, b: { kind: string; id: string }) => a.kind === b.kind && a.id === b.id;

export function readPresentation(store: Store, conversationId: string): PresentedWork[] {
  const record = readJson<{ items: PresentedWork[] }>(store, PLAN_PRESENTATION_PREFIX + conversationId, { items: [] }, (v) => isObject(v) && Array.isArray(v.items));
  return record.items.filter((w) => isObject(w) && WORK_KINDS.has(String(w.kind)) && typeof w.id === "string" && typeof w.tool === "string");
}

function writePresentation(store: Store, conversationId: string, items: PresentedWork[]): void {
  store.setItem(PLAN_PRESENTATION_PREFIX + conversationId, JSON.stringify({ items }));
  raise(PLAN_PRESENTATION_CHANGE_EVENT, { conversationId });
}

// Adds the work not yet presented, under the message of `runId` when given; a change is
// announced to the record's readers. Work presented again that now waits for the user becomes
// a card, unless the user has decided on it.
export function presentWork(store: Store, conversationId: string, work: PresentedWork[], runId?: string): void {
  const items = readPresentation(store, conversationId);
  let changed = false;
  const next = items.map((p) => {
    const again = work.find((w) => sameWork(w, p));
    if (!again?.approval || p.approval || p.decision) return p;
    changed = true;
    return { ...p, approval: true as const, ...(runId && !p.runId ? { runId } : {}) };
  });
  const added = work
    .filter((w, i) => !items.some((p) => sameWork(p, w)) && work.findIndex((o) => sameWork(o, w)) === i)
    .map((w) => (runId ? { ...w, runId } : w));
  if (added.length === 0 && !changed) return;
  writePresentation(store, conversationId, [...next, ...added]);
}

// Records the user's decision on a card (or that the agent has been told of it).
export function decideWork(store: Store, conversationId: string, work: { kind: string; id: string }, decision: WorkDecision): void {
  const items = readPresentation(store, conversationId);
  if (!items.some((p) => sameWork(p, work))) return;
  writePresentation(store, conversationId, items.map((p) => (sameWork(p, work) ? { ...p, decision } : p)));
}

export const PLAN_ID = /tool-[0-9a-f]{64}/g;

// Whether a planning answer says the plan waits for the user.
function waitsForUser(answer: Record<string, unknown>): boolean {
  return answer.requiresPlanConfirmation === true || answer.confirmationRequired === true;
}

// The work a tool's answer made: the card its record names (the task an agent task or data
// download tool started, the command a background command tool prepared), the large result the
// program saved in place of the answer, and the imagery plans any other answer names.
export function workOfTool(tool: string, result: unknown): PresentedWork[] {
  const answer = isObject(result) ? result : {};
  const id = typeof answer.id === "string" ? answer.id : typeof answer.taskId === "string" ? answer.taskId : null;
  const approval = waitsForUser(answer) ? { approval: true as const } : {};
  const card = Object.hasOwn(TOOL_CARDS, tool) ? TOOL_CARDS[tool] : undefined;
  if (card === "agentTask") return id ? [{ kind: card, id, tool }] : [];
  if (card === "dataDownload") return id ? [{ kind: card, id, tool, ...approval }] : [];
  if (card === "command") {
    const command = isObject(answer.command) && typeof answer.command.id === "string" ? answer.command.id : null;
    return command ? [{ kind: "command", id: command, tool, ...approval }] : [];
  }
  if (answer.bulkData === true && typeof answer.executionId === "string") return [{ kind: "savedResult", id: answer.executionId, tool }];
  let text: string;
  try {
    text = typeof result === "string" ? result : JSON.stringify(result ?? null);
  } catch {
    return [];
  }
  const planApproval = /"(requiresPlanConfirmation)":true/.test(text) ? { approval: true as const } : {};
  return [...new Set([...text.matchAll(PLAN_ID)].map((m) => m[0]))].map((planId) => ({ kind: "plan", id: planId, tool, ...planApproval }));
}

// The work a refusal names as waiting for the user, as the tool's record gives it: a plan or task
// the workspace would not start without the user's approval, or a command it would not run
// unconfirmed.
export function workOfRefusal(tool: string, args: unknown, code: string): PresentedWork[] {
  const a = isObject(args) ? args : {};
  const held = Object.hasOwn(APPROVAL_CARDS, tool) ? APPROVAL_CARDS[tool] : undefined;
  const id = held && code === held.code ? a[held.argument] : undefined;
  return held && typeof id === "string" ? [{ kind: held.card, id, tool, approval: true }] : [];
}

export function deletedConversations(store: Store): string[] {
  return readJson<string[]>(store, DELETED_CONVERSATIONS_KEY, [], Array.isArray);
}

// Removes every record of the conversation and remembers it as deleted, so a copy that comes
// back (a restored backup, another window) is not shown again.
export function deleteConversationRecords(store: Store, conversationId: string): void {
  store.removeItem(CHAT_PREFIX + conversationId);
  store.removeItem(TASK_QUEUE_PREFIX + conversationId);
  store.removeItem(PLAN_PRESENTATION_PREFIX + conversationId);
  removeComposer(store, conversationId);
  setPendingGeneration(store, undefined, conversationId);
  const deleted = deletedConversations(store);
  if (!deleted.includes(conversationId)) store.setItem(DELETED_CONVERSATIONS_KEY, JSON.stringify([...deleted, conversationId]));
}
