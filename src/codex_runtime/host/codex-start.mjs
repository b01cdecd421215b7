// Codex's start: what it reads from its home and environment when it starts, and the start
// itself. Loaded before the host's modules (`node --import codex-start.mjs codex-host.mjs`), it
// takes the run's first line when that is a "prepare" line and starts Codex at once, so that
// Codex's own start-up (its databases, its sandbox probe) runs while Node.js loads the host.
import { spawn } from "node:child_process";
import fs from "node:fs";
import path from "node:path";

import {
  BRIDGE_TOKEN_VARIABLE,
  bridgeTokenCommand,
  codexFolder,
  confinementLines,
  prepareCodexHome,
  randomUuid,
  tomlString,
  writeBridgeTokenFile,
  writeFileReplacing,
  writeFileUnlessSame,
} from "./codex-home.mjs";
import { createMemoryLog } from "./codex-log-memory.mjs";
import { PROGRAM_LINE } from "./codex-lines.mjs";


const BASE_INSTRUCTIONS =
  "You are Tellan Agent. Use actual tools and data to complete the user request. Communicate in the user language and distinguish executed results from plans.";
const WORKER_INSTRUCTIONS =
  "You are an isolated Tellan task agent. Complete only the assigned task using the declared workspace file tools. Reply concisely in the user language.";

// The model catalogue Codex reads for the hosted model.
export function modelCatalog(capabilities) {
  const model = capabilities.model ?? "deepseek-flash";
  const window = capabilities.contextWindow ?? 128000;
  const instructions = capabilities.isolatedWorker ? WORKER_INSTRUCTIONS : BASE_INSTRUCTIONS;
  return {
    models: [
      {
        slug: model,
        display_name: model,
        description: capabilities.providerName ?? "Tellan hosted model",
        input_modalities: capabilities.inputModalities ?? (model === "deepseek-flash" ? ["text", "image"] : ["text"]),
        context_window: window,
        max_context_window: window,
        effective_context_window_percent: 95,
        default_reasoning_level: "high",
        supported_reasoning_levels: [{ effort: "high", description: "Use model reasoning" }],
        shell_type: "unified_exec",
        visibility: "list",
        supported_in_api: true,
        priority: 1,
        base_instructions: instructions,
        model_messages: { instructions_template: instructions, instructions_variables: {}, approvals: null },
        default_reasoning_summary: "none",
        supports_reasoning_summaries: true,
        support_verbosity: true,
        default_verbosity: "low",
        apply_patch_tool_type: "freeform",
        web_search_tool_type: "text",
        truncation_policy: { mode: "tokens", limit: 10000 },
        supports_parallel_tool_calls: true,
        supports_image_detail_original: true,
        include_skills_usage_instructions: false,
        experimental_supported_tools: [],
        prefer_websockets: false,
        use_responses_lite: false,
      },
    ],
  };
}

// Writes the model catalogue into the home; its path.
export function writeModelCatalog(home, capabilities) {
  const catalogPath = path.join(home, "tellan-models.json");
  writeFileUnlessSame(catalogPath, JSON.stringify(modelCatalog(capabilities), null, 2));
  return catalogPath;
}

// Copies Codex's SQLite state once from the home into its own folder; its logs and links stay.
export function prepareSqliteHome(home, sqliteHome) {
  if (!sqliteHome || path.resolve(home) === path.resolve(sqliteHome)) return;
  fs.mkdirSync(sqliteHome, { recursive: true, mode: 0o700 });
  const marker = path.join(sqliteHome, "tellan-migrated.json");
  if (fs.existsSync(marker)) return;
  for (const name of fs.existsSync(home) ? fs.readdirSync(home) : []) {
    if ((!name.endsWith(".sqlite") && !name.endsWith(".sqlite-wal")) || name.startsWith("logs_")) continue;
    const source = path.join(home, name);
    const stat = fs.lstatSync(source);
    if (!stat.isFile() || stat.size === 0) continue;
    const temporary = path.join(sqliteHome, `${name}.tellan-migrate`);
    fs.copyFileSync(source, temporary);
    fs.renameSync(temporary, path.join(sqliteHome, name));
  }
  writeFileReplacing(marker, JSON.stringify({ source: home, completedAt: new Date().toISOString() }));
}

