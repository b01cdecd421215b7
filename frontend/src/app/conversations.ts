// The conversations this page keeps (durable local state). Commands that act for a
// conversation are given the open one's id.
import type { LocalStateStore } from "../state/localStateStore";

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
