// The execution policy between Codex's model loop and the program's tools: a durable
// checkpoint per conversation, argument validation against the declared schemas, reuse of
// side-effect results, refusal of repeats whose outcome is open or whose failure condition
// has not changed, and a decision log.
//
// Its parts live beside it, each a set of its methods: the checkpoint's persistence, the
// goal, blockers, evidence, reconciliation and Codex's own tools.
import { randomUUID } from "node:crypto";
import path from "node:path";

import { TELLAN_POLICY, completionEvidence, ERROR_CLASSES, toolEntry } from "./runtime-policy-tellan.mjs";
import { RuntimeWorkflow } from "./runtime-workflow.mjs";
import { argumentsHash, canonicalCall, hash, json, operationKey, refusal, sha256 } from "./runtime-policy-values.mjs";
import { unsupportedKeywords, validate } from "./runtime-policy-schema.mjs";
import { WORKFLOW_CONNECTOR, WORKFLOW_NAMES, WORKFLOW_TOOLS, withExportRoute, withWorkflowConnector } from "./runtime-policy-tools.mjs";
import { QUEUED_WRITE_MS, RESULTS, checkpointMethods, writeReplacing } from "./runtime-policy-checkpoint.mjs";
import { blockerMethods, failureOf } from "./runtime-policy-blockers.mjs";
import { goalMethods } from "./runtime-policy-goal.mjs";
import { evidenceMethods } from "./runtime-policy-evidence.mjs";
import { reconcileMethods } from "./runtime-policy-reconcile.mjs";
import { builtinMethods } from "./runtime-policy-builtin.mjs";

export { argumentsHash, canonicalCall, hash, operationKey } from "./runtime-policy-values.mjs";
export { unsupportedKeywords, validate } from "./runtime-policy-schema.mjs";
export { RUNTIME_TOOLS, WORKFLOW_CONNECTOR, WORKFLOW_TOOLS } from "./runtime-policy-tools.mjs";
export { appendTo, readAppended, writeReplacing } from "./runtime-policy-checkpoint.mjs";
export { failureOf } from "./runtime-policy-blockers.mjs";
export { CHECKPOINT_MARKER } from "./runtime-policy-goal.mjs";

const GREETING = /^(你好|您好|嗨|hello|hi)[\s!！.。,，?？~]*$/i;
const RETRY_BLOCKING = new Set(["transient", "permission", "authentication", "capability", "business", "environment"]);
const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

const PLANNING_TOOLS = new Set(["plan_imagery", "plan_imagery_batch", "data_download_plan", "imagery_recovery_plan"]);
const DISCOVERY_MEMO_MS = 90_000;
const DISCOVERY_MEMO_SIZE = 100;

function modelTakesImages(capabilities) {
  const modalities = capabilities?.inputModalities ?? ((capabilities?.model ?? "deepseek-flash") === "deepseek-flash" ? ["text", "image"] : ["text"]);
  return Array.isArray(modalities) && modalities.includes("image");
}

// A discovered connector tool: a read when its annotations say read-only, repeatable when
// idempotent, else opaque; it holds on its connector.
function connectorToolEntry(args, contract) {
  const hints = contract.annotations ?? {};
  const effect = hints.readOnlyHint === true ? "read" : hints.idempotentHint === true ? "external" : "opaque";
  return { effect, purpose: `mcp:${args.toolName}`, resource: args.connectorId, conditionScope: args.connectorId };
}

