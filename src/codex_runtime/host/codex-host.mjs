// The agent host: runs one Codex app-server child, serves it the loopback model bridge, and
// speaks JSON lines with the program on standard input and output (one run at a time).
//
// Its parts are modules of their own: the instructions (codex-instructions), plug-in hooks
// (codex-plugin-hooks), peer identity (codex-peer), the Responses stream (codex-responses-stream),
// the bridge and its hook endpoints (codex-bridge, codex-hook-servers), Codex's JSON-RPC
// (codex-rpc), its tool calls (codex-tool-calls), the program's requests (codex-requests),
// Codex readied for a run (codex-boot), the thread index (codex-threads) and the turns
// (codex-turns). Each part holds the state it changes and is given only what it reads of the
// others': the Codex process its RPC, the hooks' gates the hook servers, the current run and
// its heartbeat the turns.
import { randomUUID } from "node:crypto";
import fs from "node:fs";
import os from "node:os";

import { startedAsProgram } from "./codex-home.mjs";
import { codexConfig, modelCatalog, prepareSqliteHome, preload } from "./codex-start.mjs";
import { inputWaitDeadline } from "./codex-input-wait.mjs";
import { createMemoryLog } from "./codex-log-memory.mjs";
import { createTurnInterrupt } from "./codex-control.mjs";
import { RuntimePolicy } from "./runtime-policy.mjs";
import { BULK_DATA_POLICY } from "./codex-bulk-data.mjs";
import { parseObject, readLines } from "./codex-messages.mjs";
import { createCommandHandler, createProgramRequests } from "./codex-requests.mjs";
import { createCodexRpc } from "./codex-rpc.mjs";
import { createToolCalls, declaredTools } from "./codex-tool-calls.mjs";
import { createHookServers } from "./codex-hook-servers.mjs";
import { createBridge } from "./codex-bridge.mjs";
import { createBoot } from "./codex-boot.mjs";
import { createThreads } from "./codex-threads.mjs";
import { createTurns } from "./codex-turns.mjs";
import { HOST_LINE, PROGRAM_LINE } from "./codex-lines.mjs";

export { BULK_DATA_POLICY, codexConfig, modelCatalog, prepareSqliteHome };
export { eventText, readLines } from "./codex-messages.mjs";
export { PROJECT_DOC_LIMIT, USER_INPUT_POLICY, developerInstructions, projectDoc, workspaceProjectDoc } from "./codex-instructions.mjs";
export {
  POLICY_ENDPOINT_FILE,
  POLICY_HOOK_MATCHER,
  canonicalPath,
  createPluginMcpHookGate,
  createPolicyHookGate,
  hookCommandLine,
  preparePluginHooks,
  reviewPluginHookTrust,
} from "./codex-plugin-hooks.mjs";
export { peerInode, peerIsPolicyHook, peerIsProcess, tcpInode } from "./codex-peer.mjs";
export {
  assertGenerationSettlement,
  assertModelCompletion,
  codexErrorCode,
  eventEnd,
  eventWrite,
  modelDeadline,
  saneUsage,
  sendGeneration,
} from "./codex-responses-stream.mjs";
export {
  BACKGROUND_WAIT_DETACHED,
  CODEX_TOOL_SCHEMA,
  backgroundWaitTarget,
  codexDynamicTools,
  withBackgroundResult,
  withDeclaredTools,
} from "./codex-tool-calls.mjs";
export { RUNTIME_VERSION, codexApprovalPolicy, skillReadFolders, skillRoots } from "./codex-boot.mjs";

const VERIFY_DEADLINE_MS = 180_000;
const FACTS_DEADLINE_MS = 10_000;

