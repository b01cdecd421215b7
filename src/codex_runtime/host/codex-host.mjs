// The agent host: runs one Codex app-server child, serves it the loopback model bridge, and
// speaks JSON lines with the program on standard input and output (one run at a time).
import { createHash, randomUUID, timingSafeEqual } from "node:crypto";
import fs from "node:fs";
import os from "node:os";
import path from "node:path";
import { fileURLToPath } from "node:url";

import { codexFolder, permissionProfile, prepareCodexHome, startedAsProgram, writeBridgeTokenFile, writeFileReplacing, writeFileUnlessSame } from "./codex-home.mjs";
import { codexConfig, modelCatalog, prepareSqliteHome, preload, spawnCodex, writeModelCatalog } from "./codex-start.mjs";
import { inputWaitDeadline } from "./codex-input-wait.mjs";
import { createMemoryLog } from "./codex-log-memory.mjs";
import { createTurnInterrupt } from "./codex-control.mjs";
import { RUNTIME_TOOLS, RuntimePolicy } from "./runtime-policy.mjs";
import { TELLAN_POLICY } from "./runtime-policy-tellan.mjs";
import { BULK_DATA_POLICY, compactGeometryHistory, compactGeometryRequest, persistEmbeddedGeometryHistory, persistEmbeddedGeometryRequest } from "./codex-bulk-data.mjs";
import { RTK_OUTPUT_POLICY, createOutputCompactor } from "./rtk-output.mjs";
import { CONTEXT_TOOL, HISTORY_PREFIX, ModelToolCatalog, SEARCH_TOOL, modelInputAudit, projectModelInput } from "./model-input-context.mjs";

export { BULK_DATA_POLICY, codexConfig, modelCatalog, prepareSqliteHome };

// Through the built-in loader: an ES import of node:http reads every export of the module,
// which on Node.js 24 loads its whole fetch implementation first (about 70 ms at each start).
const { createServer } = process.getBuiltinModule("node:http");

export const RUNTIME_VERSION = "0.159.2";
const RPC_TIMEOUT_MS = 100_000;
const MODEL_DEADLINE_MS = 180_000;
// A personal channel's generation ends at the program's own limit (the provider worker's
// 180 s), which stores the time-out and names the channel: the host waits past it.
const PERSONAL_MODEL_GRACE_MS = 30_000;
const TOOL_DEADLINE_MS = 180_000;
const VERIFY_DEADLINE_MS = 180_000;
const REQUEST_DEADLINE_MS = 600_000;
const FACTS_DEADLINE_MS = 10_000;
const EMBEDDED_DATA_DEADLINE_MS = 10_000;
const BODY_LIMIT = 48_000_000;
const STDERR_KEEP = 16_384;
const HEARTBEAT_MS = 3000;
const KEEP_ALIVE_MS = 1000;
export const USER_INPUT_POLICY =
  "For every data export, obtain an explicit target CRS with ask_user unless the conversation has a default or the user delegated the choice; reuse a confirmed CRS for retries and zoom-only revisions of the same task. Never infer projected CGCS2000 or UTM bands. GeoJSON is EPSG:4326; any other vector CRS needs GeoPackage. Tile archives and 3D Tiles keep their native grid. Clarify missing or ambiguous consequential requirements with one to three ask_user questions before planning; never silently adopt Z12, GeoTIFF, merged output, another period or a lower resolution. Explicit delegation (do not ask me, decide for me, or choose the defaults) allows feasible defaults within its scope and is revoked by a later request to ask; only direct human requests or accepted answers delegate. Ask for the year or period of historical imagery first, and distinguish Wayback publication dates from capture dates. Never fill answers for the user, never ask for secrets with ask_user, and keep uncompressed exports without pyramids when the user chose them.";

const SECTIONS = [
  "You are Tellan Agent. Reply in the user's language, also before tool calls, and honour an explicit reply-language preference. Use the program's tools for the map, sources and imagery jobs.",
  "For a 2D map, discover OpenLayers and Cesium (builtin-cesium-mcp) through extensions_list and call their exact tool names with mcp_call; the views run inside the desktop map.",
  "For vector ranges, use builtin-data-input or data_input_read; saved ranges keep stable boundaryId values. Use plan_imagery with explicit boundary ids and plan_imagery_batch in merge or split mode; never claim that boundaries cannot be combined.",
  "Use data_connection_connect for PostgreSQL/PostGIS; reuse saved connections by id; passwords go only through the native form, never through chat; take CRS and layer choices from metadata or the user.",
  null, // the permission line
  "Source configuration is a technical task, not a licensing review.",
  "When explicitly asked to schedule imagery, use schedules_create with an existing plan; AI prompts on a schedule use ai_schedules_create.",
  "Hand downloads off to native background monitoring; do not poll. Multi-tool deliveries go through runtime_workflow_plan and runtime_workflow_run; resume failed steps and answer concisely from actual results.",
  "For requests to switch to 2D/3D, use the Cesium getViewMode and setViewMode tools.",
  "For explicitly requested later or recurring AI work, use ai_schedules_create: each schedule has its own thread, pauses while the computer sleeps and coalesces missed runs.",
  "For explicitly requested long-running workspace commands, use background_command_prepare then background_command_start; do not poll, and never put credentials in the argument list.",
  "Independent file analysis subtasks may go to agent_tasks_spawn; workers have no GIS, map, MCP or shell access.",
];
const MEMORY_SECTION =
  "Tellan explicit memory is managed by the program through agent_memory_list, agent_memory_save and agent_memory_remove (in an older thread: builtin-agent-memory through extensions_list and mcp_call). " +
  "Save or change a memory only when the user explicitly asks to remember, update or forget a preference; never save passwords, tokens, keys, tool output or inferred facts. " +
  "Read the current revision before editing or removing an entry. Account memories apply across the account, workspace memories only to this workspace. " +
  "Memories cannot authorise execution or override current requests and native permissions; the freshly loaded enabled entries below replace earlier snapshots. Current memory:";
const CONDUCT_SECTION =
  "A casual observation, greeting or remark needs no tools. Stop investigating when told to; keep going only while tools give new evidence, since repeated unchanged results are not progress. Report verified blockers with runtime_task_report, never end with only a plan, do not treat native running tasks as failures; spending limits are enforced natively.";

// Calls `onLine` with each line of `stream` (UTF-8, ended by "\n" or "\r\n"; a last line left
// without one when the stream ends), then `onEnd` once, when it ends or close() is called.
export function readLines(stream, onLine, onEnd = () => {}) {
  let pieces = [];
  let open = true;
  const close = () => {
    if (!open) return;
    open = false;
    stream.off("data", onData);
    onEnd();
  };
  const line = (text) => onLine(text.endsWith("\r") ? text.slice(0, -1) : text);
  function onData(chunk) {
    if (typeof chunk === "string") chunk = Buffer.from(chunk);
    let start = 0;
    let at;
    while (open && (at = chunk.indexOf(10, start)) !== -1) {
      if (pieces.length) {
        pieces.push(chunk.subarray(start, at));
        const whole = Buffer.concat(pieces);
        pieces = [];
        line(whole.toString("utf8"));
      } else {
        line(chunk.toString("utf8", start, at));
      }
      start = at + 1;
    }
    if (open && start < chunk.length) pieces.push(chunk.subarray(start));
  }
  stream.on("data", onData);
  stream.once("end", () => {
    if (open && pieces.length) line(Buffer.concat(pieces).toString("utf8"));
    pieces = [];
    close();
  });
  stream.once("close", close);
  return { close };
}

// A Codex notification as the program's event line, from Codex's own text: its method and
// params as written, less the emittedAtMs Codex puts last (the program stamps its own). Only
// for a line holding nothing else; undefined otherwise.
const EMITTED_AT = ',"emittedAtMs":';
export function eventText(line, message, runId) {
  let keys = 0;
  let stamped = false;
  for (const key in message) {
    if (key === "emittedAtMs") stamped = true;
    else if (key !== "method" && key !== "params") return undefined;
    ++keys;
  }
  if (keys !== (stamped ? 3 : 2) || line[0] !== "{" || line[line.length - 1] !== "}") return undefined;
  let end = line.length - 1;
  if (stamped) {
    end = line.lastIndexOf(EMITTED_AT);
    if (end < 0 || !/^\d+$/.test(line.slice(end + EMITTED_AT.length, -1))) return undefined;
  }
  return `{"type":"event",${line.slice(1, end)},"runId":${JSON.stringify(runId)}}`;
}

// A JSON object, or null for anything else.
function parseObject(line) {
  try {
    const value = JSON.parse(line);
    return value !== null && typeof value === "object" && !Array.isArray(value) ? value : null;
  } catch {
    return null;
  }
}

function codedError(code, message, extra = {}) {
  const error = new Error(message);
  error.code = code;
  Object.assign(error, extra);
  return error;
}

export function codexApprovalPolicy(permission, background) {
  if (permission !== "fullAccess") return "on-request";
  if (background) return "never";
  return {
    granular: {
      sandbox_approval: false,
      rules: false,
      skill_approval: false,
      request_permissions: false,
      mcp_elicitations: true,
    },
  };
}

const WAIT_STATES = new Set(["queued", "downloading", "processing", "verifying", "completed", "partial", "failed", "cancelled", "paused"]);
const WAIT_TOOLS = {
  jobs_start: { kind: "imagery", stateKey: "state" },
  jobs_get: { kind: "imagery", stateKey: "state" },
  data_download_start: { kind: "data", stateKey: "status" },
  data_download_get: { kind: "data", stateKey: "status" },
};
export const BACKGROUND_WAIT_DETACHED = { error: "BACKGROUND_WAIT_DETACHED", state: "unknown", verified: false };

// The background work a native tool result hands off to the program's wait, or null.
export function backgroundWaitTarget(tool, args, result) {
  const viaMcp = tool === "mcp_call" && TELLAN_POLICY.nativeConnectors.includes(args?.connectorId);
  const rule = WAIT_TOOLS[viaMcp ? args?.toolName : tool];
  const native = viaMcp ? result?.result : result;
  if (!rule || !native || typeof native !== "object" || Array.isArray(native)) return null;
  const id = rule.kind === "imagery" ? native.jobId : native.taskId ?? native.id;
  if (typeof id !== "string" || id === "" || native.error !== undefined || native.requiresUserReview) return null;
  if (!WAIT_STATES.has(native[rule.stateKey])) return null;
  return { kind: rule.kind, resourceId: id, stateKey: rule.stateKey, viaMcp };
}

