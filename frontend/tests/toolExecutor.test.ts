// The page's tool executor in a turn over a program stand-in: where every tool of the agent's
// catalogue and every built-in connector tool goes, that its answer reaches the run, what the
// page keeps for itself, and the coordinate search that decides which in-page results the
// program stores.
import { readFileSync } from "node:fs";
import { join } from "node:path";
import { describe, expect, it } from "vitest";
// @ts-expect-error: the host's script carries no types; its schema check is the one the run applies.
import { validate } from "../../src/codex_runtime/host/runtime-policy.mjs";
import { countCoordinateTuples } from "../src/agent/embeddedResults";
import {
  AGENT_TASK_FOCUS_EVENT,
  BACKGROUND_COMMAND_CHANGED_EVENT,
  BACKGROUND_COMMAND_FOCUS_EVENT,
  createToolExecutor,
  DATA_DOWNLOAD_FOCUS_EVENT,
  DESKTOP_TOOLS,
  type DesktopStep,
  type InPageServer,
  JOB_FOCUS_EVENT,
  PAGE_CONNECTORS,
  PLAN_OUTLINE_EVENT,
  SCHEDULE_FOCUS_EVENT,
  SOURCE_CREATOR,
} from "../src/agent/toolExecutor";
import { TurnStream, type TurnEvent } from "../src/agent/turnStream";

const REPO = join(__dirname, "..", "..");

interface Recorded {
  name: string;
  catalogue?: string;
  parameters?: Schema;
}
interface Schema {
  type?: string | string[];
  properties?: Record<string, Schema>;
  items?: Schema;
  minItems?: number;
  minimum?: number;
  enum?: unknown[];
  anyOf?: Schema[];
}

const RECORDS = (JSON.parse(readFileSync(join(REPO, "src/codex_runtime/host/tool-records.json"), "utf8")) as { tools: Recorded[] }).tools;
const CATALOGUE = RECORDS.filter((t) => t.catalogue === "codex-tools");
const SCHEMAS = new Map(RECORDS.filter((t) => t.catalogue === "codex-tools" || t.catalogue === "connector-tools").map((t) => [t.name, t.parameters as Schema]));

// A value the schema allows, with every property it names.
function example(schema: Schema): unknown {
  if (schema.anyOf) return example(schema.anyOf[0]);
  if (schema.enum) return schema.enum[0];
  switch (Array.isArray(schema.type) ? schema.type[0] : schema.type) {
    case "object":
      return Object.fromEntries(Object.entries(schema.properties ?? {}).map(([key, value]) => [key, example(value)]));
    case "array":
      return Array.from({ length: schema.minItems ?? 1 }, () => example(schema.items ?? {}));
    case "integer":
    case "number":
      return schema.minimum ?? 1;
    case "boolean":
      return true;
    case "null":
      return null;
    default:
      return "x";
  }
}

function argumentsOf(tool: string): Record<string, unknown> {
  const schema = SCHEMAS.get(tool);
  if (!schema) return {};
  const args = example(schema) as Record<string, unknown>;
  expect(validate(schema, args)).toEqual([]);
  return args;
}

