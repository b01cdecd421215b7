// The loopback bridge Codex reaches: model requests answered as Responses streams, and the
// hook endpoints. Only Codex itself and its run of the policy hook may connect.
import { randomUUID, timingSafeEqual } from "node:crypto";
import fs from "node:fs";
import path from "node:path";

import { compactGeometryRequest, persistEmbeddedGeometryRequest } from "./codex-bulk-data.mjs";
import { modelInputAudit, projectModelInput } from "./model-input-context.mjs";
import { readBody } from "./codex-messages.mjs";
import { peerInode, peerIsPolicyHook, peerIsProcess } from "./codex-peer.mjs";
import { createResponseStream, modelDeadline, sendGeneration, sseWrite } from "./codex-responses-stream.mjs";
import { withDeclaredTools } from "./codex-tool-calls.mjs";
import { HOST_LINE } from "./codex-lines.mjs";

// Through the built-in loader: an ES import of node:http reads every export of the module,
// which on Node.js 24 loads its whole fetch implementation first (about 70 ms at each start).
const { createServer } = process.getBuiltinModule("node:http");

const FACTS_DEADLINE_MS = 10_000;
const EMBEDDED_DATA_DEADLINE_MS = 10_000;
const BODY_LIMIT = 48_000_000;

// The bridge's server, not yet listening, and its open sockets. `codexPid()` is the running
// Codex's process id; `getRun()` the run its requests belong to.
export function createBridge({ codexPid, getRun, home, policy, secret, allowed, declaredByName, ask, send, refreshFacts, hookEndpoints }) {
  const { policyRunClaimed, servePolicyHook, serveHookProxy } = hookEndpoints;
  const secretBytes = Buffer.from(`Bearer ${secret}`);
  const sockets = new Set();
  const bridge = createServer((req, res) => serveBridge(req, res).catch(() => res.destroy()));
  bridge.on("connection", (socket) => {
    // Only the runtime itself may call, and its policy hook the policy endpoint: a command it
    // runs that learnt the token is refused. The socket's peer is found by the program's
    // kernel lookup during a run whose program offers it, else in the kernel's TCP tables.
    const decide = (inode) => {
      const pid = codexPid();
      if (peerIsProcess(socket, pid, inode)) socket.tellanPeer = "codex";
      else if (peerIsPolicyHook(socket, pid, home, inode)) socket.tellanPeer = "policyHook";
      else socket.destroy();
      return socket.tellanPeer ?? null;
    };
    const run = getRun();
    if (run && !run.fork && run.capabilities?.socketLookup === true) {
      const addresses = { localAddress: socket.remoteAddress, localPort: socket.remotePort, remoteAddress: socket.localAddress, remotePort: socket.localPort };
      socket.tellanPeerCheck = ask(HOST_LINE.socketInode, addresses, FACTS_DEADLINE_MS).then(
        (answer) => decide(answer?.error === undefined ? (typeof answer?.inode === "string" ? answer.inode : null) : peerInode(socket)),
        () => decide(null),
      );
    } else {
      socket.tellanPeerCheck = Promise.resolve(decide(peerInode(socket)));
      if (socket.destroyed) return;
    }
    sockets.add(socket);
    socket.on("close", () => sockets.delete(socket));
  });

  function authorised(req) {
    const given = Buffer.from(String(req.headers.authorization ?? ""));
    return given.length === secretBytes.length && timingSafeEqual(given, secretBytes);
  }

  // The policy hook holds no token: its call stands on its peer and on a run of the hook that
  // Codex reported; Codex's MCP connections to the hook proxy on their peer and the proxy's
  // own grant; a model request on Codex's token as well.
  async function serveBridge(req, res) {
    if (!(await req.socket.tellanPeerCheck)) return;
    if (req.method === "POST" && req.url === "/runtime-policy") {
      if (req.socket.tellanPeer !== "policyHook" || !(await policyRunClaimed())) {
        res.writeHead(403).end();
        return;
      }
      return servePolicyHook(req, res);
    }
    if (req.socket.tellanPeer !== "codex") {
      res.writeHead(404).end();
      return;
    }
    if (req.url?.startsWith("/plugin-hooks/")) return serveHookProxy(req, res);
    if (!authorised(req)) {
      res.writeHead(401).end();
      return;
    }
    const run = getRun();
    if (req.method !== "POST" || req.url !== "/responses" || !run || run.fork) {
      res.writeHead(404).end();
      return;
    }
    // The answer's calls belong to the revision the request is prepared under; a steer taken
    // meanwhile leaves them under the one before it, stale.
    const arrived = { revision: policy.checkpoint.revision, steers: policy.steers };
    let request;
    let audit = null;
    let report = null;
    try {
      request = await readModelRequest(JSON.parse(await readBody(req, BODY_LIMIT)));
      // A current task report answers the request before any of its preparation.
      report = policy.currentReport();
      // Each model request carries the current checkpoint in place of earlier ones.
      if (!report) ({ request, audit } = await prepareModelRequest(run, request));
    } catch (error) {
      res.writeHead(400, { "content-type": "application/json" });
      res.end(JSON.stringify({ error: { message: error?.message ?? "invalid request" } }));
      return;
    }
    if (report) {
      // No model is asked and nothing is charged: the report's own text under its own id.
      const id = `runtime_report_${report.id}`;
      res.writeHead(200, { "content-type": "text/event-stream", "cache-control": "no-store" });
      res.flushHeaders();
      sseWrite(res, "response.created", { response: { id, object: "response", status: "in_progress", output: [] } });
      sendGeneration(res, { state: "settled", inputTokens: 0, outputTokens: 0, result: { content: policy.reportText(), phase: "final_answer" } }, id);
      return;
    }
    const revision = policy.steers === arrived.steers ? policy.checkpoint.revision : arrived.revision;
    if (request.tools && run.capabilities.isolatedWorker) {
      request.tools = request.tools.filter((tool) => tool.type === "function" && allowed.has(tool.name));
      request.tool_choice = "auto";
    }
    const native = run.capabilities.protocol === "responses";
    const id = `tellan_${randomUUID()}`;
    res.writeHead(200, { "content-type": "text/event-stream", "cache-control": "no-store" });
    res.flushHeaders();
    if (!native) sseWrite(res, "response.created", { response: { id, object: "response", status: "in_progress", output: [] } });
    const stream = createResponseStream(res, id, { native, bindCall: (callId) => policy.bindCall(callId, revision) });
    const generationId = randomUUID();
    try {
      const deadline = modelDeadline(run.capabilities);
      const asked = ask(HOST_LINE.model, { generationId, conversationId: run.params.conversationId, request }, deadline.ms, { ...stream.handlers, expired: deadline.message });
      writeModelInputAudit(run, generationId, audit);
      const generation = await asked;
      send({ type: HOST_LINE.generation, generationId, inputTokens: generation?.inputTokens ?? null, state: generation?.state ?? null, model: generation?.model ?? null });
      // Calls belong to the revision their request was prepared under; a steer makes them stale.
      for (const call of generation?.result?.toolCalls ?? []) if (typeof call?.id === "string") policy.bindCall(call.id, revision);
      stream.finish(generation, run.capabilities.contextWindow);
    } catch (error) {
      stream.fail(error);
    } finally {
      stream.stopKeepAlive();
    }
  }

  // The request with its inline geometry saved, once the policy holds the program's facts.
  async function readModelRequest(body) {
    const request = await persistEmbeddedGeometryRequest(withDeclaredTools(body, declaredByName), (entry) => ask(HOST_LINE.embeddedData, entry, EMBEDDED_DATA_DEADLINE_MS));
    // A CRS or planning change since the last call moves the revision before the checkpoint goes in.
    const unread = await refreshFacts();
    if (unread !== null) throw new Error(unread);
    return request;
  }

  // Command outputs summarised, geometry compacted, the checkpoint put in, and for a normal run
  // the projection; the audit of the projection, or null.
  async function prepareModelRequest(run, read) {
    let request = read;
    if (run.outputCompactor) request = await run.outputCompactor.request(request);
    request = policy.context(compactGeometryRequest(request));
    if (run.capabilities.isolatedWorker || !run.modelInput) return { request, audit: null };
    const projected = projectModelInput(request, run.modelInput);
    const { catalog } = run.modelInput;
    // The catalog's state as projected; the sizes are measured later.
    const state = { profile: catalog.profile, groups: [...catalog.groups], history: { size: catalog.history.size }, ruleSections: [...catalog.ruleSections] };
    return { request: projected, audit: () => modelInputAudit(request, projected, state) };
  }

  // The projection's audit line, measured and written after the request went to the program
  // (its output is flushed by an immediate queued before this one).
  function writeModelInputAudit(run, generationId, audit) {
    if (!audit) return;
    setImmediate(() => {
      try {
        fs.appendFileSync(path.join(home, "model-input-audit.jsonl"), JSON.stringify({ runId: run.runId, generationId, ...audit() }) + "\n", { mode: 0o600 });
      } catch {}
    });
  }

  return { bridge, sockets };
}
