// The gate of Codex's own tools (commands, file changes, MCP calls): each is an operation of
// the checkpoint, opened before it runs and closed by its hook or its completed item.
import { randomUUID } from "node:crypto";

import { hash, refusal } from "./runtime-policy-values.mjs";

const CORE_ITEMS = new Set(["commandExecution", "fileChange", "mcpToolCall"]);

// Whether a built-in tool's response reports an error or a non-zero exit.
function coreFailed(response) {
  if (!response || typeof response !== "object") return false;
  const exit = response.exit_code ?? response.exitCode;
  return (Number.isInteger(exit) && exit !== 0) || response.success === false || (response.error !== undefined && response.error !== null);
}

// The gate of Codex's own tools over the checkpoint `store` and the `turn`'s state.
export class CodexBuiltins {
  constructor({ store, turn, blockers }) {
    this.store = store;
    this.turn = turn;
    this.blockers = blockers;
  }

  get checkpoint() {
    return this.store.checkpoint;
  }

  // Before one of Codex's own tools (a lifecycle hook event): a refusal, or null to allow.
  builtinPre(event) {
    const c = this.checkpoint;
    const tool = String(event?.tool_name ?? "");
    const callId = event?.tool_use_id;
    if (this.turn.cancelled) return refusal("EXECUTION_CANCELLED", "This run is cancelled.");
    if (callId && this.turn.callRevisions.has(callId) && this.turn.callRevisions.get(callId) !== c.revision) {
      return refusal("TASK_REVISION_CHANGED", "This call predates the latest user correction.");
    }
    if (c.goal?.state === "complete") {
      return refusal("TASK_ALREADY_COMPLETE", "This goal has passed native acceptance. Start a new goal only for new user work.");
    }
    if (this.turn.facts.permission !== this.turn.permission) {
      return refusal("WORKSPACE_PERMISSION_CHANGED",
        "The native workspace permission changed during this Core turn. Start the next turn with the current native permission before executing another Core tool.");
    }
    if (/^(?:.*[.:/])?view_image$/.test(tool) && !this.turn.imageInput) {
      return refusal("MODEL_IMAGE_UNSUPPORTED", "The selected model does not accept images. Choose a compatible model or a non-image method.");
    }
    const key = hash(["core", tool, event?.tool_input ?? null]);
    if (c.operations[key]?.state === "unknown") {
      return refusal("OPERATION_RECONCILIATION_REQUIRED",
        "This Core operation was interrupted before its result was recorded. Reconcile the external effect before repeating the same input.");
    }
    const op = { id: randomUUID(), tool: `core:${tool}`, state: "pending", goalId: c.goal?.id ?? null, revision: c.revision,
      argsHash: key, callId: typeof callId === "string" ? callId : null, resource: null, failureCounted: false };
    this.store.putOperation(key, op);
    this.store.log("core-tool-preflight", { tool, operationId: op.id }, false);
    // On disk before the tool runs: a crash leaves it unknown, never free to run again.
    this.store.saveOperations([key]);
    return null;
  }

  // After one of Codex's own tools.
  builtinPost(event) {
    const tool = String(event?.tool_name ?? "");
    const key = hash(["core", tool, event?.tool_input ?? null]);
    const op = this.checkpoint.operations[key];
    if (!op || op.state !== "pending") return;
    this.coreReported(key, tool, coreFailed(event?.tool_response), "core-tool-result");
  }

  // A completed Codex item closes the operation its call opened, when the hook did not.
  coreItemCompleted(item) {
    if (!CORE_ITEMS.has(item?.type) || typeof item.id !== "string") return;
    const found = Object.entries(this.checkpoint.operations).find(([, o]) => o.callId === item.id && o.tool.startsWith("core:"));
    if (!found) return;
    const [key, op] = found;
    const failed = ["failed", "declined"].includes(item.status) || (Number.isInteger(item.exitCode) && item.exitCode !== 0) || Boolean(item.error);
    if (op.state === "reported" && op.status === (item.status ?? null) && (!failed || op.failureCounted)) return;
    op.status = item.status ?? null;
    this.coreReported(key, op.tool.slice(5), failed, "core-item-result");
  }

  // A built-in call's end, not waited for on the disk: lost in a crash, the call is left open
  // and its input refused until reconciled, never run again unseen.
  coreReported(key, tool, failed, kind) {
    const op = this.checkpoint.operations[key];
    op.state = "reported";
    const counted = failed && !op.failureCounted;
    if (counted) {
      op.failureCounted = true;
      this.blockers.noProgress(tool, "CORE_TOOL_FAILED", `core-failure:${tool}`);
    }
    this.store.log(kind, { tool, operationId: op.id, failed }, false);
    // A counted failure moves the stall counter too: the whole checkpoint is written.
    if (counted) this.store.save(false);
    else this.store.saveOperations([key], false);
  }
}
