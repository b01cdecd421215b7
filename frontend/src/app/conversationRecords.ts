// A conversation's durable records: its messages and live run, the pending model generation,
// queued follow-ups, and the list of deleted conversations.
import type { LocalStateStore } from "../state/localStateStore";
import { PLAN_PRESENTATION_CHANGE_EVENT, TASK_QUEUE_CHANGE_EVENT, raise } from "./pageEvents";

export const CHAT_PREFIX = "tellan-agent-chat-0.1:";
export const PENDING_GENERATIONS_KEY = "tellan-agent-pending-generations-0.1";
export const DELETED_CONVERSATIONS_KEY = "tellan-agent-deleted-conversations-1";
export const TASK_QUEUE_PREFIX = "tellan-agent-task-queue-1:";
export const PLAN_PRESENTATION_PREFIX = "tellan-agent-plan-presentation-1:";

type Store = Pick<LocalStateStore, "getItem" | "setItem" | "removeItem">;

export interface ChatMessage {
  id: string;
  role: "user" | "assistant";
  text: string;
  error?: { code: string; message: string };
  // The names of the files the message carried.
  attachments?: string[];
  // The images it carried, by attachment id: later turns name them in their history.
  images?: { id: string }[];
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
  text: string;
  // The program's message, or the page's own text, and the code of a refusal.
  error?: string;
  errorCode?: string;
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
export interface PresentedWork {
  kind: "plan" | "agentTask" | "dataDownload" | "savedResult";
  id: string;
  tool: string;
}

const WORK_KINDS = new Set(["plan", "agentTask", "dataDownload", "savedResult"]);

export function readPresentation(store: Store, conversationId: string): PresentedWork[] {
  const record = readJson<{ items: PresentedWork[] }>(store, PLAN_PRESENTATION_PREFIX + conversationId, { items: [] }, (v) => isObject(v) && Array.isArray(v.items));
  return record.items.filter((w) => isObject(w) && WORK_KINDS.has(String(w.kind)) && typeof w.id === "string" && typeof w.tool === "string");
}

// Adds the work not yet presented; a change is announced to the record's readers.
export function presentWork(store: Store, conversationId: string, work: PresentedWork[]): void {
  const items = readPresentation(store, conversationId);
  const added = work.filter((w, i) => !items.some((p) => p.kind === w.kind && p.id === w.id) && work.findIndex((o) => o.kind === w.kind && o.id === w.id) === i);
  if (added.length === 0) return;
  store.setItem(PLAN_PRESENTATION_PREFIX + conversationId, JSON.stringify({ items: [...items, ...added] }));
  raise(PLAN_PRESENTATION_CHANGE_EVENT, { conversationId });
}

export const PLAN_ID = /tool-[0-9a-f]{64}/g;

// The work a tool's answer made: the task an agent task or data download tool started, the
// large result the program saved in place of the answer, and the imagery plans any other
// answer names.
export function workOfTool(tool: string, result: unknown): PresentedWork[] {
  const answer = isObject(result) ? result : {};
  const id = typeof answer.id === "string" ? answer.id : typeof answer.taskId === "string" ? answer.taskId : null;
  if (tool === "agent_tasks_spawn") return id ? [{ kind: "agentTask", id, tool }] : [];
  if (tool === "data_download_plan") return id ? [{ kind: "dataDownload", id, tool }] : [];
  if (answer.bulkData === true && typeof answer.executionId === "string") return [{ kind: "savedResult", id: answer.executionId, tool }];
  let text: string;
  try {
    text = typeof result === "string" ? result : JSON.stringify(result ?? null);
  } catch {
    return [];
  }
  return [...new Set([...text.matchAll(PLAN_ID)].map((m) => m[0]))].map((planId) => ({ kind: "plan", id: planId, tool }));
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
  setPendingGeneration(store, undefined, conversationId);
  const deleted = deletedConversations(store);
  if (!deleted.includes(conversationId)) store.setItem(DELETED_CONVERSATIONS_KEY, JSON.stringify([...deleted, conversationId]));
}
