// Approving and starting an imagery plan, wherever the user does it (the planner's approval
// view, a card in the conversation): under full access the program approves the plan itself,
// otherwise the user's approval is recorded first and the job started with it.
import type { CommandCall } from "../ipc/bridge";
import { raise } from "../app/pageEvents";
import { JOB_FOCUS_EVENT } from "../agent/toolExecutor";
import type { Job, StoredPlan } from "./imagery";

export async function approveImageryPlan(call: CommandCall, conversationId: string, stored: StoredPlan, permission: string | null): Promise<Job> {
  const { planId, plan } = stored;
  let job: Job;
  if (permission === "fullAccess") {
    job = await call<Job>("jobs_start_auto", { planId, conversationId, idempotencyKey: crypto.randomUUID() });
  } else {
    const approval = await call<{ approvalId: string }>("approvals_grant", { conversationId, planId, planHash: plan.planHash });
    job = await call<Job>("jobs_start", {
      planId,
      planHash: plan.planHash,
      approvalId: approval.approvalId,
      idempotencyKey: crypto.randomUUID(),
      conversationId,
    });
  }
  raise(JOB_FOCUS_EVENT, { jobId: job.jobId });
  return job;
}
