// The imagery jobs and their events, their plans (a row's name and area), and which of them the
// program runs now, read again every 1.5 s while one of them is active; a job started from the
// agent's tools or a card is read at once and brought into view. One job alone for a card that
// follows it.
import { useCallback, useEffect, useRef, useState } from "react";
import { JOB_FOCUS_EVENT } from "../agent/toolExecutor";
import { listen } from "../app/pageEvents";
import type { CommandCall } from "../ipc/bridge";
import { type Job, type JobEvent, type StoredPlan, isActive } from "./imagery";

export const JOB_POLL_MS = 1_500;

export interface JobsView {
  jobs: Job[];
  events: Record<string, JobEvent[]>;
  // The ids of the jobs the program runs now.
  active?: string[];
  // The jobs' plans by plan id; null for one the program no longer holds.
  plans?: Record<string, StoredPlan | null>;
  failure: unknown;
  refresh(): Promise<void>;
}

// The conversation's plans: those shown, whose jobs the list holds (not those the user discarded
// or cleaned up, nor another conversation's, whose jobs answer only there), and the stored plans
// the list holds. Unread, the list keeps what it showed and says why.
async function conversationPlans(call: CommandCall, conversationId: string): Promise<{ shown: Set<string>; plans: Record<string, StoredPlan> }> {
  const entries = await call<{ stored: StoredPlan | { planId: string }; recordState: string }[]>("imagery_tasks_list", { conversationId });
  const plans: Record<string, StoredPlan> = {};
  for (const { stored } of entries) if ("plan" in stored && stored.plan) plans[stored.planId] = stored;
  return { shown: new Set(entries.filter((entry) => entry.recordState === "visible").map((entry) => entry.stored.planId)), plans };
}

// The plans of `list` that `known` lacks, each read once; a plan that cannot be read is null.
async function readMissingPlans(
  call: CommandCall,
  known: Record<string, StoredPlan | null>,
  list: Job[],
): Promise<Record<string, StoredPlan | null>> {
  const missing = [...new Set(list.map((job) => job.planId))].filter((planId) => !(planId in known));
  if (missing.length === 0) return known;
  const read = await Promise.all(missing.map((planId) => call<StoredPlan | null>("plans_get", { planId }).catch(() => null)));
  return { ...known, ...Object.fromEntries(missing.map((planId, i) => [planId, read[i] ?? null])) };
}

// The events known of each job with those the job has added: read for a job still moving,
// and once for any job not yet seen.
async function readJobEvents(call: CommandCall, known: Record<string, JobEvent[]>, job: Job): Promise<Record<string, JobEvent[]>> {
  const had = known[job.jobId];
  if (had && !isActive(job.state) && had.at(-1)?.state === job.state) return known;
  const after = had?.at(-1)?.seq ?? 0;
  const fresh = await call<JobEvent[]>("jobs_events", { jobId: job.jobId, afterSeq: after });
  return { ...known, [job.jobId]: [...(had ?? []), ...fresh] };
}

// Reads again every JOB_POLL_MS while `moving`; a read that fails waits for the next.
export function usePoll(moving: boolean, refresh: () => Promise<void>) {
  useEffect(() => {
    if (!moving) return;
    const timer = setInterval(() => void refresh().catch(() => undefined), JOB_POLL_MS);
    return () => clearInterval(timer);
  }, [moving, refresh]);
}

// One read at a time: a read asked for while one runs gets that one; `readAfter` waits for a
// read under way (which may have begun before what is to be seen) and reads again.
function useOneRead(read: () => Promise<void>) {
  const reading = useRef<Promise<void> | null>(null);
  const refresh = useCallback(() => {
    if (!reading.current) reading.current = read().finally(() => (reading.current = null));
    return reading.current;
  }, [read]);
  const readAfter = useCallback(() => (reading.current ? reading.current.then(refresh) : refresh()), [refresh]);
  return { refresh, readAfter };
}

export function useJobs(call: CommandCall, conversationId: string): JobsView {
  const [jobs, setJobs] = useState<Job[]>([]);
  const [events, setEvents] = useState<Record<string, JobEvent[]>>({});
  const [failure, setFailure] = useState<unknown>(null);
  const [active, setActive] = useState<string[]>([]);
  const [plans, setPlans] = useState<Record<string, StoredPlan | null>>({});
  const known = useRef<Record<string, JobEvent[]>>({});
  const knownPlans = useRef<Record<string, StoredPlan | null>>({});

  const read = useCallback(async () => {
    try {
      const listed = await conversationPlans(call, conversationId);
      const list = (await call<Job[]>("jobs_list")).filter((job) => listed.shown.has(job.planId));
      for (const job of list) known.current = await readJobEvents(call, known.current, job);
      knownPlans.current = await readMissingPlans(call, { ...knownPlans.current, ...listed.plans }, list);
      setActive(await call<string[]>("jobs_active").catch(() => []));
      setJobs([...list].sort((a, b) => b.createdAt.localeCompare(a.createdAt)));
      setEvents(known.current);
      setPlans(knownPlans.current);
      setFailure(null);
    } catch (error) {
      setFailure(error);
    }
  }, [call, conversationId]);

  const { refresh, readAfter } = useOneRead(read);

  useEffect(() => {
    void refresh();
  }, [refresh]);

  const [focused, setFocused] = useState<string | null>(null);
  useEffect(
    () =>
      listen<{ jobId?: unknown }>(JOB_FOCUS_EVENT, (detail) => {
        if (typeof detail?.jobId !== "string") return;
        setFocused(detail.jobId);
        void readAfter();
      }),
    [readAfter],
  );
  useEffect(() => {
    [...document.querySelectorAll<HTMLElement>("[data-job-id]")]
      .find((item) => item.dataset.jobId === focused)
      ?.scrollIntoView?.({ block: "nearest" });
  }, [focused, jobs]);

  usePoll(jobs.some((job) => isActive(job.state)), refresh);

  return { jobs, events, active, plans, failure, refresh };
}

// One job, as `useJobs` gives all of them; no job until `jobId` is known.
export function useJob(call: CommandCall, jobId: string | null): JobsView {
  const [job, setJob] = useState<Job | null>(null);
  const [events, setEvents] = useState<Record<string, JobEvent[]>>({});
  const [failure, setFailure] = useState<unknown>(null);
  const [active, setActive] = useState<string[]>([]);
  const known = useRef<Record<string, JobEvent[]>>({});

  const read = useCallback(async () => {
    if (!jobId) return;
    try {
      const record = await call<Job | null>("jobs_get", { jobId });
      if (record) known.current = await readJobEvents(call, known.current, record);
      setActive(await call<string[]>("jobs_active").catch(() => []));
      setJob(record);
      setEvents(known.current);
      setFailure(null);
    } catch (error) {
      setFailure(error);
    }
  }, [call, jobId]);
  const { refresh } = useOneRead(read);

  useEffect(() => {
    void refresh();
  }, [refresh]);
  usePoll(job !== null && isActive(job.state), refresh);

  return { jobs: job ? [job] : [], events, active, failure, refresh };
}
