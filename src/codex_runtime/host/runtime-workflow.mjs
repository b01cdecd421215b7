// A durable workflow of dependent tool steps: the order, each step's stored receipt and the
// acceptance checks that prove it. Steps run through the policy's gate; a step whose outcome
// is open is reconciled, never resent, and a changed result invalidates only its dependants.
import { createHash, randomUUID } from "node:crypto";
import fs from "node:fs";
import path from "node:path";

const CHECKPOINT = "workflow-checkpoint.json";
const RESULTS = "workflow-results";
const ARTIFACT_KINDS = new Set(["file", "json", "raster", "vector"]);
const FAILED_BACKGROUND = new Set(["failed", "cancelled", "partial", "paused", "unknown"]);
const FIELD_UNAVAILABLE =
  "Read runtime_workflow_state for this step with includeResult:true. Pointers are relative to acceptanceResult, not the raw MCP envelope. Repair the check; do not repeat the operation.";

const RECOVERY = {
  interrupted: { action: "reconcile", message: "执行中断；先核对已产生的成果与原操作回执。" },
  recheck: { action: "verify", message: "验收条件已更新，先重新检查现有成果。" },
  dependencyChanged: { action: "repair", message: "已完成步骤的成果已变动或不可读，请修复后继续。" },
  artifactChanged: { action: "repair", message: "成果已变化；请修复此步骤。" },
  unknown: { action: "reconcile", message: "上次操作结果未知。先核对原操作或实际成果，不自动重发。" },
  failedUnknown: { action: "reconcile", message: "先核对原操作回执，再恢复此步骤。" },
  failedRetry: { action: "retry", message: "保留上游成果，修复当前步骤后继续。" },
  rejected: { action: "verify", message: "操作已返回，但成果未通过验收；修复或修改此步骤，不重做上游。" },
};
const BROKEN = "执行或验收中断；保留已完成依赖并核对当前步骤。";

function sorted(value) {
  if (value === undefined) return null;
  if (Array.isArray(value)) return value.map(sorted);
  if (value === null || typeof value !== "object") return value;
  const out = {};
  for (const key of Object.keys(value).sort()) out[key] = sorted(value[key]);
  return out;
}

export function digest(value) {
  return createHash("sha256").update(JSON.stringify(sorted(value))).digest("hex");
}

const same = (a, b) => digest(a) === digest(b);
const clone = (value) => (value === undefined ? undefined : JSON.parse(JSON.stringify(value)));
const isObject = (v) => v !== null && typeof v === "object" && !Array.isArray(v);

function refusal(code, message, extra = {}) {
  return { error: code, message, runtimePolicy: true, ...extra };
}

function writeReplacing(file, text) {
  const temporary = `${file}.tmp`;
  const fd = fs.openSync(temporary, "w", 0o600);
  try {
    fs.writeSync(fd, text);
    fs.fsyncSync(fd);
  } finally {
    fs.closeSync(fd);
  }
  fs.renameSync(temporary, file);
}

class Unresolvable extends Error {}

// The value at a JSON pointer; "" is the whole value.
export function pointerValue(value, pointer) {
  if (pointer === undefined || pointer === "") return value;
  if (typeof pointer !== "string" || !pointer.startsWith("/")) throw new Unresolvable("JSON pointer must start with /");
  let node = value;
  for (const raw of pointer.slice(1).split("/")) {
    const part = raw.replace(/~1/g, "/").replace(/~0/g, "~");
    if (node === null || typeof node !== "object" || !Object.hasOwn(node, part)) throw new Unresolvable(`Receipt field is unavailable: ${pointer}`);
    node = node[part];
  }
  return node;
}