// One turn of run-1 with the page's executor behind it; the program answers each command
// with what `answers` gives, or names the command.
function turn(opts: { desktopStep?: DesktopStep; server?: InPageServer; answers?: Record<string, (args: Record<string, unknown>) => unknown> } = {}) {
  const calls: { command: string; args: Record<string, unknown> }[] = [];
  const shown: TurnEvent[] = [];
  const call = (async (command: string, args: Record<string, unknown> = {}) => {
    calls.push({ command, args });
    if (command === "codex_callback_claim") return { state: "claimed" };
    const answer = opts.answers?.[command];
    if (answer) return answer(args);
    if (command === "native_tool_call") return { ran: args.tool };
    return { from: command };
  }) as never;
  const execute = createToolExecutor({
    call,
    conversationId: "c-1",
    runId: "run-1",
    desktop: true,
    inPage: (id) => (id === "builtin-openlayers-mcp" ? opts.server : undefined),
    desktopStep: opts.desktopStep,
  });
  const stream = new TurnStream({
    call,
    runId: "run-1",
    conversationId: "c-1",
    reconnect: true,
    execution: true,
    channel: () => ({}),
    handlers: {
      onEvent: () => undefined,
      onRequest: (event) => shown.push(event),
      runTool: async (event) => ({ value: await execute(event) }),
      onEnd: () => undefined,
    },
  });
  let n = 0;
  // The tool call and then what the page did with it, the claim left out.
  const ask = async (tool: string, args: unknown, extra: Partial<TurnEvent> = {}) => {
    n += 1;
    const from = calls.length;
    stream.receive({ type: "tool", sequence: n, requestId: `q${n}`, callId: `k${n}`, tool, arguments: args, ...extra });
    await new Promise((resolve) => setTimeout(resolve, 0));
    return calls.slice(from).filter((c) => c.command !== "codex_callback_claim");
  };
  return { calls, shown, execute, ask };
}

const nativeCall = (tool: string, args: unknown, executionId: string) => ({
  command: "native_tool_call",
  args: { runId: "run-1", conversationId: "c-1", tool, arguments: args, executionId },
});
const response = (requestId: string, value: unknown) => ({
  command: "codex_command",
  args: { runId: "run-1", command: { type: "response", requestId, value } },
});

const PAGE_OWN = new Set(["ask_user", "mcp_call", "extensions_list", ...DESKTOP_TOOLS]);

