// The execution policy between Codex's model loop and the program's tools: a durable
// checkpoint per conversation, argument validation against the declared schemas, reuse of
// side-effect results, refusal of repeats whose outcome is open or whose failure condition
// has not changed, and a decision log.
//
// Its parts live beside it, each a class owning its state and handed the parts it reads: the
// checkpoint on disk, the turn's state (below), the blockers, goal, evidence, reconciliation,
// the gate and dispatch of the program's tools, and Codex's own tools.
import { randomUUID } from "node:crypto";

import { completionEvidence, toolEntry } from "./runtime-policy-tellan.mjs";
import { RuntimeWorkflow } from "./runtime-workflow.mjs";
import { argumentsHash, hash, json } from "./runtime-policy-values.mjs";
import { WORKFLOW_CONNECTOR } from "./runtime-policy-tools.mjs";
import { PolicyCheckpoint, QUEUED_WRITE_MS } from "./runtime-policy-checkpoint.mjs";
import { PolicyBlockers } from "./runtime-policy-blockers.mjs";
import { PolicyGoal } from "./runtime-policy-goal.mjs";
import { PolicyEvidence } from "./runtime-policy-evidence.mjs";
import { PolicyReconcile } from "./runtime-policy-reconcile.mjs";
import { CodexBuiltins } from "./runtime-policy-builtin.mjs";
import { DiscoveryMemo, PolicyDispatch, answerFacts } from "./runtime-policy-dispatch.mjs";
import { PolicyGate } from "./runtime-policy-gate.mjs";

export { argumentsHash, canonicalCall, hash, operationKey } from "./runtime-policy-values.mjs";
export { unsupportedKeywords, validate } from "./runtime-policy-schema.mjs";
export { RUNTIME_TOOLS, WORKFLOW_CONNECTOR, WORKFLOW_TOOLS } from "./runtime-policy-tools.mjs";
export { appendTo, readAppended, writeReplacing } from "./runtime-policy-checkpoint.mjs";
export { failureOf } from "./runtime-policy-blockers.mjs";
export { CHECKPOINT_MARKER } from "./runtime-policy-goal.mjs";

const GREETING = /^(你好|您好|嗨|hello|hi)[\s!！.。,，?？~]*$/i;
const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

function modelTakesImages(capabilities) {
  const modalities = capabilities?.inputModalities ?? ((capabilities?.model ?? "deepseek-flash") === "deepseek-flash" ? ["text", "image"] : ["text"]);
  return Array.isArray(modalities) && modalities.includes("image");
}

// The state of the turn under way that the parts read: the program's facts, whether the run
// is cancelled or stopped by the user, the revision each call was produced under, the
// permission the turn began with, whether the model takes images, and the steers taken.
function newTurn() {
  return { facts: {}, cancelled: true, stoppedByUser: false, callRevisions: new Map(), permission: null, imageInput: false, steers: 0 };
}

export class RuntimePolicy {
  constructor(home, declared, { now = () => Date.now(), onSignal = () => {}, sleeper = sleep, verifyArtifact = null,
    queuedWriteMs = QUEUED_WRITE_MS } = {}) {
    this.home = home;
    this.schemas = new Map();
    for (const tool of declared ?? []) {
      const fn = tool?.function ?? tool;
      if (typeof fn?.name === "string") this.schemas.set(fn.name, fn.parameters ?? { type: "object" });
    }
    const schemas = this.schemas;
    const store = (this.store = new PolicyCheckpoint(home, { now, queuedWriteMs }));
    const turn = (this.turn = newTurn());
    this.workflow = new RuntimeWorkflow(home, {
      verify: verifyArtifact,
      nativeEvidence: completionEvidence,
      descriptor: (tool) => toolEntry(tool),
      knownTool: (tool, args) => schemas.has(tool) && !(tool === "mcp_call" && args?.connectorId === WORKFLOW_CONNECTOR),
    });
    const blockers = (this.blockers = new PolicyBlockers({ store, turn, onSignal }));
    const reconcile = (this.reconcile = new PolicyReconcile(store));
    const evidence = (this.evidence = new PolicyEvidence({ store, blockers, reconcile }));
    const goal = (this.goal = new PolicyGoal({ store, workflow: this.workflow, blockers }));
    const memo = new DiscoveryMemo({ store, turn, now });
    const dispatcher = new PolicyDispatch({ store, turn, schemas, blockers, evidence, memo, now, sleep: sleeper });
    this.gate = new PolicyGate({ store, turn, schemas, blockers, goal, reconcile, workflow: this.workflow, memo, dispatcher, now });
    this.builtins = new CodexBuiltins({ store, turn, blockers });
  }

  get checkpoint() {
    return this.store.checkpoint;
  }

  get facts() {
    return this.turn.facts;
  }

  get steers() {
    return this.turn.steers;
  }