// The value a result's acceptance is read from: an MCP envelope's result, the JSON of a text
// part, else the value itself.
export function normalise(result) {
  let value = result;
  if (isObject(value) && value.connectorId !== undefined && value.toolName !== undefined && "result" in value) value = value.result;
  if (isObject(value) && Array.isArray(value.content)) {
    for (const part of value.content) {
      if (part?.type !== "text" || typeof part.text !== "string") continue;
      try {
        const inner = JSON.parse(part.text);
        if (inner !== null && typeof inner === "object") return value.isError === true && isObject(inner) ? { isError: true, ...inner } : inner;
      } catch {}
    }
  }
  return value;
}

// Whether a dispatched step's result is a failure.
export function failedResult(result) {
  if (!isObject(result)) return false;
  const errs = (v) => isObject(v) && ((v.error !== undefined && v.error !== null && v.error !== false) || v.isError === true);
  if (errs(result) || errs(result.result) || errs(normalise(result))) return true;
  const state = result.backgroundResult?.state ?? normalise(result)?.backgroundResult?.state;
  return FAILED_BACKGROUND.has(state);
}

function declaredOutput(args) {
  if (!isObject(args)) return null;
  for (const holder of [args, args.arguments]) {
    if (!isObject(holder)) continue;
    if (typeof holder.output === "string") return holder.output;
    if (typeof holder.relativePath === "string") return holder.relativePath;
  }
  return null;
}

const hasOutput = (args) => isObject(args) && (args.output !== undefined || (isObject(args.arguments) && args.arguments.output !== undefined));
const hasReference = (value) =>
  Array.isArray(value) ? value.some(hasReference)
    : isObject(value) ? Object.hasOwn(value, "$step") || Object.hasOwn(value, "$result") || Object.values(value).some(hasReference) : false;

const SPEC_FIELDS = ["id", "title", "dependsOn", "tool", "arguments", "acceptance"];
const specOf = (step) => Object.fromEntries(SPEC_FIELDS.map((k) => [k, clone(step[k])]));

function emptyCheckpoint() {
  return { version: 1, revision: 0, id: null, title: null, scope: null, steps: [] };
}

export class RuntimeWorkflow {
  constructor(home, { verify = null, nativeEvidence = () => false, descriptor = () => ({ effect: "external" }), knownTool = () => true } = {}) {
    this.home = home;
    this.verifier = verify;
    this.nativeEvidence = nativeEvidence;
    this.descriptor = descriptor;
    this.knownTool = knownTool;
    fs.mkdirSync(path.join(home, RESULTS), { recursive: true, mode: 0o700 });
    this.file = path.join(home, CHECKPOINT);
    let loaded = null;
    try {
      loaded = JSON.parse(fs.readFileSync(this.file, "utf8"));
    } catch (error) {
      if (error?.code !== "ENOENT") throw error;
    }
    if (loaded && loaded.version !== 1) throw new Error("Unsupported workflow checkpoint");
    this.state = loaded ?? emptyCheckpoint();
    let changed = false;
    for (const step of this.state.steps) {
      if (step.state === "running" || step.state === "verifying") {
        step.state = "unknown";
        step.recovery = { ...RECOVERY.interrupted };
        changed = true;
      }
    }
    if (changed) this.save();
    this.executing = new Set();
    this.dispatching = new Set();
    this.writing = null;
  }

  save() {
    writeReplacing(this.file, JSON.stringify(this.state));
  }

  bind(params = {}) {
    const scope = digest([params.threadKey ?? params.conversationId ?? null, params.workspace ?? null]);
    if (this.state.scope && this.state.scope !== scope) throw Object.assign(new Error("WORKFLOW_SCOPE_MISMATCH"), { code: "WORKFLOW_SCOPE_MISMATCH" });
    if (this.state.scope !== scope) {
      this.state.scope = scope;
      this.save();
    }
  }

  step(id) {
    return this.state.steps.find((s) => s.id === id) ?? null;
  }

