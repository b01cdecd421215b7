// What the user is writing in a conversation and has not sent: the composer's text and the
// attachments staged for it (drafts the program keeps). Kept in the web view's key-value
// storage, so it stays with its conversation while another is open, and across a reload and a
// restart. Image previews stay in the page's memory only (they can be large): a page that has
// none asks the program for them again.
import { useSyncExternalStore } from "react";
import type { LocalStateStore } from "../state/localStateStore";
import type { DraftAttachment } from "./ComposerAttachments";

export const COMPOSER_PREFIX = "tellan-agent-composer-1:";

type Store = Pick<LocalStateStore, "getItem" | "setItem" | "removeItem">;

export interface ComposerDraft {
  text: string;
  attachments: DraftAttachment[];
}

const EMPTY: ComposerDraft = { text: "", attachments: [] };
const KINDS = new Set(["document", "image", "audio"]);
// By conversation and attachment id.
const previews = new Map<string, string>();

const isRecord = (v: unknown): v is { text?: unknown; attachments?: unknown } => typeof v === "object" && v !== null && !Array.isArray(v);
const isAttachment = (v: unknown): v is DraftAttachment => {
  const a = v as Partial<DraftAttachment> | null;
  return typeof a === "object" && a !== null && KINDS.has(String(a.kind)) && typeof a.id === "string" && typeof a.name === "string";
};

export function readComposer(store: Store, conversationId: string): ComposerDraft {
  let kept: unknown = null;
  try {
    kept = JSON.parse(store.getItem(COMPOSER_PREFIX + conversationId) ?? "null");
  } catch {
    // an unreadable draft reads as none
  }
  if (!isRecord(kept)) return EMPTY;
  const attachments = (Array.isArray(kept.attachments) ? kept.attachments : [])
    .filter(isAttachment)
    .map((a) => {
      const preview = a.kind === "image" ? previews.get(`${conversationId}/${a.id}`) : undefined;
      return preview === undefined ? a : { ...a, preview };
    });
  return { text: typeof kept.text === "string" ? kept.text : "", attachments };
}

// Applies `change` to the kept draft and answers the draft as it now stands.
export function changeComposer(store: Store, conversationId: string, change: (draft: ComposerDraft) => ComposerDraft): ComposerDraft {
  const next = change(readComposer(store, conversationId));
  const attachments = next.attachments.map((a) => {
    if (a.kind !== "image" || a.preview === undefined) return a;
    previews.set(`${conversationId}/${a.id}`, a.preview);
    const { preview: _, ...kept } = a;
    return kept;
  });
  const key = COMPOSER_PREFIX + conversationId;
  if (next.text === "" && attachments.length === 0) store.removeItem(key);
  else store.setItem(key, JSON.stringify({ text: next.text, attachments }));
  return next;
}

export function removeComposer(store: Store, conversationId: string): void {
  store.removeItem(COMPOSER_PREFIX + conversationId);
}

// The conversation the window is opening. Its column is drawn as a transition: until it is, the
// column still shown is one the user has left, and its composer takes no typing, so that nothing
// is written into a conversation the user no longer looks at.
export interface OpeningConversation {
  open(conversationId: string): void;
  subscribe(listener: () => void): () => void;
  current(): string | null;
}

export function openingConversation(): OpeningConversation {
  let current: string | null = null;
  const listeners = new Set<() => void>();
  return {
    open(conversationId) {
      current = conversationId;
      for (const listener of listeners) listener();
    },
    subscribe(listener) {
      listeners.add(listener);
      return () => listeners.delete(listener);
    },
    current: () => current,
  };
}

const NOTHING_OPENING: OpeningConversation = openingConversation();

// Whether the composer of `conversationId` is held while another conversation opens.
export function useComposerHeld(conversationId: string, opening: OpeningConversation = NOTHING_OPENING): boolean {
  const opened = useSyncExternalStore(opening.subscribe, opening.current);
  return opened !== null && opened !== conversationId;
}
