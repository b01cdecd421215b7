// A conversation opens at its latest message, as after a reload or a restart the user left it,
// and follows what arrives while its column stands at its end: the column is taken to its end
// whenever what it shows grows (an answer streaming in, cards reading their work, a turn
// replayed) or what shows above it (a notice) makes it shorter. Whether it stands at its end is
// read from its place after every scroll, whatever moved it (the wheel, a scroll bar, a control
// brought into view): scrolled back to the end it follows again, scrolled up it stays where it
// was left.
import { type RefObject, useLayoutEffect } from "react";

// How far from its end the column still counts as at its end, in pixels (rounding of
// fractional layouts).
export const AT_END_PX = 2;

const scrolls = (element: Element) => ["auto", "scroll"].includes(getComputedStyle(element).overflowY);

function scrollingColumn(element: HTMLElement): HTMLElement | null {
  for (let parent = element.parentElement; parent; parent = parent.parentElement) if (scrolls(parent)) return parent;
  return null;
}

// Whether a wheel turned up over `target` scrolls `column`: not when the column stands at its
// top, nor when a box inside it that can go further up takes the wheel.
function wheelScrollsUp(column: HTMLElement, target: EventTarget | null): boolean {
  for (let e = target instanceof Element ? target : null; e && e !== column; e = e.parentElement) if (e.scrollTop > 0 && scrolls(e)) return false;
  return column.scrollTop > 0;
}

export function useOpensAtLatest(conversation: RefObject<HTMLElement | null>, conversationId: string) {
  useLayoutEffect(() => {
    const own = conversation.current;
    const column = own && scrollingColumn(own);
    if (!own || !column) return;
    let following = true;
    // Where the column was last taken: a scroll that lands there is the column's own.
    let placed = -1;
    const atEnd = () => column.scrollHeight - column.clientHeight - column.scrollTop <= AT_END_PX;
    const toEnd = () => {
      // A conversation without messages opens as it is drawn.
      if (!following || !own.querySelector(".conversation-messages > li")) return;
      column.scrollTop = column.scrollHeight;
      placed = column.scrollTop;
    };
    const scrolled = () => {
      if (following && Math.abs(column.scrollTop - placed) <= 1) return;
      following = atEnd();
    };
    // A wheel turned up stops the following before its (smooth) scroll arrives, so that growth
    // meanwhile does not pull the column back; where the scroll ends decides again.
    const wheeled = (event: WheelEvent) => {
      if (event.deltaY < 0 && wheelScrollsUp(column, event.target)) following = false;
    };
    toEnd();
    const growth = typeof ResizeObserver === "function" ? new ResizeObserver(toEnd) : null;
    growth?.observe(own);
    growth?.observe(column);
    column.addEventListener("scroll", scrolled, { passive: true });
    column.addEventListener("wheel", wheeled, { passive: true });
    return () => {
      growth?.disconnect();
      column.removeEventListener("scroll", scrolled);
      column.removeEventListener("wheel", wheeled);
    };
  }, [conversation, conversationId]);
}
