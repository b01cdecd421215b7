// A stand-in for DBHub's entry script that replays DBHub-shaped answers; the connection
// string names what it does.
const readline = require("node:readline");
const mode = (process.env.TELLAN_DBHUB_DSN || "").replace(/^fake:\/\//, "");
if (mode === "exit-auth") {
  process.stderr.write("Error: password authentication failed for user \"reader\"\n");
  process.exit(1);
}
if (mode === "exit-silent") process.exit(3);
if (mode === "exit-unreachable") {
  process.stderr.write("Connecting to 1 database source(s)...\n  - default: mysql://u:*@h:1/d?sslmode=require\nFatal error: connect ECONNREFUSED\n");
  process.exit(1);
}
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

// SQL Server and Oracle: the DSN is read as DBHub 1.4.0's parsers read it, the program's TLS
// loader beside this script applied first; what arrived is appended to seen.jsonl here (the
// password only as its digest), and the tools answer as DBHub's connectors and tools would
// for one replayed server. Host "tls-refused" fails its handshake, "unreachable" is not there;
// any password but the account's (known here by its digest) is refused: each ends the child
// before the handshake, as DBHub does.
const network = /^(sqlserver|oracle):\/\//.exec(process.env.TELLAN_DBHUB_DSN || "");
let server = null;
const ready = (async () => {
  if (!network) return;
  const fs = require("node:fs");
  const path = require("node:path");
  const loader = path.join(__dirname, "tellan-tls.mjs");
  if (fs.existsSync(loader)) await import(loader);
  const kind = network[1];
  const url = new URL(process.env.TELLAN_DBHUB_DSN.replace(/^[a-z]+:/, "http:"));
  const params = Object.fromEntries(url.searchParams);
  const password = decodeURIComponent(url.password);
  const tlsFile = process.env.TELLAN_DBHUB_TLS_FILE;
  const session = tlsFile ? JSON.parse(fs.readFileSync(tlsFile, "utf8")) : null;
  let authentication = "password";
  if (kind === "sqlserver") {
    if (params.authentication === "ntlm" && !params.domain) throw new Error("NTLM authentication requires 'domain' parameter");
    if (params.domain && params.authentication !== "ntlm") throw new Error("Parameter 'domain' requires 'authentication=ntlm'");
    if (params.authentication === "ntlm") authentication = "ntlm:" + params.domain;
  }
  const seen = {
    kind, user: decodeURIComponent(url.username), host: url.hostname, port: Number(url.port),
    database: decodeURIComponent(url.pathname.slice(1)), sslmode: params.sslmode, authentication,
    passwordSha256: require("node:crypto").createHash("sha256").update(password).digest("hex"),
    argv: process.argv.slice(1), tls: session && { mode: session.mode, ntlmDomain: session.ntlmDomain, ca: Boolean(session.ca) },
    tlsVerifies: session ? session.mode === "verify-full" || session.mode === "verify-ca" : false,
  };
  fs.appendFileSync(path.join(__dirname, "seen.jsonl"), JSON.stringify(seen) + "\n");
  // DBHub connects before it answers anything: a failure ends it with the driver's text.
  const host = url.hostname, port = Number(url.port);
  const fatal = host === "unreachable"
    ? (kind === "sqlserver" ? `ConnectionError: Failed to connect to ${host}:${port} - Could not connect (sequence)`
      : `Error: NJS-503: connection to host ${host} port ${port} could not be established. (CONNECTION_ID=x)\nconnect ECONNREFUSED`)
    : host === "tls-refused"
    ? (kind === "sqlserver" ? `ConnectionError: Failed to connect to ${host}:${port} - self-signed certificate in certificate chain`
      : `Error: NJS-506: connection to host ${host} port ${port} encountered TLS handshake failure. (CONNECTION_ID=x)\nself-signed certificate in certificate chain`)
    : seen.passwordSha256 !== "259aadaa49027fecd601aeaf45191cd60af4602b036296e7ff8355e224a91028"
    ? (kind === "sqlserver" ? `ConnectionError: Login failed for user '${seen.user}'.`
      : "Error: ORA-01017: invalid credential or not authorized; logon denied")
    : null;
  if (fatal) {
    const shown = process.env.TELLAN_DBHUB_DSN.replace(/:[^:@/]*@/, ":*@");
    process.stderr.write(`Configuration source: dbhub.toml\nConnecting to 1 database source(s)...\n  - default: ${shown}\nFatal error: ${fatal}\n    at connect (node_modules/x.js:1:1)\n`);
    process.exit(1);
  }
  server = { kind, schema: kind === "oracle" ? seen.user.toUpperCase() : "dbo" };
})();
const failure = (error, code) => text(JSON.stringify({ success: false, error, code }, null, 2), true);
const success = (data) => text(JSON.stringify({ success: true, data }, null, 2));
const tables = { sqlserver: ["items", "parcels"], oracle: ["ITEMS", "PARCELS"] };
const rows = {
  sqlserver: [{ id: 1, name: "a", area: 12.5 }, { id: 2, name: "b", area: null }],
  oracle: [{ ID: 1, NAME: "a", AREA: 12.5 }, { ID: 2, NAME: "b", AREA: null }],
};
const serverReply = (tool, args) => {
  const { kind, schema } = server;
  if (tool === "search_objects") {
    const pattern = args.pattern || "%";
    const regex = new RegExp("^" + pattern.replace(/[.*+?^${}()|[\]\\]/g, "\\$&").replace(/%/g, ".*").replace(/_/g, ".") + "$", "i");
    const results = tables[kind].filter((t) => regex.test(t)).map((name) => ({ name, schema }));
    return success({ object_type: args.object_type, pattern, detail_level: args.detail_level, count: results.length, results, truncated: results.length === args.limit });
  }
  const first = (args.sql.trim().split(/\s+/)[0] || "").toLowerCase();
  if (!["select", "with", "explain"].includes(first))
    return failure("Read-only mode is enabled. Only the following SQL operations are allowed: select, with, explain", "READONLY_VIOLATION");
  return success({ statements: [{ sql: args.sql, rows: rows[kind], count: rows[kind].length }], source_id: "default" });
};

readline.createInterface({ input: process.stdin }).on("line", async (line) => {
  await ready;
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
  } else if (msg.method === "tools/call" && server) {
    send({ jsonrpc: "2.0", id: msg.id, result: serverReply(msg.params.name, msg.params.arguments) });
  } else if (msg.method === "tools/call") {
    const reply = replies[msg.params.arguments.sql];
    if (!reply) return;  // never answered: the call times out
    send({ jsonrpc: "2.0", id: msg.id, result: reply() });
  }
});
