// The one line a collapsed section of the tasks panel shows: its newest entry's state and how
// many entries it holds; nothing while it holds none.
import { useEffect } from "react";

export function listState(newest: string | undefined, count: number): string | null {
  return newest === undefined || count === 0 ? null : `${newest} · ${count}`;
}

// Hands the section's line to its owner whenever it changes.
export function useSectionState(state: string | null, onState: ((state: string | null) => void) | undefined) {
  useEffect(() => onState?.(state), [state, onState]);
}
