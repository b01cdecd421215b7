// The 3D view, ours against bare CesiumJS, in the same kind of WebKitGTK window under
// WebKitWebDriver: the program's 3D preview showing a downloaded 3D Tiles bundle (through
// tellan-data) over a registered source's imagery (through map_preview_tile), and a static page
// of the same engine build showing the same bundle and tiles served by nginx on loopback.
// Each round starts each side's window anew, alternating which goes first; on each the same
// script shows the tileset, times the complete view and flies one camera path counting frames.
// Environment: TELLAN_BENCH_PROGRAM (the basemap test build), TELLAN_SERVICE_FIXTURE,
// TELLAN_WINDOW_FIXTURE, TELLAN_BENCH_FRONTEND_DIST (the build's front end), TELLAN_BENCH_SCRATCH
// (a folder for homes, the bare page's files and nginx), TELLAN_BENCH_ROUNDS (default 5),
// TELLAN_BENCH_IMAGERY_MAX (the imagery's highest level, default 6).
import { spawnSync } from "node:child_process";
import { cpSync, mkdirSync, rmSync, writeFileSync } from "node:fs";
import { createRequire } from "node:module";
import { dirname, join } from "node:path";
import { fileURLToPath } from "node:url";

const here = dirname(fileURLToPath(import.meta.url));
const root = join(here, "../..");
const require = createRequire(join(root, "frontend/window-tests/package.json"));
const { By } = require("selenium-webdriver");
const fixtures = await import(join(root, "frontend/window-tests/fixtures.mjs"));
const { openWindow, startNginx } = await import(join(root, "bench/frontend/bench_window.mjs"));

const program = process.env.TELLAN_BENCH_PROGRAM;
const dist = process.env.TELLAN_BENCH_FRONTEND_DIST;
const scratch = process.env.TELLAN_BENCH_SCRATCH;
const rounds = Number(process.env.TELLAN_BENCH_ROUNDS ?? 5);
const WAIT_MS = 120_000;
const MINIBROWSER = "/usr/lib/x86_64-linux-gnu/webkit2gtk-4.1/MiniBrowser";
// The registered source's highest level, on both sides (TELLAN_BENCH_IMAGERY_MAX, default 6).
const IMAGERY_MAX = Number(process.env.TELLAN_BENCH_IMAGERY_MAX ?? 6);
// The fixture tileset's square, drawn unlit.
const TILESET_COLOUR = [0, 255, 255];

// The camera path after the tileset's view: longitude, latitude and height (m), heading and
// pitch (degrees), each flown in FLIGHT_S seconds.
const PATH = [
  [116.39, 39.91, 3000, 0, -90],
  [116.39, 39.895, 1500, 0, -40],
  [116.405, 39.91, 1500, 270, -35],
  [116.39, 39.925, 1500, 180, -35],
  [116.375, 39.91, 1500, 90, -35],
  [116.39, 39.91, 25_000, 0, -90],
  [116.39, 39.7, 9000, 0, -25],
  [116.39, 39.91, 3000, 0, -90],
];
const FLIGHT_S = 1.5;

// In the page: the scene the window exposes under automation, its tileset once added, and a
// frame hook. `window.__bench` collects what the measuring scripts read.
const PAGE = `
  const scene = window.__TELLAN_SCENE3D__;
  const tilesetOf = () => {
    for (let i = 0; i < scene.primitives.length; i++) {
      const p = scene.primitives.get(i);
      if (p && typeof p.tilesLoaded === "boolean" && p.root) return p;
    }
    return null;
  };`;

