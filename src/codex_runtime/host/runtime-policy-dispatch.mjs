// The dispatch of a call that passed the gate: its operation in the checkpoint, retries of a
// transient read, the failure or evidence its result leaves, and what the model is given.
import { randomUUID } from "node:crypto";
import path from "node:path";

import { TELLAN_POLICY, PLANNING_TOOLS, completionEvidence, ERROR_CLASSES } from "./runtime-policy-tellan.mjs";
import { argumentsHash, canonicalCall, hash, refusal, sha256 } from "./runtime-policy-values.mjs";
import { withExportRoute, withWorkflowConnector } from "./runtime-policy-tools.mjs";
import { RESULTS, writeReplacing } from "./runtime-policy-checkpoint.mjs";
import { failureOf } from "./runtime-policy-blockers.mjs";

const DISCOVERY_MEMO_MS = 90_000;
const DISCOVERY_MEMO_SIZE = 100;

// What an answer is made under: the workspace permission, the export CRS and the planning
// conditions. A stored answer made under others is not given again.
export function answerFacts(store, turn) {
  const requirements = store.checkpoint.requirements;
  return hash({ permission: turn.facts.permission ?? null, outputCrs: requirements["conversation.outputCrs"]?.value ?? null,
    planning: requirements["task.output"]?.value ?? null });
}

// Discovery answers of this run, given again for a while under the same revision, contract and
// connections.
export class DiscoveryMemo {
  constructor({ store, turn, now }) {
    Object.assign(this, { store, turn, now });
    this.entries = new Map();
  }

  // The memo key of a discovery call, or null for any other call.
  key(tool, args) {
    if (tool !== "runtime_tools_search" && tool !== "extensions_list") return null;
    const c = this.store.checkpoint;
    return argumentsHash([tool, args, c.run?.id ?? null, c.revision, c.contract, this.turn.facts.connectionsRevision ?? null, c.discoveryRevision]);
  }

  // A copy of the answer kept under the key while it is fresh ({result}), or null.
  recall(key) {
    const memo = key && this.entries.get(key);
    return memo && this.now() - memo.at <= DISCOVERY_MEMO_MS ? { result: structuredClone(memo.result) } : null;
  }

  keep(key, result) {
    if (!key) return;
    this.entries.delete(key);
    this.entries.set(key, { at: this.now(), result: JSON.parse(JSON.stringify(result ?? null)) });
    if (this.entries.size > DISCOVERY_MEMO_SIZE) this.entries.delete(this.entries.keys().next().value);
  }
}

export class PolicyDispatch {
  // `parts`: the checkpoint `store`, the `turn`'s state, the declared `schemas`, the `blockers`
  // and `evidence`, the discovery `memo`, the clock `now` and the `sleep` between retries.
  constructor({ store, turn, schemas, blockers, evidence, memo, now, sleep }) {
    Object.assign(this, { store, turn, schemas, blockers, evidence, memo, now, sleep });
  }

