// The execution policy between Codex's model loop and the program's tools: a durable
// checkpoint per conversation, argument validation against the declared schemas, reuse of
// side-effect results, refusal of repeats whose outcome is open or whose failure condition
// has not changed, and a decision log.
import { createHash, randomUUID } from "node:crypto";
import fs from "node:fs";
import path from "node:path";

import { TELLAN_POLICY, completionEvidence, errorClass, ERROR_CLASSES, toolEntry } from "./runtime-policy-tellan.mjs";
import { buildTaskFeedback, taskFeedbackText } from "./task-feedback.mjs";
import { RuntimeWorkflow } from "./runtime-workflow.mjs";

export const WORKFLOW_CONNECTOR = "builtin-runtime-workflow";
const CHECK = {
  type: "object",
  properties: {
    kind: { enum: ["native", "result", "file", "json", "raster", "vector"] },
    path: { type: "string", minLength: 1 }, pointer: { type: "string" }, equals: {},
    minItems: { type: "integer", minimum: 0 }, requiredFields: { type: "array", items: { type: "string" } },
    crs: { type: "string" }, layout: { type: "string" }, compression: { type: "string" },
    width: { type: "integer", minimum: 1 }, height: { type: "integer", minimum: 1 }, bands: { type: "integer", minimum: 1 },
    overviews: { type: "array", items: { type: "integer", minimum: 2 } }, minFeatures: { type: "integer", minimum: 0 },
  },
  required: ["kind"],
  additionalProperties: false,
};
const STEP_ID = { type: "string", pattern: "^[A-Za-z0-9_-]{1,64}$" };
const ACCEPTANCE = { type: "array", minItems: 1, maxItems: 16, items: CHECK };
const STEP = {
  type: "object",
  properties: {
    id: STEP_ID, title: { type: "string", minLength: 1, maxLength: 200 },
    dependsOn: { type: "array", uniqueItems: true, items: STEP_ID },
    tool: { type: "string", minLength: 1, maxLength: 120 }, arguments: { type: "object" }, acceptance: ACCEPTANCE,
  },
  required: ["id", "title", "tool", "arguments", "acceptance"],
  additionalProperties: false,
};
const REPAIR = { stepId: STEP_ID, arguments: { type: "object" }, acceptance: ACCEPTANCE };
const hostTool = (name, description, properties, required = []) =>
  ({ type: "function", function: { name, description, parameters: { type: "object", properties, required, additionalProperties: false } } });

export const WORKFLOW_TOOLS = [
  hostTool("runtime_workflow_plan",
    "Propose or amend a durable multi-tool delivery. Start with the steps you know and amend as receipts arrive; bind actual tools, arguments and acceptance. Use native checks for managed job or download receipts and result conditions for plans and queries; a result check needs equals, minItems or requiredFields; json checks need a path. Pointers refer to the normalised result returned by runtime_workflow_state with includeResult. Append only new steps, and repair one step instead of resending the graph. Do not use a workflow for simple one-tool requests.",
    { expectedRevision: { type: "integer", minimum: 0 }, title: { type: "string", minLength: 1, maxLength: 200 },
      steps: { type: "array", minItems: 1, maxItems: 256, items: STEP }, append: { type: "array", minItems: 1, maxItems: 256, items: STEP },
      repair: { type: "object", properties: REPAIR, required: ["stepId"], additionalProperties: false } },
    ["expectedRevision"]),
  hostTool("runtime_workflow_run", "Run one workflow step through its bound tool and its acceptance checks. A completed step is reused; an open outcome is reconciled, never resent.",
    { stepId: STEP_ID }, ["stepId"]),
  hostTool("runtime_workflow_state", "Read the workflow's step states, receipts and recovery position; with stepId and includeResult the stored result and its normalised acceptanceResult. It changes nothing.",
    { stepId: STEP_ID, includeResult: { type: "boolean" } }),
  hostTool("runtime_workflow_repair", "Repair one step with corrected arguments or acceptance; an acceptance-only change rechecks the saved receipt, an argument change resets the step and its dependants.",
    { stepId: STEP_ID, expectedRevision: { type: "integer", minimum: 0 }, arguments: REPAIR.arguments, acceptance: REPAIR.acceptance },
    ["stepId", "expectedRevision"]),
];
const WORKFLOW_NAMES = new Set(WORKFLOW_TOOLS.map((t) => t.function.name));

// Tools the host itself answers, declared to Codex beside the catalogue.
export const RUNTIME_TOOLS = [
  ...WORKFLOW_TOOLS,
  {
    type: "function",
    function: {
      name: "runtime_task_report",
      description:
        "End this reply with a factual report of verified blockers (executionBlocker ids from tool results). It does not cancel downloads or mark the objective done; routine completions register automatically.",
      parameters: {
        type: "object",
        properties: { blockerIds: { type: "array", minItems: 1, maxItems: 6, uniqueItems: true, items: { type: "string", minLength: 1, maxLength: 80 } } },
        required: ["blockerIds"],
        additionalProperties: false,
      },
    },
  },
  {
    type: "function",
    function: {
      name: "runtime_task_state",
      description: "Read the execution checkpoint (goal, requirements, operations, failures, blockers) with a page of evidence. It changes nothing.",
      parameters: {
        type: "object",
        properties: { offset: { type: "integer", minimum: 0 }, limit: { type: "integer", minimum: 1, maximum: 64 } },
        additionalProperties: false,
      },
    },
  },
  {
    type: "function",
    function: {
      name: "runtime_task_update",
      description:
        "Amend the goal, start a new goal revision, or register it complete. Completion needs verified native evidence of every deliverable (exact job or task ids) and a finished workflow; a reply alone is never completion.",
      parameters: {
        type: "object",
        properties: {
          expectedRevision: { type: "integer", minimum: 1 },
          action: { enum: ["amend", "start", "complete"] },
          objective: { type: "string", maxLength: 2000 },
          deliverables: { type: "array", maxItems: 32, items: { type: "string", maxLength: 200 } },
          evidenceIds: { type: "array", maxItems: 32, items: { type: "string" } },
          invalidateRequirements: { type: "array", maxItems: 32, items: { type: "string" } },
        },
        required: ["expectedRevision", "action"],
        additionalProperties: false,
      },
    },
  },
];

