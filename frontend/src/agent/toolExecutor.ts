// The page's tool executor: the tool calls an agent turn hands to the window. Every tool the
// program's own executor carries runs there for this run (`native_tool_call`), which reads the
// tool's arguments, applies the workspace's permission and answers the tool's own view; the
// tools of the program's built-in connectors, named directly or through `mcp_call`, go there
// by their own names. The page keeps only what needs it: the map connectors run in the page,
// `extensions_list` gains the page's own tool servers, the desktop's own steps go to the
// conversation when it offers them, every other connector goes to `mcp_call` as an interactive
// call, and what a tool made is brought into view. A user's confirmation is never given here:
// `confirmed` is dropped from every call and no approval command is reachable.
import { AGENT_MEMORY_CHANGED_EVENT, AGENT_TASK_FOCUS_EVENT, DATA_DOWNLOAD_FOCUS_EVENT, raise } from "../app/pageEvents";
import type { CommandCall } from "../ipc/bridge";
import { embeddedResult } from "./embeddedResults";
import { DESKTOP_TOOLS, PAGE_CONNECTORS, SOURCE_CREATOR } from "./toolDeclarations";
import { OUTLINE_TOOLS, TOOL_FOCUS } from "./toolRecords";
import type { TurnEvent } from "./turnStream";

export { DESKTOP_TOOLS, PAGE_CONNECTORS, SOURCE_CREATOR };
export const MAP_CONNECTORS = ["builtin-openlayers-mcp", "builtin-cesium-mcp"] as const;

// A tool server running in this page (the 2D map, the 3D scene).
export interface InPageServer {
  listTools(): Promise<unknown[]>;
  callTool(toolName: string, args: Record<string, unknown>): Promise<unknown>;
}

const MAP_CONNECTOR_NAMES: Readonly<Record<string, string>> = { "builtin-openlayers-mcp": "OpenLayers MCP" };

// Puts a desktop step before the user; resolves with the tool's answer or rejects with a
// coded error (the user's refusal among them).
export type DesktopStep = (event: TurnEvent, tool: string, args: Record<string, unknown>) => Promise<unknown>;

export interface ExecutorOptions {
  call: CommandCall;
  conversationId: string;
  runId: string;
  desktop: boolean;
  // The in-page server for a map connector, when it is offered.
  inPage(connectorId: string): InPageServer | undefined;
  // The desktop's own steps, when the conversation shows them.
  desktopStep?: DesktopStep;
}

// A call the page refuses itself, with the code the run classes it by.
export class ToolCallError extends Error {
  constructor(
    readonly code: string,
    message: string,
  ) {
    super(message);
  }
}

export const BACKGROUND_COMMAND_CHANGED_EVENT = "tellan:background-command-changed";
export const BACKGROUND_COMMAND_FOCUS_EVENT = "tellan:background-command-focus";
export const SCHEDULE_FOCUS_EVENT = "tellan:schedule-focus";
// detail {jobId}: an imagery job to bring into view in the tasks panel.
export const JOB_FOCUS_EVENT = "tellan-job-focus";
// detail {bounds}: the area of a plan the agent made, west, south, east, north in degrees.
export const PLAN_OUTLINE_EVENT = "tellan-plan-outline";
export { AGENT_TASK_FOCUS_EVENT, DATA_DOWNLOAD_FOCUS_EVENT };
export const SPENDING_CHANGED_EVENT = "tellan:execution-spending-changed";

type Bounds = [number, number, number, number];

function recordOf(value: unknown): Record<string, unknown> {
  return typeof value === "object" && value !== null && !Array.isArray(value) ? (value as Record<string, unknown>) : {};
}

function boundsOf(value: unknown): Bounds | null {
  return Array.isArray(value) && value.length === 4 && value.every((n) => typeof n === "number" && Number.isFinite(n))
    ? (value as Bounds)
    : null;
}

// The bounds of a plan answer: one plan's, or those around every plan of a batch.
function planBounds(answer: Record<string, unknown>): Bounds | null {
  const all = (Array.isArray(answer.plans) ? answer.plans : [answer]).map((plan) => boundsOf(recordOf(plan).bounds)).filter((b) => b !== null);
  if (all.length === 0) return null;
  return [
    Math.min(...all.map((b) => b[0])),
    Math.min(...all.map((b) => b[1])),
    Math.max(...all.map((b) => b[2])),
    Math.max(...all.map((b) => b[3])),
  ];
}

// Tells the views what an agent's tool made or changed, from its answer, as the tool's record
// says: a plan is outlined on the map; a started job, a data download, an agent task, a schedule
// or a prepared command is brought into view in the tasks panel.
function announce(tool: string, result: unknown): void {
  const answer = recordOf(result);
  if (OUTLINE_TOOLS.has(tool)) {
    const bounds = planBounds(answer);
    if (bounds) raise(PLAN_OUTLINE_EVENT, { bounds });
  }
  switch (Object.hasOwn(TOOL_FOCUS, tool) ? TOOL_FOCUS[tool] : undefined) {
    case "memory":
      raise(AGENT_MEMORY_CHANGED_EVENT);
      break;
    case "job":
      if (typeof answer.jobId === "string") raise(JOB_FOCUS_EVENT, { jobId: answer.jobId });
      break;
    case "dataDownload":
      if (typeof answer.taskId === "string") raise(DATA_DOWNLOAD_FOCUS_EVENT, { taskId: answer.taskId });
      break;
    case "command":
      raise(BACKGROUND_COMMAND_FOCUS_EVENT, { commandId: recordOf(answer.command).id ?? answer.commandId });
      break;
    case "commands":
      raise(BACKGROUND_COMMAND_CHANGED_EVENT);
      break;
    case "schedule":
      raise(SCHEDULE_FOCUS_EVENT, { scheduleId: answer.scheduleId ?? answer.id });
      break;
    case "agentTask":
      raise(AGENT_TASK_FOCUS_EVENT, { taskId: answer.id ?? answer.taskId });
      break;
  }
}