// Arms the complete-view mark before the tileset is shown: the end of the first frame drawn
// with the camera at the tileset (below 100 km) after which the tileset, having loaded tile
// content, and the globe have all their tiles. A frame drawn before the camera arrived does not
// count: there the tileset has asked for nothing yet, and reports all its tiles in.
// Alike on both sides it also marks, in ms after the start, where the time goes: the tileset
// added to the scene (its tileset.json read), its first tile's content, each imagery tile asked
// (and how many the provider deferred) and answered, each frame drawn, and every resource
// the page fetched meanwhile.
const ARM = `${PAGE}
  const bench = (window.__bench = { complete: null, t0: null, marks: {}, tiles: [], deferred: 0, frames: [], content: false });
  const since = () => performance.now() - bench.t0;
  const open = () => bench.t0 !== null && bench.complete === null;
  const mark = (name) => {
    if (open() && bench.marks[name] === undefined) bench.marks[name] = since();
  };
  bench.mark = mark;
  const primitives = scene.primitives;
  const add = primitives.add;
  primitives.add = function (primitive, index) {
    if (primitive && typeof primitive.tilesLoaded === "boolean") {
      mark("tilesetAdded");
      primitive.tileLoad.addEventListener(() => {
        mark("firstTileContent");
        bench.content = true;
      });
    }
    return add.call(this, primitive, index);
  };
  const provider = scene.imageryLayers.get(0).imageryProvider;
  const requestImage = provider.requestImage;
  provider.requestImage = function (x, y, level, request) {
    const asked = open() ? since() : null;
    const answer = requestImage.call(this, x, y, level, request);
    if (asked === null) return answer;
    if (!answer) {
      bench.deferred++;
      return answer;
    }
    const tile = { level, asked, answered: null };
    bench.tiles.push(tile);
    Promise.resolve(answer).then(() => (tile.answered = since()), () => (tile.answered = -since()));
    return answer;
  };
  let drawnAtTileset = false;
  const removeStart = scene.preRender.addEventListener(() => {
    drawnAtTileset = !!tilesetOf() && scene.camera.positionCartographic.height <= 100_000;
  });
  const remove = scene.postRender.addEventListener(() => {
    if (bench.t0 === null) return;
    bench.frames.push(since());
    const tileset = tilesetOf();
    if (!tileset || !drawnAtTileset) return;
    mark("firstFrameAtTileset");
    if (tileset.tilesLoaded && bench.content) mark("tilesetLoaded");
    if (scene.globe.tilesLoaded) mark("globeLoaded");
    if (tileset.tilesLoaded && bench.content && scene.globe.tilesLoaded) {
      removeStart();
      bench.complete = since();
      bench.resources = performance.getEntriesByType("resource").filter((e) => e.startTime >= bench.t0)
        .map((e) => ({ name: e.name.slice(0, 120), start: e.startTime - bench.t0, end: e.responseEnd - bench.t0 }));
      remove();
    }
  });`;

const WAIT_COMPLETE = `
  const done = arguments[arguments.length - 1];
  const check = () =>
    window.__bench.complete !== null || window.__bench.error ? done(window.__bench.complete) : setTimeout(check, 20);
  check();`;

// Flies the path, counting the scene's rendered frames; answers frames per second.
const FLY = `${PAGE}
  const [path, seconds] = arguments;
  const done = arguments[arguments.length - 1];
  const rad = Math.PI / 180;
  let frames = 0;
  const remove = scene.postRender.addEventListener(() => frames++);
  const started = performance.now();
  const next = (i) => {
    if (i === path.length) {
      remove();
      return done({ fps: (frames * 1000) / (performance.now() - started), frames });
    }
    const [lon, lat, height, heading, pitch] = path[i];
    scene.camera.flyTo({
      destination: scene.globe.ellipsoid.cartographicToCartesian({ longitude: lon * rad, latitude: lat * rad, height }),
      orientation: { heading: heading * rad, pitch: pitch * rad, roll: 0 },
      duration: seconds,
      complete: () => next(i + 1),
      cancel: () => done({ error: "flight cancelled" }),
    });
  };
  next(0);`;

// The globe's tiles are all in, and stay in over a moment (a layer just laid has not asked yet).
const GLOBE_SETTLED = `${PAGE}
  const [imagery] = arguments;
  const done = arguments[arguments.length - 1];
  const ready = () => scene.imageryLayers.length === 1 && String(scene.imageryLayers.get(0).imageryProvider.url).includes(imagery) &&
    scene.globe.tilesLoaded;
  let since = null;
  const check = () => {
    if (!ready()) since = null;
    else if (since === null) since = performance.now();
    else if (performance.now() - since >= 1000) return done(true);
    setTimeout(check, 50);
  };
  check();`;

