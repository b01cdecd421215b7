// The host modules under Node's test runner.
import assert from "node:assert/strict";
import { spawn } from "node:child_process";
import { createHash } from "node:crypto";
import { once } from "node:events";
import fs from "node:fs";
import http from "node:http";
import net from "node:net";
import os from "node:os";
import path from "node:path";
import { createInterface } from "node:readline";
import { PassThrough } from "node:stream";
import { test } from "node:test";
import { fileURLToPath } from "node:url";

import { commandConfig, randomBytes, randomUuid, writeBridgeTokenFile, writeFileUnlessSame } from "../codex-home.mjs";
import { codexEnvironment } from "../codex-start.mjs";
import { inputWaitDeadline } from "../codex-input-wait.mjs";
import { createTurnInterrupt } from "../codex-control.mjs";
import { createProgramRequests } from "../codex-requests.mjs";
import { createToolCalls } from "../codex-tool-calls.mjs";
import { undeclaredPart } from "./declared-lines.mjs";
import { RuntimePolicy } from "../runtime-policy.mjs";
import {
  PROJECT_DOC_LIMIT,
  assertGenerationSettlement,
  backgroundWaitTarget,
  codexApprovalPolicy,
  codexConfig,
  codexErrorCode,
  eventEnd,
  eventText,
  eventWrite,
  modelCatalog,
  modelDeadline,
  peerIsProcess,
  projectDoc,
  readLines,
  saneUsage,
  sendGeneration,
  skillReadFolders,
  skillRoots,
  tcpInode,
  withBackgroundResult,
  workspaceProjectDoc,
} from "../codex-host.mjs";

const here = path.dirname(fileURLToPath(import.meta.url));

// The data of each event in what was written to a bridge answer.
const sseEvents = (written) =>
  written.join("").split("\n\n").filter(Boolean).map((event) => JSON.parse(event.split("\ndata: ")[1]));

function fakeTimers() {
  const timers = new Map();
  let next = 0;
  return {
    timers,
    setTimer(fn, ms) {
      timers.set(++next, { fn, ms });
      return next;
    },
    clearTimer(id) {
      timers.delete(id);
    },
    fire() {
      for (const [id, t] of [...timers]) {
        timers.delete(id);
        t.fn();
      }
    },
  };
}

test("a deadline paused twice and resumed once restarts with its full length", () => {
  const clock = fakeTimers();
  let expired = 0;
  const deadline = inputWaitDeadline(180, () => expired++, clock);
  assert.equal(clock.timers.size, 1);
  deadline.pause(true);
  deadline.pause(true);
  assert.equal(clock.timers.size, 0);
  deadline.pause(false);
  assert.deepEqual([...clock.timers.values()].map((t) => t.ms), [180]);
  clock.fire();
  clock.fire();
  assert.equal(expired, 1);
  deadline.pause(false);
  assert.equal(clock.timers.size, 0, "a closed deadline never re-arms");
  const none = inputWaitDeadline(0, () => expired++, clock);
  assert.equal(clock.timers.size, 0);
  none.close();
});

test("a desktop step's deadline stops while the page shows its card and times out the step no page shows; a question has none", async () => {
  const clock = fakeTimers();
  const sent = [];
  const requests = createProgramRequests({ send: (m) => sent.push(m), requestDeadline: (ms, expire) => inputWaitDeadline(ms, expire, clock) });
  const declare = (name) => ({ type: "function", function: { name, description: name, parameters: { type: "object" } } });
  const names = ["source_configure", "tiles3d_connection_prepare", "data_download_load", "ask_user", "schedules_create", "mcp_call"];
  const home = fs.mkdtempSync(path.join(os.tmpdir(), "tellan-steps-"));
  const policy = new RuntimePolicy(home, names.map(declare), { sleeper: async () => {} });
  policy.begin({ conversationId: "c1", runId: "r1", input: "set up the source" }, { model: "m" });
  const run = { threadId: "t1", capabilities: {}, params: { conversationId: "c1" } };
  const calls = createToolCalls({ getRun: () => run, policy, allowed: new Set(names), ask: requests.ask, send: () => {}, callbacks: requests.callbacks, refreshFacts: async () => null });
  // Each call, whether it is the user's, and what the page does with its card: shows it
  // throughout, shows it and then goes away, or never shows it.
  const cases = [
    ["source_configure", { id: "s1" }, true, "shown"],
    ["tiles3d_connection_prepare", { name: "City", kind: "direct" }, true, "left"],
    ["mcp_call", { connectorId: "builtin-data-downloads", toolName: "data_download_load", arguments: { taskId: "t1" } }, true, "unseen"],
    ["ask_user", { questions: [{ id: "q1", question: "Which CRS?" }] }, true, "unseen"],
    ["schedules_create", { name: "nightly" }, false, "unseen"],
  ];
  const answers = cases.map(([tool, args], i) => calls.serverRequest({ method: "item/tool/call", params: { threadId: "t1", tool, arguments: args, callId: `call-${i}` } }));
  while (sent.filter((m) => m.type === "tool").length < cases.length) await new Promise((resolve) => setImmediate(resolve));
  const asked = sent.filter((m) => m.type === "tool");
  assert.deepEqual(asked.map((m) => m.userStep === true), cases.map(([, , step]) => step));
  // Every call but the question has the tools' deadline.
  assert.deepEqual([...clock.timers.values()].map((t) => t.ms), [180_000, 180_000, 180_000, 180_000]);
  const waiting = (i, on) => requests.answer({ type: "userInputState", requestId: asked[i].requestId, waiting: on });
  waiting(0, true);
  waiting(1, true);
  assert.equal(clock.timers.size, 2, "a card shown still has its deadline running");
  // The page that showed the second card is gone: its deadline runs again from its full length.
  waiting(1, false);
  assert.deepEqual([...clock.timers.values()].map((t) => t.ms), [180_000, 180_000, 180_000]);
  clock.fire();
  // The user finishes the forms long after: the card shown throughout and the question take
  // the answer; the others had timed out, as any request does.
  for (const m of asked) requests.answer({ type: "response", requestId: m.requestId, value: { result: { done: m.tool, callId: m.callId } } });
  const told = (await Promise.all(answers)).map((answer) => [answer.success, JSON.parse(answer.contentItems[0].text)]);
  const outcome = ([success, result]) => (success ? ["answered", result.done] : [result.error, result.message]);
  assert.deepEqual(told.map(outcome), [
    ["answered", "source_configure"],
    ["OPERATION_RESULT_UNKNOWN", "tool timed out"],
    ["OPERATION_RESULT_UNKNOWN", "tool timed out"],
    ["answered", "ask_user"],
    ["OPERATION_RESULT_UNKNOWN", "tool timed out"],
  ]);
  assert.deepEqual(sent.map((m) => undeclaredPart("host", m)).filter(Boolean), []);
  policy.flush();
  fs.rmSync(home, { recursive: true, force: true });
});

test("interrupts before the turn id is known send one turn/interrupt once it arrives", async () => {
  const run = { threadId: "t", turnId: null, interrupt: false, completed: false, interruptRequest: null };
  const calls = [];
  let cancels = 0;
  const interrupt = createTurnInterrupt({
    getRun: () => run,
    cancel: () => cancels++,
    rpc: (method, params) => {
      calls.push([method, params]);
      return Promise.reject(new Error("No active turn to interrupt."));
    },
  });
  await interrupt();
  await interrupt();
  assert.equal(calls.length, 0);
  run.turnId = "u";
  await interrupt();
  await interrupt();
  assert.deepEqual(calls, [["turn/interrupt", { threadId: "t", turnId: "u" }]]);
  assert.equal(cancels, 1);
  run.completed = true;
  await interrupt();
  assert.equal(calls.length, 1);
});

test("the bridge's peer test tells the runtime's own sockets from another process's", async () => {
  const sockets = [];
  const server = net.createServer((socket) => sockets.push(socket));
  await new Promise((resolve) => server.listen(0, "127.0.0.1", resolve));
  const { port } = server.address();
  const mine = net.connect(port, "127.0.0.1");
  await new Promise((resolve) => mine.on("connect", resolve));
  const other = spawn(process.execPath, ["-e", `require("net").connect(${port},"127.0.0.1");setTimeout(()=>{},5000)`]);
  while (sockets.length < 2) await new Promise((resolve) => setTimeout(resolve, 20));
  const own = sockets.find((s) => s.remotePort === mine.localPort);
  const foreign = sockets.find((s) => s !== own);
  assert.equal(peerIsProcess(own, process.pid), true);
  assert.equal(peerIsProcess(foreign, process.pid), false);
  assert.equal(peerIsProcess(foreign, other.pid), true);
  other.kill();
  mine.destroy();
  server.close();
  for (const s of sockets) s.destroy();
});