const CHECKPOINT = "execution-checkpoint.json";
const DECISIONS = "execution-decisions.jsonl";
const RESULTS = "execution-results";
const VOLATILE = new Set(["readAt", "observedAt", "durationMs", "createdAt", "updatedAt", "requestId", "callId"]);
const GREETING = /^(你好|您好|嗨|hello|hi)[\s!！.。,，?？~]*$/i;

function sortKeys(value, drop) {
  if (value === undefined) return null;
  if (Array.isArray(value)) return value.map((item) => sortKeys(item, drop));
  if (value === null || typeof value !== "object") return value;
  const out = {};
  for (const key of Object.keys(value).sort()) {
    if (drop && VOLATILE.has(key)) continue;
    out[key] = sortKeys(value[key], drop);
  }
  return out;
}

const sha256 = (text) => createHash("sha256").update(text).digest("hex");

// SHA-256 of the value's JSON, keys sorted and the time and request keys dropped at every depth.
export function hash(value) {
  return sha256(JSON.stringify(sortKeys(value, true)));
}

// A value hashed whole (a tool's arguments, its schema, a question asked): a key named like
// a time or request key is still part of it.
export function argumentsHash(args) {
  return sha256(JSON.stringify(sortKeys(args, false)));
}

// The key of an operation: the goal and its revision, the tool and its arguments (kept whole).
export function operationKey(goalId, goalRevision, tool, args) {
  return sha256(JSON.stringify([goalId, goalRevision, tool, sortKeys(args, false)]));
}

// Writes a state file whole through a ".tmp" file that then replaces it.
export function writeReplacing(file, text, durable = true) {
  const temporary = `${file}.tmp`;
  const fd = fs.openSync(temporary, "w", 0o600);
  try {
    fs.writeSync(fd, text);
    if (durable) fs.fsyncSync(fd);
  } finally {
    fs.closeSync(fd);
  }
  fs.renameSync(temporary, file);
}

// Appends a text to a state file; durable: and waits for the disk.
export function appendTo(file, text, durable = true) {
  const fd = fs.openSync(file, "a", 0o600);
  try {
    fs.writeSync(fd, text);
    if (durable) fs.fsyncSync(fd);
  } finally {
    fs.closeSync(fd);
  }
}

// A state file written as a first line that holds the whole state and appended lines that
// each hold one change after it: the parsed first line, the changes, and whether the text
// ends a line (a file written whole before changes were appended does not). A last line cut
// off by a crash is no change.
export function readAppended(file) {
  const text = fs.readFileSync(file, "utf8");
  const lines = text.split("\n").filter((line) => line !== "");
  const changes = [];
  lines.slice(1).forEach((line, i) => {
    try {
      changes.push(JSON.parse(line));
    } catch (error) {
      if (i !== lines.length - 2) throw error;
    }
  });
  return { state: JSON.parse(lines[0] ?? ""), changes, ended: text.endsWith("\n") };
}

// --- schema validation ---
const SUPPORTED = new Set(["$schema", "$id", "$anchor", "$comment", "$defs", "definitions", "$ref", "title", "description", "default",
  "examples", "deprecated", "readOnly", "writeOnly", "format", "contentEncoding", "contentMediaType", "type", "enum", "const", "anyOf",
  "oneOf", "allOf", "not", "if", "then", "else", "minLength", "maxLength", "pattern", "minimum", "maximum", "exclusiveMinimum",
  "exclusiveMaximum", "multipleOf", "minItems", "maxItems", "uniqueItems", "prefixItems", "items", "additionalItems", "contains",
  "required", "properties", "additionalProperties"]);
const SCHEMA_MAPS = new Set(["properties", "$defs", "definitions"]);
const SCHEMA_LISTS = new Set(["anyOf", "oneOf", "allOf", "prefixItems"]);
const SCHEMA_ONE = new Set(["not", "if", "then", "else", "items", "additionalItems", "contains", "additionalProperties"]);
const MAX_DEPTH = 64;
const MAX_ERRORS = 12;

// Keywords the validator cannot enforce, by path; empty when the schema is usable.
export function unsupportedKeywords(schema, at = "$", out = []) {
  if (!schema || typeof schema !== "object" || Array.isArray(schema)) return out;
  for (const [key, value] of Object.entries(schema)) {
    if (!SUPPORTED.has(key) && !key.startsWith("x-")) out.push(`${at}.${key}`);
    else if (SCHEMA_MAPS.has(key) && value && typeof value === "object") {
      for (const [name, sub] of Object.entries(value)) unsupportedKeywords(sub, `${at}.${key}.${name}`, out);
    } else if ((SCHEMA_LISTS.has(key) || key === "items") && Array.isArray(value)) {
      value.forEach((sub, i) => unsupportedKeywords(sub, `${at}.${key}[${i}]`, out));
    } else if (SCHEMA_ONE.has(key)) unsupportedKeywords(value, `${at}.${key}`, out);
  }
  return out;
}

