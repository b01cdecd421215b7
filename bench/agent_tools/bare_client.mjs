// A bare Node client on `codex app-server --stdio` for the agent tools bench: newline-framed
// JSON-RPC on the child's stdio, a first turn on a new thread declaring the tools in
// `tools_file`, then the measured turn, which resumes that thread and answers every
// item/tool/call itself with the canned result the other sides give. Timed from thread/resume
// to turn/completed. Prints "turn_ms calls 0 0 answer_p50 answer_p99" (no window part).
// Usage: node bare_client.mjs <codex> <codex_home> <workspace> <tools_file>
import { spawn } from "node:child_process";
import { readFileSync } from "node:fs";
import { performance } from "node:perf_hooks";

const [codexExe, codexHome, workspace, toolsFile] = process.argv.slice(2);
const dynamicTools = JSON.parse(readFileSync(toolsFile, "utf8"));

const env = { CODEX_HOME: codexHome };
for (const name of ["HOME", "PATH", "LANG", "TMPDIR"]) if (process.env[name] !== undefined) env[name] = process.env[name];
const codex = spawn(codexExe, ["app-server", "--stdio"], { cwd: workspace, env, stdio: ["pipe", "pipe", "inherit"] });

const send = (message) => codex.stdin.write(`${JSON.stringify(message)}\n`);
let nextId = 1;
const waiting = new Map();
const request = (method, params) =>
  new Promise((resolve, reject) => {
    const id = nextId++;
    waiting.set(id, { resolve, reject });
    send({ id, method, params });
  });

let onNotification = () => {};
let onToolCall = () => {};
let pending = "";
codex.stdout.setEncoding("utf8");
codex.stdout.on("data", (chunk) => {
  pending += chunk;
  let end;
  while ((end = pending.indexOf("\n")) >= 0) {
    const line = pending.slice(0, end);
    pending = pending.slice(end + 1);
    if (!line) continue;
    const message = JSON.parse(line);
    if (message.method === undefined) {
      const asked = waiting.get(message.id);
      waiting.delete(message.id);
      if (message.error) asked?.reject(new Error(`${JSON.stringify(message.error)}`));
      else asked?.resolve(message.result);
    } else if (message.id !== undefined) {
      if (message.method === "item/tool/call") onToolCall(message);
      else send({ id: message.id, error: { code: -32601, message: `not handled: ${message.method}` } });
    } else onNotification(message);
  }
});
const ended = new Promise((resolve) => codex.on("exit", resolve));

// Starts a turn on `threadId` and gives the turn/completed notification's turn.
const runTurn = (threadId, text) => {
  const completed = new Promise((resolve, reject) => {
    onNotification = (message) => {
      if (message.method === "turn/completed") resolve(message.params.turn);
    };
    ended.then(() => reject(new Error("codex app-server ended during the turn")));
  });
  return request("turn/start", { threadId, input: [{ type: "text", text, text_elements: [] }] }).then(() => completed);
};

const answerMs = [];
onToolCall = (message) => {
  const asked = performance.now();
  const plan = message.params.arguments.planId;
  send({ id: message.id, result: { success: true, contentItems: [{ type: "inputText", text: JSON.stringify({ plan }) }] } });
  answerMs.push(performance.now() - asked);
};

const percentile = (values, p) => {
  const sorted = [...values].sort((a, b) => a - b);
  return sorted.length ? sorted[Math.min(sorted.length - 1, Math.floor(p * sorted.length))] : 0;
};

let failed = false;
try {
  await request("initialize", { clientInfo: { name: "bench", title: "bench", version: "0" }, capabilities: { experimentalApi: true } });
  send({ method: "initialized" });
  const started = await request("thread/start", { cwd: workspace, dynamicTools });
  const first = await runTurn(started.thread.id, "hello");
  if (first.status !== "completed") throw new Error(`first turn: ${JSON.stringify(first)}`);
  answerMs.length = 0;

  const start = performance.now();
  const resumed = await request("thread/resume", { threadId: started.thread.id, cwd: workspace, dynamicTools });
  const turn = await runTurn(resumed.thread.id, "read the plans");
  const ms = performance.now() - start;
  if (turn.status !== "completed") throw new Error(`bare turn did not complete: ${JSON.stringify(turn)}`);
  process.stdout.write(`${ms.toFixed(1)} ${answerMs.length} 0 0 ${percentile(answerMs, 0.5).toFixed(2)} ${percentile(answerMs, 0.99).toFixed(2)}\n`);
} catch (error) {
  console.error(error);
  failed = true;
} finally {
  // Reaped before the end, so that its CPU time and peak RSS count as this side's.
  codex.stdin.end();
  codex.kill();
  await ended;
}
process.exit(failed ? 1 : 0);