// Finding and using the page's controls by the texts a user sees.
function windowUi(driver) {
  const ui = { english: false };
  ui.text = (zh, en) => (ui.english ? en : zh);
  ui.byText = (zh, en, element = "button") => By.xpath(`//${element}[normalize-space(.)=${JSON.stringify(ui.text(zh, en))}]`);
  ui.input = (zh, en, within = "") =>
    By.xpath(`${within}//label[starts-with(normalize-space(.), ${JSON.stringify(ui.text(zh, en))})]//input`);
  ui.located = (locator) =>
    driver.wait(async () => {
      try {
        return (await driver.findElements(locator))[0] ?? null;
      } catch (error) {
        if (error.name === "StaleElementReferenceError") return null;
        throw error;
      }
    }, WAIT_MS, `no element found for ${locator}`);
  ui.click = async (locator) => {
    for (let attempt = 1; ; ++attempt) {
      try {
        const element = await ui.located(locator);
        await driver.executeScript("arguments[0].scrollIntoView({ block: 'center', inline: 'nearest' });", element);
        return await element.click();
      } catch (error) {
        if (error.name !== "StaleElementReferenceError" || attempt === 3) throw error;
      }
    }
  };
  ui.fill = async (locator, value) => {
    const element = await ui.located(locator);
    await element.clear();
    await element.sendKeys(value);
  };
  ui.nav = (zh, en) =>
    ui.click(By.xpath(`//nav[contains(@class, 'workspace-nav')]/button[normalize-space(.)=${JSON.stringify(ui.text(zh, en))}]`));
  return ui;
}

const median = (values) => [...values].sort((a, b) => a - b)[Math.floor(values.length / 2)];
const range = (values, digits) => `${median(values).toFixed(digits)} (${Math.min(...values).toFixed(digits)}-${Math.max(...values).toFixed(digits)})`;

// --- The loopback services, and our side's home (kept across its windows). ---
mkdirSync(scratch, { recursive: true });
const gateway = await fixtures.serviceFixture(process.env.TELLAN_SERVICE_FIXTURE);
const basemap = await fixtures.tileServer([236, 226, 200]);
const imagery = await fixtures.tileServer([201, 42, 163]);
const tilesDir = join(scratch, "tiles3d-fixture");
mkdirSync(tilesDir, { recursive: true });
const tiles3d = await fixtures.tiles3dService(tilesDir);
const home = join(scratch, "ours-home");
rmSync(home, { recursive: true, force: true });
const data = join(home, "data");
mkdirSync(data, { recursive: true });
writeFileSync(join(data, "agent-services.json"), JSON.stringify({ identityOrigin: gateway.origin, gatewayOrigin: gateway.origin }));
const browser = join(home, "browser");
writeFileSync(browser, '#!/bin/sh\nexec curl -sS -L --max-redirs 5 -o /dev/null "$1"\n', { mode: 0o755 });
const oursEnv = {
  ...process.env,
  ...fixtures.homeEnvironment(home),
  TELLAN_AGENT_DATA_DIR: data,
  BROWSER: browser,
  TELLAN_TEST_BASEMAP_ORIGIN: basemap.origin,
  TELLAN_TEST_ACCOUNT: "window-user",
  TELLAN_TEST_TILES3D_CA: tiles3d.ca,
  TELLAN_TEST_TILES3D_CONNECT_TO: tiles3d.connectTo,
  TELLAN_TEST_ION_ORIGIN: tiles3d.ionOrigin,
  TELLAN_TEST_TILES3D_PUBLIC_ADDRESS: "203.0.113.10",
};
for (const name of ["XDG_CURRENT_DESKTOP", "DESKTOP_SESSION", "TELLAN_AGENT_IDENTITY_ORIGIN", "TELLAN_AGENT_GATEWAY_ORIGIN",
  "HTTPS_PROXY", "https_proxy", "HTTP_PROXY", "http_proxy", "ALL_PROXY", "all_proxy"]) delete oursEnv[name];
