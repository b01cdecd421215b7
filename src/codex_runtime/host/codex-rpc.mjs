// The Codex app-server child and the JSON-RPC spoken with it over its standard streams: the
// host's requests and notifications, its answers to Codex's requests, and Codex's notifications.
// The child's state is its own: the process, whether it is initialised, its standard error and
// the file it takes its bridge token from.
import fs from "node:fs";
import path from "node:path";

import { writeBridgeTokenFile } from "./codex-home.mjs";
import { spawnCodex } from "./codex-start.mjs";
import { RUNTIME_VERSION } from "./codex-boot.mjs";
import { codedError, eventText, parseObject, readLines } from "./codex-messages.mjs";
import { HOST_LINE } from "./codex-lines.mjs";

const RPC_TIMEOUT_MS = 100_000;
const STDERR_KEEP = 16_384;

// `serverRequest` answers a request of Codex; a notification about the run (`getRun()`) moves
// it on and goes to the program as an event, after the hook gates `observeHooks`.
// `interrupt()` interrupts the run's turn. `started`: the preload's Codex, taken over at the
// first start.
export function createCodexRpc({ codex, home, sqliteHome, secret, memoryLog, started, policy, send, getRun, observeHooks, interrupt, serverRequest, failRun }) {
  const rpcPending = new Map();
  let serial = 0;
  let child = null;
  let initialized = false;
  let stderr = "";
  let stopped = false;
  // The preload's Codex until it is taken over.
  let early = started;
  // The file the running Codex takes its bridge token from (gone once taken).
  let tokenFile = started?.tokenFile ?? null;

  function rpc(method, params) {
    if (!child) return Promise.reject(codedError("CODEX_PROCESS_ERROR", "Codex process is not running"));
    const id = ++serial;
    return new Promise((resolve, reject) => {
      const timer = setTimeout(() => {
        rpcPending.delete(id);
        reject(codedError("CODEX_RPC_TIMEOUT", `Codex ${method} timed out`));
      }, RPC_TIMEOUT_MS);
      rpcPending.set(id, { resolve, reject, timer });
      child.stdin.write(JSON.stringify({ id, method, params }) + "\n");
    });
  }

  function notify(method) {
    child?.stdin.write(JSON.stringify({ method }) + "\n");
  }

  function rejectPending(error) {
    for (const [id, entry] of rpcPending) {
      clearTimeout(entry.timer);
      entry.reject(error);
      rpcPending.delete(id);
    }
  }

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
        (result) => child?.stdin.write(JSON.stringify({ id: message.id, result }) + "\n"),
        (error) =>
          child?.stdin.write(
            JSON.stringify({ id: message.id, error: { code: error?.rpcCode ?? -32000, message: String(error?.message ?? error) } }) + "\n",
          ),
      );
      return;
    }
    onNotification(message, line);
  }

  // A Codex about to start takes a token file of its own; the running one keeps its file.
  function bridgeTokenFile() {
    if (!initialized && !child) {
      if (early) tokenFile = early.tokenFile;
      else {
        if (tokenFile) fs.rmSync(tokenFile, { force: true });
        tokenFile = writeBridgeTokenFile(home, secret);
      }
    }
    return tokenFile;
  }

  // Settles with the preload's Codex when it is the one taken over, else null.
  function startCodex(params) {
    return new Promise((resolve, reject) => {
      // The preload's Codex, else a new one.
      const taken = early;
      early = null;
      if (!taken) memoryLog.link();
      const proc = taken?.child ?? spawnCodex({ codex, workspace: params.workspace, home, sqliteHome });
      child = proc;
      stderr = "";
      let settled = false;
      const ended = (code) => {
        if (child === proc) {
          child = null;
          initialized = false;
        }
        try {
          fs.writeFileSync(path.join(home, "codex-stderr.log"), stderr);
        } catch {}
        if (stopped) return;
        const error = codedError(
          "CODEX_PROCESS_ERROR",
          `Codex process exited (${code})${stderr ? "；详细错误已保存在本机引擎日志" : ""}`,
        );
        rejectPending(error);
        failRun(error);
        if (!settled) reject(error);
      };
      proc.on("error", (error) => ended(error.code ?? "start"));
      proc.on("exit", (code, signal) => ended(code ?? signal));
      proc.stdin.on("error", () => {});
      proc.stderr.setEncoding("utf8");
      proc.stderr.on("data", (chunk) => {
        stderr = (stderr + chunk).slice(-STDERR_KEEP);
      });
      readLines(proc.stdout, onCodexLine);
      const spawned = () => {
        settled = true;
        resolve(taken);
      };
      if (!taken) proc.on("spawn", spawned);
      else if (proc.exitCode !== null || proc.signalCode !== null) ended(proc.exitCode ?? proc.signalCode);
      else taken.spawned.then((error) => (error ? ended(error.code ?? "start") : spawned()));
    });
  }

  async function initialize() {
    const init = await rpc("initialize", {
      clientInfo: { name: "tellan_agent_desktop", title: "Tellan Agent", version: "0.2.0" },
      capabilities: { experimentalApi: true },
    });
    if (typeof init?.userAgent !== "string" || !init.userAgent.includes(`/${RUNTIME_VERSION} `)) {
      throw codedError("CODEX_VERSION", `此版本需要配套的 Codex ${RUNTIME_VERSION} 引擎。`);
    }
    notify("initialized");
    initialized = true;
  }

  // The host's end: Codex's requests fail, a token Codex never took is removed, and Codex (the
  // preload's, if not yet taken) is stopped, the memory log released once it has exited.
  function stop(error) {
    stopped = true;
    rejectPending(error);
    const ending = child ?? early?.child ?? null;
    early = null;
    if (tokenFile) fs.rmSync(tokenFile, { force: true });
    memoryLog.release({ codexRunning: Boolean(ending) });
    if (ending) {
      ending.stdin.end();
      const timer = setTimeout(() => ending.kill("SIGKILL"), 2000);
      ending.once("exit", () => {
        clearTimeout(timer);
        memoryLog.release();
      });
    }
  }

  function onNotification(message, line) {
    const { method, params } = message;
    observeHooks(method, params);
    const run = getRun();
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
    send({ type: HOST_LINE.event, method, params, runId: run.runId }, eventText(line, message, run.runId));
    if (method === "turn/completed" && (!run.turnId || params.turn?.id === run.turnId)) {
      run.completed = true;
      const texts = [...run.output.values()];
      run.resolve({ threadId: run.threadId, ...params.turn, text: texts.length ? texts[texts.length - 1] : "" });
    }
  }

  return {
    rpc,
    notify,
    bridgeTokenFile,
    startCodex,
    initialize,
    stop,
    // For the process's last moment: the memory log released, Codex left as it is.
    releaseMemory: () => memoryLog.release({ codexRunning: Boolean(child) }),
    initialized: () => initialized,
    processId: () => child?.pid ?? null,
  };
}
