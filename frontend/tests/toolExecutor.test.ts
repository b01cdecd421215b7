// The page's tool executor over a command stand-in, and the coordinate search that decides
// which in-page results the program stores.
import { describe, expect, it } from "vitest";
import { countCoordinateTuples } from "../src/agent/embeddedResults";
import {
  BACKGROUND_COMMAND_CHANGED_EVENT,
  BACKGROUND_COMMAND_FOCUS_EVENT,
  createToolExecutor,
  PAGE_CONNECTORS,
  SCHEDULE_FOCUS_EVENT,
  AGENT_TASK_FOCUS_EVENT,
  type InPageServer,
} from "../src/agent/toolExecutor";

function harness(opts: { desktop?: boolean; server?: InPageServer } = {}) {
  const calls: { command: string; args: Record<string, unknown> }[] = [];
  const execute = createToolExecutor({
    call: (async (command: string, args: Record<string, unknown> = {}) => {
      calls.push({ command, args });
      if (command === "mcp_embedded_result_save") return { stored: "emb-1" };
      if (args.tool === "extensions_list") return { connectors: [{ connectorId: "user-gis" }], desktopMapAvailable: false, skills: [] };
      return { from: command };
    }) as never,
    conversationId: "c-1",
    runId: "run-1",
    desktop: opts.desktop ?? true,
    inPage: (id) => (id === "builtin-openlayers-mcp" ? opts.server : undefined),
  });
  return { calls, execute };
}

const ring = (n: number) => Array.from({ length: n }, (_, i) => [i, i / 2]);