  begin(params = {}, capabilities = {}) {
    const c = this.checkpoint;
    const key = params.threadKey ?? params.conversationId ?? null;
    if (c.conversation && key !== c.conversation) throw Object.assign(new Error("POLICY_SCOPE_MISMATCH"), { code: "POLICY_SCOPE_MISMATCH" });
    this.workflow.bind(params);
    c.conversation = key;
    this.gate.inFlight.clear();
    this.turn.callRevisions.clear();
    c.revision += 1;
    const input = String(params.input ?? "").slice(0, 2000);
    if (!c.goal || (GREETING.test((c.goal.objective ?? "").trim()) && !GREETING.test(input.trim()))) {
      c.goal = { id: c.goal?.id ?? randomUUID(), revision: (c.goal?.revision ?? 0) + 1, state: "active", objective: input, source: "user",
        userInputRevision: c.revision, deliverables: [], nativeDeliverables: [], acceptedEvidence: [] };
    }
    if (c.goal.userInputRevision === c.revision) this.blockers.progressed();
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
    this.turn.facts = { permission: params.permission ?? "confirmEach", outputCrs: params.outputCrs ?? null };
    this.turn.permission = this.turn.facts.permission;
    this.turn.imageInput = modelTakesImages(capabilities);
    this.keepOutputCrs(this.turn.facts.outputCrs);
    this.turn.cancelled = false;
    this.turn.stoppedByUser = false;
    this.store.log("run-start");
    this.store.save();
  }

  // A refresh of the program's facts; what changed there moves the checkpoint.
  setFacts(facts) {
    if (!facts || typeof facts !== "object") return;
    const c = this.checkpoint;
    this.turn.facts = { ...this.turn.facts, ...facts };
    let changed = false;
    if ("connectionsRevision" in facts && (facts.connectionsRevision ?? null) !== (c.connectionsRevision ?? null)) {
      c.connectionsRevision = facts.connectionsRevision ?? null;
      c.discovered = {};
      c.discoveryRevision = null;
      changed = true;
    }
    if ("outputCrs" in facts && this.keepOutputCrs(facts.outputCrs ?? null)) {
      this.store.raiseRevisions();
      changed = true;
    }
    const planning = facts.planningOutput;
    if (planning?.available === true && planning.revision !== c.planningOutputRevision) {
      // The first revision seen is the starting point, not a change.
      if (c.planningOutputRevision !== null && c.planningOutputRevision !== undefined) this.store.raiseRevisions();
      c.planningOutputRevision = planning.revision ?? null;
      if (planning.conditions !== undefined && planning.conditions !== null) {
        c.requirements["task.output"] = { value: planning.conditions, source: "native-human-output-selection", scope: "task", confirmed: true,
          revision: c.revision, contract: null };
      } else delete c.requirements["task.output"];
      changed = true;
    }
    const imagery = facts.imagery;
    for (const task of Array.isArray(imagery?.tasks) ? imagery.tasks : []) {
      changed = this.evidence.ledgerEvidence(task) || changed;
      if (typeof task?.planId === "string" && task.state !== "not_started" && typeof task.jobId === "string") {
        changed = this.reconcile.reconcileJob({ jobId: task.jobId, planId: task.planId, state: task.state }) || changed;
      }
    }
    for (const task of Array.isArray(imagery?.data?.tasks) ? imagery.data.tasks : []) changed = this.reconcile.reconcileData(task) || changed;
    if (changed) this.store.save();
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
    if (callId) this.turn.callRevisions.set(callId, revision);
  }

  steer(text) {
    const c = this.checkpoint;
    c.latestUserInput = String(text ?? "").slice(0, 2000);
    c.revision += 1;
    if (c.goal) c.goal.revision += 1;
    if (c.run) c.run.inputRevision = c.revision;
    this.turn.steers += 1;
    this.store.log("user-correction");
    this.store.save();
  }

  cancel(reason = "user") {
    this.turn.cancelled = true;
    if (this.checkpoint.run) {
      this.checkpoint.run.state = "cancelled";
      this.checkpoint.run.stopReason = reason;
    }
    this.store.log("cancel", { reason });
    this.store.save();
  }

  finish(status) {
    this.turn.cancelled = true;
    const run = this.checkpoint.run;
    if (run) {
      run.state = status;
      const ids = run.resourceIds;
      run.completionRegistration = { scope: "submitted-native-resources", resourceIds: ids,
        complete: ids.length > 0 && ids.every((id) => this.checkpoint.nativeResources[id]?.verified === true) };
    }
    this.store.log("run-finish", { status });
    this.store.save();
  }

  view() {
    return this.store.view();
  }

  // A human review let the run go on.
  resume() {
    this.blockers.progressed();
    this.store.save();
  }

  // What an answer is made under (see `answerFacts`).
  answerFacts() {
    return answerFacts(this.store, this.turn);
  }

  // `dispatch(args, operationId, tool)` performs the call; `tool` differs from the call's own
  // tool when a workflow step runs its bound tool.
  execute(tool, rawArgs, callId, dispatch, workflowStep = null) {
    return this.gate.execute(tool, rawArgs, callId, dispatch, workflowStep);
  }

  updateGoal(update) {
    return this.goal.updateGoal(update);
  }

  context(request) {
    return this.goal.context(request);
  }

  compactView() {
    return this.goal.compactView();
  }

  currentReport() {
    return this.blockers.currentReport();
  }

  reportText() {
    return this.blockers.reportText();
  }

  builtinPre(event) {
    return this.builtins.builtinPre(event);
  }

  builtinPost(event) {
    return this.builtins.builtinPost(event);
  }

  coreItemCompleted(item) {
    return this.builtins.coreItemCompleted(item);
  }

  flush() {
    this.store.flush();
  }

  // The user stopped the turn: waits and reads in flight end as cancelled, effects as unknown.
  userStopped() {
    this.turn.stoppedByUser = true;
  }
}
