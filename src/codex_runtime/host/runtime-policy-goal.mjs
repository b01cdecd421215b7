// The goal the run works towards, its update by the model, and the checkpoint as the model
// reads it.
import { randomUUID } from "node:crypto";

import { refusal } from "./runtime-policy-values.mjs";

export const CHECKPOINT_MARKER = "[Tellan execution checkpoint]";
const CHECKPOINT_INSTRUCTION =
  "Native runtime facts supersede old summaries. Resolve blocked conditions before repeating a call; submissions and verified completion register automatically; summarise verified results when done; registered resources do not prove the whole objective; read runtime_task_state only when details are needed.";

// The goal the run works towards and the views of the checkpoint the model reads.
export class PolicyGoal {
  constructor({ store, workflow, blockers }) {
    this.store = store;
    this.workflow = workflow;
    this.blockers = blockers;
  }

  get checkpoint() {
    return this.store.checkpoint;
  }

  // The model's update of the goal: amend it, start a new one, or register it complete on
  // verified evidence of every deliverable.
  updateGoal({ expectedRevision, action, objective, deliverables, evidenceIds = [], invalidateRequirements = [] }) {
    const c = this.checkpoint;
    if (expectedRevision !== c.revision) return refusal("TASK_REVISION_CONFLICT", "Read runtime_task_state and amend the current revision.");
    const unresolved = Object.values(c.operations).some((op) => op.state === "pending" || op.state === "unknown");
    const conversationScoped = ([, r]) => r?.scope === "conversation";
    if (action === "start") {
      if (unresolved) return refusal("TASK_UNRESOLVED_OPERATIONS", "Reconcile the previous effects before starting a new goal.");
      c.goal = { id: randomUUID(), revision: 1, state: "active", objective: String(objective ?? c.latestUserInput ?? "").slice(0, 2000),
        source: "model-proposal", userInputRevision: c.revision, deliverables: deliverables ?? [], nativeDeliverables: [], acceptedEvidence: [] };
      c.requirements = Object.fromEntries(Object.entries(c.requirements).filter(conversationScoped));
      this.blockers.progressed();
    } else if (action === "complete") {
      const workflow = this.workflow.view();
      if (workflow.steps.length > 0 && !workflow.complete) {
        return refusal("WORKFLOW_ACCEPTANCE_REQUIRED",
          "The saved delivery still has unfinished or unverified steps. Resume or repair those steps before registering the goal complete.", { workflow });
      }
      const goal = c.goal;
      const evidence = evidenceIds.map((id) => c.evidence[id]);
      const proven = goal && goal.deliverables.length > 0 && evidence.length > 0 && !unresolved &&
        evidence.every((e) => e && e.goalId === goal.id && e.verified === true) &&
        goal.deliverables.every((d) => evidence.some((e) => e.resourceIds.includes(d)));
      if (!proven) {
        return refusal("COMPLETION_EVIDENCE_REQUIRED",
          "Declare the required native job/task IDs as deliverables. Every deliverable needs verified native evidence; a final reply or partial output is insufficient.");
      }
      goal.state = "complete";
      goal.acceptedEvidence = evidenceIds;
    } else {
      if (!c.goal) return refusal("TASK_REVISION_CONFLICT", "Read runtime_task_state and amend the current revision.");
      if (objective !== undefined) c.goal.objective = String(objective).slice(0, 2000);
      if (deliverables !== undefined) c.goal.deliverables = deliverables;
      for (const key of invalidateRequirements) if (c.requirements[key]?.scope !== "conversation") delete c.requirements[key];
      c.goal.revision += 1;
    }
    c.revision += 1;
    this.store.log("goal-update", { action });
    this.store.save();
    return this.compactView();
  }

  stateView(offset, limit = 12) {
    const evidence = Object.values(this.checkpoint.evidence);
    const start = offset ?? Math.max(0, evidence.length - 12);
    const page = evidence.slice(start, start + limit);
    const next = start + page.length < evidence.length ? start + page.length : null;
    return { ...this.store.view(), evidence: page, evidencePage: { offset: start, total: evidence.length, nextOffset: next } };
  }

  // The model request with one current checkpoint message in place of earlier ones.
  context(request) {
    if (!request || !Array.isArray(request.input)) return request;
    const text = (item) => (typeof item?.content === "string" ? item.content : (item?.content ?? []).map((p) => p?.text ?? "").join(""));
    const input = request.input.filter((item) => !(item?.role === "developer" && text(item).includes(CHECKPOINT_MARKER)));
    input.push({ type: "message", role: "developer", content: [{ type: "input_text", text: `${CHECKPOINT_MARKER}\n${JSON.stringify(this.compactView())}\n${CHECKPOINT_INSTRUCTION}` }] });
    return { ...request, input };
  }

  compactView() {
    const c = this.checkpoint;
    const goalId = c.goal?.id ?? null;
    const unresolved = Object.values(c.operations).filter((op) => op.state === "pending" || op.state === "unknown")
      .map(({ id, tool, state, recovery }) => ({ id, tool, state, recovery: recovery ?? null }));
    const failures = Object.values(c.failures).slice(-12)
      .map(({ code, category, recovery, condition, retryAt }) => ({ code, category, recovery, condition, retryAt: retryAt ?? null }));
    const evidence = Object.values(c.evidence).filter((e) => e.goalId === goalId && e.verified).slice(-12)
      .map(({ id, tool, resourceIds, verified }) => ({ id, tool, resourceIds, verified }));
    const resources = Object.values(c.nativeResources ?? {}).filter((r) => r.goalId === goalId)
      .map(({ id, kind, state, verified, evidenceId }) => ({ id, kind, state, verified, evidenceId: evidenceId ?? null }));
    const ids = c.run?.resourceIds ?? [];
    const completionRegistration = { automatic: true, scope: "submitted-native-resources",
      complete: ids.length > 0 && ids.every((id) => c.nativeResources[id]?.verified === true), ids };
    return { version: 1, revision: c.revision, goal: c.goal, requirements: c.requirements, unresolved, workflow: this.workflow.view(), failures,
      resources, completionRegistration, evidence, blockers: (c.run?.blockers ?? []).map(({ id, code, category }) => ({ id, code, category })), detailsTool: "runtime_task_state" };
  }
}