// config.toml. The bridge token is kept out of every command the model runs, and what they
// may read is confined by the two sandbox profiles. Codex reads no project docs itself: under
// the profiles each look for one is a sandboxed file helper start (two in series at every
// thread open); the host hands it the workspace's doc as the home's own instructions instead
// (projectDoc). Without root markers nothing of Codex's looks above the workspace for a `.git`. Of Codex's features, its plug-in marketplace (a `git ls-remote` of its GitHub
// repository at every start; the program's plug-ins reach Codex as hooks, MCP servers and
// skill roots) and the login-shell snapshot (the user's rc files run outside the sandbox at
// every thread open, their variables then handed to commands, past the reduced environment)
// are off.
// Codex asks its provider auth command for the token once and keeps it: the command's file is
// gone after that first read, so it is never asked again.
const TOKEN_REFRESH_MS = 10 * 365 * 24 * 3600 * 1000;

export function codexConfig({ capabilities, catalogPath, port, mcpServers, permission, home, codexDir, tokenFile, node = process.execPath, skillFolders = [], hookServers = [] }) {
  const model = capabilities.model ?? "deepseek-flash";
  const window = capabilities.contextWindow ?? 128000;
  const limit = capabilities.autoCompactTokenLimit ?? Math.floor(window * 0.9);
  const isolated = capabilities.isolatedWorker === true;
  const auth = bridgeTokenCommand({ home, tokenFile, node });
  const lines = [
    `model = ${tomlString(model)}`,
    `model_provider = "tellan_hosted"`,
    `model_context_window = ${window}`,
    `model_auto_compact_token_limit = ${limit}`,
    `project_doc_max_bytes = 0`,
    "project_root_markers = []",
    `model_catalog_json = ${tomlString(catalogPath)}`,
    `approval_policy = "on-request"`,
    `default_permissions = "tellan-read"`,
    `web_search = "disabled"`,
    "",
    ...confinementLines({ home, codexDir, reads: skillFolders }),
    "",
    "[model_providers.tellan_hosted]",
    `name = "Tellan hosted model"`,
    `base_url = "http://127.0.0.1:${port}"`,
    `wire_api = "responses"`,
    "supports_websockets = false",
    "request_max_retries = 0",
    "stream_max_retries = 0",
    "",
    "[model_providers.tellan_hosted.auth]",
    `command = ${tomlString(auth.command)}`,
    `args = [${auth.args.map(tomlString).join(", ")}]`,
    "timeout_ms = 10000",
    `refresh_interval_ms = ${TOKEN_REFRESH_MS}`,
    "",
    "[features]",
    "multi_agent = false",
    "plugins = false",
    "shell_snapshot = false",
  ];
  if (isolated) lines.push("shell_tool = false");
  for (const server of isolated ? [] : (mcpServers ?? [])) {
    if (typeof server?.name !== "string" || typeof server?.url !== "string") continue;
    lines.push("", `[mcp_servers.${JSON.stringify(server.name)}]`, `url = ${tomlString(server.url)}`);
    lines.push(`default_tools_approval_mode = ${permission === "fullAccess" ? '"approve"' : '"writes"'}`);
    lines.push("tool_timeout_sec = 900");
  }
  // The plug-ins' MCP-tool hooks reach the bridge's proxy, which answers Codex's own
  // connections only and grants one call per reviewed event.
  for (const alias of isolated ? [] : hookServers) {
    lines.push("", `[mcp_servers.${JSON.stringify(alias)}]`, `url = ${tomlString(`http://127.0.0.1:${port}/plugin-hooks/${alias}`)}`);
    lines.push(`default_tools_approval_mode = ${permission === "fullAccess" ? '"approve"' : '"writes"'}`);
    lines.push("tool_timeout_sec = 900");
  }
  return lines.join("\n") + "\n";
}

// Codex's environment: ours without CODEX_ variables and without any bridge token, loopback
// outside any proxy, and its two homes.
export function codexEnvironment({ home, sqliteHome, env: own = process.env }) {
  const env = {};
  for (const [name, value] of Object.entries(own)) if (!name.startsWith("CODEX_") && name !== BRIDGE_TOKEN_VARIABLE) env[name] = value;
  const noProxy = [own.NO_PROXY, own.no_proxy, "127.0.0.1", "localhost", "::1"]
    .flatMap((entry) => String(entry ?? "").split(","))
    .filter((entry) => entry !== "");
  env.NO_PROXY = env.no_proxy = noProxy.join(",");
  env.CODEX_HOME = home;
  env.CODEX_SQLITE_HOME = sqliteHome ?? home;
  return env;
}

// Codex's app server for a run, in its workspace; its token waits in `tokenFile`.
export function spawnCodex({ codex, workspace, home, sqliteHome }) {
  return spawn(codex, ["app-server", "--stdio", "--enable", "hooks"], {
    cwd: workspace,
    env: codexEnvironment({ home, sqliteHome }),
    stdio: ["pipe", "pipe", "pipe"],
    windowsHide: true,
  });
}

// The first line of standard input, and the bytes read after it, which the host hands back to
// the stream before its own reader starts.
function readFirstLine() {
  const chunks = [];
  let size = 0;
  const buffer = Buffer.allocUnsafe(65536);
  const pause = new Int32Array(new SharedArrayBuffer(4));
  const split = (at, skip) => {
    const read = Buffer.concat(chunks);
    return { line: read.subarray(0, at).toString("utf8"), rest: read.subarray(at + skip) };
  };
  while (size <= FIRST_LINE_LIMIT) {
    let got;
    try {
      got = fs.readSync(0, buffer, 0, buffer.length, null);
    } catch (error) {
      if (error?.code !== "EAGAIN") return { line: null, rest: null };
      Atomics.wait(pause, 0, 0, 1);
      continue;
    }
    if (got === 0) break;
    const newline = buffer.subarray(0, got).indexOf(0x0a);
    chunks.push(Buffer.from(buffer.subarray(0, got)));
    if (newline >= 0 && size + newline <= FIRST_LINE_LIMIT) return split(size + newline, 1);
    size += got;
  }
  if (size > FIRST_LINE_LIMIT) return split(FIRST_LINE_LIMIT + 1, 0);
  return size ? split(size, 0) : { line: null, rest: null };
}
const FIRST_LINE_LIMIT = 1_000_000;

// Starts Codex for the run a "prepare" line describes, at once: its home and SQLite home, the
// log link, the model catalogue (which Codex reads once, at its start) and a config.toml the
// host writes again, with the bridge's port, before the thread opens (Codex reads it again
// then). What the host takes over: the child, the token, the log link and what the config
// was made of.
export function startPrepared(prepare) {
  const { codex, home, sqliteHome, workspace, capabilities = {}, permission } = prepare;
  fs.mkdirSync(home, { recursive: true, mode: 0o700 });
  prepareSqliteHome(home, sqliteHome);
  const memoryLog = createMemoryLog(sqliteHome ?? home, { home });
  const catalogPath = writeModelCatalog(home, capabilities);
  const secret = randomUuid() + randomUuid();
  const tokenFile = writeBridgeTokenFile(home, secret);
  const configFor = (port) => codexConfig({ capabilities, catalogPath, port, mcpServers: [], permission, home, codexDir: codexFolder(codex), tokenFile });
  prepareCodexHome(home, configFor(0));
  memoryLog.link();
  const child = spawnCodex({ codex, workspace, home, sqliteHome });
  // Whether it started: the host takes the child over after the event.
  const spawned = new Promise((resolve) => {
    child.once("spawn", () => resolve(null));
    child.once("error", (error) => resolve(error));
  });
  return { codex, home, sqliteHome, capabilities, child, spawned, secret, tokenFile, memoryLog, configFor };
}

// As the program's preload: the first line, what was read after it, and Codex started when it
// was a "prepare" line.
export const preload = (() => {
  if (!process.execArgv.some((argument) => /codex-start\.mjs$/.test(argument))) return null;
  const { line, rest } = readFirstLine();
  let message = null;
  try {
    message = JSON.parse(line ?? "");
  } catch {}
  if (message?.type !== PROGRAM_LINE.prepare) return { line, rest, started: null };
  // A start that fails leaves the host to start Codex itself, as without the line.
  try {
    return { line: null, rest, started: startPrepared(message.options ?? {}) };
  } catch {
    return { line: null, rest, started: null };
  }
})();
