// The conversations this page keeps (durable local state). Commands that act for a
// conversation are given the open one's id.
import { type Language, type TextKey, t } from "../i18n";
import type { CommandCall } from "../ipc/bridge";
import type { LocalStateStore } from "../state/localStateStore";
import { deleteConversationRecords, deletedConversations, readChat, writeChat } from "./conversationRecords";

export const CONVERSATIONS_KEY = "tellan-agent-conversations-0.1";

export interface Conversation {
  id: string;
  title: string;
  createdAt: string;
}

interface Stored {
  conversations: Conversation[];
  activeId?: string;
}

function read(store: Pick<LocalStateStore, "getItem">): Stored {
  try {
    const parsed = JSON.parse(store.getItem(CONVERSATIONS_KEY) ?? "null") as Stored | null;
    if (parsed && Array.isArray(parsed.conversations)) return parsed;
  } catch {
    // an unreadable list starts afresh below
  }
  return { conversations: [] };
}

// A title as the page shows it: the default title and a fork's mark, which the page wrote in the
// language it was in then, read in its language now; any other part as it was written.
export function shownTitle(title: string, language: Language): string {
  const written = (key: TextKey, part: string) => part === t("zh-CN", key) || part === t("en", key);
  return title
    .split(" · ")
    .map((part, i) => (written("newConversation", part) ? t(language, "newConversation") : i > 0 && written("forkConversation", part) ? t(language, "forkConversation") : part))
    .join(" · ");
}

export function newConversation(title: string): Conversation {
  return { id: crypto.randomUUID(), title, createdAt: new Date().toISOString() };
}

// The open conversation, made on first use.
export function openConversation(store: Pick<LocalStateStore, "getItem" | "setItem">, title: string): Conversation {
  const stored = read(store);
  const active = stored.conversations.find((c) => c.id === stored.activeId) ?? stored.conversations[0];
  if (active) return active;
  const created = newConversation(title);
  store.setItem(CONVERSATIONS_KEY, JSON.stringify({ conversations: [created], activeId: created.id }));
  return created;
}

type Store = Pick<LocalStateStore, "getItem" | "setItem" | "removeItem">;

// The conversations newest first; deleted ones stay hidden even if a copy comes back.
export function listConversations(store: Store): Conversation[] {
  const deleted = new Set(deletedConversations(store));
  return read(store)
    .conversations.filter((c) => !deleted.has(c.id))
    .sort((a, b) => b.createdAt.localeCompare(a.createdAt));
}

function write(store: Store, conversations: Conversation[], activeId: string | undefined): void {
  store.setItem(CONVERSATIONS_KEY, JSON.stringify({ conversations, activeId }));
}

export function addConversation(store: Store, conversation: Conversation): void {
  write(store, [...read(store).conversations, conversation], conversation.id);
}

export function selectConversation(store: Store, id: string): void {
  const stored = read(store);
  if (stored.conversations.some((c) => c.id === id)) write(store, stored.conversations, id);
}

// Removes the conversation and its records; gives the one to open next (made if none is left).
export function removeConversation(store: Store, id: string, title: string): Conversation {
  deleteConversationRecords(store, id);
  const rest = read(store).conversations.filter((c) => c.id !== id);
  write(store, rest, undefined);
  const next = listConversations(store)[0];
  if (next) {
    selectConversation(store, next.id);
    return next;
  }
  const created = newConversation(title);
  addConversation(store, created);
  return created;
}

// A copy of the conversation made by the program (`codex_fork`): the new one carries the
// source's messages and becomes the open one. Nothing is written when the fork is refused.
export async function forkConversation(
  store: Store,
  call: CommandCall,
  source: Conversation,
  title: string,
): Promise<Conversation> {
  const fork = newConversation(title);
  await call("codex_fork", { sourceConversationId: source.id, conversationId: fork.id, imageIds: null, documentIds: null });
  // The source's images stay the source's: the forked thread already holds them, and a later
  // turn may name only the new conversation's own images in its history.
  writeChat(store, fork.id, { messages: readChat(store, source.id).messages.map(({ images: _images, ...message }) => message) });
  addConversation(store, fork);
  return fork;
}