describe("one road for the agent's tools", () => {
  it.each(CATALOGUE.map((t) => t.name).filter((name) => !PAGE_OWN.has(name)))(
    "%s runs in the program's executor with its arguments as given, and its answer reaches the run",
    async (tool) => {
      const args = argumentsOf(tool);
      const { ask } = turn();
      expect(await ask(tool, args)).toEqual([nativeCall(tool, args, "run-1:k1"), response("q1", { ran: tool })]);
    },
  );

  const connectorTools = Object.entries(PAGE_CONNECTORS).flatMap(([connectorId, tools]) =>
    tools.filter((toolName) => !(DESKTOP_TOOLS as readonly string[]).includes(toolName)).map((toolName) => ({ connectorId, toolName })),
  );
  it.each(connectorTools)("mcp_call $connectorId/$toolName runs the tool by its own name in the program's executor", async ({ connectorId, toolName }) => {
    const args = argumentsOf(toolName);
    const { ask } = turn();
    expect(await ask("mcp_call", { connectorId, toolName, arguments: args }, { operationId: "op-3" })).toEqual([
      nativeCall(toolName, args, "op-3"),
      response("q1", { ran: toolName }),
    ]);
  });

  it.each([
    { name: "a direct call", event: (args: unknown) => ["data_download_start", args] as const, tool: "data_download_start" },
    {
      name: "a connector's call",
      event: (args: unknown) => ["mcp_call", { connectorId: "builtin-data-downloads", toolName: "data_download_start", arguments: args }] as const,
      tool: "data_download_start",
    },
  ])("a confirmation the agent gives is dropped: $name", async ({ event, tool }) => {
    const { ask } = turn();
    const [name, args] = event({ taskId: "d-1", planHash: "h", confirmed: true });
    expect((await ask(name, args))[0]).toEqual(nativeCall(tool, { taskId: "d-1", planHash: "h" }, "run-1:k1"));
  });

  it("a refusal of the program's executor reaches the run with its code", async () => {
    const refusal = { code: "APPROVAL_REQUIRED", message: "当前工作区要求确认下载计划" };
    const { ask } = turn({ answers: { native_tool_call: () => Promise.reject(refusal) } });
    const done = await ask("jobs_start", { planId: "p-1" });
    expect(done.at(-1)!.args.command).toEqual({ type: "response", requestId: "q1", error: refusal.message, errorCode: refusal.code });
  });

  it.each(DESKTOP_TOOLS.map((tool) => ({ tool })))("$tool: the conversation's step when it has one, else the program's refusal", async ({ tool }) => {
    const args = argumentsOf(tool);
    const steps: [string, unknown][] = [];
    const withStep = turn({ desktopStep: async (_event, name, given) => (steps.push([name, given]), { done: name }) });
    expect(await withStep.ask(tool, args)).toEqual([response("q1", { done: tool })]);
    const connectorId = Object.keys(PAGE_CONNECTORS).find((id) => PAGE_CONNECTORS[id].includes(tool));
    if (connectorId) expect(await withStep.ask("mcp_call", { connectorId, toolName: tool, arguments: args })).toEqual([response("q2", { done: tool })]);
    expect(steps).toEqual(connectorId ? [[tool, args], [tool, args]] : [[tool, args]]);

    const refusal = { code: "USER_INPUT_REQUIRED", message: "此操作需要桌面中的连接、授权或预览操作" };
    const without = turn({ answers: { native_tool_call: () => Promise.reject(refusal) } });
    expect(await without.ask(tool, args)).toEqual([
      nativeCall(tool, args, "run-1:k1"),
      { command: "codex_command", args: { runId: "run-1", command: { type: "response", requestId: "q1", error: refusal.message, errorCode: refusal.code } } },
    ]);
  });

  it("the user's refusal of a desktop step reaches the run with its code", async () => {
    const { ask } = turn({ desktopStep: () => Promise.reject({ code: "USER_DECLINED", message: "用户取消了此操作" }) });
    const done = await ask("mcp_connect", argumentsOf("mcp_connect"));
    expect(done).toEqual([{ command: "codex_command", args: { runId: "run-1", command: { type: "response", requestId: "q1", error: "用户取消了此操作", errorCode: "USER_DECLINED" } } }]);
  });

  it("ask_user is put before the user and not answered by the page", async () => {
    const { ask, shown } = turn();
    const args = argumentsOf("ask_user");
    expect(await ask("ask_user", args)).toEqual([]);
    expect(shown.map((e) => [e.tool, e.arguments])).toEqual([["ask_user", args]]);
  });

  it("an address the agent gives is looked up as the agent's, never as one the user typed", async () => {
    const { ask } = turn();
    const args = { url: "http://127.0.0.1:8080/wfs" };
    for (const done of [await ask("online_services_discover", args), await ask("mcp_call", { connectorId: "builtin-data-input", toolName: "online_services_discover", arguments: args })])
      expect(done.map((c) => [c.command, c.args.tool])).toEqual([["native_tool_call", "online_services_discover"], ["codex_command", undefined]]);
  });

  it("reaches no approval or run command, whatever a call names", async () => {
    for (const toolName of ["approvals_grant", "codex_command", "codex_callback_claim"]) {
      const { ask } = turn();
      expect((await ask(toolName, {}))[0]).toEqual(nativeCall(toolName, {}, "run-1:k1"));
      const refused = await ask("mcp_call", { connectorId: "builtin-cache", toolName, arguments: {} });
      expect(refused.map((c) => c.args.command)).toEqual([
        { type: "response", requestId: "q2", error: "该 MCP 服务未提供此工具", errorCode: "MCP_TOOL_NOT_FOUND" },
      ]);
    }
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
      name: "the source creator's tools go to the program's executor as its mcp_call",
      args: { connectorId: SOURCE_CREATOR, toolName: "lookup_boundary", arguments: { query: "北京", confirmed: true } },
      expected: nativeCall("mcp_call", { connectorId: SOURCE_CREATOR, toolName: "lookup_boundary", arguments: { query: "北京" } }, "op-9"),
    },
    {
      name: "an mcp_call without its connector is the program's executor's to refuse",
      args: { toolName: "x", arguments: {} },
      expected: nativeCall("mcp_call", { toolName: "x", arguments: {} }, "op-9"),
    },
  ])("$name", async ({ args, expected }) => {
    const { ask } = turn();
    expect((await ask("mcp_call", args, { operationId: "op-9" }))[0]).toEqual(expected);
  });
});

