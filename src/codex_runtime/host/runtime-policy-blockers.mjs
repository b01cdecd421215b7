// Failures, the conditions under which they hold, the blockers the model may report, and the
// stall counter of calls that make no progress.
import { randomUUID } from "node:crypto";

import { TELLAN_POLICY, errorClass, ERROR_CLASSES } from "./runtime-policy-tellan.mjs";
import { buildTaskFeedback, taskFeedbackText } from "./task-feedback.mjs";
import { argumentsHash, hash, isObject, refusal } from "./runtime-policy-values.mjs";

// The failure a result carries, or null: {code, category, retryAfterMs}.
export function failureOf(result) {
  if (!result || typeof result !== "object" || result.runtimePolicy === true) return null;
  let value = result;
  if (value.connectorId !== undefined && value.toolName !== undefined && "result" in value) value = value.result;
  if (value && Array.isArray(value.content)) {
    for (const part of value.content) {
      if (part?.type !== "text" || typeof part.text !== "string") continue;
      try {
        const inner = JSON.parse(part.text);
        if (inner && typeof inner === "object" && ("error" in inner || "isError" in inner)) {
          value = { ...inner, isError: value.isError ?? inner.isError };
          break;
        }
      } catch {}
      if (value.isError === true) {
        const match = /^([A-Z][A-Z0-9_]{2,80}):/.exec(part.text);
        if (match) value = { ...value, code: match[1] };
      }
    }
  }
  if (!value || typeof value !== "object") return null;
  let code = null;
  if (typeof value.error === "string") code = value.error;
  else if (value.error && typeof value.error.code === "string") code = value.error.code;
  else if (value.isError === true) code = typeof value.code === "string" ? value.code : "TOOL_FAILED";
  if (!code) return null;
  const named = value.recovery?.category;
  const category = Object.hasOwn(ERROR_CLASSES, named ?? "") ? named : errorClass(code);
  const retryAfterMs = Number.isFinite(value.retryAfterMs) && value.retryAfterMs > 0 ? value.retryAfterMs : 0;
  const bytes = value.partition?.requiredFreeDiskBytes ?? value.requiredFreeDiskBytes;
  const requiredBytes = Number.isFinite(bytes) && bytes > 0 ? bytes : null;
  const conflict = isObject(value.error) ? value.error.planningConflict : null;
  const fingerprint = conflict?.conditionFingerprint;
  const effectiveKey = typeof fingerprint === "string" && /^[0-9a-f]{64}$/i.test(fingerprint) ? fingerprint : null;
  const humanQuestion = conflict?.source === "resolved-native-planning" && conflict?.questionSaved === true;
  return { code, category, retryAfterMs, requiredBytes, effectiveKey, humanQuestion };
}

const NOT_BLOCKERS = new Set(["USER_STOPPED", "USER_INPUT_CANCELLED", "USER_INPUT_SAVED", "EXECUTION_CANCELLED"]);
const BLOCKER_INSTRUCTION =
  "This is a verified blocker, not a tool-call limit. If no valid authorized path remains, report it and finish clearly; do not keep exploring or retrying the unchanged condition. Preserve partial results and unknown outcomes.";

// The failures of the conversation, the conditions under which they hold and the run's
// blockers, over the checkpoint `store` and the facts of the `turn`.
export class PolicyBlockers {
  constructor({ store, turn, onSignal }) {
    this.store = store;
    this.turn = turn;
    this.onSignal = onSignal;
  }

  get checkpoint() {
    return this.store.checkpoint;
  }

  get facts() {
    return this.turn.facts;
  }

  blocked(code, message, extra = {}, tool = null) {
    this.checkpoint.metrics.blocked += 1;
    this.noProgress(tool, code, `blocked:${tool}:${code}`);
    return refusal(code, message, extra);
  }

  // Consecutive no-progress events in one bucket; the third signals a strategy review once.
  noProgress(tool, code, bucket) {
    const c = this.checkpoint;
    c.stagnation = c.stagnationBucket === bucket ? c.stagnation + 1 : 1;
    c.stagnationBucket = bucket;
    if (c.stagnation === TELLAN_POLICY.stagnationThreshold) {
      c.metrics.strategyReviews += 1;
      this.store.log("human-strategy-review", { tool, code });
      this.onSignal({ reason: "repeat", tool, code, checkpoint: this.store.view() });
    }
  }

  progressed() {
    this.checkpoint.stagnation = 0;
    this.checkpoint.stagnationBucket = null;
  }

