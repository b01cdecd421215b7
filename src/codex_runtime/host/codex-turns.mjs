// A turn in a Codex thread, and a steer of it.
import { randomUUID } from "node:crypto";

import { permissionProfile } from "./codex-home.mjs";
import { compactGeometryHistory, persistEmbeddedGeometryHistory } from "./codex-bulk-data.mjs";
import { createOutputCompactor } from "./rtk-output.mjs";
import { HISTORY_PREFIX, ModelToolCatalog } from "./model-input-context.mjs";
import { codedError } from "./codex-messages.mjs";
import { developerInstructions } from "./codex-instructions.mjs";
import { RUNTIME_VERSION, codexApprovalPolicy, skillRoots } from "./codex-boot.mjs";
import { codexDynamicTools } from "./codex-tool-calls.mjs";
import { HOST_LINE } from "./codex-lines.mjs";

const EMBEDDED_DATA_DEADLINE_MS = 10_000;
const HEARTBEAT_MS = 3000;

// The run's thread: `previous` resumed, else a new one; `fresh` when it starts without a rollout.
async function openThread(rpc, previous, overrides, dynamicTools) {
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
  return { answered, fresh };
}

// The turn's input: the message (on a fresh thread after the imported history), its images and
// the selected skills.
async function turnInput(params, fresh, ask) {
  let prefix = "";
  if (fresh && Array.isArray(params.history) && params.history.length) {
    const save = (entry) => ask(HOST_LINE.embeddedData, entry, EMBEDDED_DATA_DEADLINE_MS);
    const history = compactGeometryHistory(await persistEmbeddedGeometryHistory(params.history, save));
    prefix = `${HISTORY_PREFIX}\n${JSON.stringify(history)}\n\n`;
  }
  const input = [{ type: "text", text: prefix + String(params.input ?? ""), text_elements: [] }];
  const images = [...(fresh ? (params.historyImages ?? []) : []), ...(params.images ?? [])];
  for (const url of images) input.push({ type: "image", url, detail: "auto" });
  for (const skill of params.selectedSkills ?? []) input.push({ type: "skill", name: skill.name, path: skill.path });
  return input;
}

// The turns hold the current run (a turn's, or a fork's while it lasts), one at a time, and the
// heartbeat of a turn; `clearHooks` ends the hooks' grants with a turn.
export function createTurns({ home, capabilities, policy, declared, rpc, send, ask, settleAll, interrupt, boot, threads, clearHooks }) {
  const { saveIndex, indexEntry, threadRecord } = threads;
  let current = null;
  let heartbeat = null;

  async function turn(params, runId = randomUUID()) {
    if (current) throw new Error("Codex 正在处理上一轮对话");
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
    current = run;
    let finalStatus = "failed";
    heartbeat = setInterval(() => send({ type: HOST_LINE.heartbeat }), HEARTBEAT_MS);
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
      send({ type: HOST_LINE.capabilities, capabilities: { ...capabilities, engine: "Codex", version: RUNTIME_VERSION } });
      send({ type: HOST_LINE.stage, stage: "restoring", message: "正在准备会话上下文…" });
      // Before the thread opens, so that its skill list holds the run's skills.
      await rpc("skills/extraRoots/set", { extraRoots: skillRoots(params, capabilities) });
      const { answered, fresh } = await openThread(rpc, previous, overrides, dynamicTools);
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
      send({ type: HOST_LINE.thread, threadId: run.threadId });
      const [skills, mcp] = await lists;
      send({ type: HOST_LINE.inventory, skills, mcp });
      const input = await turnInput(params, fresh, ask);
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
      clearInterval(heartbeat);
      clearHooks();
      settleAll("Codex turn ended");
      current = null;
    }
  }

  async function fork(params) {
    if (current) throw new Error("Codex 正在处理上一轮对话");
    current = { fork: true, params, capabilities };
    try {
      return await threads.fork(params, capabilities);
    } finally {
      current = null;
    }
  }

  async function steer(message) {
    const run = current;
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
      type: HOST_LINE.steered,
      runId: run.runId,
      text: message.displayText ?? message.text,
      input: message.text,
      requestId: message.requestId,
      imageIds: message.imageIds ?? [],
      documentIds: message.documentIds ?? [],
    });
  }

  return { turn, fork, steer, getRun: () => current, stopHeartbeat: () => clearInterval(heartbeat) };
}