spawnSync("sh", ["-c", "echo bench | gnome-keyring-daemon --unlock --replace --daemonize --components=secrets"], {
  env: oursEnv,
  stdio: ["ignore", "ignore", "inherit"],
});
const oursCapabilities = { browserName: "Tellan Agent", "webkitgtk:browserOptions": { binary: program, args: ["--test-automation"] } };

// The workspace of a new window of ours, signed in.
async function ourWorkspace(driver, ui) {
  await driver.wait(
    () => driver.executeScript("return document.readyState === 'complete' && !document.getElementById('tellan-startup-boot') && " +
      "!!(document.querySelector('.sign-in') || document.querySelector('.workspace'));").catch(() => false),
    WAIT_MS, "the start-up screen stayed");
  ui.english = (await driver.executeScript("return document.documentElement.lang")) === "en";
  const state = () => driver.executeScript(
    "const e = document.querySelector('.sign-in'); return e ? e.dataset.authState : document.querySelector('.workspace') ? 'workspace' : null;");
  await driver.wait(async () => ["disconnected", "workspace"].includes(await state()), WAIT_MS, "no sign-in screen or workspace");
  if ((await state()) === "disconnected") await ui.click(ui.byText("登录", "Sign in"));
  await driver.wait(async () => (await state()) === "workspace", WAIT_MS, "not signed in");
}

const sceneState = (driver) =>
  driver.executeScript("const e = document.querySelector('.scene3d-view'); return e && e.dataset.sceneState;");

// Our 3D view over the registered source, its globe's tiles all in at the start view.
async function ourGlobe(driver, ui) {
  await ui.click(ui.byText("三维", "3D"));
  await driver.wait(async () => (await sceneState(driver)) === "ready", WAIT_MS, "the 3D view did not become ready");
  if (!(await driver.executeScript("return !!window.__TELLAN_SCENE3D__;")))
    throw new Error("the preview does not expose its scene under automation");
  const select = await ui.located(By.css(`select[aria-label=${JSON.stringify(ui.text("地图图源", "Map imagery"))}]`));
  await select.findElement(By.xpath(".//option[normalize-space(.)='Loopback tiles']")).click();
  await driver.executeAsyncScript(GLOBE_SETTLED, "map_preview_tile");
}

// Once: sign in, register the imagery source, download the tileset through the 3D Tiles kind.
let bundle;
let canvas;
let windowRect;
{
  const window = await openWindow(oursEnv, oursCapabilities);
  const { driver } = window;
  const ui = windowUi(driver);
  try {
    await ourWorkspace(driver, ui);
    await ui.click(ui.byText("影像源", "Sources"));
    await ui.click(ui.byText("添加图源", "Add a source"));
    await ui.fill(ui.input("图源标识", "Source id"), "loopback");
    await ui.fill(ui.input("图源名称", "Source name"), "Loopback tiles");
    await ui.fill(ui.input("瓦片地址模板", "Tile URL template"), imagery.template);
    await ui.fill(ui.input("署名", "Attribution"), "© Loopback fixture");
    await ui.fill(ui.input("许可", "Licence"), "CC0-1.0");
    await ui.fill(ui.input("最小级别", "Lowest level"), "0");
    await ui.fill(ui.input("最大级别", "Highest level"), String(IMAGERY_MAX));
    await ui.click(By.xpath(`//label[normalize-space(.)=${JSON.stringify(ui.text("允许此图源使用 HTTP", "Allow HTTP for this source"))}]/input`));
    await ui.click(ui.byText("保存", "Save"));
    await ui.located(By.css("[data-source-id=loopback]"));

    await ui.nav("数据连接", "Connections");
    const area = join(home, "tiles3d-area.geojson");
    const [w, s, e, n] = [116.37, 39.89, 116.41, 39.93];
    writeFileSync(area, JSON.stringify({ type: "Polygon", coordinates: [[[w, s], [e, s], [e, n], [w, n], [w, s]]] }));
    await (await ui.located(By.css("[data-testid=geojson-input]"))).sendKeys(area);
    await ui.located(By.css("[data-testid=area-bounds]"));
    const section = `//section[@aria-label=${JSON.stringify(ui.text("三维瓦片下载", "3D Tiles download"))}]`;
    await ui.click(By.xpath(`//*[@role='tab'][normalize-space(.)=${JSON.stringify(ui.text("三维瓦片", "3D Tiles"))}]`));
    await ui.fill(ui.input("任务名称", "Task title", section), "Bench tileset");
    await ui.fill(ui.input("tileset.json 地址", "tileset.json address", section), tiles3d.tilesetUrl);
    await ui.click(By.xpath(`${section}//button[normalize-space(.)=${JSON.stringify(ui.text("生成数据下载计划", "Plan the data download"))}]`));
    const task = () => driver.executeScript("const e = document.querySelector('[data-task-id]'); return e && e.dataset.state;");
    await driver.wait(async () => (await task()) === "pending", WAIT_MS, "the download was not planned");
    await ui.click(By.xpath(`//li[@data-task-id]//button[normalize-space(.)=${JSON.stringify(ui.text("批准并开始", "Approve and start"))}]`));
    await driver.wait(async () => ["completed", "partial", "failed", "cancelled"].includes(await task()), WAIT_MS * 2, "the download did not end");
    if ((await task()) !== "completed") throw new Error(`the download ended ${await task()}`);
    await ourGlobe(driver, ui);
    windowRect = await driver.manage().window().getRect();
    canvas = await driver.executeScript(
      "const c = document.querySelector('.scene3d-canvas canvas'); return { w: c.clientWidth, h: c.clientHeight, dpr: devicePixelRatio };");
  } finally {
    await window.close();
  }
  const found = spawnSync("find", [home, "-name", "tileset.json"], { encoding: "utf8" }).stdout.trim().split("\n").filter(Boolean);
  if (found.length !== 1) throw new Error(`expected one downloaded tileset.json, found ${JSON.stringify(found)}`);
  bundle = dirname(found[0]);
}