const json = (v) => JSON.stringify(sortKeys(v, false));
const codePoints = (s) => [...s].length;

function typeMatches(type, value) {
  switch (type) {
    case "null": return value === null;
    case "boolean": return typeof value === "boolean";
    case "integer": return Number.isSafeInteger(value);
    case "number": return typeof value === "number" && Number.isFinite(value);
    case "string": return typeof value === "string";
    case "array": return Array.isArray(value);
    case "object": return value !== null && typeof value === "object" && !Array.isArray(value);
    default: return false;
  }
}

function resolveRef(root, ref) {
  if (typeof ref !== "string" || !ref.startsWith("#")) throw new Error("non-local $ref");
  if (ref === "#") return root;
  if (!ref.startsWith("#/")) throw new Error("non-local $ref");
  let node = root;
  for (const raw of ref.slice(2).split("/")) {
    const part = decodeURIComponent(raw).replace(/~1/g, "/").replace(/~0/g, "~");
    if (!node || typeof node !== "object" || !(part in node)) throw new Error(`unresolved $ref ${ref}`);
    node = node[part];
  }
  return node;
}

// The argument errors ("path: reason"), at most 12; empty when the value passes.
export function validate(schema, value) {
  const errors = [];
  const check = (node, v, at, depth) => {
    if (errors.length >= MAX_ERRORS) return;
    const add = (reason) => errors.length < MAX_ERRORS && errors.push(`${at}: ${reason}`);
    if (depth > MAX_DEPTH) return add("nesting deeper than 64");
    if (node === true || node === undefined) return;
    if (node === false) return add("no value is allowed");
    if (!node || typeof node !== "object") return;
    if (node.$ref !== undefined) {
      let target;
      try {
        target = resolveRef(schema, node.$ref);
      } catch (error) {
        return add(error.message);
      }
      check(target, v, at, depth + 1);
    }
    const sub = (s, val) => {
      const saved = errors.length;
      check(s, val, at, depth + 1);
      const ok = errors.length === saved;
      errors.length = saved;
      return ok;
    };
    if (node.type !== undefined) {
      const types = Array.isArray(node.type) ? node.type : [node.type];
      if (!types.some((t) => typeMatches(t, v))) return add(`expected ${types.join(" or ")}`);
    }
    if (node.enum !== undefined && !node.enum.some((e) => json(e) === json(v))) add("not one of the allowed values");
    if (node.const !== undefined && json(node.const) !== json(v)) add("not the required value");
    if (node.anyOf && !node.anyOf.some((s) => sub(s, v))) add("matches none of anyOf");
    if (node.oneOf && node.oneOf.filter((s) => sub(s, v)).length !== 1) add("must match exactly one of oneOf");
    for (const s of node.allOf ?? []) check(s, v, at, depth + 1);
    if (node.not !== undefined && sub(node.not, v)) add("matches a forbidden schema");
    if (node.if !== undefined) {
      if (sub(node.if, v)) { if (node.then !== undefined) check(node.then, v, at, depth + 1); }
      else if (node.else !== undefined) check(node.else, v, at, depth + 1);
    }
    if (typeof v === "string") {
      const n = codePoints(v);
      if (node.minLength !== undefined && n < node.minLength) add(`shorter than ${node.minLength}`);
      if (node.maxLength !== undefined && n > node.maxLength) add(`longer than ${node.maxLength}`);
      if (node.pattern !== undefined) {
        let re;
        try {
          re = new RegExp(node.pattern, "u");
        } catch {
          return add("invalid pattern");
        }
        if (!re.test(v)) add("does not match the pattern");
      }
    }
    if (typeof v === "number") {
      if (node.minimum !== undefined && v < node.minimum) add(`below ${node.minimum}`);
      if (node.maximum !== undefined && v > node.maximum) add(`above ${node.maximum}`);
      if (node.exclusiveMinimum !== undefined && v <= node.exclusiveMinimum) add(`not above ${node.exclusiveMinimum}`);
      if (node.exclusiveMaximum !== undefined && v >= node.exclusiveMaximum) add(`not below ${node.exclusiveMaximum}`);
      if (node.multipleOf !== undefined) {
        const q = v / node.multipleOf;
        if (Math.abs(q - Math.round(q)) * node.multipleOf > 1e-10) add(`not a multiple of ${node.multipleOf}`);
      }
    }
    if (Array.isArray(v)) {
      if (node.minItems !== undefined && v.length < node.minItems) add(`fewer than ${node.minItems} items`);
      if (node.maxItems !== undefined && v.length > node.maxItems) add(`more than ${node.maxItems} items`);
      if (node.uniqueItems === true && new Set(v.map(json)).size !== v.length) add("items are not unique");
      const prefix = node.prefixItems ?? [];
      v.forEach((item, i) => {
        if (i < prefix.length) check(prefix[i], item, `${at}[${i}]`, depth + 1);
        else if (node.items !== undefined && !Array.isArray(node.items)) check(node.items, item, `${at}[${i}]`, depth + 1);
        else if (Array.isArray(node.items) && i < node.items.length) check(node.items[i], item, `${at}[${i}]`, depth + 1);
        else if (Array.isArray(node.items) && node.additionalItems !== undefined) check(node.additionalItems, item, `${at}[${i}]`, depth + 1);
      });
      if (node.contains !== undefined && !v.some((item) => sub(node.contains, item))) add("contains no matching item");
    }
    if (typeMatches("object", v)) {
      for (const name of node.required ?? []) if (!Object.hasOwn(v, name)) add(`${name} is required`);
      const props = node.properties ?? {};
      for (const [name, item] of Object.entries(v)) {
        if (Object.hasOwn(props, name)) check(props[name], item, `${at}.${name}`, depth + 1);
        else if (node.additionalProperties === false) add(`${name} is not allowed`);
        else if (node.additionalProperties && typeof node.additionalProperties === "object") check(node.additionalProperties, item, `${at}.${name}`, depth + 1);
      }
    }
  };
  check(schema, value, "$", 0);
  return errors.slice(0, MAX_ERRORS);
}