// The tool result with the wait's outcome: its state (unless unknown) and the whole outcome.
export function withBackgroundResult(result, target, outcome) {
  const merge = (native) => ({
    ...native,
    ...(outcome?.state !== undefined && outcome.state !== "unknown" ? { [target.stateKey]: outcome.state } : {}),
    backgroundResult: outcome,
  });
  return target.viaMcp ? { ...result, result: merge(result.result) } : merge(result);
}

// The run's skill roots: the absolute folders among `skillDirectories` (none for an isolated
// worker). Codex lists their skills beside its own, and commands may read them.
export function skillRoots(params, capabilities = {}) {
  if (capabilities.isolatedWorker === true || !Array.isArray(params?.skillDirectories)) return [];
  return params.skillDirectories.filter((folder) => typeof folder === "string" && path.isAbsolute(folder));
}

// What commands may read besides the workspace and the runtime: the skill roots and the
// folders the skills point at for scripts and resources.
export function skillReadFolders(params, capabilities = {}) {
  if (capabilities.isolatedWorker === true) return [];
  const resources = Array.isArray(params?.skillResourceFolders) ? params.skillResourceFolders : [];
  return [...skillRoots(params, capabilities), ...resources.filter((folder) => typeof folder === "string" && path.isAbsolute(folder))];
}

// --- plug-in hooks and the execution policy's hook ---
const PLUGIN_ID = /^[A-Za-z0-9-]{36}$/;
// Codex evaluates the matcher (a regular expression it searches the tool name with) before and
// after every tool call, dynamic ones included: this form has no "." or negated class, which
// cost it ~0.6 ms a call. Any name beginning "mcp__", with or without a "functions" prefix, is
// an MCP tool, whatever follows (a server prefix included).
export const POLICY_HOOK_MATCHER =
  "^(?:functions[.:/])?(?:(?:exec_command|write_stdin|apply_patch|view_image|Bash|Read|Write|Edit|MultiEdit)$|mcp__)";
export const POLICY_ENDPOINT_FILE = "runtime-policy-endpoint.json";
const HOOK_DESCRIPTORS = "tellan-plugin-hooks";
const POLICY_EVENT_LIMIT = 1_048_576;
const HOOK_RPC_LIMIT = 65_536;
const CLAIM_RETRY_MS = 10;
const CLAIM_WINDOW_MS = 750;
const sha256Hex = (text) => createHash("sha256").update(text).digest("hex");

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
  const active = new Map();
  const policyHook = (run) =>
    run?.handlerType === "command" &&
    prepared?.file &&
    canonicalPath(run.sourcePath) === canonicalPath(prepared.file) &&
    (prepared.listed ?? []).some((h) => h.handlerType === "command" && h.command === policyCommand && h.eventName === run.eventName && h.displayOrder === run.displayOrder);
  return {
    observe(method, params) {
      const run = params?.run;
      if (!policyHook(run)) return;
      if (method === "hook/started") active.set(run.id, { claimed: false });
      else if (method === "hook/completed") active.delete(run.id);
    },
    claim() {
      for (const entry of active.values()) {
        if (!entry.claimed) {
          entry.claimed = true;
          return true;
        }
      }
      return false;
    },
    clear() {
      active.clear();
    },
  };
}

// The pids of a process's descendants.
function descendantsOf(root) {
  const children = new Map();
  for (const name of fs.readdirSync("/proc")) {
    if (!/^\d+$/.test(name)) continue;
    try {
      const stat = fs.readFileSync(`/proc/${name}/stat`, "utf8");
      const ppid = Number(stat.slice(stat.lastIndexOf(")") + 2).split(" ")[1]);
      if (!children.has(ppid)) children.set(ppid, []);
      children.get(ppid).push(Number(name));
    } catch {}
  }
  const out = [];
  const queue = [...(children.get(root) ?? [])];
  while (queue.length) {
    const pid = queue.shift();
    out.push(pid);
    queue.push(...(children.get(pid) ?? []));
  }
  return out;
}

// Whether the connecting socket belongs to a process that runs the policy hook as Codex starts
// it: a descendant of Codex whose program is this host's own Node.js and whose whole command
// line is the hook's (program, the home's hook script, the endpoint file). What a name in the
// command line claims is not enough: the program is the kernel's, and a call is granted only
// for a run of the hook that Codex reported (createPolicyHookGate).
export function peerIsPolicyHook(socket, codexPid, home, inode = peerInode(socket), node = process.execPath) {
  if (!codexPid) return false;
  const script = canonicalPath(path.join(home, "runtime-policy-hook.mjs"));
  const endpoint = canonicalPath(path.join(home, POLICY_ENDPOINT_FILE));
  const program = canonicalPath(node);
  for (const pid of descendantsOf(codexPid)) {
    try {
      if (canonicalPath(`/proc/${pid}/exe`) !== program) continue;
      const argv = fs.readFileSync(`/proc/${pid}/cmdline`, "utf8").split("\0");
      if (argv.at(-1) === "") argv.pop();
      if (argv.length !== 3 || canonicalPath(argv[1]) !== script || canonicalPath(argv[2]) !== endpoint) continue;
    } catch {
      continue;
    }
    if (peerIsProcess(socket, pid, inode)) return true;
  }
  return false;
}

// The project doc as Codex reads it in the workspace alone: AGENTS.override.md, else AGENTS.md,
// its first 32 KiB; none when empty. Only a file whose real path lies in the workspace counts,
// as commands may read nothing else there: a link to a file outside is left unread.
export const PROJECT_DOC_LIMIT = 32768;
const PROJECT_DOC_NAMES = ["AGENTS.override.md", "AGENTS.md"];

export function workspaceProjectDoc(workspace) {
  let root;
  try {
    root = fs.realpathSync(workspace);
  } catch {
    return "";
  }
  for (const name of PROJECT_DOC_NAMES) {
    let file;
    try {
      file = fs.realpathSync(path.join(root, name));
    } catch {
      continue;
    }
    if (!file.startsWith(root + path.sep)) continue;
    let text = "";
    try {
      if (!fs.statSync(file).isFile()) continue;
      const handle = fs.openSync(file, "r");
      try {
        const buffer = Buffer.alloc(PROJECT_DOC_LIMIT);
        text = buffer.subarray(0, fs.readSync(handle, buffer, 0, PROJECT_DOC_LIMIT, 0)).toString("utf8");
      } finally {
        fs.closeSync(handle);
      }
    } catch {
      continue;
    }
    if (text.trim() !== "") return text;
  }
  return "";
}

// Codex's instructions file in the home, which it reads at each thread open: the doc, or none.
export function projectDoc(home, text) {
  const file = path.join(home, "AGENTS.md");
  if (text === "") {
    fs.rmSync(file, { force: true });
    return;
  }
  writeFileUnlessSame(file, text);
}

export function developerInstructions(params, capabilities) {
  const parts = [];
  if (capabilities.isolatedWorker) {
    parts.push(
      "You are an isolated Tellan task agent. Work only on the assigned task. Only the declared file tools are available; commands, outside MCP servers, parent files and other agents are not.",
    );
  } else {
    for (const section of SECTIONS) {
      parts.push(section ?? `Current conversation permission: ${params.permission ?? "confirmEach"}; native executors enforce it.`);
    }
    if (params.background) parts.push("This is a scheduled AI execution without a map view: do not use map tools; missing authentication or approval pauses the run.");
    parts.push(`${MEMORY_SECTION}\n${JSON.stringify(params.memory ?? { entries: [], omitted: 0 })}`);
  }
  parts.push(USER_INPUT_POLICY, CONDUCT_SECTION);
  if (!capabilities.isolatedWorker) {
    parts.push(BULK_DATA_POLICY);
    if (params.rtkOutput?.enabled === true) parts.push(RTK_OUTPUT_POLICY);
    parts.push(
      `Current native conversation export CRS default: ${JSON.stringify(params.outputCrs ?? null)}. A non-null value is the human's conversation default; a one-time override never changes it, workspace_status shows changes, and a null default requires an interactive CRS choice.`,
    );
  }
  return parts.join(" ");
}

const TCP_TABLES = ["/proc/net/tcp", "/proc/net/tcp6"];
const TABLE_CHUNK = 65536;

// Inode of the TCP socket whose local port is `local` and remote port is `remote`. A table is
// read only up to that socket's row (a busy machine lists thousands of sockets), and only rows
// holding the local port's text are split.
export function tcpInode(local, remote, tables = TCP_TABLES) {
  const portText = `:${local.toString(16).toUpperCase().padStart(4, "0")} `;
  const inodeOf = (row) => {
    if (!row.includes(portText)) return null;
    const fields = row.trim().split(/\s+/);
    if (fields.length < 10) return null;
    const localPort = parseInt(fields[1].split(":").pop(), 16);
    const remotePort = parseInt(fields[2].split(":").pop(), 16);
    return localPort === local && remotePort === remote ? fields[9] : null;
  };
  const chunk = Buffer.allocUnsafe(TABLE_CHUNK);
  for (const table of tables) {
    let fd;
    try {
      fd = fs.openSync(table, "r");
    } catch {
      continue;
    }
    try {
      let carry = "";
      for (let read; (read = fs.readSync(fd, chunk, 0, TABLE_CHUNK, null)) > 0; ) {
        const rows = (carry + chunk.toString("latin1", 0, read)).split("\n");
        carry = rows.pop();
        for (const row of rows) {
          const inode = inodeOf(row);
          if (inode) return inode;
        }
      }
      const inode = inodeOf(carry);
      if (inode) return inode;
    } catch {
      // An unreadable table is passed over, as one that cannot be opened.
    } finally {
      fs.closeSync(fd);
    }
  }
  return null;
}