test("a socket's inode is found in a long table, across read chunks and in the second table", () => {
  const folder = fs.mkdtempSync(path.join(os.tmpdir(), "tellan-tcp-"));
  const header = "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n";
  const row = (n, local, remote, inode, address = "0100007F") =>
    `${String(n).padStart(5)}: ${address}:${local.toString(16).toUpperCase().padStart(4, "0")} ${address}:${remote.toString(16).toUpperCase().padStart(4, "0")} 01 00000000:00000000 00:00000000 00000000     0        0 ${inode} 1 0000000000000000 20 4 30 10 -1\n`;
  // Hundreds of rows before the wanted one, whose text straddles the first 64 KiB chunk; before
  // it a row whose remote port is the wanted local port and two with its local port and
  // another remote one.
  const others = row(0, 9000, 41000, 111) + row(0, 41000, 9000, 222) + row(0, 41000, 8081, 333);
  const wanted = row(0, 41000, 8080, 444);
  let v4 = header;
  for (let n = 0; v4.length < 60000; ++n) v4 += row(n, 30000 + n, 8080, 1000 + n);
  v4 += others;
  const filler = row(0, 39999, 8080, 999);
  v4 += filler.replace("\n", " ".repeat(65536 - 20 - v4.length - filler.length) + "\n");
  const start = v4.length;
  v4 += wanted;
  const v6 = header + row(0, 42000, 8080, 555, "00000000000000000000000001000000");
  const tcp = path.join(folder, "tcp");
  const tcp6 = path.join(folder, "tcp6");
  fs.writeFileSync(tcp, v4);
  fs.writeFileSync(tcp6, v6);
  assert.ok(start === 65516 && v4.length > 65536);
  const cases = [
    [41000, 8080, "444"],
    [41000, 8081, "333"],
    [42000, 8080, "555"],
    [43000, 8080, null],
  ];
  for (const [local, remote, inode] of cases) assert.equal(tcpInode(local, remote, [tcp, tcp6]), inode, `${local}->${remote}`);
  assert.equal(tcpInode(41000, 8080, [path.join(folder, "missing"), tcp]), "444");
  fs.rmSync(folder, { recursive: true });
});

test("settlement and completion refusals carry their codes, and codes map for Codex", () => {
  const cases = [
    [{ state: "incomplete", errorCode: "UPSTREAM_OUTPUT_LIMIT" }, "UPSTREAM_OUTPUT_LIMIT", /上限/],
    [{ state: "failed", errorCode: "UPSTREAM_REJECTED", upstreamDiagnostic: { reason: "balance" } }, "UPSTREAM_REJECTED", /余额不足/],
    [{ state: "failed", errorCode: "UPSTREAM_INVALID_TOOL", upstreamDiagnostic: { protocol: { code: "CODEX_TOOL_CALL_ID_INVALID" } } }, "UPSTREAM_INVALID_TOOL", /缺少有效编号。 未执行该操作/],
    [{ state: "weird" }, "GATEWAY_GENERATION_INCOMPLETE", /请先检查状态/],
  ];
  for (const [generation, code, message] of cases) {
    assert.throws(() => assertGenerationSettlement(generation), (e) => e.code === code && message.test(e.message));
  }
  assert.equal(codexErrorCode("QUOTA_EXCEEDED"), "insufficient_quota");
  assert.equal(codexErrorCode("MODEL_EMPTY_RESPONSE"), "invalid_prompt");
  assert.equal(codexErrorCode("GATEWAY_UNAVAILABLE"), "tellan_gateway_error");
});

test("a settled generation becomes Responses events, with usage only for two token counts", () => {
  const written = [];
  const res = { destroyed: false, writableEnded: false, write: (t) => written.push(t), end() { this.writableEnded = true; } };
  sendGeneration(res, {
    state: "settled",
    inputTokens: 5,
    result: { content: "hi", toolCalls: [{ id: "c1", function: { name: "workspace_status", arguments: "{}" } }] },
  }, "tellan_1");
  const events = sseEvents(written);
  assert.deepEqual(events.map((e) => e.type), [
    "response.output_item.added", "response.output_text.delta", "response.output_item.done",
    "response.output_item.added", "response.output_item.done", "response.completed",
  ]);
  assert.equal(events[2].item.phase, "commentary");
  assert.equal(events[4].item.call_id, "c1");
  assert.equal(events[5].response.usage, null);
  assert.throws(() => sendGeneration(res, { state: "settled", result: { reasoning: "x", content: " " } }, "t"), (e) => e.code === "MODEL_EMPTY_RESPONSE");
});

test("a personal channel's model request outwaits the program's own 180 s limit and its expiry names the channel", () => {
  const PROGRAM_LIMIT_MS = 180_000;
  const hosted = modelDeadline({ billingScope: "hosted" });
  assert.deepEqual(hosted, { ms: PROGRAM_LIMIT_MS, message: "Tellan gateway timed out" });
  const personal = modelDeadline({ billingScope: "personal", providerName: "My \"chat\"" });
  assert.ok(personal.ms > PROGRAM_LIMIT_MS + 10_000, String(personal.ms));
  assert.equal(personal.message, 'Model channel "My \\"chat\\"" timed out');
});

test("a free-form call reaches Codex with its input in either form; one without input is refused", () => {
  const patch = "*** Begin Patch\n*** Add File: a.txt\n+a\n*** End Patch\n";
  for (const call of [
    { id: "c1", function: { name: "apply_patch", arguments: JSON.stringify({ input: patch }) }, custom: true, input: patch },
    { id: "c1", function: { name: "apply_patch", arguments: "{}" }, custom: { input: patch } },
  ]) {
    const written = [];
    const res = { destroyed: false, writableEnded: false, write: (t) => written.push(t), end() { this.writableEnded = true; } };
    sendGeneration(res, { state: "settled", result: { content: null, toolCalls: [call] } }, "tellan_1");
    const done = sseEvents(written).filter((e) => e.type === "response.output_item.done");
    assert.deepEqual(done.map((e) => [e.item.type, e.item.name, e.item.input]), [["custom_tool_call", "apply_patch", patch]]);
  }
  const res = { destroyed: false, writableEnded: false, write() {}, end() {} };
  assert.throws(
    () => sendGeneration(res, { state: "settled", result: { toolCalls: [{ id: "c1", function: { name: "apply_patch", arguments: "{}" }, custom: true }] } }, "t"),
    (e) => e.code === "CODEX_CUSTOM_INPUT_INVALID",
  );
});

test("a provider's token counts reach Codex only when whole, non-negative and within the context", () => {
  const usage = (input, output) => ({ input_tokens: input, output_tokens: output });
  const cases = [
    [usage(10, 5), 1000, 15],
    [usage(0, 0), 1000, 0],
    [usage(-3, 5), 1000, null],
    [usage(10, 1.5), 1000, null],
    [usage(null, 5), 1000, null],
    [usage(1001, 5), 1000, null],
    [usage(2 ** 60, 5), undefined, null],
    [null, 1000, null],
  ];
  for (const [given, window, total] of cases) assert.equal(saneUsage(given, window)?.total_tokens ?? null, total, JSON.stringify(given));
  // Details past their own count fall to zero.
  const details = saneUsage({ ...usage(10, 5), input_tokens_details: { cached_tokens: 11 }, output_tokens_details: { reasoning_tokens: -1 } }, 100);
  assert.deepEqual([details.input_tokens_details.cached_tokens, details.output_tokens_details.reasoning_tokens], [0, 0]);
  // A settled generation with a negative count is sent to Codex without usage.
  const written = [];
  const res = { destroyed: false, writableEnded: false, write: (t) => written.push(t), end() { this.writableEnded = true; } };
  sendGeneration(res, { state: "settled", inputTokens: -7, outputTokens: 3, result: { content: "hi" } }, "t", { contextWindow: 1000 });
  const completed = sseEvents(written).at(-1);
  assert.equal(completed.response.usage, null);
});

test("a pass's events leave together and in order, the response's end after them; a lone event is not held", async () => {
  const server = net.createServer().listen(0, "127.0.0.1");
  await once(server, "listening");
  const client = net.connect(server.address().port, "127.0.0.1");
  const [socket] = await once(server, "connection");
  let received = "";
  let check = () => {};
  client.setEncoding("utf8");
  client.on("data", (chunk) => {
    received += chunk;
    check();
  });
  const arrived = (text) => new Promise((resolve) => (check = () => received.includes(text) && resolve())).then(() => (check = () => {}));
  const seen = (text) => (received.includes(text) ? Promise.resolve() : arrived(text));
  // A bridge answer as the bridge writes it: chunked, its headers sent first.
  const req = new http.IncomingMessage(socket);
  req.httpVersionMajor = 1;
  req.httpVersionMinor = 1;
  const res = new http.ServerResponse(req);
  res.assignSocket(socket);
  res.writeHead(200, { "content-type": "text/event-stream" });
  res.flushHeaders();
  const event = (name) => `event: ${name}\ndata: {}\n\n`;
  eventWrite(res, event("a"));
  eventWrite(res, event("b"));
  await seen(event("b"));
  // Nothing follows this one: it goes out at its pass's end all the same.
  eventWrite(res, event("lone"));
  await seen(event("lone"));
  eventWrite(res, event("c"));
  eventWrite(res, event("d"));
  eventEnd(res);
  await seen("0\r\n\r\n");
  const body = received.slice(received.indexOf("\r\n\r\n") + 4);
  const order = ["a", "b", "lone", "c", "d"].map((name) => body.indexOf(event(name)));
  assert.ok(order.every((at, i) => at >= 0 && (i === 0 || at > order[i - 1])), body);
  assert.ok(body.endsWith(`${event("d")}\r\n0\r\n\r\n`), body);
  client.destroy();
  socket.destroy();
  server.close();
});

