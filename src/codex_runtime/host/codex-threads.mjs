// The index of Codex threads by conversation, and the fork of one conversation's thread into
// another's.
import fs from "node:fs";
import path from "node:path";

import { permissionProfile, writeFileReplacing } from "./codex-home.mjs";
import { codexApprovalPolicy } from "./codex-boot.mjs";

export function createThreads({ home, rpc, boot }) {
  const indexFile = path.join(home, "tellan-threads.json");
  let index = {};
  try {
    const parsed = JSON.parse(fs.readFileSync(indexFile, "utf8"));
    if (parsed && typeof parsed === "object" && !Array.isArray(parsed)) index = parsed;
  } catch {}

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

  // Run while the fork holds the run's place (codex-turns).
  async function fork(params, capabilities) {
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
  }

  return { saveIndex, indexEntry, threadRecord, fork };
}