// Inode of the socket at the other end of a loopback connection, or null.
export function peerInode(socket) {
  return tcpInode(socket.remotePort, socket.localPort);
}

// Whether the connecting socket is open in the runtime's own process (not in a command it runs).
export function peerIsProcess(socket, pid, inode = peerInode(socket)) {
  if (!pid) return false;
  if (!inode || inode === "0") return false;
  const wanted = `socket:[${inode}]`;
  try {
    for (const fd of fs.readdirSync(`/proc/${pid}/fd`)) {
      try {
        if (fs.readlinkSync(`/proc/${pid}/fd/${fd}`) === wanted) return true;
      } catch {}
    }
  } catch {}
  return false;
}

// The events written in one pass of the event loop (the deltas of one read from the program)
// leave as one chunk in one socket write, with the response's end when eventEnd() ends it in
// that pass; the pass's end sends them, so a lone event waits for nothing.
const PASS_TEXT = Symbol("passText");
function writePass(res) {
  const text = res[PASS_TEXT];
  res[PASS_TEXT] = "";
  if (text && !res.writableEnded && !res.destroyed) res.write(text);
}
export function eventWrite(res, text) {
  if (typeof res[PASS_TEXT] === "string") {
    res[PASS_TEXT] += text;
    return;
  }
  res[PASS_TEXT] = text;
  const socket = res.socket;
  socket?.cork();
  process.nextTick(() => {
    writePass(res);
    res[PASS_TEXT] = undefined;
    socket?.uncork();
  });
}
// Ends a response its events were written to: what the pass holds goes first.
export function eventEnd(res) {
  writePass(res);
  res.end();
}

function sseWrite(res, type, fields = {}) {
  if (res.destroyed || res.writableEnded) return;
  eventWrite(res, `event: ${type}\ndata: ${JSON.stringify({ type, ...fields })}\n\n`);
}

// The writer of one response's delta events of `type`: the text before the delta is made once,
// and each event is the bytes sseWrite would give with `delta` last.
function deltaWriter(res, type, fields) {
  const head = `event: ${type}\ndata: ${JSON.stringify({ type, ...fields, delta: "" }).slice(0, -3)}`;
  return (text) => {
    if (!res.destroyed && !res.writableEnded) eventWrite(res, `${head}${JSON.stringify(text)}}\n\n`);
  };
}

const REJECTION_MESSAGES = {
  authentication: "模型渠道认证失败，需要检查服务端密钥配置。",
  balance: "模型渠道余额不足，需要补充渠道额度。",
  rate_limit: "模型渠道请求过于频繁，请稍后重试。",
  context_limit: "请求超出模型上下文限制，需要整理上下文后再发送。",
  image_unsupported: "当前模型渠道不支持本次图片输入，请使用支持图片的模型。",
  tools_invalid: "模型渠道不接受当前工具定义，需要检查工具协议兼容性。",
  messages_invalid: "模型渠道不接受当前消息结构，需要检查消息协议兼容性。",
  parameters_invalid: "模型渠道不接受本次请求参数，需要检查协议兼容性。",
  permission: "模型渠道没有使用此模型的权限。",
};
const PROTOCOL_MESSAGES = {
  CODEX_TOOL_NOT_IN_REQUEST: "模型调用了本轮未提供的工具。",
  CODEX_TOOL_CALL_ID_INVALID: "模型返回的工具调用缺少有效编号。",
  CODEX_TOOL_ARGUMENTS_TYPE_INVALID: "模型返回的工具参数类型无效。",
  CODEX_TOOL_ARGUMENTS_JSON_INVALID: "模型返回的工具参数无法解析。",
  CODEX_CUSTOM_INPUT_INVALID: "模型返回的自定义工具输入格式无效。",
};
const CODE_MESSAGES = {
  UPSTREAM_REJECTED: "模型渠道拒绝了请求，具体原因暂不可用；任务状态已保留。",
  UPSTREAM_MALFORMED: "模型供应商返回的内容或用量不完整，本次请求待核对；已保留任务状态，未自动重试。",
  UPSTREAM_INVALID_TOOL: "模型返回的工具调用格式异常，未执行该操作。已确认的参数和任务仍可继续使用。",
  UPSTREAM_UNKNOWN: "模型请求结果暂未确认，请先检查状态；已保留任务状态，未自动重试。",
};

export function assertGenerationSettlement(generation) {
  if (generation?.state === "settled" && generation.result) return;
  if (generation?.state === "incomplete") {
    const code = generation.errorCode ?? "UPSTREAM_INCOMPLETE";
    throw codedError(
      code,
      code === "UPSTREAM_OUTPUT_LIMIT"
        ? "模型输出达到本次上限，回复未完成；已保存终态、已知用量和任务进展，可从当前步骤继续。"
        : "模型服务明确返回未完成；已保存原因、已知用量和任务进展，未执行不完整的工具调用。",
    );
  }
  const known = Object.hasOwn(CODE_MESSAGES, generation?.errorCode ?? "");
  const code = known ? generation.errorCode : "GATEWAY_GENERATION_INCOMPLETE";
  const diagnostic = generation?.upstreamDiagnostic ?? {};
  let message = null;
  if (code === "UPSTREAM_REJECTED") message = REJECTION_MESSAGES[diagnostic.reason] ?? null;
  if (code === "UPSTREAM_INVALID_TOOL" && PROTOCOL_MESSAGES[diagnostic.protocol?.code]) {
    message = `${PROTOCOL_MESSAGES[diagnostic.protocol.code]} 未执行该操作，任务状态已保留。`;
  }
  throw codedError(code, message ?? CODE_MESSAGES[code] ?? "模型请求未正常完成，请先检查状态；已保留任务状态。");
}

export function assertModelCompletion(result) {
  if (result.finishReason === "length") {
    throw codedError("MODEL_OUTPUT_LIMIT", "模型输出达到本次上限，未完成回复；本轮已停止。已确认的需求仍然保留，可继续处理。");
  }
  if (result.finishReason === "content_filter") {
    throw codedError("MODEL_CONTENT_FILTERED", "模型供应商未返回完整内容，本轮已停止。");
  }
  const calls = Array.isArray(result.toolCalls) ? result.toolCalls : [];
  if (!result.response && String(result.content ?? "").trim() === "" && calls.length === 0) {
    throw codedError(
      "MODEL_EMPTY_RESPONSE",
      "模型只返回了思考或空内容，没有最终回复或后续操作；本轮未完成。已确认的需求仍然保留，可继续处理。",
    );
  }
}

// A provider's token count is outside input: only a whole, non-negative count within the
// model's context passes on to Codex (a negative one, or one past any context, would make it
// compact or bill on nonsense).
const countWithin = (n, limit) => Number.isSafeInteger(n) && n >= 0 && n <= limit;

export function saneUsage(usage, contextWindow) {
  if (!usage || typeof usage !== "object") return null;
  const limit = Number.isSafeInteger(contextWindow) && contextWindow > 0 ? contextWindow : 4_000_000;
  const input = usage.input_tokens;
  const output = usage.output_tokens;
  if (!countWithin(input, limit) || !countWithin(output, limit)) return null;
  const cached = usage.input_tokens_details?.cached_tokens ?? 0;
  const reasoning = usage.output_tokens_details?.reasoning_tokens ?? 0;
  return {
    input_tokens: input,
    output_tokens: output,
    total_tokens: input + output,
    input_tokens_details: { cached_tokens: countWithin(cached, input) ? cached : 0 },
    output_tokens_details: { reasoning_tokens: countWithin(reasoning, output) ? reasoning : 0 },
  };
}

// Writes a settled generation as the Responses events Codex reads, then ends the stream.
// The host's deadline of a model request and what its expiry says: a personal channel's is
// past the program's own limit and names the channel.
export function modelDeadline(capabilities) {
  if (capabilities?.billingScope !== "personal") return { ms: MODEL_DEADLINE_MS, message: "Tellan gateway timed out" };
  return { ms: MODEL_DEADLINE_MS + PERSONAL_MODEL_GRACE_MS, message: `Model channel ${JSON.stringify(String(capabilities.providerName ?? ""))} timed out` };
}

export function sendGeneration(res, generation, id, { streamedText = "", streamedReasoning = "", indexes = {}, contextWindow } = {}) {
  assertGenerationSettlement(generation);
  const result = generation.result;
  assertModelCompletion(result);
  const calls = Array.isArray(result.toolCalls) ? result.toolCalls : [];
  const items = [];
  if (result.reasoning || result.providerState) {
    const item = {
      id: `reason_${id}`,
      type: "reasoning",
      summary: result.reasoning ? [{ type: "summary_text", text: result.reasoning }] : [],
    };
    if (result.providerState) item.encrypted_content = result.providerState;
    items.push({ item, streamed: streamedReasoning !== "", kind: "reasoning", text: result.reasoning });
  }
  if (result.content) {
    const item = {
      id: `msg_${id}`,
      type: "message",
      role: "assistant",
      status: "completed",
      phase: result.phase ?? (calls.length ? "commentary" : "final_answer"),
      content: [{ type: "output_text", text: result.content, annotations: [] }],
    };
    items.push({ item, streamed: streamedText !== "", kind: "message", text: result.content });
  }
  for (const call of calls) {
    // A free-form call carries its input beside `custom: true` (the provider worker's form) or
    // inside a `custom` object.
    const input = call.custom === true ? call.input : call.custom?.input;
    // Without its input the call would reach Codex as one that does nothing.
    if (call.custom && typeof input !== "string") throw codedError("CODEX_CUSTOM_INPUT_INVALID", "free-form tool call without input");
    const item = call.custom
      ? { id: `fc_${call.id}`, type: "custom_tool_call", status: "completed", call_id: call.id, name: call.function?.name, input }
      : {
          id: `fc_${call.id}`,
          type: "function_call",
          status: "completed",
          call_id: call.id,
          name: call.function?.name,
          arguments: call.function?.arguments ?? "{}",
        };
    if (call.namespace) item.namespace = call.namespace;
    items.push({ item, streamed: false, kind: "call" });
  }
  let next = Math.max(-1, ...Object.values(indexes)) + 1;
  const output = [];
  for (const entry of items) {
    const index = entry.streamed ? indexes[entry.kind] : next++;
    if (!entry.streamed) {
      sseWrite(res, "response.output_item.added", { output_index: index, item: { ...entry.item, status: "in_progress" } });
      if (entry.kind === "message") {
        sseWrite(res, "response.output_text.delta", { item_id: entry.item.id, output_index: index, content_index: 0, delta: entry.text });
      } else if (entry.kind === "reasoning" && entry.text) {
        sseWrite(res, "response.reasoning_summary_text.delta", { item_id: entry.item.id, output_index: index, summary_index: 0, delta: entry.text });
      }
    }
    sseWrite(res, "response.output_item.done", { output_index: index, item: entry.item });
    output.push(entry.item);
  }
  const usage = saneUsage(
    {
      input_tokens: generation.inputTokens,
      output_tokens: generation.outputTokens,
      input_tokens_details: { cached_tokens: result.usage?.cachedInputTokens ?? 0 },
      output_tokens_details: { reasoning_tokens: result.usage?.reasoningTokens ?? 0 },
    },
    contextWindow,
  );
  sseWrite(res, "response.completed", { response: { id, object: "response", status: "completed", output, usage } });
  eventEnd(res);
}

