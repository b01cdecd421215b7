// The product facts the execution policy works with: failure classes, the effect of every
// tool (from the tools' records), and the only evidence from which a delivery counts as verified.
import { readFileSync } from "node:fs";
import path from "node:path";
import { fileURLToPath } from "node:url";

// Each class says who can act on its codes: nobody but time (transient), the model repairing
// its call or finding another way (parameter, capability, unknownOutcome, internal), the user
// deciding or allowing (requirements, permission, authentication, business), the program's
// background runtime (environment). A user's own decision is never a fault to diagnose.
const CLASS_TABLE = [
  ["transient", ["REGISTRY_UNAVAILABLE", "CONNECTOR_UNAVAILABLE", "RATE_LIMITED", "NETWORK_TIMEOUT", "NETWORK_ERROR", "HTTP_429", "HTTP_502", "HTTP_503", "HTTP_504"],
    (c) => /(_NETWORK_ERROR|_TIMEOUT|_RATE_LIMITED)$/.test(c), "service cooldown or availability", "backoff"],
  ["parameter", ["TOOL_ARGUMENT_INVALID", "INVALID_BOUNDARY_SELECTION", "INVALID_JOB_ID", "MCP_RESULT_EXPORT_INVALID", "REPLAN_AFTER_USER_INPUT", "CRS_OPTION_CONFLICT"],
    (c) => /^INVALID_/.test(c) || /_INVALID$/.test(c) || c.includes("_ARGUMENT"), "corrected arguments or current requirement revision", "repair"],
  ["requirements", ["OUTPUT_CRS_FORMAT_CONFLICT", "OUTPUT_CRS_REQUIRED"], () => false,
    "resolved output conditions and an explicit human change; enforced by the durable planning gate", "ask-user"],
  ["permission", ["APPROVAL_REQUIRED", "USER_INPUT_REQUIRED", "GIS_WRITE_REQUIRED", "WORKSPACE_WRITE_REQUIRED", "PERMISSION_DENIED",
    "USER_INPUT_CANCELLED", "USER_INPUT_PENDING", "USER_INPUT_SAVED", "USER_STOPPED", "EXECUTION_CANCELLED", "DATA_PRIVATE_ADDRESS"],
    (c) => /(_APPROVAL_REQUIRED|_PERMISSION_DENIED|_WRITE_REQUIRED)$/.test(c), "native approval or workspace permission revision", "wait"],
  ["authentication", ["AUTH_REQUIRED", "LOGIN_REQUIRED", "ACCOUNT_CHANGED", "MCP_AUTH_REQUIRED", "SOURCE_CREDENTIAL_REQUIRED", "SOURCE_CREDENTIAL_UNAVAILABLE", "SOURCE_CREDENTIAL_STORE"],
    (c) => /(_AUTH_REQUIRED|_LOGIN_REQUIRED)$/.test(c), "native authentication revision", "wait"],
  ["environment", ["BACKGROUND_START", "BACKGROUND_OFFLINE", "BACKGROUND_STOPPED", "BACKGROUND_VERSION", "BACKGROUND_CREDENTIAL", "BACKGROUND_AUTH", "TASK_STATE_UNAVAILABLE"],
    () => false, "native background availability revision", "wait-for-runtime"],
  ["capability", ["TOOL_NOT_ALLOWED", "TOOL_NOT_FOUND", "SOURCE_TOOL_NOT_FOUND", "IMAGE_UNSUPPORTED", "MODEL_IMAGE_UNSUPPORTED", "TOOL_SCHEMA_UNSUPPORTED", "MCP_CANDIDATE_NOT_FOUND"],
    (c) => /(_UNSUPPORTED|_TOOL_NOT_FOUND)$/.test(c), "current capability or discovered contract revision", "discover-or-fallback"],
  ["unknownOutcome", ["MCP_RESULT_UNKNOWN", "OPERATION_RESULT_UNKNOWN", "JOB_START_UNKNOWN", "COMMAND_RESULT_UNKNOWN"],
    (c) => /(_RESULT_UNKNOWN|_OUTCOME_UNKNOWN)$/.test(c), "native operation reconciliation", "reconcile"],
  ["business", ["SOURCE_UNAVAILABLE", "PLAN_EXPIRED", "PLAN_NOT_FOUND", "QUOTA_EXCEEDED", "OUTSIDE_COVERAGE", "LICENSE_DENIED", "RESOURCE_LIMIT", "DISK_INSUFFICIENT", "BATCH_DISK_INSUFFICIENT", "PARTITION_MANIFEST_TOO_LARGE"],
    () => false, "business object state", "state-or-alternative"],
  ["internal", ["TOOL_INTERNAL_ERROR", "TOOL_FAILED"], () => false, "diagnosis or implementation repair", "diagnose"],
];

export const ERROR_CLASSES = Object.fromEntries(
  CLASS_TABLE.map(([name, codes, , condition, recovery]) => [name, { codes, condition, recovery }]),
);

