// The real tellan-agent-desktop window driven through WebKitWebDriver: automation only with
// the test switch, then the page as a user meets it. Screenshots go to TELLAN_WINDOW_ARTEFACTS.
import { spawn, spawnSync } from "node:child_process";
import { mkdirSync, mkdtempSync, rmSync, writeFileSync } from "node:fs";
import { createServer } from "node:net";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { after, before, describe, it } from "node:test";
import assert from "node:assert/strict";
import { Builder, By, until } from "selenium-webdriver";
import { identityService, tileServer } from "./fixtures.mjs";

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

// Pixels of the screenshot within 6% of `colour` (ImageMagick).
function pixelsOf(name, [r, g, b]) {
  const counted = spawnSync(
    "convert",
    [join(artefacts, `${name}.png`), "-fuzz", "6%", "-fill", "black", "+opaque", `rgb(${r},${g},${b})`, "-fill", "white",
      "-opaque", `rgb(${r},${g},${b})`, "-format", "%[fx:mean*w*h]", "info:"],
    { encoding: "utf8" },
  );
  assert.equal(counted.status, 0, counted.stderr);
  return Number(counted.stdout);
}

describe("signed in: an imagery download from a loopback source to the map", { skip: !program && "TELLAN_DESKTOP_PROGRAM is not set" }, () => {
  const colour = [201, 42, 163];
  let home;
  let identity;
  let tiles;
  let driverService;
  let driver;

  before(async () => {
    home = testHome();
    identity = await identityService();
    // Slow enough tiles that the download is seen under way.
    tiles = await tileServer(colour, { delayMs: 3000 });
    const data = join(home.home, "data");
    mkdirSync(data, { recursive: true });
    writeFileSync(join(data, "agent-services.json"), JSON.stringify({ identityOrigin: identity.origin, gatewayOrigin: identity.origin }));
    // The browser follows the authorisation redirects to the program's callback.
    const browser = join(home.home, "browser");
    writeFileSync(browser, "#!/bin/sh\nexec curl -sS -L --max-redirs 5 -o /dev/null \"$1\"\n", { mode: 0o755 });
    const env = { ...home.env, TELLAN_AGENT_DATA_DIR: data, BROWSER: browser };
    for (const name of ["XDG_CURRENT_DESKTOP", "DESKTOP_SESSION", "TELLAN_AGENT_IDENTITY_ORIGIN", "TELLAN_AGENT_GATEWAY_ORIGIN"]) delete env[name];
    // The account's tokens go to the Secret Service: run.sh unlocks a keyring on this session bus.
    driverService = await startDriver(env);
    driver = await session(driverService.url, ["--test-automation"]);
  });

  after(async () => {
    await driver?.quit().catch(() => undefined);
    driverService?.stop();
    await identity?.close();
    await tiles?.close();
    if (home) rmSync(home.home, { recursive: true, force: true, maxRetries: 5 });
  });

  // The page's language decides the texts a user sees.
  let english = false;
  const text = (zh, en) => (english ? en : zh);
  const byText = (zh, en, element = "button") => By.xpath(`//${element}[normalize-space(.)=${JSON.stringify(text(zh, en))}]`);
  const input = (zh, en) => By.xpath(`//label[starts-with(normalize-space(.), ${JSON.stringify(text(zh, en))})]//input`);
  const click = async (locator) => (await driver.wait(until.elementLocated(locator), WAIT_MS)).click();
  const fill = async (locator, value) => {
    const element = await driver.wait(until.elementLocated(locator), WAIT_MS);
    await element.clear();
    await element.sendKeys(value);
  };

  it("signs in through the browser and shows the workspace", async () => {
    await driver.wait(until.elementLocated(By.css(".sign-in")), WAIT_MS);
    await driver.wait(async () => (await driver.findElements(By.id("tellan-startup-boot"))).length === 0, WAIT_MS);
    english = (await driver.executeScript("return document.documentElement.lang")) === "en";
    let seen = null;
    const screenState = async () => {
      seen = await driver.executeScript(
        "const e = document.querySelector('.sign-in'); const p = document.querySelector('.sign-in [role=alert]');" +
          "return e ? e.dataset.authState + (p ? ': ' + p.textContent : '') : document.querySelector('.workspace') ? 'workspace' : null;",
      );
      return seen;
    };
    await driver.wait(async () => (await screenState()) === "disconnected", WAIT_MS).catch(() => assert.fail(`sign-in screen: ${seen}`));
    await click(byText("登录", "Sign in"));
    await driver.wait(async () => (await screenState()) === "workspace", WAIT_MS).catch(() => assert.fail(`after sign-in: ${seen}`));
    assert.equal(identity.count("POST /api/tellan/oauth/token"), 1);
    await screenshot(driver, "10-workspace");
  });

  it("registers the loopback source, draws an area, plans, approves and follows the download", async () => {
    await click(byText("影像源", "Sources"));
    await click(byText("添加图源", "Add a source"));
    await fill(input("图源标识", "Source id"), "loopback");
    await fill(input("图源名称", "Source name"), "Loopback tiles");
    await fill(input("瓦片地址模板", "Tile URL template"), tiles.template);
    await fill(input("署名", "Attribution"), "© Loopback fixture");
    await fill(input("许可", "Licence"), "CC0-1.0");
    await fill(input("最小级别", "Lowest level"), "0");
    await fill(input("最大级别", "Highest level"), "6");
    await click(By.xpath(`//label[normalize-space(.)=${JSON.stringify(text("允许此图源使用 HTTP", "Allow HTTP for this source"))}]/input`));
    await click(byText("保存", "Save"));
    await driver.wait(until.elementLocated(By.css("[data-source-id=loopback]")), WAIT_MS);
    // The planner reads the sources when the workspace opens.
    await driver.navigate().refresh();
    await driver.wait(until.elementLocated(By.css(".workspace")), WAIT_MS);
    await driver.wait(async () => (await driver.findElements(By.id("tellan-startup-boot"))).length === 0, WAIT_MS);

    await click(byText("矩形", "Rectangle"));
    const map = await driver.wait(until.elementLocated(By.css("[data-testid=map]")), WAIT_MS);
    await driver.actions({ async: true })
      .move({ origin: map, x: -60, y: -40 }).press().release()
      .move({ origin: map, x: 60, y: 40, duration: 400 }).press().release()
      .perform();
    await click(byText("生成下载计划", "Plan the download"));
    const facts = await driver.wait(until.elementLocated(By.css(".approval-facts")), WAIT_MS);
    const fact = async (name) => (await facts.findElement(By.css(`[data-fact=${name}]`))).getText();
    assert.equal(await fact("source"), "Loopback tiles");
    assert.equal(await fact("attribution"), "© Loopback fixture");
    assert.equal(await fact("licence"), "CC0-1.0");
    assert.equal(await fact("zoom"), "6");
    assert.ok(Number((await fact("tiles")).replace(/,/g, "")) > 0);
    await screenshot(driver, "11-approval");

    await click(byText("批准并开始", "Approve and start"));
    const state = () => driver.executeScript("const e = document.querySelector('[data-job-id]'); return e && e.dataset.state;");
    const seen = new Set();
    await driver.wait(async () => {
      const now = await state();
      if (now) seen.add(now);
      if (now === "downloading" && !seen.has("shot")) {
        seen.add("shot");
        await screenshot(driver, "12-downloading");
      }
      return ["completed", "partial", "failed", "cancelled"].includes(now);
    }, WAIT_MS * 2, "the job did not finish", 200);
    assert.equal(await state(), "completed", `states seen: ${[...seen]}`);
    assert.ok(seen.has("downloading"), `states seen: ${[...seen]}`);
    assert.ok(tiles.served() > 0);
  });

  it("shows the finished GeoTIFF on the map", async () => {
    // Canvases that hold no 2D context: the map's WebGL layers.
    const webglCanvases = () =>
      driver.executeScript("return [...document.querySelectorAll('[data-testid=map] canvas')].filter((c) => c.getContext('2d') === null).length;");
    await click(byText("清除范围", "Clear area"));
    assert.equal(await webglCanvases(), 0);
    await screenshot(driver, "13-before-result");
    const before = pixelsOf("13-before-result", colour);
    await click(byText("在地图上显示", "Show on map"));
    let shown = 0;
    await driver.wait(async () => {
      await screenshot(driver, "14-result");
      shown = pixelsOf("14-result", colour);
      return shown > before + 10_000;
    }, WAIT_MS, "the GeoTIFF's pixels did not appear", 1000).catch(() => undefined);
    const problem = await driver.executeScript("const e = document.querySelector('[data-job-id] [role=alert]'); return e && e.textContent;");
    assert.ok(shown > before + 10_000, `result pixels ${shown}, before ${before}, panel says ${problem}`);
    // Read as a GeoTIFF (the one layer drawn with WebGL), not as the preview picture.
    assert.equal(await webglCanvases(), 1);
  });
});