  // A verified blocker of this run, reused for the same code, scope and condition; at most 16.
  rememberBlocker(failure, scope, condition, tool, entry) {
    const run = this.checkpoint.run;
    if (!run || failure.category === "parameter" || NOT_BLOCKERS.has(failure.code)) return null;
    let blocker = run.blockers.find((b) => b.code === failure.code && b.scope === scope && b.condition === condition);
    if (!blocker) {
      blocker = { id: `blocker-${randomUUID()}`, code: failure.code, category: failure.category, scope, condition,
        requiredBytes: failure.requiredBytes ?? null, effectiveKey: failure.effectiveKey ?? null,
        descriptor: { effect: entry.effect, purpose: entry.purpose, resource: failure.resource ?? null,
          conditionScope: failure.conditionScope ?? null } };
      run.blockers.push(blocker);
      if (run.blockers.length > 16) run.blockers.splice(0, run.blockers.length - 16);
    }
    return { id: blocker.id, code: blocker.code, category: blocker.category, reportTool: "runtime_task_report", instruction: BLOCKER_INSTRUCTION };
  }

  // A blocker's condition is unchanged while its stored failure still holds under the current facts.
  blockerHolds(blocker) {
    const failure = Object.values(this.checkpoint.failures).find((f) => f.scope === blocker.scope && f.code === blocker.code);
    return Boolean(failure) && failure.condition === this.conditionHash(failure) && failure.condition === blocker.condition;
  }

  // Accepts a report of this run's verified blockers; the reply then ends with its feedback.
  report(ids) {
    const c = this.checkpoint;
    const blockers = ids.map((id) => c.run?.blockers.find((b) => b.id === id));
    if (blockers.some((b) => !b || !this.blockerHolds(b))) {
      return refusal("REPORT_EVIDENCE_REQUIRED",
        "Use current executionBlocker IDs with unchanged prerequisites. Old errors or model assertions cannot prove that work is blocked.");
    }
    const english = /^\s*use english\b/i.test(c.latestUserInput ?? "");
    const resources = (c.run.resourceIds ?? []).map((id) => c.nativeResources[id]).filter(Boolean);
    const unresolved = Object.values(c.operations).filter((op) => op.state === "pending" || op.state === "unknown").length;
    const imagery = this.facts.imagery;
    const factsKnown = isObject(imagery) && imagery.available !== false && imagery.data?.available !== false;
    const feedback = buildTaskFeedback({ code: blockers[0].code, resources, factsKnown, unresolved, english });
    c.run.taskReport = { id: randomUUID(), revision: c.revision, blockerIds: ids, feedback, english };
    this.store.log("task-blocker-reported", { blockerIds: ids });
    this.store.save();
    return { reported: true, feedback, preserved: true, downloadsCancelled: false, objectiveComplete: false };
  }

  // The report while its revision and every blocker's condition are unchanged, else null.
  currentReport() {
    const report = this.checkpoint.run?.taskReport;
    if (!report || report.revision !== this.checkpoint.revision) return null;
    const blockers = report.blockerIds.map((id) => this.checkpoint.run.blockers.find((b) => b.id === id));
    return blockers.every((b) => b && this.blockerHolds(b)) ? report : null;
  }

  // The text that answers the next model request while a report is current.
  reportText() {
    const report = this.currentReport();
    return report ? taskFeedbackText(report.feedback, report.english) : null;
  }

  // The entry's scope, parted by the arguments it names, else the tool's own.
  conditionScope(tool, args, entry) {
    if (!entry.conditionScope) return tool;
    const parts = entry.conditionArgs;
    if (!parts) return entry.conditionScope;
    const values = parts === "all" ? args : Object.fromEntries(Object.entries(parts).map(([key, from]) => [key, args?.[from]]));
    return `${entry.conditionScope}:${argumentsHash(values)}`;
  }

  // The resource a call names: its entry's resource arguments, else the usual id arguments.
  resourceOf(args, entry) {
    if (entry.resource !== undefined) return entry.resource;
    const names = entry.resourceArgs ?? ["planId", "jobId", "taskId", "scheduleId", "connectionId", "boundaryId", "sourceId"];
    const values = names.map((name) => args?.[name]).filter((v) => v !== undefined && v !== null);
    return values.length ? values.join(",") : null;
  }

  // Where a failure holds: a denied resource must not block every other one.
  failureScope(failure, args, entry, conditionScope) {
    const { category, code, effectiveKey } = failure;
    const resource = this.resourceOf(args, entry);
    if (category === "requirements" && effectiveKey) return hash(["resolved-planning", effectiveKey]);
    if (category === "authentication" && code.startsWith("SOURCE_CREDENTIAL")) {
      const sources = this.affectedSources(resource);
      return hash(["source-credential", sources.length ? sources : resource]);
    }
    if (category === "environment") {
      return hash(["background-runtime", entry.needsRuntime ? "companion" : entry.effect === "read" ? `read:${entry.purpose}` : "mutation"]);
    }
    if (category === "business" || (category === "permission" && resource)) return hash([conditionScope, resource]);
    if (category === "parameter" || category === "capability" || category === "internal") return hash([conditionScope, entry.purpose]);
    return conditionScope;
  }