// The class of a code: the first that lists it or whose pattern matches; "internal" otherwise.
export function errorClass(code) {
  const text = String(code ?? "");
  for (const [name, codes, pattern] of CLASS_TABLE) if (codes.includes(text) || pattern(text)) return name;
  return "internal";
}

// The records of the agent's tools, beside this module wherever the host runs.
export const TOOL_RECORDS = JSON.parse(readFileSync(path.join(path.dirname(fileURLToPath(import.meta.url)), "tool-records.json"), "utf8")).tools;
// The facts of a record the policy's entry of the tool carries.
const ENTRY_FACTS = ["purpose", "resourceArgs", "conditionScope", "conditionArgs", "nativeIdempotentPrepare", "reused", "needsRuntime"];
const RECORDS_BY_NAME = new Map(TOOL_RECORDS.map((r) => [r.name, r]));

// The record of a tool by its name, if it has one.
export const toolRecord = (name) => RECORDS_BY_NAME.get(name);

// The tool that submits each kind of background work: the one the host follows that is no read.
export const SUBMITTING_TOOLS = Object.fromEntries(TOOL_RECORDS.filter((r) => r.delivery === "background" && r.policy === "external")
  .map((r) => [r.work, r.name]));

// The record of the tool that is the program's own way to a boundary or vector export.
export const EXPORT_ROUTE_RECORD = TOOL_RECORDS.find((r) => r.exportRoute);

// Each kind of background work: the id that names one in a result or in arguments, and the
// member its state is in.
export const BACKGROUND_WORK = {
  imagery: { idOf: (value) => value?.jobId, stateKey: "state" },
  data: { idOf: (value) => value?.taskId ?? value?.id, stateKey: "status" },
};

// The policy's entry of every recorded tool that has a class: its effect, and a read that may
// change while work runs waits.
function toolTable() {
  const tools = {};
  for (const record of TOOL_RECORDS.filter((r) => r.policy)) {
    const entry = record.policy === "waiting-read" ? { effect: "read", waiting: true } : { effect: record.policy };
    for (const fact of ENTRY_FACTS) if (record[fact] !== undefined) entry[fact] = record[fact];
    entry.purpose ??= record.name;
    tools[record.name] = entry;
  }
  return tools;
}

// The tools that make plans; they plan only while the confirmed planning conditions can be read.
export const PLANNING_TOOLS = new Set(TOOL_RECORDS.filter((r) => r.plan === "prepare").map((r) => r.name));

export const TELLAN_POLICY = {
  version: 1,
  transientRetries: 2,
  retryDelayMs: 150,
  maxRetryDelayMs: 10000,
  cooldownMs: 30000,
  stagnationThreshold: 3,
  nativeConnectors: ["builtin-data-downloads", "builtin-data-schedules", "builtin-cache", "builtin-background-commands",
    "builtin-agent-tasks", "builtin-agent-memory", "builtin-ai-schedules", "builtin-tiles3d-connections"],
  tools: toolTable(),
};

// The domain entry of a tool; any other tool is "external" with its name as purpose.
export function toolEntry(tool) {
  return TELLAN_POLICY.tools[tool] ?? { effect: "external", purpose: tool };
}

const SHA256 = /^[0-9a-f]{64}$/i;
const named = (id) => typeof id === "string" && id !== "";
const goodAssets = (assets, bytesKey = "bytes", altKey = null) =>
  Array.isArray(assets) && assets.length > 0 &&
  assets.every((a) => Number(a?.[bytesKey] ?? (altKey ? a?.[altKey] : undefined)) > 0 && SHA256.test(String(a?.sha256 ?? "")));

// True only when the result proves a complete, verified delivery, in the way the tool's record
// says its results prove one.
export function completionEvidence(tool, args, result) {
  if (!result || typeof result !== "object") return false;
  const record = toolRecord(tool);
  if (record?.delivery === "background") {
    const work = BACKGROUND_WORK[record.work];
    const id = work.idOf(result);
    if (typeof id !== "string" || id === "") return false;
    // A read proves the work it was asked for.
    if (toolEntry(tool).effect === "read" && work.idOf(args) !== id) return false;
    const background = result.backgroundResult;
    return work.idOf(background) === id && background?.state === "completed" && background?.verified === true && goodAssets(background?.artifact?.assets);
  }
  if (record?.delivery === "artifacts") {
    return named(result.jobId) && result.jobId === args?.jobId && result.quality?.status === "complete" && result.quality?.missingTiles === 0 && goodAssets(result.assets);
  }
  if (record?.delivery === "manifest") {
    const assets = result.manifest?.assets ?? result.manifest?.resources;
    const id = result.taskId ?? result.id;
    return named(id) && id === args?.taskId && result.status === "completed" && goodAssets(assets, "bytes", "size");
  }
  return false;
}
