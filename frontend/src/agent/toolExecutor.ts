// The page's tool executor: the tool calls an agent turn hands to the window. The program's
// own connectors call their commands, the map connectors run in the page, every other
// connector goes to `mcp_call` as an interactive call, and every other tool goes to the
// program's native tool executor for this run; `extensions_list` adds the page's own tool
// servers to the native answer. A user's confirmation is never given here:
// `confirmed` is dropped from every call and no approval command is reachable.
import { AGENT_MEMORY_CHANGED_EVENT, AGENT_TASK_FOCUS_EVENT, raise } from "../app/pageEvents";
import type { CommandCall } from "../ipc/bridge";
import { embeddedResult } from "./embeddedResults";
import type { TurnEvent } from "./turnStream";

export const PAGE_CONNECTORS: Readonly<Record<string, readonly string[]>> = {
  "builtin-agent-memory": ["agent_memory_list", "agent_memory_save", "agent_memory_remove"],
  "builtin-agent-tasks": ["agent_tasks_spawn", "agent_tasks_list", "agent_tasks_get", "agent_tasks_read_file", "agent_tasks_cancel"],
  "builtin-ai-schedules": [
    "ai_schedules_list",
    "ai_schedules_create",
    "ai_schedules_set_enabled",
    "ai_schedules_cancel_run",
    "ai_schedules_retry_run",
    "ai_schedules_run_events",
  ],
  "builtin-background-commands": [
    "background_command_prepare",
    "background_command_start",
    "background_command_get",
    "background_command_list",
    "background_command_stop",
    "background_command_write",
  ],
  "builtin-cache": ["cache_inventory", "cache_maintenance_start", "cache_maintenance_status", "cache_maintenance_cancel"],
  "builtin-data-downloads": [
    "data_download_plan",
    "data_download_start",
    "data_download_list",
    "data_download_get",
    "data_download_cancel",
    "data_download_discard",
    "data_download_cleanup",
    "data_download_inspect",
  ],
  "builtin-data-input": [
    "sql_connections_list",
    "sql_connection_connect",
    "sql_objects_search",
    "sql_query",
    "data_input_read",
    "data_connections_list",
    "data_connection_connect",
    "data_layer_inspect",
    "online_connections_list",
    "online_services_discover",
  ],
  "builtin-data-schedules": [
    "data_schedules_create",
    "data_schedules_list",
    "data_schedules_set_enabled",
    "data_schedules_cancel_run",
    "data_schedules_runs",
  ],
  "builtin-schedules": ["schedules_create", "schedules_list", "schedules_set_enabled", "schedules_cancel_run", "schedules_runs"],
  // The source creator's tools are its own; they all go through one command.
  "builtin-source-creator": [],
  "builtin-tiles3d-connections": [
    "tiles3d_connections_list",
    "tiles3d_connection_prepare",
    "tiles3d_connection_test",
    "tiles3d_connection_save",
    "tiles3d_connection_remove",
  ],
};

export const SOURCE_CREATOR = "builtin-source-creator";
export const MAP_CONNECTORS = ["builtin-openlayers-mcp", "builtin-cesium-mcp"] as const;

// A tool server running in this page (the 2D map, the 3D scene).
export interface InPageServer {
  listTools(): Promise<unknown[]>;
  callTool(toolName: string, args: Record<string, unknown>): Promise<unknown>;
}

const MAP_CONNECTOR_NAMES: Readonly<Record<string, string>> = { "builtin-openlayers-mcp": "OpenLayers MCP" };

export interface ExecutorOptions {
  call: CommandCall;
  conversationId: string;
  runId: string;
  desktop: boolean;
  // The in-page server for a map connector, when it is offered.
  inPage(connectorId: string): InPageServer | undefined;
}

export class ToolCallError extends Error {}

export const BACKGROUND_COMMAND_CHANGED_EVENT = "tellan:background-command-changed";
export const BACKGROUND_COMMAND_FOCUS_EVENT = "tellan:background-command-focus";
export const SCHEDULE_FOCUS_EVENT = "tellan:schedule-focus";
export { AGENT_TASK_FOCUS_EVENT };
export const SPENDING_CHANGED_EVENT = "tellan:execution-spending-changed";