  view() {
    const w = this.state;
    const completed = new Set(w.steps.filter((s) => s.state === "completed").map((s) => s.id));
    return {
      workflowId: w.id, revision: w.revision, title: w.title,
      complete: w.steps.length > 0 && w.steps.every((s) => s.state === "completed"),
      steps: w.steps.map((s) => ({
        id: s.id, title: s.title, dependsOn: s.dependsOn, state: s.state, attempts: s.attempts,
        checks: (s.checks ?? []).map(({ kind, path: p, pointer, verified, error }) => ({ kind, path: p ?? null, pointer: pointer ?? null, verified, error: error ?? null })),
        recovery: s.recovery ?? null,
      })),
      ready: w.steps.filter((s) => (s.state === "pending" || s.state === "failed") && s.dependsOn.every((d) => completed.has(d))).map((s) => s.id),
    };
  }

  result(step) {
    if (!step?.receipt) return undefined;
    try {
      return JSON.parse(fs.readFileSync(path.join(this.home, RESULTS, step.receipt), "utf8"));
    } catch {
      return undefined;
    }
  }

  acceptanceResult(step) {
    const result = this.result(step);
    return result === undefined ? undefined : normalise(result);
  }

  storeReceipt(step, result) {
    const name = `${step.id}-${digest(result)}.json`;
    writeReplacing(path.join(this.home, RESULTS, name), JSON.stringify(result ?? null));
    step.receipt = name;
  }

  plan(args = {}) {
    const w = this.state;
    if (args.append !== undefined) {
      if (args.steps !== undefined || args.repair !== undefined)
        return refusal("WORKFLOW_APPEND_CONFLICT", "Append new steps or repair/propose a graph, not both.");
      const existing = new Set(w.steps.map((s) => s.id));
      const taken = (args.append ?? []).find((s) => existing.has(s?.id));
      if (taken) return refusal("WORKFLOW_STEP_EXISTS", "Append only new step IDs; use repair for an existing step.", { stepId: taken.id });
      return this.propose({ expectedRevision: args.expectedRevision, title: args.title ?? w.title, steps: [...w.steps.map(specOf), ...args.append] });
    }
    if (args.repair !== undefined) {
      if (args.steps !== undefined || args.title !== undefined)
        return refusal("WORKFLOW_REPAIR_CONFLICT", "Repair one existing step or propose a graph, not both.");
      return this.repair({ ...args.repair, expectedRevision: args.expectedRevision });
    }
    return this.propose(args);
  }

  repair({ stepId, expectedRevision, arguments: args, acceptance } = {}) {
    if (!this.step(stepId)) return refusal("WORKFLOW_STEP_NOT_FOUND", "No such step.", { stepId });
    if (args === undefined && acceptance === undefined) return refusal("WORKFLOW_REPAIR_EMPTY", "Supply corrected arguments or acceptance conditions.", { stepId });
    const steps = this.state.steps.map((s) => {
      const spec = specOf(s);
      if (s.id !== stepId) return spec;
      return { ...spec, ...(args !== undefined ? { arguments: args } : {}), ...(acceptance !== undefined ? { acceptance } : {}) };
    });
    return this.propose({ expectedRevision, title: this.state.title, steps });
  }

