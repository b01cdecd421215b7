// A conversation opens at its latest message, as after a reload or a restart the user left it:
// the column it scrolls in is taken to its end, and kept there while what loads after the
// messages (cards reading their work, a turn replayed) makes it longer or what shows above the
// column (a notice) makes the column shorter, until the user acts in the column or it is
// scrolled away from its end (a scroll bar, a control brought into view).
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
    // A conversation without messages opens as it is drawn.
    if (!own || !column || !own.querySelector(".conversation-messages > li")) return;
    let kept = true;
    // Where the column was left: growth below leaves it there, a scroll of someone else's not.
    let placed = -1;
    const release = () => {
      kept = false;
    };
    const movedAway = () => placed >= 0 && Math.abs(column.scrollTop - placed) > 1 && column.scrollTop < column.scrollHeight - column.clientHeight - 1;
    const toEnd = () => {
      if (kept && movedAway()) release();
      if (!kept) return;
      column.scrollTop = column.scrollHeight;
      placed = column.scrollTop;
    };
    const scrolled = () => {
      if (movedAway()) release();
    };
    toEnd();
    const growth = typeof ResizeObserver === "function" ? new ResizeObserver(toEnd) : null;
    growth?.observe(own);
    growth?.observe(column);
    for (const name of USER_INPUT) column.addEventListener(name, release, { passive: true });
    column.addEventListener("scroll", scrolled, { passive: true });
    return () => {
      growth?.disconnect();
      for (const name of USER_INPUT) column.removeEventListener(name, release);
      column.removeEventListener("scroll", scrolled);
    };
  }, [conversation, conversationId]);
}