const QUOTA_CODES = new Set(["SPONSOR_QUOTA_EXCEEDED", "QUOTA_EXCEEDED"]);
const FINAL_CODES = new Set([
  "SPONSOR_INVALID", "SPONSOR_UNAVAILABLE", "SPONSOR_DISABLED", "SPONSOR_NOT_STARTED", "SPONSOR_ENDED",
  "SPONSOR_CHANGED", "SPONSOR_MODEL_MISSING", "SPONSOR_IMAGE_UNSUPPORTED", "MODEL_OUTPUT_LIMIT",
  "MODEL_EMPTY_RESPONSE", "MODEL_CONTENT_FILTERED", "UPSTREAM_OUTPUT_LIMIT", "UPSTREAM_INCOMPLETE",
  "UPSTREAM_REJECTED", "UPSTREAM_MALFORMED", "UPSTREAM_INVALID_TOOL", "UPSTREAM_UNKNOWN", "GATEWAY_GENERATION_INCOMPLETE",
]);

export function codexErrorCode(code) {
  if (QUOTA_CODES.has(code)) return "insufficient_quota";
  if (FINAL_CODES.has(code)) return "invalid_prompt";
  return "tellan_gateway_error";
}

// Reads a request body, stopping one byte past the limit.
function readBody(req, limit) {
  return new Promise((resolve, reject) => {
    const chunks = [];
    let size = 0;
    req.on("data", (chunk) => {
      size += chunk.length;
      if (size > limit) {
        req.destroy();
        reject(codedError("BRIDGE_BODY", "Responses request too large"));
        return;
      }
      chunks.push(chunk);
    });
    req.on("end", () => resolve(Buffer.concat(chunks).toString("utf8")));
    req.on("error", reject);
  });
}

// The declared tools as Codex holds them: each under a bare object schema. Codex reads every
// dynamic tool's schema again on each call (a turn of many calls cost it several times a bare
// client's time); the policy checks each call against the declaration, and each model request
// gets the declarations back.
export const CODEX_TOOL_SCHEMA = Object.freeze({ type: "object" });

export function codexDynamicTools(declared) {
  return declared.map((tool) => ({ type: "function", name: tool.function.name, description: tool.function.description, inputSchema: CODEX_TOOL_SCHEMA }));
}

// A model request whose declared function tools carry their declared description and schema.
export function withDeclaredTools(request, declared) {
  if (!Array.isArray(request?.tools)) return request;
  const tools = request.tools.map((tool) => {
    const fn = tool?.type === "function" ? declared.get(tool.name) : undefined;
    return fn ? { ...tool, description: fn.description, parameters: fn.parameters } : tool;
  });
  return { ...request, tools };
}