  propose({ expectedRevision, title, steps }) {
    const w = this.state;
    if (!title || !Array.isArray(steps) || steps.length === 0)
      return refusal("WORKFLOW_GRAPH_REQUIRED", "A graph proposal needs title and steps; a local repair needs repair.stepId and acceptance or arguments.");
    if (expectedRevision !== w.revision) return refusal("WORKFLOW_REVISION_CONFLICT", "Read runtime_workflow_state before amending the current workflow.");
    if (this.executing.size > 0 || w.steps.some((s) => ["running", "verifying", "unknown"].includes(s.state)))
      return refusal("WORKFLOW_UNRESOLVED", "Reconcile running or unknown steps before changing the workflow.");
    const specs = steps.map((s) => ({ id: s.id, title: s.title, dependsOn: [...(s.dependsOn ?? [])], tool: s.tool, arguments: clone(s.arguments ?? {}), acceptance: clone(s.acceptance ?? []) }));
    const ids = new Set(specs.map((s) => s.id));
    if (ids.size !== specs.length) return refusal("WORKFLOW_GRAPH_INVALID", "Duplicate step identifiers.");
    for (const spec of specs) {
      if (typeof spec.tool !== "string" || spec.tool.startsWith("runtime_workflow_") || !this.knownTool(spec.tool, spec.arguments))
        return refusal("WORKFLOW_TOOL_UNAVAILABLE", "Steps must bind an available non-workflow tool.", { stepId: spec.id });
      if (spec.dependsOn.some((d) => d === spec.id || !ids.has(d)))
        return refusal("WORKFLOW_GRAPH_INVALID", "Missing or self dependency.", { stepId: spec.id });
      if (spec.acceptance.some((c) => c?.kind === "result" && c.equals === undefined && c.minItems === undefined && c.requiredFields === undefined))
        return refusal("WORKFLOW_RESULT_CONDITION_REQUIRED",
          "A result pointer alone cannot prove success. Supply equals, minItems or requiredFields against acceptanceResult.", { stepId: spec.id });
      if (hasOutput(spec.arguments) && !spec.acceptance.some((c) => ARTIFACT_KINDS.has(c?.kind)))
        return refusal("WORKFLOW_ARTIFACT_CHECK_REQUIRED", "An output file needs native artifact acceptance, not only a success field.", { stepId: spec.id });
    }
    const byId = new Map(specs.map((s) => [s.id, s]));
    const marks = new Map();
    const cyclic = (id) => {
      if (marks.get(id) === 1) return true;
      if (marks.get(id) === 2) return false;
      marks.set(id, 1);
      if (byId.get(id).dependsOn.some(cyclic)) return true;
      marks.set(id, 2);
      return false;
    };
    if (specs.some((s) => cyclic(s.id))) return refusal("WORKFLOW_GRAPH_INVALID", "Cyclic step dependency");

    const old = new Map(w.steps.map((s) => [s.id, s]));
    const changed = new Set(specs.filter((s) => !old.has(s.id) || old.get(s.id).fingerprint !== digest(s)).map((s) => s.id));
    const direct = new Set(changed);
    for (let grew = true; grew;) {
      grew = false;
      for (const s of specs) if (!changed.has(s.id) && s.dependsOn.some((d) => changed.has(d))) changed.add(s.id), (grew = true);
    }
    w.steps = specs.map((spec) => {
      const before = old.get(spec.id);
      const fingerprint = digest(spec);
      if (before && !changed.has(spec.id)) return before;
      const sameCall = before && before.tool === spec.tool && same(before.arguments, spec.arguments) && same(before.dependsOn, spec.dependsOn);
      if (sameCall && direct.has(spec.id) && !spec.dependsOn.some((d) => changed.has(d)) && before.receipt) {
        return { ...spec, fingerprint, state: "failed", attempts: before.attempts, receipt: before.receipt,
          resolvedArguments: before.resolvedArguments, checks: before.checks ?? [], recovery: { ...RECOVERY.recheck }, lastError: null };
      }
      return { ...spec, fingerprint, state: "pending", attempts: 0, receipt: null, resolvedArguments: null, checks: [], recovery: null, lastError: null };
    });
    w.id ??= randomUUID();
    w.title = title;
    w.revision += 1;
    this.save();
    return this.view();
  }

  // The saved step a direct call is, by tool and resolved arguments; the call's digest is taken
  // only when a step has its tool (most calls are to none).
  match(tool, args) {
    let key = null;
    return this.state.steps.find((s) => {
      if (s.tool !== tool) return false;
      const resolved = s.resolvedArguments ?? (hasReference(s.arguments) ? null : s.arguments);
      if (resolved === null) return false;
      key ??= digest(args ?? {});
      return digest(resolved) === key;
    }) ?? null;
  }

