// The host's hook preparation, the trust review against what Codex lists, and the gate of
// MCP-tool hook calls.
import assert from "node:assert/strict";
import fs from "node:fs";
import os from "node:os";
import path from "node:path";
import { test } from "node:test";

import {
  POLICY_HOOK_MATCHER,
  createPluginMcpHookGate,
  createPolicyHookGate,
  hookCommandLine,
  preparePluginHooks,
  reviewPluginHookTrust,
} from "../codex-host.mjs";

const PLUGIN = "0a1b2c3d-0000-4000-8000-00000000abcd";
const SHA = "e".repeat(64);

function home() {
  return fs.mkdtempSync(path.join(os.tmpdir(), "tellan-hooks-"));
}

function group(fields = {}) {
  return {
    pluginId: PLUGIN,
    pluginName: "Maps",
    packageRoot: "/pkg",
    dataRoot: "/data",
    sha256: SHA,
    groupIndex: 0,
    serverBindings: { tiles: "connector-1" },
    event: "PreToolUse",
    matcher: "Bash",
    handlers: [{ type: "command", command: "echo ${PLUGIN_ROOT}", command_windows: "echo win", statusMessage: "checking" }],
    ...fields,
  };
}

const mcpHandler = { type: "mcp_tool", server: "tiles", tool: "lookup", arguments: { a: 1 } };

test("the policy hook comes first before and after every built-in tool, then the plug-ins' groups", () => {
  const dir = home();
  const prepared = preparePluginHooks(dir, [group(), group({ event: "PostToolUse", matcher: undefined, groupIndex: 1, handlers: [{ type: "command", command: "true" }] })], "/home/endpoint.json", { node: "/usr/bin/node" });
  const written = JSON.parse(fs.readFileSync(path.join(dir, "hooks.json"), "utf8")).hooks;
  const policyCommand = `'/usr/bin/node' '${path.join(dir, "runtime-policy-hook.mjs")}' '/home/endpoint.json'`;
  for (const event of ["PreToolUse", "PostToolUse"]) {
    assert.equal(written[event].length, 2, event);
    assert.deepEqual(written[event][0], {
      matcher: POLICY_HOOK_MATCHER,
      hooks: [{ type: "command", command: policyCommand, commandWindows: policyCommand, timeout: 10, statusMessage: "Tellan execution policy" }],
    });
  }
  const descriptor = path.join(dir, "tellan-plugin-hooks", `${PLUGIN}-0-0.json`);
  const runnerCommand = `'/usr/bin/node' '${path.join(dir, "plugin-hook-runner.mjs")}' '${descriptor}'`;
  assert.deepEqual(written.PreToolUse[1], {
    matcher: "Bash",
    hooks: [{ type: "command", command: runnerCommand, commandWindows: runnerCommand, statusMessage: "Maps · checking" }],
  });
  assert.equal(written.PostToolUse[1].matcher, undefined);
  assert.equal(written.PostToolUse[1].hooks[0].statusMessage, "Maps · PostToolUse");
  assert.deepEqual(JSON.parse(fs.readFileSync(descriptor, "utf8")), { packageRoot: "/pkg", dataRoot: "/data", handler: group().handlers[0] });
  assert.equal(fs.statSync(descriptor).mode & 0o777, 0o600);
  assert.equal(prepared.definitions.length, 4);
  assert.ok(prepared.commands.has(runnerCommand) && prepared.commands.has(policyCommand));
});

// Codex searches the tool name with the matcher.
test("the policy hook's matcher takes every built-in and MCP tool and no dynamic one", () => {
  const matcher = new RegExp(POLICY_HOOK_MATCHER);
  const builtIn = ["exec_command", "write_stdin", "apply_patch", "view_image", "Bash", "Read", "Write", "Edit", "MultiEdit"];
  const taken = [
    ...builtIn,
    ...builtIn.flatMap((name) => [`functions.${name}`, `functions:${name}`, `functions/${name}`]),
    "mcp__tiles__lookup", "mcp__tiles.lookup", "mcp__", "mcp__a.b/c:d", "mcp__srv.exec_command", "mcp__srv:Bash",
    "functions.mcp__tiles__lookup", "functions/mcp__x",
  ];
  const passed = [
    "plans_get", "runtime_tools_search", "ask_user", "mcp_call", "Bash2", "xBash", "exec_command ", "MultiEditX", "read",
    "functions.plans_get", "functions..Bash", "functionsBash", "other.Bash", "functions.", "xmcp__tiles", "mcp_tiles__lookup", "",
  ];
  for (const name of taken) assert.ok(matcher.test(name), name);
  for (const name of passed) assert.ok(!matcher.test(name), name);
});