// --- failures ---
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
export const CHECKPOINT_MARKER = "[Tellan execution checkpoint]";
const CHECKPOINT_INSTRUCTION =
  "Native runtime facts supersede old summaries. Resolve blocked conditions before repeating a call; submissions and verified completion register automatically; summarise verified results when done; registered resources do not prove the whole objective; read runtime_task_state only when details are needed.";
const RETRY_BLOCKING = new Set(["transient", "permission", "authentication", "capability", "business", "environment"]);
const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

const PLANNING_TOOLS = new Set(["plan_imagery", "plan_imagery_batch", "data_download_plan", "imagery_recovery_plan"]);
const DISCOVERY_MEMO_MS = 90_000;
// How long a read's checkpoint change and decisions wait to be written with the ones after.
const QUEUED_WRITE_MS = 1000;
const DISCOVERY_MEMO_SIZE = 100;
const WORKFLOW_QUERY = ["workflow", "runtime_workflow", "步骤", "验收", "交付"];

// An extension listing without a query, or asking about workflows, names the workflow's own
// connector: its tool names, and their schemas when a query asked for them.
function withWorkflowConnector(args, result) {
  const query = typeof args?.query === "string" ? args.query.toLowerCase() : "";
  if (!result || typeof result !== "object" || !Array.isArray(result.connectors)) return result;
  if (query && !WORKFLOW_QUERY.some((word) => query.includes(word))) return result;
  const tools = WORKFLOW_TOOLS.map(({ function: fn }) =>
    query ? { name: fn.name, description: fn.description, inputSchema: fn.parameters } : fn.name);
  const connector = { connectorId: WORKFLOW_CONNECTOR, name: "任务步骤与验收", enabled: true, registered: true, status: "enabled", tools };
  return { ...result, connectors: [...result.connectors.filter((c) => c?.connectorId !== WORKFLOW_CONNECTOR), connector] };
}

const EXPORT_QUERY = ["boundar", "行政", "范围", "矢量", "vector", "geojson", "gpkg", "geopackage", "export", "导出"];
const EXPORT_TOOLS = ["us_county_boundary", "boundaries_list", "boundaries_combine", "data_download_plan", "data_download_start",
  "data_download_inspect"];
// The program's own way to a boundary or vector export: a dissolved GeoPackage planned from a
// saved boundary's geometry, made by the managed GIS component.
const EXPORT_ROUTE = {
  tool: "data_download_plan",
  arguments: { kind: "boundary", outputFormats: ["gpkg"], dissolve: true },
  source: { argument: "sourceBoundaryId", geometry: "saved-boundary" },
  runtime: "managed-gis-component",
};

const CORE_ITEMS = new Set(["commandExecution", "fileChange", "mcpToolCall"]);

function modelTakesImages(capabilities) {
  const modalities = capabilities?.inputModalities ?? ((capabilities?.model ?? "deepseek-flash") === "deepseek-flash" ? ["text", "image"] : ["text"]);
  return Array.isArray(modalities) && modalities.includes("image");
}

// Whether a built-in tool's response reports an error or a non-zero exit.
function coreFailed(response) {
  if (!response || typeof response !== "object") return false;
  const exit = response.exit_code ?? response.exitCode;
  return (Number.isInteger(exit) && exit !== 0) || response.success === false || (response.error !== undefined && response.error !== null);
}

const isObject = (v) => v !== null && typeof v === "object" && !Array.isArray(v);
const JOB_READS = new Set(["jobs_list", "jobs_get", "jobs_events"]);
const DATA_READS = new Set(["data_download_list", "data_download_get", "data_download_inspect"]);
const DISCOVERY_RESULTS = new Set(["extensions_list", "gdal_connect", "mcp_connect"]);
const DATA_SUBMITTED = new Set(["queued", "downloading", "processing", "verifying", "completed", "partial", "failed", "cancelled", "paused",
  "interrupted"]);

// A discovered connector tool: a read when its annotations say read-only, repeatable when
// idempotent, else opaque; it holds on its connector.
function connectorToolEntry(args, contract) {
  const hints = contract.annotations ?? {};
  const effect = hints.readOnlyHint === true ? "read" : hints.idempotentHint === true ? "external" : "opaque";
  return { effect, purpose: `mcp:${args.toolName}`, resource: args.connectorId, conditionScope: args.connectorId };
}

