// The gate every call of the program's tools passes before it is dispatched: the contract and
// its schema, the run's revision, the goal, the workflow, repeats of open or unchanged
// failures, and the discovery memo.
import { TELLAN_POLICY, PLANNING_TOOLS, toolEntry } from "./runtime-policy-tellan.mjs";
import { argumentsHash, canonicalCall, hash, operationKey, refusal } from "./runtime-policy-values.mjs";
import { unsupportedKeywords, validate } from "./runtime-policy-schema.mjs";
import { WORKFLOW_CONNECTOR, WORKFLOW_NAMES, WORKFLOW_TOOLS } from "./runtime-policy-tools.mjs";
import { answerFacts } from "./runtime-policy-dispatch.mjs";

const RETRY_BLOCKING = new Set(["transient", "permission", "authentication", "capability", "business", "environment"]);

// A discovered connector tool: a read when its annotations say read-only, repeatable when
// idempotent, else opaque; it holds on its connector.
function connectorToolEntry(args, contract) {
  const hints = contract.annotations ?? {};
  const effect = hints.readOnlyHint === true ? "read" : hints.idempotentHint === true ? "external" : "opaque";
  return { effect, purpose: `mcp:${args.toolName}`, resource: args.connectorId, conditionScope: args.connectorId };
}

export class PolicyGate {
  // `parts`: the checkpoint `store`, the `turn`'s state, the declared `schemas`, the `blockers`,
  // `goal`, `reconcile` and `workflow`, the `memo` of discoveries, the `dispatcher` that runs
  // what passes, and the clock `now`.
  constructor({ store, turn, schemas, blockers, goal, reconcile, workflow, memo, dispatcher, now }) {
    Object.assign(this, { store, turn, schemas, blockers, goal, reconcile, workflow, memo, dispatcher, now });
    this.inFlight = new Map();
  }