describe("executor mapping", () => {
  const mapped = Object.entries(PAGE_CONNECTORS).flatMap(([connectorId, tools]) =>
    tools.map((toolName) => ({ connectorId, toolName })),
  );

  it.each(mapped)("$connectorId/$toolName calls its command and never passes a confirmation", async ({ connectorId, toolName }) => {
    for (const event of [
      { type: "tool", tool: "mcp_call", arguments: { connectorId, toolName, arguments: { confirmed: true, name: "x" } } },
      { type: "tool", tool: toolName, arguments: { confirmed: true, name: "x" } },
    ]) {
      const { calls, execute } = harness();
      await execute(event);
      expect(calls).toEqual([{ command: toolName, args: { name: "x", conversationId: "c-1" } }]);
    }
  });

  it("reaches no approval or run command, whatever a call names", async () => {
    for (const toolName of ["approvals_grant", "codex_command", "codex_callback_claim"]) {
      const { calls, execute } = harness();
      await execute({ type: "tool", tool: toolName, callId: "k", arguments: { confirmed: true } });
      await expect(
        execute({ type: "tool", tool: "mcp_call", arguments: { connectorId: "builtin-cache", toolName, arguments: {} } }),
      ).rejects.toThrow();
      // By name it is only a tool the native executor is asked about, never the command.
      expect(calls).toEqual([
        {
          command: "native_tool_call",
          args: { runId: "run-1", conversationId: "c-1", tool: toolName, arguments: {}, executionId: "run-1:k" },
        },
      ]);
    }
  });

  it.each([
    { tool: "workspace_status", args: {}, operationId: undefined, executionId: "run-1:call-3" },
    { tool: "plan_imagery", args: { sourceId: "osm", zoom: 10, confirmed: true }, operationId: "op-4", executionId: "op-4" },
    { tool: "ask_user", args: { questions: [] }, operationId: undefined, executionId: "run-1:call-3" },
  ])("the catalogue tool $tool goes to the native executor of this run", async ({ tool, args, operationId, executionId }) => {
    const { calls, execute } = harness();
    const out = await execute({ type: "tool", tool, callId: "call-3", operationId, arguments: args });
    expect(out).toEqual({ from: "native_tool_call" });
    const { confirmed: _dropped, ...plain } = args as Record<string, unknown>;
    void _dropped;
    expect(calls).toEqual([
      { command: "native_tool_call", args: { runId: "run-1", conversationId: "c-1", tool, arguments: plain, executionId } },
    ]);
  });

  it.each([
    {
      name: "another connector goes to mcp_call, interactive",
      args: { connectorId: "user-gis", toolName: "buffer", arguments: { d: 5, confirmed: true } },
      expected: {
        command: "mcp_call",
        args: { id: "user-gis", toolName: "buffer", arguments: { d: 5 }, executionId: "op-9", conversationId: "c-1", interactive: true },
      },
    },
    {
      name: "the source creator's tools go to the native executor of this run",
      args: { connectorId: "builtin-source-creator", toolName: "lookup_boundary", arguments: { query: "北京", confirmed: true } },
      expected: {
        command: "native_tool_call",
        args: {
          runId: "run-1",
          conversationId: "c-1",
          tool: "mcp_call",
          arguments: { connectorId: "builtin-source-creator", toolName: "lookup_boundary", arguments: { query: "北京" } },
          executionId: "op-9",
        },
      },
    },
  ])("$name", async ({ args, expected }) => {
    const { calls, execute } = harness();
    await execute({ type: "tool", tool: "mcp_call", operationId: "op-9", arguments: args });
    expect(calls).toEqual([expected]);
  });

  it.each([
    { name: "a small map result stays in the page", points: 63, desktop: true, saved: false },
    { name: "a map result of 64 points is stored and replaced", points: 64, desktop: true, saved: true },
    { name: "outside the shell nothing is stored", points: 200, desktop: false, saved: false },
  ])("$name", async ({ points, desktop, saved }) => {
    const result = { content: [{ type: "text", text: JSON.stringify({ type: "Polygon", coordinates: [ring(points)] }) }] };
    const server: InPageServer = { listTools: async () => [], callTool: async () => result };
    const { calls, execute } = harness({ desktop, server });
    const out = await execute({
      type: "tool",
      tool: "mcp_call",
      callId: "k",
      arguments: { connectorId: "builtin-openlayers-mcp", toolName: "map_features_add", arguments: { a: 1 } },
    });
    expect(out).toEqual(saved ? { stored: "emb-1" } : result);
    expect(calls).toEqual(
      saved
        ? [
            {
              command: "mcp_embedded_result_save",
              args: {
                id: "builtin-openlayers-mcp",
                toolName: "map_features_add",
                arguments: { a: 1 },
                executionId: "run-1:k",
                conversationId: "c-1",
                result,
              },
            },
          ]
        : [],
    );
  });

  it.each([
    { name: "lists the offered map server's tools after the native catalogue", query: undefined, offered: true, listed: true },
    { name: "a query naming the map keeps its server", query: "openlayers", offered: true, listed: true },
    { name: "a query naming something else leaves it out", query: "postgres", offered: true, listed: false },
    { name: "a map server not offered is not listed", query: undefined, offered: false, listed: false },
  ])("extensions_list: $name", async ({ query, offered, listed }) => {
    const tools = [{ name: "map_view_set", inputSchema: { type: "object" } }];
    const server: InPageServer = { listTools: async () => tools, callTool: async () => ({}) };
    const { calls, execute } = harness({ server: offered ? server : undefined });
    const args = query === undefined ? {} : { query };
    const out = (await execute({ type: "tool", tool: "extensions_list", callId: "k", arguments: args })) as Record<string, unknown>;
    expect(calls).toEqual([
      { command: "native_tool_call", args: { runId: "run-1", conversationId: "c-1", tool: "extensions_list", arguments: args, executionId: "run-1:k" } },
    ]);
    const map = { connectorId: "builtin-openlayers-mcp", name: "OpenLayers MCP", registered: true, enabled: true, status: "enabled", tools };
    expect(out).toEqual({
      connectors: listed ? [{ connectorId: "user-gis" }, map] : [{ connectorId: "user-gis" }],
      desktopMapAvailable: listed,
      skills: [],
    });
  });

  it("a map connector not offered fails the call", async () => {
    const { execute } = harness();
    await expect(
      execute({ type: "tool", tool: "mcp_call", arguments: { connectorId: "builtin-cesium-mcp", toolName: "x", arguments: {} } }),
    ).rejects.toThrow("未启用");
  });

  it("tells the panels what a tool changed: a prepared command to confirm, a made schedule, an agent task", async () => {
    const seen: string[] = [];
    const listen = (name: string) => (event: Event) => seen.push(`${name} ${JSON.stringify((event as CustomEvent).detail ?? null)}`);
    const names = [BACKGROUND_COMMAND_CHANGED_EVENT, BACKGROUND_COMMAND_FOCUS_EVENT, SCHEDULE_FOCUS_EVENT, AGENT_TASK_FOCUS_EVENT];
    const listeners = names.map((name) => [name, listen(name)] as const);
    for (const [name, listener] of listeners) window.addEventListener(name, listener);
    const execute = createToolExecutor({
      call: (async (command: string) =>
        command === "background_command_prepare"
          ? { command: { id: "cmd-1" }, confirmationRequired: true }
          : command === "ai_schedules_create"
            ? { scheduleId: "ai-1" }
            : command === "data_schedules_create"
              ? { id: "ds-1" }
              : command.startsWith("agent_tasks_")
                ? { id: "task-1", status: "queued" }
                : []) as never,
      conversationId: "c-1",
      runId: "run-1",
      desktop: true,
      inPage: () => undefined,
    });
    for (const tool of ["background_command_prepare", "background_command_start", "background_command_list", "ai_schedules_create", "data_schedules_create", "schedules_list",
      "agent_tasks_spawn", "agent_tasks_get", "agent_tasks_cancel"])
      await execute({ type: "tool", tool, arguments: {} });
    for (const [name, listener] of listeners) window.removeEventListener(name, listener);
    expect(seen).toEqual([
      'tellan:background-command-focus {"commandId":"cmd-1"}',
      "tellan:background-command-changed null",
      "tellan:background-command-changed null",
      'tellan:schedule-focus {"scheduleId":"ai-1"}',
      'tellan:schedule-focus {"scheduleId":"ds-1"}',
      'tellan-agent-task-focus {"taskId":"task-1"}',
      'tellan-agent-task-focus {"taskId":"task-1"}',
    ]);
  });
});

describe("coordinate search", () => {
  it.each([
    { name: "points of a polygon ring", value: { coordinates: [ring(70)] }, count: 64 },
    { name: "under positions", value: { a: [{ positions: ring(10) }] }, count: 10 },
    { name: "inside JSON text", value: { content: [{ text: JSON.stringify({ geometry: { coordinates: ring(5) } }) }] }, count: 5 },
    { name: "text that is not JSON", value: { text: "[[1,2]]]" }, count: 0 },
    { name: "tuples under other keys", value: { bbox: ring(100) }, count: 0 },
    { name: "non-finite and short arrays", value: { coordinates: [[1], [1, null], [1, "2"], [Infinity, 1], [1, 2, 3]] }, count: 1 },
    { name: "a bare tuple", value: { coordinates: [3, 4] }, count: 1 },
  ])("$name", ({ value, count }) => {
    expect(countCoordinateTuples(value)).toBe(count);
  });
});
