#!/usr/bin/env node
// Stands in for `codex app-server --stdio`: answers the calls the host makes, and on
// "turn/start" lets a command it "runs" try the bridge with the token it holds, then asks the
// bridge for the model's answer itself and completes the turn with it. As Codex does, it takes
// the token from the provider auth command of its config.toml, once.
import { spawn, spawnSync } from "node:child_process";
import fs from "node:fs";
import path from "node:path";
import { createInterface } from "node:readline";

const send = (message) => process.stdout.write(JSON.stringify(message) + "\n");
// FAKE_CODEX_STARTS: a file that gets a line at each start: the model catalogue's model.
if (process.env.FAKE_CODEX_STARTS) {
  const catalog = JSON.parse(fs.readFileSync(path.join(process.env.CODEX_HOME, "tellan-models.json"), "utf8"));
  fs.appendFileSync(process.env.FAKE_CODEX_STARTS, `${catalog.models[0].slug}\n`);
}
// FAKE_CODEX_LOG: text Codex logs at its start, into its log database as SQLite opens it.
if (process.env.FAKE_CODEX_LOG) fs.appendFileSync(path.join(process.env.CODEX_SQLITE_HOME, "logs_2.sqlite"), process.env.FAKE_CODEX_LOG);
const config = () => fs.readFileSync(path.join(process.env.CODEX_HOME, "config.toml"), "utf8");
const port = () => Number(/base_url = "http:\/\/127\.0\.0\.1:(\d+)"/.exec(config())[1]);
let token = null;
let tokenFile = null;
// The provider's token, from its auth command (its command and arguments are TOML strings).
function bridgeToken() {
  if (token !== null) return token;
  const auth = /\[model_providers\.tellan_hosted\.auth\]\ncommand = (".*")\nargs = \[(.*)\]/.exec(config());
  if (!auth) return (token = "");
  const args = JSON.parse(`[${auth[2]}]`);
  token = spawnSync(JSON.parse(auth[1]), args, { encoding: "utf8" }).stdout;
  tokenFile = args.at(-1);
  return token;
}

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
// given; its answer as sent into FAKE_CODEX_SSE_FILE when given) and its text ends the list.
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
    const answer = await post(bridgeToken());
    if (process.env.FAKE_CODEX_SSE_FILE) fs.writeFileSync(process.env.FAKE_CODEX_SSE_FILE, answer.body);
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

// FAKE_CODEX_MODEL_CALLS: the model is asked once and the function calls of its answer are
// made in turn; the turn's text is the failed answer's status and body, else the calls' answers.
async function modelTurn() {
  const answer = await post(bridgeToken());
  if (answer.status !== 200) return `status ${answer.status} ${answer.body}`;
  const events = answer.body.split("\n").filter((line) => line.startsWith("data: ")).map((line) => JSON.parse(line.slice(6)));
  const texts = [];
  for (const { item } of events.filter((e) => e.type === "response.output_item.done" && e.item?.type === "function_call")) {
    const reply = await ask("item/tool/call", { threadId: "thread-1", turnId: "turn-1", tool: item.name, arguments: JSON.parse(item.arguments), callId: item.call_id });
    texts.push(reply.result?.contentItems?.[0]?.text ?? JSON.stringify(reply.error));
  }
  return texts.join("\n");
}

// Runs a hook command as Codex does: a shell with the event on standard input.
function runHookCommand(command, event) {
  return new Promise((resolve) => {
    const child = spawn("/bin/sh", ["-c", command], { env: process.env });
    let stdout = "";
    let stderr = "";
    child.stdout.on("data", (d) => (stdout += d));
    child.stderr.on("data", (d) => (stderr += d));
    child.on("close", (code) => resolve({ code, stdout, stderr: stderr.trim() }));
    child.stdin.end(JSON.stringify(event));
  });
}

