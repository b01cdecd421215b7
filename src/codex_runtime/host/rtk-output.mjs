// Summarises the standard output of successful, known commands through the command-output
// tool before it reaches the model; the full output stays in the local history. Every
// failure leaves the output as it was.
import { spawn } from "node:child_process";
import { createHash } from "node:crypto";
import fs from "node:fs";
import path from "node:path";

const MIN_CHARS = 600;
const MAX_BYTES = 1_000_000;
const RUN_MS = 1500;
const CACHE_SIZE = 64;
const BACKGROUND_CONNECTOR = "builtin-background-commands";
const BACKGROUND_TOOLS = new Set(["background_command_get", "background_command_start", "background_command_stop"]);
const DIAGNOSTIC = /\b(warn|warning|error|fatal|panic|failed|deprecated)\b|警告|错误|失败/i;

export const RTK_OUTPUT_POLICY =
  "Successful supported command outputs may be summarized locally and are then marked as an RTK summary. The full output, errors, arguments and exit codes stay in the local execution history; failed commands, structured data and unsupported output reach you unchanged. When exact output matters, read the local log or run a narrower command. Summaries change neither your reasoning nor usage accounting.";

const sha256 = (data) => createHash("sha256").update(data).digest("hex");

const POWERSHELL = /^\s*(?:powershell|pwsh)(?:\.exe)?\s+(?:(?:-NoProfile|-NonInteractive)\s+)*(?:-Command|-c)\s+/i;
const CMD = /^\s*cmd(?:\.exe)?\s+\/c\s+/i;

function tokens(text) {
  const out = [];
  for (const match of text.matchAll(/"([^"]*)"|'([^']*)'|(\S+)/g)) out.push(match[1] ?? match[2] ?? match[3]);
  return out;
}