test("lines split across reads, in the middle of a character or of CRLF, arrive whole; close() ends them", async () => {
  const cases = [
    [["ab", "c\r\nd", "e\n"], ["abc", "de"]],
    [[Buffer.from("é\n").subarray(0, 1), Buffer.concat([Buffer.from("é\n").subarray(1), Buffer.from("x\r"), Buffer.from("\ny")])], ["é", "x", "y"]],
    [["\n\nlast"], ["", "", "last"]],
    [["a\r\n", "b\n"], ["a", "b"]],
  ];
  for (const [chunks, want] of cases) {
    const stream = new PassThrough();
    const lines = [];
    let ends = 0;
    readLines(stream, (line) => lines.push(line), () => ++ends);
    for (const chunk of chunks) stream.write(chunk);
    stream.end();
    await once(stream, "end");
    await new Promise((resolve) => setImmediate(resolve));
    assert.deepEqual([lines, ends], [want, 1], JSON.stringify(chunks));
  }
  // Closed by its reader: the lines of the same read after the closing one are not delivered.
  const stream = new PassThrough();
  const lines = [];
  let ends = 0;
  const reader = readLines(stream, (line) => {
    lines.push(line);
    if (line === "close") reader.close();
  }, () => ++ends);
  stream.write("one\nclose\nafter\n");
  stream.end("more\n");
  await once(stream, "end");
  assert.deepEqual([lines, ends], [["one", "close"], 1]);
});

test("a Codex notification goes on as written, less its emittedAtMs; a line holding more is serialised anew", () => {
  const params = { threadId: "t", itemId: "i", delta: "d\"}\u2028", nested: { emittedAtMs: 5 } };
  const event = (line) => eventText(line, JSON.parse(line), "run-1");
  const cases = [
    [`{"method":"item/agentMessage/delta","params":${JSON.stringify(params)},"emittedAtMs":1798460132198}`, true],
    [`{"method":"item/agentMessage/delta","params":${JSON.stringify(params)}}`, true],
    [`{"params":${JSON.stringify(params)},"method":"item/agentMessage/delta","emittedAtMs":7}`, true],
    [`{"emittedAtMs":7,"method":"item/agentMessage/delta","params":{"emittedAtMs":5}}`, false],
    [`{"method":"item/agentMessage/delta","params":{},"emittedAtMs":1.5}`, false],
    [`{"method":"item/agentMessage/delta","params":{},"jsonrpc":"2.0"}`, false],
    [` {"method":"item/agentMessage/delta","params":{}}`, false],
  ];
  for (const [line, spliced] of cases) {
    const text = event(line);
    assert.equal(text !== undefined, spliced, line);
    if (!spliced) continue;
    const { method, params: sent } = JSON.parse(line);
    assert.deepEqual(JSON.parse(text), { type: "event", method, params: sent, runId: "run-1" }, line);
  }
});

