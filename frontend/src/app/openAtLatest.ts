// A conversation opens at its latest message, as after a reload or a restart the user left it:
// the column it scrolls in is taken to its end, and kept there while what loads after the
// messages (cards reading their work, a turn replayed) makes it longer, until the user scrolls
// or acts in the column.
import { type RefObject, useLayoutEffect } from "react";

const USER_INPUT = ["wheel", "touchstart", "keydown", "pointerdown"] as const;

function scrollingColumn(element: HTMLElement): HTMLElement | null {
  for (let parent = element.parentElement; parent; parent = parent.parentElement) {
    const overflow = getComputedStyle(parent).overflowY;
    if (overflow === "auto" || overflow === "scroll") return parent;
  }
  return null;
}

export function useOpensAtLatest(conversation: RefObject<HTMLElement | null>, conversationId: string) {
  useLayoutEffect(() => {
    const own = conversation.current;
    const column = own && scrollingColumn(own);
    if (!own || !column) return;
    let kept = true;
    const toEnd = () => {
      if (kept) column.scrollTop = column.scrollHeight;
    };
    const release = () => {
      kept = false;
    };
    toEnd();
    const growth = typeof ResizeObserver === "function" ? new ResizeObserver(toEnd) : null;
    growth?.observe(own);
    for (const name of USER_INPUT) column.addEventListener(name, release, { passive: true });
    return () => {
      growth?.disconnect();
      for (const name of USER_INPUT) column.removeEventListener(name, release);
    };
  }, [conversation, conversationId]);
}