const ring = (n: number) => Array.from({ length: n }, (_, i) => [i, i / 2]);

describe("the page's own tool servers", () => {
  it.each([
    { name: "a small map result stays in the page", points: 63, desktop: true, saved: false },
    { name: "a map result of 64 points is stored and replaced", points: 64, desktop: true, saved: true },
    { name: "outside the shell nothing is stored", points: 200, desktop: false, saved: false },
  ])("$name", async ({ points, desktop, saved }) => {
    const result = { content: [{ type: "text", text: JSON.stringify({ type: "Polygon", coordinates: [ring(points)] }) }] };
    const server: InPageServer = { listTools: async () => [], callTool: async () => result };
    const calls: { command: string; args: Record<string, unknown> }[] = [];
    const execute = createToolExecutor({
      call: (async (command: string, args: Record<string, unknown> = {}) => (calls.push({ command, args }), { stored: "emb-1" })) as never,
      conversationId: "c-1",
      runId: "run-1",
      desktop,
      inPage: () => server,
    });
    const out = await execute({
      type: "tool",
      tool: "mcp_call",
      callId: "k",
      arguments: { connectorId: "builtin-openlayers-mcp", toolName: "map_features_add", arguments: { a: 1 } },
    });
    expect(out).toEqual(saved ? { stored: "emb-1" } : result);
    const request = { id: "builtin-openlayers-mcp", toolName: "map_features_add", arguments: { a: 1 }, executionId: "run-1:k", conversationId: "c-1", result };
    expect(calls).toEqual(saved ? [{ command: "mcp_embedded_result_save", args: request }] : []);
  });

  it.each([
    { name: "lists the offered map server's tools after the native catalogue", query: undefined, offered: true, listed: true },
    { name: "a query naming the map keeps its server", query: "openlayers", offered: true, listed: true },
    { name: "a query naming something else leaves it out", query: "postgres", offered: true, listed: false },
    { name: "a map server not offered is not listed", query: undefined, offered: false, listed: false },
  ])("extensions_list: $name", async ({ query, offered, listed }) => {
    const tools = [{ name: "map_view_set", inputSchema: { type: "object" } }];
    const server: InPageServer = { listTools: async () => tools, callTool: async () => ({}) };
    const native = { connectors: [{ connectorId: "user-gis" }], desktopMapAvailable: false, skills: [] };
    const { ask } = turn({ server: offered ? server : undefined, answers: { native_tool_call: () => native } });
    const args = query === undefined ? {} : { query };
    const map = { connectorId: "builtin-openlayers-mcp", name: "OpenLayers MCP", registered: true, enabled: true, status: "enabled", tools };
    expect(await ask("extensions_list", args)).toEqual([
      nativeCall("extensions_list", args, "run-1:k1"),
      response("q1", { connectors: listed ? [{ connectorId: "user-gis" }, map] : [{ connectorId: "user-gis" }], desktopMapAvailable: listed, skills: [] }),
    ]);
  });

  it("a map connector not offered fails the call with its code", async () => {
    const { ask } = turn();
    const done = await ask("mcp_call", { connectorId: "builtin-cesium-mcp", toolName: "x", arguments: {} });
    expect(done.map((c) => c.args.command)).toEqual([{ type: "response", requestId: "q1", error: "该 MCP 连接器未启用", errorCode: "MCP_NOT_ENABLED" }]);
  });
});

