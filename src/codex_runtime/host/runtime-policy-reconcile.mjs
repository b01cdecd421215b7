// The reconciliation of operations with an unknown outcome against the native receipts that
// show whether they took effect.
import { SUBMITTING_TOOLS } from "./runtime-policy-tellan.mjs";
import { argumentsHash } from "./runtime-policy-values.mjs";

const DATA_SUBMITTED = new Set(["queued", "downloading", "processing", "verifying", "completed", "partial", "failed", "cancelled", "paused",
  "interrupted"]);

// Settles the checkpoint's unknown operations.
export class PolicyReconcile {
  constructor(store) {
    this.store = store;
  }

  get checkpoint() {
    return this.store.checkpoint;
  }

  // The result of a reconciled native operation with these arguments, or null.
  reconciled(tool, args) {
    const argsHash = argumentsHash(args);
    const op = Object.values(this.checkpoint.operations).find((o) => o.tool === tool && o.argsHash === argsHash && o.state === "succeeded");
    return op ? this.store.storedResult(op) : null;
  }

  // An "unknown" submission of the job's plan becomes the job's submission.
  reconcileJob(job) {
    let changed = false;
    for (const op of Object.values(this.checkpoint.operations)) {
      if (op.tool !== SUBMITTING_TOOLS.imagery || op.state !== "unknown" || op.resource !== job.planId) continue;
      op.state = "succeeded";
      op.recovery = null;
      op.result = { jobId: job.jobId, planId: job.planId, state: job.state ?? null, reconciled: true };
      delete op.resultRef;
      this.store.log("operation-reconciled", { tool: op.tool, operationId: op.id });
      changed = true;
    }
    return changed;
  }

  // An "unknown" submission of the task and plan: still pending means never
  // submitted; any later state means it was.
  reconcileData(task) {
    const id = task?.taskId ?? task?.id;
    const state = task?.status ?? task?.state;
    if (typeof id !== "string") return false;
    let changed = false;
    for (const op of Object.values(this.checkpoint.operations)) {
      if (op.tool !== SUBMITTING_TOOLS.data || op.state !== "unknown" || op.resource !== id) continue;
      if (task.planHash !== undefined && (op.nativePlanHash ?? null) !== task.planHash) continue;
      if (state === "pending") op.state = "not-submitted";
      else if (DATA_SUBMITTED.has(state)) {
        op.state = "succeeded";
        op.result = { taskId: id, status: state, reconciled: true };
        delete op.resultRef;
      } else continue;
      op.recovery = null;
      this.store.log("operation-reconciled", { tool: op.tool, operationId: op.id, state: op.state });
      changed = true;
    }
    return changed;
  }
}