export class RuntimePolicy {
  constructor(home, declared, { now = () => Date.now(), onSignal = () => {}, sleeper = sleep, verifyArtifact = null,
    queuedWriteMs = QUEUED_WRITE_MS } = {}) {
    this.home = home;
    this.queuedWriteMs = queuedWriteMs;
    this.flushTimer = null;
    this.saveQueued = false;
    this.decisions = [];
    this.now = now;
    this.onSignal = onSignal;
    this.sleep = sleeper;
    this.schemas = new Map();
    for (const tool of declared ?? []) {
      const fn = tool?.function ?? tool;
      if (typeof fn?.name === "string") this.schemas.set(fn.name, fn.parameters ?? { type: "object" });
    }
    this.openCheckpoint(home);
    this.facts = {};
    this.cancelled = true;
    this.inFlight = new Map();
    this.callRevisions = new Map();
    // Steers taken by this policy: a model request prepared across one is stale.
    this.steers = 0;
    this.discoveryMemo = new Map();
    this.workflow = new RuntimeWorkflow(home, {
      verify: verifyArtifact,
      nativeEvidence: completionEvidence,
      descriptor: (tool) => toolEntry(tool),
      knownTool: (tool, args) => this.schemas.has(tool) && !(tool === "mcp_call" && args?.connectorId === WORKFLOW_CONNECTOR),
    });
  }

  begin(params = {}, capabilities = {}) {
    const c = this.checkpoint;
    const key = params.threadKey ?? params.conversationId ?? null;
    if (c.conversation && key !== c.conversation) throw Object.assign(new Error("POLICY_SCOPE_MISMATCH"), { code: "POLICY_SCOPE_MISMATCH" });
    this.workflow.bind(params);
    c.conversation = key;
    this.inFlight.clear();
    this.callRevisions.clear();
    c.revision += 1;
    const input = String(params.input ?? "").slice(0, 2000);
    if (!c.goal || (GREETING.test((c.goal.objective ?? "").trim()) && !GREETING.test(input.trim()))) {
      c.goal = { id: c.goal?.id ?? randomUUID(), revision: (c.goal?.revision ?? 0) + 1, state: "active", objective: input, source: "user",
        userInputRevision: c.revision, deliverables: [], nativeDeliverables: [], acceptedEvidence: [] };
    }
    if (c.goal.userInputRevision === c.revision) this.progressed();
    c.latestUserInput = input;
    c.run = { id: params.runId ?? randomUUID(), state: "running", inputRevision: c.revision, resourceIds: [], blockers: [], taskReport: null,
      stopReason: null, completionRegistration: null };
    const contract = argumentsHash(Object.fromEntries(this.schemas));
    const capabilitiesHash = hash(capabilities);
    if (contract !== c.contract || capabilitiesHash !== c.capabilitiesHash) {
      c.contract = contract;
      c.capabilitiesHash = capabilitiesHash;
      c.discovered = {};
    }
    this.facts = { permission: params.permission ?? "confirmEach", outputCrs: params.outputCrs ?? null };
    this.turnPermission = this.facts.permission;
    this.imageInput = modelTakesImages(capabilities);
    this.keepOutputCrs(this.facts.outputCrs);
    this.cancelled = false;
    this.stoppedByUser = false;
    this.log("run-start");
    this.save();
  }

  // A refresh of the program's facts; what changed there moves the checkpoint.
  setFacts(facts) {
    if (!facts || typeof facts !== "object") return;
    const c = this.checkpoint;
    this.facts = { ...this.facts, ...facts };
    let changed = false;
    if ("connectionsRevision" in facts && (facts.connectionsRevision ?? null) !== (c.connectionsRevision ?? null)) {
      c.connectionsRevision = facts.connectionsRevision ?? null;
      c.discovered = {};
      c.discoveryRevision = null;
      changed = true;
    }
    if ("outputCrs" in facts && this.keepOutputCrs(facts.outputCrs ?? null)) {
      this.raiseRevisions();
      changed = true;
    }
    const planning = facts.planningOutput;
    if (planning?.available === true && planning.revision !== c.planningOutputRevision) {
      // The first revision seen is the starting point, not a change.
      if (c.planningOutputRevision !== null && c.planningOutputRevision !== undefined) this.raiseRevisions();
      c.planningOutputRevision = planning.revision ?? null;
      if (planning.conditions !== undefined && planning.conditions !== null) {
        c.requirements["task.output"] = { value: planning.conditions, source: "native-human-output-selection", scope: "task", confirmed: true,
          revision: c.revision, contract: null };
      } else delete c.requirements["task.output"];
      changed = true;
    }
    const imagery = facts.imagery;
    for (const task of Array.isArray(imagery?.tasks) ? imagery.tasks : []) {
      changed = this.ledgerEvidence(task) || changed;
      if (typeof task?.planId === "string" && task.state !== "not_started" && typeof task.jobId === "string") {
        changed = this.reconcileJob({ jobId: task.jobId, planId: task.planId, state: task.state }) || changed;
      }
    }
    for (const task of Array.isArray(imagery?.data?.tasks) ? imagery.data.tasks : []) changed = this.reconcileData(task) || changed;
    if (changed) this.save();
  }