// FAKE_CODEX_HOOKS: the policy hook runs as Codex reports it, the same hook run again with no
// run reported (a command replaying it) and a command posing as it try the policy endpoint,
// then the first MCP-tool hook's proxy tool is called three times: 500 ms before its hook
// starts, again for the same event, and for an event that never starts.
async function hookTurn() {
  const hooksFile = path.join(process.env.CODEX_HOME, "hooks.json");
  const policyCommand = JSON.parse(fs.readFileSync(hooksFile, "utf8")).hooks.PreToolUse[0].hooks[0].command;
  const event = { hook_event_name: "PreToolUse", tool_name: "view_image", tool_input: { path: "a.png" }, tool_use_id: "call-v" };
  const listedPolicy = hooksList().data[0].hooks.find((h) => h.handlerType === "command" && h.command === policyCommand && h.eventName === "preToolUse");
  const policyRun = { threadId: "thread-1", turnId: "turn-1", run: { id: "policy-run-1", handlerType: "command", eventName: "preToolUse", displayOrder: listedPolicy.displayOrder, sourcePath: hooksFile, status: "running" } };
  send({ method: "hook/started", params: policyRun });
  const policy = await runHookCommand(policyCommand, event);
  send({ method: "hook/completed", params: policyRun });
  const replayed = await runHookCommand(policyCommand, event);
  const endpoint = JSON.parse(fs.readFileSync(path.join(process.env.CODEX_HOME, "runtime-policy-endpoint.json"), "utf8")).url;
  const impostor = await runHookCommand(
    `${JSON.stringify(process.execPath)} -e 'const r=require("http").request(${JSON.stringify(endpoint)},{method:"POST"},(a)=>console.log(a.statusCode));r.on("error",()=>console.log("refused"));r.end("{}")'`,
    {},
  );
  const url = /url = "(http:\/\/127\.0\.0\.1:\d+\/plugin-hooks\/[^"]+)"/.exec(config())[1];
  const rpcCall = (body) =>
    fetch(url, { method: "POST", headers: { "content-type": "application/json" }, body: JSON.stringify(body) })
      .then(async (res) => ({ status: res.status, body: res.status === 200 ? await res.json() : null }));
  const init = await rpcCall({ jsonrpc: "2.0", id: 1, method: "initialize", params: { protocolVersion: "2025-06-18" } });
  const list = await rpcCall({ jsonrpc: "2.0", id: 2, method: "tools/list" });
  const note = await rpcCall({ jsonrpc: "2.0", method: "notifications/initialized" });
  const mcp = hooksList().data[0].hooks.find((h) => h.handlerType === "mcpTool");
  const started = (id) => ({ threadId: "thread-1", turnId: "turn-1", run: { id, handlerType: "mcpTool", eventName: mcp.eventName, displayOrder: mcp.displayOrder, sourcePath: hooksFile, status: "running" } });
  const call = (id) => rpcCall({ jsonrpc: "2.0", id, method: "tools/call", params: { name: mcp.tool, arguments: { q: id }, _meta: { threadId: "thread-1" } } });
  const early = call(3);
  setTimeout(() => send({ method: "hook/started", params: started("run-a") }), 500);
  const granted = await early;
  const again = await call(4);
  send({ method: "hook/completed", params: started("run-a") });
  const never = await call(5);
  return JSON.stringify({ policy, replayed, impostor: impostor.stdout.trim(), init: init.body.result, list: list.body.result, note: note.status, granted: granted.body.result, again: again.body.result, never: never.body.result });
}

async function turn(id) {
  send({ id, result: { turn: { id: "turn-1", items: [], status: "inProgress" } } });
  send({ method: "turn/started", params: { threadId: "thread-1", turn: { id: "turn-1" } } });
  if (process.env.FAKE_CODEX_HOOKS) {
    const item = { type: "agentMessage", id: "item-1", text: await hookTurn() };
    send({ method: "item/completed", params: { threadId: "thread-1", turnId: "turn-1", item } });
    send({ method: "turn/completed", params: { threadId: "thread-1", turn: { id: "turn-1", items: [item], status: "completed", error: null } } });
    return;
  }
  if (process.env.FAKE_CODEX_TOOL_CALLS || process.env.FAKE_CODEX_MODEL_CALLS) {
    const text = process.env.FAKE_CODEX_MODEL_CALLS ? await modelTurn() : await toolTurn(JSON.parse(process.env.FAKE_CODEX_TOOL_CALLS));
    const item = { type: "agentMessage", id: "item-1", text };
    send({ method: "item/completed", params: { threadId: "thread-1", turnId: "turn-1", item } });
    send({ method: "turn/completed", params: { threadId: "thread-1", turn: { id: "turn-1", items: [item], status: "completed", error: null } } });
    return;
  }
  const held = bridgeToken();
  const command = await commandCallsBridge(held);
  const wrong = await post("not-the-token");
  const answer = await post(held);
  // FAKE_CODEX_SSE_FILE: a file that gets the bridge's answer as sent.
  if (process.env.FAKE_CODEX_SSE_FILE) fs.writeFileSync(process.env.FAKE_CODEX_SSE_FILE, answer.body);
  const text = answer.body
    .split("\n")
    .filter((line) => line.startsWith("data: "))
    .map((line) => JSON.parse(line.slice(6)))
    .filter((event) => event.type === "response.output_text.delta")
    .map((event) => event.delta)
    .join("");
  const traces = `env ${process.env.TELLAN_CODEX_BRIDGE_TOKEN === undefined ? "clean" : "holds the token"}|file ${fs.existsSync(tokenFile ?? "") ? "kept" : "gone"}`;
  const item = { type: "agentMessage", id: "item-1", text: `${text}|command ${command}|wrong ${wrong.status}|${traces}` };
  send({ method: "item/completed", params: { threadId: "thread-1", turnId: "turn-1", item } });
  send({ method: "turn/completed", params: { threadId: "thread-1", turn: { id: "turn-1", items: [item], status: "completed", error: null } } });
}