// A native connector's tool called through mcp_call counts as that tool, with its own
// arguments and the result inside the call's envelope.
export function canonicalCall(tool, args, result) {
  if (tool !== "mcp_call" || !TELLAN_POLICY.nativeConnectors.includes(args?.connectorId) || typeof args?.toolName !== "string") {
    return [tool, args, result];
  }
  const inner = isObject(result) && result.connectorId !== undefined && "result" in result ? result.result : result;
  return [args.toolName, args.arguments ?? {}, inner];
}

// The entries a read lists: `key` (e.g. "jobs"), its singular (`job`), or the result itself.
function listed(result, key, single, idKeys) {
  if (!isObject(result)) return [];
  if (Array.isArray(result[key])) return result[key].filter(isObject);
  if (isObject(result[single])) return [result[single]];
  return idKeys.some((k) => typeof result[k] === "string") ? [result] : [];
}

function refusal(code, message, extra = {}) {
  return { error: code, message, runtimePolicy: true, ...extra };
}

// Beyond these counts the oldest settled entries of a kind leave the checkpoint.
const KEPT = { coreOperations: 32, operations: 256, evidence: 256, failures: 64, discoveryPages: 100 };
// Bytes of appended operation changes after which the checkpoint is written whole again.
const APPENDED_LIMIT = 64 * 1024;

// Removes the oldest of the entries `droppable` picks while more than `kept` of them are
// left; their keys.
function dropOldest(entries, droppable, kept) {
  const keys = Object.keys(entries).filter((key) => droppable(entries[key]));
  const gone = keys.slice(0, Math.max(0, keys.length - kept));
  for (const key of gone) delete entries[key];
  return gone;
}