  dependencies(step) {
    const out = [];
    const seen = new Set();
    const walk = (id) => {
      for (const d of this.step(id)?.dependsOn ?? []) {
        if (seen.has(d)) continue;
        seen.add(d);
        walk(d);
        out.push(d);
      }
    };
    walk(step.id);
    return out;
  }

  // The step and every step depending on it return to "pending".
  invalidate(id) {
    const hit = new Set([id]);
    for (let grew = true; grew;) {
      grew = false;
      for (const s of this.state.steps) if (!hit.has(s.id) && s.dependsOn.some((d) => hit.has(d))) hit.add(s.id), (grew = true);
    }
    for (const s of this.state.steps) {
      if (!hit.has(s.id)) continue;
      Object.assign(s, { state: "pending", checks: [], receipt: null, recovery: null });
    }
  }

  resolve(value, own) {
    if (Array.isArray(value)) return value.map((v) => this.resolve(v, own));
    if (!isObject(value)) return value;
    if (Object.hasOwn(value, "$step")) {
      const dep = this.step(value.$step);
      if (!dep || dep.state !== "completed") throw new Unresolvable("Reference must name a completed dependency");
      const receipt = this.acceptanceResult(dep);
      if (receipt === undefined) throw new Unresolvable(`Receipt field is unavailable: ${value.pointer ?? ""}`);
      return clone(pointerValue(receipt, value.pointer ?? ""));
    }
    if (Object.hasOwn(value, "$result")) {
      if (own === undefined) throw new Unresolvable("Reference must name a completed dependency");
      return clone(pointerValue(own, value.$result));
    }
    return Object.fromEntries(Object.entries(value).map(([k, v]) => [k, this.resolve(v, own)]));
  }

  async verify(check) {
    if (!this.verifier) return { verified: false, error: "WORKFLOW_VERIFIER_UNAVAILABLE" };
    try {
      const report = await this.verifier(check);
      return isObject(report) ? report : { verified: false, error: "WORKFLOW_VERIFIER_UNAVAILABLE" };
    } catch (error) {
      return { verified: false, error: error?.code ?? "WORKFLOW_VERIFIER_UNAVAILABLE", message: String(error?.message ?? error) };
    }
  }

  // The reports of every acceptance check of the step against a result.
  async check(step, result, args, { recheck = false } = {}) {
    const value = normalise(result);
    const reports = [];
    for (const raw of step.acceptance) {
      let check;
      try {
        check = this.resolve(raw, value);
      } catch {
        reports.push(this.unavailable(raw, value));
        continue;
      }
      reports.push(await this.checkOne(step, check, result, value, args, recheck));
    }
    return reports;
  }

  unavailable(check, value) {
    return { kind: check?.kind, path: check?.path, pointer: check?.pointer, verified: false, error: "WORKFLOW_ACCEPTANCE_FIELD_UNAVAILABLE",
      resultRootKeys: isObject(value) ? Object.keys(value).slice(0, 24) : [], message: FIELD_UNAVAILABLE };
  }

