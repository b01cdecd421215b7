// The SQL road's peer: the npm MCP SDK client starting DBHub (same runtime, configuration and
// file) for one execute_sql each, `calls` times. Prints {"perQueryMs":[...]} on one line.
// Usage: node sdk_sql_query.mjs <sdk package folder> <node> <dbhub-runtime> <sqlite file> <sql> <calls>
import { pathToFileURL } from "node:url";
import { join } from "node:path";

const [sdk, node, runtime, file, sql, calls] = process.argv.slice(2);
const { Client } = await import(pathToFileURL(join(sdk, "dist/esm/client/index.js")).href);
const { StdioClientTransport } = await import(pathToFileURL(join(sdk, "dist/esm/client/stdio.js")).href);

const perQueryMs = [];
for (let i = 0; i < Number(calls); i += 1) {
  const began = process.hrtime.bigint();
  const transport = new StdioClientTransport({
    command: node,
    args: [join(runtime, "node_modules/@bytebase/dbhub/dist/index.js"), "--transport=stdio", `--config=${join(runtime, "dbhub.toml")}`],
    cwd: runtime,
    env: { TELLAN_DBHUB_DSN: `sqlite://${file}`, HOME: process.env.HOME ?? "/", TMPDIR: process.env.TMPDIR ?? "/tmp" },
    stderr: "ignore",
  });
  const client = new Client({ name: "sdk-peer", version: "1.0.0" });
  await client.connect(transport);
  const result = await client.callTool({ name: "execute_sql", arguments: { sql } });
  if (result.isError) throw new Error(JSON.stringify(result.content));
  await client.close();
  perQueryMs.push(Number(process.hrtime.bigint() - began) / 1e6);
}
console.log(JSON.stringify({ perQueryMs }));