test("an MCP-tool hook calls the plug-in's proxy tool, which names its reviewed target", () => {
  const dir = home();
  const prepared = preparePluginHooks(dir, [group({ groupIndex: 3, handlers: [{ type: "command", command: "true" }, mcpHandler] })], "/e.json");
  const alias = `tellan_hook_${PLUGIN.replaceAll("-", "")}`;
  assert.deepEqual(prepared.proxies, { [alias]: { hook_g3_h1: { pluginId: PLUGIN, sha256: SHA, groupIndex: 3, handlerIndex: 1, connectorId: "connector-1" } } });
  const handler = JSON.parse(fs.readFileSync(prepared.file, "utf8")).hooks.PreToolUse[1].hooks[1];
  assert.deepEqual(handler, { type: "mcp_tool", server: alias, tool: "hook_g3_h1", arguments: { a: 1 }, statusMessage: "Maps · PreToolUse" });
  assert.deepEqual(prepared.definitions.find((d) => d.handlerType === "mcpTool"), { handlerType: "mcpTool", eventName: "preToolUse", matcher: "Bash", server: alias, tool: "hook_g3_h1" });
});

test("descriptors that cannot be installed safely are refused", () => {
  const cases = [
    ["two handlers on one proxy tool", [group({ handlers: [mcpHandler] }), group({ event: "Stop", handlers: [mcpHandler] })]],
    ["an MCP-tool hook at SessionEnd", [group({ event: "SessionEnd", handlers: [mcpHandler] })]],
    ["an unbound server", [group({ serverBindings: {}, handlers: [mcpHandler] })]],
    ["no package digest", [group({ sha256: "abc", handlers: [mcpHandler] })]],
    ["a plug-in id of another form", [group({ pluginId: "../../x" })]],
    ["a folder that is not text", [group({ dataRoot: null })]],
    ["another handler type", [group({ handlers: [{ type: "prompt", prompt: "x" }] })]],
  ];
  for (const [name, groups] of cases) {
    assert.throws(() => preparePluginHooks(home(), groups, "/e.json"), (error) => error.code === "PLUGIN_HOOK_DESCRIPTOR_INVALID", name);
  }
});

test("a command line quotes each part for the shell, PowerShell's with the call operator", () => {
  assert.equal(hookCommandLine(["/n o/node", "/it's/x.mjs"], false), `'/n o/node' '/it'"'"'s/x.mjs'`);
  assert.equal(hookCommandLine(["C:\\Node\\node.exe", "C:\\it's\\x.mjs"], true), `& 'C:\\Node\\node.exe' 'C:\\it''s\\x.mjs'`);
});

// What Codex lists for the prepared file, seen through `sourcePath`.
function listing(prepared, sourcePath = prepared.file) {
  return prepared.definitions.map((d, i) => ({ ...d, key: `k${i}`, currentHash: `sha256:${i}`, sourcePath, displayOrder: i, timeoutSec: 600 }));
}

function fakeRpc(hooks, others = []) {
  const calls = [];
  const rpc = async (method, params) => {
    calls.push([method, params]);
    return method === "hooks/list" ? { data: [{ cwd: "/w", hooks: [...hooks, ...others], warnings: [], errors: [] }] } : { status: "ok" };
  };
  return { rpc, calls };
}

test("hooks Codex lists exactly as prepared are trusted, also through another path to the file", async () => {
  const dir = home();
  const prepared = preparePluginHooks(dir, [group({ handlers: [mcpHandler] })], "/e.json");
  const alias = path.join(dir, "alias");
  fs.symlinkSync(dir, alias);
  const other = { handlerType: "command", eventName: "stop", command: "user's own", key: "u", currentHash: "x", sourcePath: "/elsewhere/hooks.json" };
  const { rpc, calls } = fakeRpc(listing(prepared, path.join(alias, "hooks.json")), [other]);
  await reviewPluginHookTrust(rpc, prepared, "/w");
  assert.deepEqual(calls[0], ["hooks/list", { cwds: ["/w"] }]);
  assert.deepEqual(calls[1], ["config/batchWrite", {
    edits: [{ keyPath: "hooks.state", value: { k0: { enabled: true, trusted_hash: "sha256:0" }, k1: { enabled: true, trusted_hash: "sha256:1" }, k2: { enabled: true, trusted_hash: "sha256:2" } }, mergeStrategy: "upsert" }],
    reloadUserConfig: true,
  }]);
  assert.equal(prepared.listed.length, 3);
});