function emptyCheckpoint() {
  return {
    version: 1, revision: 1, conversation: null, goal: null, requirements: {}, operations: {}, failures: {}, evidence: {},
    nativeResources: {}, run: null, metrics: { executed: 0, reused: 0, blocked: 0, retries: 0, strategyReviews: 0 },
    stagnation: 0, stagnationBucket: null, contract: null, capabilitiesHash: null, discovered: {}, discoveryRevision: null,
    discoveryPages: {}, latestUserInput: null, planningOutputRevision: null, lastDecision: null, connectionsRevision: null,
  };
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
    fs.mkdirSync(home, { recursive: true, mode: 0o700 });
    fs.mkdirSync(path.join(home, RESULTS), { recursive: true, mode: 0o700 });
    this.file = path.join(home, CHECKPOINT);
    // Bytes of operation changes appended since the checkpoint was last written whole, and
    // whether one of them was waited for on the disk.
    this.appended = 0;
    this.appendedDurably = false;
    let stored = null;
    try {
      stored = readAppended(this.file);
    } catch (error) {
      if (error?.code !== "ENOENT") throw error;
    }
    const loaded = stored?.state;
    if (loaded && loaded.version !== 1) throw new Error("Unsupported checkpoint version");
    this.checkpoint = loaded ?? emptyCheckpoint();
    for (const change of stored?.changes ?? []) {
      for (const [key, op] of Object.entries(change.operations ?? {})) this.putOperation(key, op);
      if (change.lastDecision) this.checkpoint.lastDecision = change.lastDecision;
    }
    // A side effect pending at a crash has an open outcome, never a permission to resend.
    let changed = Boolean(stored && (stored.changes.length || !stored.ended));
    for (const op of Object.values(this.checkpoint.operations)) {
      if (op.state === "pending") {
        op.state = "unknown";
        op.recovery = "reconcile";
        changed = true;
      }
    }
    if (changed || !loaded) this.save();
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

  // Every change a crash must not lose (side effects and the run's own changes) is written
  // at once and waits for the disk, after the decisions queued before it. A read's result and
  // decisions leave nothing to recover: they wait up to a second to go in one write with the
  // reads after them, as replacing the checkpoint can wait milliseconds on the disk's
  // writeback, and once a call it held up the calls behind it.
  save(durable = true) {
    if (!durable) {
      this.saveQueued = true;
      this.queueFlush();
      return;
    }
    this.saveQueued = false;
    this.writeDecisions(false);
    this.writeWhole(true);
  }

  // Replacing changes appended and waited for waits for the disk too.
  writeWhole(durable) {
    this.prune();
    writeReplacing(this.file, `${JSON.stringify(this.checkpoint)}\n`, durable || this.appendedDurably);
    this.appended = 0;
    this.appendedDurably = false;
  }

  // A change of operations alone (a built-in call's): appended to the checkpoint file after
  // the decisions before it; the file is written whole again once the appended changes have
  // grown.
  saveOperations(keys, durable = true) {
    if (this.appended >= APPENDED_LIMIT) return this.save(durable);
    const c = this.checkpoint;
    const dropped = this.pruneOperations(false);
    const operations = Object.fromEntries([...keys, ...dropped].map((key) => [key, c.operations[key] ?? null]));
    const line = `${JSON.stringify({ operations, lastDecision: c.lastDecision })}\n`;
    this.writeDecisions(false);
    appendTo(this.file, line, durable);
    this.appended += Buffer.byteLength(line);
    this.appendedDurably ||= durable;
  }

  // An operation stored as the newest (null removes it).
  putOperation(key, op) {
    const operations = this.checkpoint.operations;
    delete operations[key];
    if (op) operations[key] = op;
  }

  // The oldest settled operations beyond their bound, built-in ones only unless `all`, leave
  // with their stored results; their keys.
  pruneOperations(all = true) {
    const c = this.checkpoint;
    const settled = (op) => op.state !== "pending" && op.state !== "unknown";
    const core = (op) => String(op.tool).startsWith("core:");
    const dropped = dropOldest(c.operations, (op) => core(op) && settled(op), KEPT.coreOperations);
    if (all) {
      for (const key of dropOldest(c.operations, (op) => !core(op) && settled(op), KEPT.operations)) {
        fs.rmSync(path.join(this.home, RESULTS, `${key}.json`), { force: true });
        dropped.push(key);
      }
    }
    return dropped;
  }

  // What the checkpoint keeps is bounded. Unresolved operations, the evidence of resources,
  // of an accepted goal and the goal's verified evidence always stay; the oldest of the rest go.
  prune() {
    const c = this.checkpoint;
    this.pruneOperations(true);
    const goalId = c.goal?.id ?? null;
    const needed = new Set([...(c.goal?.acceptedEvidence ?? []), ...Object.values(c.nativeResources ?? {}).map((r) => r.evidenceId)]);
    dropOldest(c.evidence, (e) => !needed.has(e.id) && !(e.verified && e.goalId === goalId), KEPT.evidence);
    dropOldest(c.failures, () => true, KEPT.failures);
    dropOldest(c.discoveryPages, () => true, KEPT.discoveryPages);
  }

  queueFlush() {
    if (this.flushTimer) return;
    this.flushTimer = setTimeout(() => this.flush(), this.queuedWriteMs);
    this.flushTimer.unref();
  }

  // Writes what is queued now.
  flush() {
    clearTimeout(this.flushTimer);
    this.flushTimer = null;
    this.writeDecisions(false);
    if (!this.saveQueued) return;
    this.saveQueued = false;
    this.writeWhole(false);
  }

  // The decisions not yet written, in their order, in one append.
  writeDecisions(durable) {
    if (!this.decisions.length) return;
    const text = this.decisions.join("");
    this.decisions = [];
    const fd = fs.openSync(path.join(this.home, DECISIONS), "a", 0o600);
    try {
      fs.writeSync(fd, text);
      if (durable) fs.fsyncSync(fd);
    } finally {
      fs.closeSync(fd);
    }
  }

  log(kind, fields = {}, durable = true) {
    const c = this.checkpoint;
    const entry = { version: 1, revision: c.revision, goalId: c.goal?.id ?? null, runId: c.run?.id ?? null, at: this.now(), kind, ...fields };
    c.lastDecision = entry;
    this.decisions.push(JSON.stringify(entry) + "\n");
    if (durable) this.writeDecisions(true);
    else this.queueFlush();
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
      this.log("human-strategy-review", { tool, code });
      this.onSignal({ reason: "repeat", tool, code, checkpoint: this.view() });
    }
  }

  progressed() {
    this.checkpoint.stagnation = 0;
    this.checkpoint.stagnationBucket = null;
  }

  // A human review let the run go on.
  resume() {
    this.progressed();
    this.save();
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

  // The model's update of the goal: amend it, start a new one, or register it complete on
  // verified evidence of every deliverable.
  updateGoal({ expectedRevision, action, objective, deliverables, evidenceIds = [], invalidateRequirements = [] }) {
    const c = this.checkpoint;
    if (expectedRevision !== c.revision) return refusal("TASK_REVISION_CONFLICT", "Read runtime_task_state and amend the current revision.");
    const unresolved = Object.values(c.operations).some((op) => op.state === "pending" || op.state === "unknown");
    const conversationScoped = ([, r]) => r?.scope === "conversation";
    if (action === "start") {
      if (unresolved) return refusal("TASK_UNRESOLVED_OPERATIONS", "Reconcile the previous effects before starting a new goal.");
      c.goal = { id: randomUUID(), revision: 1, state: "active", objective: String(objective ?? c.latestUserInput ?? "").slice(0, 2000),
        source: "model-proposal", userInputRevision: c.revision, deliverables: deliverables ?? [], nativeDeliverables: [], acceptedEvidence: [] };
      c.requirements = Object.fromEntries(Object.entries(c.requirements).filter(conversationScoped));
      this.progressed();
    } else if (action === "complete") {
      const workflow = this.workflow.view();
      if (workflow.steps.length > 0 && !workflow.complete) {
        return refusal("WORKFLOW_ACCEPTANCE_REQUIRED",
          "The saved delivery still has unfinished or unverified steps. Resume or repair those steps before registering the goal complete.", { workflow });
      }
      const goal = c.goal;
      const evidence = evidenceIds.map((id) => c.evidence[id]);
      const proven = goal && goal.deliverables.length > 0 && evidence.length > 0 && !unresolved &&
        evidence.every((e) => e && e.goalId === goal.id && e.verified === true) &&
        goal.deliverables.every((d) => evidence.some((e) => e.resourceIds.includes(d)));
      if (!proven) {
        return refusal("COMPLETION_EVIDENCE_REQUIRED",
          "Declare the required native job/task IDs as deliverables. Every deliverable needs verified native evidence; a final reply or partial output is insufficient.");
      }
      goal.state = "complete";
      goal.acceptedEvidence = evidenceIds;
    } else {
      if (!c.goal) return refusal("TASK_REVISION_CONFLICT", "Read runtime_task_state and amend the current revision.");
      if (objective !== undefined) c.goal.objective = String(objective).slice(0, 2000);
      if (deliverables !== undefined) c.goal.deliverables = deliverables;
      for (const key of invalidateRequirements) if (c.requirements[key]?.scope !== "conversation") delete c.requirements[key];
      c.goal.revision += 1;
    }
    c.revision += 1;
    this.log("goal-update", { action });
    this.save();
    return this.compactView();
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
    this.log("task-blocker-reported", { blockerIds: ids });
    this.save();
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

  stateView(offset, limit = 12) {
    const evidence = Object.values(this.checkpoint.evidence);
    const start = offset ?? Math.max(0, evidence.length - 12);
    const page = evidence.slice(start, start + limit);
    const next = start + page.length < evidence.length ? start + page.length : null;
    return { ...this.view(), evidence: page, evidencePage: { offset: start, total: evidence.length, nextOffset: next } };
  }

  // The model request with one current checkpoint message in place of earlier ones.
  context(request) {
    if (!request || !Array.isArray(request.input)) return request;
    const text = (item) => (typeof item?.content === "string" ? item.content : (item?.content ?? []).map((p) => p?.text ?? "").join(""));
    const input = request.input.filter((item) => !(item?.role === "developer" && text(item).includes(CHECKPOINT_MARKER)));
    input.push({ type: "message", role: "developer", content: [{ type: "input_text", text: `${CHECKPOINT_MARKER}\n${JSON.stringify(this.compactView())}\n${CHECKPOINT_INSTRUCTION}` }] });
    return { ...request, input };
  }

  compactView() {
    const c = this.checkpoint;
    const goalId = c.goal?.id ?? null;
    const unresolved = Object.values(c.operations).filter((op) => op.state === "pending" || op.state === "unknown")
      .map(({ id, tool, state, recovery }) => ({ id, tool, state, recovery: recovery ?? null }));
    const failures = Object.values(c.failures).slice(-12)
      .map(({ code, category, recovery, condition, retryAt }) => ({ code, category, recovery, condition, retryAt: retryAt ?? null }));
    const evidence = Object.values(c.evidence).filter((e) => e.goalId === goalId && e.verified).slice(-12)
      .map(({ id, tool, resourceIds, verified }) => ({ id, tool, resourceIds, verified }));
    const resources = Object.values(c.nativeResources ?? {}).filter((r) => r.goalId === goalId)
      .map(({ id, kind, state, verified, evidenceId }) => ({ id, kind, state, verified, evidenceId: evidenceId ?? null }));
    const ids = c.run?.resourceIds ?? [];
    const completionRegistration = { automatic: true, scope: "submitted-native-resources",
      complete: ids.length > 0 && ids.every((id) => c.nativeResources[id]?.verified === true), ids };
    return { version: 1, revision: c.revision, goal: c.goal, requirements: c.requirements, unresolved, workflow: this.workflow.view(), failures,
      resources, completionRegistration, evidence, blockers: (c.run?.blockers ?? []).map(({ id, code, category }) => ({ id, code, category })), detailsTool: "runtime_task_state" };
  }

  conditionScope(tool, args, entry) {
    if (entry.conditionScope) return entry.conditionScope;
    if (tool === "data_input_read") return `data-input:${argumentsHash(args)}`;
    if (tool === "plan_imagery" || tool === "plan_imagery_batch") return `imagery-planning:${argumentsHash(args)}`;
    if (tool === "data_download_plan") {
      const { kind, sourceUrl: url, connectionId, onlineConnectionId, sourceBoundaryId } = args ?? {};
      return `data-source:${argumentsHash({ kind, url, connectionId, onlineConnectionId, sourceBoundaryId })}`;
    }
    return tool;
  }

  // What an answer is made under: the workspace permission, the export CRS and the planning
  // conditions. A stored answer made under others is not given again.
  answerFacts() {
    const requirements = this.checkpoint.requirements;
    return hash({ permission: this.facts.permission ?? null, outputCrs: requirements["conversation.outputCrs"]?.value ?? null,
      planning: requirements["task.output"]?.value ?? null });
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

  // The result of a reconciled native operation with these arguments, or null.
  reconciled(tool, args) {
    const argsHash = argumentsHash(args);
    const op = Object.values(this.checkpoint.operations).find((o) => o.tool === tool && o.argsHash === argsHash && o.state === "succeeded");
    return op ? this.storedResult(op) : null;
  }

  storedResult(op) {
    if (op.result !== undefined) return structuredClone(op.result);
    try {
      return JSON.parse(fs.readFileSync(path.join(this.home, RESULTS, `${op.resultRef}.json`), "utf8"));
    } catch {
      return null;
    }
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
      if (tool === "extensions_list") result = this.withExportRoute(args, withWorkflowConnector(args, result));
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

  // Before one of Codex's own tools (a lifecycle hook event): a refusal, or null to allow.
  builtinPre(event) {
    const c = this.checkpoint;
    const tool = String(event?.tool_name ?? "");
    const callId = event?.tool_use_id;
    if (this.cancelled) return refusal("EXECUTION_CANCELLED", "This run is cancelled.");
    if (callId && this.callRevisions.has(callId) && this.callRevisions.get(callId) !== c.revision) {
      return refusal("TASK_REVISION_CHANGED", "This call predates the latest user correction.");
    }
    if (c.goal?.state === "complete") {
      return refusal("TASK_ALREADY_COMPLETE", "This goal has passed native acceptance. Start a new goal only for new user work.");
    }
    if (this.facts.permission !== this.turnPermission) {
      return refusal("WORKSPACE_PERMISSION_CHANGED",
        "The native workspace permission changed during this Core turn. Start the next turn with the current native permission before executing another Core tool.");
    }
    if (/^(?:.*[.:/])?view_image$/.test(tool) && !this.imageInput) {
      return refusal("MODEL_IMAGE_UNSUPPORTED", "The selected model does not accept images. Choose a compatible model or a non-image method.");
    }
    const key = hash(["core", tool, event?.tool_input ?? null]);
    if (c.operations[key]?.state === "unknown") {
      return refusal("OPERATION_RECONCILIATION_REQUIRED",
        "This Core operation was interrupted before its result was recorded. Reconcile the external effect before repeating the same input.");
    }
    const op = { id: randomUUID(), tool: `core:${tool}`, state: "pending", goalId: c.goal?.id ?? null, revision: c.revision,
      argsHash: key, callId: typeof callId === "string" ? callId : null, resource: null, failureCounted: false };
    this.putOperation(key, op);
    this.log("core-tool-preflight", { tool, operationId: op.id }, false);
    // On disk before the tool runs: a crash leaves it unknown, never free to run again.
    this.saveOperations([key]);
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
      this.noProgress(tool, "CORE_TOOL_FAILED", `core-failure:${tool}`);
    }
    this.log(kind, { tool, operationId: op.id, failed }, false);
    // A counted failure moves the stall counter too: the whole checkpoint is written.
    if (counted) this.save(false);
    else this.saveOperations([key], false);
  }

  // An extension listing asking about boundaries, vectors or exports names the declared native
  // tools that make them and the route to a GeoPackage export.
  withExportRoute(args, result) {
    const query = typeof args?.query === "string" ? args.query.toLowerCase() : "";
    if (!query || !isObject(result) || !EXPORT_QUERY.some((word) => query.includes(word))) return result;
    const nativeCapabilities = EXPORT_TOOLS.filter((name) => this.schemas.has(name))
      .map((name) => ({ name, parameters: structuredClone(this.schemas.get(name)) }));
    return { ...result, nativeCapabilities, nativeExportRoute: structuredClone(EXPORT_ROUTE) };
  }

  // --- learning from results ---
  learn(tool, rawArgs, rawResult) {
    const [name, args, result] = canonicalCall(tool, rawArgs, rawResult);
    const c = this.checkpoint;
    if (JOB_READS.has(name)) {
      for (const job of listed(result, "jobs", "job", ["jobId"])) {
        if (typeof job.planId === "string" && typeof job.jobId === "string" && job.state !== "not_started") this.reconcileJob(job);
      }
    }
    if (DATA_READS.has(name)) for (const task of listed(result, "tasks", "task", ["taskId", "id"])) this.reconcileData(task);
    if (name === "ask_user" && Array.isArray(result?.answers) && result.answers.length > 0) {
      for (const answer of result.answers) {
        const id = answer?.id ?? answer?.questionId;
        if (typeof id !== "string") continue;
        const question = (args?.questions ?? []).find((q) => q?.id === id) ?? null;
        const { id: _id, questionId: _questionId, ...value } = answer;
        const key = `question:${id}`;
        const previous = c.requirements[key];
        if (previous && json(previous.value) !== json(value)) this.raiseRevisions();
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

  // An "unknown" jobs_start of the job's plan becomes the job's submission.
  reconcileJob(job) {
    let changed = false;
    for (const op of Object.values(this.checkpoint.operations)) {
      if (op.tool !== "jobs_start" || op.state !== "unknown" || op.resource !== job.planId) continue;
      op.state = "succeeded";
      op.recovery = null;
      op.result = { jobId: job.jobId, planId: job.planId, state: job.state ?? null, reconciled: true };
      delete op.resultRef;
      this.log("operation-reconciled", { tool: op.tool, operationId: op.id });
      changed = true;
    }
    return changed;
  }

  // An "unknown" data_download_start of the task and plan: still pending means never
  // submitted; any later state means it was.
  reconcileData(task) {
    const id = task?.taskId ?? task?.id;
    const state = task?.status ?? task?.state;
    if (typeof id !== "string") return false;
    let changed = false;
    for (const op of Object.values(this.checkpoint.operations)) {
      if (op.tool !== "data_download_start" || op.state !== "unknown" || op.resource !== id) continue;
      if (task.planHash !== undefined && (op.nativePlanHash ?? null) !== task.planHash) continue;
      if (state === "pending") op.state = "not-submitted";
      else if (DATA_SUBMITTED.has(state)) {
        op.state = "succeeded";
        op.result = { taskId: id, status: state, reconciled: true };
        delete op.resultRef;
      } else continue;
      op.recovery = null;
      this.log("operation-reconciled", { tool: op.tool, operationId: op.id, state: op.state });
      changed = true;
    }
    return changed;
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
    this.progressed();
    return true;
  }

  // Submissions, inspections and verified reads register their native resource.
  register(tool, args, result, verified, evidence) {
    const c = this.checkpoint;
    const submission = tool === "jobs_start" || tool === "data_download_start";
    const inspection = tool === "artifacts_inspect" || tool === "data_download_inspect";
    const verifiedRead = verified && (tool === "jobs_get" || tool === "data_download_get");
    if (!isObject(result) || !(submission || inspection || verifiedRead)) return;
    const imagery = tool.startsWith("jobs_") || tool === "artifacts_inspect";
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
