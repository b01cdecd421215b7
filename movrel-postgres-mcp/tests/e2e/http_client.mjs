// Drives the database server over streamable HTTP with the MCP client of
// @modelcontextprotocol/sdk: once with an API token, once with the session
// that the sign-in call returns, and prints what it received as JSON.
import { Client } from "@modelcontextprotocol/sdk/client/index.js";
import { StreamableHTTPClientTransport } from "@modelcontextprotocol/sdk/client/streamableHttp.js";

const url = new URL(process.argv[2]);
const { PGMCP_TOKEN: token, PGMCP_USER: user, PGMCP_PASSWORD: password } = process.env;

async function connect(bearer) {
  const transport = new StreamableHTTPClientTransport(url, {
    requestInit: { headers: { Authorization: `Bearer ${bearer}` } },
  });
  const client = new Client({ name: "pgmcp-e2e-http", version: "1.0.0" });
  await client.connect(transport);
  return client;
}

const withToken = await connect(token);
const tools = await withToken.listTools();
const count = await withToken.callTool({ name: "count_rows", arguments: { table: "items", where: "id <= 10" } });
const server = withToken.getServerVersion();
await withToken.close();

// The sign-in call is the one request that needs no bearer.
const login = await fetch(url, {
  method: "POST",
  headers: { "Content-Type": "application/json" },
  body: JSON.stringify({
    jsonrpc: "2.0",
    id: 1,
    method: "tools/call",
    params: { name: "authenticate_user", arguments: { username: user, password } },
  }),
});
const signedIn = JSON.parse((await login.json()).result.content[0].text);
const withSession = await connect(signedIn.session_token);
const sessionCount = await withSession.callTool({ name: "count_rows", arguments: { table: "items", where: "id <= 10" } });
await withSession.close();

console.log(JSON.stringify({
  server,
  tools: tools.tools.map((t) => t.name),
  count: count.content[0].text,
  session_count: sessionCount.content[0].text,
}));