  async checkOne(step, check, result, value, args, recheck) {
    const kind = check?.kind;
    if (kind === "native") {
      const base = { kind };
      const holds = this.nativeEvidence(step.tool, args, result) === true;
      const earlier = (step.checks ?? []).find((c) => c.kind === "native");
      if (recheck && earlier?.verified) {
        const source = isObject(value) ? value : {};
        const resourceKind = source.jobId !== undefined ? "imagery" : "data";
        const resourceId = source.jobId ?? source.taskId ?? source.id ?? null;
        const report = await this.verify({ kind: "native", resourceKind, resourceId });
        return { ...report, ...base, verified: report.verified === true };
      }
      return { ...base, verified: holds };
    }
    if (kind === "result") {
      let target;
      try {
        target = pointerValue(value, check.pointer ?? "");
      } catch {
        return this.unavailable(check, value);
      }
      let verified = check.equals !== undefined || check.minItems !== undefined || check.requiredFields !== undefined;
      const failedChecks = [];
      if (check.equals !== undefined && !same(target, check.equals)) failedChecks.push("equals");
      if (check.minItems !== undefined && !(Array.isArray(target) && target.length >= check.minItems)) failedChecks.push("minItems");
      if (check.requiredFields !== undefined && !(isObject(target) && check.requiredFields.every((f) => Object.hasOwn(target, f)))) failedChecks.push("requiredFields");
      if (failedChecks.length) verified = false;
      return { kind, pointer: check.pointer ?? "", verified, ...(failedChecks.length ? { failedChecks } : {}) };
    }
    if (ARTIFACT_KINDS.has(kind)) {
      const declared = declaredOutput(args);
      const reported = isObject(value) ? (value.output ?? value.data?.output) : undefined;
      if (declared !== null && check.path !== declared && check.path !== reported) {
        return { kind, path: check.path, verified: false, error: "WORKFLOW_OUTPUT_MISMATCH",
          message: "The check must name the step's declared or reported output." };
      }
      const report = { ...(await this.verify(check)), kind, path: check.path };
      report.verified = report.verified === true;
      if (recheck && report.verified) {
        const earlier = (step.checks ?? []).find((c) => c.kind === kind && c.path === check.path && c.verified);
        if (earlier?.sha256 && report.sha256 !== earlier.sha256) {
          return { ...report, verified: false, error: "WORKFLOW_ARTIFACT_CHANGED", message: "The saved artifact no longer matches its receipt." };
        }
      }
      return report;
    }
    return { kind, verified: false, error: "WORKFLOW_ACCEPTANCE_FIELD_UNAVAILABLE", message: FIELD_UNAVAILABLE };
  }

  complete(step, result, args, checks) {
    this.storeReceipt(step, result);
    Object.assign(step, { state: "completed", resolvedArguments: clone(args), checks, recovery: null, lastError: null });
    this.save();
  }

  async run(id, dispatch, { cancelled = () => false, reconcile = () => null } = {}) {
    const step = this.step(id);
    if (!step) return refusal("WORKFLOW_STEP_NOT_FOUND", "No such step in the current workflow.", { stepId: id });
    if (this.executing.has(id)) return refusal("WORKFLOW_STEP_BUSY", "This step is already executing.", { stepId: id });
    this.executing.add(id);
    try {
      return await this.runStep(step, dispatch, cancelled, reconcile);
    } finally {
      this.executing.delete(id);
      this.dispatching.delete(id);
      if (this.writing === id) this.writing = null;
    }
  }

