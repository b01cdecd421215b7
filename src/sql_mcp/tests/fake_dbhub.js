// A stand-in for DBHub's entry script that replays DBHub-shaped answers; the connection
// string names what it does.
const readline = require("node:readline");
const mode = (process.env.TELLAN_DBHUB_DSN || "").replace(/^fake:\/\//, "");
if (mode === "exit-auth") {
  process.stderr.write("Error: password authentication failed for user \"reader\"\n");
  process.exit(1);
}
if (mode === "exit-silent") process.exit(3);
if (mode === "exit-noisy") {
  process.stderr.write("x".repeat(70000) + " password authentication failed\n");
  process.exit(1);
}
if (mode === "env") process.stderr.write(JSON.stringify(process.env));
const send = (message) => process.stdout.write(JSON.stringify(message) + "\n");
const text = (t, isError) => ({ content: [{ type: "text", text: t }], ...(isError ? { isError: true } : {}) });
const padded = (size) => {
  const head = '{"success":true,"data":"';
  return head + "a".repeat(size - head.length - 2) + '"}';
};
const replies = {
  rows: () => text(JSON.stringify({ success: true, data: { rows: [{ a: 1 }], count: 1 } })),
  "exactly-limit": () => text(padded(2097152)),
  "over-limit": () => text(padded(2097153)),
  "error-flag": () => text(JSON.stringify({ success: true, data: 1 }), true),
  "no-data": () => text(JSON.stringify({ success: true })),
  "array": () => text("[1,2]"),
  "not-json": () => text("Error: syntax"),
  "split": () => ({ content: [{ type: "text", text: '{"success":true,' }, { type: "image", data: "" }, { type: "text", text: '"data":7}' }] }),
  "read-only": () => text(JSON.stringify({ success: false, error: "password-looking text", code: "READONLY_VIOLATION" })),
  "tls": () => text(JSON.stringify({ success: false, error: "SSL connection timed out", code: "EXECUTION_ERROR" })),
};
readline.createInterface({ input: process.stdin }).on("line", (line) => {
  const msg = JSON.parse(line);
  if (msg.id === undefined) return;
  if (msg.method === "initialize") {
    if (mode === "hang") return;
    const version = mode === "version" ? "1.4.1" : "1.4.0";
    send({ jsonrpc: "2.0", id: msg.id, result: { protocolVersion: msg.params.protocolVersion === "2026-07-28" ? "2025-06-18" : msg.params.protocolVersion,
      capabilities: { tools: {} }, serverInfo: { name: "DBHub MCP Server", version } } });
  } else if (msg.method === "tools/list") {
    const tools = [{ name: "execute_sql", inputSchema: { type: "object" } }];
    if (mode !== "no-search") tools.push({ name: "search_objects", inputSchema: { type: "object" } });
    send({ jsonrpc: "2.0", id: msg.id, result: { tools } });
  } else if (msg.method === "tools/call") {
    const reply = replies[msg.params.arguments.sql];
    if (!reply) return;  // never answered: the call times out
    send({ jsonrpc: "2.0", id: msg.id, result: reply() });
  }
});
