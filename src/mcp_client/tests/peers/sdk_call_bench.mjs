// The SDK's Client starting server-everything over stdio, listing its tools, calling echo once
// and closing, N times: the peer of bench/toolcalls. Prints one JSON line with the mean
// microseconds.
import { Client } from "@modelcontextprotocol/sdk/client/index.js";
import { StdioClientTransport } from "@modelcontextprotocol/sdk/client/stdio.js";

const rounds = Number(process.argv[2] ?? 10);
const serverScript = new URL("./node_modules/@modelcontextprotocol/server-everything/dist/index.js", import.meta.url).pathname;
let total = 0;
for (let i = 0; i < rounds; i++) {
  const t0 = process.hrtime.bigint();
  const client = new Client({ name: "sdk-bench", version: "1" });
  await client.connect(new StdioClientTransport({ command: process.execPath, args: [serverScript, "stdio"], stderr: "ignore" }));
  await client.listTools();
  await client.callTool({ name: "echo", arguments: { message: "hello " + i } });
  await client.close();
  total += Number(process.hrtime.bigint() - t0) / 1000;
}
console.log(JSON.stringify({ mean_us: total / rounds }));
process.exit(0);