  raiseRevisions() {
    const c = this.checkpoint;
    c.revision += 1;
    if (c.goal) c.goal.revision += 1;
  }

  // Stores the conversation's export CRS as a requirement; true when it changed.
  keepOutputCrs(crs) {
    const requirements = this.checkpoint.requirements;
    const current = requirements["conversation.outputCrs"]?.value ?? null;
    if (json(current) === json(crs ?? null)) return false;
    if (crs === null || crs === undefined) delete requirements["conversation.outputCrs"];
    else {
      requirements["conversation.outputCrs"] = { value: crs, source: "native-user-selection", scope: "conversation", confirmed: true,
        revision: this.checkpoint.revision, contract: null };
    }
    return true;
  }

  // The revision a call was produced under (the model request's revision).
  bindCall(callId, revision = this.checkpoint.revision) {
    if (callId) this.callRevisions.set(callId, revision);
  }

  steer(text) {
    const c = this.checkpoint;
    c.latestUserInput = String(text ?? "").slice(0, 2000);
    c.revision += 1;
    if (c.goal) c.goal.revision += 1;
    if (c.run) c.run.inputRevision = c.revision;
    this.steers += 1;
    this.log("user-correction");
    this.save();
  }

  cancel(reason = "user") {
    this.cancelled = true;
    if (this.checkpoint.run) {
      this.checkpoint.run.state = "cancelled";
      this.checkpoint.run.stopReason = reason;
    }
    this.log("cancel", { reason });
    this.save();
  }

  finish(status) {
    this.cancelled = true;
    const run = this.checkpoint.run;
    if (run) {
      run.state = status;
      const ids = run.resourceIds;
      run.completionRegistration = { scope: "submitted-native-resources", resourceIds: ids,
        complete: ids.length > 0 && ids.every((id) => this.checkpoint.nativeResources[id]?.verified === true) };
    }
    this.log("run-finish", { status });
    this.save();
  }

  view() {
    return structuredClone(this.checkpoint);
  }

  // A human review let the run go on.
  resume() {
    this.progressed();
    this.save();
  }

  // What an answer is made under: the workspace permission, the export CRS and the planning
  // conditions. A stored answer made under others is not given again.
  answerFacts() {
    const requirements = this.checkpoint.requirements;
    return hash({ permission: this.facts.permission ?? null, outputCrs: requirements["conversation.outputCrs"]?.value ?? null,
      planning: requirements["task.output"]?.value ?? null });
  }

