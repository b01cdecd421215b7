// A conversation's durable records: its messages and live run, the pending model generation,
// queued follow-ups, and the list of deleted conversations.
import type { LocalStateStore } from "../state/localStateStore";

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
  error?: string;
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
  if (queue.length === 0) store.removeItem(TASK_QUEUE_PREFIX + conversationId);
  else store.setItem(TASK_QUEUE_PREFIX + conversationId, JSON.stringify(queue));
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
