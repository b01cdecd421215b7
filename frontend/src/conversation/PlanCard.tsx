// An imagery plan the agent made, as a card under its message: what the user agrees to (the
// plan's facts, its area shown on the map on request, the budget beside the disk's free
// space), approve, decline or edit in the planner while it waits, then the job it started,
// followed to its end and its folder.
import { useCallback, useEffect, useState } from "react";
import type { PresentedWork } from "../app/conversationRecords";
import { useAction } from "../app/useAction";
import { t, tf } from "../i18n";
import { schemeAddress } from "../ipc/bridge";
import { boundsText } from "../tasks/DataDownloadsPanel";
import { type Job, type StoredPlan, coarsestGrid } from "../tasks/imagery";
import { approveImageryPlan } from "../tasks/imageryApproval";
import { JobRow, resultHandlers } from "../tasks/JobsPanel";
import { PlanFacts } from "../tasks/PlanFacts";
import { requestPlanEdit } from "../tasks/planEdit";
import { useJob } from "../tasks/useJobs";
import { useCards } from "./cardContext";
import { CardDecision } from "./CardDecision";
import { useDecision } from "./decisions";
import { useFollowWork, useStartOnce } from "./followWork";
import { publishWorkState } from "./workStates";

export function PlanCard({ work }: { work: PresentedWork & { kind: "plan" } }) {
  const { language, call, conversationId, permission, map, convert = schemeAddress } = useCards();
  // undefined while read, null when the plan is not (or no longer) stored.
  const [stored, setStored] = useState<StoredPlan | null | undefined>(undefined);
  const [jobId, setJobId] = useState<string | null>(work.decision?.startedId ?? null);
  const [free, setFree] = useState<number | null>(null);
  const { busy, failure, run } = useAction(language);
  const { decision, decide, tellAgain, telling } = useDecision(work);
  const jobs = useJob(call, jobId);
  const job: Job | undefined = jobs.jobs[0];
  useEffect(() => publishWorkState({ kind: "plan", id: work.id }, job?.state ?? null), [work.id, job?.state]);

  // The job of the plan, once one was started: by this card, the planner, a schedule.
  const startedJob = useCallback(async () => {
    const existing = await call<Job | null>("jobs_for_plan", { planId: work.id });
    if (existing) setJobId(existing.jobId);
    return existing;
  }, [call, work.id]);
  const read = useCallback(
    () =>
      run(async () => {
        const plan = await call<StoredPlan | null>("plans_get", { planId: work.id });
        setStored(plan);
        if (!plan) return;
        await startedJob();
        const space = await call<{ availableBytes: number }>("plans_free_space", { planId: work.id }).catch(() => null);
        setFree(space?.availableBytes ?? null);
      }),
    [call, run, work.id, startedJob],
  );
  useEffect(() => void read(), [read]);
  const readJob = useCallback(async () => void (await startedJob()), [startedJob]);
  useFollowWork("plan", readJob, stored && !jobId && decision?.answer !== "declined" ? "waiting" : "still");
  const startOnce = useStartOnce();

  const approve = () =>
    run(() =>
      startOnce(
        async () => (stored && !(await startedJob()) ? stored : null),
        async (plan) => {
          const started = await approveImageryPlan(call, conversationId, plan, permission);
          setJobId(started.jobId);
          await decide("approved", started.jobId);
        },
      ),
    );

  const showArea = () => {
    if (!stored || !map) return;
    map.overlays((current) => ({ ...current, plan: { bounds: stored.plan.spec.bounds, grid: coarsestGrid(stored.plan) } }));
    map.fit(stored.plan.spec.bounds);
  };

  const waiting = stored && !jobId && !decision;
  const state = stored === null ? "missing" : decision?.answer === "declined" ? "declined" : job ? job.state : waiting && work.approval ? "waiting" : "planned";
  return (
    <section className="work-card plan-card" data-testid="plan-card" data-card-plan-id={work.id} data-state={state} aria-label={t(language, "cardImageryPlan")}>
      <h4>{t(language, "cardImageryPlan")}</h4>
      {stored === null && <p className="workspace-empty">{tf(language, "cardPlanMissing", { id: work.id })}</p>}
      {stored && (
        <PlanFacts language={language} plan={stored.plan} folder={stored.plan.spec.outputDirectory} freeBytes={free}>
          <dt>{t(language, "dataArea")}</dt>
          <dd data-fact="area">
            {boundsText(stored.plan.spec.bounds)}{" "}
            {map && (
              <button type="button" data-testid="plan-card-show-area" onClick={showArea}>
                {t(language, "cardShowArea")}
              </button>
            )}
          </dd>
        </PlanFacts>
      )}
      {waiting && work.approval && <p className="card-note">{t(language, "cardWaitsForYou")}</p>}
      {failure && (
        <p className="panel-error" role="alert">
          {failure}
        </p>
      )}
      {waiting && (
        <div className="panel-actions">
          <button type="button" className="app-primary" data-testid="plan-card-approve" disabled={busy} onClick={() => void approve()}>
            {t(language, permission === "fullAccess" ? "startFullAccess" : "approveAndStart")}
          </button>
          {work.approval && (
            <button type="button" data-testid="plan-card-decline" disabled={busy} onClick={() => void decide("declined")}>
              {t(language, "cardDecline")}
            </button>
          )}
          <button type="button" data-testid="plan-card-edit" disabled={busy} onClick={() => requestPlanEdit(conversationId, work.id)}>
            {t(language, "cardEdit")}
          </button>
        </div>
      )}
      <CardDecision decision={decision} declinedText="cardPlanDeclined" onTellAgain={tellAgain} telling={telling} />
      {job && (
        <ul className="job-list">
          <JobRow job={job} props={{ language, call, conversationId, jobs: { ...jobs, plans: stored ? { [stored.planId]: stored } : {} }, convert, ...resultHandlers(map?.overlays ?? (() => undefined)) }} />
        </ul>
      )}
    </section>
  );
}