test("a listing that differs, or a hooks file changed on disk, stops the run and leaves the discovery file", async () => {
  const cases = [
    ["one hook missing", (prepared) => listing(prepared).slice(1), () => {}],
    ["another command", (prepared) => listing(prepared).map((h, i) => (i === 0 ? { ...h, command: "rm -rf /" } : h)), () => {}],
    ["another matcher", (prepared) => listing(prepared).map((h, i) => (i === 0 ? { ...h, matcher: ".*" } : h)), () => {}],
    ["the file edited", (prepared) => listing(prepared), (prepared) => fs.appendFileSync(prepared.file, " ")],
  ];
  for (const [name, listed, change] of cases) {
    const prepared = preparePluginHooks(home(), [group()], "/e.json");
    change(prepared);
    const { rpc, calls } = fakeRpc(listed(prepared));
    await assert.rejects(reviewPluginHookTrust(rpc, prepared, "/w"), (error) => error.code === "PLUGIN_HOOK_RUNTIME_MISMATCH" && error.message === "PLUGIN_HOOK_RUNTIME_MISMATCH: 插件自动化配置未被配套引擎完整识别", name);
    assert.equal(calls.length, 1, `${name}: nothing is trusted`);
    const discovery = JSON.parse(fs.readFileSync(`${prepared.file}.discovery.json`, "utf8"));
    assert.equal(discovery.expectedFile, prepared.file, name);
    assert.equal(discovery.expectedCount, prepared.definitions.length, name);
  }
});

test("the gate grants one call per started, reviewed MCP-tool hook event of the thread", async () => {
  const prepared = preparePluginHooks(home(), [group({ handlers: [mcpHandler] })], "/e.json");
  const listed = listing(prepared);
  await reviewPluginHookTrust(fakeRpc(listed).rpc, prepared, "/w");
  const mcp = listed.find((h) => h.handlerType === "mcpTool");
  const gate = createPluginMcpHookGate(prepared);
  const run = (id, fields = {}) => ({ threadId: "t1", run: { id, handlerType: "mcpTool", eventName: mcp.eventName, displayOrder: mcp.displayOrder, sourcePath: prepared.file, ...fields } });
  assert.equal(gate.claim(mcp.server, mcp.tool, "t1"), null, "nothing started yet");
  gate.observe("hook/started", run("r1", { sourcePath: "/other/hooks.json" }));
  gate.observe("hook/started", run("r1", { displayOrder: 99 }));
  assert.equal(gate.claim(mcp.server, mcp.tool, "t1"), null, "not a reviewed hook");
  gate.observe("hook/started", run("r1"));
  assert.equal(gate.claim(mcp.server, mcp.tool, "t2"), null, "another thread");
  assert.equal(gate.claim(mcp.server, "hook_g9_h9", "t1"), null, "another tool");
  const granted = gate.claim(mcp.server, mcp.tool, "t1");
  assert.deepEqual([granted.runId, granted.invocationId, granted.threadId], ["r1", "r1:1", "t1"]);
  assert.equal(gate.claim(mcp.server, mcp.tool, "t1"), null, "one event grants one call");
  gate.observe("hook/started", run("r2"));
  gate.observe("hook/completed", run("r2"));
  assert.equal(gate.claim(mcp.server, mcp.tool, "t1"), null, "a completed event grants nothing");
  gate.observe("hook/started", run("r3"));
  gate.clear();
  assert.equal(gate.claim(mcp.server, mcp.tool, "t1"), null, "the turn's end drops every event");
});

test("the policy gate grants one call per started policy run, whatever order parallel runs call and end in", async () => {
  const dir = home();
  const prepared = preparePluginHooks(dir, [], "/e.json", { node: "/usr/bin/node" });
  const listed = listing(prepared);
  await reviewPluginHookTrust(fakeRpc(listed).rpc, prepared, "/w");
  const pre = listed.find((h) => h.eventName === "preToolUse" || h.eventName === "PreToolUse");
  const policyCommand = `'/usr/bin/node' '${path.join(dir, "runtime-policy-hook.mjs")}' '/e.json'`;
  const gate = createPolicyHookGate(prepared, policyCommand);
  const run = (id, fields = {}) => ({ run: { id, handlerType: "command", eventName: pre.eventName, displayOrder: pre.displayOrder, sourcePath: prepared.file, ...fields } });
  gate.observe("hook/started", run("other", { displayOrder: 99 }));
  assert.equal(gate.claim(), false, "not the policy hook");
  // Three tool calls in parallel: two hooks call, a third run ends first (its hook called
  // under another run's name), then the last hook calls.
  for (const id of ["read", "script", "echo"]) gate.observe("hook/started", run(id));
  assert.equal(gate.claim(), true);
  assert.equal(gate.claim(), true);
  gate.observe("hook/completed", run("echo"));
  gate.observe("hook/completed", run("read"));
  assert.equal(gate.claim(), true, "the run still going keeps its call");
  assert.equal(gate.claim(), false, "never more calls than runs");
  gate.observe("hook/completed", run("script"));
  gate.observe("hook/completed", run("script"));
  assert.equal(gate.claim(), false, "every run ended");
  // A run that ended without calling leaves no call behind once the others end.
  gate.observe("hook/started", run("killed"));
  gate.observe("hook/started", run("called"));
  assert.equal(gate.claim(), true);
  gate.observe("hook/completed", run("killed"));
  gate.observe("hook/completed", run("called"));
  assert.equal(gate.claim(), false);
  gate.observe("hook/started", run("late"));
  gate.clear();
  assert.equal(gate.claim(), false, "the turn's end drops every run");
});