// --- The bare side's files and nginx. ---
const site = join(scratch, "bare-site");
rmSync(site, { recursive: true, force: true });
mkdirSync(join(site, "imagery"), { recursive: true });
cpSync(join(dist, "cesium"), join(site, "cesium"), { recursive: true });
cpSync(join(root, "frontend/node_modules/cesium/Build/Cesium/Cesium.js"), join(site, "cesium/Cesium.js"));
cpSync(bundle, join(site, "bundle"), { recursive: true });
cpSync(join(here, "bare.html"), join(site, "bare.html"));
// Every tile of the fixture is the same image: nginx answers each tile address with it.
writeFileSync(join(site, "imagery/tile.png"), Buffer.from(await (await fetch(imagery.template.replace("{z}/{x}/{y}", "0/0/0"))).arrayBuffer()));
const nginx = await startNginx(join(scratch, "nginx"), site, {
  http: "include /etc/nginx/mime.types;\n  types { model/gltf-binary glb; }",
  server: "location ~ ^/imagery/\\d+/\\d+/\\d+\\.png$ { try_files /imagery/tile.png =404; }",
  probe: "/bare.html",
});
const bareOrigin = nginx.origin;
const bareHome = join(scratch, "bare-home");
rmSync(bareHome, { recursive: true, force: true });
mkdirSync(bareHome, { recursive: true });
const bareEnv = { ...process.env, ...fixtures.homeEnvironment(bareHome) };
const bareCapabilities = { browserName: "MiniBrowser", "webkitgtk:browserOptions": { binary: MINIBROWSER, args: ["--automation"] } };

// --- One round of a side: a new window, the tileset shown, the path flown. ---
async function oursRound() {
  const window = await openWindow(oursEnv, oursCapabilities);
  const { driver } = window;
  const ui = windowUi(driver);
  try {
    await ourWorkspace(driver, ui);
    await ui.nav("数据连接", "Connections");
    await ourGlobe(driver, ui);
    const preview = await ui.located(By.xpath(`//li[@data-task-id]//button[normalize-space(.)=${JSON.stringify(ui.text("预览", "Preview"))}]`));
    await driver.executeScript(`${ARM}
      window.addEventListener("tellan-data-download-preview", () => bench.mark("previewAnswered"), { once: true });
      window.__bench.t0 = performance.now(); arguments[0].click();`, preview);
    return await measure(window, "ours");
  } finally {
    await window.close();
  }
}