// The skill roots last set, the order of the calls that set roots or open threads, and the
// dynamic tools the thread was opened with; "skills/list" answers with them,
// "mcpServerStatus/list" with config.toml as it reads it.
let skillRoots = null;
const order = [];
let dynamicTools = null;

// The hooks of the home's hooks.json as Codex lists them; FAKE_CODEX_HOOKS_LIST_DROP drops
// the listing's first entry.
function hooksList() {
  const file = path.join(process.env.CODEX_HOME, "hooks.json");
  let declared = {};
  try {
    declared = JSON.parse(fs.readFileSync(file, "utf8")).hooks ?? {};
  } catch {}
  const hooks = [];
  for (const [event, groups] of Object.entries(declared)) {
    groups.forEach((group, g) =>
      group.hooks.forEach((handler, h) => {
        const mcp = handler.type === "mcp_tool";
        hooks.push({
          key: `${file}:${event}:${g}:${h}`,
          eventName: event.charAt(0).toLowerCase() + event.slice(1),
          handlerType: mcp ? "mcpTool" : "command",
          ...(mcp ? { server: handler.server, tool: handler.tool } : { command: handler.command }),
          matcher: group.matcher ?? null,
          timeoutSec: handler.timeout ?? 600,
          sourcePath: file,
          displayOrder: hooks.length,
          currentHash: `sha256:${g}${h}`,
        });
      }),
    );
  }
  if (process.env.FAKE_CODEX_HOOKS_LIST_DROP) hooks.shift();
  return { data: [{ cwd: process.cwd(), hooks, warnings: [], errors: [] }] };
}

createInterface({ input: process.stdin }).on("line", (line) => {
  const message = JSON.parse(line);
  if (message.method === "skills/extraRoots/set") skillRoots = message.params.extraRoots;
  if (message.method === "skills/extraRoots/set" || /^thread\/(start|resume)$/.test(message.method ?? ""))
    order.push(message.method);
  if (/^thread\/(start|resume)$/.test(message.method ?? "")) dynamicTools = message.params.dynamicTools;
  // FAKE_CODEX_CALL_LOG: a file that gets the thread calls (or those FAKE_CODEX_CALLS matches), one a line, as they arrive.
  const logged = new RegExp(process.env.FAKE_CODEX_CALLS ?? "^(thread/(start|resume|memoryMode/set)|turn/start|skills/list)$");
  if (process.env.FAKE_CODEX_CALL_LOG && logged.test(message.method ?? ""))
    fs.appendFileSync(process.env.FAKE_CODEX_CALL_LOG, message.method + "\n");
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
    "skills/extraRoots/set": {},
    "skills/list": { data: [], extraRoots: skillRoots, order, dynamicTools },
    "mcpServerStatus/list": message.method === "mcpServerStatus/list" ? { data: [], config: config() } : null,
    "config/mcpServer/reload": {},
    "config/batchWrite": { status: "ok" },
    "turn/steer": { turnId: "turn-1" },
  };
  if (message.method === "hooks/list") {
    send({ id: message.id, result: hooksList() });
    return;
  }
  if (message.method === "turn/start") turn(message.id);
  else if (message.method === "thread/resume" && process.env.FAKE_CODEX_NO_ROLLOUT)
    send({ id: message.id, error: { code: -32600, message: `no rollout found for thread id ${message.params.threadId}` } });
  else if (message.method in results) send({ id: message.id, result: results[message.method] });
  else send({ id: message.id, error: { code: -32601, message: `unknown ${message.method}` } });
});