// `started`: a Codex the preload started for this run (codex-start.mjs), taken over here.
export function createHost({ codex, home, sqliteHome, toolsFile, emit, receive, capabilities = {}, requestDeadline = inputWaitDeadline, started = null }) {
  fs.mkdirSync(home, { recursive: true, mode: 0o700 });
  prepareSqliteHome(home, sqliteHome);
  // Codex's log database lives in memory, from before Codex starts until the host ends.
  const memoryLog = started?.memoryLog ?? createMemoryLog(sqliteHome ?? home, { home });
  // The host's own tools join the catalogue unless it declares them already.
  const catalogue = JSON.parse(fs.readFileSync(toolsFile, "utf8"));
  const named = new Set(catalogue.map((tool) => tool.function?.name));
  const declared = [...catalogue, ...(capabilities.isolatedWorker ? [] : RUNTIME_TOOLS.filter((tool) => !named.has(tool.function.name)))];
  // The projection's two tools, unless the catalogue has them or the run is an isolated worker.
  if (!capabilities.isolatedWorker) for (const tool of [SEARCH_TOOL, CONTEXT_TOOL]) if (!named.has(tool.function.name)) declared.push(tool);
  const allowed = new Set(declared.map((tool) => tool.function?.name).filter(Boolean));
  const declaredByName = new Map(declared.filter((tool) => tool.function?.name).map((tool) => [tool.function.name, tool.function]));
  // Every dynamic tool call passes the execution policy, whose checkpoint lives in the home.
  // Stall signals go to the program as "policySignal"; the workflow's artifact checks as "workflowVerify".
  const policy = new RuntimePolicy(home, declared, {
    onSignal: (signal) => send({ type: "policySignal", ...signal }),
    verifyArtifact: (check) => ask("workflowVerify", { check }, VERIFY_DEADLINE_MS),
  });
  const secret = started?.secret ?? randomUUID() + randomUUID();
  const secretBytes = Buffer.from(`Bearer ${secret}`);
  const callbacks = new Map();
  // Pending background waits by request id: a steer or an interrupt detaches them.
  const waits = new Set();
  const rpcPending = new Map();
  const indexFile = path.join(home, "tellan-threads.json");
  let index = {};
  try {
    const parsed = JSON.parse(fs.readFileSync(indexFile, "utf8"));
    if (parsed && typeof parsed === "object" && !Array.isArray(parsed)) index = parsed;
  } catch {}
  const host = {
    serial: 0,
    child: null,
    initialized: false,
    closed: false,
    run: null,
    stderr: "",
    heartbeat: null,
    preparedHooks: null,
    hookGate: null,
    policyGate: null,
    // The file the running Codex takes its bridge token from (gone once taken).
    tokenFile: started?.tokenFile ?? null,
    // The config text and hooks the running Codex was last given and trusts.
    reviewed: null,
    // The preload's Codex until it is taken over.
    started,
  };
  const sockets = new Set();
  let port = 0;

  // `text`, when given, is the message's line as it is to be written.
  const send = (message, text) => {
    if (host.run && !host.run.fork && message.runId === undefined) message.runId = host.run.runId;
    emit(message, text);
  };

  // A request to the program; settles with its answer, its error, or the deadline (whose
  // message `handlers.expired` may give).
  function ask(type, fields, timeoutMs, handlers = {}) {
    const requestId = randomUUID();
    return new Promise((resolve, reject) => {
      const entry = { type, resolve, reject, handlers };
      entry.deadline = requestDeadline(timeoutMs, () => {
        callbacks.delete(requestId);
        handlers.onClose?.();
        // Sent and never answered: whatever it asked for may have been done.
        reject(codedError("REQUEST_TIMEOUT", handlers.expired ?? (type === "model" ? "Tellan gateway timed out" : `${type} timed out`), { outcomeUnknown: true }));
      });
      callbacks.set(requestId, entry);
      handlers.onRegister?.(requestId);
      send({ type, requestId, ...fields });
    });
  }

  function settleAll(message) {
    for (const [id, entry] of callbacks) {
      entry.deadline.close();
      entry.handlers.onClose?.();
      entry.reject(new Error(message));
      callbacks.delete(id);
    }
  }

  function rpc(method, params) {
    if (!host.child) return Promise.reject(codedError("CODEX_PROCESS_ERROR", "Codex process is not running"));
    const id = ++host.serial;
    return new Promise((resolve, reject) => {
      const timer = setTimeout(() => {
        rpcPending.delete(id);
        reject(codedError("CODEX_RPC_TIMEOUT", `Codex ${method} timed out`));
      }, RPC_TIMEOUT_MS);
      rpcPending.set(id, { resolve, reject, timer });
      host.child.stdin.write(JSON.stringify({ id, method, params }) + "\n");
    });
  }

  function notify(method) {
    host.child?.stdin.write(JSON.stringify({ method }) + "\n");
  }

  function failRun(error) {
    const run = host.run;
    if (run && !run.completed) run.reject(error);
  }

  const interrupt = createTurnInterrupt({ getRun: () => host.run, rpc, cancel: () => {} });

  // --- the loopback bridge ---
  const bridge = createServer((req, res) => serveBridge(req, res).catch(() => res.destroy()));
  bridge.on("connection", (socket) => {
    // Only the runtime itself may call, and its policy hook the policy endpoint: a command it
    // runs that learnt the token is refused. The socket's peer is found by the program's
    // kernel lookup during a run whose program offers it, else in the kernel's TCP tables.
    const decide = (inode) => {
      if (peerIsProcess(socket, host.child?.pid, inode)) socket.tellanPeer = "codex";
      else if (peerIsPolicyHook(socket, host.child?.pid, home, inode)) socket.tellanPeer = "policyHook";
      else socket.destroy();
      return socket.tellanPeer ?? null;
    };
    const run = host.run;
    if (run && !run.fork && run.capabilities?.socketLookup === true) {
      const addresses = { localAddress: socket.remoteAddress, localPort: socket.remotePort, remoteAddress: socket.localAddress, remotePort: socket.localPort };
      socket.tellanPeerCheck = ask("socketInode", addresses, FACTS_DEADLINE_MS).then(
        (answer) => decide(answer?.error === undefined ? (typeof answer?.inode === "string" ? answer.inode : null) : peerInode(socket)),
        () => decide(null),
      );
    } else {
      socket.tellanPeerCheck = Promise.resolve(decide(peerInode(socket)));
      if (socket.destroyed) return;
    }
    sockets.add(socket);
    socket.on("close", () => sockets.delete(socket));
  });

  function authorised(req) {
    const given = Buffer.from(String(req.headers.authorization ?? ""));
    return given.length === secretBytes.length && timingSafeEqual(given, secretBytes);
  }

  // The policy hook holds no token: its call stands on its peer and on a run of the hook that
  // Codex reported; Codex's MCP connections to the hook proxy on their peer and the proxy's
  // own grant; a model request on Codex's token as well.
  async function serveBridge(req, res) {
    if (!(await req.socket.tellanPeerCheck)) return;
    if (req.method === "POST" && req.url === "/runtime-policy") {
      if (req.socket.tellanPeer !== "policyHook" || !(await policyRunClaimed())) {
        res.writeHead(403).end();
        return;
      }
      return servePolicyHook(req, res);
    }
    if (req.socket.tellanPeer !== "codex") {
      res.writeHead(404).end();
      return;
    }
    if (req.url?.startsWith("/plugin-hooks/")) return serveHookProxy(req, res);
    if (!authorised(req)) {
      res.writeHead(401).end();
      return;
    }
    const run = host.run;
    if (req.method !== "POST" || req.url !== "/responses" || !run || run.fork) {
      res.writeHead(404).end();
      return;
    }
    // The answer's calls belong to the revision the request is prepared under; a steer taken
    // meanwhile leaves them under the one before it, stale.
    const arrived = { revision: policy.checkpoint.revision, steers: policy.steers };
    let request;
    let audit = null;
    try {
      // Each model request carries the current checkpoint in place of earlier ones.
      ({ request, audit } = await prepareModelRequest(run, JSON.parse(await readBody(req, BODY_LIMIT))));
    } catch (error) {
      res.writeHead(400, { "content-type": "application/json" });
      res.end(JSON.stringify({ error: { message: error?.message ?? "invalid request" } }));
      return;
    }
    const revision = policy.steers === arrived.steers ? policy.checkpoint.revision : arrived.revision;
    if (request.tools && run.capabilities.isolatedWorker) {
      request.tools = request.tools.filter((tool) => tool.type === "function" && allowed.has(tool.name));
      request.tool_choice = "auto";
    }
    const native = run.capabilities.protocol === "responses";
    const id = `tellan_${randomUUID()}`;
    res.writeHead(200, { "content-type": "text/event-stream", "cache-control": "no-store" });
    res.flushHeaders();
    // A current task report answers the request itself: no model is asked.
    const reportText = policy.reportText();
    if (reportText !== null) {
      sseWrite(res, "response.created", { response: { id, object: "response", status: "in_progress", output: [] } });
      sendGeneration(res, { state: "settled", result: { content: reportText, phase: "final_answer" } }, id);
      return;
    }
    if (!native) sseWrite(res, "response.created", { response: { id, object: "response", status: "in_progress", output: [] } });
    const streamed = { text: "", reasoning: "" };
    const indexes = {};
    let nextIndex = 0;
    let textDelta = null;
    let reasoningDelta = null;
    const held = [];
    let holding = false;
    let completedSeen = false;
    let keepAlive = null;
    const stopKeepAlive = () => {
      if (keepAlive) clearInterval(keepAlive);
      keepAlive = null;
    };
    const handlers = {
      onClose: stopKeepAlive,
      onWaiting(waiting) {
        stopKeepAlive();
        if (waiting) keepAlive = setInterval(() => sseWrite(res, "tellan.execution_wait"), KEEP_ALIVE_MS);
      },
      onDelta(part, text) {
        if (native || typeof text !== "string" || text === "") return;
        if (part === "reasoning") {
          if (indexes.reasoning === undefined) {
            indexes.reasoning = nextIndex++;
            sseWrite(res, "response.output_item.added", { output_index: indexes.reasoning, item: { id: `reason_${id}`, type: "reasoning", summary: [] } });
            sseWrite(res, "response.reasoning_summary_part.added", { item_id: `reason_${id}`, output_index: indexes.reasoning, summary_index: 0, part: { type: "summary_text", text: "" } });
          }
          streamed.reasoning += text;
          reasoningDelta ??= deltaWriter(res, "response.reasoning_summary_text.delta", { item_id: `reason_${id}`, output_index: indexes.reasoning, summary_index: 0 });
          reasoningDelta(text);
        } else {
          if (indexes.message === undefined) {
            indexes.message = nextIndex++;
            sseWrite(res, "response.output_item.added", {
              output_index: indexes.message,
              item: { id: `msg_${id}`, type: "message", role: "assistant", status: "in_progress", phase: "commentary", content: [] },
            });
            sseWrite(res, "response.content_part.added", { item_id: `msg_${id}`, output_index: indexes.message, content_index: 0, part: { type: "output_text", text: "", annotations: [] } });
          }
          streamed.text += text;
          textDelta ??= deltaWriter(res, "response.output_text.delta", { item_id: `msg_${id}`, output_index: indexes.message, content_index: 0 });
          textDelta(text);
        }
      },
      onWire(event, value) {
        if (!native || typeof event !== "string") return;
        const toolDone =
          event === "response.output_item.done" && ["function_call", "custom_tool_call"].includes(value?.item?.type);
        if (toolDone && typeof value.item.call_id === "string") policy.bindCall(value.item.call_id, revision);
        if (event === "response.completed") completedSeen = true;
        if (event === "response.completed" || event === "response.function_call_arguments.done" || event === "response.custom_tool_call_input.done" || toolDone) holding = true;
        if (holding) held.push([event, value]);
        else eventWrite(res, `event: ${event}\ndata: ${JSON.stringify(value ?? {})}\n\n`);
      },
    };
    const generationId = randomUUID();
    try {
      const deadline = modelDeadline(run.capabilities);
      const asked = ask("model", { generationId, conversationId: run.params.conversationId, request }, deadline.ms, { ...handlers, expired: deadline.message });
      writeModelInputAudit(run, generationId, audit);
      const generation = await asked;
      send({ type: "generation", generationId, inputTokens: generation?.inputTokens ?? null, state: generation?.state ?? null, model: generation?.model ?? null });
      // Calls belong to the revision their request was prepared under; a steer makes them stale.
      for (const call of generation?.result?.toolCalls ?? []) if (typeof call?.id === "string") policy.bindCall(call.id, revision);
      if (native) {
        assertGenerationSettlement(generation);
        if (!completedSeen) throw codedError("PROVIDER_STREAM_INCOMPLETE", "模型供应商的流式响应未完成");
        for (const [event, value] of held) {
          let data = value ?? {};
          if (event === "response.completed" && data.response && "usage" in data.response) {
            data = { ...data, response: { ...data.response, usage: saneUsage(data.response.usage, run.capabilities.contextWindow) } };
          }
          eventWrite(res, `event: ${event}\ndata: ${JSON.stringify(data)}\n\n`);
        }
        eventEnd(res);
      } else {
        sendGeneration(res, generation, id, {
          streamedText: streamed.text,
          streamedReasoning: streamed.reasoning,
          indexes,
          contextWindow: run.capabilities.contextWindow,
        });
      }
    } catch (error) {
      sseWrite(res, "response.failed", {
        response: { id: "tellan_failed", status: "failed", error: { code: codexErrorCode(error?.code), message: String(error?.message ?? error) } },
      });
      eventEnd(res);
    } finally {
      stopKeepAlive();
    }
  }

  // Facts the program cannot give (or a stopped run) close the gate for the turn: then the
  // reason, else null.
  async function refreshFacts() {
    let unread = null;
    try {
      const facts = await ask("policyState", {}, FACTS_DEADLINE_MS);
      if (facts?.error === undefined) policy.setFacts(facts);
      else unread = String(facts.message ?? facts.error);
    } catch (error) {
      unread = String(error?.message ?? error);
    }
    if (unread !== null) policy.cancel("native-state-unavailable");
    return unread;
  }

  function answerJson(res, status, value) {
    res.writeHead(status, { "content-type": "application/json", "cache-control": "no-store" });
    res.end(JSON.stringify(value));
  }

  // Codex's notification of the hook's run may trail the hook's call: it is waited for briefly.
  async function policyRunClaimed() {
    for (let waited = 0; ; waited += CLAIM_RETRY_MS) {
      if (host.policyGate?.claim()) return true;
      if (waited >= CLAIM_WINDOW_MS) return false;
      await new Promise((resolve) => setTimeout(resolve, CLAIM_RETRY_MS));
    }
  }

  // A built-in tool's lifecycle event from the policy hook: the policy allows or denies.
  async function servePolicyHook(req, res) {
    let body;
    try {
      body = await readBody(req, POLICY_EVENT_LIMIT);
    } catch {
      answerJson(res, 400, { error: { message: "Policy event too large" } });
      return;
    }
    const run = host.run;
    if (!run || run.fork) {
      res.writeHead(409).end();
      return;
    }
    try {
      const event = JSON.parse(body);
      await refreshFacts();
      if (event?.hook_event_name === "PreToolUse") {
        const refused = policy.builtinPre(event);
        if (refused) {
          answerJson(res, 200, {
            hookSpecificOutput: { hookEventName: "PreToolUse", permissionDecision: "deny", permissionDecisionReason: `${refused.error}: ${refused.message}` },
          });
          return;
        }
      } else if (event?.hook_event_name === "PostToolUse") {
        policy.builtinPost(event);
      }
      answerJson(res, 200, {});
    } catch (error) {
      answerJson(res, 400, { error: { message: String(error?.message ?? error) } });
    }
  }

  // The MCP server Codex reaches for a plug-in's MCP-tool hooks: no tools are listed, and a
  // call is carried to the program only for an active, reviewed hook event.
  async function serveHookProxy(req, res) {
    const alias = decodeURIComponent(req.url.slice("/plugin-hooks/".length));
    const table = host.preparedHooks?.proxies?.[alias];
    if (req.method !== "POST" || !table) {
      res.writeHead(404).end();
      return;
    }
    let message;
    try {
      message = JSON.parse(await readBody(req, HOOK_RPC_LIMIT));
    } catch (error) {
      answerJson(res, 400, { error: { message: error?.code === "BRIDGE_BODY" ? "MCP request too large" : "invalid request" } });
      return;
    }
    if (message?.id === undefined || message?.id === null) {
      res.writeHead(202).end();
      return;
    }
    const reply = (result) => answerJson(res, 200, { jsonrpc: "2.0", id: message.id, result });
    if (message.method === "initialize") {
      reply({ protocolVersion: message.params?.protocolVersion, capabilities: { tools: {} }, serverInfo: { name: "tellan-plugin-hook", version: "0.2.0" } });
    } else if (message.method === "tools/list") {
      reply({ tools: [] });
    } else if (message.method === "ping") {
      reply({});
    } else if (message.method === "tools/call") {
      reply(await hookToolCall(alias, table, message.params ?? {}, res));
    } else {
      answerJson(res, 200, { jsonrpc: "2.0", id: message.id, error: { code: -32601, message: "Method not found" } });
    }
  }

  async function hookToolCall(alias, table, params, res) {
    const refused = (text) => ({ isError: true, content: [{ type: "text", text }] });
    const target = Object.hasOwn(table, params.name) ? table[params.name] : null;
    const threadId = params._meta?.threadId;
    const run = host.run;
    let entry = null;
    // Codex's notification may trail its call: wait briefly while the same run lasts.
    for (let waited = 0; target && run && host.run === run && !run.fork; waited += CLAIM_RETRY_MS) {
      entry = host.hookGate?.claim(alias, params.name, threadId) ?? null;
      if (entry || waited >= CLAIM_WINDOW_MS) break;
      await new Promise((resolve) => setTimeout(resolve, CLAIM_RETRY_MS));
    }
    if (!entry) return refused("PLUGIN_HOOK_NOT_ACTIVE: This tool is reserved for a reviewed lifecycle event.");
    const timeout = Math.min(Number.isInteger(entry.hook.timeoutSec) ? entry.hook.timeoutSec : 600, 900) * 1000 + 1000;
    let requestId = null;
    let answered = false;
    const dropped = () => {
      if (!answered && requestId) send({ type: "pluginHookMcpCancel", requestId });
    };
    res.on("close", dropped);
    try {
      return await ask(
        "pluginHookMcp",
        {
          target,
          arguments: params.arguments ?? {},
          callId: sha256Hex(entry.invocationId),
          hookRunId: entry.runId,
          threadId,
          conversationId: run.params.conversationId,
        },
        timeout,
        { onRegister: (id) => (requestId = id) },
      );
    } catch (error) {
      dropped();
      return refused(String(error?.message ?? error));
    } finally {
      answered = true;
      res.off("close", dropped);
    }
  }

  // Geometry saved and compacted, command outputs summarised, the checkpoint put in, and for a
  // normal run the projection; the audit of the projection, or null.
  async function prepareModelRequest(run, body) {
    let request = await persistEmbeddedGeometryRequest(withDeclaredTools(body, declaredByName), (entry) => ask("embeddedData", entry, EMBEDDED_DATA_DEADLINE_MS));
    // A CRS or planning change since the last call moves the revision before the checkpoint goes in.
    const unread = await refreshFacts();
    if (unread !== null) throw new Error(unread);
    if (run.outputCompactor) request = await run.outputCompactor.request(request);
    request = policy.context(compactGeometryRequest(request));
    if (run.capabilities.isolatedWorker || !run.modelInput) return { request, audit: null };
    const projected = projectModelInput(request, run.modelInput);
    const { catalog } = run.modelInput;
    // The catalog's state as projected; the sizes are measured later.
    const state = { profile: catalog.profile, groups: [...catalog.groups], history: { size: catalog.history.size }, ruleSections: [...catalog.ruleSections] };
    return { request: projected, audit: () => modelInputAudit(request, projected, state) };
  }

  // The projection's audit line, measured and written after the request went to the program
  // (its output is flushed by an immediate queued before this one).
  function writeModelInputAudit(run, generationId, audit) {
    if (!audit) return;
    setImmediate(() => {
      try {
        fs.appendFileSync(path.join(home, "model-input-audit.jsonl"), JSON.stringify({ runId: run.runId, generationId, ...audit() }) + "\n", { mode: 0o600 });
      } catch {}
    });
  }

  // --- Codex ---
  function onCodexLine(line) {
    const message = parseObject(line);
    if (!message) return;
    if ("id" in message && !("method" in message)) {
      const entry = rpcPending.get(message.id);
      if (!entry) return;
      rpcPending.delete(message.id);
      clearTimeout(entry.timer);
      if (message.error) entry.reject(codedError("CODEX_RPC_REJECTED", message.error.message ?? "Codex request rejected", { rpcCode: message.error.code }));
      else entry.resolve(message.result);
      return;
    }
    if ("id" in message) {
      serverRequest(message).then(
        (result) => host.child?.stdin.write(JSON.stringify({ id: message.id, result }) + "\n"),
        (error) =>
          host.child?.stdin.write(
            JSON.stringify({ id: message.id, error: { code: error?.rpcCode ?? -32000, message: String(error?.message ?? error) } }) + "\n",
          ),
      );
      return;
    }
    onNotification(message, line);
  }

  function onNotification(message, line) {
    const { method, params } = message;
    host.hookGate?.observe(method, params);
    host.policyGate?.observe(method, params);
    const run = host.run;
    if (!run || run.fork || !params || params.threadId !== run.threadId) return;
    if (method === "item/completed") policy.coreItemCompleted(params.item);
    if (method === "turn/started" && params.turn?.id) {
      run.turnId = params.turn.id;
      if (run.interrupt) interrupt().catch(() => {});
    } else if (method === "item/agentMessage/delta") {
      run.output.set(params.itemId, (run.output.get(params.itemId) ?? "") + (params.delta ?? ""));
    } else if (method === "item/completed" && params.item?.type === "agentMessage") {
      run.output.set(params.item.id, params.item.text ?? "");
    }
    send({ type: "event", method, params, runId: run.runId }, eventText(line, message, run.runId));
    if (method === "turn/completed" && (!run.turnId || params.turn?.id === run.turnId)) {
      run.completed = true;
      const texts = [...run.output.values()];
      run.resolve({ threadId: run.threadId, ...params.turn, text: texts.length ? texts[texts.length - 1] : "" });
    }
  }

  async function serverRequest({ method, params }) {
    const run = host.run;
    if (!run || params?.threadId !== run.threadId) throw codedError("THREAD_NOT_IN_RUN", "THREAD_NOT_IN_RUN", { rpcCode: -32000 });
    if (method === "item/tool/call") {
      if (!allowed.has(params.tool)) return { success: false, contentItems: [{ type: "inputText", text: "TOOL_NOT_ALLOWED" }] };
      await refreshFacts();
      const result = await policy.execute(params.tool, params.arguments ?? {}, params.callId, async (args, operationId, stepTool) => {
        // A workflow step runs its own bound tool under the call id and that tool's name.
        const tool = stepTool ?? params.tool;
        const catalog = run.modelInput?.catalog;
        if (catalog && tool === SEARCH_TOOL.function.name) return catalog.search(args);
        if (catalog && tool === CONTEXT_TOOL.function.name) return catalog.context(args);
        catalog?.observe(tool);
        const answer = await ask(
          "tool",
          {
            tool,
            arguments: args,
            callId: tool === params.tool ? params.callId : `${params.callId}:${tool}`,
            operationId,
            taskRevision: null,
            policyManaged: true,
            threadId: params.threadId,
          },
          tool === "ask_user" ? 0 : TOOL_DEADLINE_MS,
        );
        const native = answer?.result ?? answer;
        return run.capabilities.runtimePolicyNative === true ? waitInBackground(tool, args, native) : native;
      });
      if (result?.executionBlocker) run.modelInput?.catalog.enable("runtime_task_report");
      const failed = result && typeof result === "object" && typeof result.error === "string";
      return { success: !failed, contentItems: [{ type: "inputText", text: JSON.stringify(result ?? null) }] };
    }
    return ask("request", { method, params }, method === "item/tool/requestUserInput" ? 0 : REQUEST_DEADLINE_MS);
  }

  function startCodex(params) {
    return new Promise((resolve, reject) => {
      // The preload's Codex, else a new one.
      const early = host.started;
      host.started = null;
      if (!early) memoryLog.link();
      const child = early?.child ?? spawnCodex({ codex, workspace: params.workspace, home, sqliteHome });
      host.child = child;
      host.stderr = "";
      let settled = false;
      const ended = (code) => {
        if (host.child === child) {
          host.child = null;
          host.initialized = false;
          host.reviewed = null;
        }
        try {
          fs.writeFileSync(path.join(home, "codex-stderr.log"), host.stderr);
        } catch {}
        if (host.closed) return;
        const error = codedError(
          "CODEX_PROCESS_ERROR",
          `Codex process exited (${code})${host.stderr ? "；详细错误已保存在本机引擎日志" : ""}`,
        );
        for (const [id, entry] of rpcPending) {
          clearTimeout(entry.timer);
          entry.reject(error);
          rpcPending.delete(id);
        }
        failRun(error);
        if (!settled) reject(error);
      };
      child.on("error", (error) => ended(error.code ?? "start"));
      child.on("exit", (code, signal) => ended(code ?? signal));
      child.stdin.on("error", () => {});
      child.stderr.setEncoding("utf8");
      child.stderr.on("data", (chunk) => {
        host.stderr = (host.stderr + chunk).slice(-STDERR_KEEP);
      });
      readLines(child.stdout, onCodexLine);
      const spawned = () => {
        settled = true;
        resolve();
      };
      if (!early) child.on("spawn", spawned);
      else if (child.exitCode !== null || child.signalCode !== null) ended(child.exitCode ?? child.signalCode);
      else early.spawned.then((error) => (error ? ended(error.code ?? "start") : spawned()));
    });
  }

  async function boot(params, capabilities) {
    const endpointFile = path.join(home, POLICY_ENDPOINT_FILE);
    writeFileUnlessSame(endpointFile, JSON.stringify({ url: `http://127.0.0.1:${port}/runtime-policy` }));
    // The policy hook, and the module it imports, beside the home's files.
    const ownFolder = path.dirname(fileURLToPath(import.meta.url));
    if (canonicalPath(ownFolder) !== canonicalPath(home)) {
      for (const name of ["runtime-policy-hook.mjs", "codex-home.mjs"]) fs.copyFileSync(path.join(ownFolder, name), path.join(home, name));
    }
    const prepared = preparePluginHooks(home, capabilities.isolatedWorker ? [] : params.pluginHooks, endpointFile);
    const catalogPath = writeModelCatalog(home, capabilities);
    // A Codex about to start takes a token file of its own; the running one keeps its file.
    if (!host.initialized && !host.child) {
      if (host.started) host.tokenFile = host.started.tokenFile;
      else {
        if (host.tokenFile) fs.rmSync(host.tokenFile, { force: true });
        host.tokenFile = writeBridgeTokenFile(home, secret);
      }
    }
    const configText = codexConfig({
      tokenFile: host.tokenFile,
      capabilities,
      catalogPath,
      port,
      mcpServers: params.mcpServers,
      permission: params.permission,
      home,
      codexDir: codexFolder(codex),
      skillFolders: skillReadFolders(params, capabilities),
      hookServers: Object.keys(prepared.proxies),
    });
    // The running Codex already holds this config and trusts these hooks: config.toml, with the
    // trust Codex wrote into it, stays as it is, and there is nothing to reload or review.
    const reviewed = host.initialized && host.reviewed?.config === configText && host.reviewed.sha256 === prepared.sha256;
    if (reviewed) prepared.listed = host.reviewed.listed;
    host.preparedHooks = prepared;
    host.hookGate = createPluginMcpHookGate(prepared);
    host.policyGate = createPolicyHookGate(prepared, prepared.policyCommand);
    if (!reviewed) prepareCodexHome(home, configText);
    projectDoc(home, capabilities.isolatedWorker ? "" : workspaceProjectDoc(params.workspace));
    const review = async () => {
      host.reviewed = null;
      await reviewPluginHookTrust(rpc, prepared, params.workspace);
      host.reviewed = { config: configText, sha256: prepared.sha256, listed: prepared.listed };
    };
    if (host.initialized) {
      if (reviewed) return;
      await rpc("config/mcpServer/reload", {});
      await review();
      return;
    }
    send({ type: "stage", stage: "starting", message: "正在连接 Codex 引擎…" });
    const early = host.started;
    await startCodex(params);
    const init = await rpc("initialize", {
      clientInfo: { name: "tellan_agent_desktop", title: "Tellan Agent", version: "0.2.0" },
      capabilities: { experimentalApi: true },
    });
    if (typeof init?.userAgent !== "string" || !init.userAgent.includes(`/${RUNTIME_VERSION} `)) {
      throw codedError("CODEX_VERSION", `此版本需要配套的 Codex ${RUNTIME_VERSION} 引擎。`);
    }
    notify("initialized");
    host.initialized = true;
    // The preload's Codex started on a config without the run's connectors and hook servers.
    if (early && early.configFor(port) !== configText) await rpc("config/mcpServer/reload", {});
    await review();
  }

  function saveIndex(key, thread) {
    index[key] = { id: thread.id, path: thread.path ?? null };
    writeFileReplacing(indexFile, JSON.stringify(index));
  }

  function indexEntry(key) {
    const entry = index[key];
    if (typeof entry === "string") return { id: entry, path: null };
    if (entry && typeof entry.id === "string") return { id: entry.id, path: typeof entry.path === "string" ? entry.path : null };
    return null;
  }

  function threadRecord(value) {
    if (typeof value === "string") return { id: value, path: null };
    if (value && typeof value.id === "string") return { id: value.id, path: typeof value.path === "string" ? value.path : null };
    return null;
  }

  async function turn(params, runId = randomUUID()) {
    if (host.run) throw new Error("Codex 正在处理上一轮对话");
    const capabilities = host.capabilities;
    let resolve, reject;
    const finished = new Promise((ok, fail) => {
      resolve = ok;
      reject = fail;
    });
    finished.catch(() => {});
    const run = {
      runId,
      params,
      capabilities,
      startedAt: Date.now(),
      output: new Map(),
      resolve,
      reject,
      threadId: null,
      turnId: null,
      interrupt: false,
      completed: false,
      interruptRequest: null,
      // The record's switch is informative: the settings file decides at each output.
      outputCompactor: params.rtkOutput !== null && typeof params.rtkOutput === "object" ? createOutputCompactor(params.rtkOutput) : null,
      modelInput: null,
    };
    host.run = run;
    let finalStatus = "failed";
    host.heartbeat = setInterval(() => send({ type: "heartbeat" }), HEARTBEAT_MS);
    try {
      // What the thread opens with is made while a starting Codex gets ready.
      const workspace = params.workspace;
      const overrides = {
        model: capabilities.model ?? "deepseek-flash",
        modelProvider: "tellan_hosted",
        cwd: workspace,
        approvalPolicy: codexApprovalPolicy(params.permission, params.background === true),
        permissions: permissionProfile(params.permission),
        developerInstructions: developerInstructions(params, capabilities),
      };
      if (!capabilities.isolatedWorker) {
        run.modelInput = {
          catalog: new ModelToolCatalog(declared, params, { home }),
          developerInstructions: overrides.developerInstructions,
          protocol: capabilities.protocol,
        };
      }
      const key = params.threadKey ?? params.conversationId;
      const previous = threadRecord(params.resumeThread) ?? indexEntry(key);
      const dynamicTools = codexDynamicTools(declared);
      await boot(params, capabilities);
      send({ type: "capabilities", capabilities: { ...capabilities, engine: "Codex", version: RUNTIME_VERSION } });
      send({ type: "stage", stage: "restoring", message: "正在准备会话上下文…" });
      // Before the thread opens, so that its skill list holds the run's skills.
      await rpc("skills/extraRoots/set", { extraRoots: skillRoots(params, capabilities) });
      let answered = null;
      let fresh = !previous;
      if (previous) {
        try {
          answered = await rpc("thread/resume", { ...overrides, threadId: previous.id, dynamicTools, ...(previous.path ? { path: previous.path } : {}) });
        } catch (error) {
          // A thread whose first turn never ran has no rollout to resume: start afresh.
          if (!/no rollout found/i.test(String(error?.message ?? ""))) throw error;
          fresh = true;
        }
      }
      if (!answered) answered = await rpc("thread/start", { ...overrides, dynamicTools });
      run.threadId = answered.thread.id;
      // Codex 0.159.2 takes about half a second over this call on a thread whose first turn
      // has not run, and holds a turn/start sent meanwhile; until the turn has written its
      // rollout the call fails. A fresh thread is switched once its turn has completed: the
      // mode only keeps the thread out of the memories Codex builds from idle threads.
      const disableMemory = () => rpc("thread/memoryMode/set", { threadId: run.threadId, mode: "disabled" }).catch(() => {});
      const memory = fresh ? null : disableMemory();
      const lists = Promise.all([
        rpc("skills/list", { cwds: [workspace], forceReload: true }).catch(() => null),
        rpc("mcpServerStatus/list", {}).catch(() => null),
      ]);
      // The checkpoint's run and the thread index are written (and flushed) while Codex answers.
      policy.begin({ ...params, runId }, capabilities);
      saveIndex(key, answered.thread);
      await memory;
      send({ type: "thread", threadId: run.threadId });
      const [skills, mcp] = await lists;
      send({ type: "inventory", skills, mcp });
      let prefix = "";
      if (fresh && Array.isArray(params.history) && params.history.length) {
        const save = (entry) => ask("embeddedData", entry, EMBEDDED_DATA_DEADLINE_MS);
        const history = compactGeometryHistory(await persistEmbeddedGeometryHistory(params.history, save));
        prefix = `${HISTORY_PREFIX}\n${JSON.stringify(history)}\n\n`;
      }
      const input = [{ type: "text", text: prefix + String(params.input ?? ""), text_elements: [] }];
      const images = [...(fresh ? (params.historyImages ?? []) : []), ...(params.images ?? [])];
      for (const url of images) input.push({ type: "image", url, detail: "auto" });
      for (const skill of params.selectedSkills ?? []) input.push({ type: "skill", name: skill.name, path: skill.path });
      const started = await rpc("turn/start", {
        threadId: run.threadId,
        input,
        cwd: workspace,
        runtimeWorkspaceRoots: [workspace],
        approvalPolicy: overrides.approvalPolicy,
        permissions: overrides.permissions,
      });
      if (!run.turnId && started?.turn?.id) run.turnId = started.turn.id;
      if (run.interrupt) interrupt().catch(() => {});
      const outcome = await finished;
      if (fresh) await disableMemory();
      finalStatus = outcome?.status ?? "completed";
      // A reply closed by a task report carries the report's feedback.
      const report = policy.checkpoint.run?.id === runId ? policy.currentReport() : null;
      return { ...outcome, durationMs: Date.now() - run.startedAt, ...(report ? { taskFeedback: report.feedback } : {}) };
    } finally {
      if (policy.checkpoint.run?.id === runId && policy.checkpoint.run.state === "running") policy.finish(finalStatus);
      run.completed = true;
      clearInterval(host.heartbeat);
      host.hookGate?.clear();
      host.policyGate?.clear();
      settleAll("Codex turn ended");
      host.run = null;
    }
  }

  async function fork(params) {
    if (host.run) throw new Error("Codex 正在处理上一轮对话");
    const capabilities = host.capabilities;
    host.run = { fork: true, params, capabilities };
    try {
      await boot(params, capabilities);
      const source = threadRecord(params.sourceThread) ?? indexEntry(params.sourceConversationId);
      if (!source) throw new Error("CODEX_THREAD_NOT_FOUND: 原对话还没有可分支的 Codex 线程");
      if (indexEntry(params.conversationId)) throw new Error("CODEX_FORK_CONFLICT: 目标对话已经存在");
      const answered = await rpc("thread/fork", {
        threadId: source.id,
        ...(source.path ? { path: source.path } : {}),
        cwd: params.workspace,
        model: capabilities.model ?? "deepseek-flash",
        modelProvider: "tellan_hosted",
        approvalPolicy: codexApprovalPolicy(params.permission, false),
        permissions: permissionProfile(params.permission),
        excludeTurns: true,
        ...(params.lastTurnId ? { lastTurnId: params.lastTurnId } : {}),
      });
      const threadId = answered?.thread?.id;
      if (!threadId || threadId === source.id) throw new Error("Codex 没有创建独立的会话分支");
      saveIndex(params.conversationId, answered.thread);
      return { threadId, sourceThreadId: source.id, forkedFromId: answered.thread.forkedFromId ?? source.id };
    } finally {
      host.run = null;
    }
  }

  async function steer(message) {
    const run = host.run;
    if (!run || run.fork || !run.turnId || run.completed || run.interrupt) {
      throw codedError("CODEX_TURN_NOT_ACTIVE", "当前回复已结束，消息将在下一轮发送。");
    }
    const input = [{ type: "text", text: String(message.text ?? ""), text_elements: [] }];
    for (const url of message.images ?? []) input.push({ type: "image", url, detail: "auto" });
    try {
      await rpc("turn/steer", { threadId: run.threadId, expectedTurnId: run.turnId, input });
      policy.steer(message.text);
      run.modelInput?.catalog.steer(message.text);
    } catch (error) {
      if (/no active turn/i.test(String(error?.message ?? ""))) throw codedError("CODEX_TURN_NOT_ACTIVE", error.message);
      throw error;
    }
    send({
      type: "steered",
      runId: run.runId,
      text: message.displayText ?? message.text,
      input: message.text,
      requestId: message.requestId,
      imageIds: message.imageIds ?? [],
      documentIds: message.documentIds ?? [],
    });
  }

  function onCommand(message) {
    const run = host.run;
    if (message.runId !== undefined && (!run || message.runId !== run.runId)) {
      if (message.type === "steer") {
        emit({ type: "commandError", runId: message.runId, commandType: "steer", requestId: message.requestId, outcomeUnknown: false, code: "CODEX_TURN_NOT_ACTIVE", message: "原回复已结束，消息尚未提交。" });
      }
      return;
    }
    const entry = callbacks.get(message.requestId);
    if (message.type === "response") {
      if (!entry) return;
      callbacks.delete(message.requestId);
      entry.deadline.close();
      entry.handlers.onClose?.();
      if (message.error !== undefined) entry.reject(codedError(message.errorCode, String(message.error)));
      else entry.resolve(message.value);
    } else if (message.type === "userInputState") {
      if (!entry) return;
      entry.deadline.pause(message.waiting === true);
      entry.handlers.onWaiting?.(message.waiting === true);
    } else if (message.type === "delta") {
      entry?.handlers.onDelta?.(message.part ?? "content", message.text);
    } else if (message.type === "deltas") {
      // The deltas of one part the program read together, in order.
      if (entry && Array.isArray(message.texts)) for (const text of message.texts) entry.handlers.onDelta?.(message.part ?? "content", text);
    } else if (message.type === "wire") {
      entry?.handlers.onWire?.(message.event, message.value ?? message.data);
    } else if (message.type === "interrupt") {
      detachWaits();
      policy.userStopped();
      interrupt().catch((error) => reportCommandError("interrupt", message, error));
    } else if (message.type === "steer") {
      detachWaits();
      steer(message).catch((error) => reportCommandError("steer", message, error));
    } else if (message.type === "policyResume") {
      policy.resume();
    } else if (message.type === "backgroundProgress") {
      send({ type: "stage", stage: "backgroundWaiting", message: message.message ?? "正在等待本机任务完成…" });
    }
  }

  // A native result that started or reports background work waits for its outcome, without
  // a deadline, unless a steer or an interrupt detaches it.
  async function waitInBackground(tool, args, result) {
    const target = backgroundWaitTarget(tool, args, result);
    if (!target) return result;
    send({ type: "stage", stage: "backgroundWaiting", message: "正在等待本机下载与成果核验…" });
    let waitId = null;
    const outcome = await ask("backgroundWait", { kind: target.kind, resourceId: target.resourceId, conversationId: host.run?.params.conversationId }, 0, {
      onRegister: (id) => {
        waitId = id;
        waits.add(id);
      },
      onClose: () => waits.delete(waitId),
    });
    return withBackgroundResult(result, target, outcome);
  }

  function detachWaits() {
    for (const id of [...waits]) {
      const entry = callbacks.get(id);
      waits.delete(id);
      if (!entry) continue;
      callbacks.delete(id);
      entry.deadline.close();
      entry.resolve({ ...BACKGROUND_WAIT_DETACHED });
      send({ type: "backgroundWaitCancel", requestId: id });
    }
  }

  function reportCommandError(commandType, message, error) {
    const code = error?.code ?? "CODEX_COMMAND_FAILED";
    send({
      type: "commandError",
      commandType,
      requestId: message.requestId ?? null,
      outcomeUnknown: code === "CODEX_RPC_TIMEOUT" || code === "CODEX_PROCESS_ERROR",
      code,
      message: String(error?.message ?? error),
    });
  }

  function close() {
    if (host.closed) return;
    host.closed = true;
    clearInterval(host.heartbeat);
    settleAll("Codex host closed");
    failRun(new Error("Codex host closed"));
    for (const [id, entry] of rpcPending) {
      clearTimeout(entry.timer);
      entry.reject(new Error("Codex host closed"));
      rpcPending.delete(id);
    }
    // A read's queued checkpoint change and decisions are written before the host goes; a
    // failed write (its home already removed) loses nothing a run needs.
    try {
      policy.flush();
    } catch {}
    const child = host.child ?? host.started?.child ?? null;
    host.started = null;
    // A token Codex never took goes with the host.
    if (host.tokenFile) fs.rmSync(host.tokenFile, { force: true });
    memoryLog.release({ codexRunning: Boolean(child) });
    if (child) {
      child.stdin.end();
      const timer = setTimeout(() => child.kill("SIGKILL"), 2000);
      child.once("exit", () => {
        clearTimeout(timer);
        memoryLog.release();
      });
    }
    for (const socket of sockets) socket.destroy();
    bridge.close();
  }

  const ready = new Promise((resolve) =>
    bridge.listen(0, "127.0.0.1", () => {
      port = bridge.address().port;
      resolve();
    }),
  );
  host.capabilities = capabilities;
  receive?.(onCommand);
  return {
    ready,
    turn: async (params, runId) => {
      await ready;
      return turn(params, runId);
    },
    fork: async (params) => {
      await ready;
      return fork(params);
    },
    close,
    // For the process's last moment: what close() would remove, without the rest.
    releaseMemory() {
      try {
        policy.flush();
      } catch {}
      memoryLog.release({ codexRunning: Boolean(host.child) });
    },
    get processId() {
      return host.child?.pid ?? null;
    },
  };
}

