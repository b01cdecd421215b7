// The Codex app-server child and the JSON-RPC spoken with it over its standard streams: the
// host's requests and notifications, its answers to Codex's requests, and Codex's notifications.
import fs from "node:fs";
import path from "node:path";

import { spawnCodex } from "./codex-start.mjs";
import { codedError, eventText, parseObject, readLines } from "./codex-messages.mjs";
import { HOST_LINE } from "./codex-lines.mjs";

const RPC_TIMEOUT_MS = 100_000;
const STDERR_KEEP = 16_384;

// `serverRequest` answers a request of Codex; a notification about the run moves it on and
// goes to the program as an event. `interrupt()` interrupts the run's turn.
export function createCodexRpc({ host, codex, home, sqliteHome, memoryLog, policy, send, interrupt, serverRequest, failRun }) {
  const rpcPending = new Map();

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
        rejectPending(error);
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
    send({ type: HOST_LINE.event, method, params, runId: run.runId }, eventText(line, message, run.runId));
    if (method === "turn/completed" && (!run.turnId || params.turn?.id === run.turnId)) {
      run.completed = true;
      const texts = [...run.output.values()];
      run.resolve({ threadId: run.threadId, ...params.turn, text: texts.length ? texts[texts.length - 1] : "" });
    }
  }

  return { rpc, notify, startCodex, rejectPending };
}