async function bareRound() {
  const window = await openWindow(bareEnv, bareCapabilities);
  const { driver } = window;
  try {
    // A window of our window's size.
    await driver.manage().window().setRect({ width: windowRect.width, height: windowRect.height });
    await driver.get(`${bareOrigin}/bare.html?w=${canvas.w}&h=${canvas.h}&max=${IMAGERY_MAX}`);
    await driver.wait(() => driver.executeScript("return !!window.__TELLAN_SCENE3D__;"), WAIT_MS, "the bare page has no scene");
    await driver.executeAsyncScript(GLOBE_SETTLED, "/imagery/");
    await driver.executeScript(`${ARM} window.__bench.t0 = performance.now(); window.show().catch((e) => (window.__bench.error = String(e)));`);
    return await measure(window, "bare");
  } finally {
    await window.close();
  }
}

// Pixels of the display within 6% of `colour` (ImageMagick), shot into `file`.
function shownPixels(file, [r, g, b]) {
  const taken = spawnSync("import", ["-window", "root", file]);
  if (taken.status !== 0) throw new Error("screenshot failed");
  const counted = spawnSync("convert", [file, "-fuzz", "6%", "-fill", "black", "+opaque", `rgb(${r},${g},${b})`, "-fill", "white",
    "-opaque", `rgb(${r},${g},${b})`, "-format", "%[fx:mean*w*h]", "info:"], { encoding: "utf8" });
  if (counted.status !== 0) throw new Error(counted.stderr);
  return Number(counted.stdout);
}

// One round's marks, in ms after the start, and the imagery tiles it asked for.
function breakdown({ marks, tiles, deferred, frames, resources }, complete) {
  const answered = tiles.filter((t) => t.answered !== null && t.answered >= 0);
  const waits = answered.map((t) => t.answered - t.asked);
  return {
    ...Object.fromEntries(Object.entries(marks).map(([k, v]) => [k, Math.round(v)])),
    tilesAsked: tiles.length,
    tilesDeferred: deferred,
    firstTileAsked: tiles.length ? Math.round(Math.min(...tiles.map((t) => t.asked))) : null,
    firstTileAnswered: answered.length ? Math.round(Math.min(...answered.map((t) => t.answered))) : null,
    lastTileAnswered: answered.length ? Math.round(Math.max(...answered.map((t) => t.answered))) : null,
    tileWait: waits.length ? Math.round(median(waits)) : null,
    framesToComplete: frames.filter((f) => f <= complete).length,
    frameGaps: frames.filter((f) => f <= complete).map((f, i, all) => Math.round(f - (i ? all[i - 1] : 0))),
    resources: (resources ?? []).map((r) => `${r.name.replace(/^.*\/(bundle|cesium|imagery)\//, "$1/").slice(-48)} ${Math.round(r.start)}-${Math.round(r.end)}`),
  };
}

async function measure({ driver, peaks: peaksOf }, side) {
  const complete = await driver.executeAsyncScript(WAIT_COMPLETE);
  const error = await driver.executeScript("return window.__bench.error ?? null;");
  if (error) throw new Error(`${side}: ${error}`);
  const trace = await driver.executeScript(
    "const b = window.__bench; return { marks: b.marks, tiles: b.tiles, deferred: b.deferred, frames: b.frames, resources: b.resources };");
  // The complete view shows the tileset's square (drawn unlit) on either side, once the
  // display has the window's latest frames.
  let square = 0;
  for (const start = Date.now(); square < 20_000 && Date.now() - start < 20_000; ) {
    await driver.executeAsyncScript("const done = arguments[0]; requestAnimationFrame(() => requestAnimationFrame(() => done()));");
    square = shownPixels(join(scratch, `${side}-complete.png`), TILESET_COLOUR);
  }
  if (square < 20_000) {
    const state = await driver.executeScript(`${PAGE} return { bench: window.__bench, height: scene.camera.positionCartographic.height,
      tileset: !!tilesetOf(), tasks: [...document.querySelectorAll('[data-task-id]')].map((e) => e.outerHTML.slice(0, 300)) };`);
    throw new Error(`${side}: the complete view shows ${square} pixels of the tileset; ${JSON.stringify(state)}`);
  }
  const flown = await driver.executeAsyncScript(FLY, PATH, FLIGHT_S);
  if (flown.error) throw new Error(flown.error);
  return { complete, fps: flown.fps, frames: flown.frames, square, ...peaksOf(), trace: breakdown(trace, complete) };
}

