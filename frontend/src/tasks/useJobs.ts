// The imagery jobs and their events, and which of them the program runs now, read again every
// 1.5 s while one of them is active.
import { useCallback, useEffect, useRef, useState } from "react";
import { JOB_FOCUS_EVENT } from "../agent/toolExecutor";
import { listen } from "../app/pageEvents";
import type { CommandCall } from "../ipc/bridge";
import { type Job, type JobEvent, isActive } from "./imagery";

export const JOB_POLL_MS = 1_500;

export interface JobsView {
  jobs: Job[];
  events: Record<string, JobEvent[]>;
  // The ids of the jobs the program runs now.
  active?: string[];
  failure: unknown;
  refresh(): Promise<void>;
}

// The conversation's plans that the user discarded or cleaned up; their jobs are not listed.
async function hiddenPlans(call: CommandCall, conversationId: string): Promise<Set<string>> {
  try {
    const entries = await call<{ stored: { planId: string }; recordState: string }[]>("imagery_tasks_list", { conversationId });
    return new Set(entries.filter((entry) => entry.recordState !== "visible").map((entry) => entry.stored.planId));
  } catch {
    // Without the marks every job is shown.
    return new Set();
  }
}

export function useJobs(call: CommandCall, conversationId: string): JobsView {
  const [jobs, setJobs] = useState<Job[]>([]);
  const [events, setEvents] = useState<Record<string, JobEvent[]>>({});
  const [failure, setFailure] = useState<unknown>(null);
  const [active, setActive] = useState<string[]>([]);
  const known = useRef<Record<string, JobEvent[]>>({});
  const reading = useRef<Promise<void> | null>(null);

  const read = useCallback(async () => {
    try {
      const hidden = await hiddenPlans(call, conversationId);
      const list = (await call<Job[]>("jobs_list")).filter((job) => !hidden.has(job.planId));
      // Events are read for jobs still moving, and once for any job not yet seen.
      for (const job of list) {
        const had = known.current[job.jobId];
        if (had && !isActive(job.state) && had.at(-1)?.state === job.state) continue;
        const after = had?.at(-1)?.seq ?? 0;
        const fresh = await call<JobEvent[]>("jobs_events", { jobId: job.jobId, afterSeq: after });
        known.current = { ...known.current, [job.jobId]: [...(had ?? []), ...fresh] };
      }
      setActive(await call<string[]>("jobs_active").catch(() => []));
      setJobs([...list].sort((a, b) => b.createdAt.localeCompare(a.createdAt)));
      setEvents(known.current);
      setFailure(null);
    } catch (error) {
      setFailure(error);
    }
  }, [call, conversationId]);

  const refresh = useCallback(() => {
    if (!reading.current) reading.current = read().finally(() => (reading.current = null));
    return reading.current;
  }, [read]);

  useEffect(() => {
    void refresh();
  }, [refresh]);

  // A job the agent started is read at once and brought into view; a read under way may have
  // begun before the job was made, so the next one is waited for.
  const [focused, setFocused] = useState<string | null>(null);
  useEffect(
    () =>
      listen<{ jobId?: unknown }>(JOB_FOCUS_EVENT, (detail) => {
        if (typeof detail?.jobId !== "string") return;
        setFocused(detail.jobId);
        void (reading.current ? reading.current.then(refresh) : refresh());
      }),
    [refresh],
  );
  useEffect(() => {
    [...document.querySelectorAll<HTMLElement>("[data-job-id]")]
      .find((item) => item.dataset.jobId === focused)
      ?.scrollIntoView?.({ block: "nearest" });
  }, [focused, jobs]);

  const moving = jobs.some((job) => isActive(job.state));
  useEffect(() => {
    if (!moving) return;
    const timer = setInterval(() => void refresh(), JOB_POLL_MS);
    return () => clearInterval(timer);
  }, [moving, refresh]);

  return { jobs, events, active, failure, refresh };
}
