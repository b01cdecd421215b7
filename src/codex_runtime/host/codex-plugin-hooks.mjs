// Plug-in hooks and the execution policy's hook: hooks.json and the descriptors written for
// Codex, the trust review against what Codex lists, and the gates that grant a hook's call only
// for a run of it that Codex reported.
import { createHash } from "node:crypto";
import fs from "node:fs";
import path from "node:path";

import { writeFileReplacing, writeFileUnlessSame } from "./codex-home.mjs";
import { codedError } from "./codex-messages.mjs";

const PLUGIN_ID = /^[A-Za-z0-9-]{36}$/;
// Codex evaluates the matcher (a regular expression it searches the tool name with) before and
// after every tool call, dynamic ones included: this form has no "." or negated class, which
// cost it ~0.6 ms a call. Any name beginning "mcp__", with or without a "functions" prefix, is
// an MCP tool, whatever follows (a server prefix included).
export const POLICY_HOOK_MATCHER =
  "^(?:functions[.:/])?(?:(?:exec_command|write_stdin|apply_patch|view_image|Bash|Read|Write|Edit|MultiEdit)$|mcp__)";
export const POLICY_ENDPOINT_FILE = "runtime-policy-endpoint.json";
const HOOK_DESCRIPTORS = "tellan-plugin-hooks";
export const sha256Hex = (text) => createHash("sha256").update(text).digest("hex");

function hookInvalid(detail) {
  return codedError("PLUGIN_HOOK_DESCRIPTOR_INVALID", `PLUGIN_HOOK_DESCRIPTOR_INVALID: ${detail}`);
}

