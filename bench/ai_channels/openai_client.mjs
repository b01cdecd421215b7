// The openai npm client reading the bench's chat stream: each delta's text is its send time
// (CLOCK_MONOTONIC nanoseconds, the clock of process.hrtime). Prints one JSON line of figures.
// Usage: node openai_client.mjs <clients folder with node_modules/openai> <base URL> <spawn time ns>
import { pathToFileURL } from 'node:url';
import { join } from 'node:path';

const [clients, baseURL, spawned] = process.argv.slice(2);
const { default: OpenAI } = await import(pathToFileURL(join(clients, 'node_modules/openai/index.mjs')).href);
const client = new OpenAI({ apiKey: 'bench-key', baseURL, maxRetries: 0 });
const started = process.hrtime.bigint();
const latencies = [];
let first = null;
let last = null;
const stream = await client.chat.completions.create({ model: 'm1', messages: [{ role: 'user', content: 'go' }], stream: true });
for await (const chunk of stream) {
  const text = chunk.choices[0]?.delta?.content;
  if (!text) continue;
  const now = process.hrtime.bigint();
  first ??= now;
  last = now;
  latencies.push(Number(now - BigInt(text)));
}
latencies.sort((a, b) => a - b);
const pick = (q) => latencies[Math.min(latencies.length - 1, Math.floor(q * latencies.length))];
console.log(JSON.stringify({
  deltas: latencies.length,
  firstDeltaMs: Number(first - started) / 1e6,
  firstDeltaFromSpawnMs: Number(first - BigInt(spawned)) / 1e6,
  deltasPerSecond: latencies.length / (Number(last - first) / 1e9 || 1),
  p50Ms: pick(0.5) / 1e6,
  p99Ms: pick(0.99) / 1e6,
}));
