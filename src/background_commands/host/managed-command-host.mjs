// Runs one background command through the agent runtime in app-server mode. Reads JSON lines
// ("start", "stop", "write") on standard input and writes JSON lines ("started", "output",
// "writeResult", "done") on standard output.
import { spawn } from "node:child_process";
import { mkdirSync } from "node:fs";
import { join } from "node:path";
import { createInterface } from "node:readline";

// Written beside this script by the program: the agent runtime's own home preparation.
import { COMMAND_TEMP_FOLDER, codexFolder, commandConfig, prepareCodexHome } from "./codex-home.mjs";

const RUNTIME_VERSION = "0.159.2";
const REQUEST_TIMEOUT_MS = 15000;
const STDERR_KEEP = 8192;

let runtime = null;
let started = false;
let stopped = false;
let ready = false;
let done = false;
let counter = 0;
let startMessage = null;
let runtimeStderr = "";
const waiting = new Map();

function emit(message) {
  process.stdout.write(JSON.stringify(message) + "\n");
}

function request(method, params, timeoutMs = REQUEST_TIMEOUT_MS) {
  counter += 1;
  const id = counter;
  return new Promise((resolve, reject) => {
    const entry = { resolve, reject, timer: null };
    if (timeoutMs > 0) {
      entry.timer = setTimeout(() => {
        waiting.delete(id);
        reject(new Error(`${method} timed out`));
      }, timeoutMs);
    }
    waiting.set(id, entry);
    runtime.stdin.write(JSON.stringify({ id, method, params }) + "\n");
  });
}

function finish(members) {
  if (done) return;
  done = true;
  emit({ type: "done", ...members });
  for (const entry of waiting.values()) {
    if (entry.timer) clearTimeout(entry.timer);
    entry.reject(new Error("Command connection closed"));
  }
  waiting.clear();
  if (runtime) {
    runtime.stdin.end();
    runtime.kill();
  }
  process.stdin.destroy();
}

function engineFailed() {
  finish({
    error: { code: "COMMAND_ENGINE_FAILED", message: "后台命令引擎连接失败，请检查本机运行环境" },
    cancelled: stopped,
  });
}

// A JSON object, or null for anything else.
function parseObject(line) {
  try {
    const value = JSON.parse(line);
    return value !== null && typeof value === "object" ? value : null;
  } catch {
    return null;
  }
}

function onRuntimeLine(line) {
  const message = parseObject(line);
  if (!message) return;
  if ("id" in message && !("method" in message)) {
    const entry = waiting.get(message.id);
    if (!entry) return;
    waiting.delete(message.id);
    if (entry.timer) clearTimeout(entry.timer);
    if (message.error) entry.reject(new Error(message.error.message ?? JSON.stringify(message.error)));
    else entry.resolve(message.result);
    return;
  }
  if ("id" in message && "method" in message) {
    runtime.stdin.write(
      JSON.stringify({
        id: message.id,
        error: { code: -32601, message: "Standalone command connection has no model or interactive tool callbacks" },
      }) + "\n",
    );
    return;
  }
  if (message.method === "command/exec/outputDelta" && message.params?.processId === startMessage.id) {
    emit({ type: "output", ...message.params });
  }
}

function runtimeEnded() {
  if (done) return;
  if (runtimeStderr.includes("failed to initialize sqlite state runtime")) {
    finish({
      error: {
        code: "COMMAND_ENGINE_STORAGE",
        message: "Codex 命令记录目录无法初始化，请检查目录可写性和路径长度",
      },
      cancelled: stopped,
    });
  } else {
    finish({ error: { code: "COMMAND_ENGINE_EXITED", message: "后台命令引擎已退出" }, cancelled: stopped });
  }
}

async function onStart(message) {
  startMessage = message;
  prepareCodexHome(
    message.home,
    commandConfig({ home: message.home, codexDir: codexFolder(message.codex), workspace: message.workspace }),
  );
  const temporary = join(message.home, COMMAND_TEMP_FOLDER);
  mkdirSync(temporary, { recursive: true, mode: 0o700 });
  runtime = spawn(message.codex, ["app-server", "--stdio"], {
    cwd: message.workspace,
    env: { ...process.env, CODEX_HOME: message.home },
    stdio: ["pipe", "pipe", "pipe"],
    windowsHide: true,
  });
  runtime.on("error", runtimeEnded);
  runtime.on("exit", runtimeEnded);
  runtime.stdin.on("error", () => {});
  runtime.stderr.setEncoding("utf8");
  runtime.stderr.on("data", (chunk) => {
    runtimeStderr = (runtimeStderr + chunk).slice(-STDERR_KEEP);
  });
  createInterface({ input: runtime.stdout }).on("line", onRuntimeLine);

  const init = await request("initialize", {
    clientInfo: { name: "tellan_background_commands", title: "Tellan background commands", version: "0.1.0" },
    capabilities: { experimentalApi: true },
  });
  if (typeof init?.userAgent !== "string" || !init.userAgent.includes(`/${RUNTIME_VERSION} `)) {
    throw new Error("unsupported agent runtime");
  }
  runtime.stdin.write(JSON.stringify({ method: "initialized" }) + "\n");
  ready = true;
  if (stopped) {
    finish({ cancelled: true });
    return;
  }
  emit({ type: "started", processId: message.id, engine: "codex", version: RUNTIME_VERSION });
  const params = {
    processId: message.id,
    command: message.command,
    cwd: message.cwd,
    streamStdoutStderr: true,
    streamStdin: true,
    outputBytesCap: 262144,
  };
  if (message.timeoutMs) params.timeoutMs = message.timeoutMs;
  else params.disableTimeout = true;
  // Reads confined to the workspace, the runtime's own files and the system's folders; the
  // shared temporary folder is out of reach, so the command gets its own.
  params.permissionProfile = "tellan-command";
  params.env = { TMPDIR: temporary };
  try {
    const result = await request("command/exec", params, 0);
    finish({ result, cancelled: stopped });
  } catch (error) {
    finish({
      error: {
        code: "COMMAND_EXEC_FAILED",
        message: "后台命令未能执行，请检查程序、参数和工作区权限",
        detail: String(error?.message ?? error).slice(0, 2000),
      },
      cancelled: stopped,
    });
  }
}

async function onStop() {
  stopped = true;
  if (!ready || done) return;
  try {
    await request("command/exec/terminate", { processId: startMessage.id });
  } catch {
    finish({ cancelled: true });
  }
}

async function onWrite(message) {
  if (!ready || done) return;
  try {
    await request("command/exec/write", {
      processId: startMessage.id,
      deltaBase64: message.deltaBase64 ?? null,
      closeStdin: message.closeStdin === true,
    });
    emit({ type: "writeResult", requestId: message.requestId, ok: true });
  } catch {
    emit({ type: "writeResult", requestId: message.requestId, ok: false });
  }
}

function onLine(line) {
  const message = parseObject(line);
  if (!message) return;
  let handling = null;
  if (message.type === "start") {
    if (started) return;
    started = true;
    handling = onStart(message);
  } else if (message.type === "stop") {
    handling = onStop();
  } else if (message.type === "write") {
    handling = onWrite(message);
  }
  handling?.catch(engineFailed);
}

const input = createInterface({ input: process.stdin });
input.on("line", onLine);
input.on("close", () => {
  if (done) return;
  stopped = true;
  finish({ cancelled: true });
});