  // `dispatch(args, operationId, tool)` performs the call; `tool` differs from the call's own
  // tool when a workflow step runs its bound tool.
  async execute(tool, rawArgs, callId, dispatch, workflowStep = null) {
    let args = JSON.parse(JSON.stringify(rawArgs ?? {}));
    const c = this.checkpoint;
    if (this.cancelled) return refusal("EXECUTION_CANCELLED", "The run was cancelled; no new operation was dispatched.");
    if (this.currentReport()) {
      return refusal("TASK_REPORTED_BLOCKED", "A factual task report is ready. End this reply; do not issue further effects. Existing background work remains intact.");
    }
    if (callId && this.callRevisions.has(callId) && this.callRevisions.get(callId) !== c.revision) {
      this.log("user-correction", { tool, callId });
      return refusal("TASK_REVISION_CHANGED", "This call was generated before a user correction or confirmed requirement changed. Replan from the current checkpoint.");
    }
    const schema = this.schemas.get(tool);
    if (!schema) return refusal("TOOL_NOT_ALLOWED", "Use a tool from the current contract.");
    const unsupported = unsupportedKeywords(schema);
    if (unsupported.length) {
      this.log("unsupported-contract", { tool });
      return this.blocked("TOOL_SCHEMA_UNSUPPORTED", "This tool's contract requires unsupported validation constraints; no call was dispatched.", { constraints: unsupported }, tool);
    }
    const errors = validate(schema, args);
    if (errors.length) {
      this.log("schema-rejected", { tool, errors });
      return this.blocked("TOOL_ARGUMENT_INVALID", "Arguments failed the declared schema.", { constraints: errors }, tool);
    }
    if (tool === "mcp_call" && args.connectorId === WORKFLOW_CONNECTOR) {
      if (!WORKFLOW_NAMES.has(args.toolName)) return refusal("TOOL_NOT_ALLOWED", "Use an actual runtime workflow tool.");
      tool = args.toolName;
      args = args.arguments ?? {};
      const inner = validate(this.schemas.get(tool) ?? WORKFLOW_TOOLS.find((t) => t.function.name === tool).function.parameters, args);
      if (inner.length) {
        this.log("schema-rejected", { tool, errors: inner });
        return this.blocked("TOOL_ARGUMENT_INVALID", "Arguments failed the declared schema.", { constraints: inner }, tool);
      }
    }
    if (tool === "runtime_task_report") return this.report(args.blockerIds);
    if (tool === "runtime_task_state") return this.stateView(args.offset, args.limit);
    if (tool === "runtime_task_update") return this.updateGoal(args);
    if (c.goal?.state === "complete") {
      return refusal("TASK_ALREADY_COMPLETE",
        "The declared goal has passed native evidence checks. Return its summary. For new user work, start a new goal revision before using more tools.");
    }
    if (WORKFLOW_NAMES.has(tool)) return this.workflowTool(tool, args, callId, dispatch);
    if (!workflowStep) {
      const step = this.workflow.match(tool, args);
      if (step) {
        this.log("workflow-bound-tool", { tool, stepId: step.id });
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
    if (PLANNING_TOOLS.has(named) && this.facts.planningOutput?.available === false) {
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
    const noPlans = this.facts.imagery?.available === true && this.facts.imagery.planCount === 0 && this.facts.imagery.omitted === 0;
    if (unknown && !(resumable && (unknown.nativeExecutionId || noPlans))) {
      this.log("condition-blocked", { tool, operationId: unknown.id });
      return this.blocked("OPERATION_RECONCILIATION_REQUIRED",
        "A previous submission with these arguments has an unknown outcome; reconcile its native receipt first.", { operationId: unknown.id }, tool);
    }
    const earlier = c.operations[key];
    if (sideEffect && earlier) {
      const fresh = !earlier.expiresAt || Date.parse(earlier.expiresAt) > this.now();
      const sameFacts = earlier.facts === this.answerFacts();
      if (earlier.state === "succeeded" && fresh && sameFacts && describedTool !== "data_download_plan" && entry.effect !== "opaque") {
        c.metrics.reused += 1;
        this.log("operation-reused", { tool, operationId: earlier.id });
        this.save();
        return { ...this.storedResult(earlier), reusedOperation: true };
      }
      if (earlier.state === "pending") {
        return this.blocked("OPERATION_RECONCILIATION_REQUIRED",
          "The previous submission may have taken effect. Read its native status/receipt before resubmitting.", { operationId: earlier.id }, tool);
      }
    }
    if (tool === "ask_user") {
      const answers = this.confirmedAnswers(args);
      if (answers) {
        this.log("requirements-reused", { tool });
        this.save();
        return { answers, answeredBy: "user", reusedPreviousAnswer: true };
      }
    }
    const scope = this.conditionScope(describedTool, described, entry);
    for (const failure of Object.values(c.failures)) {
      if (!RETRY_BLOCKING.has(failure.category) || failure.scope !== this.failureScope(failure, described, entry, scope)) continue;
      if (failure.condition !== this.conditionHash(failure)) continue;
      if (failure.retryAt && failure.retryAt <= this.now()) continue;
      this.log("condition-blocked", { tool, code: failure.code });
      const executionBlocker = this.rememberBlocker(failure, failure.scope, failure.condition, tool, entry);
      return this.blocked("RECOVERY_CONDITION_UNCHANGED",
        "A prerequisite has not changed. Reuse the known failure, obtain the missing condition, or use another valid capability.",
        { failure, blocker: { code: failure.code, category: failure.category, recovery: failure.recovery }, ...(executionBlocker ? { executionBlocker } : {}) },
        tool);
    }
    const memoKey = this.discoveryKey(tool, args);
    const memo = memoKey && this.discoveryMemo.get(memoKey);
    if (memo && this.now() - memo.at <= DISCOVERY_MEMO_MS) {
      this.log("discovery-reused", { tool });
      this.noProgress(tool, null, `discovery-memo:${memoKey}`);
      this.save(false);
      return { ...structuredClone(memo.result), reusedDiscovery: true };
    }
    if (this.inFlight.has(key)) return this.inFlight.get(key);
    const running = this.dispatchOperation({ tool, args, described, key, argsHash, entry, sideEffect, scope, goalId,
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
      this.log(tool === "runtime_workflow_plan" && args.repair === undefined ? "workflow-plan" : "workflow-repair", { workflowRevision: answer.revision });
      this.save();
    }
    return answer;
  }

  // One workflow step through the whole gate with its bound tool; a completed step is
  // verified evidence, a failed one no progress.
  async runStep(stepId, callId, dispatch) {
    const w = this.workflow;
    const answer = await w.run(stepId, (tool, args, id) =>
      this.execute(tool, args, `${callId}:${id}`, (a, operationId) => dispatch(a, operationId, tool), id), {
      cancelled: () => this.cancelled,
      reconcile: (step, args) => this.reconciled(step.tool, args),
    });
    const c = this.checkpoint;
    this.log("workflow-step", { stepId, state: answer?.state ?? null, code: answer?.error ?? null });
    if (answer?.state === "completed" && answer.error === undefined) {
      const resource = `${w.state.id}:${stepId}`;
      const fingerprint = hash(["native-workflow-acceptance", resource, answer.result ?? null]);
      const evidenceId = fingerprint.slice(0, 16);
      if (!c.evidence[evidenceId]) {
        c.evidence[evidenceId] = { id: evidenceId, goalId: c.goal?.id ?? null, tool: w.step(stepId)?.tool ?? null, fingerprint,
          resourceIds: [resource], verified: true, source: "native-workflow-acceptance", summary: { stepId, checks: answer.checks } };
        this.progressed();
      }
    } else if (answer?.error !== undefined) {
      this.noProgress("runtime_workflow_run", answer.error, `workflow:${stepId}:${answer.error}`);
    }
    this.save();
    return answer;
  }

  // `described` is the arguments the call is described by: the inner ones of a program
  // connector's tool called through mcp_call.
  async dispatchOperation({ tool, args, described = args, key, argsHash, entry, sideEffect, scope, goalId, unknown }, dispatch) {
    const c = this.checkpoint;
    const revision = c.revision;
    const id = unknown?.id ?? randomUUID();
    if (unknown) {
      unknown.state = "resumed";
      unknown.recovery = "native-idempotency-receipt";
    }
    const op = { id, tool, state: "pending", goalId, revision, argsHash, resource: described.planId ?? described.jobId ?? described.taskId ?? null,
      nativeExecutionId: unknown?.nativeExecutionId ?? null, nativePlanHash: described.planHash ?? null, failureCounted: false,
      facts: this.answerFacts() };
    if (sideEffect) this.putOperation(key, op);
    this.log("dispatch", { tool, operationId: id }, sideEffect);
    // A read's dispatch changes nothing but the last decision.
    if (sideEffect || unknown) this.save(sideEffect);
    let result;
    for (let attempt = 0; ; attempt += 1) {
      if (this.cancelled || c.revision !== revision) {
        result = refusal("TASK_REVISION_CHANGED", "The user or requirements changed before dispatch. Replan with the current checkpoint.");
        break;
      }
      try {
        result = await dispatch(args, id);
      } catch (error) {
        result = { error: this.thrownCode(error, sideEffect), message: String(error?.message ?? error) };
      }
      const failure = failureOf(result);
      if (!failure || failure.category !== "transient" || entry.effect !== "read" || attempt >= TELLAN_POLICY.transientRetries) break;
      const delay = Math.max(TELLAN_POLICY.retryDelayMs * 2 ** attempt, failure.retryAfterMs);
      if (delay > TELLAN_POLICY.maxRetryDelayMs) break;
      c.metrics.retries += 1;
      await this.sleep(delay);
    }
    const failure = failureOf(result);
    if (result?.runtimePolicy === true) {
      op.state = "failed";
    } else if (failure?.code === "USER_STOPPED") {
      op.state = sideEffect ? "unknown" : "cancelled";
      op.recovery = sideEffect ? "reconcile" : "wait";
      this.log("user-stopped-wait", { tool, operationId: id });
    } else if (failure) {
      const klass = ERROR_CLASSES[failure.category];
      const failureScope = this.failureScope(failure, described, entry, scope);
      const slot = hash([failureScope, failure.category]);
      const previous = c.failures[slot];
      const held = { ...failure, resource: this.resourceOf(described, entry), conditionScope: scope };
      delete c.failures[slot];
      c.failures[slot] = {
        code: failure.code, category: failure.category, condition: this.conditionHash(held), scope: failureScope,
        attempts: (previous?.attempts ?? 0) + 1, recovery: klass.recovery, retryAfterMs: failure.retryAfterMs,
        retryAt: failure.category === "transient" ? this.now() + Math.max(failure.retryAfterMs, TELLAN_POLICY.cooldownMs) : null,
        requiredBytes: failure.requiredBytes, effectiveKey: failure.effectiveKey, resource: held.resource, conditionScope: scope,
      };
      op.state = failure.category === "unknownOutcome" ? "unknown" : "failed";
      if (op.state === "unknown") op.recovery = "reconcile";
      this.noProgress(tool, failure.code, `failure:${tool}:${failure.code}`);
      const blocker = this.rememberBlocker(held, failureScope, c.failures[slot].condition, tool, entry);
      result = { ...result, blocker: { code: failure.code, category: failure.category, recovery: klass.recovery } };
      if (blocker) result.executionBlocker = blocker;
      // The native planner saved a question for the human: the reply ends with the report.
      if (blocker && failure.code === "OUTPUT_CRS_FORMAT_CONFLICT" && failure.humanQuestion && (PLANNING_TOOLS.has(tool) || tool === "ask_user")) {
        this.log("planning-awaits-human", { tool });
        this.report([blocker.id]);
      }
    } else {
      if (tool === "extensions_list") result = withExportRoute(this.schemas, args, withWorkflowConnector(args, result));
      op.state = "succeeded";
      const expires = result?.expiresAt ?? result?.plan?.expiresAt;
      if (expires) op.expiresAt = expires;
      if (sideEffect) {
        op.resultRef = key;
        writeReplacing(path.join(this.home, RESULTS, `${key}.json`), JSON.stringify(result ?? null));
      }
      c.metrics.executed += 1;
      this.learn(tool, args, result);
      const [nativeTool, nativeArgs, nativeResult] = canonicalCall(tool, args, result);
      const verified = completionEvidence(nativeTool, nativeArgs, nativeResult);
      const fingerprint = hash([entry.purpose, op.resource, result]);
      const seen = Object.values(c.evidence).some((e) => e.fingerprint === fingerprint);
      const evidenceId = fingerprint.slice(0, 16);
      const repeated = this.repeatedDiscovery(tool, result);
      if (repeated) {
        result = repeated.result;
        this.noProgress(tool, null, repeated.bucket);
      } else if (!seen) {
        this.progressed();
        const text = JSON.stringify(result ?? null);
        c.evidence[evidenceId] = { id: evidenceId, goalId, tool, fingerprint, resourceIds: op.resource ? [op.resource] : [],
          verified, source: "tool-receipt",
          summary: text.length <= 600 ? result : { summary: text.slice(0, 600), omitted: true, sha256: sha256(text) } };
      } else if (entry.effect === "read" && !entry.waiting) {
        this.noProgress(tool, null, `repeat:${tool}:${fingerprint}`);
      }
      this.register(nativeTool, nativeArgs, nativeResult, verified, c.evidence[evidenceId] ?? null);
      for (const [slot, stored] of Object.entries(c.failures))
        if (stored.scope === this.failureScope(stored, described, entry, scope)) delete c.failures[slot];
      result = this.deliveryBlocker(tool, described, nativeResult, result, entry, scope);
    }
    const memoKey = op.state === "succeeded" ? this.discoveryKey(tool, args) : null;
    if (memoKey) {
      this.discoveryMemo.delete(memoKey);
      this.discoveryMemo.set(memoKey, { at: this.now(), result: JSON.parse(JSON.stringify(result ?? null)) });
      if (this.discoveryMemo.size > DISCOVERY_MEMO_SIZE) this.discoveryMemo.delete(this.discoveryMemo.keys().next().value);
    }
    this.log("result", { tool, operationId: id, state: op.state }, sideEffect);
    this.save(sideEffect);
    return JSON.parse(JSON.stringify(result ?? null));
  }

  // The code of a failed dispatch. The program's coded refusal keeps its code: it was decided
  // before anything was done. A side effect whose answer is lost once it was sent (no code: a
  // closed connection or host; the request's deadline) has an unknown outcome.
  thrownCode(error, sideEffect) {
    if (this.stoppedByUser) return "USER_STOPPED";
    const code = typeof error?.code === "string" && error.code !== "" ? error.code : null;
    if (sideEffect && (!code || error.outcomeUnknown === true)) return "OPERATION_RESULT_UNKNOWN";
    return code ?? "TOOL_INTERNAL_ERROR";
  }

  // The memo key of a discovery call, under this run, revision, contract and connections.
  discoveryKey(tool, args) {
    if (tool !== "runtime_tools_search" && tool !== "extensions_list") return null;
    const c = this.checkpoint;
    return argumentsHash([tool, args, c.run?.id ?? null, c.revision, c.contract, this.facts.connectionsRevision ?? null, c.discoveryRevision]);
  }

  // A context page delivered again, or a tool page seen before that enabled nothing new: no
  // progress, with a note for the model.
  repeatedDiscovery(tool, result) {
    const c = this.checkpoint;
    if (tool === "runtime_context_read" && result?.reusedContext === true) {
      return {
        bucket: `context:${result.retrievalFingerprint}`,
        result: { ...result, knownBlockers: (c.run?.blockers ?? []).map(({ id, code, category }) => ({ id, code, category })),
          next: "These records were already delivered in this turn. Act on them, read another record, or report a verified blocker." },
      };
    }
    if (tool === "runtime_tools_search" && typeof result?.discoveryFingerprint === "string") {
      const key = result.discoveryFingerprint;
      const before = c.discoveryPages[key] ?? 0;
      c.discoveryPages[key] = before + 1;
      if (before > 0 && Array.isArray(result.newlyActivated) && result.newlyActivated.length === 0) {
        return {
          bucket: `tools:${key}`,
          result: { ...result, reusedDiscovery: true,
            note: "This tool page was seen before and enabled nothing new; repeating the search finds no new providers." },
        };
      }
    }
    return null;
  }

  // The confirmed answers of every question of an ask_user for this goal, or null.
  confirmedAnswers(args) {
    const c = this.checkpoint;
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

  // The user stopped the turn: waits and reads in flight end as cancelled, effects as unknown.
  userStopped() {
    this.stoppedByUser = true;
  }
}

Object.assign(RuntimePolicy.prototype, checkpointMethods, goalMethods, blockerMethods, evidenceMethods, reconcileMethods, builtinMethods);
