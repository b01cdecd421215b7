// What results prove: the requirements and connector tools they teach, the native ledger's
// verified evidence, and the native resources a run submitted or verified.
import { toolEntry, toolRecord } from "./runtime-policy-tellan.mjs";
import { argumentsHash, canonicalCall, hash, isObject, json } from "./runtime-policy-values.mjs";

const DISCOVERY_RESULTS = new Set(["extensions_list", "gdal_connect", "mcp_connect"]);

// The entries a read lists: `key` (e.g. "jobs"), its singular (`job`), or the result itself.
function listed(result, key, single, idKeys) {
  if (!isObject(result)) return [];
  if (Array.isArray(result[key])) return result[key].filter(isObject);
  if (isObject(result[single])) return [result[single]];
  return idKeys.some((k) => typeof result[k] === "string") ? [result] : [];
}

// Records what results learn and prove in the checkpoint.
export class PolicyEvidence {
  constructor({ store, blockers, reconcile }) {
    this.store = store;
    this.blockers = blockers;
    this.reconcile = reconcile;
  }

  get checkpoint() {
    return this.store.checkpoint;
  }

  // What a result teaches: the reconciliation of the reads of jobs and tasks, the user's answers
  // as requirements, and the connector tools discovery lists.
  learn(tool, rawArgs, rawResult) {
    const [name, args, result] = canonicalCall(tool, rawArgs, rawResult);
    const c = this.checkpoint;
    const reconciles = toolRecord(name)?.reconciles;
    if (reconciles === "imagery") {
      for (const job of listed(result, "jobs", "job", ["jobId"])) {
        if (typeof job.planId === "string" && typeof job.jobId === "string" && job.state !== "not_started") this.reconcile.reconcileJob(job);
      }
    }
    if (reconciles === "data") for (const task of listed(result, "tasks", "task", ["taskId", "id"])) this.reconcile.reconcileData(task);
    if (name === "ask_user" && Array.isArray(result?.answers) && result.answers.length > 0) {
      for (const answer of result.answers) {
        const id = answer?.id ?? answer?.questionId;
        if (typeof id !== "string") continue;
        const question = (args?.questions ?? []).find((q) => q?.id === id) ?? null;
        const { id: _id, questionId: _questionId, ...value } = answer;
        const key = `question:${id}`;
        const previous = c.requirements[key];
        if (previous && json(previous.value) !== json(value)) this.store.raiseRevisions();
        c.requirements[key] = { value, source: "native-user-answer", scope: c.goal?.id ?? null, confirmed: true, revision: c.revision,
          contract: argumentsHash(question) };
      }
    }
    if (DISCOVERY_RESULTS.has(name)) {
      const connectors = listed(result, "connectors", "connector", ["connectorId"]);
      let learnt = false;
      for (const connector of connectors) {
        if (typeof connector.connectorId !== "string" || !Array.isArray(connector.tools)) continue;
        for (const item of connector.tools) {
          if (!isObject(item) || typeof item.name !== "string" || !isObject(item.inputSchema)) continue;
          c.discovered[`${connector.connectorId}/${item.name}`] = { connectorId: connector.connectorId, toolName: item.name,
            inputSchema: item.inputSchema, annotations: item.annotations ?? null };
          learnt = true;
        }
      }
      if (learnt) c.discoveryRevision = argumentsHash(c.discovered);
    }
  }

  // A completed imagery task the goal delivers is verified by the native ledger.
  ledgerEvidence(task) {
    const c = this.checkpoint;
    const goal = c.goal;
    if (!goal || task?.state !== "completed" || typeof task.jobId !== "string") return false;
    if (![...goal.deliverables, ...goal.nativeDeliverables].includes(task.jobId)) return false;
    const fingerprint = hash(["native-ledger", task.jobId, task.planId ?? null]);
    const id = fingerprint.slice(0, 16);
    if (c.evidence[id]) return false;
    c.evidence[id] = { id, goalId: goal.id, tool: "jobs_get", fingerprint, resourceIds: [task.jobId], verified: true,
      summary: { jobId: task.jobId, planId: task.planId ?? null, state: "completed" }, source: "native-ledger" };
    const resource = c.nativeResources[task.jobId];
    if (resource) Object.assign(resource, { state: "completed", verified: true, evidenceId: id });
    this.blockers.progressed();
    return true;
  }

  // Submissions, inspections and verified reads register their native resource.
  register(tool, args, result, verified, evidence) {
    const c = this.checkpoint;
    const record = toolRecord(tool);
    const followed = record?.delivery === "background";
    const submission = followed && toolEntry(tool).effect !== "read";
    const inspection = record?.delivery === "artifacts" || record?.delivery === "manifest";
    const verifiedRead = verified && followed && toolEntry(tool).effect === "read";
    if (!isObject(result) || !(submission || inspection || verifiedRead)) return;
    const imagery = record.work === "imagery";
    const id = imagery ? (result.jobId ?? args?.jobId) : (result.taskId ?? result.id ?? args?.taskId);
    if (typeof id !== "string" || id === "") return;
    const goalId = c.goal?.id ?? null;
    const known = c.nativeResources[id];
    if (inspection && !(known && known.goalId === goalId)) return;
    const state = result.backgroundResult?.state ?? (verified ? "completed" : (result.state ?? result.status ?? "unknown"));
    const resource = known ?? { id, kind: imagery ? "imagery" : "data", goalId, state, verified: false, evidenceId: null };
    resource.state = state;
    resource.verified = resource.verified === true || verified === true;
    if (verified && evidence) {
      resource.evidenceId = evidence.id;
      if (!evidence.resourceIds.includes(id)) evidence.resourceIds.push(id);
    }
    c.nativeResources[id] = resource;
    if (c.run && !c.run.resourceIds.includes(id)) c.run.resourceIds.push(id);
    if (c.goal && (submission || verifiedRead) && !c.goal.nativeDeliverables.includes(id)) c.goal.nativeDeliverables.push(id);
  }
}
