// In the real window: one agent turn of TELLAN_BENCH_DELTAS token deltas (20,000 by default),
// held open by the gateway fixture after its last delta so that its run stays live. The stored
// run is replayed by codex_run_reconnect twice, in one run of the program: into a channel that
// only counts the messages, and into the conversation column after a reload (the column
// resumes the run from its first event). Gives both times and the longest frame gap of each.
import { spawn } from "node:child_process";
import { mkdirSync, mkdtempSync, rmSync, writeFileSync } from "node:fs";
import { createRequire } from "node:module";
import { createServer as createNetServer } from "node:net";
import { dirname, join } from "node:path";
import { fileURLToPath } from "node:url";

const root = join(dirname(fileURLToPath(import.meta.url)), "../..");
const require = createRequire(join(root, "frontend/window-tests/package.json"));
const { Builder, By, until } = require("selenium-webdriver");
const { serviceFixture } = await import(join(root, "frontend/window-tests/fixtures.mjs"));

const program = process.env.TELLAN_BENCH_PROGRAM;
const DELTAS = Number(process.env.TELLAN_BENCH_DELTAS ?? 20_000);
const WAIT_MS = 600_000;

function freePort() {
  return new Promise((resolve) => {
    const server = createNetServer();
    server.listen(0, "127.0.0.1", () => {
      const { port } = server.address();
      server.close(() => resolve(port));
    });
  });
}

const home = mkdtempSync(join(process.env.TELLAN_BENCH_HOME_ROOT, "home-"));
const gateway = await serviceFixture(process.env.TELLAN_SERVICE_FIXTURE);
const data = join(home, "data");
mkdirSync(data, { recursive: true });
writeFileSync(join(data, "agent-services.json"), JSON.stringify({ identityOrigin: gateway.origin, gatewayOrigin: gateway.origin }));
const browser = join(home, "browser");
writeFileSync(browser, '#!/bin/sh\nexec curl -sS -L --max-redirs 5 -o /dev/null "$1"\n', { mode: 0o755 });
const env = {
  ...process.env,
  HOME: home,
  XDG_CONFIG_HOME: join(home, ".config"),
  XDG_DATA_HOME: join(home, ".local/share"),
  XDG_CACHE_HOME: join(home, ".cache"),
  XDG_STATE_HOME: join(home, ".local/state"),
  XDG_RUNTIME_DIR: home,
  TELLAN_AGENT_DATA_DIR: data,
  BROWSER: browser,
};
for (const name of ["XDG_CURRENT_DESKTOP", "DESKTOP_SESSION", "TELLAN_AGENT_IDENTITY_ORIGIN", "TELLAN_AGENT_GATEWAY_ORIGIN"]) delete env[name];

const port = await freePort();
const driverProcess = spawn("WebKitWebDriver", [`--port=${port}`, "--host=127.0.0.1"], { env, stdio: "ignore" });
const driverUrl = `http://127.0.0.1:${port}`;
for (const start = Date.now(); ; ) {
  try {
    if ((await fetch(`${driverUrl}/status`)).ok) break;
  } catch {
    // not listening yet
  }
  if (Date.now() - start > 90_000) throw new Error("WebKitWebDriver did not start");
  await new Promise((resolve) => setTimeout(resolve, 100));
}

// The words of the answer: one delta each.
const pieces = Array.from({ length: DELTAS }, (_, i) => `w${i} `);
const answer = pieces.join("");

// Frames seen from now until `finished()` holds in the page (checked each frame): the time it
// took from `startedAt` (a page clock reading, or now) and the longest gap between frames after it.
const FRAMES = `
  const frames = [];
  const watch = (finished, startedAt, done) => {
    const start = startedAt ?? performance.now();
    const frame = (at) => {
      frames.push(at);
      if (finished()) {
        const after = frames.filter((t) => t >= start);
        let gap = 0;
        for (let i = 1; i < after.length; i++) gap = Math.max(gap, after[i] - after[i - 1]);
        done({ ms: performance.now() - start, maxGapMs: gap });
      } else requestAnimationFrame(frame);
    };
    requestAnimationFrame(frame);
  };`;

const driver = await new Builder()
  .usingServer(driverUrl)
  .withCapabilities({ browserName: "Tellan Agent", "webkitgtk:browserOptions": { binary: program, args: ["--test-automation"] } })
  .build();
try {
  await driver.wait(until.elementLocated(By.css(".sign-in .app-primary")), 90_000);
  await driver.wait(async () => (await driver.findElements(By.id("tellan-startup-boot"))).length === 0, 90_000);
  await driver.findElement(By.css(".sign-in .app-primary")).click();
  await driver.wait(until.elementLocated(By.css(".conversation-composer textarea")), 90_000);

  await gateway.generation({ deltas: [...pieces, "end."], holdAfter: DELTAS });
  await driver.findElement(By.css(".conversation-composer textarea")).sendKeys("Replay me.");
  await driver.findElement(By.css(".conversation-composer button[type=submit]")).click();
  const liveText = "return document.querySelector('[data-live] .conversation-text')?.textContent ?? null;";
  await driver.wait(async () => (await driver.executeScript(liveText)) === answer, WAIT_MS, "the answer was not shown live", 500);
  const [runId, conversationId] = await driver.executeScript(
    "return [document.querySelector('li[data-role=user]').dataset.messageId.replace(/:q$/, ''), document.querySelector('.conversation').dataset.conversationId];");

  // The same stored events into a channel that only counts them.
  const bare = await driver.executeAsyncScript(`${FRAMES}
    const [runId, conversationId, length] = arguments;
    const done = arguments[arguments.length - 1];
    let counted = 0;
    let text = 0;
    const channel = new window.__TELLAN_IPC__.Channel();
    channel.onmessage = (event) => {
      counted++;
      if (event.method === "item/agentMessage/delta") text += String(event.params?.delta ?? "").length;
    };
    watch(() => text >= length, undefined, (r) => done({ ...r, counted }));
    window.__TELLAN_IPC__.invoke("codex_run_reconnect", { runId, conversationId, afterSequence: 0, events: channel })
      .catch((e) => done({ error: JSON.stringify(e) }));`, runId, conversationId, answer.length);
  if (bare.error) throw new Error(`bare replay: ${bare.error}`);

  // The conversation column after a reload: from the page's interactive mark to the whole answer shown.
  await driver.navigate().refresh();
  const column = await driver.executeAsyncScript(`${FRAMES}
    const [answer] = arguments;
    const done = arguments[arguments.length - 1];
    const mark = () => performance.getEntriesByName("tellan-interactive")[0]?.startTime;
    const shown = () => document.querySelector('[data-live] .conversation-text')?.textContent === answer;
    const begin = () => (mark() === undefined ? setTimeout(begin, 5) : watch(shown, mark(), done));
    begin();`, answer);

  console.log(`stored run of ${bare.counted} events (${DELTAS} token deltas) replayed by codex_run_reconnect:`);
  console.log(`  counting page: ${bare.ms.toFixed(0)} ms, longest frame gap ${bare.maxGapMs.toFixed(0)} ms`);
  console.log(`  conversation column: ${column.ms.toFixed(0)} ms from interactive, longest frame gap ${column.maxGapMs.toFixed(0)} ms`);
  console.log(`  ratio ${(column.ms / bare.ms).toFixed(2)} (target <= 2), frame gap target <= 100 ms`);
  await gateway.release();
} finally {
  await driver.quit().catch(() => undefined);
  driverProcess.kill("SIGTERM");
  await gateway.close();
  try {
    rmSync(home, { recursive: true, force: true, maxRetries: 5 });
  } catch {
    // left beside the build
  }
}