test("config.toml keeps the bridge token out of commands and points Codex at the bridge", () => {
  const text = codexConfig({ capabilities: { model: "m", contextWindow: 1000 }, catalogPath: "/h/tellan-models.json", port: 4321, mcpServers: [{ name: "a\"b", url: "http://x" }], permission: "fullAccess", home: "/h", codexDir: "/c" });
  assert.match(text, /project_doc_max_bytes = 0\nproject_root_markers = \[\]\n/);
  assert.match(text, /\[features\]\nmulti_agent = false\nplugins = false\nshell_snapshot = false\n/);
  assert.match(text, /default_permissions = "tellan-read"\n/);
  assert.match(text, /\[permissions\.tellan-read\.filesystem\]\n":minimal" = "read"\n":project_roots" = "read"\n"\/h" = "read"\n"\/c" = "read"\n/);
  assert.match(text, /\[permissions\.tellan-write\.filesystem\]\n":minimal" = "read"\n":project_roots" = "write"\n/);
  assert.doesNotMatch(text, /sandbox_mode/);
  assert.match(text, /\[shell_environment_policy\]\nexclude = \["TELLAN_CODEX_BRIDGE_TOKEN"\]\n/);
  assert.match(text, /base_url = "http:\/\/127\.0\.0\.1:4321"/);
  assert.match(text, /model_auto_compact_token_limit = 900\n/);
  assert.match(text, /\[mcp_servers\."a\\"b"\]\nurl = "http:\/\/x"\ndefault_tools_approval_mode = "approve"/);
  assert.equal(modelCatalog({}).models[0].input_modalities.join(), "text,image");
  assert.equal(modelCatalog({ model: "x" }).models[0].input_modalities.join(), "text");
  assert.equal(codexApprovalPolicy("confirmEach", false), "on-request");
  assert.equal(codexApprovalPolicy("fullAccess", true), "never");
  assert.equal(codexApprovalPolicy("fullAccess", false).granular.mcp_elicitations, true);
});

test("Codex takes the bridge token from its auth command once: its file goes, and no environment holds the token", async () => {
  const home = fs.mkdtempSync(path.join(os.tmpdir(), "tellan-token-"));
  try {
    fs.copyFileSync(path.join(here, "..", "codex-home.mjs"), path.join(home, "codex-home.mjs"));
    const tokenFile = writeBridgeTokenFile(home, "secret-4417");
    assert.equal(fs.statSync(tokenFile).mode & 0o777, 0o600);
    const text = codexConfig({ capabilities: {}, catalogPath: "/c", port: 1, permission: "confirmEach", home, codexDir: "/c", tokenFile, hookServers: ["tellan_hook_a"] });
    assert.doesNotMatch(text, /env_key|bearer_token_env_var|secret-4417/);
    const auth = /\[model_providers\.tellan_hosted\.auth\]\ncommand = (".*")\nargs = \[(.*)\]/.exec(text);
    assert.ok(auth, text);
    const { spawnSync } = await import("node:child_process");
    const take = () => spawnSync(JSON.parse(auth[1]), JSON.parse(`[${auth[2]}]`), { encoding: "utf8", env: {} });
    const first = take();
    assert.deepEqual([first.status, first.stdout], [0, "secret-4417"]);
    assert.equal(fs.existsSync(tokenFile), false);
    const again = take();
    assert.deepEqual([again.status, again.stdout], [1, ""]);
    const env = codexEnvironment({ home, sqliteHome: home, env: { PATH: "/bin", TELLAN_CODEX_BRIDGE_TOKEN: "inherited" } });
    assert.equal("TELLAN_CODEX_BRIDGE_TOKEN" in env, false);
    assert.equal(env.PATH, "/bin");
  } finally {
    fs.rmSync(home, { recursive: true, force: true });
  }
});

test("the workspace's project doc reaches the home's instructions file; a link out of the workspace is left unread", () => {
  const root = fs.mkdtempSync(path.join(os.tmpdir(), "tellan-doc-"));
  const workspace = path.join(root, "ws");
  const home = path.join(root, "home");
  fs.mkdirSync(workspace);
  fs.mkdirSync(home);
  fs.writeFileSync(path.join(root, "secret.txt"), "outside secret");
  const cases = [
    [{ "AGENTS.md": "rule A" }, "rule A"],
    [{ "AGENTS.md": "rule A", "AGENTS.override.md": "override" }, "override"],
    [{ "AGENTS.md": "rule A", "AGENTS.override.md": "  \n" }, "rule A"],
    [{ "AGENTS.md": "x".repeat(PROJECT_DOC_LIMIT + 10) }, "x".repeat(PROJECT_DOC_LIMIT)],
    [{ "AGENTS.md": { link: path.join(root, "secret.txt") } }, ""],
    [{ "AGENTS.md": { link: "inner.md" }, "inner.md": "inner rule" }, "inner rule"],
    [{ "AGENTS.md": { folder: true } }, ""],
    [{}, ""],
  ];
  for (const [files, expected] of cases) {
    for (const name of fs.readdirSync(workspace)) fs.rmSync(path.join(workspace, name), { recursive: true });
    for (const [name, content] of Object.entries(files)) {
      if (typeof content === "string") fs.writeFileSync(path.join(workspace, name), content);
      else if (content.link) fs.symlinkSync(content.link, path.join(workspace, name));
      else fs.mkdirSync(path.join(workspace, name));
    }
    const doc = workspaceProjectDoc(workspace);
    assert.equal(doc, expected, JSON.stringify(Object.keys(files)));
    projectDoc(home, doc);
    const file = path.join(home, "AGENTS.md");
    assert.equal(fs.existsSync(file) ? fs.readFileSync(file, "utf8") : "", expected);
  }
});

test("a file already holding the text is left as it is (same inode); a missing or different one is replaced whole, private", () => {
  const folder = fs.mkdtempSync(path.join(os.tmpdir(), "tellan-unless-same-"));
  const file = path.join(folder, "hooks.json");
  const cases = [
    [null, "{\"a\":1}", true],
    ["{\"a\":1}", "{\"a\":1}", false],
    ["{\"a\":1}", "{\"a\":2}", true],
    ["{\"a\":1}\n", "{\"a\":1}", true],
    ["", "", false],
  ];
  for (const [before, text, replaced] of cases) {
    fs.rmSync(file, { force: true });
    if (before !== null) fs.writeFileSync(file, before, { mode: 0o600 });
    const inode = before === null ? null : fs.statSync(file).ino;
    writeFileUnlessSame(file, text);
    const after = fs.statSync(file);
    assert.equal(fs.readFileSync(file, "utf8"), text, JSON.stringify(before));
    assert.equal(after.ino !== inode, replaced, JSON.stringify(before));
    assert.equal(after.mode & 0o777, 0o600);
    assert.deepEqual(fs.readdirSync(folder), ["hooks.json"]);
  }
  fs.rmSync(folder, { recursive: true, force: true });
});

test("the run's skill roots and the folders its skills point at are readable by commands; an isolated worker has none", () => {
  const params = { skillDirectories: ["/acct/skills", "relative/skills", 7, "/more"], skillResourceFolders: ["/pkg/p1", "pkg"] };
  assert.deepEqual(skillRoots(params), ["/acct/skills", "/more"]);
  assert.deepEqual(skillReadFolders(params), ["/acct/skills", "/more", "/pkg/p1"]);
  for (const none of [skillRoots(params, { isolatedWorker: true }), skillReadFolders(params, { isolatedWorker: true }), skillReadFolders({ skillDirectories: null })])
    assert.deepEqual(none, []);
  const text = codexConfig({ capabilities: {}, catalogPath: "/h/m.json", port: 1, mcpServers: [], permission: "confirmEach", home: "/h", codexDir: "/c", skillFolders: skillReadFolders(params) });
  for (const profile of ["tellan-read", "tellan-write"])
    assert.match(text, new RegExp(`\\[permissions\\.${profile}\\.filesystem\\][^\\[]*"/h" = "read"\n"/c" = "read"\n"/acct/skills" = "read"\n"/more" = "read"\n"/pkg/p1" = "read"\n`));
});

test("a background command's config.toml shares the confinement and writes only its workspace and temporary folder", () => {
  const text = commandConfig({ home: "/h", codexDir: "/c", workspace: "/w" });
  assert.match(text, /^approval_policy = "never"\ndefault_permissions = "tellan-command"\nweb_search = "disabled"\n/);
  assert.match(text, /\[permissions\.tellan-command\.filesystem\]\n":minimal" = "read"\n"\/w" = "write"\n"\/h" = "read"\n"\/c" = "read"\n"\/h\/command-tmp" = "write"\n\n\[permissions\.tellan-command\.network\]\nenabled = true\n/);
  assert.match(text, /\[shell_environment_policy\]\nexclude = \["TELLAN_CODEX_BRIDGE_TOKEN"\]\n$/);
  assert.doesNotMatch(text, /sandbox_mode|model_provider/);
});

test("the preload's random values: version 4 UUIDs (two make the bridge token) and bytes, new at each draw", () => {
  const uuids = Array.from({ length: 64 }, () => randomUuid());
  for (const uuid of uuids) assert.match(uuid, /^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$/);
  assert.equal(new Set(uuids).size, uuids.length);
  const bytes = [randomBytes(6), randomBytes(6)];
  assert.deepEqual(bytes.map((b) => b.length), [6, 6]);
  assert.notDeepEqual(bytes[0], bytes[1]);
});

// Runs one turn of the host over the stand-in Codex; gives the host's lines and its end line.
// `wait` answers a "backgroundWait" (null: the harness interrupts the run instead).
// One turn on a new host, and the turns of `then` (further params) on the same host after it.
// With `prepare` (the capabilities a "prepare" line names), the host runs with its preload and
// gets that line first.
// `socketInode(message, hostPid)` answers a lookup of a socket's inode as the program's kernel
// lookup does. `react(message, write)` sees each line first and answers it itself when it
// gives true (`write` sends the host a line).
async function hostTurn(params, env = {}, { tools = [], deltas = (requestId) => [{ type: "delta", requestId, text: "answer" }], answer = () => ({ result: null }), facts = () => ({}), wait = () => null, capabilities = {}, hook = () => ({ content: [] }), then = [], prepare = null, socketInode = (message) => ({ inode: tcpInode(message.localPort, message.remotePort) }), react = () => false } = {}) {
  const home = fs.mkdtempSync(path.join(os.tmpdir(), "tellan-host-"));
  fs.writeFileSync(path.join(home, "tools.json"), JSON.stringify(tools));
  const preload = prepare ? [`--import=${path.join(here, "..", "codex-start.mjs")}`] : [];
  const host = spawn(process.execPath, [...preload, path.join(here, "..", "codex-host.mjs")], {
    stdio: ["pipe", "pipe", "inherit"],
    env: { ...process.env, ...env },
  });
  const lines = [];
  // What the host wrote that its declaration lacks.
  const undeclared = [];
  const done = new Promise((resolve) => {
    createInterface({ input: host.stdout }).on("line", (line) => {
      const message = JSON.parse(line);
      lines.push(message);
      const part = undeclaredPart("host", message);
      if (part) undeclared.push(part);
      if (react(message, (reply) => host.stdin.write(JSON.stringify(reply) + "\n"))) {
        // answered by the test
      } else if (message.type === "model") {
        host.stdin.write(deltas(message.requestId).map((line) => JSON.stringify(line) + "\n").join(""));
        host.stdin.write(JSON.stringify({ type: "response", requestId: message.requestId, value: { state: "settled", result: { content: "answer" } } }) + "\n");
      } else if (message.type === "tool" || message.type === "policyState") {
        const value = message.type === "tool" ? answer(message) : facts(message);
        host.stdin.write(JSON.stringify({ type: "response", requestId: message.requestId, value }) + "\n");
      } else if (message.type === "socketInode") {
        host.stdin.write(JSON.stringify({ type: "response", requestId: message.requestId, value: socketInode(message, host.pid) }) + "\n");
      } else if (message.type === "pluginHookMcp") {
        host.stdin.write(JSON.stringify({ type: "response", requestId: message.requestId, value: hook(message) }) + "\n");
      } else if (message.type === "backgroundWait") {
        const value = wait(message);
        host.stdin.write(JSON.stringify(value === null ? { type: "interrupt" } : { type: "response", requestId: message.requestId, value }) + "\n");
      }
      if (message.type === "done" || message.type === "failed") {
        if (next < turns.length) start();
        else resolve(message);
      }
    });
  });
  if (prepare) {
    const options = { codex: path.join(here, "fake-codex.mjs"), home, workspace: home, permission: "confirmEach", capabilities: prepare };
    host.stdin.write(JSON.stringify({ type: "prepare", options }) + "\n");
  }
  const turns = [params, ...then];
  let next = 0;
  const start = () => {
    const turnParams = turns[next++];
    host.stdin.write(JSON.stringify({
      type: "start",
      runId: `r${next}`,
      options: { codex: path.join(here, "fake-codex.mjs"), home, toolsFile: path.join(home, "tools.json"), capabilities },
      params: { conversationId: "c1", workspace: home, input: "hi", ...turnParams },
    }) + "\n");
  };
  start();
  const end = await done;
  host.stdin.end();
  assert.deepEqual(undeclared, [], "the host wrote lines its declaration lacks");
  const index = JSON.parse(fs.readFileSync(path.join(home, "tellan-threads.json"), "utf8"));
  const auditFile = path.join(home, "model-input-audit.jsonl");
  const audit = fs.existsSync(auditFile) ? fs.readFileSync(auditFile, "utf8").trim().split("\n").map((l) => JSON.parse(l)) : [];
  const checkpoint = JSON.parse(fs.readFileSync(path.join(home, "execution-checkpoint.json"), "utf8"));
  fs.rmSync(home, { recursive: true, force: true });
  return { lines, end, index, audit, checkpoint };
}

test("the bridge serves the runtime, refuses a command holding the token and a wrong token", async () => {
  const { lines, end } = await hostTurn({});
  assert.equal(end.type, "done", JSON.stringify(end));
  // Codex's environment never held the token, and the file it took it from is gone.
  assert.match(end.result.text, /^answer\|command (refused [A-Za-z_]+)?\|wrong 401\|env clean\|file gone$/);
  assert.equal(lines.filter((m) => m.type === "model").length, 1);
  assert.ok(lines.every((m) => m.runId === "r1"));
  assert.equal("taskFeedback" in end.result, false);
});

test("a deltas line gives Codex the bytes its deltas would as lines of their own, in order", async () => {
  const parts = [["reasoning", "think"], ["reasoning", "ing"], ["content", "ans\"we\n"], ["content", "r"], ["content", ""], ["content", null], ["reasoning", "more"]];
  const bodies = [];
  for (const batched of [false, true]) {
    const file = path.join(fs.mkdtempSync(path.join(os.tmpdir(), "tellan-sse-")), "body");
    const deltas = (requestId) =>
      batched
        ? [
            { type: "deltas", requestId, part: "reasoning", texts: ["think", "ing"] },
            { type: "deltas", requestId, part: "content", texts: ['ans"we\n', "r", "", null] },
            { type: "deltas", requestId, part: "reasoning", texts: ["more"] },
            { type: "deltas", requestId, part: "content", texts: "not a list" },
          ]
        : parts.map(([part, text]) => ({ type: "delta", requestId, part, text }));
    const { end } = await hostTurn({}, { FAKE_CODEX_SSE_FILE: file }, { deltas });
    assert.equal(end.type, "done", JSON.stringify(end));
    assert.match(end.result.text, /^ans"we\nr\|/);
    bodies.push(fs.readFileSync(file, "utf8").replaceAll(/tellan_[0-9a-f-]{36}/g, "ID"));
    fs.rmSync(path.dirname(file), { recursive: true, force: true });
  }
  assert.equal(bodies[1], bodies[0]);
  const events = bodies[0].split("\n").filter((line) => line.startsWith("data: ")).map((line) => JSON.parse(line.slice(6)));
  assert.deepEqual(
    events.filter((event) => event.type.endsWith(".delta")).map((event) => [event.type, event.delta]),
    [
      ["response.reasoning_summary_text.delta", "think"],
      ["response.reasoning_summary_text.delta", "ing"],
      ["response.output_text.delta", 'ans"we\n'],
      ["response.output_text.delta", "r"],
      ["response.reasoning_summary_text.delta", "more"],
    ],
  );
  // Each delta event as a whole object would be written, its members in that order.
  const first = { type: "response.output_text.delta", item_id: "msg_ID", output_index: 1, content_index: 0, delta: 'ans"we\n' };
  assert.ok(bodies[0].includes(`event: ${first.type}\ndata: ${JSON.stringify(first)}\n\n`), bodies[0]);
});

test("with the program's socket lookup the bridge asks it for each connection's peer, and reads the tables when it cannot look", async () => {
  const cases = [
    ["the program's lookup", undefined],
    ["the program cannot look", () => ({ error: "SOCKET_LOOKUP_UNAVAILABLE", message: "sock_diag: Operation not permitted" })],
    // The program's word decides: named as a socket Codex holds (its standard input), the
    // command's connection is served too.
    ["every socket Codex's", (message, hostPid) => {
      const codexPid = fs.readFileSync(`/proc/${hostPid}/task/${hostPid}/children`, "utf8").trim().split(/\s+/)[0];
      return { inode: /^socket:\[(\d+)\]$/.exec(fs.readlinkSync(`/proc/${codexPid}/fd/0`))[1] };
    }, /^answer\|command status \d+\|wrong 401\|env clean\|file gone$/],
  ];
  for (const [what, socketInode, text = /^answer\|command (refused [A-Za-z_]+)?\|wrong 401\|env clean\|file gone$/] of cases) {
    const { lines, end } = await hostTurn({}, {}, { capabilities: { socketLookup: true }, ...(socketInode ? { socketInode } : {}) });
    assert.equal(end.type, "done", `${what}: ${JSON.stringify(end)}`);
    assert.match(end.result.text, text, what);
    // One lookup a connection: the command's, and the runtime's (its wrong token's perhaps on a connection of its own).
    const asked = lines.filter((m) => m.type === "socketInode");
    assert.ok(asked.length >= 2, `${what}: ${asked.length} lookups`);
    assert.equal(new Set(asked.map((m) => m.localPort)).size, asked.length, what);
    for (const m of asked) {
      assert.deepEqual([m.localAddress, m.remoteAddress, m.runId], ["127.0.0.1", "127.0.0.1", "r1"], what);
      assert.equal(m.remotePort, asked[0].remotePort, what);
    }
  }
  // Without it (a program that does not offer the lookup) nothing is asked.
  const { lines } = await hostTurn({});
  assert.equal(lines.filter((m) => m.type === "socketInode").length, 0);
});

test("the skill roots reach Codex before the thread opens, on a resumed thread too; the turn's connectors are declared", async () => {
  const skillDirectories = ["/acct/skills"];
  const mcpServers = [{ name: "tellan_road_data", url: "http://127.0.0.1:9/mcp" }];
  for (const resumeThread of [null, { id: "thread-1", path: null }]) {
    const { lines, end } = await hostTurn({ skillDirectories, mcpServers, resumeThread });
    assert.equal(end.type, "done", JSON.stringify(end));
    const inventory = lines.find((m) => m.type === "inventory");
    assert.deepEqual(inventory.skills.extraRoots, skillDirectories);
    assert.deepEqual(inventory.skills.order, ["skills/extraRoots/set", resumeThread ? "thread/resume" : "thread/start"]);
    assert.match(inventory.mcp.config, /\[mcp_servers\."tellan_road_data"\]\nurl = "http:\/\/127\.0\.0\.1:9\/mcp"\n/);
  }
  // An isolated worker's run clears the roots.
  const { lines } = await hostTurn({ skillDirectories }, {}, { capabilities: { isolatedWorker: true } });
  assert.deepEqual(lines.find((m) => m.type === "inventory").skills.extraRoots, []);
});

test("a pooled host's next turn reloads and reviews only when its config or hooks changed", async () => {
  const log = path.join(fs.mkdtempSync(path.join(os.tmpdir(), "tellan-calls-")), "calls");
  const servers = (url) => ({ mcpServers: [{ name: "tellan_road_data", url }] });
  const { lines, end } = await hostTurn(
    servers("http://127.0.0.1:9/mcp"),
    { FAKE_CODEX_CALL_LOG: log, FAKE_CODEX_CALLS: "^(config/mcpServer/reload|hooks/list|config/batchWrite|turn/start)$" },
    { then: [servers("http://127.0.0.1:9/mcp"), servers("http://127.0.0.1:10/mcp")] },
  );
  assert.equal(end.type, "done", JSON.stringify(end));
  assert.deepEqual(lines.filter((m) => m.type === "done").map((m) => m.runId), ["r1", "r2", "r3"]);
  const review = ["hooks/list", "config/batchWrite"];
  assert.deepEqual(fs.readFileSync(log, "utf8").trim().split("\n"), [
    ...review, "turn/start",
    "turn/start",
    "config/mcpServer/reload", ...review, "turn/start",
  ]);
  const configs = lines.filter((m) => m.type === "inventory").map((m) => m.mcp.config);
  assert.equal(configs[1], configs[0]);
  assert.match(configs[2], /url = "http:\/\/127\.0\.0\.1:10\/mcp"/);
  fs.rmSync(path.dirname(log), { recursive: true, force: true });
});

test("a prepare line starts Codex before the run arrives, and the run takes it over when it is for its model", async () => {
  // Taken over, the prepared Codex is the run's only one; prepared for another model, it is
  // ended (perhaps before it got far enough to log its start) and the run starts its own.
  for (const [prepared, taken] of [[{ model: "m1" }, true], [{ model: "m0" }, false]]) {
    const log = path.join(fs.mkdtempSync(path.join(os.tmpdir(), "tellan-starts-")), "starts");
    const { lines, end } = await hostTurn({}, { FAKE_CODEX_STARTS: log }, { capabilities: { model: "m1" }, prepare: prepared });
    assert.equal(end.type, "done", JSON.stringify(end));
    assert.match(end.result.text, /^answer\|command (refused [A-Za-z_]+)?\|wrong 401\|env clean\|file gone$/);
    // The config Codex reads at the thread's start names the bridge the run was served on.
    assert.match(lines.find((m) => m.type === "inventory").mcp.config, /base_url = "http:\/\/127\.0\.0\.1:[1-9]\d*"/);
    const starts = fs.readFileSync(log, "utf8").trim().split("\n");
    if (taken) assert.deepEqual(starts, ["m1"]);
    else assert.ok(["m1", "m0,m1"].includes(starts.join()), starts.join());
    fs.rmSync(path.dirname(log), { recursive: true, force: true });
  }
});

test("a fresh thread's memory mode is set once its turn has completed, a resumed thread's before the turn", async () => {
  const cases = [
    [null, ["thread/start", "skills/list", "turn/start", "thread/memoryMode/set"]],
    [{ id: "thread-1", path: null }, ["thread/resume", "thread/memoryMode/set", "skills/list", "turn/start"]],
  ];
  for (const [resumeThread, calls] of cases) {
    const log = path.join(fs.mkdtempSync(path.join(os.tmpdir(), "tellan-calls-")), "calls");
    const { lines, end } = await hostTurn({ resumeThread }, { FAKE_CODEX_CALL_LOG: log });
    assert.equal(end.type, "done", JSON.stringify(end));
    assert.deepEqual(fs.readFileSync(log, "utf8").trim().split("\n"), calls);
    fs.rmSync(path.dirname(log), { recursive: true, force: true });
    const kinds = lines.map((m) => m.type).filter((type) => type === "thread" || type === "inventory");
    assert.deepEqual(kinds, ["thread", "inventory"]);
  }
});

test("a thread whose first turn never ran is started afresh instead of resumed", async () => {
  const { end, index } = await hostTurn({ resumeThread: { id: "never-ran", path: null } }, { FAKE_CODEX_NO_ROLLOUT: "1" });
  assert.equal(end.type, "done", JSON.stringify(end));
  assert.equal(end.result.threadId, "thread-1");
  assert.deepEqual(index, { c1: { id: "thread-1", path: null } });
});

const PLANS_GET = {
  type: "function",
  function: {
    name: "plans_get",
    description: "Read a plan",
    parameters: { type: "object", properties: { planId: { type: "string" } }, required: ["planId"], additionalProperties: false },
  },
};

test("every dynamic tool call passes the policy: bad arguments never reach the program", async () => {
  const calls = [
    ["plans_get", { planId: "p1" }, "call-1"],
    ["plans_get", { planId: 5 }, "call-2"],
    ["plans_get", { planId: "p1", extra: true }, "call-3"],
  ];
  const { lines, end } = await hostTurn({}, { FAKE_CODEX_TOOL_CALLS: JSON.stringify(calls) }, {
    tools: [PLANS_GET],
    answer: (m) => ({ result: { plan: m.arguments.planId } }),
  });
  assert.equal(end.type, "done", JSON.stringify(end));
  const answers = end.result.text.split("\n").map((t) => JSON.parse(t));
  assert.deepEqual(answers[0], { plan: "p1" });
  assert.deepEqual([answers[1].error, answers[1].constraints], ["TOOL_ARGUMENT_INVALID", ["$.planId: expected string"]]);
  assert.deepEqual([answers[2].error, answers[2].constraints], ["TOOL_ARGUMENT_INVALID", ["$: extra is not allowed"]]);
  const tools = lines.filter((m) => m.type === "tool");
  assert.equal(tools.length, 1);
  assert.equal(tools[0].operationId !== undefined, true);
  assert.equal(lines.filter((m) => m.type === "policyState").length, 3);
});

test("facts the program cannot give close the gate for the turn", async () => {
  const calls = [["plans_get", { planId: "p1" }, "call-1"]];
  const { lines, end } = await hostTurn({}, { FAKE_CODEX_TOOL_CALLS: JSON.stringify(calls) }, {
    tools: [PLANS_GET],
    facts: () => ({ error: "ACCOUNT_CHANGED", message: "账号已切换，执行已停止" }),
  });
  assert.equal(end.type, "done", JSON.stringify(end));
  assert.equal(JSON.parse(end.result.text).error, "EXECUTION_CANCELLED");
  assert.equal(lines.filter((m) => m.type === "tool").length, 0);
});

test("a read's queued decision is written when the host is stopped or its input ends mid-run", async () => {
  for (const end of [(host) => host.kill("SIGTERM"), (host) => host.stdin.end()]) {
    const home = fs.mkdtempSync(path.join(os.tmpdir(), "tellan-host-"));
    fs.writeFileSync(path.join(home, "tools.json"), JSON.stringify([PLANS_GET]));
    const calls = [["plans_get", { planId: "p1" }, "call-1"], ["plans_get", { planId: "p2" }, "call-2"]];
    const host = spawn(process.execPath, [path.join(here, "..", "codex-host.mjs")], {
      stdio: ["pipe", "pipe", "inherit"],
      env: { ...process.env, FAKE_CODEX_TOOL_CALLS: JSON.stringify(calls) },
    });
    const exited = once(host, "exit");
    const decisions = () => {
      const file = path.join(home, "execution-decisions.jsonl");
      return fs.existsSync(file) ? fs.readFileSync(file, "utf8") : "";
    };
    let heldBeforeEnd = null;
    createInterface({ input: host.stdout }).on("line", (line) => {
      const message = JSON.parse(line);
      if (message.type === "policyState") {
        host.stdin.write(JSON.stringify({ type: "response", requestId: message.requestId, value: {} }) + "\n");
      } else if (message.type === "tool" && message.arguments?.planId === "p1") {
        host.stdin.write(JSON.stringify({ type: "response", requestId: message.requestId, value: { result: { plan: "p1" } } }) + "\n");
      } else if (message.type === "tool") {
        // The first read was answered; its decision waits to be written with later ones.
        heldBeforeEnd = decisions().includes('"kind":"result"');
        end(host);
      }
    });
    host.stdin.write(JSON.stringify({
      type: "start",
      runId: "r1",
      options: { codex: path.join(here, "fake-codex.mjs"), home, toolsFile: path.join(home, "tools.json"), capabilities: {} },
      params: { conversationId: "c1", workspace: home, input: "hi" },
    }) + "\n");
    await exited;
    assert.equal(heldBeforeEnd, false);
    assert.match(decisions(), /"kind":"result","tool":"plans_get"/);
    fs.rmSync(home, { recursive: true, force: true });
  }
});

// A command-output summariser whose every run leaves a line in `ran`, and a model request
// holding one output it summarises.
function summariserFixture() {
  const folder = fs.mkdtempSync(path.join(os.tmpdir(), "tellan-rtk-"));
  const ran = path.join(folder, "ran");
  const executable = path.join(folder, "rtk");
  fs.writeFileSync(executable, `#!/bin/sh\necho run >> '${ran}'\necho summary\n`, { mode: 0o755 });
  const settingsFile = path.join(folder, "settings.json");
  fs.writeFileSync(settingsFile, JSON.stringify({ enabled: true }));
  const sha256 = createHash("sha256").update(fs.readFileSync(executable)).digest("hex");
  const rtkOutput = { enabled: true, executable, settingsFile, profile: folder, sha256 };
  const request = JSON.stringify({ model: "m", input: [
    { type: "function_call", call_id: "x1", name: "exec_command", arguments: JSON.stringify({ cmd: "git status" }) },
    { type: "function_call_output", call_id: "x1", output: `Process exited with code 0\nOutput:\n${"M src/file.txt\n".repeat(80)}` },
    { type: "message", role: "user", content: [{ type: "input_text", text: "get the plan" }] },
  ] });
  return { rtkOutput, request, runs: () => (fs.existsSync(ran) ? fs.readFileSync(ran, "utf8").split("\n").filter(Boolean).length : 0),
    remove: () => fs.rmSync(folder, { recursive: true, force: true }) };
}

test("a report of a verified blocker ends the reply with its feedback, without the model", async () => {
  const calls = [
    ["plans_get", { planId: "p1" }, "call-1"],
    ["runtime_task_report", { blockerIds: ["blocker-made-up"] }, "call-2"],
    ["runtime_task_report", { blockerIds: ["$blocker"] }, "call-3"],
    ["plans_get", { planId: "p2" }, "call-4"],
  ];
  const summariser = summariserFixture();
  const sseFile = path.join(os.tmpdir(), `tellan-report-${process.pid}.sse`);
  const env = { FAKE_CODEX_TOOL_CALLS: JSON.stringify(calls), FAKE_CODEX_THEN_MODEL: "1", FAKE_CODEX_REQUEST: summariser.request, FAKE_CODEX_SSE_FILE: sseFile };
  const { lines, end, checkpoint } = await hostTurn({ input: "Use English: get the plan", rtkOutput: summariser.rtkOutput }, env, {
    tools: [PLANS_GET],
    answer: () => ({ result: { error: "PERMISSION_DENIED", message: "not allowed" } }),
    facts: () => ({ permission: "confirmEach", imagery: { available: true, planCount: 0, omitted: 0 } }),
  });
  assert.equal(end.type, "done", JSON.stringify(end));
  // The report answers before the request is prepared (no output was summarised for it),
  // under its own id and with no tokens used.
  assert.equal(summariser.runs(), 0);
  const completed = sseEvents([fs.readFileSync(sseFile, "utf8")]).find((e) => e.type === "response.completed").response;
  fs.rmSync(sseFile, { force: true });
  assert.equal(completed.id, `runtime_report_${checkpoint.run.taskReport.id}`);
  assert.deepEqual([completed.usage?.input_tokens, completed.usage?.output_tokens, completed.usage?.total_tokens], [0, 0, 0]);
  const [denied, madeUp, reported, after, model] = end.result.text.split("\n").map((t) => JSON.parse(t));
  assert.equal(denied.executionBlocker.reportTool, "runtime_task_report");
  assert.equal(madeUp.error, "REPORT_EVIDENCE_REQUIRED");
  assert.deepEqual([reported.reported, reported.downloadsCancelled, reported.feedback.status], [true, false, "waiting"]);
  assert.equal(after.error, "TASK_REPORTED_BLOCKED");
  assert.ok(model.startsWith("**A prerequisite is needed to continue**\n\nReason: This operation still requires permission."), model);
  assert.equal(lines.filter((m) => m.type === "tool").length, 1);
  assert.equal(lines.filter((m) => m.type === "model").length, 0);
  assert.deepEqual(end.result.taskFeedback, reported.feedback);

  // Without a report the same request is prepared: its command output is summarised.
  const prepared = await hostTurn({ rtkOutput: summariser.rtkOutput }, { FAKE_CODEX_TOOL_CALLS: "[]", FAKE_CODEX_THEN_MODEL: "1", FAKE_CODEX_REQUEST: summariser.request });
  assert.equal(prepared.end.type, "done", JSON.stringify(prepared.end));
  assert.equal(summariser.runs(), 1);
  summariser.remove();
});

test("native results that start or report background work name the wait; others do not", () => {
  const cases = [
    ["jobs_start", {}, { jobId: "j1", state: "queued" }, { kind: "imagery", resourceId: "j1", stateKey: "state", viaMcp: false }],
    ["jobs_get", { jobId: "j1" }, { jobId: "j1", state: "paused" }, { kind: "imagery", resourceId: "j1", stateKey: "state", viaMcp: false }],
    ["data_download_start", {}, { taskId: "t1", status: "downloading" }, { kind: "data", resourceId: "t1", stateKey: "status", viaMcp: false }],
    ["data_download_get", {}, { id: "t2", status: "completed" }, { kind: "data", resourceId: "t2", stateKey: "status", viaMcp: false }],
    ["mcp_call", { connectorId: "builtin-data-downloads", toolName: "data_download_start" }, { result: { taskId: "t3", status: "queued" } },
      { kind: "data", resourceId: "t3", stateKey: "status", viaMcp: true }],
    ["mcp_call", { connectorId: "someone-else", toolName: "data_download_start" }, { result: { taskId: "t3", status: "queued" } }, null],
    ["jobs_start", {}, { jobId: "j1", state: "planned" }, null],
    ["jobs_start", {}, { jobId: "", state: "queued" }, null],
    ["jobs_start", {}, { jobId: "j1", state: "queued", error: "X" }, null],
    ["jobs_start", {}, { jobId: "j1", state: "queued", requiresUserReview: true }, null],
    ["data_download_start", {}, { taskId: "t1", state: "queued" }, null],
    ["plans_get", {}, { jobId: "j1", state: "queued" }, null],
  ];
  for (const [tool, args, result, expected] of cases) assert.deepEqual(backgroundWaitTarget(tool, args, result), expected, `${tool} ${JSON.stringify(result)}`);

  const outcome = { state: "completed", verified: true, jobId: "j1" };
  assert.deepEqual(withBackgroundResult({ jobId: "j1", state: "queued" }, backgroundWaitTarget("jobs_start", {}, { jobId: "j1", state: "queued" }), outcome),
    { jobId: "j1", state: "completed", backgroundResult: outcome });
  const unknown = { state: "unknown", verified: false };
  const viaMcp = backgroundWaitTarget("mcp_call", { connectorId: "builtin-data-downloads", toolName: "data_download_get" }, { result: { taskId: "t", status: "queued" } });
  assert.deepEqual(withBackgroundResult({ connectorId: "builtin-data-downloads", result: { taskId: "t", status: "queued" } }, viaMcp, unknown),
    { connectorId: "builtin-data-downloads", result: { taskId: "t", status: "queued", backgroundResult: unknown } });
});

const JOBS_START = {
  type: "function",
  function: { name: "jobs_start", description: "Start a job", parameters: { type: "object", properties: { planId: { type: "string" } }, additionalProperties: false } },
};

test("a started job waits on the program's background wait and the model sees its outcome", async () => {
  const calls = [["jobs_start", { planId: "p1" }, "call-1"]];
  const outcome = { state: "completed", verified: true, jobId: "job-1", artifact: { assets: [{ bytes: 4, sha256: "a".repeat(64) }] } };
  const { lines, end } = await hostTurn({}, { FAKE_CODEX_TOOL_CALLS: JSON.stringify(calls) }, {
    tools: [JOBS_START],
    capabilities: { runtimePolicyNative: true },
    answer: () => ({ result: { jobId: "job-1", state: "queued" } }),
    facts: () => ({ permission: "fullAccess", imagery: { available: true, planCount: 0, omitted: 0 } }),
    wait: () => outcome,
  });
  assert.equal(end.type, "done", JSON.stringify(end));
  const waits = lines.filter((m) => m.type === "backgroundWait");
  assert.deepEqual(waits.map(({ kind, resourceId, conversationId }) => ({ kind, resourceId, conversationId })),
    [{ kind: "imagery", resourceId: "job-1", conversationId: "c1" }]);
  const stage = lines.findIndex((m) => m.type === "stage" && m.stage === "backgroundWaiting");
  assert.ok(stage >= 0 && stage < lines.indexOf(waits[0]));
  const seen = JSON.parse(end.result.text);
  assert.equal(seen.state, "completed");
  assert.deepEqual(seen.backgroundResult, outcome);
});

test("an interrupt detaches a pending background wait and tells the program", async () => {
  const calls = [["jobs_start", { planId: "p1" }, "call-1"]];
  const { lines, end } = await hostTurn({}, { FAKE_CODEX_TOOL_CALLS: JSON.stringify(calls) }, {
    tools: [JOBS_START],
    capabilities: { runtimePolicyNative: true },
    answer: () => ({ result: { jobId: "job-1", state: "queued" } }),
    facts: () => ({ permission: "fullAccess", imagery: { available: true, planCount: 0, omitted: 0 } }),
  });
  assert.equal(end.type, "done", JSON.stringify(end));
  const wait = lines.find((m) => m.type === "backgroundWait");
  assert.deepEqual(lines.filter((m) => m.type === "backgroundWaitCancel").map((m) => m.requestId), [wait.requestId]);
  assert.deepEqual(JSON.parse(end.result.text), { jobId: "job-1", state: "queued", backgroundResult: { error: "BACKGROUND_WAIT_DETACHED", state: "unknown", verified: false } });
});

test("without the native policy flag a started job is answered as it is", async () => {
  const calls = [["jobs_start", { planId: "p1" }, "call-1"]];
  const { lines, end } = await hostTurn({}, { FAKE_CODEX_TOOL_CALLS: JSON.stringify(calls) }, {
    tools: [JOBS_START],
    answer: () => ({ result: { jobId: "job-1", state: "queued" } }),
    facts: () => ({ permission: "fullAccess", imagery: { available: true, planCount: 0, omitted: 0 } }),
  });
  assert.equal(end.type, "done", JSON.stringify(end));
  assert.equal(lines.filter((m) => m.type === "backgroundWait").length, 0);
  assert.equal(JSON.parse(end.result.text).state, "queued");
});

test("hooks in a turn: the policy hook reaches the policy and denies, a command posing as it is refused, and a proxy call is granted once per started event", async () => {
  const plugin = "0a1b2c3d-0000-4000-8000-00000000abcd";
  const group = {
    pluginId: plugin, pluginName: "Maps", packageRoot: "/pkg", dataRoot: "/data", sha256: "e".repeat(64), groupIndex: 2,
    serverBindings: { tiles: "connector-1" }, event: "PreToolUse", matcher: "Bash", handlers: [{ type: "mcp_tool", server: "tiles", tool: "lookup", timeout: 5 }],
  };
  const { lines, end } = await hostTurn({ pluginHooks: [group] }, { FAKE_CODEX_HOOKS: "1" }, { capabilities: { model: "text-model" }, hook: (m) => ({ content: [{ type: "text", text: `tile ${m.arguments.q}` }] }) });
  assert.equal(end.type, "done", JSON.stringify(end));
  const seen = JSON.parse(end.result.text);
  assert.equal(seen.policy.code, 0, seen.policy.stderr);
  assert.deepEqual(JSON.parse(seen.policy.stdout).hookSpecificOutput.permissionDecision, "deny");
  assert.match(JSON.parse(seen.policy.stdout).hookSpecificOutput.permissionDecisionReason, /^MODEL_IMAGE_UNSUPPORTED: /);
  assert.equal(seen.impostor, "refused");
  // The hook itself, run again with no run of it reported, is refused and blocks its tool.
  assert.equal(seen.replayed.code, 2, seen.replayed.stdout);
  assert.match(seen.replayed.stderr, /Execution policy unavailable/);
  assert.deepEqual(seen.init, { protocolVersion: "2025-06-18", capabilities: { tools: {} }, serverInfo: { name: "tellan-plugin-hook", version: "0.2.0" } });
  assert.deepEqual(seen.list, { tools: [] });
  assert.equal(seen.note, 202);
  assert.deepEqual(seen.granted, { content: [{ type: "text", text: "tile 3" }] });
  const notActive = { isError: true, content: [{ type: "text", text: "PLUGIN_HOOK_NOT_ACTIVE: This tool is reserved for a reviewed lifecycle event." }] };
  assert.deepEqual(seen.again, notActive);
  assert.deepEqual(seen.never, notActive);
  const asked = lines.filter((m) => m.type === "pluginHookMcp");
  assert.equal(asked.length, 1);
  const { createHash } = await import("node:crypto");
  assert.deepEqual(
    { ...asked[0], requestId: undefined },
    { type: "pluginHookMcp", requestId: undefined, runId: "r1", target: { pluginId: plugin, sha256: "e".repeat(64), groupIndex: 2, handlerIndex: 0, connectorId: "connector-1" },
      arguments: { q: 3 }, callId: createHash("sha256").update("run-a:1").digest("hex"), hookRunId: "run-a", threadId: "thread-1", conversationId: "c1" },
  );
});

test("Codex holds each declared tool under a bare schema; every model request carries the declarations again", async () => {
  const request = (text) => ({
    model: "m",
    tools: [
      { type: "function", name: "plans_get", description: "", parameters: { type: "object" }, strict: false },
      { type: "function", name: "exec_command", description: "Run", parameters: { type: "object", properties: { cmd: { type: "string" } } } },
      { type: "web_search" },
    ],
    input: [{ type: "message", role: "user", content: [{ type: "input_text", text }] }],
  });
  const declared = { type: "function", name: "plans_get", description: "Read a plan", parameters: PLANS_GET.function.parameters, strict: false };
  const exec = request("").tools[1];
  // A projected request, one the projection leaves alone (not the run's input) and an isolated worker's.
  const cases = [
    ["projected", "export the plan", {}, [declared, exec, { type: "web_search" }]],
    ["core-internal", "summarise the thread", {}, [declared, exec, { type: "web_search" }]],
    ["isolated worker", "summarise the thread", { isolatedWorker: true }, [declared]],
  ];
  for (const [name, text, capabilities, sent] of cases) {
    const { lines, end } = await hostTurn({ input: "export the plan" },
      { FAKE_CODEX_TOOL_CALLS: "[]", FAKE_CODEX_THEN_MODEL: "1", FAKE_CODEX_REQUEST: JSON.stringify(request(text)) },
      { tools: [PLANS_GET], capabilities });
    assert.equal(end.type, "done", `${name}: ${JSON.stringify(end)}`);
    const held = lines.find((m) => m.type === "inventory").skills.dynamicTools;
    assert.ok(held.some((t) => t.name === "plans_get" && t.description === "Read a plan"), name);
    assert.ok(held.every((t) => JSON.stringify(t.inputSchema) === '{"type":"object"}'), name);
    const model = lines.find((m) => m.type === "model");
    const tools = model.request.tools.filter((t) => t.type !== "function" || ["plans_get", "exec_command"].includes(t.name));
    assert.deepEqual(tools, sent, name);
  }
});

test("model requests are projected: the catalog answers tool search, and each request is audited", async () => {
  const cacheTool = { type: "function", function: { name: "cache_inventory", description: "List the tile cache", parameters: { type: "object", properties: {} } } };
  const request = {
    model: "m",
    tools: [PLANS_GET, cacheTool].map(({ function: f }) => ({ type: "function", name: f.name, description: "", parameters: {} })).concat([{ type: "web_search" }]),
    input: [{ type: "message", role: "user", content: [{ type: "input_text", text: "look at my things" }] }],
  };
  const calls = [["runtime_tools_search", { names: ["cache_inventory"] }, "call-1"]];
  const { lines, end, audit } = await hostTurn({ input: "look at my things" },
    { FAKE_CODEX_TOOL_CALLS: JSON.stringify(calls), FAKE_CODEX_THEN_MODEL: "1", FAKE_CODEX_REQUEST: JSON.stringify(request) },
    { tools: [PLANS_GET, cacheTool] });
  assert.equal(end.type, "done", JSON.stringify(end));
  assert.deepEqual(JSON.parse(end.result.text.split("\n")[0]).newlyActivated, ["cache_inventory"]);
  assert.equal(lines.filter((m) => m.type === "tool").length, 0);
  const model = lines.find((m) => m.type === "model");
  assert.deepEqual(model.request.tools.map((t) => t.name ?? t.type), ["cache_inventory", "web_search"]);
  assert.equal(model.request.tools[0].description, "List the tile cache");
  assert.ok(model.request.input.some((i) => JSON.stringify(i).includes("[Tellan execution checkpoint]")));
  assert.equal(audit.length, 1);
  assert.deepEqual([audit[0].runId, audit[0].generationId, audit[0].profile, audit[0].originalToolCount, audit[0].sentToolCount],
    ["r1", model.generationId, "task", 3, 2]);
});

// The model's answer: `jobs_start {planId: "p1"}` under the call id "call-p1", as a native
// Responses route streams it (wire events, then the settled generation) or as another route
// returns it.
function answerJobsStart(write, requestId, native, { wireDone = true, rest = true } = {}) {
  const item = { type: "function_call", call_id: "call-p1", name: "jobs_start", arguments: JSON.stringify({ planId: "p1" }) };
  if (native) {
    if (wireDone) write({ type: "wire", requestId, event: "response.output_item.done", value: { type: "response.output_item.done", output_index: 0, item } });
    if (!rest) return;
    write({ type: "wire", requestId, event: "response.completed", value: { type: "response.completed", response: { id: "resp", status: "completed", output: [item], usage: null } } });
    write({ type: "response", requestId, value: { state: "settled", result: {} } });
  } else {
    write({ type: "response", requestId, value: { state: "settled", result: { content: "", toolCalls: [{ id: "call-p1", function: { name: item.name, arguments: item.arguments } }] } } });
  }
}

test("a correction steered while the model is answering stops that answer's calls, on native and other routes", async () => {
  for (const native of [false, true]) {
    for (const steered of [false, true]) {
      const name = `${native ? "native" : "other"} route, ${steered ? "steered" : "not steered"}`;
      let pending = null;
      const { lines, end } = await hostTurn({}, { FAKE_CODEX_MODEL_CALLS: "1" }, {
        tools: [JOBS_START],
        capabilities: native ? { protocol: "responses" } : {},
        answer: () => ({ result: { jobId: "j1", state: "queued" } }),
        react(message, write) {
          if (message.type === "model") {
            pending = message.requestId;
            if (!steered) answerJobsStart(write, pending, native);
            else {
              // On a native route the call's item is done before the correction arrives.
              if (native) answerJobsStart(write, pending, native, { rest: false });
              write({ type: "steer", text: "no, use job j2", requestId: "steer-1" });
            }
            return true;
          }
          if (message.type === "steered") {
            answerJobsStart(write, pending, native, { wireDone: false });
            return true;
          }
          return false;
        },
      });
      assert.equal(end.type, "done", `${name}: ${JSON.stringify(end)}`);
      const started = lines.filter((m) => m.type === "tool" && m.tool === "jobs_start");
      const seen = JSON.parse(end.result.text);
      if (steered) {
        assert.equal(lines.filter((m) => m.type === "steered").length, 1, name);
        assert.equal(started.length, 0, name);
        assert.equal(seen.error, "TASK_REVISION_CHANGED", name);
      } else {
        assert.equal(started.length, 1, name);
        assert.deepEqual(seen, { jobId: "j1", state: "queued" }, name);
      }
    }
  }
});

test("a model request reads the program's facts first: a changed CRS is in its checkpoint and its calls are not stale", async () => {
  const input = "start the imagery plan";
  const request = { model: "m", input: [{ type: "message", role: "user", content: [{ type: "input_text", text: input }] }] };
  const { lines, end } = await hostTurn({ input, outputCrs: "EPSG:4326" }, { FAKE_CODEX_MODEL_CALLS: "1", FAKE_CODEX_REQUEST: JSON.stringify(request) }, {
    tools: [JOBS_START],
    facts: () => ({ outputCrs: "EPSG:3857" }),
    answer: () => ({ result: { jobId: "j1", state: "queued" } }),
    react(message, write) {
      if (message.type !== "model") return false;
      answerJobsStart(write, message.requestId, false);
      return true;
    },
  });
  assert.equal(end.type, "done", JSON.stringify(end));
  const model = lines.findIndex((m) => m.type === "model");
  assert.equal(lines.slice(0, model).filter((m) => m.type === "policyState").length, 1);
  const checkpoint = lines[model].request.input.map((item) => JSON.stringify(item)).find((text) => text.includes("[Tellan execution checkpoint]"));
  const view = JSON.parse(JSON.parse(checkpoint).content[0].text.split("\n")[1]);
  assert.equal(view.requirements["conversation.outputCrs"].value, "EPSG:3857");
  assert.deepEqual(JSON.parse(end.result.text), { jobId: "j1", state: "queued" });
  assert.equal(lines.filter((m) => m.type === "tool").length, 1);
  // Facts the program cannot give fail the request before the model is asked.
  const unread = await hostTurn({}, { FAKE_CODEX_MODEL_CALLS: "1" }, { facts: () => ({ error: "ACCOUNT_CHANGED", message: "账号已切换，执行已停止" }) });
  assert.equal(unread.end.type, "done", JSON.stringify(unread.end));
  assert.equal(unread.end.result.text, `status 400 ${JSON.stringify({ error: { message: "账号已切换，执行已停止" } })}`);
  assert.equal(unread.lines.filter((m) => m.type === "model").length, 0);
});

const PLAN_IMAGERY = {
  type: "function",
  function: { name: "plan_imagery", description: "Plan imagery", parameters: { type: "object", properties: { sourceId: { type: "string" } }, additionalProperties: false } },
};

test("refused for approval, the agent's plan is made again and its job started once the user switches to full access", async () => {
  let permission = "confirmEach";
  const calls = [
    ["plan_imagery", { sourceId: "s1" }, "call-1"],
    ["jobs_start", { planId: "p1" }, "call-2"],
    ["jobs_start", { planId: "p2" }, "call-3"],
    ["plan_imagery", { sourceId: "s1" }, "call-4"],
    ["jobs_start", { planId: "p1" }, "call-5"],
    ["jobs_start", { planId: "p2" }, "call-6"],
  ];
  const { lines, end } = await hostTurn({ permission }, { FAKE_CODEX_TOOL_CALLS: JSON.stringify(calls) }, {
    tools: [PLAN_IMAGERY, JOBS_START],
    facts: () => ({ permission }),
    react(message, write) {
      if (message.type !== "tool") return false;
      const reply = (fields) => write({ type: "response", requestId: message.requestId, ...fields });
      if (message.tool === "plan_imagery") {
        reply({ value: { result: { planId: "p1", permission, requiresPlanConfirmation: permission !== "fullAccess" } } });
      } else if (message.arguments.planId === "p2") {
        // The page lost this one's answer: no code, the start may have happened.
        reply({ error: "连接已断开" });
      } else if (permission === "confirmEach") {
        reply({ error: "当前工作区要求确认下载计划", errorCode: "APPROVAL_REQUIRED" });
        permission = "fullAccess";
      } else {
        reply({ value: { result: { jobId: "j1", planId: "p1", state: "queued" } } });
      }
      return true;
    },
  });
  assert.equal(end.type, "done", JSON.stringify(end));
  const [planned, refused, lost, replanned, started, again] = end.result.text.split("\n").map((t) => JSON.parse(t));
  assert.equal(planned.requiresPlanConfirmation, true);
  assert.deepEqual([refused.error, refused.message, refused.blocker.category], ["APPROVAL_REQUIRED", "当前工作区要求确认下载计划", "permission"]);
  assert.equal(lost.error, "OPERATION_RESULT_UNKNOWN");
  assert.deepEqual([replanned.permission, replanned.requiresPlanConfirmation, replanned.reusedOperation], ["fullAccess", false, undefined]);
  assert.deepEqual(started, { jobId: "j1", planId: "p1", state: "queued" });
  assert.equal(again.error, "OPERATION_RECONCILIATION_REQUIRED");
  assert.deepEqual(lines.filter((m) => m.type === "tool").map((m) => [m.tool, m.arguments]),
    [["plan_imagery", { sourceId: "s1" }], ["jobs_start", { planId: "p1" }], ["jobs_start", { planId: "p2" }], ["plan_imagery", { sourceId: "s1" }], ["jobs_start", { planId: "p1" }]]);
});