// The arguments as the agent gave them, without a confirmation; anything but an object is
// passed on for the executor to refuse.
function withoutConfirmation(value: unknown): unknown {
  if (typeof value !== "object" || value === null || Array.isArray(value)) return value;
  const { confirmed: _dropped, ...rest } = value as Record<string, unknown>;
  void _dropped;
  return rest;
}

function isDesktopTool(tool: string): boolean {
  return (DESKTOP_TOOLS as readonly string[]).includes(tool);
}

export function createToolExecutor(o: ExecutorOptions) {
  const executionId = (event: TurnEvent) =>
    typeof event.operationId === "string" ? event.operationId : `${o.runId}:${String(event.callId ?? event.requestId ?? "")}`;

  const native = (event: TurnEvent, tool: string, args: unknown) =>
    o.call<unknown>("native_tool_call", {
      runId: o.runId,
      conversationId: o.conversationId,
      tool,
      arguments: args,
      executionId: executionId(event),
    });

  // A tool by name: a desktop step where the conversation takes it, else the program's executor.
  async function run(event: TurnEvent, tool: string, args: unknown): Promise<unknown> {
    const result =
      o.desktopStep && isDesktopTool(tool) ? await o.desktopStep(event, tool, recordOf(args)) : await native(event, tool, args);
    announce(tool, result);
    return result;
  }

  async function connectorCall(event: TurnEvent, args: Record<string, unknown>): Promise<unknown> {
    const { connectorId, toolName } = args;
    // Absent, the connector's tool gets null, which the executor refuses as it does for a run
    // without a window.
    const inner = args.arguments === undefined ? null : withoutConfirmation(args.arguments);
    // The executor's reader names what is missing; the source creator's route is its own.
    if (typeof connectorId !== "string" || typeof toolName !== "string" || connectorId === SOURCE_CREATOR)
      return native(event, "mcp_call", { ...args, arguments: inner });
    const tools = PAGE_CONNECTORS[connectorId];
    if (tools) {
      if (!tools.includes(toolName)) throw new ToolCallError("MCP_TOOL_NOT_FOUND", "该 MCP 服务未提供此工具");
      return run(event, toolName, inner);
    }
    if ((MAP_CONNECTORS as readonly string[]).includes(connectorId)) {
      const server = o.inPage(connectorId);
      if (!server) throw new ToolCallError("MCP_NOT_ENABLED", "该 MCP 连接器未启用");
      const mapArgs = recordOf(inner);
      const result = await server.callTool(toolName, mapArgs);
      const request = { id: connectorId, toolName, arguments: mapArgs, executionId: executionId(event), conversationId: o.conversationId };
      return embeddedResult(o.call, o.desktop, request, result);
    }
    return o.call("mcp_call", {
      id: connectorId,
      toolName,
      arguments: inner ?? {},
      executionId: executionId(event),
      conversationId: o.conversationId,
      interactive: true,
    });
  }

  // The native catalogue with the offered in-page servers and their tools, narrowed by the
  // query's words as the native one is.
  async function extensionsList(event: TurnEvent, args: unknown) {
    const listed = recordOf(await native(event, "extensions_list", args));
    const query = recordOf(args).query;
    const words = typeof query === "string" ? query.toLowerCase().split(/\s+/).filter(Boolean) : [];
    const entries: unknown[] = [];
    for (const connectorId of MAP_CONNECTORS) {
      const server = o.inPage(connectorId);
      if (!server) continue;
      const entry = {
        connectorId,
        name: MAP_CONNECTOR_NAMES[connectorId] ?? connectorId,
        registered: true,
        enabled: true,
        status: "enabled",
        tools: await server.listTools(),
      };
      const text = JSON.stringify(entry).toLowerCase();
      if (words.length === 0 || words.some((word) => text.includes(word))) entries.push(entry);
    }
    if (entries.length === 0) return listed;
    const connectors = Array.isArray(listed.connectors) ? listed.connectors : [];
    return { ...listed, connectors: [...connectors, ...entries], desktopMapAvailable: true };
  }

  return async function execute(event: TurnEvent): Promise<unknown> {
    const tool = String(event.tool ?? "");
    const args = withoutConfirmation(event.arguments ?? {});
    if (tool === "mcp_call" && typeof args === "object" && args !== null && !Array.isArray(args))
      return connectorCall(event, args as Record<string, unknown>);
    if (tool === "extensions_list") return extensionsList(event, args);
    return run(event, tool, args);
  };
}
