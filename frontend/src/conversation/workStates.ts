// The state each card last read of its work: the tool line of a call that made or named that
// work shows it in place of the state the agent was answered at the time, so that a line never
// tells of a state the work has left (a plan still "waiting" once its download failed).
import { useSyncExternalStore } from "react";

export type CardKind = "plan" | "dataDownload" | "command";
export interface WorkRef {
  kind: CardKind;
  id: string;
}

export const workKey = (work: WorkRef) => `${work.kind}:${work.id}`;

let states: ReadonlyMap<string, string> = new Map();
const listeners = new Set<() => void>();

// `state`: the record's own state (a command's or a task's status, a plan's job state); null
// while the card knows none.
export function publishWorkState(work: WorkRef, state: string | null): void {
  const key = workKey(work);
  if ((states.get(key) ?? null) === state) return;
  const next = new Map(states);
  if (state === null) next.delete(key);
  else next.set(key, state);
  states = next;
  for (const listener of listeners) listener();
}

function subscribe(listener: () => void) {
  listeners.add(listener);
  return () => void listeners.delete(listener);
}

export function useWorkStates(): ReadonlyMap<string, string> {
  return useSyncExternalStore(subscribe, () => states);
}
