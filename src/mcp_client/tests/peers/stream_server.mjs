// A streamable HTTP MCP server on the SDK's server transport, with sessions and an event log so
// that streams can be resumed. Its tools use the streams as a server may: "aside" asks the client
// on the session's GET stream, "poll" closes its own event stream before it answers, "drop-aside"
// notifies on the GET stream, closes it, and notifies again. GET /fixture/log tells what GET
// requests arrived. Prints "READY <port>" once listening.
import { randomUUID } from "node:crypto";
import express from "express";
import { McpServer } from "@modelcontextprotocol/sdk/server/mcp.js";
import { StreamableHTTPServerTransport } from "@modelcontextprotocol/sdk/server/streamableHttp.js";

const log = { gets: [] };
const transports = new Map();
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
const text = (t) => ({ content: [{ type: "text", text: t }] });

// Events in order; a replay sends those of the same stream after the given one.
class EventLog {
  constructor() {
    this.events = [];
  }
  async storeEvent(streamId, message) {
    const id = String(this.events.length + 1);
    this.events.push({ id, streamId, message });
    return id;
  }
  async getStreamIdForEventId(id) {
    return this.events.find((e) => e.id === id)?.streamId;
  }
  async replayEventsAfter(lastId, { send }) {
    const at = this.events.findIndex((e) => e.id === lastId);
    if (at < 0) return "";
    const { streamId } = this.events[at];
    for (const e of this.events.slice(at + 1))
      if (e.streamId === streamId && Object.keys(e.message).length) await send(e.id, e.message);
    return streamId;
  }
}

// The SDK registers the session's GET stream under this name once the request is in.
const getStreamOpen = (transport) => transport._webStandardTransport._streamMapping.has("_GET_stream");
async function untilGetStream(transport) {
  for (let i = 0; i < 500 && !getStreamOpen(transport); i++) await sleep(10);
}

function session() {
  const mcp = new McpServer({ name: "stream-fixture", version: "1" });
  let transport;
  mcp.registerTool("aside", {}, async () => {
    await untilGetStream(transport);
    await mcp.server.ping();  // sent on the GET stream: it relates to no request
    return text("answered aside");
  });
  mcp.registerTool("poll", {}, async (extra) => {
    extra.closeSSEStream?.();
    await sleep(300);
    return text("polled");
  });
  mcp.registerTool("drop-aside", {}, async (extra) => {
    await untilGetStream(transport);
    await mcp.server.sendToolListChanged();
    extra.closeStandaloneSSEStream?.();
    await mcp.server.sendToolListChanged();  // kept for the stream's resumption
    return text("dropped");
  });
  transport = new StreamableHTTPServerTransport({
    sessionIdGenerator: () => randomUUID(),
    eventStore: new EventLog(),
    retryInterval: 100,
    onsessioninitialized: (id) => transports.set(id, transport),
  });
  transport.onclose = () => transports.delete(transport.sessionId);
  return { mcp, transport };
}

const app = express();
app.use(express.json());
app.get("/fixture/log", (_req, res) => res.json(log));
app.post("/mcp", async (req, res) => {
  let transport = transports.get(req.headers["mcp-session-id"]);
  if (!transport) {
    const s = session();
    await s.mcp.connect(s.transport);
    transport = s.transport;
  }
  await transport.handleRequest(req, res, req.body);
});
app.get("/mcp", async (req, res) => {
  const id = req.headers["mcp-session-id"];
  log.gets.push({ session: id ?? null, lastEventId: req.headers["last-event-id"] ?? null });
  const transport = transports.get(id);
  if (!transport) return res.status(404).end();
  await transport.handleRequest(req, res);
});
app.delete("/mcp", async (req, res) => {
  const transport = transports.get(req.headers["mcp-session-id"]);
  if (!transport) return res.status(404).end();
  await transport.handleRequest(req, res);
});
const server = app.listen(0, "127.0.0.1", () => process.stdout.write(`READY ${server.address().port}\n`));