  async runStep(step, dispatch, cancelled, reconcile) {
    const deps = this.dependencies(step);
    const missing = deps.find((d) => this.step(d)?.state !== "completed");
    if (missing) return refusal("WORKFLOW_DEPENDENCY_REQUIRED", "Complete the dependency first.", { stepId: missing });
    for (const d of deps) {
      const dep = this.step(d);
      const receipt = this.result(dep);
      const checks = receipt === undefined ? [{ verified: false, error: "WORKFLOW_ACCEPTANCE_FIELD_UNAVAILABLE" }]
        : await this.check(dep, receipt, dep.resolvedArguments, { recheck: true });
      if (!checks.every((c) => c.verified)) {
        this.invalidate(d);
        Object.assign(dep, { state: "failed", checks, recovery: { ...RECOVERY.dependencyChanged } });
        this.save();
        return refusal("WORKFLOW_DEPENDENCY_CHANGED", "A dependency no longer passes verification.", { stepId: d, checks });
      }
    }
    let args;
    try {
      args = this.resolve(step.arguments, undefined);
    } catch (error) {
      return refusal("WORKFLOW_REFERENCE_INVALID", error.message, { stepId: step.id });
    }
    const stored = this.result(step);
    if (step.state === "completed") {
      const checks = stored === undefined ? [{ verified: false, error: "WORKFLOW_ARTIFACT_CHANGED" }]
        : await this.check(step, stored, step.resolvedArguments ?? args, { recheck: true });
      if (checks.every((c) => c.verified)) return { stepId: step.id, state: "completed", reused: true, result: stored, checks };
      this.invalidate(step.id);
      Object.assign(step, { state: "failed", checks, recovery: { ...RECOVERY.artifactChanged } });
      this.save();
      return refusal("WORKFLOW_ARTIFACT_CHANGED", "The saved artifact no longer matches its receipt.", { stepId: step.id, checks });
    }
    if (step.state === "unknown") {
      const candidate = stored !== undefined ? stored : await reconcile(step, args);
      if (candidate !== undefined && candidate !== null && !failedResult(candidate)) {
        const checks = await this.check(step, candidate, step.resolvedArguments ?? args);
        if (checks.every((c) => c.verified)) {
          this.complete(step, candidate, step.resolvedArguments ?? args, checks);
          return { stepId: step.id, state: "completed", reconciled: true, result: candidate, checks };
        }
      }
      step.recovery = { ...RECOVERY.unknown };
      this.save();
      return refusal("WORKFLOW_RECONCILIATION_REQUIRED", RECOVERY.unknown.message, { stepId: step.id, recovery: step.recovery });
    }
    if (step.state === "failed" && stored !== undefined) {
      const checks = await this.check(step, stored, step.resolvedArguments ?? args);
      if (checks.every((c) => c.verified)) {
        this.complete(step, stored, step.resolvedArguments ?? args, checks);
        return { stepId: step.id, state: "completed", reconciled: true, result: stored, checks };
      }
      step.checks = checks;
      this.save();
      return refusal("WORKFLOW_ACCEPTANCE_FAILED",
        "The previous operation returned; repair acceptance or amend this step rather than repeating its side effect.", { stepId: step.id, checks });
    }
    if (cancelled()) return refusal("EXECUTION_CANCELLED", "Execution stopped before step dispatch.", { stepId: step.id });
    const writes = this.descriptor(step.tool, args)?.effect !== "read";
    if (this.writing !== null || (writes && this.dispatching.size > 0))
      return refusal("WORKFLOW_RESOURCE_BUSY", "Wait for the current project mutation before dispatching another step.", { stepId: step.id });
    this.dispatching.add(step.id);
    if (writes) this.writing = step.id;
    Object.assign(step, { state: "running", resolvedArguments: clone(args), attempts: (step.attempts ?? 0) + 1, recovery: null });
    this.save();
    try {
      const result = await dispatch(step.tool, clone(args), step.id);
      if (failedResult(result)) {
        const open = /UNKNOWN|DETACHED|UNCERTAIN/.test(JSON.stringify(result ?? null));
        Object.assign(step, { state: open ? "unknown" : "failed", recovery: { ...(open ? RECOVERY.failedUnknown : RECOVERY.failedRetry) }, lastError: clone(result) });
        this.save();
        return { error: "WORKFLOW_STEP_FAILED", stepId: step.id, state: step.state, result, recovery: step.recovery };
      }
      step.state = "verifying";
      this.storeReceipt(step, result);
      this.save();
      const checks = await this.check(step, result, args);
      if (!checks.every((c) => c.verified)) {
        Object.assign(step, { state: "failed", checks, recovery: { ...RECOVERY.rejected } });
        this.save();
        return { error: "WORKFLOW_ACCEPTANCE_FAILED", stepId: step.id, state: step.state, result, checks, recovery: step.recovery };
      }
      this.complete(step, result, args, checks);
      return { stepId: step.id, state: "completed", result, checks };
    } catch {
      const verifying = step.state === "verifying";
      Object.assign(step, { state: verifying ? "failed" : "unknown", recovery: { action: verifying ? "verify" : "reconcile", message: BROKEN } });
      this.save();
      return refusal("WORKFLOW_STEP_INTERRUPTED", BROKEN, { stepId: step.id, recovery: step.recovery });
    }
  }
}
