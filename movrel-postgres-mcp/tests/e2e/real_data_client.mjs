// Drives the database server over streamable HTTP with the MCP client of
// @modelcontextprotocol/sdk, with one API token per database: reads resources
// and calls the tools on the data of each, and prints what it received as JSON.
import { Client } from "@modelcontextprotocol/sdk/client/index.js";
import { StreamableHTTPClientTransport } from "@modelcontextprotocol/sdk/client/streamableHttp.js";

const url = new URL(process.argv[2]);
const { PGMCP_MAIN_TOKEN: mainToken, PGMCP_VECTORS_TOKEN: vectorsToken } = process.env;

async function connect(bearer) {
  const transport = new StreamableHTTPClientTransport(url, {
    requestInit: { headers: { Authorization: `Bearer ${bearer}` } },
  });
  const client = new Client({ name: "pgmcp-e2e-real-data", version: "1.0.0" });
  await client.connect(transport);
  return client;
}

const text = (result) => ({ isError: result.isError ?? false, text: result.content.map((c) => c.text).join("") });

const main = await connect(mainToken);
const tools = (await main.listTools()).tools.map((t) => t.name);
const resources = (await main.listResources()).resources.map((r) => r.uri);
const read = async (uri) => (await main.readResource({ uri })).contents.map((c) => c.text).join("");
const systemInfo = JSON.parse(await read("pg://system_info"));
const itemCount = await read("custom://item-count");
const about = await read("custom://about");
const explain = text(await main.callTool({
  name: "execute_explain",
  arguments: { query: "SELECT name FROM items WHERE id = 7", analyze: true },
}));
const refused = text(await main.callTool({
  name: "execute_explain",
  arguments: { query: "DELETE FROM items", analyze: true },
}));
const custom = text(await main.callTool({ name: "item_name", arguments: { id: 42 } }));
const knowledge = text(await main.callTool({
  name: "search_knowledgebase",
  arguments: { query: "window functions over partitions", top_n: 2 },
}));
await main.close();

const vectors = await connect(vectorsToken);
const vectorInfo = JSON.parse((await vectors.readResource({ uri: "pg://system_info" })).contents[0].text);
const similar = text(await vectors.callTool({
  name: "similarity_search",
  arguments: { table_name: "docs", query_text: "ships in the harbour", output_format: "summary" },
}));
const ids = text(await vectors.callTool({
  name: "similarity_search",
  arguments: { table_name: "docs", query_text: "ships in the harbour", top_n: 3, output_format: "ids_only" },
}));
await vectors.close();

console.log(JSON.stringify({
  tools, resources, systemInfo, itemCount, about, explain, refused, custom, knowledge, vectorInfo, similar, ids,
}));