const results = { ours: [], bare: [] };
try {
  // One round of each first, unrecorded: both sides' files and caches warm alike.
  await oursRound();
  await bareRound();
  for (let round = 0; round < rounds; round++) {
    const order = round % 2 === 0 ? ["ours", "bare"] : ["bare", "ours"];
    for (const side of order) {
      const result = side === "ours" ? await oursRound() : await bareRound();
      results[side].push(result);
      console.error(`round ${round + 1} ${side}: ${JSON.stringify(result)}`);
    }
  }
} finally {
  nginx.stop();
  await tiles3d.close();
  await imagery.close();
  await basemap.close();
  await gateway.close();
}

const column = (side, key, digits) => range(results[side].map((r) => r[key]), digits);
const mib = (kib) => (kib / 1024).toFixed(0);
console.log(`3D view, ours (program's preview: tellan-data + map_preview_tile) vs bare CesiumJS (nginx on loopback), ` +
  `${rounds} alternating rounds, scene ${canvas.w}x${canvas.h} px at ${canvas.dpr}x in a ${windowRect.width}x${windowRect.height} window, path of ${PATH.length} flights of ${FLIGHT_S} s`);
// WebGL runs in the web process unless this WebKit has a GPU process in use.
const gpu = Object.values(results).flat().some((r) => r.gpu > 0);
const spread = (values) => `${mib(median(values))} (${mib(Math.min(...values))}-${mib(Math.max(...values))})`;
console.log(`| side | time to complete view, ms | frames per second | peak RSS of the web process, MiB |${gpu ? " GPU process, MiB |" : ""}`);
console.log(`|---|---|---|---|${gpu ? "---|" : ""}`);
for (const side of ["ours", "bare"])
  console.log(`| ${side} | ${column(side, "complete", 0)} | ${column(side, "fps", 1)} | ${spread(results[side].map((r) => r.web))} |` +
    (gpu ? ` ${spread(results[side].map((r) => r.gpu))} |` : ""));
// Where the time goes: medians (ranges) of each round's marks, in ms after the start.
const MARKS = [
  ["previewAnswered", "data_download_preview answered"],
  ["tilesetAdded", "tileset in the scene (tileset.json read)"],
  ["firstFrameAtTileset", "first frame drawn at the tileset"],
  ["firstTileAsked", "first imagery tile asked"],
  ["firstTileAnswered", "first imagery tile answered"],
  ["lastTileAnswered", "last imagery tile answered"],
  ["tileWait", "imagery tile, asked to answered"],
  ["tilesAsked", "imagery tiles asked"],
  ["tilesDeferred", "imagery tiles deferred by the provider"],
  ["firstTileContent", "first tileset content loaded"],
  ["tilesetLoaded", "tileset's tiles all in"],
  ["globeLoaded", "globe's tiles all in"],
  ["framesToComplete", "frames drawn until complete"],
];
console.log("| mark | ours | bare |");
console.log("|---|---|---|");
for (const [key, label] of MARKS) {
  const cell = (side) => {
    const values = results[side].map((r) => r.trace[key]).filter((v) => typeof v === "number");
    return values.length ? range(values, 0) : "-";
  };
  console.log(`| ${label} | ${cell("ours")} | ${cell("bare")} |`);
}
const time = median(results.ours.map((r) => r.complete)) / median(results.bare.map((r) => r.complete));
const fps = median(results.ours.map((r) => r.fps)) / median(results.bare.map((r) => r.fps));
console.log(`ratios of medians: time ${time.toFixed(2)}x (target <= 1.25x), frame rate ${fps.toFixed(2)}x (target >= 0.8x)`);