// The output filter of a command (an argument list or a string), or null.
export function filterFor(command) {
  let text = Array.isArray(command) ? command.join(" ") : typeof command === "string" ? command : "";
  text = text.replace(POWERSHELL, "").replace(CMD, "").trim();
  const quoted = /^(["'])([\s\S]*)\1$/.exec(text);
  if (quoted) text = quoted[2].trim();
  if (!text || /[;&|\n\r`]|\$\(/.test(text)) return null;
  const words = tokens(text);
  if (!words.length) return null;
  let program = path.basename(words[0].replaceAll("\\", "/")).toLowerCase();
  if (program.endsWith(".exe")) program = program.slice(0, -4);
  let rest = words.slice(1);
  if (program === "npx" && (rest[0] === "tsc" || rest[0] === "prettier")) [program, rest] = [rest[0], rest.slice(1)];
  switch (program) {
    case "git": {
      let i = 0;
      for (; i < rest.length; i += 1) {
        if (rest[i] === "-C" && i + 1 < rest.length) i += 1;
        else if (rest[i] !== "--no-pager") break;
      }
      return ["status", "diff", "log"].includes(rest[i]) ? `git-${rest[i]}` : null;
    }
    case "rg":
    case "grep":
      return rest.includes("--json") ? null : "grep";
    case "fd":
      return "find";
    case "find":
      return process.platform === "win32" ? null : "find";
    case "cargo":
      return rest[0] === "test" ? "cargo-test" : null;
    case "pytest":
      return "pytest";
    case "python":
      return rest[0] === "-m" && rest[1] === "pytest" ? "pytest" : null;
    case "go":
      return rest[0] === "test" ? "go-test" : rest[0] === "build" ? "go-build" : null;
    case "tsc":
      return "tsc";
    case "mypy":
      return "mypy";
    case "ruff":
      return rest[0] === "check" || rest[0] === "format" ? `ruff-${rest[0]}` : null;
    case "prettier":
      return "prettier";
    default:
      return null;
  }
}

function isJson(text) {
  try {
    JSON.parse(text);
    return true;
  } catch {
    return false;
  }
}

const samePath = (a, b) => a.toLowerCase() === b.toLowerCase();

// The settings are usable: all present, no symbolic links, the executable's digest as pinned.
function validRuntime(runtime) {
  try {
    const { executable, settingsFile, profile, sha256: digest } = runtime ?? {};
    if (!executable || !settingsFile || !profile || !/^[0-9a-f]{64}$/.test(digest ?? "")) return false;
    if (JSON.parse(fs.readFileSync(settingsFile, "utf8"))?.enabled !== true) return false;
    for (const file of [executable, settingsFile, profile]) {
      if (fs.lstatSync(file).isSymbolicLink()) return false;
      if (!samePath(fs.realpathSync(file), path.resolve(file))) return false;
    }
    if (!fs.statSync(executable).isFile()) return false;
    return sha256(fs.readFileSync(executable)) === digest;
  } catch {
    return false;
  }
}

function toolEnvironment(profile) {
  const env = {};
  for (const name of ["SYSTEMROOT", "WINDIR"]) if (process.env[name] !== undefined) env[name] = process.env[name];
  Object.assign(env, {
    HOME: profile,
    USERPROFILE: profile,
    APPDATA: path.join(profile, "appdata"),
    LOCALAPPDATA: path.join(profile, "localappdata"),
    TEMP: path.join(profile, "temp"),
    TMP: path.join(profile, "temp"),
    XDG_CONFIG_HOME: path.join(profile, "config"),
    XDG_DATA_HOME: path.join(profile, "data"),
    XDG_STATE_HOME: path.join(profile, "state"),
  });
  return env;
}

// The tool's summary of `text`, or null on any failure.
function runTool(runtime, filter, text) {
  return new Promise((resolve) => {
    let child;
    try {
      child = spawn(runtime.executable, ["pipe", "--filter", filter], {
        cwd: runtime.profile,
        env: toolEnvironment(runtime.profile),
        shell: false,
        windowsHide: true,
        stdio: ["pipe", "pipe", "ignore"],
      });
    } catch {
      resolve(null);
      return;
    }
    const chunks = [];
    let bytes = 0;
    let settled = false;
    const done = (value) => {
      if (settled) return;
      settled = true;
      clearTimeout(timer);
      resolve(value);
    };
    const timer = setTimeout(() => {
      child.kill("SIGKILL");
      done(null);
    }, RUN_MS);
    child.on("error", () => done(null));
    child.stdout.on("data", (chunk) => {
      bytes += chunk.length;
      if (bytes > MAX_BYTES) {
        child.kill("SIGKILL");
        done(null);
      } else chunks.push(chunk);
    });
    child.on("close", (code) => done(code === 0 ? Buffer.concat(chunks).toString("utf8") : null));
    child.stdin.on("error", () => {});
    child.stdin.end(text);
  });
}

function withDiagnostics(output, summary) {
  const kept = output.split(/\r?\n/).filter((line) => DIAGNOSTIC.test(line) && !summary.includes(line));
  return kept.length ? `${summary}\nPreserved diagnostics:\n${kept.join("\n")}` : summary;
}

const COMMAND_DONE = new Set(["completed", "succeeded"]);
const lastName = (name) => String(name ?? "").split(".").pop();

function parseArgs(text) {
  if (text && typeof text === "object") return text;
  try {
    return JSON.parse(text);
  } catch {
    return {};
  }
}

function outputText(output) {
  if (typeof output === "string") return output;
  if (Array.isArray(output)) return output.map((part) => (typeof part?.text === "string" ? part.text : "")).join("");
  return null;
}

// Writes `text` back in the output's own shape: a string, or one text part in place of the parts.
function withOutputText(output, text) {
  if (typeof output === "string") return text;
  const part = output.find((p) => typeof p?.text === "string");
  return [{ ...part, text }, ...output.filter((p) => typeof p?.text !== "string")];
}

export function createOutputCompactor(runtime) {
  const cache = new Map();

  async function compact(stdout, command, exitCode) {
    try {
      if (exitCode !== 0 || typeof stdout !== "string" || stdout.length < MIN_CHARS) return stdout;
      if (Buffer.byteLength(stdout, "utf8") > MAX_BYTES) return stdout;
      const filter = filterFor(command);
      if (!filter) return stdout;
      const head = stdout.trimStart();
      if (head.startsWith("[") || head.startsWith("{") || isJson(stdout)) return stdout;
      if (!validRuntime(runtime)) return stdout;
      const key = sha256(`${filter}\0${stdout}`);
      if (cache.has(key)) return cache.get(key);
      const summary = (await runTool(runtime, filter, stdout))?.trimEnd();
      if (!summary || !summary.trim() || summary.length >= stdout.length) return stdout;
      const result = `[RTK summary: ${filter}; original stdout retained in local execution history]\n${withDiagnostics(stdout, summary)}`;
      if (result.length >= stdout.length) return stdout;
      cache.set(key, result);
      if (cache.size > CACHE_SIZE) cache.delete(cache.keys().next().value);
      return result;
    } catch {
      return stdout;
    }
  }

  // A command record with its stdout summarised, or the same value.
  async function record(value) {
    if (!value || typeof value !== "object" || Array.isArray(value)) return value;
    if (value.result && typeof value.result === "object" && !Array.isArray(value.result)) {
      const inner = await record(value.result);
      return inner === value.result ? value : { ...value, result: inner };
    }
    const command = value.command;
    if (!Array.isArray(command) || typeof value.stdout !== "string" || value.exitCode !== 0 || !COMMAND_DONE.has(value.status)) return value;
    const stdout = await compact(value.stdout, command, 0);
    if (stdout === value.stdout) return value;
    return { ...value, stdout, stdoutSummarized: true, stdoutOriginalChars: value.stdout.length };
  }

  // A Responses request whose known command outputs are summarised; unchanged, the same object.
  async function request(value) {
    if (!runtime || !Array.isArray(value?.input)) return value;
    const calls = new Map();
    const sessions = new Map();
    let input = null;
    for (let i = 0; i < value.input.length; i += 1) {
      const item = value.input[i];
      if (item?.type === "function_call" || item?.type === "custom_tool_call") {
        calls.set(item.call_id, { name: lastName(item.name), args: parseArgs(item.arguments ?? item.input) });
        continue;
      }
      if (item?.type !== "function_call_output" && item?.type !== "custom_tool_call_output") continue;
      const call = calls.get(item.call_id);
      const text = outputText(item.output);
      if (!call || text === null) continue;
      let changed = text;
      if (call.name === "exec_command" || call.name === "write_stdin") {
        const command = call.name === "exec_command" ? call.args?.cmd : sessions.get(String(call.args?.session_id));
        const session = /Process running with session ID (\d+)/.exec(text);
        if (session && command !== undefined) sessions.set(session[1], command);
        const exited = /Process exited with code (-?\d+)/.exec(text);
        const marker = /^(?:Final output|Output):[^\S\r\n]*\r?\n/m.exec(text);
        if (exited && marker && command !== undefined) {
          const start = marker.index + marker[0].length;
          const summary = await compact(text.slice(start), command, Number(exited[1]));
          if (summary !== text.slice(start)) changed = text.slice(0, start) + summary;
        }
      } else {
        const viaMcp = call.name === "mcp_call" && call.args?.connectorId === BACKGROUND_CONNECTOR;
        const tool = viaMcp ? call.args?.toolName : call.name;
        if (BACKGROUND_TOOLS.has(tool)) {
          let parsed;
          try {
            parsed = JSON.parse(text);
          } catch {
            continue;
          }
          const next = await record(parsed);
          if (next !== parsed) changed = JSON.stringify(next);
        }
      }
      if (changed === text) continue;
      input ??= [...value.input];
      input[i] = { ...item, output: withOutputText(item.output, changed) };
    }
    return input ? { ...value, input } : value;
  }

  return { compact, record, request };
}