  // `dispatch(args, operationId, tool)` performs the call; `tool` differs from the call's own
  // tool when a workflow step runs its bound tool.
  async execute(tool, rawArgs, callId, dispatch, workflowStep = null) {
    let args = JSON.parse(JSON.stringify(rawArgs ?? {}));
    const c = this.store.checkpoint;
    if (this.turn.cancelled) return refusal("EXECUTION_CANCELLED", "The run was cancelled; no new operation was dispatched.");
    if (this.blockers.currentReport()) {
      return refusal("TASK_REPORTED_BLOCKED", "A factual task report is ready. End this reply; do not issue further effects. Existing background work remains intact.");
    }
    if (callId && this.turn.callRevisions.has(callId) && this.turn.callRevisions.get(callId) !== c.revision) {
      this.store.log("user-correction", { tool, callId });
      return refusal("TASK_REVISION_CHANGED", "This call was generated before a user correction or confirmed requirement changed. Replan from the current checkpoint.");
    }
    const schema = this.schemas.get(tool);
    if (!schema) return refusal("TOOL_NOT_ALLOWED", "Use a tool from the current contract.");
    const unsupported = unsupportedKeywords(schema);
    if (unsupported.length) {
      this.store.log("unsupported-contract", { tool });
      return this.blockers.blocked("TOOL_SCHEMA_UNSUPPORTED", "This tool's contract requires unsupported validation constraints; no call was dispatched.", { constraints: unsupported }, tool);
    }
    const errors = validate(schema, args);
    if (errors.length) {
      this.store.log("schema-rejected", { tool, errors });
      return this.blockers.blocked("TOOL_ARGUMENT_INVALID", "Arguments failed the declared schema.", { constraints: errors }, tool);
    }
    if (tool === "mcp_call" && args.connectorId === WORKFLOW_CONNECTOR) {
      if (!WORKFLOW_NAMES.has(args.toolName)) return refusal("TOOL_NOT_ALLOWED", "Use an actual runtime workflow tool.");
      tool = args.toolName;
      args = args.arguments ?? {};
      const inner = validate(this.schemas.get(tool) ?? WORKFLOW_TOOLS.find((t) => t.function.name === tool).function.parameters, args);
      if (inner.length) {
        this.store.log("schema-rejected", { tool, errors: inner });
        return this.blockers.blocked("TOOL_ARGUMENT_INVALID", "Arguments failed the declared schema.", { constraints: inner }, tool);
      }
    }
    if (tool === "runtime_task_report") return this.blockers.report(args.blockerIds);
    if (tool === "runtime_task_state") return this.goal.stateView(args.offset, args.limit);
    if (tool === "runtime_task_update") return this.goal.updateGoal(args);
    if (c.goal?.state === "complete") {
      return refusal("TASK_ALREADY_COMPLETE",
        "The declared goal has passed native evidence checks. Return its summary. For new user work, start a new goal revision before using more tools.");
    }
    if (WORKFLOW_NAMES.has(tool)) return this.workflowTool(tool, args, callId, dispatch);
    if (!workflowStep) {
      const step = this.workflow.match(tool, args);
      if (step) {
        this.store.log("workflow-bound-tool", { tool, stepId: step.id });
        return this.runStep(step.id, callId, dispatch);
      }
    }
    const [named, namedArgs] = canonicalCall(tool, args, null);
    let contract = null;
    if (tool === "mcp_call" && named === "mcp_call") {
      // A connector's tool is called only under the contract discovery gave for it.
      contract = c.discovered?.[`${args.connectorId}/${args.toolName}`];
      if (!contract) {
        return refusal("TOOL_DISCOVERY_REQUIRED", "Discover this connector and its current tool schema first.",
          { connectorId: args.connectorId ?? null, toolName: args.toolName ?? null });
      }
      const unsupportedMcp = unsupportedKeywords(contract.inputSchema);
      if (unsupportedMcp.length) {
        return refusal("TOOL_SCHEMA_UNSUPPORTED", "This MCP contract requires unsupported validation constraints; no call was dispatched.",
          { constraints: unsupportedMcp });
      }
      const mcpErrors = validate(contract.inputSchema, args.arguments ?? {});
      if (mcpErrors.length) return refusal("TOOL_ARGUMENT_INVALID", "MCP arguments failed its current schema.", { constraints: mcpErrors });
    }
    if (PLANNING_TOOLS.has(named) && this.turn.facts.planningOutput?.available === false) {
      return refusal("PLANNING_STATE_UNAVAILABLE",
        "The confirmed planning conditions cannot be read from the local records; no plan was made. Restore the local records, then plan again.");
    }
    // A program connector's tool with a domain entry is described as that tool itself.
    const native = named !== tool && Object.hasOwn(TELLAN_POLICY.tools, named);
    const described = native ? namedArgs : args;
    const describedTool = native ? named : tool;
    const entry = contract ? connectorToolEntry(args, contract) : toolEntry(describedTool);
    const sideEffect = entry.effect === "prepare" || entry.effect === "external" || entry.effect === "opaque";
    const goalId = c.goal?.id ?? null;
    const key = operationKey(goalId, c.goal?.revision ?? 0, tool, args);
    const argsHash = argumentsHash(args);
    const resumable = entry.nativeIdempotentPrepare === true;
    const unknown = Object.values(c.operations).find((op) => op.tool === tool && op.argsHash === argsHash && op.state === "unknown");
    const noPlans = this.turn.facts.imagery?.available === true && this.turn.facts.imagery.planCount === 0 && this.turn.facts.imagery.omitted === 0;
    if (unknown && !(resumable && (unknown.nativeExecutionId || noPlans))) {
      this.store.log("condition-blocked", { tool, operationId: unknown.id });
      return this.blockers.blocked("OPERATION_RECONCILIATION_REQUIRED",
        "A previous submission with these arguments has an unknown outcome; reconcile its native receipt first.", { operationId: unknown.id }, tool);
    }
    const earlier = c.operations[key];
    if (sideEffect && earlier) {
      const fresh = !earlier.expiresAt || Date.parse(earlier.expiresAt) > this.now();
      const sameFacts = earlier.facts === answerFacts(this.store, this.turn);
      if (earlier.state === "succeeded" && fresh && sameFacts && entry.reused !== false && entry.effect !== "opaque") {
        c.metrics.reused += 1;
        this.store.log("operation-reused", { tool, operationId: earlier.id });
        this.store.save();
        return { ...this.store.storedResult(earlier), reusedOperation: true };
      }
      if (earlier.state === "pending") {
        return this.blockers.blocked("OPERATION_RECONCILIATION_REQUIRED",
          "The previous submission may have taken effect. Read its native status/receipt before resubmitting.", { operationId: earlier.id }, tool);
      }
    }
    if (tool === "ask_user") {
      const answers = this.confirmedAnswers(args);
      if (answers) {
        this.store.log("requirements-reused", { tool });
        this.store.save();
        return { answers, answeredBy: "user", reusedPreviousAnswer: true };
      }
    }
    const scope = this.blockers.conditionScope(describedTool, described, entry);
    for (const failure of Object.values(c.failures)) {
      if (!RETRY_BLOCKING.has(failure.category) || failure.scope !== this.blockers.failureScope(failure, described, entry, scope)) continue;
      if (failure.condition !== this.blockers.conditionHash(failure)) continue;
      if (failure.retryAt && failure.retryAt <= this.now()) continue;
      this.store.log("condition-blocked", { tool, code: failure.code });
      const executionBlocker = this.blockers.rememberBlocker(failure, failure.scope, failure.condition, tool, entry);
      return this.blockers.blocked("RECOVERY_CONDITION_UNCHANGED",
        "A prerequisite has not changed. Reuse the known failure, obtain the missing condition, or use another valid capability.",
        { failure, blocker: { code: failure.code, category: failure.category, recovery: failure.recovery }, ...(executionBlocker ? { executionBlocker } : {}) },
        tool);
    }
    const memoKey = this.memo.key(tool, args);
    const memo = this.memo.recall(memoKey);
    if (memo) {
      this.store.log("discovery-reused", { tool });
      this.blockers.noProgress(tool, null, `discovery-memo:${memoKey}`);
      this.store.save(false);
      return { ...memo.result, reusedDiscovery: true };
    }
    if (this.inFlight.has(key)) return this.inFlight.get(key);
    const running = this.dispatcher.run({ tool, args, described, key, argsHash, entry, sideEffect, scope, goalId,
      unknown: resumable ? unknown : null }, dispatch);
    this.inFlight.set(key, running);
    try {
      return await running;
    } finally {
      this.inFlight.delete(key);
    }
  }

