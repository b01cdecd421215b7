// In the real window: the time from the window's reveal to an interactive page (signed out,
// then signed in, over several reloads), and basemap tiles per second through
// osm_basemap_tile beside the same tiles loaded straight from loopback HTTP, in one page.
import { tmpdir } from "node:os";
import { benchWindow, By, fixtures, until } from "./bench_window.mjs";

const program = process.env.TELLAN_BENCH_PROGRAM;
const WAIT_MS = 90_000;
const RELOADS = Number(process.env.TELLAN_BENCH_RELOADS ?? 5);
const TILES = Number(process.env.TELLAN_BENCH_TILES ?? 256);
const ROUNDS = Number(process.env.TELLAN_BENCH_ROUNDS ?? 3);

const tiles = await fixtures.tileServer([90, 140, 200]);
const window = await benchWindow(program, tmpdir(), { TELLAN_TEST_BASEMAP_ORIGIN: tiles.origin });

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

const { driver } = window;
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
  await window.close();
  await tiles.close();
}