describe("what the agent makes shows at once", () => {
  const EVENTS = [
    PLAN_OUTLINE_EVENT,
    JOB_FOCUS_EVENT,
    DATA_DOWNLOAD_FOCUS_EVENT,
    AGENT_TASK_FOCUS_EVENT,
    SCHEDULE_FOCUS_EVENT,
    BACKGROUND_COMMAND_FOCUS_EVENT,
    BACKGROUND_COMMAND_CHANGED_EVENT,
  ];
  const plan = (bounds: number[]) => ({ planId: "p", bounds, outputLocation: "当前本机工作区中的新文件夹" });

  it.each([
    { tool: "plan_imagery", answer: plan([116, 39, 117, 40]), raised: [[PLAN_OUTLINE_EVENT, { bounds: [116, 39, 117, 40] }]] },
    {
      tool: "plan_imagery_batch",
      answer: { plans: [plan([116, 39, 117, 40]), plan([115.5, 39.5, 116.5, 41])], errors: [] },
      raised: [[PLAN_OUTLINE_EVENT, { bounds: [115.5, 39, 117, 41] }]],
    },
    {
      tool: "data_download_plan",
      answer: { taskId: "d-1", bounds: [1, 2, 3, 4], status: "pending" },
      raised: [
        [PLAN_OUTLINE_EVENT, { bounds: [1, 2, 3, 4] }],
        [DATA_DOWNLOAD_FOCUS_EVENT, { taskId: "d-1" }],
      ],
    },
    { tool: "data_download_plan", answer: { taskId: "d-2", bounds: null }, raised: [[DATA_DOWNLOAD_FOCUS_EVENT, { taskId: "d-2" }]] },
    { tool: "data_download_start", answer: { taskId: "d-1", status: "queued" }, raised: [[DATA_DOWNLOAD_FOCUS_EVENT, { taskId: "d-1" }]] },
    { tool: "data_download_get", answer: { taskId: "d-1" }, raised: [] },
    { tool: "jobs_start", answer: { jobId: "j-1", planId: "p", state: "queued", reused: false, background: true }, raised: [[JOB_FOCUS_EVENT, { jobId: "j-1" }]] },
    { tool: "jobs_list", answer: { jobs: [] }, raised: [] },
    { tool: "agent_tasks_spawn", answer: { id: "t-1", status: "queued" }, raised: [[AGENT_TASK_FOCUS_EVENT, { taskId: "t-1" }]] },
    { tool: "schedules_create", answer: { id: "s-1" }, raised: [[SCHEDULE_FOCUS_EVENT, { scheduleId: "s-1" }]] },
    { tool: "data_schedules_create", answer: { id: "ds-1" }, raised: [[SCHEDULE_FOCUS_EVENT, { scheduleId: "ds-1" }]] },
    { tool: "ai_schedules_create", answer: { scheduleId: "ai-1" }, raised: [[SCHEDULE_FOCUS_EVENT, { scheduleId: "ai-1" }]] },
    { tool: "schedules_list", answer: { schedules: [] }, raised: [] },
    { tool: "background_command_prepare", answer: { command: { id: "cmd-1" } }, raised: [[BACKGROUND_COMMAND_FOCUS_EVENT, { commandId: "cmd-1" }]] },
    { tool: "background_command_start", answer: { id: "cmd-1" }, raised: [[BACKGROUND_COMMAND_CHANGED_EVENT, null]] },
  ])("$tool raises what its answer made", async ({ tool, answer, raised }) => {
    const seen: [string, unknown][] = [];
    const listeners = EVENTS.map((name) => [name, (e: Event) => seen.push([name, (e as CustomEvent).detail ?? null])] as const);
    for (const [name, listener] of listeners) window.addEventListener(name, listener);
    try {
      // Directly and through the connector that serves it alike.
      const { ask } = turn({ answers: { native_tool_call: () => answer } });
      await ask(tool, {});
      const connectorId = Object.keys(PAGE_CONNECTORS).find((id) => PAGE_CONNECTORS[id].includes(tool));
      if (connectorId) await ask("mcp_call", { connectorId, toolName: tool, arguments: {} });
    } finally {
      for (const [name, listener] of listeners) window.removeEventListener(name, listener);
    }
    const connector = Object.values(PAGE_CONNECTORS).some((tools) => tools.includes(tool));
    expect(seen).toEqual(connector ? [...raised, ...raised] : raised);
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
