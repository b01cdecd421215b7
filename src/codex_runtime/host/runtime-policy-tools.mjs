// The tools the host itself answers, declared to Codex beside the catalogue, and what an
// extension listing adds about them and about the program's export route.
import { EXPORT_ROUTE_RECORD } from "./runtime-policy-tellan.mjs";
import { isObject } from "./runtime-policy-values.mjs";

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
export const WORKFLOW_NAMES = new Set(WORKFLOW_TOOLS.map((t) => t.function.name));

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

const WORKFLOW_QUERY = ["workflow", "runtime_workflow", "步骤", "验收", "交付"];

// An extension listing without a query, or asking about workflows, names the workflow's own
// connector: its tool names, and their schemas when a query asked for them.
export function withWorkflowConnector(args, result) {
  const query = typeof args?.query === "string" ? args.query.toLowerCase() : "";
  if (!result || typeof result !== "object" || !Array.isArray(result.connectors)) return result;
  if (query && !WORKFLOW_QUERY.some((word) => query.includes(word))) return result;
  const tools = WORKFLOW_TOOLS.map(({ function: fn }) =>
    query ? { name: fn.name, description: fn.description, inputSchema: fn.parameters } : fn.name);
  const connector = { connectorId: WORKFLOW_CONNECTOR, name: "任务步骤与验收", enabled: true, registered: true, status: "enabled", tools };
  return { ...result, connectors: [...result.connectors.filter((c) => c?.connectorId !== WORKFLOW_CONNECTOR), connector] };
}

const EXPORT_QUERY = ["boundar", "行政", "范围", "矢量", "vector", "geojson", "gpkg", "geopackage", "export", "导出"];
// The program's own way to a boundary or vector export, as its tool's record gives it: a
// dissolved GeoPackage planned from a saved boundary's geometry, made by the managed GIS component.
const { capabilities: EXPORT_TOOLS, arguments: exportArguments, source: exportSource, runtime: exportRuntime } =
  EXPORT_ROUTE_RECORD.exportRoute;
const EXPORT_ROUTE = { tool: EXPORT_ROUTE_RECORD.name, arguments: exportArguments, source: exportSource, runtime: exportRuntime };

// An extension listing asking about boundaries, vectors or exports names the declared native
// tools that make them (`schemas`: their parameters by name) and the route to a GeoPackage export.
export function withExportRoute(schemas, args, result) {
  const query = typeof args?.query === "string" ? args.query.toLowerCase() : "";
  if (!query || !isObject(result) || !EXPORT_QUERY.some((word) => query.includes(word))) return result;
  const nativeCapabilities = EXPORT_TOOLS.filter((name) => schemas.has(name))
    .map((name) => ({ name, parameters: structuredClone(schemas.get(name)) }));
  return { ...result, nativeCapabilities, nativeExportRoute: structuredClone(EXPORT_ROUTE) };
}
