// The one line a collapsed section of the tasks panel shows: how many of its entries are in
// each state, the newest entry's state first ("Failed 1 · Completed 1 · Downloading 1"); nothing
// while it holds none.
import { useEffect } from "react";

export function stateCounts<T>(newestFirst: readonly T[], stateText: (entry: T) => string): string | null {
  const counts = new Map<string, number>();
  for (const entry of newestFirst) {
    const text = stateText(entry);
    counts.set(text, (counts.get(text) ?? 0) + 1);
  }
  return counts.size === 0 ? null : [...counts].map(([text, count]) => `${text} ${count}`).join(" · ");
}

// Hands the section's line to its owner whenever it changes.
export function useSectionState(state: string | null, onState: ((state: string | null) => void) | undefined) {
  useEffect(() => onState?.(state), [state, onState]);
}
