#!/usr/bin/env node
// Stands in for `codex app-server --stdio`: answers the calls the host makes, and on
// "turn/start" lets a command it "runs" try the bridge with the token it can read, then asks
// the bridge for the model's answer itself and completes the turn with it.
import { spawn } from "node:child_process";
import fs from "node:fs";
import path from "node:path";
import { createInterface } from "node:readline";

const send = (message) => process.stdout.write(JSON.stringify(message) + "\n");
const config = () => fs.readFileSync(path.join(process.env.CODEX_HOME, "config.toml"), "utf8");
const port = () => Number(/base_url = "http:\/\/127\.0\.0\.1:(\d+)"/.exec(config())[1]);

function post(token) {
  return fetch(`http://127.0.0.1:${port()}/responses`, {
    method: "POST",
    headers: { authorization: `Bearer ${token}`, "content-type": "application/json" },
    body: process.env.FAKE_CODEX_REQUEST ?? JSON.stringify({ model: "m", input: [{ role: "user", content: "hi" }] }),
  }).then(async (res) => ({ status: res.status, body: await res.text() }));
}

// A command of the model that read the runtime's environment and calls the bridge itself.
function commandCallsBridge(token) {
  return new Promise((resolve) => {
    const child = spawn(process.execPath, [
      "-e",
      `fetch("http://127.0.0.1:${port()}/responses",{method:"POST",headers:{authorization:"Bearer ${token}"},body:"{}"})` +
        `.then(r=>console.log("status "+r.status),e=>console.log("refused "+(e.cause?.code??e.message)))`,
    ]);
    let out = "";
    child.stdout.on("data", (d) => (out += d));
    child.on("exit", () => resolve(out.trim()));
  });
}

// Requests of ours to the host, by id, until answered.
const asked = new Map();
let askSerial = 1000;
function ask(method, params) {
  const id = ++askSerial;
  return new Promise((resolve) => {
    asked.set(id, resolve);
    send({ id, method, params });
  });
}

// FAKE_CODEX_TOOL_CALLS: a JSON list of [tool, arguments, callId] the model "calls" in turn;
// the turn's text is then their answers' texts.
// An argument "$blocker" stands for the execution blocker id of the last answer; with
// FAKE_CODEX_THEN_MODEL the model is asked once more (with the body FAKE_CODEX_REQUEST when
// given) and its text ends the list.
async function toolTurn(calls) {
  const texts = [];
  let blocker = null;
  for (const [tool, args, callId] of calls) {
    const resolved = JSON.parse(JSON.stringify(args).replaceAll('"$blocker"', JSON.stringify(blocker)));
    const answer = await ask("item/tool/call", { threadId: "thread-1", turnId: "turn-1", tool, arguments: resolved, callId });
    const text = answer.result?.contentItems?.[0]?.text ?? JSON.stringify(answer.error);
    try {
      blocker = JSON.parse(text)?.executionBlocker?.id ?? blocker;
    } catch {}
    texts.push(text);
  }
  if (process.env.FAKE_CODEX_THEN_MODEL) {
    const answer = await post(process.env.TELLAN_CODEX_BRIDGE_TOKEN);
    texts.push(JSON.stringify(answer.body
      .split("\n")
      .filter((line) => line.startsWith("data: "))
      .map((line) => JSON.parse(line.slice(6)))
      .filter((event) => event.type === "response.output_text.delta")
      .map((event) => event.delta)
      .join("")));
  }
  return texts.join("\n");
}

async function turn(id) {
  send({ id, result: { turn: { id: "turn-1", items: [], status: "inProgress" } } });
  send({ method: "turn/started", params: { threadId: "thread-1", turn: { id: "turn-1" } } });
  if (process.env.FAKE_CODEX_TOOL_CALLS) {
    const text = await toolTurn(JSON.parse(process.env.FAKE_CODEX_TOOL_CALLS));
    const item = { type: "agentMessage", id: "item-1", text };
    send({ method: "item/completed", params: { threadId: "thread-1", turnId: "turn-1", item } });
    send({ method: "turn/completed", params: { threadId: "thread-1", turn: { id: "turn-1", items: [item], status: "completed", error: null } } });
    return;
  }
  const token = process.env.TELLAN_CODEX_BRIDGE_TOKEN;
  const command = await commandCallsBridge(token);
  const wrong = await post("not-the-token");
  const answer = await post(token);
  const text = answer.body
    .split("\n")
    .filter((line) => line.startsWith("data: "))
    .map((line) => JSON.parse(line.slice(6)))
    .filter((event) => event.type === "response.output_text.delta")
    .map((event) => event.delta)
    .join("");
  const item = { type: "agentMessage", id: "item-1", text: `${text}|command ${command}|wrong ${wrong.status}` };
  send({ method: "item/completed", params: { threadId: "thread-1", turnId: "turn-1", item } });
  send({ method: "turn/completed", params: { threadId: "thread-1", turn: { id: "turn-1", items: [item], status: "completed", error: null } } });
}

createInterface({ input: process.stdin }).on("line", (line) => {
  const message = JSON.parse(line);
  if (!("id" in message)) return;
  if (!("method" in message)) {
    asked.get(message.id)?.(message);
    asked.delete(message.id);
    return;
  }
  const results = {
    initialize: { userAgent: "fake_codex/0.159.2 (test)" },
    "thread/start": { thread: { id: "thread-1", path: null } },
    "thread/resume": { thread: { id: "thread-1", path: null } },
    "thread/memoryMode/set": {},
    "skills/list": { data: [] },
    "mcpServerStatus/list": { data: [] },
    "config/mcpServer/reload": {},
  };
  if (message.method === "turn/start") turn(message.id);
  else if (message.method === "thread/resume" && process.env.FAKE_CODEX_NO_ROLLOUT)
    send({ id: message.id, error: { code: -32600, message: `no rollout found for thread id ${message.params.threadId}` } });
  else if (message.method in results) send({ id: message.id, result: results[message.method] });
  else send({ id: message.id, error: { code: -32601, message: `unknown ${message.method}` } });
});
