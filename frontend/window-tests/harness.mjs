// What the window scenarios share: the shards that pick them, WebKitWebDriver and its
// sessions, the signed-in window over the loopback services, the page's controls found by the
// texts a user reads, screenshots and the steps of a scenario.
import { spawn, spawnSync } from "node:child_process";
import { createHash } from "node:crypto";
import { closeSync, existsSync, mkdirSync, mkdtempSync, openSync, readFileSync, realpathSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { describe as describeEvery, it } from "node:test";
import assert from "node:assert/strict";
import { Builder, By, Key, until } from "selenium-webdriver";
import { descendantsRunning, endProcesses, freePort, homeEnvironment, serviceFixture, stopBackgroundRuntime } from "./fixtures.mjs";

export const program = process.env.TELLAN_DESKTOP_PROGRAM;
export const artefacts = process.env.TELLAN_WINDOW_ARTEFACTS ?? tmpdir();

// A run declares the top-level scenarios of the shard TELLAN_WINDOW_SHARD names in shards.txt,
// or all of them. A scenario whose name starts with no shard's text, or with two, is refused.
const shardTexts = readFileSync(new URL("./shards.txt", import.meta.url), "utf8").split("\n")
  .filter((line) => line.trim() && !line.startsWith("#"))
  .map((line) => ({ shard: line.slice(0, line.indexOf(" ")), start: line.slice(line.indexOf(" ") + 1).trim(), used: false }));
const shard = process.env.TELLAN_WINDOW_SHARD || null;
if (shard && !shardTexts.some((text) => text.shard === shard)) throw new Error(`shards.txt has no shard "${shard}"`);
let scenarioDepth = 0;
export function describe(name, options, body) {
  if (scenarioDepth > 0) return describeEvery(name, options, body);
  const owners = shardTexts.filter((text) => name.startsWith(text.start));
  if (owners.length !== 1)
    throw new Error(`the window scenario "${name}" begins with ${owners.length} of the texts in shards.txt, not one (${owners.map((text) => text.shard).join(", ")})`);
  owners[0].used = true;
  if (shard && owners[0].shard !== shard) return;
  return describeEvery(name, options, () => {
    scenarioDepth++;
    try {
      return body();
    } finally {
      scenarioDepth--;
    }
  });
}
if (process.env.TELLAN_WINDOW_SHARDS_CHECK === "1") {
  it("every text of shards.txt starts a scenario's name", async () => {
    // The scenarios below are declared once this module has run.
    await new Promise(setImmediate);
    assert.deepEqual(shardTexts.filter((text) => !text.used).map((text) => `${text.shard} ${text.start}`), []);
  });
}
// Generous: a loaded two-core machine starts WebKit slowly.
export const WAIT_MS = 90_000;

// WebKitWebDriver on a free port, answering once its status says ready.
export async function startDriver(env, args = []) {
  const port = await freePort();
  // Its output and that of the programs it starts go to a file: a program left running must not
  // hold the test's own output open.
  const log = openSync(join(artefacts, "webdriver.log"), "a");
  const child = spawn("WebKitWebDriver", [`--port=${port}`, "--host=127.0.0.1", ...args], { env, stdio: ["ignore", log, log] });
  closeSync(log);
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
  // The programs it started outlive their sessions (a closed window only hides): they end, and
  // are waited for, before it does, so that nothing writes into a home being removed.
  const stop = async () => {
    await endProcesses(descendantsRunning(child.pid));
    child.kill("SIGTERM");
  };
  return { url, pid: child.pid, stop };
}

// Resolves once the element keeps its place for a moment: a click is aimed at the element's
// centre, and a dialog that grows while its sections load moves its controls under the pointer.
export async function unmoving(element) {
  const place = async () => JSON.stringify(await element.getRect());
  let before = await place();
  for (let i = 0; i < 50; i++) {
    await new Promise((resolve) => setTimeout(resolve, 100));
    const now = await place();
    if (now === before) return;
    before = now;
  }
}

// The first element the locator finds, once there is one. A lookup that meets an element while
// the page replaces it counts as not found yet.
// The conversation's last entry once it is a finished answer: its text and the error shown.
export function lastAnswer(driver) {
  return driver.executeScript(`const last = [...document.querySelectorAll('.conversation-messages > li')].at(-1);
    return last && last.dataset.role === 'assistant' && last.dataset.live !== 'true'
      ? { text: last.querySelector('.conversation-text')?.textContent ?? '', error: last.querySelector('[role=alert]')?.textContent ?? null } : null;`);
}

// The conversation's entries as shown: role, text, the error shown and whether it is live.
export function conversationEntries(driver) {
  return driver.executeScript(`return [...document.querySelectorAll('.conversation-messages > li')].map((e) => ({
    role: e.dataset.role, live: e.dataset.live === 'true',
    text: e.querySelector('.conversation-text')?.textContent ?? '', error: e.querySelector('[role=alert]')?.textContent ?? null }));`);
}

// Sends the question in the open conversation, once the conversation shows it.
export async function askInConversation({ driver, ui }, question) {
  await ui.fill(By.css(".conversation-composer textarea"), question);
  await ui.click(ui.byText("发送", "Send"));
  await located(driver, By.xpath(`//li[@data-role="user"][normalize-space(.)=${JSON.stringify(question)}]`));
}

// How many elements the locator finds, counted in the page: the driver's lookup makes a handle
// of each and fails when the page replaces one meanwhile.
export function countOf(driver, locator) {
  return driver.executeScript(
    `const [using, value] = arguments;
     if (using === "css selector") return document.querySelectorAll(value).length;
     return document.evaluate("count(" + value + ")", document, null, XPathResult.NUMBER_TYPE, null).numberValue;`,
    locator.using,
    locator.value,
  );
}

export async function located(driver, locator) {
  const element = await driver.wait(async () => {
    try {
      return (await driver.findElements(locator))[0] ?? null;
    } catch (error) {
      if (error.name === "StaleElementReferenceError") return null;
      throw error;
    }
  }, WAIT_MS, `no element found for ${locator}`);
  // In a collapsed section of the tasks panel or the conversation's closed menu: opened by its
  // title, as a user opens it.
  for (let opened = 0; opened < 3; opened++) {
    const summary = await driver.executeScript(
      "const d = arguments[0].closest('details.task-section:not([open]), details.conversation-actions:not([open])'); return d && d.querySelector(':scope > summary');", element,
    ).catch(() => null);
    if (!summary) break;
    // Scrolled to first, as a user does when the column shows its end: at its top edge the
    // column's sticky tabs would cover it.
    // A user scrolls with the wheel, which tells the column that follows its end to stop.
    await driver.actions().scroll(0, 0, 0, -100000, await driver.executeScript(
      "const c = arguments[0].closest('.workspace-sidebar, .tasks-panel') ?? document.body; return c;", summary)).perform().catch(() => {});
    await driver.executeScript("arguments[0].scrollIntoView({ block: 'center', inline: 'nearest' });", summary);
    await unmoving(summary);
    await summary.click();
  }
  return element;
}

// A home of its own, so the program's single-instance guard and stores are the test's. It lies
// beside the artefacts, not in the temporary folder: the agent runtime's sandbox hides that
// folder from the commands it runs, its own helper included. The program starts in English,
// whatever language the caller's environment names, unless a scenario names its own (LANG,
// LANGUAGE, LC_ALL or LC_MESSAGES in its environment).
export function testHome() {
  mkdirSync(artefacts, { recursive: true });
  const home = mkdtempSync(join(artefacts, "home-"));
  const env = { ...process.env, ...homeEnvironment(home), LANG: "C.UTF-8" };
  for (const name of ["LANGUAGE", "LC_ALL", "LC_MESSAGES"]) delete env[name];
  return { home, env };
}

export function session(driverUrl, args, binary = program) {
  // The name is the one the program gives its automation sessions. A script or a page load may
  // take as long as the scenarios' waits: the driver's own limits (30 s for a script) would end
  // a call on a loaded machine that a wait allows.
  return new Builder()
    .usingServer(driverUrl)
    .withCapabilities({ browserName: "Tellan Agent", "webkitgtk:browserOptions": { binary, args },
      timeouts: { script: WAIT_MS, pageLoad: WAIT_MS } })
    .build();
}

// The window of a program under the test switch that no driver started (a program an installed
// update's restart started): a session of a driver attached to its inspector, at the address the
// program inherited from the driver of the window before it. Closing it leaves the program running.
export async function attachedWindow(pid) {
  const inherited = readFileSync(`/proc/${pid}/environ`, "utf8").split("\0").find((e) => e.startsWith("WEBKIT_INSPECTOR_SERVER="));
  assert.ok(inherited, `process ${pid} has no inspector address`);
  const service = await startDriver(process.env, [`--target=${inherited.slice("WEBKIT_INSPECTOR_SERVER=".length)}`]);
  const deadline = Date.now() + WAIT_MS;
  for (;;) {
    try {
      const driver = await new Builder()
        .usingServer(service.url)
        .withCapabilities({ browserName: "Tellan Agent", timeouts: { script: WAIT_MS, pageLoad: WAIT_MS } })
        .build();
      const ui = windowUi(driver);
      // The page's language once its script has set it.
      const lang = () => driver.executeScript("return document.querySelector('#root')?.childElementCount ? document.documentElement.lang : null");
      await driver.wait(async () => Boolean(await lang()), WAIT_MS, "the attached window shows no page", 200);
      await startupGone(driver);
      ui.english = (await lang()) === "en";
      return { driver, ui, close: () => service.stop() };
    } catch (error) {
      // Its inspector listens once its web context is made.
      if (Date.now() > deadline) {
        await service.stop();
        throw error;
      }
      await new Promise((resolve) => setTimeout(resolve, 500));
    }
  }
}

// What the display shows (ImageMagick's import), after the page has drawn two frames.
export async function screenshot(driver, name) {
  await driver.executeAsyncScript("const done = arguments[0]; requestAnimationFrame(() => requestAnimationFrame(() => done()));");
  const taken = spawnSync("import", ["-window", "root", join(artefacts, `${name}.png`)], { stdio: "inherit" });
  assert.equal(taken.status, 0, "screenshot failed");
}


// Pixels of the screenshot within 6% of `colour` (ImageMagick).
export function pixelsOf(name, [r, g, b]) {
  const counted = spawnSync(
    "convert",
    [join(artefacts, `${name}.png`), "-fuzz", "6%", "-fill", "black", "+opaque", `rgb(${r},${g},${b})`, "-fill", "white",
      "-opaque", `rgb(${r},${g},${b})`, "-format", "%[fx:mean*w*h]", "info:"],
    { encoding: "utf8" },
  );
  assert.equal(counted.status, 0, counted.stderr);
  return Number(counted.stdout);
}


// The map's fill of done cells, and a colour laid over another with its opacity.
export const DONE_FILL = [22, 163, 74, 0.4];
export function over([r, g, b, a], ground) {
  return [r, g, b].map((value, i) => Math.round(value * a + ground[i] * (1 - a)));
}

export const PROXY_VARIABLES = ["HTTPS_PROXY", "https_proxy", "HTTP_PROXY", "http_proxy", "ALL_PROXY", "all_proxy"];

export const serviceFixtureProgram = process.env.TELLAN_SERVICE_FIXTURE;

// Why the scenarios that run Codex cannot, if they cannot: its sandbox mounts an empty
// temporary folder, and the homes of the scenarios lie beside the artefacts.
export function codexCannotRun() {
  const temp = realpathSync(tmpdir());
  let home = artefacts;
  try {
    home = realpathSync(artefacts);
  } catch {
    // not made yet: taken as given
  }
  return (home === temp || home.startsWith(`${temp}/`)) &&
    "Codex's sandbox mounts an empty temporary folder, and this build tree lies inside it";
}

// A window of `binary` under automation, in a home of its own whose account signs in with the
// loopback identity service (also its gateway and AI channel provider); `extraEnv` reaches the
// program and the runtimes it starts; `gateway` holds canned gateway answers, "METHOD /path"
// to a JSON value.
export async function signedInWindow(binary, extraEnv = {}, { gateway = {} } = {}) {
  assert.ok(serviceFixtureProgram, "TELLAN_SERVICE_FIXTURE is not set");
  const home = testHome();
  const identity = await serviceFixture(serviceFixtureProgram);
  for (const [methodPath, value] of Object.entries(gateway)) await identity.answer(methodPath, value);
  // The fixture may get a port an earlier scenario's had: the account that scenario kept in
  // this run's keyring under that origin must not sign this window in.
  spawnSync("secret-tool", ["clear", "user", `tellan-oauth-${createHash("sha256").update(identity.origin).digest("hex")}`]);
  const data = join(home.home, "data");
  mkdirSync(data, { recursive: true });
  writeFileSync(join(data, "agent-services.json"), JSON.stringify({ identityOrigin: identity.origin, gatewayOrigin: identity.origin }));
  // The browser follows the authorisation redirects to the program's callback.
  const browser = join(home.home, "browser");
  writeFileSync(browser, "#!/bin/sh\nexec curl -sS -L --max-redirs 5 -o /dev/null \"$1\"\n", { mode: 0o755 });
  const env = { ...home.env, TELLAN_AGENT_DATA_DIR: data, BROWSER: browser, ...extraEnv };
  for (const name of ["XDG_CURRENT_DESKTOP", "DESKTOP_SESSION", "TELLAN_AGENT_IDENTITY_ORIGIN", "TELLAN_AGENT_GATEWAY_ORIGIN",
    ...PROXY_VARIABLES]) delete env[name];
  // The account's tokens go to the Secret Service: run.sh unlocks a keyring on this session bus.
  let driverService;
  let driver;
  const start = async () => {
    driverService = await startDriver(env);
    try {
      driver = await session(driverService.url, ["--test-automation"], binary);
    } catch (error) {
      await driverService.stop();
      throw error;
    }
  };
  await start();
  const window = {
    home: home.home,
    identity,
    driverPid: driverService.pid,
    driver,
    ui: windowUi(driver),
    // Ends the program and starts it again on the same home, as a user who closes it and
    // starts it the next day: what the page saved is there, the page itself is new.
    restart: async () => {
      await driver.quit().catch(() => undefined);
      await driverService.stop();
      await start();
      Object.assign(window, { driverPid: driverService.pid, driver, ui: windowUi(driver) });
      return window;
    },
    close: async () => {
      await driver.quit().catch(() => undefined);
      await driverService.stop();
      await identity.close();
      // The background runtime outlives the window by design: end it before its folder goes.
      await stopBackgroundRuntime(data);
      rmSync(home.home, { recursive: true, force: true, maxRetries: 5 });
    },
  };
  return window;
}

// Finding and using the page's controls by the texts a user sees, in the page's language.
export function windowUi(driver) {
  const ui = { english: false };
  ui.text = (zh, en) => (ui.english ? en : zh);
  ui.byText = (zh, en, element = "button") => By.xpath(`//${element}[normalize-space(.)=${JSON.stringify(ui.text(zh, en))}]`);
  // The input of the label that begins with the text, within the element `within` (XPath) selects.
  ui.input = (zh, en, within = "") =>
    By.xpath(`${within}//label[starts-with(normalize-space(.), ${JSON.stringify(ui.text(zh, en))})]//input`);
  ui.click = async (locator) => {
    // Found again when the page replaced the element between the lookup and the click.
    for (let attempt = 1; ; ++attempt) {
      try {
        const element = await located(driver, locator);
        // In the middle of its scrolling column: at an edge the column's sticky tabs may cover it.
        await driver.executeScript("arguments[0].scrollIntoView({ block: 'center', inline: 'nearest' });", element);
        await unmoving(element);
        // As a user waits for a button the page holds disabled while it is busy: a click on
        // it does nothing.
        await driver.wait(until.elementIsEnabled(element), WAIT_MS, `${locator} stays disabled`);
        return await element.click();
      } catch (error) {
        if (error.name !== "StaleElementReferenceError" || attempt === 3) throw error;
      }
    }
  };
  // As a user replaces a field's text: all of it selected and typed over. A clear() alone fires
  // no input event, so the page's state kept the old value and could draw it back before the
  // typing (a level of 18 became 186).
  ui.fill = async (locator, value) => {
    await located(driver, locator);
    // As a user waits for a field the page holds disabled: the composer of a conversation being
    // left is, until the opened one's replaces it.
    const element = await driver.wait(async () => {
      const [found] = await driver.findElements(locator);
      return found && (await found.isEnabled().catch(() => false)) ? found : null;
    }, WAIT_MS, `${locator} stays disabled`);
    await element.sendKeys(Key.chord(Key.CONTROL, "a"), Key.BACK_SPACE);
    await element.sendKeys(value);
  };
  return ui;
}

// Signs in through the browser and waits for the workspace; the page's language is read first.
export async function signIn(window, shot) {
  const { driver, ui, identity } = window;
  await located(driver, By.css(".sign-in"));
  await startupGone(driver);
  ui.english = (await driver.executeScript("return document.documentElement.lang")) === "en";
  let seen = null;
  const screenState = async () => {
    seen = await driver.executeScript(
      "const e = document.querySelector('.sign-in'); const p = document.querySelector('.sign-in [role=alert]');" +
        "return e ? e.dataset.authState + (p ? ': ' + p.textContent : '') : document.querySelector('.workspace') ? 'workspace' : null;",
    );
    return seen;
  };
  await driver.wait(async () => (await screenState()) === "disconnected", WAIT_MS).catch(() => assert.fail(`sign-in screen: ${seen}`));
  await ui.click(ui.byText("登录", "Sign in"));
  await driver.wait(async () => (await screenState()) === "workspace", WAIT_MS).catch(() => assert.fail(`after sign-in: ${seen}`));
  assert.equal(await identity.count("POST /api/tellan/oauth/token"), 1);
  await screenshot(driver, shot);
}

// Chooses the page's language in its dialog, as a user does, and reads the page in it from then on.
export async function chooseWindowLanguage({ driver, ui }, value) {
  await ui.click(By.css(".account-menu-button"));
  await ui.click(ui.byText("语言…", "Language…"));
  const dialog = await located(driver, By.css("[role=dialog]"));
  await (await dialog.findElement(By.css(`select option[value=${JSON.stringify(value)}]`))).click();
  await driver.wait(async () => (await driver.executeScript("return document.documentElement.lang")) === value, WAIT_MS);
  ui.english = value === "en";
  await ui.click(By.css(`[role=dialog] button[aria-label=${JSON.stringify(ui.text("关闭", "Close"))}]`));
}

export const FINISHED = ["completed", "partial", "failed", "cancelled"];

// Waits for the start-up screen to leave; a page still being replaced counts as not yet.
// Asked in the page: a lookup through the driver can meet the element while it is removed.
export function startupGone(driver) {
  return driver.wait(
    () => driver.executeScript("return document.readyState === 'complete' && !document.getElementById('tellan-startup-boot');").catch(() => false),
    WAIT_MS,
    "the start-up screen stayed",
  );
}

// The steps of one scenario, in order: once one fails the later ones are skipped, rather than
// each waiting out its time for what never came.
export function scenarioSteps() {
  let failed = null;
  return (name, body) =>
    it(name, async (t) => {
      if (failed) return t.skip(`"${failed}" failed`);
      try {
        await body(t);
      } catch (error) {
        failed = name;
        // The screen as the failure left it.
        spawnSync("import", ["-window", "root", join(artefacts, `failed-${name.replace(/[^\w-]+/g, "-")}.png`)]);
        throw error;
      }
    });
}

export const basemapProgram = process.env.TELLAN_DESKTOP_BASEMAP_PROGRAM;

// Registers a loopback XYZ source (levels 0 to 6, HTTP allowed) in the sources view.
export async function registerLoopbackSource({ driver, ui }, id, name, template, attribution = "© Loopback fixture") {
  await ui.click(ui.byText("影像源", "Imagery sources"));
  await ui.click(ui.byText("添加影像源", "Add an imagery source"));
  await ui.fill(ui.input("影像源标识", "Source id"), id);
  await ui.fill(ui.input("影像源名称", "Source name"), name);
  await ui.fill(ui.input("瓦片地址模板", "Tile URL template"), template);
  await ui.fill(ui.input("署名", "Attribution"), attribution);
  await ui.fill(ui.input("许可", "Licence"), "CC0-1.0");
  await ui.fill(ui.input("最小级别", "Lowest level"), "0");
  await ui.fill(ui.input("最大级别", "Highest level"), "6");
  await ui.click(By.xpath(`//label[normalize-space(.)=${JSON.stringify(ui.text("允许此影像源使用 HTTP", "Allow HTTP for this source"))}]/input`));
  await ui.click(ui.byText("保存", "Save"));
  await located(driver, By.css(`[data-source-id=${id}]`));
}

// Draws a rectangle about the map's middle, `dx` by `dy` pixels each way, as a user does.
export async function drawRectangle({ driver, ui }, dx, dy) {
  await ui.click(ui.byText("矩形", "Rectangle"));
  const map = await located(driver, By.css("[data-testid=map]"));
  await driver.actions({ async: true })
    .move({ origin: map, x: -dx, y: -dy }).press().release()
    .move({ origin: map, x: dx, y: dy, duration: 400 }).press().release()
    .perform();
}

// Draws a polygon as a user does: one click at each corner in order ([dx, dy] pixels from the
// map's middle), apart enough not to read as a double-click, then a click on the first to finish.
export async function drawPolygon({ driver, ui }, corners) {
  await ui.click(ui.byText("多边形", "Polygon"));
  const map = await located(driver, By.css("[data-testid=map]"));
  let clicks = driver.actions({ async: true });
  for (const [x, y] of [...corners, corners[0]]) clicks = clicks.move({ origin: map, x, y, duration: 200 }).press().release().pause(300);
  await clicks.perform();
}

// The rings of a GeoJSON document's polygons that break the right-hand rule RFC 7946 asks of
// writers (exterior rings counter-clockwise, holes clockwise), each named by where it lies.
export function ringsAgainstTheRightHandRule(document) {
  const wrong = [];
  const polygon = (rings, where) => rings.forEach((ring, i) => {
    let twiceArea = 0;
    for (let k = 0; k + 1 < ring.length; k++) twiceArea += ring[k][0] * ring[k + 1][1] - ring[k + 1][0] * ring[k][1];
    if (i === 0 ? twiceArea < 0 : twiceArea > 0) wrong.push(`${where}ring ${i}`);
  });
  const walk = (value, where) => {
    if (!value || typeof value !== "object") return;
    if (value.type === "FeatureCollection") value.features.forEach((f, i) => walk(f, `${where}feature ${i} `));
    else if (value.type === "Feature") walk(value.geometry, where);
    else if (value.type === "GeometryCollection") value.geometries.forEach((g, i) => walk(g, `${where}geometry ${i} `));
    else if (value.type === "Polygon") polygon(value.coordinates, where);
    else if (value.type === "MultiPolygon") value.coordinates.forEach((p, i) => polygon(p, `${where}polygon ${i} `));
  };
  walk(document, "");
  return wrong;
}

// Plans an imagery download of a rectangle drawn on the map at one level, from the source the
// planner has chosen, approves and starts it, and waits until its job is listed.
export async function planImageryDownload({ driver, ui }, what, level = 5) {
  const jobs = () => driver.executeScript("return document.querySelectorAll('[data-job-id]').length;");
  await drawRectangle({ driver, ui }, 40, 30);
  await ui.fill(By.css(`input[aria-label=${JSON.stringify(ui.text("最大级别", "Highest level"))}]`), String(level));
  await ui.fill(By.css(`input[aria-label=${JSON.stringify(ui.text("最小级别", "Lowest level"))}]`), String(level));
  // A new workspace has no output CRS: the user gives one for the plan.
  await ui.fill(ui.input("成果坐标系", "Output CRS", `//section[@aria-label=${JSON.stringify(ui.text("影像下载", "Imagery download"))}]`), "EPSG:3857");
  await ui.click(ui.byText("生成下载计划", "Plan the download"));
  const before = await jobs();
  await ui.click(ui.byText("批准并开始", "Approve and start"));
  await driver.wait(async () => (await jobs()) > before, WAIT_MS, `${what} was not listed`, 200);
}

// The outputs of the tools as the model's last request carried them back, in order.
export async function toolOutputs(gateway) {
  const bodies = await gateway.bodies("POST /api/agent/codex/generations/stream");
  const input = JSON.parse(bodies.at(-1)).request.input;
  return input.filter((item) => item.type === "function_call_output")
    .map((item) => (typeof item.output === "string" ? item.output : JSON.stringify(item.output)));
}

// A record of the page's store, as it keeps it, or null.
export function storedRecord(driver, key) {
  return driver.executeAsyncScript(`
    const done = arguments[arguments.length - 1];
    const open = indexedDB.open("tellan-ui-state-v1");
    open.onerror = () => done(null);
    open.onsuccess = () => {
      const read = open.result.transaction("records").objectStore("records").get(arguments[0]);
      read.onsuccess = () => done(read.result ? JSON.parse(read.result) : null);
      read.onerror = () => done(null);
    };`, key);
}

// The page's conversations as its store keeps them ({conversations, activeId}), or null.
export function storedConversations(driver) {
  return storedRecord(driver, "tellan-agent-conversations-0.1");
}

// A conversation's messages and the turn it runs ({messages, run}), as the page keeps them.
export function storedChat(driver, conversationId) {
  return storedRecord(driver, `tellan-agent-chat-0.1:${conversationId}`);
}

// A key of the web view's key-value storage as it is on disk for the app's pages, as the next
// start reads it; null when none is kept.
export function storedKeyValue(home, key) {
  const file = join(home, "data", "webview", "localstorage", "tellan_localhost_0.localstorage");
  if (!existsSync(file)) return null;
  const read = spawnSync("sqlite3", ["-readonly", file, `SELECT hex(value) FROM ItemTable WHERE key = '${key.replaceAll("'", "''")}'`], { encoding: "utf8" });
  const hex = read.stdout.trim();
  return hex ? Buffer.from(hex, "hex").toString("utf16le") : null;
}

// The interface language the web view's storage keeps on disk.
export const storedLanguage = (home) => storedKeyValue(home, "tellan-agent-language-v1");

// The open conversation, as the page keeps it.
export async function openConversationId(driver) {
  const kept = await storedConversations(driver);
  return kept ? (kept.activeId ?? kept.conversations[0]?.id ?? null) : null;
}

// A call over the bridge from the page, answered as {ok, value} or {ok: false, error}.
export function pageInvoke(driver, command, args) {
  return driver.executeAsyncScript(`
    const done = arguments[arguments.length - 1];
    window.__TELLAN_IPC__.invoke(${JSON.stringify(command)}, ${JSON.stringify(args)})
      .then((value) => done({ ok: true, value }), (error) => done({ ok: false, error: typeof error === "string" ? JSON.parse(error) : error }));`);
}