  async workflowTool(tool, args, callId, dispatch) {
    const w = this.workflow;
    if (tool === "runtime_workflow_state") {
      const view = w.view();
      if (args.stepId === undefined) return view;
      const step = w.step(args.stepId);
      if (!step) return refusal("WORKFLOW_STEP_NOT_FOUND", "No such step.", { stepId: args.stepId, workflow: view });
      const { id, title, dependsOn, tool: bound, arguments: stepArgs, acceptance, state, recovery } = step;
      const out = { ...view, step: { id, title, dependsOn, tool: bound, arguments: stepArgs, acceptance }, state, recovery: recovery ?? null };
      if (args.includeResult === true && step.receipt) {
        out.result = w.result(step) ?? null;
        out.acceptanceResult = w.acceptanceResult(step) ?? null;
      }
      return out;
    }
    if (tool === "runtime_workflow_run") return this.runStep(args.stepId, callId, dispatch);
    const answer = tool === "runtime_workflow_plan" ? w.plan(args) : w.repair(args);
    if (answer?.error === undefined) {
      this.store.log(tool === "runtime_workflow_plan" && args.repair === undefined ? "workflow-plan" : "workflow-repair", { workflowRevision: answer.revision });
      this.store.save();
    }
    return answer;
  }

  // One workflow step through the whole gate with its bound tool; a completed step is
  // verified evidence, a failed one no progress.
  async runStep(stepId, callId, dispatch) {
    const w = this.workflow;
    const answer = await w.run(stepId, (tool, args, id) =>
      this.execute(tool, args, `${callId}:${id}`, (a, operationId) => dispatch(a, operationId, tool), id), {
      cancelled: () => this.turn.cancelled,
      reconcile: (step, args) => this.reconcile.reconciled(step.tool, args),
    });
    const c = this.store.checkpoint;
    this.store.log("workflow-step", { stepId, state: answer?.state ?? null, code: answer?.error ?? null });
    if (answer?.state === "completed" && answer.error === undefined) {
      const resource = `${w.state.id}:${stepId}`;
      const fingerprint = hash(["native-workflow-acceptance", resource, answer.result ?? null]);
      const evidenceId = fingerprint.slice(0, 16);
      if (!c.evidence[evidenceId]) {
        c.evidence[evidenceId] = { id: evidenceId, goalId: c.goal?.id ?? null, tool: w.step(stepId)?.tool ?? null, fingerprint,
          resourceIds: [resource], verified: true, source: "native-workflow-acceptance", summary: { stepId, checks: answer.checks } };
        this.blockers.progressed();
      }
    } else if (answer?.error !== undefined) {
      this.blockers.noProgress("runtime_workflow_run", answer.error, `workflow:${stepId}:${answer.error}`);
    }
    this.store.save();
    return answer;
  }

  // The confirmed answers of every question of an ask_user for this goal, or null.
  confirmedAnswers(args) {
    const c = this.store.checkpoint;
    const questions = Array.isArray(args?.questions) ? args.questions : [];
    if (!questions.length) return null;
    const answers = [];
    for (const question of questions) {
      const stored = c.requirements[`question:${question?.id}`];
      if (!stored?.confirmed || stored.scope !== (c.goal?.id ?? null) || stored.contract !== argumentsHash(question)) return null;
      answers.push({ id: question.id, ...stored.value });
    }
    return answers;
  }
}