// Tells the panels what an agent's tool changed: a prepared command is shown for the user to
// confirm, a made schedule is shown with its runs, a started or cancelled agent task is shown.
function announce(name: string, result: unknown): void {
  const answer = (typeof result === "object" && result !== null ? result : {}) as Record<string, unknown>;
  if (name === "agent_memory_save" || name === "agent_memory_remove") raise(AGENT_MEMORY_CHANGED_EVENT);
  if (name === "background_command_prepare") {
    const commandId = (answer.command as { id?: unknown } | undefined)?.id;
    window.dispatchEvent(new CustomEvent(BACKGROUND_COMMAND_FOCUS_EVENT, { detail: { commandId } }));
  } else if (name.startsWith("background_command_")) window.dispatchEvent(new Event(BACKGROUND_COMMAND_CHANGED_EVENT));
  else if (/^(ai_schedules|data_schedules|schedules)_/.test(name) && !/_list$|_runs$|_run_events$/.test(name)) {
    const scheduleId = answer.scheduleId ?? answer.id;
    window.dispatchEvent(new CustomEvent(SCHEDULE_FOCUS_EVENT, { detail: { scheduleId } }));
  } else if (name === "agent_tasks_spawn" || name === "agent_tasks_cancel")
    window.dispatchEvent(new CustomEvent(AGENT_TASK_FOCUS_EVENT, { detail: { taskId: answer.id } }));
}

function plainArgs(value: unknown): Record<string, unknown> {
  if (typeof value !== "object" || value === null || Array.isArray(value)) return {};
  const { confirmed: _dropped, ...rest } = value as Record<string, unknown>;
  void _dropped;
  return rest;
}

export function connectorOfTool(tool: string): string | undefined {
  return Object.keys(PAGE_CONNECTORS).find((id) => PAGE_CONNECTORS[id].includes(tool));
}

export function createToolExecutor(o: ExecutorOptions) {
  const executionId = (event: TurnEvent) =>
    typeof event.operationId === "string" ? event.operationId : `${o.runId}:${String(event.callId ?? event.requestId ?? "")}`;

  const command = async (name: string, args: Record<string, unknown>) => {
    const result = await o.call(name, { ...args, conversationId: o.conversationId });
    announce(name, result);
    return result;
  };

  async function connectorCall(event: TurnEvent, connectorId: string, toolName: string, args: Record<string, unknown>) {
    // The source creator runs in the native executor for this run: the boundaries its lookups
    // find are saved into the conversation there and answered with their ids, as without a window.
    if (connectorId === SOURCE_CREATOR)
      return o.call("native_tool_call", {
        runId: o.runId,
        conversationId: o.conversationId,
        tool: "mcp_call",
        arguments: { connectorId, toolName, arguments: args },
        executionId: executionId(event),
      });
    const tools = PAGE_CONNECTORS[connectorId];
    if (tools) {
      if (!tools.includes(toolName)) throw new ToolCallError(`${connectorId} 没有工具 ${toolName}`);
      return command(toolName, args);
    }
    if ((MAP_CONNECTORS as readonly string[]).includes(connectorId)) {
      const server = o.inPage(connectorId);
      if (!server) throw new ToolCallError(`${connectorId} 未启用`);
      const result = await server.callTool(toolName, args);
      const request = { id: connectorId, toolName, arguments: args, executionId: executionId(event), conversationId: o.conversationId };
      return embeddedResult(o.call, o.desktop, request, result);
    }
    return o.call("mcp_call", {
      id: connectorId,
      toolName,
      arguments: args,
      executionId: executionId(event),
      conversationId: o.conversationId,
      interactive: true,
    });
  }

  // The native catalogue with the offered in-page servers and their tools, narrowed by the
  // query's words as the native one is.
  async function extensionsList(event: TurnEvent, args: Record<string, unknown>) {
    const listed = await o.call<Record<string, unknown>>("native_tool_call", nativeArgs(event, "extensions_list", args));
    const words = typeof args.query === "string" ? args.query.toLowerCase().split(/\s+/).filter(Boolean) : [];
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
    const connectors = Array.isArray(listed?.connectors) ? listed.connectors : [];
    return { ...listed, connectors: [...connectors, ...entries], desktopMapAvailable: true };
  }

  const nativeArgs = (event: TurnEvent, tool: string, args: Record<string, unknown>) => ({
    runId: o.runId,
    conversationId: o.conversationId,
    tool,
    arguments: args,
    executionId: executionId(event),
  });

  return async function execute(event: TurnEvent): Promise<unknown> {
    const tool = String(event.tool ?? "");
    const args = plainArgs(event.arguments);
    if (tool === "mcp_call") {
      const connectorId = args.connectorId ?? args.id;
      const toolName = args.toolName;
      if (typeof connectorId !== "string" || typeof toolName !== "string")
        throw new ToolCallError("mcp_call 需要 connectorId 和 toolName");
      return connectorCall(event, connectorId, toolName, plainArgs(args.arguments));
    }
    if (connectorOfTool(tool)) return command(tool, args);
    if (tool === "extensions_list") return extensionsList(event, args);
    return o.call("native_tool_call", nativeArgs(event, tool, args));
  };
}