// `started`: a Codex the preload started for this run (codex-start.mjs), taken over here.
// `toolDeadlineMs`: the window tests' deadline of tool requests in place of the usual one.
export function createHost({ codex, home, sqliteHome, toolsFile, emit, receive, capabilities = {}, requestDeadline = inputWaitDeadline, started = null, toolDeadlineMs }) {
  fs.mkdirSync(home, { recursive: true, mode: 0o700 });
  prepareSqliteHome(home, sqliteHome);
  // Codex's log database lives in memory, from before Codex starts until the host ends.
  const memoryLog = started?.memoryLog ?? createMemoryLog(sqliteHome ?? home, { home });
  const declared = declaredTools(toolsFile, capabilities);
  const allowed = new Set(declared.map((tool) => tool.function?.name).filter(Boolean));
  const declaredByName = new Map(declared.filter((tool) => tool.function?.name).map((tool) => [tool.function.name, tool.function]));
  // Every dynamic tool call passes the execution policy, whose checkpoint lives in the home.
  // Stall signals go to the program as "policySignal"; the workflow's artifact checks as "workflowVerify".
  const policy = new RuntimePolicy(home, declared, {
    onSignal: (signal) => send({ type: HOST_LINE.policySignal, ...signal }),
    verifyArtifact: (check) => ask(HOST_LINE.workflowVerify, { check }, VERIFY_DEADLINE_MS),
  });
  const secret = started?.secret ?? randomUUID() + randomUUID();
  let closed = false;
  let port = 0;
  // The current run is the turns' own (created last, once what they use is there).
  const getRun = () => turns.getRun();

  // `text`, when given, is the message's line as it is to be written.
  const send = (message, text) => {
    const run = getRun();
    if (run && !run.fork && message.runId === undefined) message.runId = run.runId;
    emit(message, text);
  };
  const { callbacks, ask, settleAll, answer } = createProgramRequests({ send, requestDeadline });

  function failRun(error) {
    const run = getRun();
    if (run && !run.completed) run.reject(error);
  }

  // Facts the program cannot give (or a stopped run) close the gate for the turn: then the
  // reason, else null.
  async function refreshFacts() {
    let unread = null;
    try {
      const facts = await ask(HOST_LINE.policyState, {}, FACTS_DEADLINE_MS);
      if (facts?.error === undefined) policy.setFacts(facts);
      else unread = String(facts.message ?? facts.error);
    } catch (error) {
      unread = String(error?.message ?? error);
    }
    if (unread !== null) policy.cancel("native-state-unavailable");
    return unread;
  }

  const toolCalls = createToolCalls({ getRun, policy, allowed, ask, send, callbacks, refreshFacts, toolDeadlineMs });
  const { detachWaits } = toolCalls;
  const { armHooks, observeHooks, clearHooks, endpoints: hookEndpoints } = createHookServers({ getRun, policy, ask, send, refreshFacts });
  const codexRpc = createCodexRpc({
    codex, home, sqliteHome, secret, memoryLog, started, policy, send, getRun, observeHooks, failRun,
    interrupt: () => interrupt(),
    serverRequest: (message) => toolCalls.serverRequest(message),
  });
  const { rpc } = codexRpc;
  const interrupt = createTurnInterrupt({ getRun, rpc, cancel: () => {} });
  const { bridge, sockets } = createBridge({ codexPid: codexRpc.processId, getRun, home, policy, secret, allowed, declaredByName, ask, send, refreshFacts, hookEndpoints });
  const boot = createBoot({
    home, codex, rpc, armHooks, send,
    startCodex: codexRpc.startCodex,
    initialize: codexRpc.initialize,
    codexInitialized: codexRpc.initialized,
    bridgeTokenFile: codexRpc.bridgeTokenFile,
    listeningPort: () => port,
  });
  const threads = createThreads({ home, rpc, boot });
  const turns = createTurns({ home, capabilities, policy, declared, rpc, send, ask, settleAll, interrupt, boot, threads, clearHooks });
  const { turn, fork, steer } = turns;

  const onCommand = createCommandHandler({ getRun, emit, send, answer, detachWaits, policy, interrupt, steer });

  function close() {
    if (closed) return;
    closed = true;
    turns.stopHeartbeat();
    settleAll("Codex host closed");
    failRun(new Error("Codex host closed"));
    // A read's queued checkpoint change and decisions are written before the host goes; a
    // failed write (its home already removed) loses nothing a run needs.
    try {
      policy.flush();
    } catch {}
    codexRpc.stop(new Error("Codex host closed"));
    for (const socket of sockets) socket.destroy();
    bridge.close();
  }

  const ready = new Promise((resolve) =>
    bridge.listen(0, "127.0.0.1", () => {
      port = bridge.address().port;
      resolve();
    }),
  );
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
      codexRpc.releaseMemory();
    },
    get processId() {
      return codexRpc.processId();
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
    if (message.type !== HOST_LINE.event) flush();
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
    if (message.type === PROGRAM_LINE.start || message.type === PROGRAM_LINE.fork) {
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
            toolDeadlineMs: Number.isSafeInteger(options.toolDeadlineMs) && options.toolDeadlineMs > 0 ? options.toolDeadlineMs : undefined,
            emit: out,
            receive: (listener) => listeners.push(listener),
            started,
          });
          started = null;
        }
      } catch (error) {
        out({ type: HOST_LINE.failed, runId, error: String(error?.message ?? error) });
        return;
      }
      const work = message.type === PROGRAM_LINE.start ? host.turn(message.params ?? {}, runId) : host.fork(message.params ?? {});
      work.then(
        (result) => out({ type: HOST_LINE.done, runId, result }),
        (error) => out({ type: HOST_LINE.failed, runId, error: String(error?.message ?? error) }),
      );
    } else if (message.type === PROGRAM_LINE.close) {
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
