// Drives the database server over standard input and output with the MCP
// client of @modelcontextprotocol/sdk and prints what it received as JSON.
import { Client } from "@modelcontextprotocol/sdk/client/index.js";
import { StdioClientTransport } from "@modelcontextprotocol/sdk/client/stdio.js";

const [server, config] = process.argv.slice(2);
const transport = new StdioClientTransport({
  command: server,
  args: ["-config", config],
  env: process.env,
  stderr: "ignore",
});
const client = new Client({ name: "pgmcp-e2e", version: "1.0.0" });
await client.connect(transport);
const tools = await client.listTools();
const query = await client.callTool({
  name: "query_database",
  arguments: { query: "SELECT id, name FROM items ORDER BY id", limit: 2 },
});
const rejected = await client.callTool({
  name: "query_database",
  arguments: { query: "DELETE FROM items" },
});
const schema = await client.callTool({
  name: "get_schema_info",
  arguments: { schema_name: "public", table_name: "items" },
});
const count = await client.callTool({ name: "count_rows", arguments: { table: "items", where: "id <= 10" } });
const prompts = await client.listPrompts();
const resources = await client.listResources();
const systemInfo = await client.readResource({ uri: "pg://system_info" });
const viaTool = await client.callTool({ name: "read_resource", arguments: { uri: "pg://system_info" } });
console.log(JSON.stringify({
  server: client.getServerVersion(),
  tools: tools.tools.map((t) => t.name),
  query,
  rejected,
  schema,
  count,
  prompts: prompts.prompts.map((p) => p.name),
  resources: resources.resources,
  systemInfo,
  viaTool,
}));
await client.close();