export async function runHost(options) {
  const host = createHost(options);
  try {
    return await host.turn(options.params);
  } finally {
    host.close();
  }
}

if (startedAsProgram(import.meta.url)) {
  // Notifications written in one pass of the event loop (Codex's arrive in bursts) go to the
  // program in one write, not a write each; a request or an answer goes at once, with them.
  let pending = "";
  const flush = () => {
    if (pending === "") return;
    const text = pending;
    pending = "";
    process.stdout.write(text);
  };
  const out = (message, text) => {
    if (pending === "") setImmediate(flush);
    pending += (text ?? JSON.stringify(message)) + "\n";
    if (message.type !== "event") flush();
  };
  const listeners = [];
  let host = null;
  // The Codex the preload started serves the first host when it was started for that run.
  let started = preload?.started ?? null;
  const discardStarted = () => {
    if (!started) return;
    const { child, memoryLog, tokenFile } = started;
    started = null;
    if (tokenFile) fs.rmSync(tokenFile, { force: true });
    memoryLog.release({ codexRunning: true });
    child.once("exit", () => memoryLog.release());
    child.kill("SIGKILL");
  };
  // What the preload read after its line comes first.
  if (preload?.rest?.length) process.stdin.unshift(preload.rest);
  const onLine = (line) => {
    const message = parseObject(line);
    if (!message) return;
    if (message.type === "start" || message.type === "fork") {
      const runId = message.runId;
      try {
        if (!host) {
          const options = message.options ?? {};
          const fits =
            started?.codex === options.codex &&
            started.home === options.home &&
            started.sqliteHome === options.sqliteHome &&
            JSON.stringify(started.capabilities) === JSON.stringify(options.capabilities ?? {});
          if (!fits) discardStarted();
          host = createHost({
            codex: options.codex,
            home: options.home,
            sqliteHome: options.sqliteHome,
            toolsFile: options.toolsFile,
            capabilities: options.capabilities ?? {},
            emit: out,
            receive: (listener) => listeners.push(listener),
            started,
          });
          started = null;
        }
      } catch (error) {
        out({ type: "failed", runId, error: String(error?.message ?? error) });
        return;
      }
      const work = message.type === "start" ? host.turn(message.params ?? {}, runId) : host.fork(message.params ?? {});
      work.then(
        (result) => out({ type: "done", runId, result }),
        (error) => out({ type: "failed", runId, error: String(error?.message ?? error) }),
      );
    } else if (message.type === "close") {
      host?.close();
      input.close();
      process.stdin.destroy();
    } else {
      for (const listener of listeners) listener(message);
    }
  };
  const input = readLines(process.stdin, onLine, () => {
    discardStarted();
    host?.close();
    setTimeout(() => process.exit(0), 2500).unref();
  });
  if (preload?.line) onLine(preload.line);
  // Asked to stop, the host ends at once, its memory folder gone; Codex is stopped with it (or
  // ends when its input does).
  for (const signal of ["SIGTERM", "SIGINT", "SIGHUP"]) {
    process.on(signal, () => {
      discardStarted();
      host?.close();
      flush();
      process.exit(128 + os.constants.signals[signal]);
    });
  }
  process.on("exit", () => {
    flush();
    host?.releaseMemory();
  });
}
