// In the real window: the time from the window's reveal to an interactive page (signed out,
// then signed in, over several reloads), and basemap tiles per second through
// osm_basemap_tile beside the same tiles loaded straight from loopback HTTP, in one page.
import { spawn, spawnSync } from "node:child_process";
import { mkdirSync, mkdtempSync, rmSync, writeFileSync } from "node:fs";
import { createRequire } from "node:module";
import { createServer as createNetServer } from "node:net";
import { tmpdir } from "node:os";
import { dirname, join } from "node:path";
import { fileURLToPath } from "node:url";

const root = join(dirname(fileURLToPath(import.meta.url)), "../..");
const require = createRequire(join(root, "frontend/window-tests/package.json"));
const { Builder, By, until } = require("selenium-webdriver");
const { serviceFixture, tileServer } = await import(join(root, "frontend/window-tests/fixtures.mjs"));

const program = process.env.TELLAN_BENCH_PROGRAM;
const WAIT_MS = 90_000;
const RELOADS = Number(process.env.TELLAN_BENCH_RELOADS ?? 5);
const TILES = Number(process.env.TELLAN_BENCH_TILES ?? 256);
const ROUNDS = Number(process.env.TELLAN_BENCH_ROUNDS ?? 3);

function freePort() {
  return new Promise((resolve) => {
    const server = createNetServer();
    server.listen(0, "127.0.0.1", () => {
      const { port } = server.address();
      server.close(() => resolve(port));
    });
  });
}

const home = mkdtempSync(join(tmpdir(), "tellan-frontend-bench-"));
const identity = await serviceFixture(process.env.TELLAN_SERVICE_FIXTURE);
const tiles = await tileServer([90, 140, 200]);
const data = join(home, "data");
mkdirSync(data, { recursive: true });
writeFileSync(join(data, "agent-services.json"), JSON.stringify({ identityOrigin: identity.origin, gatewayOrigin: identity.origin }));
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
  TELLAN_TEST_BASEMAP_ORIGIN: tiles.origin,
  BROWSER: browser,
};
delete env.XDG_CURRENT_DESKTOP;
delete env.DESKTOP_SESSION;
spawnSync("sh", ["-c", "echo bench | gnome-keyring-daemon --unlock --replace --daemonize --components=secrets"], {
  env,
  stdio: ["ignore", "ignore", "inherit"],
});

const port = await freePort();
const driverProcess = spawn("WebKitWebDriver", [`--port=${port}`, "--host=127.0.0.1"], { env, stdio: "ignore" });
const driverUrl = `http://127.0.0.1:${port}`;
for (const start = Date.now(); ; ) {
  try {
    if ((await fetch(`${driverUrl}/status`)).ok) break;
  } catch {
    // not listening yet
  }
  if (Date.now() - start > WAIT_MS) throw new Error("WebKitWebDriver did not start");
  await new Promise((resolve) => setTimeout(resolve, 100));
}

// Milliseconds from the reveal (the start-up script's startedAt) to the page's interactive mark.
const revealToInteractive = (driver) =>
  driver.executeAsyncScript(`
    const done = arguments[arguments.length - 1];
    const read = () => {
      const mark = performance.getEntriesByName("tellan-interactive")[0];
      const startup = window.__TELLAN_STARTUP__;
      if (mark && startup && startup.startedAt > 0) done(mark.startTime - startup.startedAt);
      else setTimeout(read, 20);
    };
    read();`);

const median = (values) => [...values].sort((a, b) => a - b)[Math.floor(values.length / 2)];

// Tiles per second with six loads in flight; each road its own tiles, so no cache helps.
const tileRate = (driver, road, row) =>
  driver.executeAsyncScript(
    `
    const [road, origin, count, row] = arguments;
    const done = arguments[arguments.length - 1];
    const z = 12;
    const image = (src) => new Promise((resolve, reject) => {
      const img = new Image();
      img.onload = () => img.decode().then(resolve, resolve);
      img.onerror = () => reject(new Error("tile failed: " + src.slice(0, 60)));
      img.src = src;
    });
    const load = road === "command"
      ? (x) => window.__TELLAN_IPC__.invoke("osm_basemap_tile", { z, x, y: row }).then((a) => image("data:image/png;base64," + a))
      : (x) => image(origin + "/" + z + "/" + x + "/" + row + ".png");
    let next = 0;
    const started = performance.now();
    Promise.all(Array.from({ length: 6 }, async () => {
      while (next < count) await load(next++);
    })).then(() => done({ rate: count / ((performance.now() - started) / 1000) }), (e) => done({ error: String(e) }));`,
    road,
    tiles.origin,
    TILES,
    row,
  );

const driver = await new Builder()
  .usingServer(driverUrl)
  .withCapabilities({ browserName: "Tellan Agent", "webkitgtk:browserOptions": { binary: program, args: ["--test-automation"] } })
  .build();
try {
  const first = await revealToInteractive(driver);
  const signedOut = [];
  for (let i = 0; i < RELOADS; i++) {
    await driver.navigate().refresh();
    signedOut.push(await revealToInteractive(driver));
  }
  console.log(`reveal to interactive sign-in screen: first ${first.toFixed(0)} ms, reloads median ${median(signedOut).toFixed(0)} ms`);

  const signedIn = driver;
  {
    await signedIn.wait(until.elementLocated(By.css(".sign-in .app-primary")), WAIT_MS);
    await signedIn.wait(async () => (await signedIn.findElements(By.id("tellan-startup-boot"))).length === 0, WAIT_MS);
    await signedIn.findElement(By.css(".sign-in .app-primary")).click();
    await signedIn.wait(until.elementLocated(By.css(".workspace")), WAIT_MS);
    const workspace = [];
    for (let i = 0; i < RELOADS; i++) {
      await signedIn.navigate().refresh();
      workspace.push(await revealToInteractive(signedIn));
      await signedIn.wait(until.elementLocated(By.css(".workspace")), WAIT_MS);
    }
    console.log(`reveal to interactive workspace: reloads median ${median(workspace).toFixed(0)} ms (target < 1000 ms)`);

    const rates = { command: [], direct: [] };
    for (let round = 0; round < ROUNDS; round++)
      for (const road of ["command", "direct"]) {
        const answer = await tileRate(signedIn, road, round * 2 + (road === "command" ? 0 : 1));
        if (answer.error) throw new Error(`${road}: ${answer.error}`);
        rates[road].push(answer.rate);
      }
    const command = median(rates.command);
    const direct = median(rates.direct);
    console.log(`basemap tiles, 6 in flight, ${TILES} per run, median of ${ROUNDS}: osm_basemap_tile ${command.toFixed(0)} tiles/s, ` +
      `loopback HTTP ${direct.toFixed(0)} tiles/s, ratio ${(command / direct).toFixed(2)} (target >= 0.8)`);
  }
} finally {
  await driver.quit().catch(() => undefined);
  driverProcess.kill("SIGTERM");
  await identity.close();
  await tiles.close();
  // The program may still be writing its caches while it ends.
  try {
    rmSync(home, { recursive: true, force: true, maxRetries: 5 });
  } catch {
    // left for the system's temporary-file cleaning
  }
}
