// The SDK's Client calling server-everything's echo: the peer of bench/mcp. Prints one JSON
// line: session start, calls per second, p50 and p99 in microseconds, client CPU per call.
import { Client } from "@modelcontextprotocol/sdk/client/index.js";
import { StdioClientTransport } from "@modelcontextprotocol/sdk/client/stdio.js";
import { StreamableHTTPClientTransport } from "@modelcontextprotocol/sdk/client/streamableHttp.js";

const [mode, target, callsText] = process.argv.slice(2);
const calls = Number(callsText ?? 2000);
const serverScript = new URL("./node_modules/@modelcontextprotocol/server-everything/dist/index.js", import.meta.url).pathname;

const t0 = process.hrtime.bigint();
const transport = mode === "http"
  ? new StreamableHTTPClientTransport(new URL(target))
  : new StdioClientTransport({ command: process.execPath, args: [serverScript, "stdio"], stderr: "ignore" });
const client = new Client({ name: "sdk-bench", version: "1" });
await client.connect(transport);
const startUs = Number(process.hrtime.bigint() - t0) / 1000;

for (let i = 0; i < 50; i++) await client.callTool({ name: "echo", arguments: { message: "warm" } });
const lat = [];
const cpu0 = process.cpuUsage();
const w0 = process.hrtime.bigint();
for (let i = 0; i < calls; i++) {
  const s = process.hrtime.bigint();
  await client.callTool({ name: "echo", arguments: { message: "hello " + i } });
  lat.push(Number(process.hrtime.bigint() - s) / 1000);
}
const wall = Number(process.hrtime.bigint() - w0) / 1e9;
const cpu = process.cpuUsage(cpu0);
lat.sort((a, b) => a - b);
const q = (p) => lat[Math.min(lat.length - 1, Math.floor(p * lat.length))];
console.log(JSON.stringify({ start_us: startUs, calls_per_s: calls / wall, p50_us: q(0.5), p99_us: q(0.99),
  cpu_us_per_call: (cpu.user + cpu.system) / calls }));
await client.close();
process.exit(0);
