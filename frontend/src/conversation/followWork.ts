// How a card keeps to the state of its work wherever that work was approved: it reads again when
// another view of the page says it changed such work (the tasks panel, the planner, the agent's
// tools), and on a timer while the work waits or runs, since a schedule or a second window
// starts it without a word to this page. An Approve reads the work first and starts only what
// still waits, one start at a time.
import { useCallback, useEffect, useRef } from "react";
import { BACKGROUND_COMMAND_CHANGED_EVENT, BACKGROUND_COMMAND_FOCUS_EVENT, JOB_FOCUS_EVENT } from "../agent/toolExecutor";
import { DATA_DOWNLOAD_FOCUS_EVENT, listen } from "../app/pageEvents";
import { DATA_DOWNLOAD_CHANGED_EVENT } from "../tasks/dataPlanSubmit";
import { JOB_POLL_MS } from "../tasks/useJobs";

// The page events that say work of each kind changed.
export const WORK_CHANGE_EVENTS = {
  plan: [JOB_FOCUS_EVENT],
  dataDownload: [DATA_DOWNLOAD_CHANGED_EVENT, DATA_DOWNLOAD_FOCUS_EVENT],
  command: [BACKGROUND_COMMAND_CHANGED_EVENT, BACKGROUND_COMMAND_FOCUS_EVENT],
} as const;

// Work that waits changes only when someone approves it: read less often than work that runs.
export const WAITING_POLL_MS = 4_000;

export function useFollowWork(kind: keyof typeof WORK_CHANGE_EVENTS, read: () => Promise<void>, pace: "waiting" | "moving" | "still") {
  useEffect(() => {
    const offs = WORK_CHANGE_EVENTS[kind].map((name) => listen(name, () => void read().catch(() => undefined)));
    return () => offs.forEach((off) => off());
  }, [kind, read]);
  useEffect(() => {
    if (pace === "still") return;
    const timer = setInterval(() => void read().catch(() => undefined), pace === "waiting" ? WAITING_POLL_MS : JOB_POLL_MS);
    return () => clearInterval(timer);
  }, [pace, read]);
}

// `start(waiting, begin)` reads the work as it is now with `waiting` (null once it no longer
// waits) and hands it to `begin`, never while an earlier start of the card runs: a second
// click, or an Approve on work the panel started a moment before, starts nothing twice and
// tells the agent nothing.
export function useStartOnce() {
  const starting = useRef(false);
  return useCallback(async <T>(waiting: () => Promise<T | null>, begin: (work: T) => Promise<void>) => {
    if (starting.current) return;
    starting.current = true;
    try {
      const work = await waiting();
      if (work !== null) await begin(work);
    } finally {
      starting.current = false;
    }
  }, []);
}

// `work`'s answer; when it fails (work started or declined elsewhere meanwhile), the card reads
// its work again before the failure is shown.
export async function readAgainOnFailure<T>(work: Promise<T>, read: () => Promise<unknown>): Promise<T> {
  try {
    return await work;
  } catch (error) {
    await read().catch(() => undefined);
    throw error;
  }
}