  // Source ids a resource stands for: a plan's sources, or a known source itself.
  affectedSources(resource) {
    const readiness = this.facts.sourceReadiness;
    const out = [];
    for (const id of String(resource ?? "").split(",").filter(Boolean)) {
      const planned = readiness?.plans?.[id];
      if (Array.isArray(planned)) out.push(...planned);
      else if (readiness?.sources && Object.hasOwn(readiness.sources, id)) out.push(id);
    }
    return [...new Set(out)].sort();
  }

  // The native tasks a resource names, or the task counts when it names none.
  relatedTasks(resource, withData) {
    const imagery = this.facts.imagery ?? {};
    const ids = String(resource ?? "").split(",").filter(Boolean);
    if (!ids.length) return { imagery: imagery.counts ?? null, ...(withData ? { data: imagery.data?.counts ?? null } : {}) };
    const related = (tasks) => (Array.isArray(tasks) ? tasks : []).filter((t) => ids.some((id) => [t?.jobId, t?.planId, t?.taskId, t?.id].includes(id)));
    return { imagery: related(imagery.tasks), ...(withData ? { data: related(imagery.data?.tasks) } : {}) };
  }

  // What must change before the failure's call may be tried again.
  conditionHash(failure) {
    const { category, code, effectiveKey, requiredBytes, resource, conditionScope } = failure;
    const c = this.checkpoint;
    const base = { contract: c.contract, capabilities: c.capabilitiesHash };
    if (category === "requirements") return hash({ ...base, effectiveKey: effectiveKey ?? null });
    if (category === "authentication" && code.startsWith("SOURCE_CREDENTIAL")) {
      const readiness = this.facts.sourceReadiness;
      const sources = Object.fromEntries(this.affectedSources(resource).map((id) => [id, readiness?.sources?.[id] ?? null]));
      return hash({ sources, available: readiness?.available ?? null });
    }
    if (category === "environment") return hash(this.facts.backgroundRuntime ?? { running: "unknown" });
    if (code === "DISK_INSUFFICIENT" || code === "BATCH_DISK_INSUFFICIENT") {
      const storage = this.facts.storageCapacity ?? {};
      const free = Number.isFinite(storage.availableBytes) ? storage.availableBytes : null;
      return hash({ ...base, storage: storage.identity ?? null, freeKnown: free !== null,
        covers: free !== null && requiredBytes > 0 ? free >= requiredBytes : null });
    }
    // A refusal that waits for the user holds until they act: a changed permission or task, or
    // a new message of theirs.
    if (category === "permission") {
      return hash({ ...base, permission: this.facts.permission, tasks: this.relatedTasks(resource, true), input: c.run?.inputRevision ?? null });
    }
    if (category === "authentication" || category === "capability") {
      return hash({ ...base, connections: this.facts.connectionsRevision ?? null, discovery: c.discoveryRevision, conditionScope: conditionScope ?? null });
    }
    if (category === "business") return hash({ ...base, tasks: this.relatedTasks(resource, false) });
    return hash(base);
  }

  // A submission whose background result failed or is partial is no delivery: a blocker.
  deliveryBlocker(tool, args, nativeResult, result, entry, scope) {
    const state = nativeResult?.backgroundResult?.state;
    if (state !== "failed" && state !== "partial") return result;
    const c = this.checkpoint;
    const code = nativeResult.backgroundResult.errorCode ?? (state === "partial" ? "PARTIAL_DELIVERY" : "TASK_EXECUTION_FAILED");
    const category = errorClass(code);
    const resource = this.resourceOf(args, entry);
    const failureScope = this.failureScope({ code, category }, args, entry, scope);
    const slot = hash([failureScope, category]);
    const condition = this.conditionHash({ code, category, resource, conditionScope: scope });
    c.failures[slot] = { code, category, condition, scope: failureScope, attempts: (c.failures[slot]?.attempts ?? 0) + 1,
      recovery: ERROR_CLASSES[category].recovery, retryAfterMs: 0, retryAt: null, resource, conditionScope: scope };
    const blocker = this.rememberBlocker({ code, category, resource, conditionScope: scope }, failureScope, condition, tool, entry);
    return blocker ? { ...result, executionBlocker: blocker } : result;
  }
}
