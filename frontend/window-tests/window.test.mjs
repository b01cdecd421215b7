// The real tellan-agent-desktop window driven through WebKitWebDriver: automation only with
// the test switch, then the page as a user meets it. Screenshots go to TELLAN_WINDOW_ARTEFACTS.
import { spawn, spawnSync } from "node:child_process";
import { mkdtempSync, rmSync } from "node:fs";
import { createServer } from "node:net";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { after, before, describe, it } from "node:test";
import assert from "node:assert/strict";
import { Builder, By, until } from "selenium-webdriver";

const program = process.env.TELLAN_DESKTOP_PROGRAM;
const artefacts = process.env.TELLAN_WINDOW_ARTEFACTS ?? tmpdir();
// Generous: a loaded two-core machine starts WebKit slowly.
const WAIT_MS = 90_000;

function freePort() {
  return new Promise((resolve, reject) => {
    const server = createServer();
    server.listen(0, "127.0.0.1", () => {
      const { port } = server.address();
      server.close(() => resolve(port));
    });
    server.on("error", reject);
  });
}

// WebKitWebDriver on a free port, answering once its status says ready.
async function startDriver(env) {
  const port = await freePort();
  const child = spawn("WebKitWebDriver", [`--port=${port}`, "--host=127.0.0.1"], { env, stdio: "inherit" });
  const url = `http://127.0.0.1:${port}`;
  const start = Date.now();
  for (;;) {
    try {
      const answer = await fetch(`${url}/status`);
      if (answer.ok) break;
    } catch {
      // not listening yet
    }
    if (Date.now() - start > WAIT_MS) throw new Error("WebKitWebDriver did not start");
    await new Promise((resolve) => setTimeout(resolve, 100));
  }
  return { url, stop: () => child.kill("SIGTERM") };
}

// A home of its own, so the program's single-instance guard and stores are the test's.
function testHome() {
  const home = mkdtempSync(join(tmpdir(), "tellan-window-"));
  return {
    home,
    env: {
      ...process.env,
      HOME: home,
      XDG_CONFIG_HOME: join(home, ".config"),
      XDG_DATA_HOME: join(home, ".local/share"),
      XDG_CACHE_HOME: join(home, ".cache"),
      XDG_STATE_HOME: join(home, ".local/state"),
      XDG_RUNTIME_DIR: home,
    },
  };
}

function session(driverUrl, args) {
  // The name is the one the program gives its automation sessions.
  return new Builder()
    .usingServer(driverUrl)
    .withCapabilities({ browserName: "Tellan Agent", "webkitgtk:browserOptions": { binary: program, args } })
    .build();
}

// What the display shows (ImageMagick's import), after the page has drawn two frames.
async function screenshot(driver, name) {
  await driver.executeAsyncScript("const done = arguments[0]; requestAnimationFrame(() => requestAnimationFrame(() => done()));");
  const taken = spawnSync("import", ["-window", "root", join(artefacts, `${name}.png`)], { stdio: "inherit" });
  assert.equal(taken.status, 0, "screenshot failed");
}

describe("the desktop window", { skip: !program && "TELLAN_DESKTOP_PROGRAM is not set" }, () => {
  let home;
  let driverService;

  before(async () => {
    home = testHome();
    driverService = await startDriver(home.env);
  });

  after(() => {
    driverService?.stop();
    if (home) rmSync(home.home, { recursive: true, force: true, maxRetries: 5 });
  });

  it("refuses automation on a normal start", async () => {
    await assert.rejects(session(driverService.url, []), (error) => {
      assert.equal(error.name, "SessionNotCreatedError");
      return true;
    });
  });

  it("shows the start-up screen, then the sign-in screen of the application", async () => {
    const driver = await session(driverService.url, ["--test-automation"]);
    try {
      await driver.wait(until.elementLocated(By.css(".app-shell")), WAIT_MS);
      assert.equal(await driver.getTitle(), "Tellan Agent");
      // The start-up screen leaves 2 s after the reveal.
      await driver.wait(async () => (await driver.findElements(By.id("tellan-startup-boot"))).length === 0, WAIT_MS);
      // Read afresh each time: React may replace the element while the state settles.
      const authState = () =>
        driver.executeScript("const e = document.querySelector('.sign-in'); return e ? e.dataset.authState : null;");
      await driver.wait(async () => ![null, "unknown"].includes(await authState()), WAIT_MS);
      assert.ok(["unconfigured", "disconnected"].includes(await authState()));
      assert.equal(await driver.findElement(By.css(".sign-in h1")).getText(), await driver.executeScript(
        "return document.documentElement.lang === 'en' ? 'Sign in to Tellan Agent' : '登录 Tellan Agent'",
      ));
      await screenshot(driver, "01-sign-in");
    } finally {
      // Closing the window only hides it, so the driver may find no window to end.
      await driver.quit().catch(() => undefined);
    }
  });
});