  // `described` is the arguments the call is described by: the inner ones of a program
  // connector's tool called through mcp_call.
  async run({ tool, args, described = args, key, argsHash, entry, sideEffect, scope, goalId, unknown }, dispatch) {
    const c = this.store.checkpoint;
    const revision = c.revision;
    const id = unknown?.id ?? randomUUID();
    if (unknown) {
      unknown.state = "resumed";
      unknown.recovery = "native-idempotency-receipt";
    }
    const op = { id, tool, state: "pending", goalId, revision, argsHash, resource: described.planId ?? described.jobId ?? described.taskId ?? null,
      nativeExecutionId: unknown?.nativeExecutionId ?? null, nativePlanHash: described.planHash ?? null, failureCounted: false,
      facts: answerFacts(this.store, this.turn) };
    if (sideEffect) this.store.putOperation(key, op);
    this.store.log("dispatch", { tool, operationId: id }, sideEffect);
    // A read's dispatch changes nothing but the last decision.
    if (sideEffect || unknown) this.store.save(sideEffect);
    let result;
    for (let attempt = 0; ; attempt += 1) {
      if (this.turn.cancelled || c.revision !== revision) {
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
      this.store.log("user-stopped-wait", { tool, operationId: id });
    } else if (failure) {
      const klass = ERROR_CLASSES[failure.category];
      const failureScope = this.blockers.failureScope(failure, described, entry, scope);
      const slot = hash([failureScope, failure.category]);
      const previous = c.failures[slot];
      const held = { ...failure, resource: this.blockers.resourceOf(described, entry), conditionScope: scope };
      delete c.failures[slot];
      c.failures[slot] = {
        code: failure.code, category: failure.category, condition: this.blockers.conditionHash(held), scope: failureScope,
        attempts: (previous?.attempts ?? 0) + 1, recovery: klass.recovery, retryAfterMs: failure.retryAfterMs,
        retryAt: failure.category === "transient" ? this.now() + Math.max(failure.retryAfterMs, TELLAN_POLICY.cooldownMs) : null,
        requiredBytes: failure.requiredBytes, effectiveKey: failure.effectiveKey, resource: held.resource, conditionScope: scope,
      };
      op.state = failure.category === "unknownOutcome" ? "unknown" : "failed";
      if (op.state === "unknown") op.recovery = "reconcile";
      this.blockers.noProgress(tool, failure.code, `failure:${tool}:${failure.code}`);
      const blocker = this.blockers.rememberBlocker(held, failureScope, c.failures[slot].condition, tool, entry);
      result = { ...result, blocker: { code: failure.code, category: failure.category, recovery: klass.recovery } };
      if (blocker) result.executionBlocker = blocker;
      // The native planner saved a question for the human: the reply ends with the report.
      if (blocker && failure.code === "OUTPUT_CRS_FORMAT_CONFLICT" && failure.humanQuestion && (PLANNING_TOOLS.has(tool) || tool === "ask_user")) {
        this.store.log("planning-awaits-human", { tool });
        this.blockers.report([blocker.id]);
      }
    } else {
      if (tool === "extensions_list") result = withExportRoute(this.schemas, args, withWorkflowConnector(args, result));
      op.state = "succeeded";
      const expires = result?.expiresAt ?? result?.plan?.expiresAt;
      if (expires) op.expiresAt = expires;
      if (sideEffect) {
        op.resultRef = key;
        writeReplacing(path.join(this.store.home, RESULTS, `${key}.json`), JSON.stringify(result ?? null));
      }
      c.metrics.executed += 1;
      this.evidence.learn(tool, args, result);
      const [nativeTool, nativeArgs, nativeResult] = canonicalCall(tool, args, result);
      const verified = completionEvidence(nativeTool, nativeArgs, nativeResult);
      const fingerprint = hash([entry.purpose, op.resource, result]);
      const seen = Object.values(c.evidence).some((e) => e.fingerprint === fingerprint);
      const evidenceId = fingerprint.slice(0, 16);
      const repeated = this.repeatedDiscovery(tool, result);
      if (repeated) {
        result = repeated.result;
        this.blockers.noProgress(tool, null, repeated.bucket);
      } else if (!seen) {
        this.blockers.progressed();
        const text = JSON.stringify(result ?? null);
        c.evidence[evidenceId] = { id: evidenceId, goalId, tool, fingerprint, resourceIds: op.resource ? [op.resource] : [],
          verified, source: "tool-receipt",
          summary: text.length <= 600 ? result : { summary: text.slice(0, 600), omitted: true, sha256: sha256(text) } };
      } else if (entry.effect === "read" && !entry.waiting) {
        this.blockers.noProgress(tool, null, `repeat:${tool}:${fingerprint}`);
      }
      this.evidence.register(nativeTool, nativeArgs, nativeResult, verified, c.evidence[evidenceId] ?? null);
      for (const [slot, stored] of Object.entries(c.failures))
        if (stored.scope === this.blockers.failureScope(stored, described, entry, scope)) delete c.failures[slot];
      result = this.blockers.deliveryBlocker(tool, described, nativeResult, result, entry, scope);
    }
    if (op.state === "succeeded") this.memo.keep(this.memo.key(tool, args), result);
    this.store.log("result", { tool, operationId: id, state: op.state }, sideEffect);
    this.store.save(sideEffect);
    return JSON.parse(JSON.stringify(result ?? null));
  }

  // The code of a failed dispatch. The program's coded refusal keeps its code: it was decided
  // before anything was done. A side effect whose answer is lost once it was sent (no code: a
  // closed connection or host; the request's deadline) has an unknown outcome.
  thrownCode(error, sideEffect) {
    if (this.turn.stoppedByUser) return "USER_STOPPED";
    const code = typeof error?.code === "string" && error.code !== "" ? error.code : null;
    if (sideEffect && (!code || error.outcomeUnknown === true)) return "OPERATION_RESULT_UNKNOWN";
    return code ?? "TOOL_INTERNAL_ERROR";
  }

  // A context page delivered again, or a tool page seen before that enabled nothing new: no
  // progress, with a note for the model.
  repeatedDiscovery(tool, result) {
    const c = this.store.checkpoint;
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
}