// One hook command line: each part quoted for the shell Codex runs hooks through.
export function hookCommandLine(parts, windows = process.platform === "win32") {
  if (windows) return `& ${parts.map((part) => `'${String(part).replaceAll("'", "''")}'`).join(" ")}`;
  return parts.map((part) => `'${String(part).replaceAll("'", `'"'"'`)}'`).join(" ");
}

// A path as Codex may report it: real where it exists, without the long-path prefix.
export function canonicalPath(file, windows = process.platform === "win32") {
  let out;
  try {
    out = fs.realpathSync(file);
  } catch {
    out = path.resolve(String(file ?? ""));
  }
  if (out.startsWith("\\\\?\\")) out = out.slice(4);
  return windows ? out.toLowerCase() : out;
}

const lowerFirst = (text) => text.charAt(0).toLowerCase() + text.slice(1);

// Writes hooks.json (the policy hook first before and after every built-in tool, then the
// plug-ins' groups) and the command hooks' descriptors.
export function preparePluginHooks(home, groups, runtimeHook, { node = process.execPath, windows = process.platform === "win32" } = {}) {
  const folder = path.join(home, HOOK_DESCRIPTORS);
  fs.mkdirSync(folder, { recursive: true, mode: 0o700 });
  const hooks = {};
  const definitions = [];
  const proxies = {};
  const commands = new Set();
  (Array.isArray(groups) ? groups : []).forEach((group, position) => {
    if (!PLUGIN_ID.test(group?.pluginId ?? "") || typeof group.packageRoot !== "string" || typeof group.dataRoot !== "string") {
      throw hookInvalid("plug-in id or folders");
    }
    if (typeof group.event !== "string" || group.event === "" || !Array.isArray(group.handlers)) throw hookInvalid("event");
    const matcher = typeof group.matcher === "string" ? group.matcher : null;
    const handlers = group.handlers.map((handler, index) => {
      const statusMessage = `${group.pluginName ?? ""} · ${handler?.statusMessage || group.event}`;
      if (handler?.type === "mcp_tool") {
        const connectorId = group.serverBindings?.[handler.server];
        if (!/^[0-9a-f]{64}$/.test(group.sha256 ?? "") || !Number.isSafeInteger(group.groupIndex) || typeof connectorId !== "string" || group.event === "SessionEnd") {
          throw hookInvalid("MCP tool hook");
        }
        const alias = `tellan_hook_${group.pluginId.replaceAll("-", "")}`;
        const tool = `hook_g${group.groupIndex}_h${index}`;
        proxies[alias] ??= {};
        if (proxies[alias][tool]) throw hookInvalid("two handlers share one proxy tool");
        proxies[alias][tool] = { pluginId: group.pluginId, sha256: group.sha256, groupIndex: group.groupIndex, handlerIndex: index, connectorId };
        definitions.push({ handlerType: "mcpTool", eventName: lowerFirst(group.event), matcher, server: alias, tool });
        return { ...handler, server: alias, tool, statusMessage };
      }
      if (handler?.type === "command") {
        const descriptor = path.join(folder, `${group.pluginId}-${position}-${index}.json`);
        writeFileUnlessSame(descriptor, JSON.stringify({ packageRoot: group.packageRoot, dataRoot: group.dataRoot, handler }));
        const command = hookCommandLine([node, path.join(home, "plugin-hook-runner.mjs"), descriptor], windows);
        commands.add(command);
        definitions.push({ handlerType: "command", eventName: lowerFirst(group.event), matcher, command });
        const { command_windows: _, ...rest } = handler;
        return { ...rest, command, commandWindows: command, statusMessage };
      }
      throw hookInvalid("handler type");
    });
    (hooks[group.event] ??= []).push({ ...(matcher !== null ? { matcher } : {}), hooks: handlers });
  });
  const policyCommand = hookCommandLine([node, path.join(home, "runtime-policy-hook.mjs"), runtimeHook], windows);
  commands.add(policyCommand);
  for (const event of ["PreToolUse", "PostToolUse"]) {
    const handler = { type: "command", command: policyCommand, commandWindows: policyCommand, timeout: 10, statusMessage: "Tellan execution policy" };
    hooks[event] = [{ matcher: POLICY_HOOK_MATCHER, hooks: [handler] }, ...(hooks[event] ?? [])];
    definitions.push({ handlerType: "command", eventName: lowerFirst(event), matcher: POLICY_HOOK_MATCHER, command: policyCommand });
  }
  const file = path.join(home, "hooks.json");
  const text = JSON.stringify({ hooks });
  writeFileUnlessSame(file, text);
  return { file, commands, definitions, proxies, policyCommand, sha256: sha256Hex(text), listed: [] };
}

function hookIdentity(hook) {
  const command = hook.handlerType === "command";
  return JSON.stringify([hook.handlerType, hook.eventName, hook.matcher ?? null, command ? hook.command : hook.server, command ? null : hook.tool]);
}

// Codex must list exactly the prepared hooks from the prepared file; then they are trusted.
export async function reviewPluginHookTrust(rpc, prepared, workspace) {
  if (!prepared?.definitions?.length) return;
  const answered = await rpc("hooks/list", { cwds: [workspace] });
  const target = canonicalPath(prepared.file);
  const listed = (answered?.data ?? []).flatMap((entry) => entry?.hooks ?? []).filter((hook) => canonicalPath(hook?.sourcePath) === target);
  const expected = prepared.definitions.map(hookIdentity).sort();
  const actual = listed.map(hookIdentity).sort();
  let onDisk = null;
  try {
    onDisk = sha256Hex(fs.readFileSync(prepared.file, "utf8"));
  } catch {}
  if (onDisk !== prepared.sha256 || expected.length !== actual.length || expected.some((identity, i) => identity !== actual[i])) {
    const discovery = { expectedFile: prepared.file, expectedCount: expected.length, matchedCount: listed.length, expected: prepared.definitions, actual: listed };
    writeFileReplacing(`${prepared.file}.discovery.json`, JSON.stringify(discovery, null, 2));
    throw codedError("PLUGIN_HOOK_RUNTIME_MISMATCH", "PLUGIN_HOOK_RUNTIME_MISMATCH: 插件自动化配置未被配套引擎完整识别");
  }
  const value = Object.fromEntries(listed.map((hook) => [hook.key, { enabled: true, trusted_hash: hook.currentHash }]));
  await rpc("config/batchWrite", { edits: [{ keyPath: "hooks.state", value, mergeStrategy: "upsert" }], reloadUserConfig: true });
  prepared.listed = listed;
}

// Grants one proxy call per reviewed MCP-tool hook event that Codex actually started.
export function createPluginMcpHookGate(prepared) {
  const active = new Map();
  let counter = 0;
  const ours = (run) => run?.handlerType === "mcpTool" && prepared?.file && canonicalPath(run.sourcePath) === canonicalPath(prepared.file);
  return {
    observe(method, params) {
      const run = params?.run;
      if (!ours(run)) return;
      if (method === "hook/started") {
        const hook = prepared.listed.find((h) => h.handlerType === "mcpTool" && h.displayOrder === run.displayOrder && h.eventName === run.eventName);
        if (hook) active.set(run.id, { hook, runId: run.id, invocationId: `${run.id}:${++counter}`, threadId: params.threadId, claimed: false });
      } else if (method === "hook/completed") {
        active.delete(run.id);
      }
    },
    claim(server, tool, threadId) {
      for (const entry of active.values()) {
        if (!entry.claimed && entry.hook.server === server && entry.hook.tool === tool && entry.threadId === threadId) {
          entry.claimed = true;
          return entry;
        }
      }
      return null;
    },
    clear() {
      active.clear();
    },
  };
}

// Grants one policy call per run of the policy hook that Codex reported started: the
// policy hook is the first command hook of "PreToolUse" and "PostToolUse" in the prepared
// file, as Codex listed it.
export function createPolicyHookGate(prepared, policyCommand) {
  const policyHook = (run) =>
    run?.handlerType === "command" &&
    prepared?.file &&
    canonicalPath(run.sourcePath) === canonicalPath(prepared.file) &&
    (prepared.listed ?? []).some((h) => h.handlerType === "command" && h.command === policyCommand && h.eventName === run.eventName && h.displayOrder === run.displayOrder);
  // Runs of parallel tool calls overlap, and a call does not say which run it is: the runs
  // are counted, so a run that ends never takes away a call still owed to another.
  const active = new Set();
  let claims = 0;
  return {
    observe(method, params) {
      const run = params?.run;
      if (!policyHook(run)) return;
      if (method === "hook/started") active.add(run.id);
      else if (method === "hook/completed" && active.delete(run.id) && claims > 0) claims -= 1;
    },
    claim() {
      if (claims >= active.size) return false;
      claims += 1;
      return true;
    },
    clear() {
      active.clear();
      claims = 0;
    },
  };
}
