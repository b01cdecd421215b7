// The real tellan-agent-desktop window driven through WebKitWebDriver: automation only with
// the test switch, then the page as a user meets it. Screenshots go to TELLAN_WINDOW_ARTEFACTS.
import { spawn, spawnSync } from "node:child_process";
import { createHash } from "node:crypto";
import { copyFileSync, existsSync, lstatSync, mkdirSync, mkdtempSync, readFileSync, readdirSync, readlinkSync, realpathSync, rmSync, statSync, statfsSync, symlinkSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { basename, dirname, join } from "node:path";
import { after, before, it } from "node:test";
import assert from "node:assert/strict";
import { By, Key, until } from "selenium-webdriver";
import { censusService, databaseService, descendantsRunning, elicitingServer, endProcesses, freePort, imageService, parentOf, running, serviceFixture, stopBackgroundRuntime, tiles3dService, tileServer, tinyproxy, vectorTileService, wfsService } from "./fixtures.mjs";
import { askInConversation, basemapProgram, chooseWindowLanguage, codexCannotRun, conversationEntries, countOf, describe, DONE_FILL, drawPolygon, drawRectangle, FINISHED, lastAnswer, located, openConversationId, over, pageInvoke, pixelsOf, planImageryDownload, program, PROXY_VARIABLES, registerLoopbackSource, ringsAgainstTheRightHandRule, scenarioSteps, screenshot, serviceFixtureProgram, session, signedInWindow, signIn, startDriver, attachedWindow, startupGone, storedRecord, testHome, toolOutputs, WAIT_MS, windowUi } from "./harness.mjs";
// The agent's road through the conversation, in shards of its own.
import "./agent-road.mjs";
// A Chinese user's window, started from the environment; the page's Chinese face everywhere.
import "./language.mjs";
// Every view read in each language, in a shard of its own.
import "./language-walk.mjs";

describe("the desktop window", { skip: !program && "TELLAN_DESKTOP_PROGRAM is not set" }, () => {
  let home;
  let driverService;

  before(async () => {
    home = testHome();
    driverService = await startDriver(home.env);
  });

  after(async () => {
    await driverService?.stop();
    if (home) rmSync(home.home, { recursive: true, force: true, maxRetries: 5 });
  });

  it("refuses automation on a normal start, and to the switch alone without the window tests' variable", async () => {
    const refused = (error) => {
      assert.equal(error.name, "SessionNotCreatedError");
      return true;
    };
    await assert.rejects(session(driverService.url, []), refused);
    const { TELLAN_AGENT_WINDOW_TESTS: _set, ...withoutVariable } = home.env;
    const bare = await startDriver(withoutVariable);
    try {
      await assert.rejects(session(bare.url, ["--test-automation"]), refused);
    } finally {
      await bare.stop();
    }
  });

  it("shows the start-up screen, then the sign-in screen of the application", async () => {
    const driver = await session(driverService.url, ["--test-automation"]);
    try {
      await located(driver, By.css(".app-shell"));
      assert.equal(await driver.getTitle(), "Tellan Agent");
      // The start-up screen leaves 2 s after the reveal.
      await startupGone(driver);
      // Read afresh each time: React may replace the element while the state settles.
      const authState = () =>
        driver.executeScript("const e = document.querySelector('.sign-in'); return e ? e.dataset.authState : null;");
      await driver.wait(async () => ![null, "unknown"].includes(await authState()), WAIT_MS);
      assert.ok(["unconfigured", "disconnected"].includes(await authState()));
      assert.equal(await driver.executeScript("return document.querySelector('.sign-in h1').innerText;"), await driver.executeScript(
        "return document.documentElement.lang === 'en' ? 'Sign in to Tellan Agent' : '登录 Tellan Agent'",
      ));
      await screenshot(driver, "01-sign-in");
    } finally {
      // Closing the window only hides it, so the driver may find no window to end.
      await driver.quit().catch(() => undefined);
    }
  });
});


describe("signed in: the imagery road, twice in one page session, a failure read in both languages and a lost basemap", {
  skip: !basemapProgram && "TELLAN_DESKTOP_BASEMAP_PROGRAM is not set",
}, () => {
  const step = scenarioSteps();
  const colour = [201, 42, 163];
  const secondColour = [32, 150, 220];
  // A pale basemap of its own, so the map's pixels tell basemap, grids and results apart.
  const groundColour = [236, 226, 200];
  let tiles;
  let secondTiles;
  let basemap;
  let window;
  let driver;
  let ui;

  before(async () => {
    // Held tiles keep the download under way until the test lets them through.
    tiles = await tileServer(colour);
    secondTiles = await tileServer(secondColour);
    basemap = await tileServer(groundColour);
    window = await signedInWindow(basemapProgram, { TELLAN_TEST_BASEMAP_ORIGIN: basemap.origin });
    ({ driver, ui } = window);
  });

  after(async () => {
    await window?.close();
    await tiles?.close();
    await secondTiles?.close();
    await basemap?.close();
  });

  // The newest job's row (the list shows the newest first).
  const state = () => driver.executeScript("const e = document.querySelector('[data-job-id]'); return e && e.dataset.state;");
  // The job row's progress as [completed, total] tiles, null while it shows none.
  const progress = async () => {
    const text = await driver.executeScript(
      "const e = document.querySelector('[data-job-id] [role=progressbar] small'); return e && e.textContent;",
    );
    return text ? text.split("/").map((part) => Number(part.replace(/[^0-9]/g, ""))) : null;
  };
  const notice = () =>
    driver.executeScript("const e = document.querySelector('[data-notice=basemap]'); return e && e.textContent;");
  // Canvases that hold no 2D context: the map's WebGL layers.
  const webglCanvases = () =>
    driver.executeScript("return [...document.querySelectorAll('[data-testid=map] canvas')].filter((c) => c.getContext('2d') === null).length;");
  const shownResults = () =>
    driver.executeScript("return [...document.querySelectorAll('.map-shown li span')].map((e) => e.textContent);");
  let planned = 0;
  let outputDir;

  const drawArea = () => drawRectangle(window, 60, 40);
  const registerSource = (id, name, template) => registerLoopbackSource(window, id, name, template);
  // The names the planner's and the map's source selectors offer.
  const offered = (selector) =>
    driver.executeScript(`const e = document.querySelector(${JSON.stringify(selector)}); return e ? [...e.options].map((o) => o.textContent) : [];`);
  const plannerSelect = ".plan-form select";
  const zoomInput = (zh, en) => By.css(`input[aria-label=${JSON.stringify(ui.text(zh, en))}]`);
  const mapSelect = () => `select[aria-label=${JSON.stringify(ui.text("影像源", "Imagery source"))}]`;
  const approvalFact = async (name) => (await located(driver, By.css(`.approval-facts [data-fact=${name}]`))).getText();
  const jobCount = () => driver.executeScript("return document.querySelectorAll('[data-job-id]').length;");
  // Approves the plan shown, then follows its job (the newest row, once listed) to its end.
  const approveAndFinish = async (what) => {
    const before = await jobCount();
    await ui.click(ui.byText("批准并开始", "Approve and start"));
    await driver.wait(async () => (await jobCount()) > before, WAIT_MS, `${what} was not listed`, 200);
    await driver.wait(async () => FINISHED.includes(await state()), WAIT_MS * 2, `${what} did not finish`, 200);
    return state();
  };

  step("signs in through the browser and shows the workspace over the basemap", async () => {
    await signIn(window, "10-workspace");
    await driver.wait(async () => (await basemap.served()) > 0, WAIT_MS, "no basemap tile was asked for");
    // A served tile is drawn once the map has decoded it and repainted.
    await driver.wait(async () => {
      await screenshot(driver, "10-basemap");
      return pixelsOf("10-basemap", groundColour) > 10_000;
    }, WAIT_MS, "the basemap is not drawn", 250);
    assert.equal(await notice(), null);
  });

  step("registers the loopback source, which the planner offers at once; draws, sees the estimate and plans", async () => {
    await registerSource("loopback", "Loopback tiles", tiles.template);
    // No reload: the planner and the map's selector read the sources again on the save.
    await driver.wait(async () => (await offered(plannerSelect)).includes("Loopback tiles"), WAIT_MS, "the planner did not offer the source");
    assert.ok((await offered(mapSelect())).includes("Loopback tiles"));

    await drawArea();
    // Before any plan: the tile count for the area and levels, as the levels change.
    const estimate = await located(driver, By.css(".plan-estimate"));
    const estimated = async () => Number(await estimate.getAttribute("data-tiles"));
    const single = await estimated();
    assert.ok(single > 0, await estimate.getText());
    // Three levels, so the result holds a GeoTIFF for each.
    await ui.fill(zoomInput("最小级别", "Lowest level"), "4");
    assert.ok((await estimated()) > single, await estimate.getText());
    // A second export beside the GeoTIFF.
    await ui.click(By.xpath("//fieldset[contains(@class, 'plan-formats')]//label[normalize-space(.)='MBTiles']/input"));
    // A new workspace has no output CRS: the user gives one in the planner, which keeps it.
    await ui.fill(ui.input("成果坐标系", "Output CRS", `//section[@aria-label=${JSON.stringify(ui.text("影像下载", "Imagery download"))}]`), "EPSG:3857");
    await ui.click(ui.byText("生成下载计划", "Plan the download"));
    assert.equal(await approvalFact("source"), "Loopback tiles");
    assert.equal(await approvalFact("attribution"), "© Loopback fixture");
    assert.equal(await approvalFact("licence"), "CC0-1.0");
    assert.equal(await approvalFact("zoom"), "4, 5, 6");
    assert.equal(await approvalFact("formats"), "GeoTIFF, MBTiles");
    outputDir = await approvalFact("directory");
    assert.ok(outputDir.startsWith(window.home), outputDir);
    planned = Number((await approvalFact("tiles")).replace(/,/g, ""));
    // Enough tiles that a pause lands while some are still to come.
    assert.ok(planned >= 8, `planned tiles: ${planned}`);
    await screenshot(driver, "11-approval");
  });

  step("starts the download, pauses and resumes it, and follows it to the end", async () => {
    await tiles.hold();
    await ui.click(ui.byText("批准并开始", "Approve and start"));
    const seen = new Set();
    const watch = async () => {
      const now = await state();
      if (now) seen.add(now);
      return now;
    };
    await driver.wait(async () => (await watch()) === "downloading" && (await tiles.waiting()) > 0, WAIT_MS, "the download did not start", 200);
    // The row is named as the plan was approved: its source and area, and its state in words.
    const named = await driver.executeScript(`const e = document.querySelector('[data-job-id]');
      return [e.querySelector('.job-state').textContent, e.querySelector('[data-fact=state]').textContent, e.querySelector('[data-fact=area]')?.textContent,
        e.querySelector('.job-running')?.textContent ?? null];`);
    assert.deepEqual(named.slice(0, 2), ["Loopback tiles", ui.text("影像下载 · 下载中", "Imagery download · Downloading")]);
    // One state: no "running now" above the state that says it downloads.
    assert.equal(named[3], null, `the row reads ${named[3]} beside its state`);
    assert.match(named[2] ?? "", /(-?\d+\.\d{4}, ){3}-?\d+\.\d{4}$/);
    await screenshot(driver, "12-downloading");

    await ui.click(ui.byText("暂停", "Pause"));
    // The run takes the pause at its next finished tile: tiles go through one at a time, the
    // next once the page has shown the last one done (or a few seconds on), until it shows the
    // job paused. A pause that never lands lets the job end instead.
    let released = 0;
    let releasedAt = 0;
    await driver.wait(async () => {
      const now = await watch();
      if (now === "paused" || FINISHED.includes(now)) return true;
      const [done] = (await progress()) ?? [0];
      if ((done >= released || Date.now() - releasedAt > 3000) && (await tiles.releaseOne())) {
        released++;
        releasedAt = Date.now();
      }
      return false;
    }, WAIT_MS, "the job was not paused", 200);
    assert.equal(await state(), "paused", `states seen: ${[...seen]}`);
    // Paused short of the end: fewer tiles served than planned.
    const servedPaused = await tiles.served();
    assert.ok(servedPaused < planned, `served ${servedPaused} of ${planned} before the pause`);
    assert.equal((await countOf(driver, ui.byText("暂停", "Pause"))), 0);
    const [donePaused] = (await progress()) ?? [0];
    // What was asked for before the pause is answered; nothing more is asked for while paused.
    await tiles.open();
    const asked = await tiles.requested();
    await ui.click(ui.byText("事件", "Events"));
    const eventTexts = async () =>
      driver.executeScript("return [...document.querySelectorAll('[data-job-id] .job-events li')].map((e) => e.textContent);");
    const pausedText = ui.text("已暂停", "Paused");
    await driver.wait(async () => (await eventTexts()).some((line) => line.includes(pausedText)), WAIT_MS, "no pause event");
    await screenshot(driver, "13-paused");
    assert.equal(await tiles.requested(), asked, "tiles were asked for while paused");

    // Until its run has wound down the program answers that the job is still stopping, and
    // the user tries again.
    const rowAlert = () =>
      driver.executeScript("const e = document.querySelector('[data-job-id] [role=alert]'); return e && e.textContent;");
    let answer = null;
    let clickedAt = 0;
    await driver.wait(async () => {
      if ((await watch()) !== "paused") return true;
      answer = await rowAlert();
      if (answer !== null && !answer.includes("JOB_STATE_CONFLICT")) return true;
      if (clickedAt === 0 || (answer !== null && Date.now() - clickedAt > 1000)) {
        await ui.click(ui.byText("继续", "Resume"));
        clickedAt = Date.now();
      }
      return false;
    }, WAIT_MS, "the job was not resumed", 200);
    assert.notEqual(await state(), "paused", answer);
    // The progress goes on from the tiles done before the pause.
    let lowest = Infinity;
    await driver.wait(async () => {
      const [done] = (await progress()) ?? [Infinity];
      lowest = Math.min(lowest, done);
      return FINISHED.includes(await watch());
    }, WAIT_MS * 2, "the job did not finish", 200);
    assert.ok(lowest >= donePaused, `progress fell to ${lowest} after ${donePaused} before the pause`);
    assert.equal(await state(), "completed", `states seen: ${[...seen]}`);
    assert.ok((await tiles.requested()) > asked, "the resumed job asked for no tiles");
    const servedAll = await tiles.served();
    assert.ok(servedAll >= planned, `served ${servedAll} of ${planned}`);
    // The job went on downloading after its pause: newer lines come first.
    const events = await eventTexts();
    const paused = events.findIndex((line) => line.includes(pausedText));
    assert.ok(events.slice(0, paused).some((line) => line.includes(ui.text("下载中", "Downloading"))), events.join("\n"));
    await ui.click(ui.byText("事件", "Events"));
    await screenshot(driver, "14-resumed-completed");
  });

  step("publishes the chosen exports in the workspace folder, listed by its manifest", async () => {
    const manifest = JSON.parse(readFileSync(join(outputDir, "manifest.json"), "utf8"));
    assert.equal(manifest.quality.status, "complete");
    const listed = (pattern) => manifest.assets.filter((asset) => pattern.test(asset.path));
    const [geotiff] = listed(/\.tiff?$/i);
    const [mbtiles] = listed(/\.mbtiles$/i);
    assert.ok(geotiff && mbtiles, `assets: ${manifest.assets.map((asset) => asset.path)}`);
    for (const asset of manifest.assets) assert.equal(statSync(join(outputDir, asset.path)).size, asset.bytes, asset.path);
    // Both open as colour rasters.
    for (const asset of [geotiff, mbtiles]) {
      const info = spawnSync("gdalinfo", ["-json", join(outputDir, asset.path)], { encoding: "utf8" });
      assert.equal(info.status, 0, info.stderr);
      assert.ok(JSON.parse(info.stdout).bands.length >= 3, asset.path);
    }
    // The folder is one click away (not clicked: no file manager here).
    await driver.findElement(By.xpath(`//li[@data-job-id]//button[normalize-space(.)=${JSON.stringify(ui.text("打开文件夹", "Open folder"))}]`));
  });

  step("shows the finished GeoTIFF at its finest level, zoomed in, and hides it again", async () => {
    await ui.click(ui.byText("清除范围", "Clear area"));
    assert.equal(await webglCanvases(), 0);
    await screenshot(driver, "15-before-result");
    // The finished job's grid is marked done: its fill over the basemap.
    const marked = pixelsOf("15-before-result", over(DONE_FILL, groundColour));
    assert.ok(marked > 10_000, `done cells' pixels: ${marked}`);
    const before = pixelsOf("15-before-result", colour);
    await ui.click(ui.byText("在地图上显示", "Show on map"));
    let shown = 0;
    await driver.wait(async () => {
      await screenshot(driver, "16-result");
      shown = pixelsOf("16-result", colour);
      return shown > before + 10_000;
    }, WAIT_MS, "the GeoTIFF's pixels did not appear", 1000).catch(() => undefined);
    const problem = await driver.executeScript("const e = document.querySelector('[data-job-id] [role=alert]'); return e && e.textContent;");
    assert.ok(shown > before + 10_000, `result pixels ${shown}, before ${before}, panel says ${problem}`);
    // Read as a GeoTIFF (the one layer drawn with WebGL), the finest of the three levels.
    assert.equal(await webglCanvases(), 1);
    assert.deepEqual((await shownResults()).map((label) => label.split(" · ")[1]), ["imagery-z6.tif"]);

    // Zoomed in past the level of its pixels, the result still covers the view.
    const mapBox = await driver.executeScript(
      "const r = document.querySelector('[data-testid=map]').getBoundingClientRect(); return [r.width, r.height];",
    );
    for (let i = 0; i < 3; i++) await ui.click(By.css(".ol-zoom-in"));
    let covering = 0;
    await driver.wait(async () => {
      await screenshot(driver, "17-result-zoomed");
      covering = pixelsOf("17-result-zoomed", colour);
      return covering > mapBox[0] * mapBox[1] * 0.5;
    }, WAIT_MS, "the zoomed result does not cover the map", 1000).catch(() => undefined);
    assert.ok(covering > mapBox[0] * mapBox[1] * 0.5, `result pixels ${covering} of a ${mapBox[0]}x${mapBox[1]} map`);

    await ui.click(By.xpath(`//ul[contains(@class, 'map-shown')]//button[normalize-space(.)=${JSON.stringify(ui.text("隐藏", "Hide"))}]`));
    await driver.wait(async () => (await shownResults()).length === 0 && (await webglCanvases()) === 0, WAIT_MS, "the result stayed");
    // The map repaints after the layer has gone: the last frame drawn must be without it.
    let left = 0;
    await driver.wait(async () => {
      await screenshot(driver, "18-result-hidden");
      left = pixelsOf("18-result-hidden", colour);
      return left < 1000;
    }, WAIT_MS, "the hidden result is still drawn", 500).catch(() => undefined);
    assert.ok(left < 1000, `the hidden result is still drawn (${left} pixels)`);
  });

  step("registers a second source mid-session and does the whole road again, into a folder of its own", async () => {
    await registerSource("second", "Second tiles", secondTiles.template);
    await driver.wait(async () => (await offered(plannerSelect)).includes("Second tiles"), WAIT_MS, "the planner did not offer the second source");
    assert.ok((await offered(mapSelect())).includes("Second tiles"));
    const chosen = await located(driver, By.css(plannerSelect));
    await chosen.findElement(By.xpath(".//option[normalize-space(.)='Second tiles']")).click();

    // This time the area is drawn point by point, clockwise, over the same corners.
    await drawPolygon(window, [[-60, -40], [60, -40], [60, 40], [-60, 40]]);
    await ui.fill(zoomInput("最小级别", "Lowest level"), "6");
    await ui.click(ui.byText("生成下载计划", "Plan the download"));
    assert.equal(await approvalFact("source"), "Second tiles");
    assert.equal(await approvalFact("zoom"), "6");
    const secondDir = await approvalFact("directory");
    assert.ok(secondDir.startsWith(window.home) && secondDir !== outputDir, `${secondDir} after ${outputDir}`);
    await screenshot(driver, "19-second-approval");
    assert.equal(await approveAndFinish("the second download"), "completed");
    const secondManifest = JSON.parse(readFileSync(join(secondDir, "manifest.json"), "utf8"));
    assert.equal(secondManifest.quality.status, "complete");
    // The bundle's boundary turns the drawn ring counter-clockwise, as GeoJSON readers take it,
    // and keeps its four corners closed on the first.
    const boundary = JSON.parse(readFileSync(join(secondDir, "boundary.geojson"), "utf8"));
    assert.deepEqual(ringsAgainstTheRightHandRule(boundary), [], JSON.stringify(boundary));
    const [ring] = boundary.coordinates[0];
    assert.equal(ring.length, 5, JSON.stringify(ring));
    assert.deepEqual(ring.at(-1), ring[0]);
    const [west, south, east, north] = secondManifest.bounds;
    assert.deepEqual([Math.min(...ring.map((p) => p[0])), Math.min(...ring.map((p) => p[1])), Math.max(...ring.map((p) => p[0])),
      Math.max(...ring.map((p) => p[1]))], [west, south, east, north]);

    await ui.click(ui.byText("清除范围", "Clear area"));
    await ui.click(ui.byText("在地图上显示", "Show on map"));
    let shown = 0;
    await driver.wait(async () => {
      await screenshot(driver, "19b-second-result");
      shown = pixelsOf("19b-second-result", secondColour);
      return shown > 10_000;
    }, WAIT_MS, "the second result's pixels did not appear", 1000).catch(() => undefined);
    assert.ok(shown > 10_000, `second result pixels ${shown}`);
  });

  step("plans an MBTiles-only download whose disk figure the approval repeats, and shows its own tiles", async () => {
    await drawArea();
    await ui.fill(zoomInput("最大级别", "Highest level"), "6");
    await ui.fill(zoomInput("最小级别", "Lowest level"), "6");
    const format = (name) => By.xpath(`//fieldset[contains(@class, 'plan-formats')]//label[normalize-space(.)='${name}']/input`);
    // Ticks exactly the formats named; answers those ticked before.
    const chooseFormats = async (names) => {
      const boxes = await driver.findElements(By.css("fieldset.plan-formats label"));
      const before = [];
      for (const box of boxes) {
        const name = (await box.getText()).trim();
        const input = await box.findElement(By.css("input"));
        const ticked = await input.isSelected();
        if (ticked) before.push(name);
        if (ticked !== names.includes(name)) await ui.click(format(name));
      }
      return before;
    };
    const formerFormats = await chooseFormats(["MBTiles"]);
    const estimate = await located(driver, By.css(".plan-estimate"));
    const estimatedDisk = (await estimate.getText()).match(/([\d.]+ [KMGT]?i?B)[^\d]*$/)[1];
    await ui.click(ui.byText("生成下载计划", "Plan the download"));
    assert.equal(await approvalFact("formats"), "MBTiles");
    assert.equal(await approvalFact("disk"), estimatedDisk);
    const tilesDir = await approvalFact("directory");
    assert.equal(await approveAndFinish("the MBTiles download"), "completed");
    const manifest = JSON.parse(readFileSync(join(tilesDir, "manifest.json"), "utf8"));
    assert.deepEqual(manifest.assets.filter((a) => /\.tiff?$/i.test(a.path)), []);

    await ui.click(ui.byText("清除范围", "Clear area"));
    while ((await shownResults()).length > 0)
      await ui.click(By.xpath(`//ul[contains(@class, 'map-shown')]//button[normalize-space(.)=${JSON.stringify(ui.text("隐藏", "Hide"))}]`));
    await driver.wait(async () => (await shownResults()).length === 0, WAIT_MS, "earlier results stayed");
    // The one tile of level 6, drawn whole at its level (256 x 256 pixels), where the hidden
    // GeoTIFF filled the view; the screen is read until it shows the tile alone.
    await ui.click(ui.byText("在地图上显示", "Show on map"));
    let shown = 0;
    const oneTile = () => shown > 0.9 * 256 * 256 && shown < 1.1 * 256 * 256;
    await driver.wait(async () => {
      await screenshot(driver, "19e-tiles-result");
      shown = pixelsOf("19e-tiles-result", secondColour);
      return oneTile();
    }, WAIT_MS, "the job's tile did not appear", 1000).catch(() => undefined);
    const problem = await driver.executeScript("const e = document.querySelector('[data-job-id] [role=alert]'); return e && e.textContent;");
    assert.ok(oneTile(), `tile pixels ${shown}, panel says ${problem}`);
    // Drawn from the bundle's tiles, not a GeoTIFF (no WebGL layer) nor the preview picture.
    assert.equal(await webglCanvases(), 0);
    assert.deepEqual((await shownResults()).map((label) => label.split(" · ")[1]), [ui.text("瓦片", "tiles")]);
    await ui.click(By.xpath(`//ul[contains(@class, 'map-shown')]//button[normalize-space(.)=${JSON.stringify(ui.text("隐藏", "Hide"))}]`));
    await driver.wait(async () => (await shownResults()).length === 0, WAIT_MS, "the tiles stayed");
    // The planner's formats as the other steps left them.
    await chooseFormats(formerFormats);
  });

  step("fails a download on purpose and says why in both languages, offering no resume", async () => {
    await secondTiles.refuse(401);
    await drawArea();
    // A level the second source has not served before, so no tile comes from the cache.
    await ui.fill(zoomInput("最大级别", "Highest level"), "5");
    await ui.fill(zoomInput("最小级别", "Lowest level"), "5");
    await ui.click(ui.byText("生成下载计划", "Plan the download"));
    assert.equal(await approvalFact("zoom"), "5");
    assert.equal(await approveAndFinish("the refused download"), "failed");

    const failureText = async () => {
      const element = await located(driver, By.css("[data-job-id] .job-failure"));
      return element.getText();
    };
    const texts = {
      zh: "影像源拒绝了访问，请检查访问授权。",
      en: "The source refused access; check its authorisation.",
    };
    const chooseLanguage = (value) => chooseWindowLanguage(window, value);
    const first = ui.english ? "en" : "zh-CN";
    const second = ui.english ? "zh-CN" : "en";
    for (const language of [first, second]) {
      if (language !== first) await chooseLanguage(language);
      const said = await failureText();
      assert.ok(said.includes(language === "en" ? texts.en : texts.zh) && said.endsWith("(SOURCE_UNAUTHORIZED)"), said);
      assert.equal(
        (await countOf(driver, By.xpath(`//li[@data-job-id][1]//button[normalize-space(.)=${JSON.stringify(ui.text("继续", "Resume"))}]`))),
        0,
      );
      await screenshot(driver, `19c-failure-${language}`);
    }
    await chooseLanguage(first);

    // What cannot be resumed can be discarded from the conversation, after a confirmation.
    const before = await jobCount();
    const inFailedRow = (zh, en) => By.xpath(`//li[@data-job-id][@data-state='failed']//button[normalize-space(.)=${JSON.stringify(ui.text(zh, en))}]`);
    await ui.click(inFailedRow("放弃", "Discard"));
    await ui.click(inFailedRow("确认丢弃", "Discard it"));
    await driver.wait(async () => (await jobCount()) === before - 1, WAIT_MS, "the discarded job stayed listed");
    assert.equal(await state(), "completed");
  });

  step("loses the basemap and says so on the map", async () => {
    assert.equal(await notice(), null);
    await basemap.refuse(503);
    const asked = await basemap.requested();
    // Levels not seen before need tiles the program has not kept.
    for (let i = 0; i < 3; i++) await ui.click(By.css(".ol-zoom-in"));
    await driver.wait(async () => (await notice()) !== null, WAIT_MS, "the map said nothing of the lost basemap");
    assert.ok((await basemap.requested()) > asked);
    assert.ok((await notice()).includes(ui.text("底图瓦片无法加载", "Basemap tiles cannot be loaded")), await notice());
    await screenshot(driver, "19d-basemap-lost");
  });

  step("verifies the download cache from its dialog", async () => {
    await ui.click(By.css(".account-menu-button"));
    await ui.click(ui.byText("下载缓存…", "Download cache…"));
    const dialog = await located(driver, By.css(`[role=dialog][aria-label=${JSON.stringify(ui.text("下载缓存", "Download cache"))}]`));
    const directory = await located(driver, By.css("[data-fact=directory]"));
    assert.ok((await directory.getText()).startsWith("/"), await dialog.getText());
    await ui.click(ui.byText("校验缓存", "Verify the cache"));
    const ended = () => driver.executeScript("const e = document.querySelector('.cache-operation'); return e && e.dataset.state;");
    await driver.wait(async () => ["completed", "failed", "cancelled"].includes(await ended()), WAIT_MS, "the verification did not end", 200);
    const said = await dialog.getText();
    assert.equal(await ended(), "completed", said);
    assert.ok(said.includes(ui.text("校验 · 已完成", "Verification · Completed")), said);
    await screenshot(driver, "19e-cache-verified");
    await ui.fill(ui.input("新的缓存目录", "New cache folder"), await directory.getText());
    await ui.click(ui.byText("检查目标", "Check the target"));
    const blockers = await located(driver, By.css(".cache-blockers"));
    assert.ok((await blockers.getText()).includes("目标不能与当前目录相同或互相包含"), await blockers.getText());
    assert.equal(await (await driver.findElement(ui.byText("开始迁移", "Start the move"))).isEnabled(), false);
    await screenshot(driver, "19f-cache-blocked");
  });

  step("lists the download caches by their source, area and levels, not by ids", async () => {
    const rows = (list) =>
      driver.executeScript(`return [...document.querySelectorAll('[data-list=${list}] tbody tr')].map((r) => [...r.querySelectorAll('td')].map((d) => d.textContent));`);
    const shared = await rows("shared");
    const jobs = await rows("jobs");
    const said = JSON.stringify({ shared, jobs });
    const area = /^-?\d+\.\d{4}, -?\d+\.\d{4}, -?\d+\.\d{4}, -?\d+\.\d{4}$/;
    // One shared cache a source, named by it, over the areas and levels downloaded from it.
    assert.deepEqual(shared.map((cells) => cells[0]).sort(), ["Loopback tiles", "Second tiles"], said);
    for (const cells of shared) assert.match(cells[1], area, said);
    assert.equal(shared.find((cells) => cells[0] === "Loopback tiles")[2], "4, 5, 6", said);
    // A download's own cache, where one is kept, by the source and area it was planned with.
    assert.ok(jobs.every((cells) => ["Loopback tiles", "Second tiles"].includes(cells[0]) && area.test(cells[1])), said);
    // No id or hash stands for a cache.
    assert.ok(![...shared, ...jobs].flat().some((cell) => /^[0-9a-f]{8,}$/.test(cell)), said);
    await screenshot(driver, "19g-cache-listed");
  });

  step("the cache dialog reads its labels each on one line, an English one broken only between words, and its tables' heads unwrapped, in both languages", async () => {
    // Each label and head of the dialog, and the lines its text, or any one word of it, takes.
    const laidOut = () => driver.executeScript(`
      const lines = (node, start, end) => {
        const range = document.createRange();
        range.setStart(node, start);
        range.setEnd(node, end);
        return new Set([...range.getClientRects()].filter((r) => r.width > 0).map((r) => Math.round(r.top))).size;
      };
      const dialog = document.querySelector(".cache-settings");
      return [...dialog.querySelectorAll("dt, th")].map((cell) => {
        const text = cell.firstChild;
        const words = [];
        if (document.documentElement.lang === "en")
          for (const word of text.data.matchAll(/\\S+/g)) words.push(lines(text, word.index, word.index + word[0].length));
        return { cell: cell.tagName, text: text.data, lines: lines(text, 0, text.data.length), words };
      });`);
    const seen = {};
    const first = ui.english ? "en" : "zh-CN";
    for (const language of [first, first === "en" ? "zh-CN" : "en"]) {
      if (language !== first) {
        await driver.actions().sendKeys(Key.ESCAPE).perform();
        await chooseWindowLanguage(window, language);
        await ui.click(By.css(".account-menu-button"));
        await ui.click(ui.byText("下载缓存…", "Download cache…"));
        await located(driver, By.css("[data-list=shared] tbody tr"));
        await ui.fill(ui.input("新的缓存目录", "New cache folder"), await (await located(driver, By.css("[data-fact=directory]"))).getText());
        await ui.click(ui.byText("检查目标", "Check the target"));
        await located(driver, By.css(".cache-preflight"));
      }
      const cells = await laidOut();
      // The folder's facts, the move's and the heads of both tables are all there.
      assert.ok(cells.filter((cell) => cell.cell === "DT").length >= 9 && cells.filter((cell) => cell.cell === "TH").length >= 7, JSON.stringify(cells));
      seen[language] = cells.filter((cell) => (language === "en" && cell.cell === "DT" ? cell.words.some((lines) => lines > 1) : cell.lines > 1));
      await screenshot(driver, `19h-cache-labels-${language}`);
    }
    await driver.actions().sendKeys(Key.ESCAPE).perform();
    assert.deepEqual(seen, { "zh-CN": [], en: [] });
  });
});

describe("signed in: an imagery download from a host that does not resolve tells each try as it happens, fails with its host and code, and is cancelled while it retries", {
  skip: !basemapProgram && "TELLAN_DESKTOP_BASEMAP_PROGRAM is not set",
}, () => {
  const step = scenarioSteps();
  // A name that resolves nowhere: the program's own resolver answers it as it would offline.
  const host = "tiles.dlfail.invalid";
  let basemap;
  let window;
  let driver;
  let ui;

  before(async () => {
    basemap = await tileServer([236, 226, 200]);
    window = await signedInWindow(basemapProgram, { TELLAN_TEST_BASEMAP_ORIGIN: basemap.origin });
    ({ driver, ui } = window);
  });

  after(async () => {
    await window?.close();
    await basemap?.close();
  });

  // What the newest job's row shows: its state, the try it waits to repeat, its failure, its record.
  const row = () =>
    driver.executeScript(`const e = document.querySelector('[data-job-id]');
      const text = (selector) => e && e.querySelector(selector)?.textContent || null;
      return e && { state: e.dataset.state, attempt: text('[data-fact=attempt]'), failure: text('.job-failure'), record: text('[data-fact=record]'),
        events: [...e.querySelectorAll('.job-events li')].map((li) => li.textContent) };`);
  const inRow = (zh, en) => By.xpath(`//li[@data-job-id][1]//button[normalize-space(.)=${JSON.stringify(ui.text(zh, en))}]`);
  const tryLine = (n) =>
    ui.english
      ? new RegExp(`^Try ${n} of 6 failed: host not resolved at ${host.replace(/\./g, "\\.")} · next try at \\d\\d:\\d\\d:\\d\\d; Cancel stops it$`)
      : new RegExp(`^第 ${n}/6 次请求失败：${host.replace(/\./g, "\\.")} 域名无法解析 · \\d\\d:\\d\\d:\\d\\d 重试，可点“取消”停止$`);
  const plan = (what) => planImageryDownload(window, what);

  step("signs in and registers a source whose host does not resolve", async () => {
    await signIn(window, "60-workspace");
    await registerLoopbackSource(window, "unresolved", "Unresolved tiles", `http://${host}/{z}/{x}/{y}.png`);
    const chosen = await located(driver, By.css(".plan-form select"));
    await driver.wait(async () => (await chosen.getText()).includes("Unresolved tiles"), WAIT_MS, "the planner did not offer the source");
    await chosen.findElement(By.xpath(".//option[normalize-space(.)='Unresolved tiles']")).click();
  });

  step("a download from it shows each failed try as it happens, then ends failed naming the host, the tries and its code", async () => {
    await plan("the unresolved download");
    const seen = new Set();
    let now = null;
    await driver.wait(async () => {
      now = await row();
      if (now?.attempt) seen.add(now.attempt);
      return now && FINISHED.includes(now.state);
    }, WAIT_MS, "the download never ended", 200);
    assert.equal(now.state, "failed", JSON.stringify(now));
    // Tries 1 to 5 wait 1, 2, 4, 8 and 16 s: the row told the later ones while they waited.
    const told = [...seen];
    for (const n of [3, 4, 5]) assert.ok(told.some((line) => tryLine(n).test(line)), told.join("\n"));
    assert.ok(told.every((line) => [1, 2, 3, 4, 5].some((n) => tryLine(n).test(line))), told.join("\n"));
    const failure = now.failure ?? "";
    // What failed is what the cause says, told once: a host name that does not resolve.
    const headline = ui.text("域名无法解析。", "The host name does not resolve.");
    assert.ok(failure.startsWith(headline), failure);
    for (const part of [
      ui.text(`主机：${host}`, `host: ${host}`),
      ui.text("已尝试 6/6 次", "6 of 6 tries"),
      ui.text("阶段：下载", "phase: downloading"),
    ])
      assert.ok(failure.includes(part), failure);
    assert.ok(!failure.includes(ui.text("原因：", "cause:")) && !failure.includes(ui.text("网络中断", "network failed")), failure);
    assert.ok(failure.endsWith("(SOURCE_NETWORK)"), failure);
    // A network failure may pass: the row offers to try again.
    assert.equal(await countOf(driver, inRow("继续", "Resume")), 1);
    await ui.click(inRow("事件", "Events"));
    await driver.wait(async () => (await row()).record, WAIT_MS, "no record line");
    const { events, record } = await row();
    assert.ok(events.some((line) => line.includes(ui.text("第 5/6 次请求失败", "Try 5 of 6 failed"))), events.join("\n"));
    // The last event says what failed in words, the code beside them.
    assert.ok(events[0].endsWith(`${ui.text("失败", "Failed")} · ${headline} (SOURCE_NETWORK)`), events.join("\n"));
    // The record tells the state and when it was made, no internal revision.
    assert.match(record, ui.english ? /^Record: Failed · created \d{4}-\d\d-\d\d \d\d:\d\d:\d\d$/ : /^记录：失败 · 创建于 \d{4}-\d\d-\d\d \d\d:\d\d:\d\d$/);
    await screenshot(driver, "61-unresolved-failed");
  });

  step("a second download, cancelled while it waits to retry, ends cancelled in its row and its record", async () => {
    await plan("the download to cancel");
    await driver.wait(async () => (await row())?.attempt, WAIT_MS, "the row told no failed try", 200);
    assert.ok(tryLine("[1-5]").test((await row()).attempt), (await row()).attempt);
    await ui.click(inRow("事件", "Events"));
    await driver.wait(async () => (await row()).record, WAIT_MS, "no record line");
    await screenshot(driver, "62-unresolved-retrying");
    await ui.click(inRow("取消", "Cancel"));
    await driver.wait(async () => (await row()).state === "cancelled", WAIT_MS, "the download was not cancelled", 200);
    await driver.wait(async () => (await row()).record?.includes(ui.text("已取消", "Cancelled")), WAIT_MS, "the record did not follow the cancel", 200)
      .catch(async () => assert.fail(JSON.stringify(await row())));
    const shown = await row();
    assert.ok(!shown.record.includes(ui.text("下载中", "Downloading")), shown.record);
    // The cancel is told by its state; no code of the record's is shown for it.
    assert.ok(shown.events[0].endsWith(ui.text("已取消", "Cancelled")) && shown.events.every((line) => !line.includes("CANCELLED")), shown.events.join("\n"));
    // Newest first in the order of their times, and no line that tells nothing the one before it did.
    const times = shown.events.map((line) => line.slice(0, 8));
    assert.deepEqual(times, [...times].sort().reverse(), shown.events.join("\n"));
    assert.ok(shown.events.every((line, i) => i === 0 || line.slice(9) !== shown.events[i - 1].slice(9)), shown.events.join("\n"));
    assert.equal(shown.attempt, null);
    assert.equal(await countOf(driver, inRow("取消", "Cancel")), 0);
    await screenshot(driver, "63-unresolved-cancelled");
  });

  // Neither download cached a tile: what each row offers of what can help, and what each press says.
  const HELP = [["继续", "Resume"], ["补下缺失瓦片", "Fetch the missing tiles"], ["仅导出已缓存瓦片", "Export the cached tiles only"], ["放弃", "Discard"]];
  const help = () => HELP.map(([zh, en]) => ui.text(zh, en));
  const offered = () => driver.executeScript(`const e = document.querySelector('[data-job-id]');
      return e && { state: e.dataset.state, attempt: e.querySelector('[data-fact=attempt]')?.textContent ?? null,
        offered: [...e.querySelectorAll('.panel-actions button')].map((b) => b.textContent).filter((label) => arguments[0].includes(label)),
        said: e.querySelector('[data-fact=recovered]')?.textContent ?? null, refused: e.querySelector('[role=alert]')?.textContent ?? null };`,
  HELP.map(([zh, en]) => ui.text(zh, en)));

  step("the cancelled download offers Fetch the missing tiles and Discard: the recovery plan is shown and the row says where, and Discard takes the job away", async () => {
    const [, missing, , discard] = help();
    let now = await offered();
    assert.deepEqual([now.state, now.offered], ["cancelled", [missing, discard]]);
    await ui.click(inRow("补下缺失瓦片", "Fetch the missing tiles"));
    await driver.wait(async () => (now = await offered()).said !== null, WAIT_MS, "the press said nothing", 200)
      .catch((error) => assert.fail(`${error.message}: ${JSON.stringify(now)}`));
    assert.deepEqual([now.said, now.refused],
      [ui.text("恢复计划（补下缺失瓦片）已在“影像下载”中等待：请在那里开始。", "The recovery plan (fetch the missing tiles) waits in Imagery download: start it there."), null]);
    // The plan it speaks of waits for approval, brought into the tasks column's view.
    const approval = `//section[@aria-label=${JSON.stringify(ui.text("确认下载", "Approve the download"))}]`;
    const seen = await driver.executeScript(`const section = document.evaluate(arguments[0], document, null, XPathResult.FIRST_ORDERED_NODE_TYPE, null).singleNodeValue;
      const column = document.querySelector('.workspace-tasks').getBoundingClientRect();
      const box = section?.getBoundingClientRect();
      return section && { recovery: section.querySelector('[data-fact=recovery]')?.textContent ?? null, inView: box.top >= column.top - 1 && box.top < column.bottom };`, approval);
    assert.ok(seen?.recovery?.endsWith(ui.text("补下缺失瓦片", "fetch the missing tiles")) && seen.inView, JSON.stringify(seen));
    await screenshot(driver, "63b-recovery-shown");
    await ui.click(By.xpath(`${approval}//button[normalize-space(.)=${JSON.stringify(discard)}]`));
    const jobs = () => countOf(driver, By.css("[data-job-id]"));
    const before = await jobs();
    await ui.click(inRow("放弃", "Discard"));
    await ui.click(inRow("确认丢弃", "Discard it"));
    await driver.wait(async () => (await jobs()) === before - 1, WAIT_MS, "the discarded job stayed listed");
  });

  step("the failed download offers Resume and Discard, nothing to fetch apart or export, and Resume answers by trying again", async () => {
    const [resume, , , discard] = help();
    let now = await offered();
    assert.deepEqual([now.state, now.offered], ["failed", [resume, discard]]);
    await ui.click(inRow("继续", "Resume"));
    await driver.wait(async () => (now = await offered()).attempt !== null, WAIT_MS, "the resumed download told no try", 200)
      .catch((error) => assert.fail(`${error.message}: ${JSON.stringify(now)}`));
    assert.ok(["queued", "downloading"].includes(now.state) && now.refused === null, JSON.stringify(now));
    await screenshot(driver, "63c-resumed");
    await ui.click(inRow("取消", "Cancel"));
    await driver.wait(async () => (await offered()).state === "cancelled", WAIT_MS, "the resumed download was not cancelled", 200);
  });
});

describe("signed in: the imagery road across a reload and a restart keeps the drawn area, the map's source, which the planner reads, and the place at the latest message, and the lost basemap's notice leaves while the user's own tiles fill the map", {
  skip: !basemapProgram && "TELLAN_DESKTOP_BASEMAP_PROGRAM is not set",
}, () => {
  const step = scenarioSteps();
  const ownColour = [90, 170, 60];
  let basemap;
  let own;
  // A source of the user's that answers 404 for every tile.
  let refusing;
  let window;
  let driver;
  let ui;

  before(async () => {
    basemap = await tileServer([236, 226, 200]);
    // The basemap is lost from the start: nothing of it is kept to show.
    await basemap.refuse(503);
    own = await tileServer(ownColour);
    refusing = await tileServer([200, 60, 60]);
    await refusing.refuse(404);
    window = await signedInWindow(basemapProgram, { TELLAN_TEST_BASEMAP_ORIGIN: basemap.origin });
    ({ driver, ui } = window);
  });

  after(async () => {
    await window?.close();
    await basemap?.close();
    await own?.close();
    await refusing?.close();
  });

  const notice = () => driver.executeScript("return document.querySelector('[data-notice=basemap]')?.textContent ?? null;");
  const mapSelect = () => By.css(`select[aria-label=${JSON.stringify(ui.text("影像源", "Imagery source"))}]`);
  const chosenIn = (selector) => driver.executeScript(`const e = document.querySelector(arguments[0]); return e ? e.selectedOptions[0]?.textContent ?? null : null;`, selector);
  const mapChoice = () => chosenIn(`select[aria-label=${JSON.stringify(ui.text("影像源", "Imagery source"))}]`);
  const areaShown = () => driver.executeScript("return document.querySelector('[data-testid=area-bounds]')?.textContent ?? null;");
  // Two levels in: basemap tiles asked for and lost meanwhile, the user's own tiles drawn, and no
  // notice at any moment.
  const lostWithoutNotice = async (what, shot) => {
    const asked = await basemap.requested();
    let said = await notice();
    for (let i = 0; i < 2 && said === null; i++) {
      await ui.click(By.css(".ol-zoom-in"));
      said = await notice();
    }
    await driver.wait(async () => (said ??= await notice()) !== null || (await basemap.requested()) >= asked + 4, WAIT_MS, `no more basemap tiles were asked for ${what}`, 200);
    await driver.wait(async () => {
      said ??= await notice();
      await screenshot(driver, shot);
      return said !== null || pixelsOf(shot, ownColour) > 10_000;
    }, WAIT_MS, `the user's own tiles are not drawn ${what}`, 250);
    assert.equal(said, null, `the notice came back ${what}`);
  };
  let drawn = null;
  let messages = 0;

  step("signs in over a lost basemap, which the map says, and registers a source that does not resolve before the user's own", async () => {
    await signIn(window, "65-workspace");
    await driver.wait(async () => (await notice()) !== null, WAIT_MS, "the map said nothing of the lost basemap");
    assert.ok((await notice()).includes(ui.text("底图瓦片无法加载", "Basemap tiles cannot be loaded")), await notice());
    await registerLoopbackSource(window, "aaa-broken", "Broken tiles", "http://tiles.broken.invalid/{z}/{x}/{y}.png");
    await registerLoopbackSource(window, "loopback", "Loopback tiles", own.template);
    await registerLoopbackSource(window, "zzz-refusing", "Refusing tiles", refusing.template);
    await screenshot(driver, "65a-basemap-lost");
  });

  step("the user's own source shown on the map: the notice leaves, and lost basemap tiles do not bring it back while its tiles load", async () => {
    const select = await located(driver, mapSelect());
    await driver.wait(async () => (await select.getText()).includes("Loopback tiles"), WAIT_MS, "the map did not offer the source");
    // A source that fails as well: the notice says this one fails, and what asking its host gave,
    // rather than advising a source of one's own.
    await select.findElement(By.xpath(".//option[normalize-space(.)='Refusing tiles']")).click();
    const failing = ui.text("所选影像源“Refusing tiles”的瓦片也无法加载", "neither can those of the imagery source you chose, “Refusing tiles”");
    await driver.wait(async () => ((await notice()) ?? "").includes(failing), WAIT_MS, "the notice does not say the chosen source fails", 200)
      .catch(async (error) => assert.fail(`${error.message}: ${await notice()}`));
    const told = await notice();
    const host = new URL(refusing.origin).host;
    assert.ok(told.includes(ui.text(`已向 ${host} 请求：`, `Asked ${host}: `)) && told.includes("HTTP 404"), told);
    assert.ok(!told.includes(ui.text("选用自己的影像源", "of your own can stand in")), told);
    await screenshot(driver, "65a2-chosen-source-fails");
    await select.findElement(By.xpath(".//option[normalize-space(.)='Loopback tiles']")).click();
    await driver.wait(async () => (await notice()) === null, WAIT_MS, "the notice stayed over the user's own tiles", 200);
    await lostWithoutNotice("while the user's tiles load", "65b-own-tiles");
  });

  step("draws an area, and the planner reads the source the map shows, the second in its list", async () => {
    await drawRectangle(window, 50, 30);
    await driver.wait(async () => (drawn = await areaShown()) !== null, WAIT_MS, "no area was drawn");
    await located(driver, By.css(".plan-form select"));
    assert.equal(await chosenIn(".plan-form select"), "Loopback tiles");
  });

  step("a conversation long enough to scroll: two long answers", async (t) => {
    const cannot = codexCannotRun();
    if (cannot) return t.skip(cannot);
    await ui.click(ui.byText("对话", "Conversation"));
    for (const n of [1, 2]) {
      await window.identity.generation({ deltas: Array.from({ length: 120 }, (_, i) => `Answer ${n}, sentence ${i + 1}. `) });
      await askInConversation(window, `Question ${n}`);
      let answer = null;
      await driver.wait(async () => (answer = await lastAnswer(driver)) !== null, 3 * WAIT_MS, `answer ${n} did not come`, 500);
      assert.deepEqual([answer.text.trim().endsWith(`Answer ${n}, sentence 120.`), answer.error], [true, null], answer.text.slice(-200));
    }
    const column = await driver.executeScript("const c = document.querySelector('.workspace-sidebar'); return [c.scrollHeight, c.clientHeight];");
    assert.ok(column[0] > 2 * column[1], `the conversation does not scroll: ${column}`);
    messages = (await conversationEntries(driver)).length;
  });

  step("after a reload the area, both sources and the place at the latest message are as the user left them, and the notice stays away", async () => {
    await driver.navigate().refresh();
    await startupGone(driver);
    await driver.wait(async () => (await areaShown()) !== null, WAIT_MS, "the drawn area is gone after the reload")
      .catch(() => assert.fail("the drawn area is gone after the reload"));
    assert.equal(await areaShown(), drawn);
    await driver.wait(async () => (await chosenIn(".plan-form select")) === "Loopback tiles", WAIT_MS, "the planner switched source", 200)
      .catch(async () => assert.fail(`the planner reads ${await chosenIn(".plan-form select")}`));
    await driver.wait(async () => (await mapChoice()) === "Loopback tiles", WAIT_MS, "the map switched source", 200);
    // Levels not seen before the reload: their basemap tiles are asked for, and lost.
    await lostWithoutNotice("after the reload", "65c-own-tiles-after-reload");
    if (messages > 0) {
      assert.equal((await conversationEntries(driver)).length, messages);
      const place = await driver.executeScript(`const c = document.querySelector('.workspace-sidebar');
        const last = [...document.querySelectorAll('.conversation-messages > li')].at(-1).getBoundingClientRect();
        const box = c.getBoundingClientRect();
        return { top: c.scrollTop, end: c.scrollHeight - c.clientHeight, lastTop: last.top, lastBottom: last.bottom, boxTop: box.top, boxBottom: box.bottom };`);
      assert.ok(place.top > 0 && place.end - place.top <= 2, JSON.stringify(place));
      assert.ok(place.lastBottom > place.boxTop && place.lastTop < place.boxBottom, `the latest message is out of view: ${JSON.stringify(place)}`);
    }
    await screenshot(driver, "65d-after-reload");
  });

  step("closed and started again, the planner reads the map's source from its first moment, and its plan downloads from it", async () => {
    const conversation = await openConversationId(driver);
    // The session is on disk before the program ends.
    await driver.wait(async () => (await storedRecord(driver, `tellan-map-session-1:${conversation}`))?.sourceId === "loopback", WAIT_MS,
      "the map's source was not stored", 200);
    ({ driver, ui } = await window.restart());
    await startupGone(driver);
    await located(driver, By.css(".workspace"));
    ui.english = (await driver.executeScript("return document.documentElement.lang")) === "en";
    // Read as soon as the planner offers the sources: what it shows then is what it preselected.
    const offers = () => driver.executeScript("return document.querySelector('.plan-form select')?.options.length ?? 0;");
    await driver.wait(async () => (await offers()) === 3, WAIT_MS, "the planner did not offer the three sources after the restart", 100);
    assert.equal(await chosenIn(".plan-form select"), "Loopback tiles");
    await driver.wait(async () => (await mapChoice()) === "Loopback tiles", WAIT_MS, "the map switched source after the restart", 200)
      .catch(async () => assert.fail(`the map reads ${await mapChoice()}`));
    await driver.wait(async () => (await areaShown()) === drawn, WAIT_MS, "the drawn area is gone after the restart")
      .catch(async () => assert.fail(`the area reads ${await areaShown()}`));
    await screenshot(driver, "65e-after-restart");

    await ui.fill(By.css(`input[aria-label=${JSON.stringify(ui.text("最大级别", "Highest level"))}]`), "5");
    await ui.fill(By.css(`input[aria-label=${JSON.stringify(ui.text("最小级别", "Lowest level"))}]`), "5");
    await ui.fill(ui.input("成果坐标系", "Output CRS", `//section[@aria-label=${JSON.stringify(ui.text("影像下载", "Imagery download"))}]`), "EPSG:3857");
    await ui.click(ui.byText("生成下载计划", "Plan the download"));
    assert.equal(await (await located(driver, By.css(".approval-facts [data-fact=source]"))).getText(), "Loopback tiles");
    const folder = await (await located(driver, By.css(".approval-facts [data-fact=directory]"))).getText();
    await screenshot(driver, "65f-approval-after-restart");
    await ui.click(ui.byText("批准并开始", "Approve and start"));
    const job = () => driver.executeScript("const e = document.querySelector('[data-job-id]'); return e && { state: e.dataset.state, name: e.querySelector('.job-state')?.textContent ?? null };");
    await driver.wait(async () => FINISHED.includes((await job())?.state), 2 * WAIT_MS, "the download did not end", 200);
    assert.deepEqual(await job(), { state: "completed", name: "Loopback tiles" });
    // The bundle names where its tiles came from.
    const manifest = JSON.parse(readFileSync(join(folder, "manifest.json"), "utf8"));
    assert.deepEqual(manifest.provenance.map((p) => p.source), ["Loopback tiles"]);
    await screenshot(driver, "65g-downloaded-after-restart");
  });

  step("a new conversation after the restart: the planner reads the map's source there too", async () => {
    const before = await openConversationId(driver);
    await ui.click(ui.byText("对话", "Conversation"));
    await ui.click(ui.byText("新会话", "New conversation"));
    await driver.wait(async () => ![null, before].includes(await openConversationId(driver)), WAIT_MS, "no new conversation");
    assert.deepEqual([await mapChoice(), await chosenIn(".plan-form select")], ["Loopback tiles", "Loopback tiles"]);
    await screenshot(driver, "65h-new-conversation");
  });
});

// The 3D scenario runs on its own (CTest's frontend-window-3d), which counts its skip for a
// window without WebGL as a skip, never as a pass.
const run3d = process.env.TELLAN_WINDOW_3D === "1";

describe("signed in: the 3D preview draws the program's tiles in software WebGL", {
  skip: (!basemapProgram && "TELLAN_DESKTOP_BASEMAP_PROGRAM is not set") || (!run3d && "TELLAN_WINDOW_3D is not set"),
}, () => {
  const step = scenarioSteps();
  const groundColour = [236, 226, 200];
  const sourceColour = [201, 42, 163];
  // The loopback tileset's square, drawn unlit.
  const tilesetColour = [0, 255, 255];
  let basemap;
  let tiles;
  let tiles3d;
  let dir;
  let window;
  let driver;
  let ui;
  // Why this window cannot draw WebGL, once found.
  let webglMissing = null;

  before(async () => {
    basemap = await tileServer(groundColour);
    tiles = await tileServer(sourceColour);
    dir = mkdtempSync(join(tmpdir(), "tellan-window-3d-"));
    tiles3d = await tiles3dService(dir);
    // This build reaches the tileset, Cesium ion and its terrain at the 3D fixture.
    window = await signedInWindow(basemapProgram, {
      TELLAN_TEST_BASEMAP_ORIGIN: basemap.origin,
      TELLAN_TEST_ACCOUNT: "window-user",
      TELLAN_TEST_TILES3D_CA: tiles3d.ca,
      TELLAN_TEST_TILES3D_CONNECT_TO: tiles3d.connectTo,
      TELLAN_TEST_ION_ORIGIN: tiles3d.ionOrigin,
      TELLAN_TEST_TILES3D_PUBLIC_ADDRESS: "203.0.113.10",
    });
    ({ driver, ui } = window);
  });

  after(async () => {
    await window?.close();
    await basemap?.close();
    await tiles?.close();
    await tiles3d?.close();
    if (dir) rmSync(dir, { recursive: true, force: true });
  });

  const sceneState = () =>
    driver.executeScript("const e = document.querySelector('.scene3d-view'); return e && e.dataset.sceneState;");

  step("signs in and finds WebGL: a canvas cleared green reads back green", async () => {
    await signIn(window, "40-workspace");
    await driver.executeScript(
      "window.__policyViolations = []; document.addEventListener('securitypolicyviolation', (e) => " +
        "window.__policyViolations.push(e.violatedDirective + ' ' + e.blockedURI));",
    );
    // WebKit masks the renderer's name: drawing tells.
    const pixel = await driver.executeScript(
      "const c = document.createElement('canvas'); c.width = c.height = 4; const gl = c.getContext('webgl2');" +
        "if (!gl) return null; gl.clearColor(0, 1, 0, 1); gl.clear(gl.COLOR_BUFFER_BIT);" +
        "const p = new Uint8Array(4); gl.readPixels(1, 1, 1, 1, gl.RGBA, gl.UNSIGNED_BYTE, p); return [...p];",
    );
    if (JSON.stringify(pixel) !== "[0,255,0,255]") webglMissing = `WebGL unavailable: a cleared canvas read back ${JSON.stringify(pixel)}`;
    if (webglMissing && process.env.TELLAN_REQUIRE_WEBGL === "1") assert.fail(webglMissing);
  });

  step("opens the 3D view, whose globe draws the basemap through the program", async (t) => {
    const before = await basemap.served();
    await ui.click(ui.byText("三维", "3D"));
    if (webglMissing) {
      const text = ui.text("三维视图不可用：此窗口没有 WebGL", "3D unavailable: this window has no WebGL");
      await driver.wait(async () => (await sceneState()) === "unavailable", WAIT_MS, "the 3D view did not say it is unavailable");
      assert.equal(await driver.executeScript("return document.querySelector('.scene3d-unavailable').textContent;"), text);
      return t.skip(webglMissing);
    }
    await driver.wait(async () => (await sceneState()) === "ready", WAIT_MS, `the 3D view stayed ${await sceneState()}`);
    await driver.wait(async () => (await basemap.served()) >= before + 4, WAIT_MS, "the globe asked for no basemap tiles");
    await driver.wait(async () => {
      await screenshot(driver, "41-globe-basemap");
      return pixelsOf("41-globe-basemap", groundColour) > 20_000;
    }, WAIT_MS, "the globe does not show the basemap", 500);
  });

  step("the engine's Draco decoder compiles its WebAssembly in its worker under the served policy", async (t) => {
    if (webglMissing) return t.skip(webglMissing);
    const answer = await driver.executeAsyncScript(
      "const done = arguments[arguments.length - 1];" +
        "fetch('/cesium/ThirdParty/draco_decoder.wasm').then((r) => r.arrayBuffer()).then((wasm) => {" +
        "  const worker = new Worker('/cesium/Workers/decodeDraco.js', { type: 'module' });" +
        "  worker.onmessage = ({ data }) => { worker.terminate(); done(JSON.stringify(data)); };" +
        "  worker.onerror = (e) => done('worker error: ' + e.message);" +
        "  worker.postMessage({ canTransferArrayBuffer: true, parameters: { webAssemblyConfig: {" +
        "    wasmBinaryFile: '/cesium/ThirdParty/draco_decoder.wasm', wasmBinary: wasm } } }, [wasm]);" +
        "}, (e) => done('fetch failed: ' + e));",
    );
    assert.equal(JSON.parse(answer).result, true, answer);
  });

  step("lays a registered source over the globe through map_preview_tile", async (t) => {
    if (webglMissing) return t.skip(webglMissing);
    await registerLoopbackSource(window, "loopback", "Loopback tiles", tiles.template);
    const mapSelect = `select[aria-label=${JSON.stringify(ui.text("影像源", "Imagery source"))}]`;
    const select = await located(driver, By.css(mapSelect));
    await select.findElement(By.xpath(".//option[normalize-space(.)='Loopback tiles']")).click();
    const chosen = () => driver.executeScript(`const e = document.querySelector(${JSON.stringify(mapSelect)}); return e && e.value;`);
    let source = null;
    await driver.wait(async () => (source = await chosen()) === "loopback", WAIT_MS, () => `the map's source is "${source}"`, 200);
    await driver.wait(async () => (await tiles.served()) >= 4, WAIT_MS, "the globe asked for no source tiles");
    await driver.wait(async () => {
      await screenshot(driver, "42-globe-source");
      return pixelsOf("42-globe-source", sourceColour) > 20_000;
    }, WAIT_MS, "the globe does not show the source", 500);
    assert.equal(await sceneState(), "ready");
  });

  step("asks for Ion terrain without a saved Ion connection and is told to save one first", async (t) => {
    if (webglMissing) return t.skip(webglMissing);
    await ui.click(ui.byText("Cesium ion 地形", "Cesium ion terrain"));
    await driver.wait(
      async () => (await driver.executeScript("const e = document.querySelector('[data-notice=scene3d]'); return e && e.textContent;")) ===
        "请先在三维数据连接中保存 Ion 凭据。",
      WAIT_MS,
      "the terrain switch did not ask for an Ion connection",
    );
    assert.equal(await sceneState(), "ready");
  });

  step("the agent moves the 3D camera through the scene's tool server in a whole turn", async (t) => {
    if (webglMissing) return t.skip(webglMissing);
    const cannot = codexCannotRun();
    if (cannot) return t.skip(cannot);
    const gateway = window.identity;
    const sceneTool = (toolName, args) => ({ name: "mcp_call", arguments: { connectorId: "builtin-cesium-mcp", toolName, arguments: args } });
    for (const script of [
      { toolCalls: [{ name: "extensions_list", arguments: {} }] },
      { toolCalls: [sceneTool("setCamera", { longitude: 116.39, latitude: 39.91, height: 4000, pitch: -90, duration: 0 })] },
      { toolCalls: [sceneTool("getCamera", {})] },
      { deltas: ["The camera looks down on Beijing."] },
    ]) await gateway.generation(script);
    await screenshot(driver, "43a-before-camera");
    const sourceBefore = pixelsOf("43a-before-camera", sourceColour);
    const question = "Look down on Beijing in 3D.";
    // The source was registered in the sources view: the conversation is opened again.
    await ui.click(By.xpath(`//nav[contains(@class, 'workspace-nav')]/button[normalize-space(.)=${JSON.stringify(ui.text("对话", "Conversation"))}]`));
    await ui.fill(By.css(".conversation-composer textarea"), question);
    await ui.click(ui.byText("发送", "Send"));
    const ended = () =>
      driver.executeScript(`const shown = [...document.querySelectorAll('.conversation-messages > li')];
        return shown.length > 1 && !shown.some((e) => e.dataset.live === 'true') && shown.at(-1).dataset.role === 'assistant'
          ? shown.at(-1).querySelector('.conversation-text')?.textContent ?? '' : null;`);
    await driver.wait(async () => (await ended()) !== null, 3 * WAIT_MS, "the turn did not end", 500);
    assert.equal(await ended(), "The camera looks down on Beijing.");
    const [catalogue, moved, read] = await toolOutputs(gateway);
    // The page's 3D scene server is offered beside the program's catalogue.
    assert.match(catalogue, /builtin-cesium-mcp/);
    assert.match(catalogue, /setCamera/);
    assert.doesNotMatch(moved, /runtimePolicy|isError\\?":true/, moved);
    // The camera the page's server reads back is where the agent put it (the result's JSON is
    // text inside the tool's output).
    const member = (name) => Number(read.match(new RegExp(`\\\\*"${name}\\\\*":(-?[0-9.e+-]+)`))?.[1]);
    assert.ok(Math.abs(member("longitude") - 116.39) < 1e-3 && Math.abs(member("latitude") - 39.91) < 1e-3, read);
    assert.ok(Math.abs(member("height") - 4000) < 50, read);
    // Close over the source, its colour fills the view the globe's disc left to space.
    await driver.wait(async () => {
      await screenshot(driver, "43b-camera-moved");
      return pixelsOf("43b-camera-moved", sourceColour) > sourceBefore * 1.3;
    }, WAIT_MS, "the view did not move to the source's close-up", 500);
  });

  step("saves a Cesium ion connection and lays its terrain under the globe through a terrain session", async (t) => {
    if (webglMissing) return t.skip(webglMissing);
    await ui.click(By.xpath(`//nav[contains(@class, 'workspace-nav')]/button[normalize-space(.)=${JSON.stringify(ui.text("数据连接", "Connections"))}]`));
    await ui.click(ui.byText("管理三维数据连接…", "Manage 3D data connections…"));
    const dialog = `//*[@role='dialog'][@aria-label=${JSON.stringify(ui.text("三维数据连接", "3D data connections"))}]`;
    await ui.click(By.xpath(`${dialog}//button[normalize-space(.)=${JSON.stringify(ui.text("添加连接", "Add a connection"))}]`));
    await ui.fill(ui.input("连接名称", "Connection name", dialog), "Fixture ion");
    const kind = await located(driver, By.xpath(`${dialog}//label[starts-with(normalize-space(.), ${JSON.stringify(ui.text("连接类型", "Connection type"))})]//select`));
    await kind.findElement(By.css("option[value=cesiumIon]")).click();
    await ui.fill(ui.input("Cesium ion 资源编号", "Cesium ion asset id", dialog), "1");
    await ui.fill(ui.input("访问令牌", "Access token", dialog), "user-token");
    await ui.click(By.xpath(`${dialog}//button[normalize-space(.)=${JSON.stringify(ui.text("保存", "Save"))}]`));
    await located(driver, By.xpath(`${dialog}//small[normalize-space(.)=${JSON.stringify(ui.text("凭据已保存", "credential saved"))}]`));
    await ui.click(By.xpath(`${dialog}//button[@aria-label=${JSON.stringify(ui.text("关闭", "Close"))}]`));

    await ui.click(ui.byText("Cesium ion 地形", "Cesium ion terrain"));
    const notice = () => driver.executeScript("const e = document.querySelector('[data-notice=scene3d]'); return e && e.textContent;");
    // The globe asks for both tiles of the terrain's level 0 through the program's session.
    let said = null;
    await driver.wait(async () => {
      const seen = await tiles3d.seen();
      said = await notice();
      return seen.includes("/terrain/0/0/0.terrain") && seen.includes("/terrain/0/1/0.terrain");
    }, WAIT_MS, () => `the globe asked for no terrain tiles; the scene says ${said}`, 200);
    const seen = await tiles3d.seen();
    assert.deepEqual(seen.slice(0, 2), ["/v1/assets/1/endpoint", "/terrain/layer.json"]);
    // The globe asks for tiles before the terrain has opened; the switch shows when it has, and
    // the earlier notice goes with it.
    const switchedOn = () =>
      driver.executeScript(
        `const b = [...document.querySelectorAll('.map-toolbar button')].find((e) => e.textContent.trim() === ${JSON.stringify(ui.text("Cesium ion 地形", "Cesium ion terrain"))});` +
          "return b ? b.getAttribute('aria-pressed') : null;",
      );
    await driver.wait(async () => {
      said = await notice();
      return (await switchedOn()) === "true";
    }, WAIT_MS, () => `the terrain switch stayed off; the scene says ${said}`, 200);
    assert.equal(await notice(), null);
    assert.equal(await sceneState(), "ready");
  });

  step("plans the loopback tileset over an imported area and downloads it through the 3D Tiles kind", async () => {
    const area = join(window.home, "tiles3d-area.geojson");
    const [w, s, e, n] = [116.37, 39.89, 116.41, 39.93];
    writeFileSync(area, JSON.stringify({ type: "Polygon", coordinates: [[[w, s], [e, s], [e, n], [w, n], [w, s]]] }));
    await (await located(driver, By.css("[data-testid=geojson-input]"))).sendKeys(area);
    await located(driver, By.css("[data-testid=area-bounds]"));
    const section = `//section[@aria-label=${JSON.stringify(ui.text("三维瓦片下载", "3D Tiles download"))}]`;
    await ui.click(By.xpath(`//*[@role='tab'][normalize-space(.)=${JSON.stringify(ui.text("三维瓦片", "3D Tiles"))}]`));
    await ui.fill(ui.input("任务名称", "Task title", section), "Window tileset");
    await ui.fill(ui.input("tileset.json 地址", "tileset.json address", section), tiles3d.tilesetUrl);
    await ui.click(By.xpath(`${section}//button[normalize-space(.)=${JSON.stringify(ui.text("生成数据下载计划", "Plan the data download"))}]`));
    const task = () => driver.executeScript("const e = document.querySelector('[data-task-id]'); return e && e.dataset.state;");
    let state = null;
    await driver.wait(async () => (state = await task()) === "pending", WAIT_MS).catch(async () =>
      assert.fail(`task ${state}, planner says ${await driver.executeScript(`const e = document.evaluate(${JSON.stringify(`${section}//*[contains(@class,'panel-error')]`)}, document, null, 9, null).singleNodeValue; return e && e.textContent;`)}`));
    await ui.click(By.xpath(`//li[@data-task-id]//button[normalize-space(.)=${JSON.stringify(ui.text("批准并开始", "Approve and start"))}]`));
    await driver.wait(async () => FINISHED.includes(await task()), WAIT_MS * 2, "the 3D Tiles download did not finish", 200);
    const alert = await driver.executeScript("const e = document.querySelector('[data-task-id] [role=alert]'); return e && e.textContent;");
    assert.equal(await task(), "completed", `the task says ${alert}`);
    await ui.click(By.xpath(`//li[@data-task-id]//button[normalize-space(.)=${JSON.stringify(ui.text("检查", "Inspect"))}]`));
    const record = JSON.parse(await (await located(driver, By.css("[data-task-id] .data-inspect"))).getText());
    assert.equal(record.manifest.selectedTiles, 1, JSON.stringify(record.manifest));
    // The tileset's one content was fetched once, by the download.
    const fetched = (await tiles3d.seen()).filter((path) => path.startsWith("/city/"));
    assert.ok(fetched.includes("/city/tileset.json"), JSON.stringify(fetched));
    assert.equal(fetched.filter((path) => path === "/city/square.glb").length, 1, JSON.stringify(fetched));
    await screenshot(driver, "44-tileset-downloaded");
  });

  step("shows the downloaded bundle in the 3D preview over the terrain", async (t) => {
    if (webglMissing) return t.skip(webglMissing);
    await driver.executeScript(`
      window.__tilesetPreviews = [];
      window.addEventListener("tellan-data-download-preview", (event) => {
        const request = event.detail;
        const report = request.report;
        request.report = (message) => {
          window.__tilesetPreviews.push({ kind: request.preview.kind, message });
          report(message);
        };
      });`);
    const before = (await tiles3d.seen()).length;
    await screenshot(driver, "45a-before-tileset");
    assert.ok(pixelsOf("45a-before-tileset", tilesetColour) < 500, "the view shows the tileset's colour before its preview");
    await ui.click(By.xpath(`//li[@data-task-id]//button[normalize-space(.)=${JSON.stringify(ui.text("预览", "Preview"))}]`));
    let reports = [];
    await driver.wait(async () => (reports = await driver.executeScript("return window.__tilesetPreviews;")).length > 0,
      WAIT_MS, "the 3D preview did not report the tileset");
    assert.deepEqual(reports, [{ kind: "tiles3d", message: null }]);
    // The camera flies to the tileset: its square fills much of the view.
    await driver.wait(async () => {
      await screenshot(driver, "45b-tileset-over-terrain");
      return pixelsOf("45b-tileset-over-terrain", tilesetColour) > 20_000;
    }, WAIT_MS, "the 3D preview does not show the tileset", 500);
    // The bundle came from the program, not from the tileset's server; the terrain stays on.
    assert.deepEqual((await tiles3d.seen()).slice(before).filter((path) => !path.startsWith("/terrain/")), []);
    assert.equal(await driver.executeScript("const e = document.querySelector('[data-notice=scene3d]'); return e && e.textContent;"), null);
  });

  step("nothing the page loaded broke its policy", async (t) => {
    if (webglMissing) return t.skip(webglMissing);
    assert.deepEqual(await driver.executeScript("return window.__policyViolations;"), []);
  });
});

const imageServiceProgram = process.env.TELLAN_DESKTOP_IMAGE_SERVICE_PROGRAM;
const imageServiceFixture = process.env.TELLAN_IMAGE_SERVICE_FIXTURE;

// The fixture's grid: EPSG:4326, 0.01 degree cells over [116.0, 39.8, 116.4, 40.0], each cell
// row * 100 + column; the area below cuts rows 5-14 and columns 10-19.
const RASTER_AREA = [116.1, 39.85, 116.2, 39.95];

describe("signed in: a numeric raster download from the loopback image service", {
  skip: !(imageServiceProgram && imageServiceFixture) && "TELLAN_DESKTOP_IMAGE_SERVICE_PROGRAM or TELLAN_IMAGE_SERVICE_FIXTURE is not set",
}, () => {
  const step = scenarioSteps();
  let service;
  let window;
  let driver;
  let ui;
  let outputDir;

  before(async () => {
    // Held images keep the download under way until the test lets them through.
    service = await imageService(imageServiceFixture, { hold: true });
    // This build of the program reaches the image service through its seam, under a fixed account.
    window = await signedInWindow(imageServiceProgram, {
      TELLAN_TEST_ACCOUNT: "window-user",
      TELLAN_TEST_IMAGE_SERVICE_ADDRESS: service.address,
      TELLAN_TEST_IMAGE_SERVICE_CONNECT_TO: service.connectTo,
      TELLAN_TEST_IMAGE_SERVICE_CA: service.ca,
    });
    ({ driver, ui } = window);
  });

  after(async () => {
    await window?.close();
    await service?.close();
  });

  const section = () => `//section[@aria-label=${JSON.stringify(ui.text("数值栅格下载", "Numeric raster download"))}]`;
  const task = () => driver.executeScript("const e = document.querySelector('[data-task-id]'); return e && e.dataset.state;");
  const taskAlert = () =>
    driver.executeScript(
      `const e = document.evaluate(${JSON.stringify(`//section[@aria-label=${JSON.stringify(ui.text("数据下载", "Data downloads"))}]//*[@role='alert']`)}, document, null, 9, null).singleNodeValue; return e && e.textContent;`,
    );

  step("signs in through the browser and shows the workspace", () => signIn(window, "20-workspace"));

  step("plans a numeric raster download over an imported area; the task shows what is approved", async () => {
    const area = join(window.home, "raster-area.geojson");
    const [w, s, e, n] = RASTER_AREA;
    writeFileSync(area, JSON.stringify({ type: "Polygon", coordinates: [[[w, s], [e, s], [e, n], [w, n], [w, s]]] }));
    await (await located(driver, By.css("[data-testid=geojson-input]"))).sendKeys(area);
    await located(driver, By.css("[data-testid=area-bounds]"));

    await ui.fill(ui.input("任务名称", "Task title", section()), "Window raster");
    await ui.fill(ui.input("影像服务地址", "Image service address", section()), service.url);
    await ui.fill(ui.input("波段", "Bands", section()), "0");
    // A new workspace has no output CRS: the user gives one for the plan.
    await ui.fill(ui.input("成果坐标系", "Output CRS", section()), "EPSG:3857");
    const plan = await driver.findElement(By.xpath(`${section()}//button[normalize-space(.)=${JSON.stringify(ui.text("生成数据下载计划", "Plan the data download"))}]`));
    // A primary button's text stands out from its own background.
    const [ink, fill] = await driver.executeScript("const s = getComputedStyle(arguments[0]); return [s.color, s.backgroundColor];", plan);
    assert.notEqual(ink, fill);
    await plan.click();
    let seen = null;
    await driver.wait(async () => (seen = await task()) === "pending", WAIT_MS).catch(async () =>
      assert.fail(`task ${seen}, planner says ${await driver.executeScript("const e = document.querySelector('[aria-label] .panel-error'); return e && e.textContent;")}`));
    const facts = await driver.findElement(By.css("[data-task-id] .approval-facts"));
    const fact = async (name) => (await facts.findElement(By.css(`[data-fact=${name}]`))).getText();
    assert.equal(await fact("source"), service.url);
    assert.equal(await fact("function"), ui.text("不使用（原始数值）", "None (the values as stored)"));
    assert.equal(await fact("bands"), "0");
    assert.equal(await fact("crs"), "EPSG:3857");
    outputDir = await fact("directory");
    assert.ok(outputDir.startsWith("/"), outputDir);
    await screenshot(driver, "21-data-approval");
  });

  step("approves and starts it, shows it under way, then finished with its GeoTIFF in the folder", async () => {
    await ui.click(By.xpath(`//li[@data-task-id]//button[normalize-space(.)=${JSON.stringify(ui.text("批准并开始", "Approve and start"))}]`));
    const seen = new Set();
    const watch = async () => {
      const now = await task();
      if (now) seen.add(now);
      return now;
    };
    // Under way: the runtime waits for its image while the page shows the task downloading.
    const progressShown = () => driver.executeScript("return document.querySelector('[data-task-id] [role=progressbar]') !== null;");
    await driver.wait(async () => (await watch()) === "downloading" && service.exports() > 0 && (await progressShown()),
      WAIT_MS, "the download did not start", 200)
      .catch(async () => assert.fail(`states seen: ${[...seen]}, exports ${service.exports()}, panel says ${await taskAlert()}`));
    await screenshot(driver, "22-data-downloading");
    let released = 0;
    await driver.wait(async () => {
      while (released < service.exports()) {
        service.release();
        released++;
      }
      return FINISHED.includes(await watch());
    }, WAIT_MS * 2, "the data download did not finish", 200);
    const row = await driver.findElement(By.css("[data-task-id]"));
    assert.equal(await task(), "completed", `states seen: ${[...seen]}; task says ${await row.getText()}`);
    await screenshot(driver, "23-data-completed");

    // The numeric values of the service's grid, not a picture of them.
    const tiffs = readdirSync(outputDir, { recursive: true }).filter((name) => /\.tiff?$/i.test(name));
    assert.ok(tiffs.length > 0, `no GeoTIFF in ${outputDir}: ${readdirSync(outputDir, { recursive: true })}`);
    const info = spawnSync("gdalinfo", ["-json", "-mm", join(outputDir, tiffs[0])], { encoding: "utf8" });
    assert.equal(info.status, 0, info.stderr);
    const band = JSON.parse(info.stdout).bands[0];
    assert.equal(band.type, "Float32");
    assert.ok(band.computedMin >= 500 && band.computedMax <= 1420, `values ${band.computedMin}..${band.computedMax}`);
  });

  step("points to a GIS for the numeric values and inspects the finished task", async () => {
    const button = (zh, en) => By.xpath(`//li[@data-task-id]//button[normalize-space(.)=${JSON.stringify(ui.text(zh, en))}]`);
    // A numeric raster is not drawn from the data scheme: no preview is offered, and the row
    // sends the user to a GIS.
    assert.equal((await countOf(driver, button("预览", "Preview"))), 0);
    const row = await located(driver, By.css("li[data-task-id]"));
    assert.ok((await row.getText()).includes("QGIS"), await row.getText());
    await screenshot(driver, "24-data-preview");

    await ui.click(button("检查", "Inspect"));
    const inspected = await located(driver, By.css("[data-task-id] .data-inspect"));
    const record = JSON.parse(await inspected.getText());
    assert.equal(record.status, "completed");
    assert.equal(record.outputDir, outputDir);
    assert.equal(await taskAlert(), null);
    await screenshot(driver, "25-data-inspected");
  });
});

// The vector fixture's city lies in this area: a few zoom-14 tiles around Berlin's centre.
const VECTOR_AREA = [13.4, 52.5, 13.42, 52.51];

describe("signed in: a vector tile download from the loopback tile server", {
  skip: !(imageServiceProgram && process.env.TELLAN_WINDOW_FIXTURE) && "TELLAN_DESKTOP_IMAGE_SERVICE_PROGRAM or TELLAN_WINDOW_FIXTURE is not set",
}, () => {
  const step = scenarioSteps();
  let dir;
  let tiles;
  let window;
  let driver;
  let ui;
  let record;

  before(async () => {
    dir = mkdtempSync(join(tmpdir(), "tellan-window-vector-"));
    tiles = await vectorTileService(dir);
    // This build of the program trusts the fixture's certificate for vector sources.
    window = await signedInWindow(imageServiceProgram, { TELLAN_TEST_ACCOUNT: "window-user", TELLAN_TEST_VECTOR_CA: tiles.ca });
    ({ driver, ui } = window);
  });

  after(async () => {
    await window?.close();
    await tiles?.close();
    if (dir) rmSync(dir, { recursive: true, force: true });
  });

  const section = () => `//section[@aria-label=${JSON.stringify(ui.text("矢量数据下载", "Vector data download"))}]`;
  const task = () => driver.executeScript("const e = document.querySelector('[data-task-id]'); return e && e.dataset.state;");
  const button = (zh, en) => By.xpath(`//li[@data-task-id]//button[normalize-space(.)=${JSON.stringify(ui.text(zh, en))}]`);
  const panelAlert = () =>
    driver.executeScript(
      `const e = document.evaluate(${JSON.stringify(`//section[@aria-label=${JSON.stringify(ui.text("数据下载", "Data downloads"))}]//*[@role='alert']`)}, document, null, 9, null).singleNodeValue; return e && e.textContent;`,
    );

  step("signs in through the browser and shows the workspace", () => signIn(window, "26-workspace"));

  step("plans MVT tiles over an imported area; refused, the download says why and Retry runs the same task into a bundle GDAL opens", async () => {
    const area = join(window.home, "vector-area.geojson");
    const [w, s, e, n] = VECTOR_AREA;
    writeFileSync(area, JSON.stringify({ type: "Polygon", coordinates: [[[w, s], [e, s], [e, n], [w, n], [w, s]]] }));
    await (await located(driver, By.css("[data-testid=geojson-input]"))).sendKeys(area);
    await located(driver, By.css("[data-testid=area-bounds]"));
    await ui.click(By.xpath(`//*[@role='tab'][normalize-space(.)=${JSON.stringify(ui.text("矢量", "Vector"))}]`));
    await ui.fill(ui.input("任务名称", "Task title", section()), "Window vector");
    await ui.fill(ui.input("瓦片地址模板", "Tile address template", section()), tiles.template);
    await ui.fill(ui.input("缩放级别", "Zoom levels", section()), "14");
    await ui.fill(ui.input("成果坐标系", "Output CRS", section()), "EPSG:4326");
    await ui.click(By.xpath(`${section()}//button[normalize-space(.)=${JSON.stringify(ui.text("生成数据下载计划", "Plan the data download"))}]`));
    let seen = null;
    await driver.wait(async () => (seen = await task()) === "pending", WAIT_MS).catch(async () =>
      assert.fail(`task ${seen}, planner says ${await driver.executeScript(`const e = document.evaluate(${JSON.stringify(`${section()}//*[contains(@class,'panel-error')]`)}, document, null, 9, null).singleNodeValue; return e && e.textContent;`)}`));
    // Named by its title and area, its kind and state in the page's language.
    const row = await located(driver, By.css("[data-task-id]"));
    assert.equal(await (await row.findElement(By.css(".job-state"))).getText(), "Window vector");
    assert.equal(await (await row.findElement(By.css("[data-fact=state]"))).getText(), ui.text("矢量 · 待批准", "Vector · Waiting for approval"));
    assert.ok((await (await row.findElement(By.css("[data-fact=area]"))).getText()).includes(VECTOR_AREA.map((n) => n.toFixed(4)).join(", ")));
    await screenshot(driver, "27-vector-planned");
    const taskId = await row.getAttribute("data-task-id");

    // The server refuses every tile: the download fails with its cause and offers Retry.
    await tiles.refuse(403);
    await ui.click(button("批准并开始", "Approve and start"));
    await driver.wait(async () => (await task()) === "failed", WAIT_MS * 2, "the refused download did not fail", 200);
    const failedRow = await located(driver, By.css("[data-task-id]"));
    assert.equal(await (await failedRow.findElement(By.css("[data-fact=state]"))).getText(), ui.text("矢量 · 失败", "Vector · Failed"));
    // The cause in the page's words: the text of the code the run recorded, not the runner's own
    // English sentence.
    const causeLine = await failedRow.findElement(By.css(".panel-error"));
    const [cause, runnerText] = [await causeLine.getText(), await causeLine.getAttribute("title")];
    assert.ok(/\([A-Z_]+\)$/.test(cause), cause);
    assert.ok(runnerText && !cause.includes(runnerText), `${cause} | ${runnerText}`);
    // What refused it, first, as an imagery failure reads (the row already says it failed): the
    // service's refusal, its status and the address asked, host and port.
    assert.ok(cause.startsWith(ui.text("数据服务拒绝了请求。", "The data service refused the request.")), cause);
    const asked = new URL(tiles.template.replace(/\{[a-z]\}/g, "0")).host;
    assert.ok(cause.includes(" · HTTP 403 · ") && cause.includes(ui.text(`主机：${asked}`, `host: ${asked}`)) && cause.endsWith("(SOURCE_HTTP)"), cause);
    assert.equal(await countOf(driver, By.css("[data-task-id] [role=progressbar]")), 0);
    await screenshot(driver, "27b-vector-failed");

    // Served again: Retry starts the same task from its saved request, the click its confirmation.
    await tiles.refuse(0);
    await ui.click(button("重试", "Retry"));
    await driver.wait(async () => (await task()) === "completed", WAIT_MS * 2, "the retried download did not complete", 200)
      .catch(async () => assert.fail(`task ${await task()}, panel says ${await panelAlert()}`));
    assert.deepEqual(await driver.executeScript("return [...document.querySelectorAll('[data-task-id]')].map((e) => e.dataset.taskId);"), [taskId]);
    await ui.click(button("检查", "Inspect"));
    record = JSON.parse(await (await located(driver, By.css("[data-task-id] .data-inspect"))).getText());
    assert.equal(record.status, "completed");
    // Every planned tile was fetched from the fixture, once.
    const fetched = await tiles.seen();
    assert.equal(fetched.length, record.manifest.tileCount);
    assert.equal(new Set(fetched).size, fetched.length);
    assert.ok(record.manifest.featureCount > 0, JSON.stringify(record.manifest));
    assert.deepEqual(record.manifest.assets.map((a) => a.kind), ["geojson", "gpkg", "preview"]);
    const info = spawnSync("ogrinfo", ["-so", "-al", join(record.outputDir, "features.gpkg")], { encoding: "utf8" });
    assert.equal(info.status, 0, info.stderr);
    assert.match(info.stdout, new RegExp(`Feature Count: ${record.manifest.featureCount}\\b`));
    await screenshot(driver, "28-vector-completed");
  });

  step("shows the bundle's preview on the map", async () => {
    // The map's report of the preview it loaded, seen through the preview request.
    await driver.executeScript(`
      window.__vectorPreviews = [];
      window.addEventListener("tellan-data-download-preview", (event) => {
        const request = event.detail;
        const report = request.report;
        request.report = (message) => {
          window.__vectorPreviews.push({ kind: request.preview.kind, message, features: request.preview.featureCount });
          report(message);
        };
      });`);
    // Drawn: the map's canvases come to hold the preview's teal (#0f9d8a, blended at its edges),
    // which nothing else on the map has: green well above red and above blue.
    const drawn = () =>
      driver.executeScript(`
        for (const canvas of document.querySelectorAll("[data-testid=map] canvas")) {
          const context = canvas.getContext("2d");
          if (!context || canvas.width === 0 || canvas.height === 0) continue;
          const pixels = context.getImageData(0, 0, canvas.width, canvas.height).data;
          for (let i = 0; i < pixels.length; i += 4)
            if (pixels[i + 3] > 0 && pixels[i + 1] - pixels[i] > 80 && pixels[i + 1] > pixels[i + 2]) return true;
        }
        return false;`);
    assert.equal(await drawn(), false, "the map holds the preview's colour before the preview");
    await ui.click(button("预览", "Preview"));
    let reports = [];
    await driver.wait(async () => (reports = await driver.executeScript("return window.__vectorPreviews;")).length > 0,
      WAIT_MS, "the map did not report the preview");
    assert.deepEqual(reports, [{ kind: "vector", message: null, features: record.manifest.previewFeatureCount }]);
    assert.equal(await panelAlert(), null);
    await driver.wait(drawn, WAIT_MS, "the preview's features were not drawn", 200);
    await screenshot(driver, "29-vector-preview");
  });
});

const censusProgram = process.env.TELLAN_DESKTOP_CENSUS_PROGRAM;

describe("signed in: the network settings' test through a real tinyproxy", {
  skip: !censusProgram && "TELLAN_DESKTOP_CENSUS_PROGRAM is not set",
}, () => {
  const step = scenarioSteps();
  let dir;
  let census;
  let proxy;
  let window;
  let driver;
  let ui;

  before(async () => {
    dir = mkdtempSync(join(tmpdir(), "tellan-window-proxy-"));
    census = await censusService(dir);
    proxy = await tinyproxy(dir, await freePort());
    // This build of the program tests the network against the loopback county document.
    window = await signedInWindow(censusProgram, { TELLAN_TEST_CENSUS_ROOT: census.root, TELLAN_TEST_CENSUS_CA: census.ca });
    ({ driver, ui } = window);
  });

  after(async () => {
    await window?.close();
    await proxy?.stop();
    await census?.close();
    if (dir) rmSync(dir, { recursive: true, force: true, maxRetries: 5 });
  });

  // Runs the test with a manual proxy at `address`; gives what the page shows: the answer or the failure.
  const testWith = async (address) => {
    const mode = await located(driver, By.xpath(
      `//label[starts-with(normalize-space(.), ${JSON.stringify(ui.text("代理方式", "Proxy"))})]//select`));
    await mode.findElement(By.css("option[value=manual]")).click();
    await ui.fill(ui.input("代理地址", "Proxy address"), address);
    await ui.click(ui.byText("测试连接", "Test"));
    let shown = null;
    await driver.wait(async () => {
      shown = await driver.executeScript(
        "const s = document.querySelector('.network-test[role=status]'); const a = document.querySelector('[role=dialog] [role=alert]');" +
          "return s ? {status: s.textContent} : a ? {alert: a.textContent} : null;",
      );
      return shown !== null;
    }, WAIT_MS, "the network test gave no answer", 200);
    return shown;
  };

  step("signs in through the browser and shows the workspace", () => signIn(window, "30-workspace"));

  step("passes through the proxy, and the proxy saw the request", async () => {
    await ui.click(By.css(".account-menu-button"));
    await ui.click(ui.byText("网络与代理…", "Network and proxy…"));
    const shown = await testWith(proxy.url);
    assert.ok(shown.status, `the page says ${shown.alert}`);
    assert.match(shown.status, new RegExp(`^${ui.text("连接正常", "Connection works")}: ${proxy.url} · \\d+ ms$`));
    assert.ok(proxy.log().includes(`CONNECT ${census.hostPort}`), proxy.log());
    assert.deepEqual(await census.seen(), [{
      path: "/arcgis/rest/services/TIGERweb/State_County/MapServer/11",
      f: "json",
      userAgent: "Tellan-Agent/0.1 (network settings test)",
    }]);
    await screenshot(driver, "31-network-test");
  });

  step("fails with the program's message when nothing listens at the proxy's address", async () => {
    const closed = `http://127.0.0.1:${await freePort()}`;
    const shown = await testWith(closed);
    assert.ok(shown.alert?.endsWith("(NETWORK_TEST_FAILED)"), JSON.stringify(shown));
    assert.equal((await census.seen()).length, 1);
    await screenshot(driver, "32-network-test-failed");
  });
});

// Fills the channel editor shown for the loopback provider's Responses protocol with `key`,
// takes its model from the provider's list and saves.
async function saveLoopbackChannel({ driver, ui }, provider, key) {
  await ui.fill(ui.input("渠道名称", "Channel name"), "Loopback");
  await ui.fill(ui.input("API 基础地址", "API base URL"), provider.baseUrl);
  await ui.fill(ui.input("API 密钥", "API key"), key);
  await (await located(driver, By.xpath(
    `//label[starts-with(normalize-space(.), ${JSON.stringify(ui.text("接口类型", "Protocol"))})]//select/option[@value="responses"]`))).click();
  await ui.click(ui.byText("读取模型列表", "Read model list"));
  await ui.click(By.css("[data-model-id=loop-model]"));
  // The model's fields are labelled and lie within the editor, none cut at its edge.
  const misfits = await driver.executeScript(`const editor = document.querySelector('.channel-editor').getBoundingClientRect();
    return [...document.querySelectorAll('.channel-models [data-model-row] input')]
      .filter((input) => input.getBoundingClientRect().right > editor.right + 0.5 || !input.closest('label')).length;`);
  assert.equal(misfits, 0, "a model field is unlabelled or cut at the editor's edge");
  await ui.click(ui.byText("保存", "Save"));
}

// Sends the question in the open conversation, the provider's answer to it scripted first.
async function askWith({ ui }, provider, question, reply, deltas) {
  await provider.response({ text: reply, deltas });
  await ui.fill(By.css(".conversation-composer textarea"), question);
  await ui.click(ui.byText("发送", "Send"));
}

describe("signed in: a model channel on a loopback provider", { skip: !program && "TELLAN_DESKTOP_PROGRAM is not set" }, () => {
  const step = scenarioSteps();
  const key = "sk-window-test-key";
  let provider;
  let window;
  let driver;
  let ui;
  let channelId;

  before(async () => {
    window = await signedInWindow(program);
    ({ driver, ui } = window);
    // The channel's provider is the sign-in fixture's `/v1`, answering on the Responses protocol.
    provider = window.identity;
  });

  after(async () => {
    await window?.close();
  });

  const channelIds = () => driver.executeScript("return [...document.querySelectorAll('.channel-list [data-channel-id]')].map((e) => e.dataset.channelId);");
  // Channel keys in the Secret Service, as secret-tool finds them.
  const storedKeys = () => spawnSync("secret-tool", ["search", "--all", "target", "Tellan-AI-channels"], { encoding: "utf8" });

  step("signs in through the browser and shows the workspace", () => signIn(window, "40-workspace"));

  step("adds a channel, reads the provider's models and saves it with its key", async () => {
    // The open conversation has read its own selection before the default changes below.
    const conversationModel = By.xpath(
      `//label[starts-with(normalize-space(.), ${JSON.stringify(ui.text("本会话模型", "Model of this conversation"))})]//select`);
    await driver.wait(async () => (await (await located(driver, conversationModel)).getAttribute("value")) === "hosted/hosted",
      WAIT_MS, "the conversation's selection is not shown");
    await ui.click(ui.byText("模型", "Models"));
    await ui.click(ui.byText("添加渠道", "Add a channel"));
    await saveLoopbackChannel(window, provider, key);
    await driver.wait(async () => (await channelIds()).length === 1, WAIT_MS, "the saved channel is not listed", 200);
    assert.deepEqual(await provider.keys(), [`Bearer ${key}`]);
    const found = storedKeys();
    assert.equal(found.status, 0, found.stderr);
    assert.match(found.stdout + found.stderr, /Tellan-AI-channels/);
    await screenshot(driver, "41-channel-saved");
  });

  step("makes the channel's model the default", async () => {
    const [id] = await channelIds();
    channelId = id;
    const select = await located(driver, By.xpath(
      `//label[starts-with(normalize-space(.), ${JSON.stringify(ui.text("默认模型", "Default model"))})]//select`));
    await select.findElement(By.css(`option[value="${id}/loop-model"]`)).click();
    await driver.wait(async () => (await select.getAttribute("value")) === `${id}/loop-model`, WAIT_MS);
    await screenshot(driver, "42-default-model");
  });

  step("keeps the typed key out of the page's storage", async () => {
    // Every value of the key-value storage and of the durable records' database, as the page sees them.
    const stored = await driver.executeAsyncScript(`
      const done = arguments[arguments.length - 1];
      const values = Object.keys(localStorage).map((k) => k + "=" + localStorage.getItem(k));
      const open = indexedDB.open("tellan-ui-state-v1");
      open.onerror = () => done(values.join("\\n"));
      open.onsuccess = () => {
        const all = open.result.transaction("records").objectStore("records").getAll();
        all.onsuccess = () => done(values.concat(all.result.map(String)).join("\\n"));
        all.onerror = () => done(values.join("\\n"));
      };`);
    assert.ok(stored.length > 0, "the page's storage could not be read");
    assert.equal(stored.includes(key), false);
  });

  step("keeps the typed key out of a backup of the local records", async () => {
    await ui.click(ui.byText("设置…", "Settings…"));
    await ui.click(ui.byText("备份本机记录", "Back up local records"));
    const shownPath = () => driver.executeScript("const e = document.querySelector('[data-testid=backup-path]'); return e ? e.textContent : null;");
    const alert = () => driver.executeScript("const a = document.querySelector('[role=dialog] [role=alert]'); return a ? a.textContent : null;");
    let shown = null;
    await driver.wait(async () => (shown = await shownPath()) !== null || (await alert()) !== null, WAIT_MS, "the backup gave no answer", 200);
    assert.ok(shown, `the page says ${await alert()}`);
    const folder = shown.slice(shown.indexOf("/"));
    const files = readdirSync(folder, { recursive: true }).map((name) => join(folder, name)).filter((file) => statSync(file).isFile());
    assert.ok(files.some((file) => file.endsWith("ui-state.json")), files.join(", "));
    for (const file of files) assert.equal(readFileSync(file).includes(key), false, file);
    await ui.click(By.css(`[role=dialog] button[aria-label=${JSON.stringify(ui.text("关闭", "Close"))}]`));
  });

  step("picks the channel's model for the open conversation", async () => {
    // The conversation was shown before the default changed, so it kept its own selection.
    await ui.click(ui.byText("对话", "Conversation"));
    const select = await located(driver, By.xpath(
      `//label[starts-with(normalize-space(.), ${JSON.stringify(ui.text("本会话模型", "Model of this conversation"))})]//select`));
    await driver.wait(async () => (await select.getAttribute("value")) === "hosted/hosted", WAIT_MS, "the conversation's selection is not shown");
    await select.findElement(By.css(`option[value="${channelId}/loop-model"]`)).click();
    await driver.wait(async () => (await select.getAttribute("value")) === `${channelId}/loop-model`, WAIT_MS, "the choice was not stored");
    assert.equal(await driver.executeScript("return document.querySelector('.conversation-model [role=alert]');"), null);
    await screenshot(driver, "42-conversation-model");
  });

  step("asks in the conversation: the question stays and the channel's answer is kept", async (t) => {
    if (codexCannotRun()) return t.skip(codexCannotRun());
    const question = "Where is the loopback?";
    const reply = "The loopback is 127.0.0.1.";
    await askWith(window, provider, question, reply, 3);
    await located(driver, By.xpath(`//li[@data-role="user"][normalize-space(.)=${JSON.stringify(question)}]`));
    await screenshot(driver, "42a-turn-asked");
    // The turn ends: its live entry gives way to a kept assistant message.
    await driver.wait(
      () => driver.executeScript("return !document.querySelector('[data-live]') && !!document.querySelector('li[data-role=assistant]');"),
      3 * WAIT_MS,
      "the turn did not end",
      500,
    );
    await screenshot(driver, "42b-turn-ended");
    const [kept, error] = await driver.executeScript(
      "const e = document.querySelector('li[data-role=assistant]'); return [e.querySelector('.conversation-text').textContent, e.querySelector('[role=alert]')?.textContent ?? null];");
    assert.equal(error, null);
    assert.equal(kept, reply);
    // The model was asked through the channel, with its key and the question.
    const asked = await provider.bodies("POST /v1/responses");
    assert.ok(asked.length >= 1, "the provider was not asked");
    assert.ok(asked.at(-1).includes(question), "the question did not reach the provider");
    assert.ok((await provider.keys()).slice(1).every((sent) => sent === `Bearer ${key}`));
    await ui.click(ui.byText("模型", "Models"));
  });

  step("removes the channel, and no key is left in the Secret Service", async () => {
    await ui.click(By.css(".channel-list [data-channel-id] button:last-of-type"));
    await ui.click(ui.byText("确认移除", "Remove it"));
    await driver.wait(async () => (await channelIds()).length === 0, WAIT_MS, "the channel is still listed", 200);
    const found = storedKeys();
    assert.doesNotMatch(found.stdout + found.stderr, /Tellan-AI-channels/);
    await screenshot(driver, "43-channel-removed");
  });
});

describe("signed in: a model channel whose provider fails: each failure names its cause in the window's language, the question stays and the next message is answered; Stop ends a wait marked stopped", {
  skip: (!program && "TELLAN_DESKTOP_PROGRAM is not set") || codexCannotRun(),
}, () => {
  const step = scenarioSteps();
  const key = "sk-window-fail-key";
  let provider;
  let window;
  let driver;
  let ui;

  before(async () => {
    window = await signedInWindow(program);
    ({ driver, ui } = window);
    provider = window.identity;
  });

  after(async () => {
    // A held answer goes, whatever the steps did.
    await provider?.clear();
    await window?.close();
  });

  const entries = () => conversationEntries(driver);
  const ask = (question) => askInConversation(window, question);
  // The last two entries once the turn has ended: the question and what answered it.
  const turnEnded = async () => {
    let shown = [];
    await driver.wait(async () => {
      shown = await entries();
      return !shown.some((e) => e.live) && shown.at(-1)?.role === "assistant";
    }, 3 * WAIT_MS, "the turn did not end", 300);
    return shown.slice(-2);
  };
  const answered = async (question) => {
    await provider.response({ text: `Answered: ${question}` });
    await ask(question);
    assert.deepEqual(await turnEnded(), [
      { role: "user", live: false, text: question, error: null },
      { role: "assistant", live: false, text: `Answered: ${question}`, error: null },
    ]);
    assert.ok((await provider.bodies("POST /v1/responses")).at(-1).includes(question), "the next question did not reach the provider");
  };

  step("signs in, saves a channel on the loopback provider and picks its model for the conversation", async () => {
    await signIn(window, "44-workspace");
    await ui.click(ui.byText("模型", "Models"));
    await ui.click(ui.byText("添加渠道", "Add a channel"));
    await saveLoopbackChannel(window, provider, key);
    let id = null;
    await driver.wait(async () => (id = await driver.executeScript(
      "return document.querySelector('.channel-list [data-channel-id]')?.dataset.channelId ?? null;")) !== null, WAIT_MS, "the saved channel is not listed", 200);
    await ui.click(ui.byText("对话", "Conversation"));
    const select = await located(driver, By.xpath(
      `//label[starts-with(normalize-space(.), ${JSON.stringify(ui.text("本会话模型", "Model of this conversation"))})]//select`));
    await select.findElement(By.css(`option[value="${id}/loop-model"]`)).click();
    await driver.wait(async () => (await select.getAttribute("value")) === `${id}/loop-model`, WAIT_MS, "the choice was not stored");
  });

  const failures = [
    ["a wrong key (401)", { status: 401, body: JSON.stringify({ error: { message: `Incorrect API key provided: ${key}`, code: "invalid_api_key" } }) },
      "AI_KEY_REJECTED", "服务拒绝认证，请检查此渠道的 API 密钥和访问权限", "The service refused the sign-in; check this channel's API key and access rights."],
    ["a limit (429 with Retry-After)", { status: 429, headers: { "Retry-After": "30" }, body: JSON.stringify({ error: { message: "Rate limit reached", code: "rate_limit_exceeded" } }) },
      "AI_PROVIDER_LIMIT", "服务方限流或额度不足，请检查该渠道账户", "The provider limited the requests or the quota is used up; check the channel's account."],
    ["a server error (500)", { status: 500, body: JSON.stringify({ error: { message: "internal failure" } }) },
      "PROVIDER_HTTP_ERROR", "模型服务返回 HTTP 500，请核对配置", "The model service answered HTTP 500; check the channel's settings."],
    ["a model the provider does not know (404)", { status: 404, body: JSON.stringify({ error: { message: "The model `loop-model` does not exist", code: "model_not_found" } }) },
      "AI_ENDPOINT_NOT_FOUND", "接口不存在，请检查基础地址和接口类型", "No such interface; check the base address and the interface type."],
  ];
  for (const [name, script, code, zh, en] of failures)
    step(`${name}: the turn ends with the cause, the key unshown, and the next message is answered`, async () => {
      const question = `What fails with ${name}?`;
      await provider.response(script);
      await ask(question);
      const [asked, failed] = await turnEnded();
      assert.deepEqual(asked, { role: "user", live: false, text: question, error: null });
      assert.deepEqual(failed, { role: "assistant", live: false, text: "", error: `${ui.text(zh, en)} (${code})` });
      await screenshot(driver, `45-${code.toLowerCase()}`);
      await answered(`And after ${name}?`);
    });

  step("a stream cut in the middle of the answer keeps the part that came, with its cause, and the next message is answered", async () => {
    // Four events: the response opened, its message, and the first two of four pieces.
    await provider.response({ text: "A partial answer never finished.", deltas: 4, cutAfter: 4 });
    await ask("Tell me a long story.");
    const [, failed] = await turnEnded();
    assert.deepEqual(failed, { role: "assistant", live: false, text: "A partial answer",
      error: `${ui.text("模型服务暂不可用，请核对连接、接口类型和模型配置", "The model service is not available; check the connection, interface type and model settings.")} (PROVIDER_UNAVAILABLE)` });
    await answered("And after the cut?");
  });

  step("Stop pressed while the provider has not answered ends the turn marked stopped, and the next message is answered", async () => {
    await provider.response({ hold: true });
    await ask("Will you ever answer?");
    await driver.wait(async () => (await entries()).at(-1)?.text === ui.text("等待模型回复…", "Waiting for the model…"), WAIT_MS, "the wait is not shown", 200);
    await screenshot(driver, "46-waiting");
    await ui.click(ui.byText("停止", "Stop"));
    const [asked, stopped] = await turnEnded();
    assert.deepEqual(asked, { role: "user", live: false, text: "Will you ever answer?", error: null });
    assert.deepEqual(stopped, { role: "assistant", live: false, text: "", error: `${ui.text("已停止", "Stopped")} (CODEX_STOPPED)` });
    await screenshot(driver, "47-stopped");
    await provider.release();
    await answered("And after the stop?");
  });

  step("read again in the other language, every kept failure names its cause in that language", async () => {
    const other = ui.english ? "zh-CN" : "en";
    await chooseWindowLanguage(window, other);
    const cut = ["PROVIDER_UNAVAILABLE", "模型服务暂不可用，请核对连接、接口类型和模型配置", "The model service is not available; check the connection, interface type and model settings."];
    const stopped = ["CODEX_STOPPED", "已停止", "Stopped"];
    const shown = (await entries()).filter((e) => e.error !== null).map((e) => e.error);
    assert.deepEqual(shown, [...failures.map(([, , ...texts]) => texts), cut, stopped].map(([code, zh, en]) => `${ui.text(zh, en)} (${code})`));
    await screenshot(driver, "47a-failures-read-again");
  });

  step("the channel editor's model list says why an address is refused and what an online one needs", async () => {
    await ui.click(ui.byText("模型", "Models"));
    await ui.click(ui.byText("添加渠道", "Add a channel"));
    await ui.fill(ui.input("API 基础地址", "API base URL"), "http://models.turnfail.invalid/v1");
    await ui.fill(ui.input("API 密钥", "API key"), key);
    await ui.click(ui.byText("读取模型列表", "Read model list"));
    const alert = await located(driver, By.css(".channel-editor [role=alert]"));
    assert.equal(await alert.getText(),
      `${ui.text("在线服务使用 HTTPS；本机服务可使用 HTTP", "Online services use HTTPS; only a service on this computer may use HTTP.")} (AI_CHANNEL_URL)`);
    await screenshot(driver, "48-probe-refused");
  });

  step("keeps the key out of every file of the home", () => {
    // A file the program removes while it is read is no file of the home.
    const holds = (file) => {
      try {
        return statSync(file).isFile() ? readFileSync(file).includes(key) : null;
      } catch {
        return null;
      }
    };
    const files = readdirSync(window.home, { recursive: true }).map((name) => join(window.home, name));
    assert.ok(files.some((file) => holds(file) === false), "no file of the home could be read");
    assert.deepEqual(files.filter((file) => holds(file) === true), []);
  });
});

// The reference MCP server of the npm SDK, run by Node.js over stdio.
const EVERYTHING_PEERS = new URL("../../src/mcp_client/tests/peers", import.meta.url).pathname;
const EVERYTHING_SERVER = new URL("../../src/mcp_client/tests/peers/node_modules/@modelcontextprotocol/server-everything/dist/index.js", import.meta.url).pathname;

// A ring of `n` points around a centre, closed, as a GeoJSON polygon feature.
function ringFeature([lon, lat], radius, n, name) {
  const ring = Array.from({ length: n }, (_, i) => [
    Number((lon + radius * Math.cos((2 * Math.PI * i) / n)).toFixed(6)),
    Number((lat + radius * Math.sin((2 * Math.PI * i) / n)).toFixed(6)),
  ]);
  return { type: "Feature", properties: { name }, geometry: { type: "Polygon", coordinates: [[...ring, ring[0]]] } };
}

describe("signed in: a whole agent turn with the map, a native tool and an approved command; a reload mid-turn; a killed host; a column that follows what arrives at its end", {
  skip: (!program && "TELLAN_DESKTOP_PROGRAM is not set") || codexCannotRun(),
}, () => {
  const step = scenarioSteps();
  let window;
  let driver;
  let ui;
  let gateway;
  let slowConnector;
  const FIELD = ringFeature([116.39, 39.91], 0.02, 6, "Loop field");
  const OUTLINE = ringFeature([116.39, 39.91], 0.05, 200, "Outline");
  // The agent layer's default stroke, drawn over the basemap.
  const STROKE = [51, 153, 204];

  before(async () => {
    window = await signedInWindow(program);
    ({ driver, ui } = window);
    gateway = window.identity;
  });

  // The connector's secret is kept in the run's one keyring: it goes, whatever the steps did.
  const SLOW_ITEM = "//ul[@class='connector-list']/li[strong[normalize-space(.)='Slow']]";
  const removeSlow = async () => {
    await ui.click(ui.byText("技能与连接器", "Skills and connectors"));
    await ui.click(By.xpath(`${SLOW_ITEM}//button[normalize-space(.)=${JSON.stringify(ui.text("移除", "Remove"))}]`));
    await ui.click(ui.byText("确认移除", "Remove it"));
    // Counted in the page: a lookup through the driver can meet the list while it is replaced.
    const listed = () => driver.executeScript(
      `return document.evaluate(${JSON.stringify(SLOW_ITEM)}, document, null, XPathResult.ORDERED_NODE_SNAPSHOT_TYPE, null).snapshotLength;`);
    await driver.wait(async () => (await listed()) === 0, WAIT_MS, "the connector is still listed", 200);
    slowConnector = undefined;
  };

  after(async () => {
    if (slowConnector) await removeSlow().catch(() => undefined);
    await window?.close();
  });

  // The conversation's entries as shown: role, text, the error shown and whether it is live.
  const entries = () => driver.executeScript(`return [...document.querySelectorAll('.conversation-messages > li')].map((e) => ({
    role: e.dataset.role, id: e.dataset.messageId ?? null, live: e.dataset.live === 'true',
    text: e.querySelector('.conversation-text')?.textContent ?? '', error: e.querySelector('[role=alert]')?.textContent ?? null }));`);
  const liveText = async () => (await entries()).find((e) => e.live)?.text ?? null;
  const ended = async () => {
    const shown = await entries();
    return !shown.some((e) => e.live) && shown.at(-1)?.role === "assistant";
  };
  const ask = (question) => askInConversation(window, question);

  step("signs in through the browser and shows the workspace", () => signIn(window, "70-workspace"));

  step("adds a local MCP server whose tool answers after 10 s", async () => {
    await ui.click(ui.byText("技能与连接器", "Skills and connectors"));
    await ui.fill(ui.input("名称", "Name"), "Slow");
    await ui.fill(ui.input("本机程序", "Local program"), "node");
    await ui.fill(By.xpath(`//label[starts-with(normalize-space(.), ${JSON.stringify(ui.text("参数（每行一个）", "Arguments (one per line)"))})]//textarea`), EVERYTHING_SERVER);
    await ui.click(ui.byText("添加本机 MCP", "Add local MCP"));
    slowConnector = await (await located(driver, By.xpath(SLOW_ITEM))).getAttribute("data-connector-id");
    await ui.click(By.xpath(`${SLOW_ITEM}//button[normalize-space(.)=${JSON.stringify(ui.text("启用", "Enable"))}]`));
    await located(driver, By.xpath(`${SLOW_ITEM}//button[normalize-space(.)=${JSON.stringify(ui.text("停用", "Disable"))}]`));
    await ui.click(ui.byText("对话", "Conversation"));
  });

  // What the tasks panel says of the area: the conversation's range it is saved as, once saved,
  // else the name the next message saves it under.
  const rangeNote = () => driver.executeScript(`const note = document.querySelector("[data-testid=area-range]");
    return note && { id: note.dataset.rangeId ?? null, text: note.textContent };`);
  const savedAs = (name) => ui.text(`已保存为本会话的范围“${name}”：智能体使用本会话已保存的范围。`,
    `Saved as this conversation's range “${name}”: the agent uses the conversation's saved ranges.`);
  const atMessage = (name) => ui.text(`尚未保存为本会话的范围：发送下一条消息时保存为“${name}”，智能体使用本会话已保存的范围。`,
    `Not yet a range of this conversation: it is saved as “${name}” when you send your next message, and the agent uses the conversation's saved ranges.`);
  const noteSaying = async (text, saved = true) => {
    let note = null;
    await driver.wait(async () => (note = await rangeNote())?.text === text && (note.id !== null) === saved, WAIT_MS,
      () => `the area's note is not ${JSON.stringify(text)}: ${JSON.stringify(note)}`, 200);
    return note.id;
  };
  const savedRanges = () => driver.executeScript(`return [...document.querySelectorAll(arguments[0])].map((b) => b.textContent);`,
    `ul.range-list[aria-label=${JSON.stringify(ui.text("已保存的范围", "Saved ranges"))}] > li > button:first-of-type`);
  // The list takes the ranges once the page has read them back after a save.
  const rangesListed = async (expected) => {
    let seen;
    await driver.wait(async () => JSON.stringify((seen = await savedRanges())) === JSON.stringify(expected), WAIT_MS).catch(() => {});
    assert.deepEqual(seen, expected);
  };
  const rangeName = () => By.css(`input[aria-label=${JSON.stringify(ui.text("范围名称", "Range name"))}]`);
  const nameShown = async () => (await located(driver, rangeName())).getAttribute("value");
  const drawing = () => countOf(driver, By.css("[data-testid=draw-hint]"));
  const areaBounds = async () => (await located(driver, By.css("[data-testid=area-bounds]"))).getText();
  // The ranges the model was told of last, from the latest output of `boundaries_list` the
  // conversation's history carries.
  const listedToModel = async () => {
    const outputs = await toolOutputs(gateway);
    const listed = outputs.map((output) => { try { return JSON.parse(output).boundaries; } catch { return undefined; } })
      .filter(Array.isArray);
    assert.ok(listed.length > 0, JSON.stringify(outputs).slice(0, 2000));
    return listed.at(-1);
  };

  let drawnRange;
  step("a rectangle drawn before the first message is no range yet, however often it is drawn: the message saves it", async () => {
    await drawRectangle(window, 40, 30);
    await noteSaying(atMessage(ui.text("范围 1", "Area 1")), false);
    drawnRange = { bounds: await areaBounds() };
    assert.equal(await nameShown(), "");
    assert.deepEqual(await savedRanges(), []);
    await screenshot(driver, "70a-drawn-range");
    // The same rectangle again, the map where it was.
    await drawRectangle(window, 40, 30);
    await driver.wait(async () => (await drawing()) === 0, WAIT_MS, "the second drawing did not end", 200);
    await noteSaying(atMessage(ui.text("范围 1", "Area 1")), false);
    assert.equal(await areaBounds(), drawnRange.bounds);
    assert.deepEqual(await savedRanges(), []);
  });

  let firstRun;
  step("asks: the model lists its tools, reads the range, draws on the map, waits on a slow server, runs a command the user approves, and answers", async () => {
    const mapTool = (toolName, args) => ({ name: "mcp_call", arguments: { connectorId: "builtin-openlayers-mcp", toolName, arguments: args } });
    for (const script of [
      { toolCalls: [{ name: "extensions_list", arguments: {} }] },
      { toolCalls: [{ name: "boundaries_list", arguments: {} }] },
      { toolCalls: [mapTool("map_features_add", { geojson: OUTLINE, fit: true })] },
      { toolCalls: [mapTool("map_features_get", {})] },
      // Longer than the page waits for events before it reconnects: the call in hand is not claimed again.
      { toolCalls: [{ name: "mcp_call", arguments: { connectorId: slowConnector, toolName: "trigger-long-running-operation",
        arguments: { duration: 10, steps: 2 } } }] },
      { toolCalls: [{ name: "exec_command", arguments: { cmd: "echo approved-in-the-window", sandbox_permissions: "require_escalated",
        justification: "The window test asks for it" } }] },
      { deltas: ["Your field ", "is outlined ", "on the map."] },
    ]) await gateway.generation(script);
    await screenshot(driver, "72a-before-turn");
    const strokeBefore = pixelsOf("72a-before-turn", STROKE);
    await ask("Outline my field on the map.");

    // The command waits for the user: shown in the window, answered by the click.
    const request = await located(driver, By.css(".conversation-request"));
    assert.match(await request.getText(), /approved-in-the-window/);
    // The model's justification is shown as the model's words.
    const reason = await request.findElement(By.css('[data-source="model"]'));
    assert.equal(await reason.getText(), `${ui.text("模型给出的理由：", "The model's reason:")} The window test asks for it`);
    await screenshot(driver, "72b-approval-asked");
    await ui.click(ui.byText("允许", "Approve"));

    await driver.wait(ended, 3 * WAIT_MS, "the turn did not end", 500);
    await screenshot(driver, "72c-turn-answered");
    const last = (await entries()).at(-1);
    assert.deepEqual({ text: last.text, error: last.error }, { text: "Your field is outlined on the map.", error: null });
    firstRun = last.id;
    // The map moved to the outline and draws it.
    assert.ok(pixelsOf("72c-turn-answered", STROKE) > strokeBefore + 200, "the outline is not drawn");

    const outputs = await toolOutputs(gateway);
    assert.equal(outputs.length, 6, JSON.stringify(outputs).slice(0, 2000));
    const [catalogue, saved, drawn, features, slow, echoed] = outputs;
    // The page's map server is offered beside the program's catalogue.
    assert.match(catalogue, /builtin-openlayers-mcp/);
    assert.match(catalogue, /map_features_add/);
    // The native tool read the area the map showed at the message, saved then as the conversation's
    // one range, with its extent; the tasks panel says so.
    const listed = JSON.parse(saved).boundaries;
    assert.deepEqual(listed.map((b) => b.name), [ui.text("范围 1", "Area 1")], saved);
    drawnRange.id = await noteSaying(savedAs(ui.text("范围 1", "Area 1")));
    assert.equal(listed[0].boundaryId, drawnRange.id);
    await rangesListed([ui.text("范围 1", "Area 1")]);
    // The page shows the extent at four decimals.
    const shown = drawnRange.bounds.split(", ").map(Number);
    assert.ok(listed[0].bounds.every((n, i) => Math.abs(n - shown[i]) <= 1e-4), `${listed[0].bounds} is not ${drawnRange.bounds}`);
    assert.equal(listed[0].polygonCount, 1);
    // Its polygon, as the program keeps it for the plans that name the range: the rectangle's corners.
    const stored = await pageInvoke(driver, "boundaries_get", { conversationId: await openConversationId(driver), boundaryId: drawnRange.id });
    const [west, south, east, north] = listed[0].bounds;
    assert.deepEqual(stored.value?.geometry?.polygons, [[[[west, south], [east, south], [east, north], [west, north], [west, south]]]], JSON.stringify(stored));
    assert.match(drawn, /\\?"added\\?":1/);
    // 201 coordinate tuples: stored by the program, its stored form given in their place.
    assert.match(features, /\\?"bulkData\\?":true/);
    assert.ok(!features.includes(String(OUTLINE.geometry.coordinates[0][100][0])), features.slice(0, 500));
    assert.match(slow, /Long running operation completed/);
    assert.match(echoed, /approved-in-the-window/);
  });

  step("the run-stream store holds the turn's events in order", async () => {
    const replay = await driver.executeAsyncScript(`
      const done = arguments[arguments.length - 1];
      const ipc = window.__TELLAN_IPC__;
      const channel = new ipc.Channel();
      const events = [];
      let answer = null;
      const check = () => {
        if (answer && events.some((e) => e.type === "event" && e.method === "turn/completed")) done({ answer, events });
      };
      channel.onmessage = (event) => { events.push(event); check(); };
      ipc.invoke("codex_run_reconnect", { runId: arguments[0], conversationId: arguments[1], afterSequence: 0, events: channel })
        .then((a) => { answer = a; check(); }, (e) => done({ error: e }));`, firstRun, await driver.executeScript(
      "return document.querySelector('.conversation').dataset.conversationId;"));
    assert.equal(replay.error, undefined, JSON.stringify(replay.error));
    assert.equal(replay.answer.status, "completed");
    const numbers = replay.events.map((e) => e.sequence);
    assert.deepEqual(numbers, numbers.map((_, i) => i + 1));
    const order = replay.events.filter((e) => e.type === "tool" || e.type === "request")
      .map((e) => (e.type === "tool" ? e.tool === "mcp_call" ? e.arguments.toolName : e.tool : e.method));
    assert.deepEqual(order, ["extensions_list", "boundaries_list", "map_features_add", "map_features_get",
      "trigger-long-running-operation", "item/commandExecution/requestApproval"]);
  });

  step("the agent's ask_user questions are answered in the conversation and reach the model as the user gave them", async () => {
    const questions = [{ id: "crs", header: "CRS", question: "Which output CRS?",
      options: [{ label: "EPSG:4326", description: "WGS 84" }, { label: "EPSG:3857", description: "Web Mercator" }] }];
    for (const script of [
      { toolCalls: [{ name: "boundaries_list", arguments: {} }] },
      { toolCalls: [{ name: "ask_user", arguments: { questions } }] },
      { deltas: ["Exporting in ", "EPSG:4490."] },
    ]) await gateway.generation(script);
    await ask("Export my field.");
    const card = await located(driver, By.css("[data-tool=ask_user] .conversation-question"));
    assert.match(await card.getText(), /Which output CRS\?/);
    await screenshot(driver, "72d-ask-user");
    const own = await card.findElement(By.css("[data-question-id=crs] input[type=text]"));
    await own.sendKeys("EPSG:4490");
    await ui.click(By.xpath(`//*[@data-tool="ask_user"]//button[normalize-space(.)=${JSON.stringify(ui.text("提交", "Submit"))}]`));
    await driver.wait(ended, 3 * WAIT_MS, "the turn did not end", 500);
    const last = (await entries()).at(-1);
    assert.deepEqual({ text: last.text, error: last.error }, { text: "Exporting in EPSG:4490.", error: null });
    const answered = (await toolOutputs(gateway)).at(-1);
    assert.deepEqual(JSON.parse(answered).answers, [{ id: "crs", answer: "EPSG:4490" }]);
    assert.equal(JSON.parse(answered).answeredBy, "user");
    // A second message with the same area: still the one range.
    assert.deepEqual((await listedToModel()).map((b) => [b.name, b.boundaryId]), [[ui.text("范围 1", "Area 1"), drawnRange.id]]);
  });

  step("a reload mid-answer resumes the answer without gap or repeat", async () => {
    await gateway.generation({ deltas: ["Before the reload, ", "after it."], holdAfter: 1 });
    await ask("Say it in two halves.");
    await driver.wait(async () => (await liveText()) === "Before the reload,", 3 * WAIT_MS, "the first half was not shown", 200);
    await driver.navigate().refresh();
    await startupGone(driver);
    // The resumed turn shows the stored half again, once.
    await driver.wait(async () => (await liveText()) === "Before the reload,", WAIT_MS, "the resumed turn did not show the first half", 200);
    await screenshot(driver, "73a-reloaded-mid-turn");
    await gateway.release();
    await driver.wait(ended, 3 * WAIT_MS, "the resumed turn did not end", 500);
    const last = (await entries()).at(-1);
    assert.deepEqual({ text: last.text, error: last.error }, { text: "Before the reload, after it.", error: null });
    assert.equal((await entries()).filter((e) => e.text === "Say it in two halves.").length, 1);
    await screenshot(driver, "73b-resumed-turn-answered");
  });

  step("a host killed mid-answer ends the turn with the program's error, the partial answer kept", async () => {
    await gateway.generation({ deltas: ["A partial answer", " never finished."], holdAfter: 1 });
    await ask("Start, then lose the host.");
    await driver.wait(async () => (await liveText()) === "A partial answer", 3 * WAIT_MS, "the partial answer was not shown", 200);
    // Node running the host script (beneath the program's keeper of descendants, which names it too).
    const hosts = descendantsRunning(window.driverPid, "codex-host.mjs")
      .filter((pid) => !readFileSync(`/proc/${pid}/cmdline`, "utf8").split("\0")[0].endsWith("tellan-codex-reaper"));
    assert.equal(hosts.length, 1, `agent hosts: ${hosts}`);
    process.kill(hosts[0], "SIGKILL");
    await driver.wait(ended, 3 * WAIT_MS, "the turn did not end", 500);
    await screenshot(driver, "74-host-killed");
    const last = (await entries()).at(-1);
    assert.deepEqual({ text: last.text, error: last.error },
      { text: "A partial answer", error: `${ui.text("智能体对话失败。", "The agent's conversation failed.")} (CODEX_TURN_FAILED)` });
    await gateway.release();
  });

  // A turn whose model lists the conversation's ranges and answers.
  const askForRanges = async (question) => {
    for (const script of [{ toolCalls: [{ name: "boundaries_list", arguments: {} }] }, { deltas: ["Listed."] }]) await gateway.generation(script);
    await ask(question);
    await driver.wait(ended, 3 * WAIT_MS, "the turn did not end", 500);
    const last = (await entries()).at(-1);
    assert.deepEqual({ text: last.text, error: last.error }, { text: "Listed.", error: null });
    return listedToModel();
  };

  step("a new conversation: the area still on the map is saved there at its first message, its name field its own", async () => {
    const first = await openConversationId(driver);
    await ui.click(ui.byText("新会话", "New conversation"));
    await driver.wait(async () => ![null, first].includes(await openConversationId(driver)), WAIT_MS, "no new conversation");
    // The rectangle, as the range the reload brought back holds it: both read at four decimals.
    const shown = drawnRange.bounds.split(", ").map(Number);
    const near = (bounds) => bounds.every((n, i) => Math.abs(n - shown[i]) < 2e-4);
    assert.ok(near((await areaBounds()).split(", ").map(Number)), `${await areaBounds()} is not ${drawnRange.bounds}`);
    await noteSaying(atMessage(ui.text("范围 1", "Area 1")), false);
    assert.equal(await nameShown(), "");
    const listed = await askForRanges("Which ranges do I have here?");
    assert.deepEqual(listed.map((b) => b.name), [ui.text("范围 1", "Area 1")], JSON.stringify(listed));
    const id = await noteSaying(savedAs(ui.text("范围 1", "Area 1")));
    assert.equal(listed[0].boundaryId, id);
    assert.notEqual(id, drawnRange.id);
    assert.ok(near(listed[0].bounds), `${listed[0].bounds} is not ${drawnRange.bounds}`);
    // The first conversation keeps its one range.
    const kept = await pageInvoke(driver, "boundaries_list", { conversationId: first });
    assert.deepEqual(kept.value?.map((b) => [b.name, b.boundaryId]), [[ui.text("范围 1", "Area 1"), drawnRange.id]], JSON.stringify(kept));
  });

  step("an import named before the message is one range under the name given", async () => {
    const file = join(window.home, "loop-field.geojson");
    writeFileSync(file, JSON.stringify({ type: "FeatureCollection", features: [FIELD] }));
    await (await located(driver, By.css("[data-testid=geojson-input]"))).sendKeys(file);
    await noteSaying(atMessage("loop-field"), false);
    assert.equal(await nameShown(), "loop-field");
    await ui.fill(rangeName(), "Loop field");
    await noteSaying(atMessage("Loop field"), false);
    assert.deepEqual(await savedRanges(), [ui.text("范围 1", "Area 1")]);
    await screenshot(driver, "71a-range-named");
    const listed = await askForRanges("And now?");
    assert.deepEqual(listed.map((b) => b.name), [ui.text("范围 1", "Area 1"), "Loop field"], JSON.stringify(listed));
    assert.equal(listed[1].boundaryId, await noteSaying(savedAs("Loop field")));
    assert.equal(await nameShown(), "Loop field");
    await rangesListed([ui.text("范围 1", "Area 1"), "Loop field"]);
    await screenshot(driver, "71b-range-saved");
  });

  step("removes the slow server, and its secret with it", async () => {
    await removeSlow();
    const found = spawnSync("secret-tool", ["search", "--all", "target", "Tellan-private-MCP"], { encoding: "utf8" });
    assert.doesNotMatch(found.stdout, /Tellan-private-MCP/);
  });

  // The conversation's column and its latest entry as the window shows them; the composer's
  // foot lies over the column's lower edge.
  const columnPlace = () => driver.executeScript(`const c = document.querySelector('.workspace-sidebar');
    const box = c.getBoundingClientRect();
    const last = [...document.querySelectorAll('.conversation-messages > li')].at(-1).getBoundingClientRect();
    const foot = document.querySelector('.conversation-foot').getBoundingClientRect();
    return { top: c.scrollTop, end: c.scrollHeight - c.clientHeight, lastTop: last.top, lastBottom: last.bottom, boxTop: box.top, footTop: foot.top };`);
  // Where the column stands once it has stopped moving: the same on two readings.
  const settledPlace = async () => {
    let before = null;
    let now = null;
    await driver.wait(async () => {
      [before, now] = [now, await columnPlace()];
      return before !== null && before.top === now.top && before.end === now.end;
    }, WAIT_MS, "the column never stood still", 250);
    return now;
  };
  // The wheel turned over the conversation, as a user reads up and down. WebKitWebDriver takes
  // a scroll's delta from the one before in the session: its input state is released first.
  const wheel = async (deltaY) => {
    await driver.actions().clear();
    await driver.actions().scroll(0, 0, 0, deltaY, await located(driver, By.css(".workspace-sidebar"))).perform();
    return settledPlace();
  };
  // Sent with the pointer on Send, the column left where the user has it.
  const sendWhereItStands = async (question) => {
    await ui.fill(By.css(".conversation-composer textarea"), question);
    const send = await located(driver, ui.byText("发送", "Send"));
    await driver.wait(until.elementIsEnabled(send), WAIT_MS, "Send stays disabled");
    await driver.actions().move({ origin: send }).click().perform();
    await located(driver, By.xpath(`//li[@data-role="user"][normalize-space(.)=${JSON.stringify(question)}]`));
  };
  const sentences = (n, count) => ({ deltas: Array.from({ length: count }, (_, i) => `Answer ${n}, sentence ${i + 1}. `) });

  step("at its end the conversation follows the answer that arrives, also once the wheel took it up and back down", async () => {
    await ui.click(ui.byText("对话", "Conversation"));
    for (const n of [1, 2]) {
      await gateway.generation(sentences(n, 100));
      await ask(`Question ${n}`);
      await driver.wait(ended, 3 * WAIT_MS, `answer ${n} did not come`, 500);
    }
    const places = [await settledPlace()];
    assert.ok(places[0].end > 1000, `the conversation does not scroll: ${JSON.stringify(places)}`);
    assert.ok(places[0].end - places[0].top <= 2, `the column did not follow the answers: ${JSON.stringify(places)}`);
    places.push(await wheel(-600));
    assert.ok(places[1].end - places[1].top > 300, `the wheel did not take the column up: ${JSON.stringify(places)}`);
    places.push(await wheel(places[1].end - places[1].top + 2000));
    assert.ok(places[2].end - places[2].top <= 2, `the wheel did not take the column to its end: ${JSON.stringify(places)}`);
    await gateway.generation(sentences(3, 60));
    await sendWhereItStands("Question 3");
    await driver.wait(ended, 3 * WAIT_MS, "answer 3 did not come", 500);
    const place = await settledPlace();
    await screenshot(driver, "75a-followed-to-the-answer");
    assert.ok(place.end - place.top <= 2, `the column stopped short of its end: ${JSON.stringify(place)}`);
    assert.ok(place.lastBottom <= place.footTop + 2 && place.lastBottom > place.boxTop, `the answer's end is out of view: ${JSON.stringify(place)}`);
    assert.ok((await lastAnswer(driver)).text.trim().endsWith("Answer 3, sentence 60."));
  });

  step("scrolled up, the conversation stays where the user left it while the answer arrives", async () => {
    const left = await wheel(-500);
    assert.ok(left.end - left.top > 300 && left.top > 0, `the wheel did not take the column up: ${JSON.stringify(left)}`);
    await gateway.generation(sentences(4, 60));
    await sendWhereItStands("Question 4");
    await driver.wait(ended, 3 * WAIT_MS, "answer 4 did not come", 500);
    const place = await settledPlace();
    await screenshot(driver, "75b-left-where-scrolled");
    assert.ok(Math.abs(place.top - left.top) <= 1 && place.end > left.end, `the column moved: ${JSON.stringify({ left, place })}`);
  });
});

describe("signed in: a turn asks the user through a connector Codex hosts: a write approved, a form with a password, a page in the browser, a declined form", {
  skip: (!program && "TELLAN_DESKTOP_PROGRAM is not set") || codexCannotRun(),
}, () => {
  const step = scenarioSteps();
  let window;
  let driver;
  let ui;
  let gateway;
  let archive;
  let namespace;
  // Never to be found on the program's disk.
  const PASSWORD = "pw-7730-window-secret";

  before(async () => {
    archive = await elicitingServer();
    window = await signedInWindow(program);
    ({ driver, ui } = window);
    gateway = window.identity;
  });
  after(async () => {
    await window?.close();
    await archive?.close();
  });

  const entries = () => conversationEntries(driver);
  const ended = async () => {
    const shown = await entries();
    return !shown.some((e) => e.live) && shown.at(-1)?.role === "assistant";
  };
  const ask = (question) => askInConversation(window, question);
  // The turn's answer once it ended, and the tool output the model was given last.
  const answered = async () => {
    await driver.wait(ended, 3 * WAIT_MS, "the turn did not end", 500);
    const last = (await entries()).at(-1);
    return { text: last.text, error: last.error, output: (await toolOutputs(gateway)).at(-1) };
  };
  const inForm = (form, zh, en) => By.xpath(`//form[contains(@class, '${form}')]//button[normalize-space(.)=${JSON.stringify(ui.text(zh, en))}]`);
  // A server's request as shown: its message, then its form.
  const ELICITATION = By.xpath("//div[@class='conversation-request'][.//form[contains(@class, 'conversation-elicitation')]]");
  const field = (form, title) => By.xpath(`//form[contains(@class, '${form}')]//label[span[normalize-space(.)=${JSON.stringify(title)}]]/input`);

  step("signs in through the browser and shows the workspace", () => signIn(window, "90-workspace"));

  step("adds the eliciting HTTP connector, which Codex hosts for the turns", async () => {
    await ui.click(ui.byText("技能与连接器", "Skills and connectors"));
    await ui.fill(ui.input("名称", "Name"), "Archive");
    await ui.fill(ui.input("服务网址", "Server address"), archive.url);
    await ui.click(ui.byText("添加在线 MCP", "Add online MCP"));
    const item = "//ul[@class='connector-list']/li[strong[normalize-space(.)='Archive']]";
    const id = await (await located(driver, By.xpath(item))).getAttribute("data-connector-id");
    namespace = `mcp__tellan_${id.replaceAll("-", "_")}`;
    await ui.click(By.xpath(`${item}//button[normalize-space(.)=${JSON.stringify(ui.text("启用", "Enable"))}]`));
    await located(driver, By.xpath(`${item}//button[normalize-space(.)=${JSON.stringify(ui.text("停用", "Disable"))}]`));
    await ui.click(ui.byText("对话", "Conversation"));
  });

  step("a write of the connector waits for the user's approval, asked as the server's request; approved, it runs", async () => {
    await gateway.generation({ toolCalls: [{ namespace, name: "save_note", arguments: { text: "north plot" } }] });
    await gateway.generation({ deltas: ["Saved ", "the note."] });
    await ask("Note the north plot in the archive.");
    assert.match(await (await located(driver, ELICITATION)).getText(), /save_note/);
    assert.deepEqual((await archive.seen()).notes, []);
    await screenshot(driver, "91-write-approval-asked");
    await ui.click(inForm("conversation-elicitation", "提交", "Submit"));
    const { text, error, output } = await answered();
    assert.deepEqual({ text, error }, { text: "Saved the note.", error: null });
    assert.match(output, /saved/);
    assert.deepEqual((await archive.seen()).notes, ["north plot"]);
  });

  // Codex hands the form on without the password's "writeOnly" mark (and refuses a "password"
  // format), so the field is shown as text; its answer still stays off the disk.
  step("the connector's form: the server gets both answers, the model the password's length only", async () => {
    await gateway.generation({ toolCalls: [{ namespace, name: "sign_in", arguments: {} }] });
    await gateway.generation({ deltas: ["Signed in."] });
    await ask("Sign me in to the archive.");
    assert.match(await (await located(driver, ELICITATION)).getText(), /Sign in to the survey archive/);
    await ui.fill(field("conversation-elicitation", "User"), "ann");
    await ui.fill(field("conversation-elicitation", "Password"), PASSWORD);
    await screenshot(driver, "92-connector-form");
    await ui.click(inForm("conversation-elicitation", "提交", "Submit"));
    const { text, error, output } = await answered();
    assert.deepEqual({ text, error }, { text: "Signed in.", error: null });
    assert.match(output, /\\?"user\\?":\\?"ann\\?"/);
    assert.match(output, new RegExp(`passwordLength\\\\?":${PASSWORD.length}`));
    const { replies } = await archive.seen();
    assert.deepEqual(replies.at(-1), { tool: "sign_in", action: "accept", content: { user: "ann", password: PASSWORD } });
  });

  step("the connector's page: done only once opened in the browser, which visits it", async () => {
    await gateway.generation({ toolCalls: [{ namespace, name: "open_page", arguments: {} }] });
    await gateway.generation({ deltas: ["Terms confirmed."] });
    await ask("Confirm the archive's terms.");
    const asked = await (await located(driver, ELICITATION)).getText();
    assert.match(asked, /Confirm the survey terms/);
    assert.match(asked, /\/page\/elicit-\d+/);
    const done = inForm("conversation-elicitation", "已在浏览器中完成", "Done in the browser");
    assert.equal(await (await located(driver, done)).isEnabled(), false);
    await screenshot(driver, "93-connector-page");
    await ui.click(inForm("conversation-elicitation", "在浏览器中打开", "Open in browser"));
    await driver.wait(async () => (await located(driver, done)).isEnabled(), WAIT_MS, "the page was not opened", 200);
    await ui.click(done);
    const { text, error, output } = await answered();
    assert.deepEqual({ text, error }, { text: "Terms confirmed.", error: null });
    assert.match(output, /\\?"visited\\?":true/);
    const { replies, visits } = await archive.seen();
    assert.equal(replies.at(-1).action, "accept");
    assert.equal(visits.length, 1);
  });

  step("a declined form: the server hears the decline and the turn goes on", async () => {
    await gateway.generation({ toolCalls: [{ namespace, name: "sign_in", arguments: {} }] });
    await gateway.generation({ deltas: ["Not signed in."] });
    await ask("Sign me in again.");
    await located(driver, By.css(".conversation-elicitation"));
    await ui.click(inForm("conversation-elicitation", "拒绝", "Decline"));
    const { text, error, output } = await answered();
    assert.deepEqual({ text, error }, { text: "Not signed in.", error: null });
    assert.match(output, /decline/);
    assert.deepEqual((await archive.seen()).replies.at(-1), { tool: "sign_in", action: "decline", content: null });
  });

  // Codex logs the form's answers into its log database, whatever the log level: the agent host
  // keeps that database in a private folder in memory, linked from Codex's SQLite home.
  const codexLogs = () => readdirSync(join(window.home, "data"), { recursive: true })
    .filter((name) => /^codex-runtime\/db\/[0-9a-f]{32}\/logs_2\.sqlite$/.test(name))
    .map((name) => join(window.home, "data", name));
  const memoryFolders = new Set();

  step("the password is in none of the program's database files or their logs on disk, Codex's own included", async () => {
    // Codex's log is a link into a private folder on a tmpfs, which gets the password once Codex
    // writes its log out (some seconds after the answer).
    const links = codexLogs();
    assert.ok(links.length > 0, "no log database in Codex's SQLite home");
    for (const link of links) {
      assert.ok(lstatSync(link).isSymbolicLink(), link);
      const folder = dirname(readlinkSync(link));
      assert.match(basename(folder), /^tellan-codex-log-/);
      assert.equal(statfsSync(folder).type, 0x01021994, `${folder} is not on a tmpfs`);
      assert.equal(statSync(folder).mode & 0o777, 0o700);
      memoryFolders.add(folder);
    }
    const logged = () => [...memoryFolders].some((folder) => readdirSync(folder).some((name) => readFileSync(join(folder, name)).includes(PASSWORD)));
    await driver.wait(async () => logged(), WAIT_MS, "Codex's log in memory never got the form's answer", 500);

    const data = join(window.home, "data");
    const files = readdirSync(data, { recursive: true })
      .filter((name) => /\.(db|sqlite3?)(-wal|-shm|-journal)?$/.test(name) && lstatSync(join(data, name)).isFile());
    assert.ok(files.some((name) => name.endsWith("-wal")), files.join(", "));
    assert.ok(files.some((name) => /^codex-runtime\/db\/[0-9a-f]{32}\/state_\d+\.sqlite$/.test(name)), files.join(", "));
    const found = [];
    for (const name of files) {
      const bytes = readFileSync(join(data, name));
      if (bytes.includes(PASSWORD)) found.push(name);
    }
    assert.deepEqual(found, []);
    // The run stream is among them, with the turn's events.
    assert.ok(files.some((name) => readFileSync(join(data, name)).includes("Sign in to the survey archive")), files.join(", "));
  });

  step("signs out: the agent hosts end and their memory folders go with them", async () => {
    await ui.click(By.css(".account-menu-button"));
    await ui.click(ui.byText("退出登录", "Sign out"));
    await located(driver, By.css(".sign-in"));
    const left = [...memoryFolders].filter((folder) => existsSync(folder));
    assert.deepEqual(left, []);
  });
});

const updateFixture = process.env.TELLAN_UPDATE_SERVICE_FIXTURE;

// The update channel's loopback service over a folder, once it says where it listens.
async function loopbackChannel(folder) {
  const channel = spawn(updateFixture, [folder], { stdio: ["pipe", "pipe", "inherit"] });
  const service = await new Promise((resolve, reject) => {
    channel.once("error", reject);
    channel.stdout.once("data", (chunk) => resolve(JSON.parse(chunk.toString().split("\n")[0])));
  });
  return { channel, service };
}

describe("signed in: documents and a recording attached to turns, read by the agent; a draft discarded", {
  skip: (!program && "TELLAN_DESKTOP_PROGRAM is not set") || (!updateFixture && "the update fixture is not set") || codexCannotRun(),
}, () => {
  const step = scenarioSteps();
  let window;
  let driver;
  let ui;
  let gateway;
  let speechDir;
  let modelHost;
  const NOTES = "Field notes: the north plot measures 12 hectares.";

  before(async () => {
    // The speech model host on loopback: the generated model whose transcript repeats " tellan",
    // served as the catalogue's "base" model.
    speechDir = mkdtempSync(join(tmpdir(), "tellan-window-speech-"));
    const revision = "a".repeat(40);
    mkdirSync(join(speechDir, "served", revision), { recursive: true });
    const model = join(speechDir, "served", revision, "ggml-base.bin");
    const made = spawnSync("/usr/bin/python3", [new URL("../../src/audio_inputs/tests/make_model.py", import.meta.url).pathname, model, "word"], { encoding: "utf8" });
    assert.equal(made.status, 0, made.stderr);
    const bytes = readFileSync(model);
    const digest = createHash("sha256").update(bytes).digest("hex");
    writeFileSync(join(speechDir, "catalogue.json"), JSON.stringify({ modelRevision: revision, models: [
      { id: "base", filename: "ggml-base.bin", sha256: digest, bytes: bytes.length },
      { id: "tiny", filename: "ggml-tiny.bin", sha256: digest, bytes: bytes.length },
    ] }));
    let service;
    ({ channel: modelHost, service } = await loopbackChannel(join(speechDir, "served")));
    window = await signedInWindow(program, { TELLAN_TEST_SPEECH_CATALOG: join(speechDir, "catalogue.json"),
      TELLAN_TEST_SPEECH_MODEL_HOST: `${service.url}f/`, TELLAN_TEST_UPDATE_CA: service.ca });
    ({ driver, ui } = window);
    gateway = window.identity;
  });
  after(async () => {
    await window?.close();
    modelHost?.stdin.end();
    if (speechDir) rmSync(speechDir, { recursive: true, force: true });
  });

  const attached = () => driver.executeScript(
    "return [...document.querySelectorAll('.composer-attachment-list li')].map((e) => ({ id: e.dataset.attachmentId, name: e.querySelector('.composer-attachment-name').textContent }));");
  const attach = async (name, text) => {
    const file = join(window.home, name);
    writeFileSync(file, text);
    await (await located(driver, By.css("[data-testid=attachment-input]"))).sendKeys(file);
    await driver.wait(async () => (await attached()).some((a) => a.name === name), WAIT_MS, `${name} was not attached`, 200);
    return (await attached()).find((a) => a.name === name).id;
  };

  step("signs in through the browser and shows the workspace", () => signIn(window, "80-workspace"));

  step("a draft document is extracted by the program, shown and discarded", async () => {
    await attach("draft.md", "# Not sent");
    await ui.click(By.css(`button[aria-label=${JSON.stringify(ui.text("移除附件 draft.md", "Remove the attachment draft.md"))}]`));
    await driver.wait(async () => (await attached()).length === 0, WAIT_MS, "the draft was not discarded", 200);
  });

  let locked;
  step("an encrypted PDF asks for its password: a wrong one is told, the right one adds it", async () => {
    const file = join(window.home, "locked.pdf");
    // Made with the packages of the program's own document runtime.
    const made = spawnSync("/usr/bin/python3", ["-c", "import sys\nfrom pypdf import PdfWriter\nw = PdfWriter()\nw.add_blank_page(200, 200)\n" +
      "w.encrypt('pw-123')\nw.write(sys.argv[1])", file],
      { encoding: "utf8", env: { ...process.env, PYTHONPATH: join(program, "..", "document-runtime") } });
    assert.equal(made.status, 0, made.stderr);
    await (await located(driver, By.css("[data-testid=attachment-input]"))).sendKeys(file);
    const prompt = await located(driver, By.css(".composer-password"));
    assert.match(await prompt.getText(), /locked\.pdf/);
    const password = By.css(".composer-password input[type=password]");
    await ui.fill(password, "wrong");
    await ui.click(By.css(".composer-password button[type=submit]"));
    const told = await located(driver, By.css(".composer-password [role=alert]"));
    assert.equal(await told.getText(), `${ui.text("文档密码不正确，请重试", "The document password is wrong; try again.")} (ATTACHMENT_PASSWORD_INCORRECT)`);
    await screenshot(driver, "80a-password-asked");
    await ui.fill(password, "pw-123");
    await ui.click(By.css(".composer-password button[type=submit]"));
    await driver.wait(async () => (await attached()).some((a) => a.name === "locked.pdf"), WAIT_MS, "the encrypted PDF was not added", 200);
    assert.equal((await countOf(driver, By.css(".composer-password"))), 0);
    locked = (await attached()).find((a) => a.name === "locked.pdf").id;
  });

  step("sends a document with a turn; the agent lists and reads it", async () => {
    const id = await attach("field-notes.txt", `${NOTES}\n`);
    await screenshot(driver, "80b-documents-attached");
    for (const script of [
      { toolCalls: [{ name: "attachment_list", arguments: {} }] },
      { toolCalls: [{ name: "attachment_read", arguments: { id } }] },
      { deltas: ["The north plot measures 12 hectares."] },
    ]) await gateway.generation(script);
    await ui.fill(By.css(".conversation-composer textarea"), "How large is the north plot?");
    await ui.click(ui.byText("发送", "Send"));
    await located(driver, By.xpath("//li[@data-role='user'][.//ul[contains(@class, 'conversation-attachments')]/li[normalize-space(.)='field-notes.txt']]"));
    await located(driver, By.xpath("//li[@data-role='user']//ul[contains(@class, 'conversation-attachments')]/li[normalize-space(.)='locked.pdf']"));
    assert.deepEqual(await attached(), []);
    await driver.wait(() => driver.executeScript(
      "const last = [...document.querySelectorAll('.conversation-messages > li')].at(-1); return last && last.dataset.role === 'assistant' && last.dataset.live !== 'true';"),
      3 * WAIT_MS, "the turn did not end", 500);
    await screenshot(driver, "80c-document-read");
    const answer = await driver.executeScript("return [...document.querySelectorAll('.conversation-messages > li')].at(-1).querySelector('.conversation-text').textContent;");
    assert.equal(answer, "The north plot measures 12 hectares.");
    // Under the answer, the turn's two tool calls, each done.
    const lines = await driver.executeScript("return [...document.querySelectorAll('.conversation-messages > li:last-child [data-testid=tool-line]')].map((e) => [e.dataset.tool, e.dataset.state]);");
    assert.deepEqual(lines, [["attachment_list", "done"], ["attachment_read", "done"]]);
    const [listed, read] = await toolOutputs(gateway);
    // Sent, the drafts were published: the attachments the agent lists, read as untrusted text.
    assert.match(listed, new RegExp(id));
    assert.match(listed, new RegExp(locked));
    assert.doesNotMatch(listed, /draft\.md/);
    assert.match(read, /north plot measures 12 hectares/);
    assert.match(read, /\\?"untrustedContent\\?":true/);
  });

  step("downloads the speech model in the settings; a DOCX and a recording are attached, its transcript corrected, and the agent reads both", async () => {
    await ui.click(By.css(".account-menu-button"));
    await ui.click(ui.byText("应用设置…", "Application settings…"));
    const model = (state) => driver.executeScript(
      "const e = document.querySelector(\"[data-testid=speech-settings] [data-model-id='base'] span\"); return e ? e.textContent : '';").then((t) => t.split(" · ").at(-1) === state);
    await driver.wait(() => model(ui.text("未下载", "not downloaded")), WAIT_MS, "the speech model is not listed", 200);
    const speech = await located(driver, By.css("[data-testid=speech-settings]"));
    await driver.executeScript("arguments[0].scrollIntoView({ block: 'center' });", speech);
    await ui.click(By.xpath(`//section[@data-testid='speech-settings']//li[@data-model-id='base']//button[normalize-space(.)=${JSON.stringify(ui.text("下载模型", "Download the model"))}]`));
    await driver.wait(() => model(ui.text("已下载", "downloaded")), WAIT_MS, "the speech model was not downloaded", 200);
    // A select's popup is drawn by GTK, out of WebDriver's reach: the choice is made as the
    // page's own change event would make it.
    const languages = await located(driver, By.xpath(`//section[@data-testid='speech-settings']//label[contains(., ${JSON.stringify(ui.text("转写语言", "Spoken language"))})]/select`));
    await driver.executeScript("const s = arguments[0]; Object.getOwnPropertyDescriptor(HTMLSelectElement.prototype, 'value').set.call(s, 'en'); s.dispatchEvent(new Event('change', { bubbles: true }));", languages);
    await driver.wait(async () => (await languages.getAttribute("value")) === "en", WAIT_MS, "the language was not chosen", 200);
    await ui.click(ui.byText("保存转写设置", "Save the speech settings"));
    const saved = join(window.home, "data", "audio-models", "settings.json");
    await driver.wait(() => statSync(saved, { throwIfNoEntry: false }) !== undefined && JSON.parse(readFileSync(saved, "utf8")).language === "en",
      WAIT_MS, "the speech settings were not saved", 200);
    await screenshot(driver, "80e-speech-model");
    await driver.actions().sendKeys("\uE00C").perform();

    const memo = join(window.home, "memo.docx");
    const made = spawnSync("/usr/bin/python3", ["-c", "import sys\nfrom docx import Document\nd = Document()\n" +
      "d.add_paragraph('Survey memo: the east plot is wetland.')\nd.save(sys.argv[1])", memo], { encoding: "utf8" });
    assert.equal(made.status, 0, made.stderr);
    await (await located(driver, By.css("[data-testid=attachment-input]"))).sendKeys(memo);
    await driver.wait(async () => (await attached()).some((a) => a.name === "memo.docx"), WAIT_MS, "the DOCX was not attached", 200);
    // Two seconds of a tone at 16 kHz, transcribed by the program's own engine.
    const samples = 32000;
    const wav = Buffer.alloc(44 + samples * 2);
    wav.write("RIFF", 0); wav.writeUInt32LE(36 + samples * 2, 4); wav.write("WAVEfmt ", 8); wav.writeUInt32LE(16, 16);
    wav.writeUInt16LE(1, 20); wav.writeUInt16LE(1, 22); wav.writeUInt32LE(16000, 24); wav.writeUInt32LE(32000, 28);
    wav.writeUInt16LE(2, 32); wav.writeUInt16LE(16, 34); wav.write("data", 36); wav.writeUInt32LE(samples * 2, 40);
    for (let i = 0; i < samples; ++i) wav.writeInt16LE(i % 40 < 20 ? 6000 : -6000, 44 + 2 * i);
    const recording = join(window.home, "site-visit.wav");
    writeFileSync(recording, wav);
    await (await located(driver, By.css("[data-testid=attachment-input]"))).sendKeys(recording);
    await driver.wait(async () => (await attached()).some((a) => a.name === "site-visit.wav"), 3 * WAIT_MS, "the recording was not transcribed", 200)
      .catch(async (error) => {
        const shown = await driver.executeScript("return document.querySelector('.conversation-composer')?.textContent ?? '';");
        throw new Error(`${error.message}: ${shown}`);
      });
    await screenshot(driver, "80f-recording-attached");
    // The transcript, read and corrected before sending.
    await ui.click(By.css(`button[aria-label=${JSON.stringify(ui.text("查看并修改“site-visit.wav”的转写", "Read and correct the transcript of site-visit.wav"))}]`));
    const transcriptField = By.css(".composer-transcript textarea");
    await driver.wait(async () => /tellan tellan/.test(await (await located(driver, transcriptField)).getAttribute("value")),
      WAIT_MS, "the transcript was not shown", 200);
    await ui.fill(transcriptField, "The east plot floods each spring.");
    await ui.click(ui.byText("保存修改", "Save the correction"));
    await driver.wait(() => driver.executeScript("return document.querySelector('.composer-transcript') === null;"), WAIT_MS, "the correction was not saved", 200);
    await located(driver, By.css(".composer-attachment-edited"));
    const memoId = (await attached()).find((a) => a.name === "memo.docx").id;
    const recordingId = (await attached()).find((a) => a.name === "site-visit.wav").id;
    for (const script of [
      { toolCalls: [{ name: "attachment_read", arguments: { id: memoId } }] },
      { toolCalls: [{ name: "attachment_read", arguments: { id: recordingId } }] },
      { deltas: ["The east plot is wetland."] },
    ]) await gateway.generation(script);
    await ui.fill(By.css(".conversation-composer textarea"), "What do the memo and the recording say?");
    await ui.click(ui.byText("发送", "Send"));
    await driver.wait(async () => (await lastAnswer(driver))?.text === "The east plot is wetland.", 3 * WAIT_MS, "the turn did not answer", 500);
    assert.equal((await lastAnswer(driver)).error, null);
    const [document, transcript] = (await toolOutputs(gateway)).slice(-2);
    assert.match(document, /Survey memo: the east plot is wetland\./);
    assert.match(transcript, /The east plot floods each spring\./);
    assert.doesNotMatch(transcript, /tellan tellan/);
    assert.match(transcript, /\\?"kind\\?":\\?"audio\\?"/);
  });

  step("an image waits in the composer for a model that reads images, then reaches it as an input image", async () => {
    // One red pixel.
    const DOT = "iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mP8z8DwHwAFBQIAX8jx0gAAAABJRU5ErkJggg==";
    await attach("dot.png", Buffer.from(DOT, "base64"));
    const streams = async () => Number(await gateway.count("POST /api/agent/codex/generations/stream"));
    const before = await streams();
    await ui.fill(By.css(".conversation-composer textarea"), "What is in this picture?");
    await ui.click(ui.byText("发送", "Send"));
    await driver.wait(async () => (await lastAnswer(driver))?.error != null, 3 * WAIT_MS, "the turn was not refused", 500);
    assert.match((await lastAnswer(driver)).error, /CHANNEL_IMAGE_UNSUPPORTED/);
    assert.deepEqual((await attached()).map((a) => a.name), ["dot.png"]);
    assert.equal(await streams(), before);
    await screenshot(driver, "80d-image-kept");

    await gateway.answer("GET /api/agent/capabilities", { model: "tellan-test", contextWindow: 200000, maxOutputTokens: 8000,
      providerName: "Tellan hosted model", inputModalities: ["text", "image"] });
    await gateway.generation({ deltas: ["A red dot."] });
    await ui.fill(By.css(".conversation-composer textarea"), "And now?");
    await ui.click(ui.byText("发送", "Send"));
    await driver.wait(async () => (await lastAnswer(driver))?.text === "A red dot.", 3 * WAIT_MS, "the turn did not answer", 500);
    assert.equal((await lastAnswer(driver)).error, null);
    assert.deepEqual(await attached(), []);
    const bodies = await gateway.bodies("POST /api/agent/codex/generations/stream");
    assert.ok(bodies.at(-1).includes(`"image_url":"data:image/png;base64,${DOT}"`), bodies.at(-1).slice(0, 2000));
  });

  step("lists what the conversation sent, reads a document and shows the image", async () => {
    await ui.click(ui.byText("对话附件…", "Conversation attachments…"));
    const dialog = By.css(`[role=dialog][aria-label=${JSON.stringify(ui.text("对话附件", "Conversation attachments"))}]`);
    const rows = () => driver.executeScript(
      "return [...document.querySelectorAll('.conversation-attachment-records li')].map((li) => li.dataset.kind + ' ' + li.querySelector('span').textContent.split(' · ')[0]).sort();");
    await driver.wait(async () => (await rows()).length === 5, WAIT_MS, "the attachments were not listed", 200);
    assert.deepEqual(await rows(), ["audio site-visit.wav", "document field-notes.txt", "document locked.pdf", "document memo.docx", "image dot.png"]);
    const open = (name) => ui.click(By.css(`.conversation-attachment-records button[aria-label=${JSON.stringify(ui.text(`查看“${name}”`, `Open ${name}`))}]`));
    await open("memo.docx");
    await driver.wait(async () => /Survey memo: the east plot is wetland\./.test(await driver.executeScript(
      "return document.querySelector('.conversation-attachment-reading pre')?.textContent ?? '';")), WAIT_MS, "the document was not read", 200);
    await open("dot.png");
    await driver.wait(async () => (await driver.executeScript(
      "return document.querySelector('.conversation-attachment-reading img')?.getAttribute('src') ?? '';")).startsWith("data:image/png;base64,"),
    WAIT_MS, "the image was not shown", 200);
    await screenshot(driver, "80g-conversation-attachments");
    await located(driver, dialog);
    await driver.actions().sendKeys("\uE00C").perform();
  });
});

const marketplaceFixture = process.env.TELLAN_MARKETPLACE_FIXTURE;

describe("signed in: skills and connectors", { skip: !program && "TELLAN_DESKTOP_PROGRAM is not set" }, () => {
  const step = scenarioSteps();
  const everythingServer = EVERYTHING_SERVER;
  let window;
  let driver;
  let ui;
  let folder;

  let online;
  let onlineUrl;
  let guarded;
  let guardedOrigin;
  let repositoryHost;

  before(async () => {
    folder = join(mkdtempSync(join(tmpdir(), "tellan-skill-")), "pdf-tools");
    mkdirSync(folder);
    writeFileSync(join(folder, "SKILL.md"), "---\nname: pdf-tools\ndescription: Reads PDF files.\n---\nUse it.\n");
    // server-everything over streamable HTTP on loopback, once it says it listens.
    const port = await freePort();
    online = spawn(process.execPath, [everythingServer, "streamableHttp"], { env: { ...process.env, PORT: String(port) }, stdio: ["ignore", "ignore", "pipe"] });
    await new Promise((resolve, reject) => {
      let said = "";
      online.once("error", reject);
      online.once("exit", (code) => reject(new Error(`server-everything ended (${code}): ${said}`)));
      online.stderr.on("data", (chunk) => {
        said += chunk.toString();
        if (said.includes(`listening on port ${port}`)) resolve();
      });
    });
    onlineUrl = `http://127.0.0.1:${port}/mcp`;
    // The OAuth fixture: an MCP server behind an authorisation server that approves at once.
    guarded = spawn(process.execPath, [join(EVERYTHING_PEERS, "oauth_server.mjs")], { stdio: ["ignore", "pipe", "inherit"] });
    guardedOrigin = await new Promise((resolve, reject) => {
      let said = "";
      guarded.once("error", reject);
      guarded.once("exit", (code) => reject(new Error(`the OAuth fixture ended (${code})`)));
      guarded.stdout.on("data", (chunk) => {
        said += chunk.toString();
        const ready = /READY (\d+)\n/.exec(said);
        if (ready) resolve(`http://127.0.0.1:${ready[1]}`);
      });
    });
    // The marketplace tests' repository host, which also holds a skill, in place of GitHub.
    let github = {};
    if (marketplaceFixture) {
      repositoryHost = spawn(marketplaceFixture, [], { stdio: ["pipe", "pipe", "inherit"] });
      const ready = await new Promise((resolve, reject) => {
        repositoryHost.once("error", reject);
        repositoryHost.stdout.once("data", (chunk) => resolve(JSON.parse(chunk.toString().split("\n")[0])));
      });
      github = { TELLAN_TEST_GITHUB_API: ready.api, TELLAN_TEST_GITHUB_RAW: ready.raw,
        TELLAN_TEST_GITHUB_CONNECT: ready.connectTo.join(","), TELLAN_TEST_UPDATE_CA: ready.ca };
    }
    window = await signedInWindow(program, github);
    ({ driver, ui } = window);
  });

  after(async () => {
    await window?.close();
    online?.kill("SIGTERM");
    guarded?.kill("SIGTERM");
    repositoryHost?.stdin.end();
  });

  const listed = (kind) => driver.executeScript(`return [...document.querySelectorAll('.${kind}-list > li')].map((e) => e.querySelector('strong').textContent);`);
  const storedSecrets = () => spawnSync("secret-tool", ["search", "--all", "target", "Tellan-private-MCP"], { encoding: "utf8" });

  step("signs in through the browser and shows the workspace", () => signIn(window, "50-workspace"));

  step("imports a skill folder, which starts disabled", async () => {
    await ui.click(ui.byText("技能与连接器", "Skills and connectors"));
    await ui.fill(ui.input("技能文件夹或 SKILL.md", "Skill folder or SKILL.md"), folder);
    await ui.click(ui.byText("导入文件夹", "Import folder"));
    await driver.wait(async () => (await listed("skill")).includes("pdf-tools"), WAIT_MS, "the skill is not listed", 200);
    await screenshot(driver, "51-skill-imported");
  });

  step("stages a skill from the GitHub repository, previews it and removes it", async (t) => {
    if (!marketplaceFixture) return t.skip("TELLAN_MARKETPLACE_FIXTURE is not set");
    const failure = () => driver.executeScript("const a = document.querySelector('.extensions-view > [role=alert]'); return a ? a.textContent : null;");
    const candidate = "//ul[@class='skill-found']/li[contains(@data-found, '/skills/road-notes/SKILL.md')]";
    await ui.fill(ui.input("技能链接或目录 ID", "Skill link or catalogue id"), "https://github.com/acme/tools");
    await ui.click(ui.byText("查看", "Inspect"));
    await driver.wait(async () => (await countOf(driver, By.xpath(candidate))) === 1 || (await failure()) !== null, WAIT_MS,
      "the repository's skill is not offered", 200);
    assert.equal(await failure(), null);
    await ui.click(By.xpath(`${candidate}//button[normalize-space(.)=${JSON.stringify(ui.text("添加", "Add"))}]`));
    await driver.wait(async () => (await listed("skill")).includes("road-notes") || (await failure()) !== null, WAIT_MS,
      "the staged skill is not listed", 200);
    assert.equal(await failure(), null);
    const item = "//ul[@class='skill-list']/li[strong[normalize-space(.)='road-notes']]";
    assert.match(await (await located(driver, By.xpath(item))).getText(), /Notes on road surveys\./);
    await ui.click(By.xpath(`${item}//button[normalize-space(.)=${JSON.stringify(ui.text("预览", "Preview"))}]`));
    assert.match(await (await located(driver, By.css(".skill-preview pre"))).getText(), /Read notes\.md\./);
    await screenshot(driver, "51b-skill-staged");
    await ui.click(By.xpath(`//div[@class='skill-preview']/button`));
    await ui.click(By.xpath(`${item}//button[normalize-space(.)=${JSON.stringify(ui.text("移除", "Remove"))}]`));
    await ui.click(ui.byText("确认移除", "Remove it"));
    await driver.wait(async () => !(await listed("skill")).includes("road-notes"), WAIT_MS, "the staged skill is still listed", 200);
    assert.ok((await listed("skill")).includes("pdf-tools"));
  });

  const area = (zh, en) => By.xpath(`//label[starts-with(normalize-space(.), ${JSON.stringify(ui.text(zh, en))})]//textarea`);
  const connectorItem = (name) => `//ul[@class='connector-list']/li[strong[normalize-space(.)=${JSON.stringify(name)}]]`;
  const runtimeShown = (name) => driver.executeScript(`const item = document.evaluate(${JSON.stringify(connectorItem(name))}, document, null, 9, null).singleNodeValue;
    return item && Object.fromEntries([...item.querySelectorAll('[data-runtime]')].map((e) => [e.dataset.runtime, e.querySelector('dd').textContent]));`);

  step("adds server-everything as a local connector with runtime settings and over HTTP; the local one's secret goes to the Secret Service", async () => {
    await ui.fill(ui.input("名称", "Name"), "Everything");
    await ui.fill(ui.input("本机程序", "Local program"), "node");
    await ui.fill(area("参数（每行一个）", "Arguments (one per line)"), everythingServer);
    await ui.fill(ui.input("启动超时（秒）", "Start-up time limit (seconds)"), "45");
    await ui.fill(area("不提供这些工具", "Never these tools"), "echo");
    await press(ui.byText("添加本机 MCP", "Add local MCP"));
    await driver.wait(async () => (await listed("connector")).includes("Everything"), WAIT_MS, "the local connector is not listed", 200);
    assert.deepEqual(await runtimeShown("Everything"), { startupTimeoutSec: "45", disabledTools: "echo" });
    const found = storedSecrets();
    assert.match(found.stdout + found.stderr, /Tellan-private-MCP/);
    await ui.fill(ui.input("名称", "Name"), "Everything online");
    await ui.fill(ui.input("服务网址", "Server address"), onlineUrl);
    await ui.fill(ui.input("工具调用超时（秒）", "Tool call time limit (seconds)"), "30");
    await press(ui.byText("添加在线 MCP", "Add online MCP"));
    await driver.wait(async () => (await listed("connector")).length === 2, WAIT_MS, "the online connector is not listed", 200);
    assert.deepEqual(await runtimeShown("Everything online"), { toolTimeoutSec: "30" });
    await screenshot(driver, "52-connectors-added");
  });

  // The view scrolls: a button is brought into its view before the click.
  const press = async (locator) => {
    await driver.executeScript("arguments[0].scrollIntoView({ block: 'center' });", await located(driver, locator));
    await ui.click(locator);
  };

  // Enables the connector, lists its tools from the running server and gives their names.
  const toolsOf = async (name, expected = "get-sum") => {
    const item = connectorItem(name);
    await press(By.xpath(`${item}//button[normalize-space(.)=${JSON.stringify(ui.text("启用", "Enable"))}]`));
    await driver.wait(async () => (await countOf(driver, By.xpath(`${item}//button[normalize-space(.)=${JSON.stringify(ui.text("停用", "Disable"))}]`))) === 1,
      WAIT_MS, "the connector is not enabled", 200);
    await press(By.xpath(`${item}//button[normalize-space(.)=${JSON.stringify(ui.text("工具", "Tools"))}]`));
    const tools = () => driver.executeScript(`const item = document.evaluate(${JSON.stringify(item)}, document, null, 9, null).singleNodeValue;
      return [...(item?.querySelectorAll('.tool-list code') ?? [])].map((e) => e.textContent);`);
    const shownError = () => driver.executeScript(`return document.querySelector('.panel-error')?.textContent ?? "";`);
    await driver.wait(async () => (await tools()).includes(expected) || (await shownError()) !== "", WAIT_MS, "the connector's tools are not listed", 200);
    assert.equal(await shownError(), "");
    return tools();
  };

  step("lists the local connector's tools from the running server, without the one its settings leave out", async () => {
    const tools = await toolsOf("Everything");
    assert.ok(tools.includes("get-sum"));
    assert.ok(!tools.includes("echo"), tools.join(", "));
    await screenshot(driver, "52b-connector-tools");
  });

  step("connects to the server over streamable HTTP and lists its tools", async () => {
    const tools = await toolsOf("Everything online");
    assert.ok(tools.includes("echo") && tools.includes("get-sum"), tools.join(", "));
    await screenshot(driver, "52bb-http-connector-tools");
  });

  step("answers the connector's question in the dialog, asked through mcp_call", async () => {
    const item = `//ul[@class='connector-list']/li[strong[normalize-space(.)='Everything']]`;
    const id = await (await located(driver, By.xpath(item))).getAttribute("data-connector-id");
    const conversation = await openConversationId(driver);
    assert.ok(conversation, "the page keeps no conversation");
    // The call the agent's tool executor makes for a connector tool.
    await driver.executeScript(`
      window.__asked = null;
      window.__TELLAN_IPC__.invoke("mcp_call", { id: ${JSON.stringify(id)}, toolName: "trigger-elicitation-request", arguments: {},
        executionId: "window-ask-1", conversationId: ${JSON.stringify(conversation)}, interactive: true })
        .then((r) => { window.__asked = JSON.stringify(r); }, (e) => { window.__asked = "error " + JSON.stringify(e); });`);
    const dialog = `//section[@role='dialog'][@aria-label=${JSON.stringify(ui.text("连接器请求", "Connector requests"))}]`;
    await located(driver, By.xpath(dialog));
    await screenshot(driver, "52c-connector-question");
    await ui.click(By.xpath(`${dialog}//button[normalize-space(.)=${JSON.stringify(ui.text("拒绝", "Decline"))}]`));
    await driver.wait(async () => (await driver.executeScript("return window.__asked")) !== null, WAIT_MS, "the call did not end", 200);
    const answer = await driver.executeScript("return window.__asked");
    assert.doesNotMatch(answer, /^error/);
    assert.match(answer, /decline/);
    assert.equal((await countOf(driver, By.xpath(dialog))), 0);
  });

  step("removes both connectors, and no secret is left", async () => {
    for (let left = 2; left > 0; left--) {
      await press(By.xpath(`//ul[@class='connector-list']/li[1]//button[normalize-space(.)=${JSON.stringify(ui.text("移除", "Remove"))}]`));
      await press(ui.byText("确认移除", "Remove it"));
      await driver.wait(async () => (await listed("connector")).length === left - 1, WAIT_MS, "the connector is still listed", 200);
    }
    assert.doesNotMatch(storedSecrets().stdout, /Tellan-private-MCP/);
    await screenshot(driver, "53-connectors-removed");
  });

  step("signs in to an OAuth connector through the browser, lists its tools with the token, and removes it", async () => {
    await ui.fill(ui.input("名称", "Name"), "Guarded");
    await ui.fill(ui.input("服务网址", "Server address"), `${guardedOrigin}/mcp`);
    await press(ui.byText("添加在线 MCP", "Add online MCP"));
    await driver.wait(async () => (await listed("connector")).includes("Guarded"), WAIT_MS, "the OAuth connector is not listed", 200);
    const item = connectorItem("Guarded");
    await press(By.xpath(`${item}//button[normalize-space(.)=${JSON.stringify(ui.text("浏览器授权", "Browser sign-in"))}]`));
    await press(By.xpath(`${item}//section[contains(@class, 'mcp-sign-in')]//button[normalize-space(.)=${JSON.stringify(ui.text("开始授权", "Sign in"))}]`));
    // The program opens the browser, which follows the fixture's approval to the program's callback.
    const state = By.xpath(`${item}//section[contains(@class, 'mcp-sign-in')]//p[@role='status']`);
    await driver.wait(async () => (await (await located(driver, state)).getText()) === ui.text("授权已保存", "The sign-in was saved."), WAIT_MS, "the sign-in did not end saved", 200);
    const log = await (await fetch(`${guardedOrigin}/fixture/log`)).json();
    assert.equal(log.authorizations, 1);
    assert.deepEqual(await toolsOf("Guarded", "whoami"), ["whoami"]);
    await screenshot(driver, "53a-oauth-connector-tools");
    await press(By.xpath(`${item}//div[@class='panel-actions']//button[normalize-space(.)=${JSON.stringify(ui.text("移除", "Remove"))}]`));
    await press(ui.byText("确认移除", "Remove it"));
    await driver.wait(async () => (await listed("connector")).length === 0, WAIT_MS, "the OAuth connector is still listed", 200);
    assert.doesNotMatch(storedSecrets().stdout, /Tellan-private-MCP/);
  });

  step("shows every GIS skill ready with no components to fetch, installs one, and the command-output tool as unavailable", async () => {
    const states = () => driver.executeScript("return [...document.querySelectorAll('.gis-skill-list > li')].map((e) => e.dataset.gisSkill + ' ' + e.dataset.state);");
    await driver.wait(async () => (await states()).length === 5, WAIT_MS, "the GIS skills are not listed", 200);
    assert.deepEqual(await states(), ["gis-import", "gis-vector-convert", "gis-vector-analysis", "gis-raster-inspect", "gis-raster-convert"]
      .map((id) => `${id} gisStateReady`));
    const note = await driver.executeScript("return document.querySelector('.gis-no-components')?.textContent ?? '';");
    assert.equal(note, ui.text("此版本未打包 GIS 组件：无需下载，安装只为当前账号登记技能。",
      "This build packs no GIS components: nothing is downloaded, and installing only registers the skill for this account."));
    await screenshot(driver, "53b-gis-skills");
    // The command-output tool sits in the application settings.
    await ui.click(By.css(".account-menu-button"));
    await ui.click(ui.byText("应用设置…", "Application settings…"));
    const unsupported = ui.text("此版本未固定命令输出精简组件（RTK）的发布包，因此无法安装或启用。",
      "This build pins no release of the command-output tool (RTK), so it cannot be installed or switched on.");
    const tool = () => driver.executeScript(
      "const s = document.querySelector('[role=dialog] .rtk-settings'); return [s?.querySelector('.rtk-unsupported')?.textContent ?? '', s?.querySelectorAll('button, input').length ?? -1];");
    await driver.wait(async () => (await tool())[0] !== "", WAIT_MS, "the command-output tool is not shown", 200);
    assert.deepEqual(await tool(), [unsupported, 0]);
    await screenshot(driver, "53b2-command-output-unsupported");
    await ui.click(By.css(`[role=dialog] button[aria-label=${JSON.stringify(ui.text("关闭", "Close"))}]`));

    // The skill's row lies above the scrolled panel's view, under its tabs.
    const press = async (zh, en) => {
      const button = By.xpath(`//li[@data-gis-skill='gis-import']//button[normalize-space(.)=${JSON.stringify(ui.text(zh, en))}]`);
      await driver.executeScript("arguments[0].scrollIntoView({ block: 'center' });", await located(driver, button));
      await ui.click(button);
    };
    await press("安装", "Install");
    await press("开始安装", "Start install");
    await driver.wait(async () => (await states())[0] === "gis-import gisStateEnabled", WAIT_MS, "the GIS skill is not installed", 200);
    assert.equal(await driver.executeScript("return document.querySelector('.gis-installs .panel-error')?.textContent ?? '';"), "");
    // The account's record of the skill joins the skill list.
    await driver.wait(async () => driver.executeScript("return document.querySelectorAll(\".skill-list > li[data-skill-id$='-gis-import']\").length === 1;"),
      WAIT_MS, "the GIS skill's record is not listed", 200);
    assert.deepEqual((await states()).slice(1), ["gis-vector-convert", "gis-vector-analysis", "gis-raster-inspect", "gis-raster-convert"]
      .map((id) => `${id} gisStateReady`));
    await screenshot(driver, "53c-gis-skill-installed");
  });
});

// Three small GIS component archives, as the extraction script takes them, with their
// catalogue rows (the address left out); each archive stays under 1 KiB. gis-common's module
// stands in for pyproj: its import fails with the path it was imported from.
function gisArchives(folder) {
  const made = spawnSync("python3", ["-c", `
import hashlib, json, sys, zipfile
rows = []
for id in ("gis-common", "gis-vector", "gis-raster"):
    if id == "gis-common":
        files = {"pyproj/__init__.py": b"raise ImportError('pyproj stand-in at ' + __file__)\\n"}
    else:
        files = {id.replace("-", "_") + "/__init__.py": ("NAME = %r\\n" % id).encode()}
    listed = {path: hashlib.sha256(body).hexdigest() for path, body in files.items()}
    manifest = json.dumps({"files": listed, "id": id, "version": "1.0.0"}).encode()
    name = sys.argv[1] + "/" + id + ".zip"
    with zipfile.ZipFile(name, "w") as z:
        z.writestr("manifest.json", manifest)
        for path, body in files.items():
            z.writestr(path, body)
    data = open(name, "rb").read()
    rows.append({"id": id, "version": "1.0.0", "sha256": hashlib.sha256(data).hexdigest(), "bytes": len(data),
                 "manifestSha256": hashlib.sha256(manifest).hexdigest(),
                 "installedBytes": len(manifest) + sum(len(body) for body in files.values())})
print(json.dumps(rows))`, folder], { encoding: "utf8" });
  assert.equal(made.status, 0, made.stderr);
  return JSON.parse(made.stdout);
}

describe("signed in: GIS skills whose components come from a loopback catalogue", {
  skip: !(program && updateFixture) && "the update fixture is not set",
}, () => {
  const step = scenarioSteps();
  let dir;
  let channel;
  let rows;
  let window;
  let driver;
  let ui;

  before(async () => {
    dir = mkdtempSync(join(tmpdir(), "tellan-window-gis-"));
    mkdirSync(join(dir, "served"));
    rows = gisArchives(join(dir, "served"));
    for (const row of rows) copyFileSync(join(dir, "served", `${row.id}.zip`), join(dir, "served", `${row.id}-${row.sha256}.zip`));
    const rtk = rtkRelease(join(dir, "served"));
    let service;
    ({ channel, service } = await loopbackChannel(join(dir, "served")));
    // gis-vector's first download crawls, so that it can be cancelled in the view.
    const components = rows.map((row) => ({
      id: row.id, version: row.version, filename: `${row.id}-${row.sha256}.zip`,
      url: `${service.url}${row.id === "gis-vector" ? "slow-first" : "f"}/${row.id}-${row.sha256}.zip`,
      sha256: row.sha256, manifestSha256: row.manifestSha256, downloadBytes: row.bytes, installedBytes: row.installedBytes, files: 1,
    }));
    writeFileSync(join(dir, "catalog.json"), JSON.stringify({ version: 1, components }));
    // The command-output tool's release, whose first download crawls too.
    writeFileSync(join(dir, "rtk-release.json"), JSON.stringify({ ...rtk, url: `${service.url}slow-first/rtk.tar.gz` }));
    writeFileSync(join(dir, "LICENSE.txt"), RTK_LICENSE);
    window = await signedInWindow(program, {
      TELLAN_TEST_GIS_CATALOG: join(dir, "catalog.json"), TELLAN_TEST_UPDATE_CA: service.ca,
      TELLAN_TEST_RTK_RELEASE: join(dir, "rtk-release.json"), TELLAN_TEST_RTK_LICENSE: join(dir, "LICENSE.txt"),
    });
    ({ driver, ui } = window);
  });

  after(async () => {
    await window?.close();
    channel?.stdin.end();
    if (dir) rmSync(dir, { recursive: true, force: true });
  });

  const bytes = (...ids) => rows.filter((row) => ids.includes(row.id)).reduce((sum, row) => sum + row.bytes, 0);
  const skill = (id) => driver.executeScript(
    "const e = document.querySelector(`[data-gis-skill='${arguments[0]}']`); return e ? e.dataset.state + ' ' + e.querySelector('.gis-state').textContent : '';", id);
  const press = async (id, zh, en) => {
    const button = By.xpath(`//li[@data-gis-skill='${id}']//button[normalize-space(.)=${JSON.stringify(ui.text(zh, en))}]`);
    await driver.executeScript("arguments[0].scrollIntoView({ block: 'center' });", await located(driver, button));
    await ui.click(button);
  };

  // A plan whose export CRS the GIS components must confirm: the check the agent's planning
  // tool runs, as the page calls it.
  let conversationId;
  const planInCrs = async (toolExecutionId) => {
    const suggested = await pageInvoke(driver, "output_directory_suggest", { conversationId });
    assert.ok(suggested.ok, JSON.stringify(suggested.error));
    return pageInvoke(driver, "plans_create", {
      conversationId,
      spec: { schemaVersion: "0.1", kind: "imagery", sourceId: "loopback", bounds: [116.3, 39.9, 116.4, 40.0], zoomLevels: [3],
        outputFormats: ["geotiff"], outputDirectory: suggested.value, limits: { maxTiles: 100, maxDecodedRgbaBytes: 1 << 30 } },
      toolExecutionId,
    });
  };
  const panelError = () => driver.executeScript("return document.querySelector('.gis-installs .panel-error')?.textContent ?? '';");
  const componentsRoot = () => join(window.home, "data", "gis-components");
  const installed = () => readdirSync(componentsRoot()).filter((name) => !["cache", "install.lock"].includes(name)).sort();

  step("signs in through the browser and shows the workspace", () => signIn(window, "54-gis-workspace"));

  step("refuses a plan in EPSG:4490 while the raster skill's components are not installed", async () => {
    conversationId = await driver.executeScript("return document.querySelector('.conversation').dataset.conversationId;");
    const folder = join(window.home, "maps");
    mkdirSync(folder);
    for (const [command, args] of [
      ["workspace_set", { conversationId, directory: folder, permission: "confirmEach" }],
      ["workspace_set_output_crs", { conversationId, crs: "EPSG:4490" }],
      ["sources_save", {
        endpoint: { id: "loopback", name: "Loopback tiles", attribution: "© Loopback fixture", license: "CC0-1.0",
          urlTemplate: "http://127.0.0.1:9/{z}/{x}/{y}.png", scheme: "XYZ", tileSize: 256, networkPolicy: "UserTrustedHttp", minIntervalMs: 0 },
        minZoom: 0, maxZoom: 4, replaceExisting: true, credential: null,
      }],
    ]) {
      const answer = await pageInvoke(driver, command, args);
      assert.ok(answer.ok, `${command}: ${JSON.stringify(answer.error)}`);
    }
    // Not run in the system's python3 with its GIS packages: the catalogue names components.
    assert.deepEqual(await planInCrs("window-gis-plan-before"),
      { ok: false, error: { code: "GIS_SKILL_NOT_INSTALLED", message: "请先安装所需 GIS 技能：多格式范围导入或栅格处理" } });
  });

  step("shows what each GIS skill still has to download", async () => {
    await ui.click(ui.byText("技能与连接器", "Skills and connectors"));
    const vector = bytes("gis-common", "gis-vector");
    await driver.wait(async () => (await skill("gis-import")) !== "", WAIT_MS, "the GIS skills are not listed", 200);
    assert.equal(await skill("gis-import"), `gisStateDownload ${ui.text(`需下载 ${vector} B`, `${vector} B to download`)}`);
    const raster = bytes("gis-common", "gis-raster");
    assert.equal(await skill("gis-raster-inspect"), `gisStateDownload ${ui.text(`需下载 ${raster} B`, `${raster} B to download`)}`);
    assert.equal(await driver.executeScript("return document.querySelector('.gis-no-components');"), null);
    await screenshot(driver, "55-gis-to-download");
  });

  step("downloads and installs a raster skill's components; the vector skill then owes only its own", async () => {
    await press("gis-raster-inspect", "安装", "Install");
    const lines = () => driver.executeScript("return [...document.querySelectorAll(\"[data-gis-skill='gis-raster-inspect'] [data-component]\")].map((e) => e.textContent);");
    await driver.wait(async () => (await lines()).length === 2, WAIT_MS, "the components are not shown", 200);
    assert.match((await lines())[1], /^gis-raster: /);
    await press("gis-raster-inspect", "开始安装", "Start install");
    await driver.wait(async () => (await skill("gis-raster-inspect")).startsWith("gisStateEnabled"), WAIT_MS, "the raster skill is not installed", 200);
    assert.equal(await panelError(), "");
    assert.deepEqual(installed().map((name) => name.replace(/-1\.0\.0-[0-9a-f]{16}$/, "")), ["gis-common", "gis-raster"]);
    const vector = bytes("gis-vector");
    assert.equal(await skill("gis-import"), `gisStateDownload ${ui.text(`需下载 ${vector} B`, `${vector} B to download`)}`);
    await screenshot(driver, "56-gis-raster-installed");
  });

  step("runs the same plan's CRS check on the installed gis-common folder", async () => {
    // The stand-in for pyproj exists only in the installed component: its path is the answer.
    const common = installed().find((name) => name.startsWith("gis-common-"));
    const standIn = join(realpathSync(componentsRoot()), common, "pyproj", "__init__.py");
    assert.deepEqual(await planInCrs("window-gis-plan-after"),
      { ok: false, error: { code: "INVALID_OUTPUT_CRS", message: `pyproj stand-in at ${standIn}` } });
  });

  step("installs the command-output tool from its release with progress and a cancel, then switches it off and on", async () => {
    await ui.click(By.css(".account-menu-button"));
    await ui.click(ui.byText("应用设置…", "Application settings…"));
    const tool = () => driver.executeScript(
      "const s = document.querySelector('[role=dialog] .rtk-status'); const p = s?.querySelector('.install-progress');" +
      "return s ? [s.dataset.state, p ? p.dataset.phase : '', p?.querySelector('progress')?.value ?? 0," +
      " document.querySelector('[role=dialog] .rtk-settings .panel-error')?.textContent ?? ''] : null;");
    await driver.wait(async () => (await tool()) !== null, WAIT_MS, "the command-output tool is not shown", 200);
    assert.deepEqual(await tool(), ["rtkStateAbsent", "", 0, ""]);
    const rtkButton = (zh, en) => By.xpath(`//div[@role='dialog']//section[contains(@class, 'rtk-settings')]//button[starts-with(normalize-space(.), ${JSON.stringify(ui.text(zh, en))})]`);
    await ui.click(rtkButton("下载并安装", "Download and install"));
    await driver.wait(async () => {
      const [, phase, received] = await tool();
      return phase === "downloading" && received > 0;
    }, WAIT_MS, "the download's progress is not shown", 100);
    await screenshot(driver, "56b-rtk-download-crawling");
    await ui.click(rtkButton("取消安装", "Cancel install"));
    await driver.wait(async () => (await tool())[3] !== "", WAIT_MS, "the install did not end", 200);
    assert.deepEqual(await tool(), ["rtkStateAbsent", "", 0,
      `${ui.text("安装已取消，可稍后重试", "The installation was cancelled; it can be tried again later.")} (RTK_INSTALL_CANCELLED)`]);

    // Again, to its end: the account's switch is then on.
    await ui.click(rtkButton("下载并安装", "Download and install"));
    await driver.wait(async () => (await tool())[0] === "rtkStateEnabled", WAIT_MS, "the tool is not installed", 200);
    const rtkRoot = join(window.home, "data", "rtk-runtime");
    const folder = readdirSync(rtkRoot).find((name) => name.startsWith("rtk-"));
    assert.match(folder, /^rtk-0\.41\.0-[0-9a-f]{16}$/);
    assert.equal(statSync(join(rtkRoot, folder, "rtk")).mode & 0o777, 0o755);
    assert.equal(readFileSync(join(rtkRoot, folder, "LICENSE.txt"), "utf8"), RTK_LICENSE);
    await screenshot(driver, "56c-rtk-installed");

    const enabled = async () => {
      const status = await pageInvoke(driver, "rtk_status", {});
      assert.ok(status.ok, JSON.stringify(status.error));
      return status.value.enabled;
    };
    assert.equal(await enabled(), true);
    await ui.click(rtkButton("停用", "Switch off"));
    await driver.wait(async () => (await tool())[0] === "rtkStateReady", WAIT_MS, "the tool is not switched off", 200);
    assert.equal(await enabled(), false);
    await ui.click(rtkButton("启用", "Switch on"));
    await driver.wait(async () => (await tool())[0] === "rtkStateEnabled", WAIT_MS, "the tool is not switched on", 200);
    assert.equal(await enabled(), true);
    await ui.click(By.css(`[role=dialog] button[aria-label=${JSON.stringify(ui.text("关闭", "Close"))}]`));
  });

  step("cancels a vector skill's install while its download crawls, then installs it from a folder of its archives", async () => {
    await press("gis-import", "安装", "Install");
    const lines = () => driver.executeScript("return [...document.querySelectorAll(\"[data-gis-skill='gis-import'] [data-component]\")].map((e) => e.textContent);");
    await driver.wait(async () => (await lines()).length === 2, WAIT_MS, "the components are not shown", 200);
    await press("gis-import", "开始安装", "Start install");
    const progress = () => driver.executeScript(
      "const p = document.querySelector(\"[data-gis-skill='gis-import'] .install-progress\");" +
      "return p ? [p.dataset.phase + ' ' + p.textContent, p.querySelector('progress')?.value ?? 0] : ['', 0];");
    // Part of the archive has come: the cancel falls inside the download.
    await driver.wait(async () => {
      const [line, received] = await progress();
      return /^downloading .*gis-vector/.test(line) && received > 0;
    }, WAIT_MS, "the download's progress is not shown", 100);
    await screenshot(driver, "57-gis-download-crawling");
    await press("gis-import", "取消安装", "Cancel install");
    await driver.wait(async () => (await panelError()) !== "", WAIT_MS, "the install did not end", 200);
    assert.equal(await panelError(), `${ui.text("安装已取消，已核验的组件缓存会保留", "The installation was cancelled; the checked components are kept.")} (GIS_INSTALL_CANCELLED)`);
    assert.deepEqual(await progress(), ["", 0]);
    assert.ok((await skill("gis-import")).startsWith("gisStateDownload"), await skill("gis-import"));
    assert.deepEqual(installed().map((name) => name.replace(/-1\.0\.0-[0-9a-f]{16}$/, "")), ["gis-common", "gis-raster"]);
    await driver.executeScript("document.querySelector('.gis-installs .panel-error').scrollIntoView({ block: 'center' });");
    await screenshot(driver, "58-gis-install-cancelled");

    // The install has let go of its entry and the lock: a second one runs to its end, from a
    // folder holding the archives, with the service gone.
    channel.stdin.end();
    await new Promise((resolve) => (channel.exitCode !== null ? resolve() : channel.once("exit", resolve)));
    const offline = join(dir, "offline");
    mkdirSync(offline);
    for (const row of rows) copyFileSync(join(dir, "served", `${row.id}-${row.sha256}.zip`), join(offline, `${row.id}-${row.sha256}.zip`));
    await ui.fill(ui.input("组件包所在文件夹", "Folder holding the component archives", "//li[@data-gis-skill='gis-import']"), offline);
    await press("gis-import", "开始安装", "Start install");
    await driver.wait(async () => (await skill("gis-import")).startsWith("gisStateEnabled"), WAIT_MS, "the vector skill is not installed", 200);
    assert.equal(await panelError(), "");
    assert.deepEqual(installed().map((name) => name.replace(/-1\.0\.0-[0-9a-f]{16}$/, "")), ["gis-common", "gis-raster", "gis-vector"]);
    await screenshot(driver, "59-gis-vector-installed");
  });

});

describe("signed in: a raster skill installed from the packed components reads a GeoTIFF with GDAL", {
  skip: (!(program && updateFixture) && "the update fixture is not set") ||
    (!existsSync(join(process.env.TELLAN_GIS_PACKED_DIR ?? "", "gis-catalog.json")) && "the packed GIS components are not built"),
}, () => {
  const step = scenarioSteps();
  const packed = process.env.TELLAN_GIS_PACKED_DIR;
  let dir;
  let channel;
  let window;
  let driver;
  let ui;

  before(async () => {
    dir = mkdtempSync(join(tmpdir(), "tellan-window-gis-packed-"));
    let service;
    ({ channel, service } = await loopbackChannel(packed));
    const catalog = JSON.parse(readFileSync(join(packed, "gis-catalog.json"), "utf8"));
    for (const component of catalog.components) component.url = `${service.url}f${component.url}`;
    writeFileSync(join(dir, "catalog.json"), JSON.stringify(catalog));
    window = await signedInWindow(program, { TELLAN_TEST_GIS_CATALOG: join(dir, "catalog.json"), TELLAN_TEST_UPDATE_CA: service.ca });
    ({ driver, ui } = window);
  });

  after(async () => {
    await window?.close();
    channel?.stdin.end();
    if (dir) rmSync(dir, { recursive: true, force: true });
  });

  step("signs in through the browser and shows the workspace", () => signIn(window, "54p-gis-packed-workspace"));

  step("installs the raster skill's packed components and its tool reads a GeoTIFF in them", async () => {
    const conversationId = await driver.executeScript("return document.querySelector('.conversation').dataset.conversationId;");
    await ui.click(ui.byText("技能与连接器", "Skills and connectors"));
    const skill = () => driver.executeScript("return document.querySelector(\"[data-gis-skill='gis-raster-inspect']\")?.dataset.state ?? '';");
    await driver.wait(async () => (await skill()) !== "", WAIT_MS, "the GIS skills are not listed", 200);
    const press = async (zh, en) => {
      const button = By.xpath(`//li[@data-gis-skill='gis-raster-inspect']//button[normalize-space(.)=${JSON.stringify(ui.text(zh, en))}]`);
      await driver.executeScript("arguments[0].scrollIntoView({ block: 'center' });", await located(driver, button));
      await ui.click(button);
    };
    await press("安装", "Install");
    await press("开始安装", "Start install");
    await driver.wait(async () => (await skill()) === "gisStateEnabled", WAIT_MS, "the raster skill is not installed", 200);
    await screenshot(driver, "54q-gis-packed-installed");

    // A GeoTIFF in the conversation's workspace, read by the skill's tool as the agent calls it.
    const folder = join(window.home, "maps");
    mkdirSync(folder);
    const made = spawnSync("gdal_create", ["-of", "GTiff", "-outsize", "8", "8", "-bands", "1", "-a_srs", "EPSG:4326",
      "-a_ullr", "116", "40", "117", "39", join(folder, "small.tif")], { encoding: "utf8" });
    assert.equal(made.status, 0, made.stderr);
    const set = await pageInvoke(driver, "workspace_set", { conversationId, directory: folder, permission: "confirmEach" });
    assert.ok(set.ok, JSON.stringify(set.error));
    const listing = await pageInvoke(driver, "extensions_list", {});
    assert.ok(listing.ok, JSON.stringify(listing.error));
    const connector = listing.value.connectors.find((c) => c.url === "gis:gis-raster-inspect");
    assert.ok(connector, JSON.stringify(listing.value.connectors.map((c) => c.url)));
    const answer = await pageInvoke(driver, "mcp_call", { id: connector.id, toolName: "raster_info", arguments: { uri: "small.tif" },
      executionId: "window-gis-packed-1", conversationId, interactive: true });
    assert.ok(answer.ok, JSON.stringify(answer.error));
    const text = JSON.stringify(answer.value);
    assert.match(text, /GTiff/);
    assert.match(text, /EPSG:4326/);
  });
});

const RTK_LICENSE = "Command-output tool stand-in licence\n";

// The command-output tool's release archive, made in `folder`, and its release record, the
// address left out. The executable stands in for the tool: it reads what it is given and
// prints a one-line summary.
function rtkRelease(folder) {
  const made = spawnSync("python3", ["-c", `
import hashlib, io, json, sys, tarfile
body = b"#!/bin/sh\\nwhile read -r line; do :; done\\necho condensed\\n"
buffer = io.BytesIO()
with tarfile.open(fileobj=buffer, mode="w:gz") as t:
    info = tarfile.TarInfo("rtk")
    info.size, info.mode = len(body), 0o755
    t.addfile(info, io.BytesIO(body))
data = buffer.getvalue()
open(sys.argv[1] + "/rtk.tar.gz", "wb").write(data)
print(json.dumps({"version": "0.41.0", "filename": "rtk.tar.gz", "downloadBytes": len(data),
                  "sha256": hashlib.sha256(data).hexdigest(), "executableMember": "rtk", "executableBytes": len(body),
                  "executableSha256": hashlib.sha256(body).hexdigest(), "licenseSha256": hashlib.sha256(sys.argv[2].encode()).hexdigest()}))`,
  folder, RTK_LICENSE], { encoding: "utf8" });
  assert.equal(made.status, 0, made.stderr);
  return JSON.parse(made.stdout);
}

describe("signed in: a hand-made plug-in reviewed, imported, its automations reviewed and removed", {
  skip: !program && "TELLAN_DESKTOP_PROGRAM is not set",
}, () => {
  const step = scenarioSteps();
  let window;
  let driver;
  let ui;
  let folder;

  before(async () => {
    folder = join(mkdtempSync(join(tmpdir(), "tellan-plugin-")), "roads");
    mkdirSync(join(folder, "skills", "trace"), { recursive: true });
    mkdirSync(join(folder, "hooks"));
    writeFileSync(join(folder, "plugin.json"), JSON.stringify({ name: "roads", version: "1.2.0", extensions: { "com.openai": { interface: { displayName: "Roads" } } } }));
    writeFileSync(join(folder, "skills", "trace", "SKILL.md"), "---\nname: trace\ndescription: Traces roads.\n---\nRun ${PLUGIN_ROOT}/start.mjs.\n");
    writeFileSync(join(folder, "mcp.json"), JSON.stringify({ mcpServers: { everything: { type: "stdio", command: "node", args: ["${PLUGIN_ROOT}/start.mjs", "stdio"], env_vars: ["ROADS_HOME"] } } }));
    writeFileSync(join(folder, "start.mjs"), "process.exit(0);\n");
    writeFileSync(join(folder, "hooks", "hooks.json"), JSON.stringify({ hooks: {
      PreToolUse: [{ matcher: "shell", hooks: [{ type: "mcp_tool", server: "everything", tool: "echo" }] }],
      Stop: [{ hooks: [{ type: "command", command: "echo stop" }] }],
    } }));
    window = await signedInWindow(program);
    ({ driver, ui } = window);
  });

  after(async () => {
    await window?.close();
  });

  const plugins = () => driver.executeScript("return [...document.querySelectorAll('.plugin-list > li')].map((e) => e.textContent);");
  const storedSecrets = () => spawnSync("secret-tool", ["search", "--all", "target", "Tellan-private-MCP"], { encoding: "utf8" });

  step("signs in through the browser and shows the workspace", () => signIn(window, "60-workspace"));

  step("reviews the package's command, arguments, environment and automations, then imports it", async () => {
    await ui.click(ui.byText("插件", "Plug-ins"));
    await ui.fill(ui.input("插件文件夹", "Plug-in folder"), folder);
    await ui.click(ui.byText("检查", "Review"));
    await driver.wait(async () => (await countOf(driver, By.css(".plugin-approval"))) > 0, WAIT_MS, "no review of the package", 200);
    const review = await driver.findElement(By.css(".plugin-approval")).getText();
    assert.match(review, /node \$\{PLUGIN_ROOT\}\/start\.mjs stdio/);
    assert.match(review, /ROADS_HOME/);
    assert.match(review, /mcp_tool: everything → echo/);
    assert.match(review, /command: echo stop/);
    await screenshot(driver, "61-plugin-review");
    await ui.click(By.css(".plugin-approval input[type=checkbox]"));
    await ui.click(ui.byText("安装", "Install"));
    await driver.wait(async () => (await plugins()).some((text) => text.includes("Roads")), WAIT_MS, "the plug-in is not listed", 200);
    assert.match(storedSecrets().stdout + storedSecrets().stderr, /Tellan-private-MCP/);
    await screenshot(driver, "62-plugin-installed");
  });

  step("reviews the automations and switches them off", async () => {
    await ui.click(ui.byText("审阅自动化", "Review automations"));
    await driver.wait(async () => (await countOf(driver, By.css(".plugin-hook-review"))) > 0, WAIT_MS, "no automation review", 200);
    await screenshot(driver, "63-plugin-hooks");
    await ui.click(ui.byText("停用自动化", "Switch automations off"));
    await driver.wait(async () => (await plugins()).some((text) => /0\/2/.test(text)), WAIT_MS, "the automations are still on", 200);
  });

  step("removes the plug-in, and no secret is left", async () => {
    await ui.click(By.xpath(`//ul[@class='plugin-list']/li[1]//button[normalize-space(.)=${JSON.stringify(ui.text("移除", "Remove"))}]`));
    await ui.click(ui.byText("确认移除", "Remove it"));
    await driver.wait(async () => (await plugins()).length === 0, WAIT_MS, "the plug-in is still listed", 200);
    assert.doesNotMatch(storedSecrets().stdout, /Tellan-private-MCP/);
    await screenshot(driver, "64-plugin-removed");
  });
});

describe("signed in: a plug-in from a marketplace on a loopback repository host listed, downloaded, reviewed, installed and removed", {
  skip: !(program && marketplaceFixture) && "TELLAN_MARKETPLACE_FIXTURE is not set",
}, () => {
  const step = scenarioSteps();
  let host;
  let window;
  let driver;
  let ui;

  before(async () => {
    // The repository host of the marketplace tests: acme/tools holds a catalogue naming the
    // hand-made roads plug-in and one entry in another repository.
    host = spawn(marketplaceFixture, [], { stdio: ["pipe", "pipe", "inherit"] });
    const ready = await new Promise((resolve, reject) => {
      host.once("error", reject);
      host.stdout.once("data", (chunk) => resolve(JSON.parse(chunk.toString().split("\n")[0])));
    });
    window = await signedInWindow(program, {
      TELLAN_TEST_GITHUB_API: ready.api,
      TELLAN_TEST_GITHUB_RAW: ready.raw,
      TELLAN_TEST_GITHUB_CONNECT: ready.connectTo.join(","),
      TELLAN_TEST_UPDATE_CA: ready.ca,
    });
    ({ driver, ui } = window);
  });

  after(async () => {
    await window?.close();
    host?.stdin.end();
  });

  const section = () => `//section[@aria-label=${JSON.stringify(ui.text("插件目录", "Marketplaces"))}]`;
  const acme = () => `${section()}//div[@class='marketplace'][strong[normalize-space(.)='Acme Tools']]`;
  const inAcme = (path) => By.xpath(`${acme()}${path}`);
  const failure = () => driver.executeScript("const a = document.querySelector('.plugins-view > [role=alert]'); return a ? a.textContent : null;");
  const plugins = () => driver.executeScript("return [...document.querySelectorAll('.plugin-list > li')].map((e) => e.textContent);");
  const storedSecrets = () => spawnSync("secret-tool", ["search", "--all", "target", "Tellan-private-MCP"], { encoding: "utf8" });
  const marketplaces = () => driver.executeScript(
    `return document.evaluate(${JSON.stringify(acme())}, document, null, XPathResult.ORDERED_NODE_SNAPSHOT_TYPE, null).snapshotLength;`);

  step("signs in through the browser and shows the workspace", () => signIn(window, "65-workspace"));

  step("adds the repository's marketplace, which lists its entries and why one cannot be installed", async () => {
    await ui.click(ui.byText("插件", "Plug-ins"));
    await ui.fill(ui.input("GitHub 仓库链接或“所有者/仓库”", "GitHub repository link or owner/repo", section()), "acme/tools");
    await ui.click(By.xpath(`${section()}//button[normalize-space(.)=${JSON.stringify(ui.text("添加", "Add"))}]`));
    await driver.wait(async () => (await marketplaces()) === 1 || (await failure()) !== null, WAIT_MS, "the marketplace is not listed", 200);
    assert.equal(await failure(), null);
    assert.match(await (await located(driver, inAcme("//li[@data-entry='roads']"))).getText(), /Roads/);
    const far = await (await located(driver, inAcme("//li[@data-entry='far']//*[contains(@class, 'entry-reason')]"))).getText();
    assert.ok(far.trim().length > 0);
    assert.equal((await countOf(driver, inAcme("//li[@data-entry='far']//button"))), 0);
    await screenshot(driver, "66-marketplace-listed");
  });

  step("refreshes the marketplace from the repository", async () => {
    await ui.click(inAcme(`//button[normalize-space(.)=${JSON.stringify(ui.text("刷新", "Refresh"))}]`));
    await located(driver, inAcme(`//li[@data-entry='roads']//button[not(@disabled)]`));
    assert.equal(await failure(), null);
  });

  step("downloads the roads plug-in, shows its commands, arguments and hooks, and installs it", async () => {
    await ui.click(inAcme(`//li[@data-entry='roads']//button[normalize-space(.)=${JSON.stringify(ui.text("检查", "Review"))}]`));
    await driver.wait(async () => (await countOf(driver, By.css(".plugin-approval"))) > 0 || (await failure()) !== null, WAIT_MS,
      "no review of the downloaded package", 200);
    assert.equal(await failure(), null);
    const review = await driver.findElement(By.css(".plugin-approval")).getText();
    assert.match(review, /node \$\{PLUGIN_ROOT\}\/start\.mjs stdio/);
    assert.match(review, /ROADS_HOME/);
    assert.match(review, /mcp_tool: everything → echo/);
    assert.match(review, /command: echo stop/);
    await screenshot(driver, "67-marketplace-review");
    await ui.click(By.css(".plugin-approval input[type=checkbox]"));
    await ui.click(By.xpath(`//section[contains(@class, 'plugin-approval')]//button[normalize-space(.)=${JSON.stringify(ui.text("安装", "Install"))}]`));
    await driver.wait(async () => (await plugins()).some((text) => text.includes("Roads")) || (await failure()) !== null, WAIT_MS,
      "the plug-in is not listed", 200);
    assert.equal(await failure(), null);
    assert.equal((await countOf(driver, By.css(".plugin-approval"))), 0);
    assert.match((await plugins()).find((text) => text.includes("Roads")), /2\/2/);
    assert.match(storedSecrets().stdout + storedSecrets().stderr, /Tellan-private-MCP/);
    await screenshot(driver, "68-marketplace-installed");
  });

  step("removes the plug-in, its secrets and then the marketplace", async () => {
    await ui.click(By.xpath(`//ul[@class='plugin-list']/li[contains(., 'Roads')]//button[normalize-space(.)=${JSON.stringify(ui.text("移除", "Remove"))}]`));
    await ui.click(ui.byText("确认移除", "Remove it"));
    await driver.wait(async () => !(await plugins()).some((text) => text.includes("Roads")), WAIT_MS, "the plug-in is still listed", 200);
    assert.doesNotMatch(storedSecrets().stdout, /Tellan-private-MCP/);
    await ui.click(inAcme(`//button[normalize-space(.)=${JSON.stringify(ui.text("移除", "Remove"))}]`));
    await ui.click(ui.byText("确认移除", "Remove it"));
    await driver.wait(async () => (await marketplaces()) === 0, WAIT_MS, "the marketplace is still listed", 200);
    assert.equal(await failure(), null);
    await screenshot(driver, "69-marketplace-removed");
  });
});

// A scenario of its own in a signed-in window: its steps and, once the window is up, the
// window, its driver and its controls.
function signedInScenario(name, { binary = program, env = {}, identity = {} }, body) {
  describe(name, { skip: !program && "TELLAN_DESKTOP_PROGRAM is not set" }, () => {
    const scene = { step: scenarioSteps() };
    before(async () => {
      scene.window = await signedInWindow(binary, env, identity);
      ({ driver: scene.driver, ui: scene.ui } = scene.window);
    });
    after(async () => {
      await scene.window?.close();
    });
    body(scene);
  });
}

// The user of a Chinese window asks, in the conversation bound (Confirm each) to the folder
// `name` of the home, for a command; the agent prepares one that writes `file` there, whose card
// then waits for the user. Answers the folder.
async function askForPreparedCommand(window, conversation, name, file) {
  const folder = join(window.home, name);
  mkdirSync(folder);
  // The default folder lies in the data folder, which the agent runtime's sandbox hides.
  const bound = await pageInvoke(window.driver, "workspace_set", { conversationId: conversation, directory: folder, permission: "confirmEach" });
  assert.ok(bound.ok, JSON.stringify(bound.error));
  for (const script of [
    { toolCalls: [{ name: "extensions_list", arguments: {} }] },
    { toolCalls: [{ name: "mcp_call", arguments: { connectorId: "builtin-background-commands", toolName: "background_command_prepare",
      arguments: { title: "Write a file", command: ["sh", "-c", `echo ran > ${file}`] } } }] },
    { deltas: ["它等待你的确认。"] },
  ]) await window.identity.generation(script);
  await askInConversation(window, "准备一条写文件的命令。");
  return folder;
}

// A Chinese user's window, started from the environment: the agent prepares commands, one runs
// once confirmed in the tasks panel, and those cancelled meanwhile say so where the user pressed;
// the agent's start reads done only for a command it queued.
signedInScenario("signed in: a background command prepared by the agent runs once confirmed in its panel; one cancelled meanwhile says so where it was pressed, and only there; the agent's start of one it did not queue reads not run", {
  env: { LANG: "zh_CN.UTF-8", LANGUAGE: "zh_CN" },
}, (scene) => {
  const { step } = scene;
  let conversation;
  let commandId;
  const notRun = () => scene.ui.text("命令已取消，不会运行；如需运行请重新准备。", "The command was cancelled and will not run; have it prepared again to run it.");

  const item = () => `//li[@data-command-id=${JSON.stringify(commandId)}]`;
  const state = () => scene.driver.executeScript(`return document.querySelector('[data-command-id="${commandId}"]')?.dataset.state ?? null;`);
  const inItem = (zh, en) => By.xpath(`${item()}//button[normalize-space(.)=${JSON.stringify(scene.ui.text(zh, en))}]`);
  const cardState = () => scene.driver.executeScript(`return document.querySelector('[data-testid=command-card][data-card-command-id="${commandId}"]')?.dataset.state ?? null;`);
  // The scripted model's call of a background-command tool, through its connector.
  const commandTool = (toolName, args) => ({ toolCalls: [{ name: "mcp_call", arguments: { connectorId: "builtin-background-commands", toolName, arguments: args } }] });
  // A turn in which the agent lists the extensions, makes the calls and replies, to its end.
  const agentTurn = async (question, calls, reply) => {
    for (const script of [{ toolCalls: [{ name: "extensions_list", arguments: {} }] }, ...calls, { deltas: [reply] }]) await scene.window.identity.generation(script);
    await askInConversation(scene.window, question);
    let answer = null;
    await scene.driver.wait(async () => (answer = await lastAnswer(scene.driver)) !== null, 3 * WAIT_MS, "the turn did not end", 200);
    assert.deepEqual(answer, { text: reply, error: null });
  };
  // What the agent's tool was last answered.
  const told = async () => (await scene.window.identity.outputs()).findLast((o) => o.tool === "mcp_call")?.output;
  // The last start's tool line as the user reads it: its state, then the texts shown.
  const startLine = async () => {
    const line = await located(scene.driver, By.xpath("(//li[@data-testid='tool-line'][@data-tool='background_command_start'])[last()]"));
    await scene.driver.executeScript("arguments[0].scrollIntoView({ block: 'center' });", line);
    return [await line.getAttribute("data-state"), ...(await Promise.all((await line.findElements(By.css("summary > span"))).map((span) => span.getText())))];
  };
  const startLineReads = (state, zh, en) => [state, scene.ui.text("运行后台命令", "Run a background command"), ...zh.map((text, i) => scene.ui.text(text, en[i]))];

  step("signs in through the browser and shows the workspace", () => signIn(scene.window, "60-workspace"));

  step("the agent's start of a prepared command is refused until the user confirms it", async () => {
    conversation = await openConversationId(scene.driver);
    assert.ok(conversation, "the page keeps no conversation");
    // The conversation works in a folder of its own, as the application settings bind it; the
    // default one lies in the data folder, which the agent runtime's sandbox hides.
    const folder = join(scene.window.home, "project");
    mkdirSync(folder);
    const bound = await pageInvoke(scene.driver, "workspace_set", { conversationId: conversation, directory: folder, permission: "confirmEach" });
    assert.ok(bound.ok, JSON.stringify(bound.error));
    // What the page's tool executor sends for the agent's prepare and start.
    const prepared = await pageInvoke(scene.driver, "background_command_prepare", {
      conversationId: conversation,
      idempotencyKey: "window-command-1",
      draft: { title: "Echo a line", command: ["sh", "-c", 'read line; echo "got $line"'] },
    });
    assert.ok(prepared.ok, JSON.stringify(prepared.error));
    assert.equal(prepared.value.confirmationRequired, true);
    commandId = prepared.value.command.id;
    const started = await pageInvoke(scene.driver, "background_command_start", {
      conversationId: conversation,
      commandId,
      planHash: prepared.value.command.planHash,
      confirmed: false,
    });
    assert.deepEqual(started, { ok: false, error: { code: "USER_CONFIRMATION_REQUIRED", message: "请在右侧后台命令中确认这条命令" } });
    await scene.driver.executeScript(`window.dispatchEvent(new CustomEvent("tellan:background-command-focus", { detail: { commandId: ${JSON.stringify(commandId)} } }));`);
    await located(scene.driver, By.xpath(item()));
    assert.equal(await state(), "planned");
    const shownCommand = await (await located(scene.driver, By.xpath(`${item()}//dd[@data-fact='command']`))).getText();
    assert.equal(shownCommand, `sh -c "read line; echo \\"got $line\\""`);
    await screenshot(scene.driver, "61-command-planned");
  });

  step("confirmed in the panel, it runs, takes a line of input and ends with its output", async () => {
    await scene.ui.click(inItem("确认并运行", "Confirm and run"));
    await scene.driver.wait(async () => (await state()) === "running", WAIT_MS, "the command did not start", 200);
    await scene.ui.fill(By.xpath(`${item()}//label[starts-with(normalize-space(.), ${JSON.stringify(scene.ui.text("发送到命令的输入", "Input for the command"))})]//input`), "window");
    await scene.ui.click(inItem("发送", "Send"));
    await located(scene.driver, By.xpath(`${item()}//*[@role='status']`));
    await scene.ui.click(inItem("结束输入", "Close input"));
    await scene.driver.wait(async () => ["completed", "failed"].includes(await state()), WAIT_MS, "the command did not end", 200);
    assert.equal(await state(), "completed");
    await scene.ui.click(inItem("输出", "Output"));
    const stdout = await located(scene.driver, By.xpath(`${item()}//pre[@data-stream='stdout']`));
    assert.equal(await stdout.getText(), "got window");
    assert.equal(await (await located(scene.driver, By.xpath(`${item()}//dd[@data-fact='exit-code']`))).getText(), "0");
    await screenshot(scene.driver, "62-command-completed");
  });

  step("a command cancelled while the panel still shows it waiting is not run by its confirmation, and the panel says so", async () => {
    const { driver, ui } = scene;
    const prepared = await pageInvoke(driver, "background_command_prepare", {
      conversationId: conversation,
      idempotencyKey: "window-command-2",
      draft: { title: "Write a file", command: ["sh", "-c", "echo ran > cancelled-ran.txt"] },
    });
    assert.ok(prepared.ok, JSON.stringify(prepared.error));
    commandId = prepared.value.command.id;
    await driver.executeScript(`window.dispatchEvent(new CustomEvent("tellan:background-command-focus", { detail: { commandId: ${JSON.stringify(commandId)} } }));`);
    await driver.wait(async () => (await state()) === "planned", WAIT_MS, "the prepared command is not shown waiting", 200);
    // Cancelled outside the panel (what the agent's stop sends), which does not read it again.
    const cancelled = await pageInvoke(driver, "background_command_stop", { conversationId: conversation, commandId });
    assert.equal(cancelled.value?.status, "cancelled", JSON.stringify(cancelled));
    assert.equal(await state(), "planned");
    await ui.click(inItem("确认并运行", "Confirm and run"));
    // Said at the command it was pressed on.
    const said = await located(driver, By.xpath(`${item()}//p[@role='alert']`));
    assert.equal(await said.getText(), notRun());
    await driver.wait(async () => (await state()) === "cancelled", WAIT_MS, "the row does not read the command cancelled", 200);
    assert.equal(await countOf(driver, inItem("确认并运行", "Confirm and run")), 0);
    // The program kept it as the cancel left it, and the agent's start answers it the same.
    const agentStart = await pageInvoke(driver, "background_command_start", {
      conversationId: conversation, commandId, planHash: prepared.value.command.planHash, confirmed: false,
    });
    assert.deepEqual(agentStart, { ok: true, value: cancelled.value });
    const after = (await pageInvoke(driver, "background_command_get", { conversationId: conversation, commandId })).value;
    assert.deepEqual([after?.status, after?.startedAt, after?.finishedAt], ["cancelled", null, cancelled.value.finishedAt]);
    assert.equal(existsSync(join(scene.window.home, "project", "cancelled-ran.txt")), false);
    await screenshot(driver, "62b-command-cancelled-not-run");
  });

  step("the panel's sentence stays with its conversation: a new conversation shows no word of it", async () => {
    const { driver, ui } = scene;
    const before = conversation;
    await ui.click(ui.byText("对话", "Conversation"));
    await ui.click(ui.byText("新会话", "New conversation"));
    await driver.wait(async () => ![null, before].includes(await openConversationId(driver)), WAIT_MS, "no new conversation", 200);
    conversation = await openConversationId(driver);
    // It holds no command: the tasks panel lists none and says nothing under its heading.
    const section = "details[data-section=backgroundCommands]";
    await driver.wait(async () => (await countOf(driver, By.css(`${section} section.background-commands`))) === 0, WAIT_MS,
      "the new conversation shows the background commands of another", 200)
      .catch(async (error) => assert.fail(`${error.message}: ${await (await located(driver, By.css(section))).getText()}`));
    assert.equal(await countOf(driver, By.css(`${section} [role=alert]`)), 0);
    assert.ok(!(await driver.findElement(By.css("body")).getText()).includes(notRun()), "the sentence is still shown");
    await screenshot(driver, "62c-new-conversation-no-word");
  });

  // The command the agent prepared, as the model was told it.
  let prepared;

  step("on its card, Confirm and run of a command cancelled meanwhile says it will not run, and the panel's row reads it cancelled at once", async (t) => {
    if (codexCannotRun()) return t.skip(codexCannotRun());
    const { driver, ui } = scene;
    const gateway = scene.window.identity;
    const folder = await askForPreparedCommand(scene.window, conversation, "project-2", "card-ran.txt");
    // Once the turn has ended, the card under its kept message waits for the user as soon as it
    // has read its command, and reads it again only every few seconds: a cancel made outside the
    // page right then is one it has not seen when the user presses.
    const card = "[data-testid=command-card]";
    let answer = null;
    await driver.wait(async () => {
      answer = await lastAnswer(driver);
      commandId = await driver.executeScript(`return document.querySelector(${JSON.stringify(`${card}[data-state=waiting]`)})?.dataset.cardCommandId ?? null;`);
      return answer !== null && commandId !== null && (await state()) === "planned";
    }, 3 * WAIT_MS, "the turn did not end with its command card and the panel's row waiting for the user", 100);
    assert.deepEqual(answer, { text: "它等待你的确认。", error: null });
    const approve = await located(driver, By.css(`${card} [data-testid=command-card-approve]`));
    await driver.executeScript("arguments[0].scrollIntoView({ block: 'center' });", approve);
    // Cancelled outside the page, as the agent's runtime or another window does.
    const cancelled = await pageInvoke(driver, "background_command_stop", { conversationId: conversation, commandId });
    assert.equal(cancelled.value?.status, "cancelled", JSON.stringify(cancelled));
    assert.equal(await state(), "planned", "the panel read the cancel before the press");
    await approve.click();
    const cardSaid = await located(driver, By.css(`${card} [role=alert]`));
    assert.equal(await cardSaid.getText(), notRun());
    assert.equal(await (await located(driver, By.css(card))).getAttribute("data-state"), "cancelled");
    assert.equal(await countOf(driver, By.css(`${card} [data-testid=command-card-approve]`)), 0);
    // The panel's row reads what the card read, with nothing to confirm, and says nothing itself.
    await driver.wait(async () => (await state()) === "cancelled", WAIT_MS, "the panel's row still reads the command waiting", 200)
      .catch(async (error) => assert.fail(`${error.message}: ${await state()}`));
    const [cancelledText, awaiting] = [ui.text("已取消", "Cancelled"), ui.text("待确认", "Awaiting confirmation")];
    const row = await located(driver, By.xpath(item()));
    assert.ok((await row.getText()).includes(cancelledText) && !(await row.getText()).includes(awaiting), await row.getText());
    assert.equal(await countOf(driver, By.xpath(`${item()}//button`)), 0);
    assert.equal(await countOf(driver, By.xpath(`${item()}//p[@role='alert']`)), 0);
    assert.equal(await (await located(driver, By.css("details[data-section=backgroundCommands] .task-section-state"))).getText(), `${cancelledText} 1`);
    await screenshot(driver, "62d-card-cancelled-not-run");
    // The press told the agent of no decision.
    assert.deepEqual((await conversationEntries(driver)).map((e) => [e.role, e.text]), [["user", "准备一条写文件的命令。"], ["assistant", "它等待你的确认。"]]);
    prepared = (await gateway.outputs()).findLast((o) => o.tool === "mcp_call")?.output?.command;
    assert.equal(prepared?.id, commandId, JSON.stringify(prepared));
    const after = (await pageInvoke(driver, "background_command_get", { conversationId: conversation, commandId })).value;
    assert.deepEqual([after?.status, after?.startedAt], ["cancelled", null]);
    assert.equal(existsSync(join(folder, "card-ran.txt")), false);
  });

  step("the agent's start of the cancelled command reads not run on its tool line, and the agent is told the record as the cancel left it", async (t) => {
    if (codexCannotRun()) return t.skip(codexCannotRun());
    assert.ok(prepared, "no command was prepared by the agent");
    const { driver } = scene;
    await agentTurn("还是运行它吧。", [commandTool("background_command_start", { commandId, planHash: prepared.planHash })], "它已取消，没有运行。");
    const answered = await told();
    assert.deepEqual([answered?.id, answered?.status, answered?.startedAt], [commandId, "cancelled", null], JSON.stringify(answered));
    assert.deepEqual(await startLine(), startLineReads("notRun", ["未运行", "后台命令：已取消"], ["not run", "background command: Cancelled"]));
    const after = (await pageInvoke(driver, "background_command_get", { conversationId: conversation, commandId })).value;
    assert.deepEqual([after?.status, after?.startedAt], ["cancelled", null]);
    assert.equal(existsSync(join(scene.window.home, "project-2", "card-ran.txt")), false);
    await screenshot(driver, "62e-agent-start-not-run");
  });

  step("the agent's start of a command that has already failed reads not run with the command failed, and leaves its record as it was", async (t) => {
    if (codexCannotRun()) return t.skip(codexCannotRun());
    const { driver, ui } = scene;
    await agentTurn("准备一条以 3 退出的命令。", [commandTool("background_command_prepare", { title: "Exit with 3", command: ["sh", "-c", "exit 3"] })], "它等待你的确认。");
    const failing = (await told())?.command;
    commandId = failing?.id;
    await driver.wait(async () => (await cardState()) === "waiting", WAIT_MS, "the command's card does not wait for the user", 200)
      .catch(async (error) => assert.fail(`${error.message}: ${JSON.stringify(failing)} ${await cardState()}`));
    // The user runs it from the tasks panel, which tells the agent nothing; it ends with 3.
    await driver.executeScript(`window.dispatchEvent(new CustomEvent("tellan:background-command-focus", { detail: { commandId: ${JSON.stringify(commandId)} } }));`);
    await driver.wait(async () => (await state()) === "planned", WAIT_MS, "the panel does not show the command waiting", 200);
    await ui.click(inItem("确认并运行", "Confirm and run"));
    await driver.wait(async () => ["completed", "failed", "cancelled"].includes(await state()), WAIT_MS, "the command did not end", 200);
    assert.equal(await state(), "failed");
    assert.equal(await (await located(driver, By.xpath(`${item()}//dd[@data-fact='exit-code']`))).getText(), "3");
    const ran = (await pageInvoke(driver, "background_command_get", { conversationId: conversation, commandId })).value;
    assert.deepEqual([ran?.status, ran?.exitCode, typeof ran?.startedAt], ["failed", 3, "string"], JSON.stringify(ran));
    await driver.wait(async () => (await cardState()) === "failed", WAIT_MS, "the command's card does not read it failed", 200)
      .catch(async (error) => assert.fail(`${error.message}: ${await cardState()}`));

    await agentTurn("运行那条以 3 退出的命令。", [commandTool("background_command_start", { commandId, planHash: failing.planHash })], "它已经失败了，这次没有运行。");
    // The agent was answered the failed record as the run left it.
    const answered = await told();
    assert.deepEqual([answered?.id, answered?.status, answered?.startedAt, answered?.exitCode], [commandId, "failed", ran.startedAt, 3], JSON.stringify(answered));
    assert.deepEqual(await startLine(), startLineReads("notRun", ["未运行", "后台命令：失败"], ["not run", "background command: Failed"]));
    await screenshot(driver, "62f-agent-start-failed-not-run");
    // Nothing started again: the record is the one the run left.
    const after = (await pageInvoke(driver, "background_command_get", { conversationId: conversation, commandId })).value;
    assert.deepEqual([after?.status, after?.startedAt, after?.finishedAt, after?.exitCode], [ran.status, ran.startedAt, ran.finishedAt, 3]);
    assert.equal(await state(), "failed");
  });

  step("in a full-access workspace the agent's own start of the command it prepared reads done, and the command runs", async (t) => {
    if (codexCannotRun()) return t.skip(codexCannotRun());
    const { driver } = scene;
    const folder = join(scene.window.home, "project-2");
    const bound = await pageInvoke(driver, "workspace_set", { conversationId: conversation, directory: folder, permission: "fullAccess" });
    assert.ok(bound.ok, JSON.stringify(bound.error));
    await agentTurn("准备并运行一条写文件的命令。", [
      commandTool("background_command_prepare", { title: "Write a file", command: ["sh", "-c", "echo ran > agent-ran.txt"] }),
      commandTool("background_command_start", { commandId: "$prev.command.id", planHash: "$prev.command.planHash" }),
    ], "命令已开始运行。");
    const started = await told();
    assert.equal(started?.status, "queued", JSON.stringify(started));
    commandId = started.id;
    await driver.wait(async () => (await cardState()) === "completed", WAIT_MS, "the command's card does not read it completed", 200)
      .catch(async (error) => assert.fail(`${error.message}: ${await cardState()}`));
    assert.deepEqual(await startLine(), startLineReads("done", ["完成", "后台命令：已完成"], ["done", "background command: Completed"]));
    const after = (await pageInvoke(driver, "background_command_get", { conversationId: conversation, commandId })).value;
    assert.deepEqual([after?.status, after?.startedAt, after?.exitCode], ["completed", started.startedAt, 0]);
    assert.equal(readFileSync(join(folder, "agent-ran.txt"), "utf8"), "ran\n");
    await screenshot(driver, "62g-agent-start-done");
  });
});

// The text of the last user message a model request carries: what its turn (or a follow-up
// steered into it) gave the agent.
function lastUserText(body) {
  const input = JSON.parse(body).request?.input ?? [];
  const user = input.filter((item) => item.role === "user").at(-1);
  return (user?.content ?? []).map((part) => part.text ?? "").join("");
}

// A Chinese user's window: what the user sends while the agent's turn can no longer take it (the
// turn is being prepared, the gateway slow to answer) waits in the queue, says so, and goes as
// the next turn's message once the turn has ended: the card's approval first, then a typed
// message with its file; one taken back never goes, and none goes twice.
signedInScenario("signed in: a follow-up the turn no longer takes waits in the queue and goes, with its file, as the next turn's message, once", {
  env: { LANG: "zh_CN.UTF-8", LANGUAGE: "zh_CN" },
}, (scene) => {
  const { step } = scene;
  const STREAM = "POST /api/agent/codex/generations/stream";
  const CAPABILITIES = "GET /api/agent/capabilities";
  let conversation;
  let commandId;
  let asked = 0;
  const texts = {};
  const card = () => `[data-testid=command-card][data-card-command-id="${commandId}"]`;
  const queued = () => scene.driver.executeScript(`return [...document.querySelectorAll("[role=dialog] .conversation-queue > li")].map((li) => ({
    text: li.querySelector(".conversation-text")?.textContent ?? "", state: li.dataset.state,
    said: li.querySelector(".conversation-stage")?.textContent ?? null, error: li.querySelector(".conversation-error")?.textContent ?? null,
    files: [...li.querySelectorAll(".conversation-attachments li")].map((f) => f.textContent) }));`);
  const shown = async () => (await conversationEntries(scene.driver)).map((e) => [e.role, e.text]);

  step("signs in through the browser and shows the workspace", () => signIn(scene.window, "63-followup-workspace"));

  step("the agent prepares a background command that waits for the user's confirmation on its card", async (t) => {
    if (codexCannotRun()) return t.skip(codexCannotRun());
    const { driver } = scene;
    conversation = await openConversationId(driver);
    await askForPreparedCommand(scene.window, conversation, "project", "approved-ran.txt");
    // Once the turn has ended, its card waits for the user as soon as it has read its command.
    await driver.wait(async () => (await lastAnswer(driver)) !== null &&
      (commandId = await driver.executeScript("return document.querySelector('[data-testid=command-card][data-state=waiting]')?.dataset.cardCommandId ?? null;")) !== null,
    3 * WAIT_MS, "the turn did not end with its command card waiting for the user", 200);
  });

  step("sent while the next turn is being prepared, the approval and a message with a file wait in the queue for the next turn, and say so", async (t) => {
    if (codexCannotRun()) return t.skip(codexCannotRun());
    const { driver, ui } = scene;
    const gateway = scene.window.identity;
    // The gateway is slow: the turn waits for its capabilities before its run takes input.
    await gateway.hold(CAPABILITIES);
    const before = await gateway.count(CAPABILITIES);
    asked = (await gateway.bodies(STREAM)).length;
    texts.question = "顺便说说进度。";
    await askInConversation(scene.window, texts.question);
    await driver.wait(async () => (await gateway.count(CAPABILITIES)) > before, WAIT_MS, "the turn did not ask the gateway", 200);
    await located(driver, By.css(".conversation-messages > li[data-live=true]"));
    // Confirm and run on the card: the command runs, and the decision is the user's message.
    const approve = await located(driver, By.css(`${card()} [data-testid=command-card-approve]`));
    await driver.executeScript("arguments[0].scrollIntoView({ block: 'center' });", approve);
    await approve.click();
    await driver.wait(async () => (await driver.executeScript(`return document.querySelector(${JSON.stringify(card())})?.dataset.state ?? null;`)) !== "waiting",
      WAIT_MS, "the card still waits", 200);
    const file = join(scene.window.home, "notes.txt");
    writeFileSync(file, "北侧道路需要核对。\n");
    await (await located(driver, By.css("[data-testid=attachment-input]"))).sendKeys(file);
    await driver.wait(async () => (await driver.executeScript("return [...document.querySelectorAll('.composer-attachment-list li .composer-attachment-name')].map((e) => e.textContent);")).includes("notes.txt"),
      WAIT_MS, "the file was not attached", 200);
    texts.withFile = "也读一下这份笔记。";
    texts.removed = "算了，这条不用管。";
    for (const text of [texts.withFile, texts.removed]) {
      await ui.fill(By.css(".conversation-composer textarea"), text);
      await ui.click(ui.byText("发送", "Send"));
    }
    texts.approval = ui.text("我已在卡片中确认这条后台命令，它已开始运行。", "I confirmed the background command on its card and it has started.");
    const waiting = ui.text("将在下一轮发送", "Will be sent in the next turn");
    await ui.click(ui.byText("排队的消息（3）", "Queued messages (3)"));
    let rows = [];
    await driver.wait(async () => (rows = await queued()).length === 3 && rows.every((r) => r.state === "nextTurn"), WAIT_MS,
      () => `the queue does not show the three waiting: ${JSON.stringify(rows)}`, 200);
    assert.deepEqual(rows, [
      { text: texts.approval, state: "nextTurn", said: waiting, error: null, files: [] },
      { text: texts.withFile, state: "nextTurn", said: waiting, error: null, files: ["notes.txt"] },
      { text: texts.removed, state: "nextTurn", said: waiting, error: null, files: [] },
    ]);
    await screenshot(driver, "63a-followups-wait-for-next-turn");
    // The file went with its message: the composer holds none.
    assert.equal(await countOf(driver, By.css(".composer-attachment-list li")), 0);
    await ui.click(By.xpath(`//*[@role='dialog']//li[.//*[normalize-space(.)=${JSON.stringify(texts.removed)}]]//button[normalize-space(.)=${JSON.stringify(ui.text("移除", "Remove"))}]`));
    await driver.wait(async () => (await queued()).length === 2, WAIT_MS, "the message was not removed", 200);
    await driver.actions().sendKeys("\uE00C").perform();
    // Nothing reached the model yet: the turn still waits for the gateway.
    assert.equal((await gateway.bodies(STREAM)).length, asked);
  });

  step("once the turn has ended, the next turn carries the approval, the one after it the message and its file; the one removed never goes", async (t) => {
    if (codexCannotRun()) return t.skip(codexCannotRun());
    const { driver } = scene;
    const gateway = scene.window.identity;
    for (const reply of ["进度正常。", "好的，命令在运行。", "笔记已读。"]) await gateway.generation({ deltas: [reply] });
    await gateway.open(CAPABILITIES);
    const expected = [
      ["user", texts.question], ["assistant", "进度正常。"],
      ["user", texts.approval], ["assistant", "好的，命令在运行。"],
      ["user", texts.withFile], ["assistant", "笔记已读。"],
    ];
    await driver.wait(async () => JSON.stringify((await shown()).slice(-6)) === JSON.stringify(expected) && (await lastAnswer(driver)) !== null,
      4 * WAIT_MS, async () => `the conversation shows ${JSON.stringify(await shown())}`, 300);
    await screenshot(driver, "63b-followups-sent-as-next-turns");
    // What the model was given, turn by turn: the question, then the decision with the command's
    // id, then the message; never the one removed.
    const bodies = (await gateway.bodies(STREAM)).slice(asked);
    assert.deepEqual(bodies.map(lastUserText).map((text) => [text.includes(texts.question), text.includes(commandId), text.includes(texts.withFile)]),
      [[true, false, false], [false, true, false], [false, false, true]], JSON.stringify(bodies.map(lastUserText)));
    assert.ok(!bodies.some((body) => body.includes(texts.removed)), "the removed message reached the model");
    const sentWithFile = await located(driver, By.xpath(`//li[@data-role="user"][.//*[normalize-space(.)=${JSON.stringify(texts.withFile)}]]`));
    assert.deepEqual(await driver.executeScript("return [...arguments[0].querySelectorAll('.conversation-attachments li')].map((e) => e.textContent);", sentWithFile), ["notes.txt"]);
    const listed = await pageInvoke(driver, "document_attachments_list", { conversationId: conversation });
    assert.deepEqual((listed.value ?? []).map((a) => a.name), ["notes.txt"], JSON.stringify(listed));
    assert.equal(await countOf(driver, By.css(".conversation-queue-open")), 0);
  });

  step("a reload sends none of them again", async (t) => {
    if (codexCannotRun()) return t.skip(codexCannotRun());
    const { driver } = scene;
    const gateway = scene.window.identity;
    const before = (await gateway.bodies(STREAM)).length;
    const kept = await shown();
    await driver.navigate().refresh();
    await startupGone(driver);
    await driver.wait(async () => JSON.stringify(await shown()) === JSON.stringify(kept), WAIT_MS, "the reloaded conversation differs", 200);
    // The next message is answered in one request: no queued one went before it.
    await gateway.generation({ deltas: ["还在。"] });
    await askInConversation(scene.window, "还在吗？");
    await driver.wait(async () => (await lastAnswer(driver))?.text === "还在。", 3 * WAIT_MS, "the turn did not end", 200);
    const bodies = (await gateway.bodies(STREAM)).slice(before);
    assert.deepEqual(bodies.map((body) => lastUserText(body).includes("还在吗？")), [true], JSON.stringify(bodies.map(lastUserText)));
    assert.deepEqual((await shown()).slice(kept.length), [["user", "还在吗？"], ["assistant", "还在。"]]);
    await screenshot(driver, "63c-reloaded-nothing-sent-again");
  });
});

signedInScenario("signed in: an AI schedule the agent made is switched off and on in the tasks panel", {}, (scene) => {
  const { step } = scene;
  let conversation;
  let scheduleId;

  const row = () => `//li[@data-schedule-id=${JSON.stringify(scheduleId)}]`;
  const listed = async () => {
    const answer = await pageInvoke(scene.driver, "ai_schedules_list", { conversationId: conversation });
    assert.ok(answer.ok, JSON.stringify(answer.error));
    return answer.value.schedules.find((s) => s.scheduleId === scheduleId);
  };

  step("signs in through the browser and shows the workspace", () => signIn(scene.window, "80-workspace"));

  step("shows the schedule the agent's tool made", async () => {
    conversation = await openConversationId(scene.driver);
    const nextRunAt = new Date(Date.now() + 86_400_000).toISOString();
    // What the page's tool executor sends for the agent's schedule tool.
    const made = await pageInvoke(scene.driver, "ai_schedules_create", {
      conversationId: conversation, name: "Morning check", prompt: "Check the morning imagery.", nextRunAt,
      repeatSeconds: null, executionId: "window-schedule-1", history: [],
    });
    assert.ok(made.ok, JSON.stringify(made.error));
    scheduleId = made.value.scheduleId;
    await scene.driver.executeScript(`window.dispatchEvent(new CustomEvent("tellan:schedule-focus", { detail: { scheduleId: ${JSON.stringify(scheduleId)} } }));`);
    await located(scene.driver, By.xpath(`${row()}[@data-enabled='true']`));
    await screenshot(scene.driver, "81-schedule");
  });

  step("switches it off and on again", async () => {
    await scene.ui.click(By.xpath(`${row()}//button[normalize-space(.)=${JSON.stringify(scene.ui.text("停用", "Disable"))}]`));
    await located(scene.driver, By.xpath(`${row()}[@data-enabled='false']`));
    assert.equal((await listed()).enabled, false);
    await scene.ui.click(By.xpath(`${row()}//button[normalize-space(.)=${JSON.stringify(scene.ui.text("启用", "Enable"))}]`));
    await located(scene.driver, By.xpath(`${row()}[@data-enabled='true']`));
    assert.equal((await listed()).enabled, true);
  });

  step("makes an AI schedule in the panel, told in the user's language when its start has passed", async () => {
    const { driver, ui } = scene;
    const form = "//form[contains(@class, 'schedule-create')]";
    // A local date and time as the date-time input holds it.
    const local = (ms) => {
      const d = new Date(ms);
      const two = (n) => String(n).padStart(2, "0");
      return `${d.getFullYear()}-${two(d.getMonth() + 1)}-${two(d.getDate())}T${two(d.getHours())}:${two(d.getMinutes())}`;
    };
    // Date-time inputs and selects take no typed keys in WebKit's driver: their value is set as
    // the page's input events carry it.
    const choose = (label, value) =>
      driver.executeScript(
        `const l = [...document.querySelectorAll("form.schedule-create label")].find((l) => l.textContent.startsWith(arguments[0]));
         const e = l.querySelector("input, select");
         Object.getOwnPropertyDescriptor(Object.getPrototypeOf(e), "value").set.call(e, arguments[1]);
         e.dispatchEvent(new Event(e.tagName === "SELECT" ? "change" : "input", { bubbles: true }));`,
        label,
        value,
      );
    await ui.click(ui.byText("新建定时任务", "New schedule"));
    await ui.fill(ui.input("名称", "Name", form), "Evening check");
    await ui.fill(By.xpath(`${form}//textarea`), "Check the evening imagery.");
    await choose(ui.text("重复", "Repeats"), "days");
    await choose(ui.text("首次运行时间", "First run"), local(Date.now() - 86_400_000));
    await ui.click(By.xpath(`${form}//button[normalize-space(.)=${JSON.stringify(ui.text("创建", "Create"))}]`));
    const alert = await located(driver, By.xpath(`${form}//*[@role='alert']`));
    assert.equal(await alert.getText(), ui.text("开始时间无效 (AI_SCHEDULE_INVALID)", "The start time is not valid. (AI_SCHEDULE_INVALID)"));

    await choose(ui.text("首次运行时间", "First run"), local(Date.now() + 2 * 86_400_000));
    await ui.click(By.xpath(`${form}//button[normalize-space(.)=${JSON.stringify(ui.text("创建", "Create"))}]`));
    await driver.wait(async () => (await countOf(driver, By.xpath(form))) === 0, 10_000);
    const answer = await pageInvoke(driver, "ai_schedules_list", { conversationId: conversation });
    assert.ok(answer.ok, JSON.stringify(answer.error));
    const made = answer.value.schedules.filter((s) => s.name === "Evening check");
    assert.equal(made.length, 1);
    assert.equal(made[0].prompt, "Check the evening imagery.");
    assert.equal(made[0].repeatSeconds, 86_400);
    assert.equal(made[0].enabled, true);
    await located(driver, By.xpath(`//li[@data-schedule-id=${JSON.stringify(made[0].scheduleId)}][@aria-current='true']`));
    await screenshot(driver, "82-schedule-made");
  });
});
signedInScenario("signed in: a data schedule repeats an online download of a saved connection, runs when due and is cancelled", {}, (scene) => {
  const { step } = scene;
  let parcels;
  let conversation;
  let taskId;
  let scheduleId;
  let connectionId;
  after(async () => {
    await parcels?.close();
  });

  const online = () => `//section[@aria-label=${JSON.stringify(scene.ui.text("在线要素下载", "Online features download"))}]`;
  const taskState = () => scene.driver.executeScript("const e = document.querySelector('[data-task-id]'); return e && e.dataset.state;");
  const row = () => `//li[@data-schedule-id=${JSON.stringify(scheduleId)}]`;
  const runStates = () =>
    scene.driver.executeScript(`return [...document.querySelectorAll('[data-schedule-id="${scheduleId}"] [data-run-id]')].map((e) => e.dataset.state);`);

  step("signs in through the browser and shows the workspace", () => signIn(scene.window, "84-workspace"));

  step("downloads the parcels of a saved WFS connection chosen in the online planner", async () => {
    const { driver, ui } = scene;
    parcels = await wfsService();
    conversation = await openConversationId(driver);
    const folder = join(scene.window.home, "parcels");
    mkdirSync(folder);
    const bound = await pageInvoke(driver, "workspace_set", { conversationId: conversation, directory: folder, permission: "confirmEach" });
    assert.ok(bound.ok, JSON.stringify(bound.error));
    const crs = await pageInvoke(driver, "workspace_set_output_crs", { conversationId: conversation, crs: "EPSG:4326" });
    assert.ok(crs.ok, JSON.stringify(crs.error));
    const saved = await pageInvoke(driver, "online_connection_save", { draft: { name: "Parcels WFS", url: parcels.url, headers: {} } });
    assert.ok(saved.ok, JSON.stringify(saved.error));
    connectionId = saved.value.id;
    const area = join(scene.window.home, "parcels-area.geojson");
    writeFileSync(area, JSON.stringify({ type: "Polygon", coordinates: [[[116.39, 39.89], [116.47, 39.89], [116.47, 39.93], [116.39, 39.93], [116.39, 39.89]]] }));
    await (await located(driver, By.css("[data-testid=geojson-input]"))).sendKeys(area);
    await located(driver, By.css("[data-testid=area-bounds]"));
    // Turning to the planner reads the saved sources again: the connection saved now is offered.
    await ui.click(By.xpath(`//*[@role='tab'][normalize-space(.)=${JSON.stringify(ui.text("在线要素", "Online features"))}]`));
    await ui.click(ui.input("任务名称", "Task title", online()));
    await ui.fill(ui.input("任务名称", "Task title", online()), "Parcels");
    await ui.click(By.xpath(`${online()}//select/optgroup/option[normalize-space(.)='Parcels WFS']`));
    await ui.fill(ui.input("图层（可留空）", "Layer (optional)", online()), parcels.layer);
    await ui.click(By.xpath(`${online()}//button[normalize-space(.)=${JSON.stringify(ui.text("生成数据下载计划", "Plan the data download"))}]`));
    const said = () => driver.executeScript(
      `const e = document.evaluate(${JSON.stringify(`${online()}//*[@role='alert']`)}, document, null, 9, null).singleNodeValue; return e && e.textContent;`);
    await driver.wait(async () => (await taskState()) === "pending", WAIT_MS, "the online download was not planned", 200)
      .catch(async () => assert.fail(`the planner says ${await said()}`));
    await ui.click(By.xpath(`//li[@data-task-id]//button[normalize-space(.)=${JSON.stringify(ui.text("批准并开始", "Approve and start"))}]`));
    await driver.wait(async () => FINISHED.includes(await taskState()), WAIT_MS * 2, "the online download did not finish", 200);
    assert.equal(await taskState(), "completed");
    taskId = await driver.executeScript("return document.querySelector('[data-task-id]').dataset.taskId;");
    assert.ok((await parcels.seen()).includes("GetFeature"));
  });

  step("a data schedule of that download, due in a moment, runs and waits for the user's confirmation", async () => {
    const { driver } = scene;
    // What the page's tool executor sends for the agent's data schedule tool.
    const made = await pageInvoke(driver, "data_schedules_create", {
      conversationId: conversation, taskId, name: "Parcels again", nextRunAt: new Date(Date.now() + 3_000).toISOString(),
      repeatSeconds: null, executionId: "window-data-schedule-1",
    });
    assert.ok(made.ok, JSON.stringify(made.error));
    scheduleId = made.value.id ?? made.value.scheduleId;
    await driver.executeScript(`window.dispatchEvent(new CustomEvent("tellan:schedule-focus", { detail: { scheduleId: ${JSON.stringify(scheduleId)} } }));`);
    await located(driver, By.xpath(`${row()}[@aria-current='true']`));
    // The workspace asks before each download: the run plans its task and waits.
    let states = [];
    await driver.wait(async () => (states = await runStates()).includes("waiting_confirmation"), WAIT_MS * 2,
      () => `the run did not come; the panel shows ${JSON.stringify(states)}`, 500);
    const runs = await pageInvoke(driver, "data_schedules_runs", { conversationId: conversation });
    assert.ok(runs.ok, JSON.stringify(runs.error));
    const run = (Array.isArray(runs.value) ? runs.value : runs.value.runs).find((r) => r.scheduleId === scheduleId);
    assert.equal(run.state, "waiting_confirmation", JSON.stringify(run));
    assert.ok(run.taskId && run.taskId !== taskId, JSON.stringify(run));
    await screenshot(driver, "85-data-schedule-run");
  });

  step("the run is cancelled from the panel", async () => {
    const { driver, ui } = scene;
    await ui.click(By.xpath(`${row()}//li[@data-run-id]//button[normalize-space(.)=${JSON.stringify(ui.text("取消运行", "Cancel the run"))}]`));
    let states = [];
    await driver.wait(async () => (states = await runStates()).includes("cancelled"), WAIT_MS, () => `the run shows ${JSON.stringify(states)}`, 200);
    assert.equal(await (await located(driver, By.xpath(`${row()}//li[@data-state='cancelled']//*[@data-fact='run-state']`))).getText(),
      ui.text("已取消", "Cancelled"));
    const runs = await pageInvoke(driver, "data_schedules_runs", { conversationId: conversation });
    const run = (Array.isArray(runs.value) ? runs.value : runs.value.runs).find((r) => r.scheduleId === scheduleId);
    assert.equal(run.state, "cancelled", JSON.stringify(run));
    await screenshot(driver, "86-data-schedule-cancelled");
  });

  // The shard's later scenarios share this keyring: the connection goes with its secret.
  step("removes the saved connection", async () => {
    const removed = await pageInvoke(scene.driver, "online_connection_remove", { connectionId });
    assert.ok(removed.ok, JSON.stringify(removed.error));
  });
});


describe("signed in: an agent task the agent started runs isolated, is read in the tasks panel, and its spending reconciled", {
  skip: (!program && "TELLAN_DESKTOP_PROGRAM is not set") || codexCannotRun(),
}, () => {
  const step = scenarioSteps();
  let window;
  let driver;
  let ui;
  let gateway;
  let conversation;
  let task;
  const PLOTS = "plot,area\nnorth,12\nsouth,7\n";

  before(async () => {
    window = await signedInWindow(program);
    ({ driver, ui } = window);
    gateway = window.identity;
  });
  after(async () => {
    await window?.close();
  });

  const item = () => `//li[@data-task-id=${JSON.stringify(task.id)}]`;
  const inItem = (zh, en) => By.xpath(`${item()}//button[normalize-space(.)=${JSON.stringify(ui.text(zh, en))}]`);
  // The panel scrolls: the task's entry is brought into its view before a click in it.
  const clickInItem = async (locator) => {
    await driver.executeScript("arguments[0].scrollIntoView({ block: 'center' });", await located(driver, locator));
    await ui.click(locator);
  };
  const status = () => driver.executeScript(`return document.querySelector('[data-task-id="${task.id}"]')?.dataset.status ?? null;`);
  const factsOf = (selector) => driver.executeScript(`const e = document.querySelector(${JSON.stringify(selector)});
    return e && Object.fromEntries([...e.querySelectorAll('[data-fact]')].map((f) => [f.dataset.fact, f.textContent]));`);

  step("signs in through the browser and shows the workspace", () => signIn(window, "90-workspace"));

  step("a read-only task the agent started reads its input in its own workspace and answers", async () => {
    conversation = await openConversationId(driver);
    const folder = join(window.home, "fields");
    mkdirSync(folder);
    writeFileSync(join(folder, "plots.csv"), PLOTS);
    const bound = await pageInvoke(driver, "workspace_set", { conversationId: conversation, directory: folder, permission: "confirmEach" });
    assert.ok(bound.ok, JSON.stringify(bound.error));
    // The worker's model reads the copied input with its file tool, then answers.
    await gateway.generation({ toolCalls: [{ name: "worker_file_read", arguments: { path: "plots.csv" } }] });
    await gateway.generation({ deltas: ["Two plots: ", "19 hectares."] });
    // What the page's tool executor sends for the agent's task tool, and the panel it shows.
    const spawned = await pageInvoke(driver, "agent_tasks_spawn", {
      conversationId: conversation,
      idempotencyKey: "window-task-1",
      draft: { name: "Sum the plots", prompt: "Read plots.csv and give the total area.", inputFiles: ["plots.csv"], readOnly: true },
    });
    assert.ok(spawned.ok, JSON.stringify(spawned.error));
    task = spawned.value;
    assert.equal(task.readOnly, true);
    await driver.executeScript(`window.dispatchEvent(new CustomEvent("tellan-agent-task-focus", { detail: { taskId: ${JSON.stringify(task.id)} } }));`);
    await located(driver, By.xpath(`${item()}[@aria-current='true']`));
    await driver.wait(async () => ["completed", "failed", "interrupted"].includes(await status()), 3 * WAIT_MS, "the task did not end", 500);
    assert.equal(await status(), "completed", await (await located(driver, By.xpath(item()))).getText());
  });

  step("its detail shows the answer and its files, and reads the input it was given", async () => {
    await clickInItem(inItem("详情", "Details"));
    const result = await located(driver, By.xpath(`${item()}//pre[contains(@class, 'agent-task-result')]`));
    assert.equal(await result.getText(), "Two plots: 19 hectares.");
    await clickInItem(By.xpath(`${item()}//li[@data-path='plots.csv']//button[normalize-space(.)=${JSON.stringify(ui.text("读取", "Read"))}]`));
    const file = await located(driver, By.xpath(`${item()}//pre[@data-path='plots.csv']`));
    assert.equal(await file.getText(), PLOTS.trim());
    // The worker's tool call is among the task's events.
    assert.match(await (await located(driver, By.xpath(`${item()}//ol[contains(@class, 'schedule-events')]`))).getText(), /toolResult/);
    await screenshot(driver, "91-agent-task-detail");
  });

  step("its receipt lists the run's model requests, and its spending is reconciled with the gateway", async () => {
    await clickInItem(inItem("执行凭据", "Receipt"));
    await located(driver, By.xpath(`${item()}//div[contains(@class, 'agent-task-receipt')]`));
    const receipt = await pageInvoke(driver, "billing_run_snapshot", { runId: task.runId });
    assert.ok(receipt.ok, JSON.stringify(receipt.error));
    assert.equal(receipt.value.generations.length, 2);
    const shownRows = await driver.executeScript(`return [...document.querySelectorAll('[data-task-id="${task.id}"] [data-generation-id]')].map((r) => r.dataset.generationId);`);
    assert.deepEqual(shownRows, receipt.value.generations.map((g) => g.generationId));
    assert.equal((await factsOf(`[data-task-id="${task.id}"] .agent-task-receipt`))["run-status"], ui.text("已完成", "Completed"));

    const spending = `[data-spending-of="${task.id}"]`;
    await driver.wait(async () => (await factsOf(spending))?.recorded === "2", WAIT_MS, "the task's spending is not shown", 200);
    assert.equal((await factsOf(spending)).unknown, "2");
    for (const g of receipt.value.generations)
      await gateway.answer(`GET /api/agent/generations/${g.generationId}`, {
        generationId: g.generationId, conversationId: task.id, billing: { state: "settled", chargeNanoCny: "250000" },
      });
    await clickInItem(By.xpath(`//div[@data-spending-of=${JSON.stringify(task.id)}]//button[normalize-space(.)=${JSON.stringify(ui.text("核对费用", "Reconcile costs"))}]`));
    await driver.wait(async () => (await factsOf(spending))?.unknown === "0", WAIT_MS, "the charges were not reconciled", 200);
    assert.equal((await factsOf(spending)).spent, "0.5");
    assert.equal(await gateway.count(`GET /api/agent/generations/${receipt.value.generations[0].generationId}`), 1);
    await screenshot(driver, "92-agent-task-receipt");
  });

  step("the user starts a task from the panel: a writing one is refused without full access, a read-only one runs", async () => {
    const form = "//form[contains(@class, 'agent-task-new')]";
    const area = (zh, en) => By.xpath(`${form}//label[starts-with(normalize-space(.), ${JSON.stringify(ui.text(zh, en))})]//textarea`);
    const mayWrite = ui.input("允许写入文件", "May write files", form);
    const submit = By.xpath(`${form}//button[@type='submit']`);
    await driver.executeScript("arguments[0].scrollIntoView({ block: 'center' });", await located(driver, By.xpath(form)));
    await ui.fill(ui.input("子任务名称", "Task name", form), "Count the plots");
    await ui.fill(area("子任务指令", "Task instructions"), "Read plots.csv and count its plots.");
    await ui.fill(area("输入文件", "Input files"), "plots.csv");
    await ui.click(mayWrite);
    await ui.click(submit);
    const refusal = await located(driver, By.xpath(`${form}//p[@role='alert']`));
    assert.equal(await refusal.getText(), ui.text("写入子任务需要当前工作区完全访问权限 (AGENT_PERMISSION)",
      "A task that writes needs full access to the current workspace. (AGENT_PERMISSION)"));
    await ui.click(mayWrite);
    await gateway.generation({ deltas: ["Two plots."] });
    await ui.click(submit);
    const started = () => driver.executeScript("return document.querySelector('li[data-task-id][aria-current=\"true\"]')?.dataset.taskId ?? null;");
    await driver.wait(async () => ![null, task.id].includes(await started()), WAIT_MS, "the new task is not listed", 200);
    task = { id: await started() };
    assert.equal(await (await located(driver, By.xpath(`${item()}//span[contains(@class, 'job-state')]`))).getText(), "Count the plots");
    await driver.wait(async () => ["completed", "failed", "interrupted"].includes(await status()), 3 * WAIT_MS, "the task did not end", 500);
    assert.equal(await status(), "completed", await (await located(driver, By.xpath(item()))).getText());
    await clickInItem(inItem("详情", "Details"));
    const result = await located(driver, By.xpath(`${item()}//pre[contains(@class, 'agent-task-result')]`));
    assert.equal(await result.getText(), "Two plots.");
    assert.ok(await driver.findElement(By.xpath(`${item()}//li[@data-path='plots.csv']`)));
    await screenshot(driver, "93-agent-task-from-form");
  });
});

const accountGateway = {
  "GET /api/agent/messages": {
    messages: [{ id: "m-1", title: "Welcome to the window", body: "A message of the gateway.", read: false, createdAt: "2026-12-01" }],
  },
  "POST /api/agent/messages/read": { ok: true },
  "GET /api/agent/usage": { quotaEnforced: true, period: { used: 1234, limit: 5000 } },
  "GET /v1/payments/history/usage": { records: [{ id: "u-1", credits: 12, model: "window-model" }], nextCursor: null },
};

signedInScenario("signed in: the account pages read the account's messages, usage, payments and credit history from the gateway", {
  // The save dialog is answered through the accessibility bus.
  env: { NO_AT_BRIDGE: "0" },
  identity: { gateway: accountGateway },
}, (scene) => {
  const { step } = scene;

  const dialog = () => `//div[@role='dialog'][@aria-label=${JSON.stringify(scene.ui.text("账号", "Account"))}]`;
  const tab = (zh, en) => By.xpath(`${dialog()}//button[@role='tab'][normalize-space(.)=${JSON.stringify(scene.ui.text(zh, en))}]`);

  step("signs in through the browser and shows the workspace", () => signIn(scene.window, "70-workspace"));

  step("shows the message unread and reports it read to the gateway", async () => {
    await scene.ui.click(By.css(".account-menu-button"));
    await scene.ui.click(scene.ui.byText("消息…", "Messages…"));
    const message = `${dialog()}//li[@data-message-id='m-1']`;
    await located(scene.driver, By.xpath(`${message}[@data-unread='true']`));
    assert.match(await (await located(scene.driver, By.xpath(message))).getText(), /Welcome to the window/);
    await scene.ui.click(By.xpath(`${message}//button[normalize-space(.)=${JSON.stringify(scene.ui.text("标为已读", "Mark as read"))}]`));
    await located(scene.driver, By.xpath(`${message}[@data-unread='false']`));
    const [report] = await scene.window.identity.received("POST /api/agent/messages/read");
    const sent = JSON.parse(report.body);
    assert.deepEqual({ accountId: sent.accountId, messageIds: sent.messageIds }, { accountId: "window-user", messageIds: ["m-1"] });
    assert.match((await scene.window.identity.received("GET /api/agent/messages"))[0].query, /^\?clientVersion=0\.2\.17/);
    await screenshot(scene.driver, "71-messages");
  });

  step("shows the usage, and that the service offers no payments", async () => {
    await scene.ui.click(tab("用量", "Usage"));
    const used = await located(scene.driver, By.xpath(`${dialog()}//div[@data-fact='period.used']/dd`));
    assert.equal(await used.getText(), "1234");
    await scene.ui.click(tab("支付", "Payments"));
    const billing = await located(scene.driver, By.xpath(`${dialog()}//dd[@data-fact='billing']`));
    assert.equal(await billing.getText(), "token-quota");
    assert.match(await (await located(scene.driver, By.xpath(`${dialog()}//div[@data-page='payments']`))).getText(),
      new RegExp(scene.ui.text("当前服务尚未开放支付。", "Payments are not offered by the service yet.")));
  });

  step("lists the credit history the gateway keeps", async () => {
    await scene.ui.click(tab("积分记录", "Credit history"));
    const cell = await located(scene.driver, By.xpath(`${dialog()}//table//td[normalize-space(.)='window-model']`));
    assert.ok(cell);
    assert.equal((await scene.window.identity.received("GET /v1/payments/history/usage"))[0].query, "?limit=20");
    await screenshot(scene.driver, "72-credit-history");
  });

  step("exports the credit history as CSV to the file chosen in the save dialog", async () => {
    const csv = "id,credits,model\r\nu-1,12,window-model\r\n";
    const digest = createHash("sha256").update(csv).digest("hex");
    await scene.window.identity.answerFile("GET /v1/payments/history/usage/export.csv", { type: "text/csv; charset=utf-8",
      headers: { "X-Tellan-Statement-Sha256": digest, "X-Tellan-Record-Count": "1", "X-Tellan-Statement-As-Of": "1766102400" }, body: csv });
    const target = join(scene.window.home, "statement.csv");
    await scene.ui.click(By.xpath(`${dialog()}//button[normalize-space(.)=${JSON.stringify(scene.ui.text("导出 CSV…", "Export CSV…"))}]`));
    const chosen = spawnSync(messageBoxReader, ["tellan-agent-desktop", "30", "save", target], { encoding: "utf8", timeout: 60_000 });
    assert.equal(chosen.status, 0, `the save dialog was not answered (${chosen.status}): ${chosen.stderr}`);
    const notice = By.xpath(`${dialog()}//*[@role='status'][contains(., ${JSON.stringify(digest)})]`);
    await located(scene.driver, notice);
    assert.equal(readFileSync(target, "utf8"), csv);
    assert.equal((await scene.window.identity.received("GET /v1/payments/history/usage/export.csv")).length, 1);
    await screenshot(scene.driver, "72a-credit-history-exported");
  });
});

describe("signed in: application settings start the runtime at log-on and write a verified backup", {
  skip: !program && "TELLAN_DESKTOP_PROGRAM is not set",
}, () => {
  const step = scenarioSteps();
  let window;
  let driver;
  let ui;
  let entry;

  before(async () => {
    window = await signedInWindow(program);
    ({ driver, ui } = window);
    entry = join(window.home, ".config", "autostart", "dev.tellan-agent.desktop.desktop");
  });

  after(async () => {
    await window?.close();
  });

  const statusText = (testId) =>
    driver.executeScript(`const e = document.querySelector('[data-testid=${testId}]'); return e ? e.textContent : null;`);
  const alertText = () => driver.executeScript("const a = document.querySelector('[role=dialog] [role=alert]'); return a ? a.textContent : null;");

  step("signs in through the browser and shows the workspace", () => signIn(window, "40-workspace"));

  step("shows the statistics notice once, read by Settings…; the download statistics stay off until switched on in the settings", async () => {
    const notice = By.css("[data-testid=telemetry-notice]");
    await located(driver, notice);
    // The notice's acknowledgement and the settings' status reads run at the same moment, on a
    // ledger that gained its job tables after the telemetry last read it.
    await ui.click(ui.byText("设置…", "Settings…"));
    await located(driver, By.css("[data-testid=telemetry-settings]"));
    // Counted in the page: an element that goes while WebDriver makes its handle is refused as stale.
    const notices = () => driver.executeScript("return document.querySelectorAll('[data-testid=telemetry-notice]').length;");
    await driver.wait(async () => (await notices()) === 0, WAIT_MS, "the notice stayed");
    const read = await pageInvoke(driver, "download_telemetry_status", { accountId: "window-user" });
    assert.ok(read.ok, JSON.stringify(read.error));
    assert.equal(read.value.noticePending, false, "the notice was hidden, not read");
    const reason = async () => statusText("telemetry-reason");
    const refused = () => driver.executeScript(
      "return [...document.querySelectorAll('[data-testid=telemetry-settings] [role=alert]')].map((a) => a.textContent);");
    await driver.wait(async () => (await reason()) !== null || (await refused()).length > 0, WAIT_MS, "no statistics status");
    assert.deepEqual(await refused(), []);
    const switchedOn = () => driver.findElement(By.css("[data-testid=download-telemetry]")).isSelected();
    assert.equal(await switchedOn(), false);
    assert.equal(await reason(), ui.text("下载统计已关闭", "Download statistics are off"));
    await ui.click(By.css("[data-testid=download-telemetry]"));
    await driver.wait(async () => (await reason()) === ui.text("还没有可统计的下载", "No download to report yet"),
      WAIT_MS, `the page says ${await alertText()}`, 200);
    await screenshot(driver, "40b-statistics-on");
    // The choice is the program's: the dialog opened again reads it back.
    await ui.click(By.css(`[role=dialog] button[aria-label=${JSON.stringify(ui.text("关闭", "Close"))}]`));
    await ui.click(By.css(".account-menu-button"));
    await ui.click(ui.byText("应用设置…", "Application settings…"));
    await driver.wait(async () => (await reason()) !== null, WAIT_MS, "no statistics status");
    assert.equal(await switchedOn(), true);
    assert.equal(await notices(), 0);
    await ui.click(By.css(`[role=dialog] button[aria-label=${JSON.stringify(ui.text("关闭", "Close"))}]`));
  });

  step("writes the log-on entry that dex would run, and removes it again", async () => {
    await ui.click(By.css(".account-menu-button"));
    await ui.click(ui.byText("应用设置…", "Application settings…"));
    await ui.click(By.css("[data-testid=autostart]"));
    const written = () => {
      try {
        return statSync(entry).isFile();
      } catch {
        return false;
      }
    };
    await driver.wait(async () => written() || (await alertText()) !== null, WAIT_MS, "no log-on entry was written", 200);
    assert.ok(written(), `the page says ${await alertText()}`);
    const dry = spawnSync("dex", ["--dry-run", entry], { encoding: "utf8" });
    assert.equal(dry.status, 0, dry.stderr);
    assert.match(dry.stdout + dry.stderr, /Executing command: .*tellan-agent-desktop --background-runtime/);
    const validate = spawnSync("desktop-file-validate", [entry], { encoding: "utf8" });
    assert.equal(validate.status, 0, validate.stdout + validate.stderr);
    await screenshot(driver, "41-autostart-on");
    await ui.click(By.css("[data-testid=autostart]"));
    await driver.wait(async () => {
      try {
        statSync(entry);
        return false;
      } catch {
        return true;
      }
    }, WAIT_MS, "the log-on entry stayed", 200);
  });

  step("backs up the stores and the page's state into a verified folder", async () => {
    // More entries than a backup takes, and a key one byte too long: the page packs them and
    // the program's backup takes the snapshot as it is.
    const longKey = `tellan-window-long-${"k".repeat(512 - "tellan-window-long-".length)}`;
    await driver.executeScript(`for (let i = 0; i < 20001; i++) localStorage.setItem("tellan-window-many-" + i, "v" + i);
      localStorage.setItem(arguments[0], "long");`, longKey);
    await ui.click(ui.byText("备份本机记录", "Back up local records"));
    let shown = null;
    await driver.wait(async () => (shown = await statusText("backup-path")) !== null || (await alertText()) !== null, WAIT_MS,
      "the backup gave no answer", 200);
    assert.ok(shown, `the page says ${await alertText()}`);
    const folder = shown.slice(shown.indexOf("/"));
    const manifest = JSON.parse(readFileSync(join(folder, "manifest.json"), "utf8"));
    assert.ok(manifest.records.some((record) => record.path === "agent-services.json"), JSON.stringify(manifest.records));
    const uiState = JSON.parse(readFileSync(join(folder, "ui-state.json"), "utf8"));
    assert.equal(uiState.schemaVersion, 1);
    assert.ok(uiState.entries.length <= 20000, String(uiState.entries.length));
    assert.ok(uiState.entries.every(([key]) => Buffer.byteLength(key) <= 511));
    const packs = uiState.entries.filter(([key]) => key.startsWith("tellan-ui-state-pack-1:"));
    assert.ok(packs.length > 0);
    const kept = new Map([...uiState.entries.filter(([key]) => !key.startsWith("tellan-ui-state-pack-1:")),
      ...packs.flatMap(([, value]) => JSON.parse(value))]);
    for (let i = 0; i < 20001; i++) assert.equal(kept.get(`tellan-window-many-${i}`), `v${i}`);
    assert.equal(kept.get(longKey), "long");
    await driver.executeScript("for (const key of Object.keys(localStorage)) if (key.startsWith('tellan-window-')) localStorage.removeItem(key);");
    await screenshot(driver, "42-backup");
  });

  step("says that this build has no update channel", async () => {
    await ui.click(ui.byText("检查更新", "Check for updates"));
    await driver.wait(async () => (await statusText("update-state")) !== null, WAIT_MS, "the check gave no answer", 200);
    assert.equal(await statusText("update-state"), ui.text("此版本没有更新渠道。", "This build has no update channel."));
  });
});

describe("signed in: restore a plan from a test backup", { skip: !program && "TELLAN_DESKTOP_PROGRAM is not set" }, () => {
  const step = scenarioSteps();
  let tiles;
  let window;
  let driver;
  let ui;
  let conversationId;
  let planId;
  let ledger;

  before(async () => {
    tiles = await tileServer([40, 160, 90]);
    window = await signedInWindow(program);
    ({ driver, ui } = window);
    ledger = join(window.home, "data", "agent-tasks.sqlite");
  });

  after(async () => {
    await window?.close();
    await tiles?.close();
  });

  // A command as the page calls it; its refusal fails the step with the program's answer.
  const command = async (name, args = {}) => {
    const answer = await driver.executeAsyncScript(
      "const done = arguments[arguments.length - 1];" +
        "window.__TELLAN_IPC__.invoke(arguments[0], arguments[1]).then((ok) => done({ ok }), (error) => done({ error }));",
      name,
      args,
    );
    if ("error" in answer) assert.fail(`${name}: ${JSON.stringify(answer.error)}`);
    return answer.ok;
  };
  // One count from the ledger, read beside the running program.
  const ledgerCount = (sql) => {
    const read = spawnSync("python3", ["-c", "import sqlite3,sys; print(sqlite3.connect(sys.argv[1]).execute(sys.argv[2], sys.argv[3:]).fetchone()[0])",
      ledger, sql, planId], { encoding: "utf8" });
    assert.equal(read.status, 0, read.stderr);
    return Number(read.stdout.trim());
  };
  const dialogText = () => driver.executeScript("const d = document.querySelector('[role=dialog]'); return d ? d.textContent : null;");

  step("signs in through the browser and shows the workspace", () => signIn(window, "50-workspace"));

  step("downloads a plan of the conversation in its own workspace folder", async () => {
    conversationId = await driver.executeScript("return document.querySelector('.conversation').dataset.conversationId;");
    const folder = join(window.home, "maps");
    mkdirSync(folder);
    await command("workspace_set", { conversationId, directory: folder, permission: "confirmEach" });
    await command("workspace_set_output_crs", { conversationId, crs: "EPSG:3857" });
    await command("sources_save", {
      endpoint: { id: "loopback", name: "Loopback tiles", attribution: "© Loopback fixture", license: "CC0-1.0", urlTemplate: tiles.template,
        scheme: "XYZ", tileSize: 256, networkPolicy: "UserTrustedHttp", minIntervalMs: 0 },
      minZoom: 0, maxZoom: 4, replaceExisting: true, credential: null,
    });
    const outputDirectory = await command("output_directory_suggest", { conversationId });
    const stored = await command("plans_create", {
      conversationId,
      spec: { schemaVersion: "0.1", kind: "imagery", sourceId: "loopback", bounds: [116.3, 39.9, 116.4, 40.0], zoomLevels: [3],
        outputFormats: ["geotiff"], outputDirectory, limits: { maxTiles: 100, maxDecodedRgbaBytes: 1 << 30 } },
      toolExecutionId: "window-restore-plan",
    });
    planId = stored.planId;
    const { approvalId } = await command("approvals_grant", { conversationId, planId, planHash: stored.plan.planHash });
    const job = await command("jobs_start", { planId, planHash: stored.plan.planHash, approvalId, idempotencyKey: "window-restore-job", conversationId });
    await driver.wait(async () => FINISHED.includes((await command("jobs_get", { jobId: job.jobId }))?.state), WAIT_MS * 2, "the job did not finish", 500);
    assert.equal((await command("jobs_get", { jobId: job.jobId })).state, "completed");
  });

  step("backs up the stores from the application settings, then the ledger loses the plan", async () => {
    await ui.click(By.css(".account-menu-button"));
    await ui.click(ui.byText("应用设置…", "Application settings…"));
    await ui.click(ui.byText("备份本机记录", "Back up local records"));
    await driver.wait(async () => (await dialogText())?.includes("upgrade-backups"), WAIT_MS, "the backup gave no answer", 200);
    await driver.actions().sendKeys("\uE00C").perform();
    const removed = spawnSync("python3", ["-c", [
      "import sqlite3,sys",
      "db = sqlite3.connect(sys.argv[1]); p = sys.argv[2]",
      "db.execute('DELETE FROM job_events WHERE job_id IN (SELECT job_id FROM jobs WHERE plan_id=?)', (p,))",
      "for t in ('jobs', 'approvals', 'imagery_plan_owners', 'plans'): db.execute(f'DELETE FROM {t} WHERE plan_id=?', (p,))",
      "db.commit()",
    ].join("\n"), ledger, planId], { encoding: "utf8" });
    assert.equal(removed.status, 0, removed.stderr);
    assert.equal(ledgerCount("SELECT count(*) FROM plans WHERE plan_id=?"), 0);
  });

  step("finds the plan in the backup and restores it from the history task recovery dialog", async () => {
    // The conversation names the plan it planned: the event its view raises.
    await driver.executeScript(
      "window.dispatchEvent(new CustomEvent('tellan:history-recovery-open', { detail: { planIds: [arguments[0]] } }));", planId);
    const listed = () => driver.executeScript("return [...document.querySelectorAll('.history-plans li')].map((e) => e.textContent);");
    await driver.wait(async () => (await listed()).includes(planId), WAIT_MS, "the plan is not offered", 200);
    await screenshot(driver, "51-history-recoverable");
    await ui.click(ui.byText("恢复", "Restore"));
    const result = () => driver.executeScript("const e = document.querySelector('.history-result'); return e ? e.textContent : null;");
    await driver.wait(async () => (await result()) !== null || (await dialogText())?.includes("HISTORY_RECOVERY"), WAIT_MS, "no answer", 200);
    assert.match(await result(), new RegExp(`${ui.text("已恢复", "Restored")}: 1`));
    assert.doesNotMatch(await result(), /HISTORY_RECOVERY/);
    await driver.wait(async () => (await listed()).length === 0, WAIT_MS, "the plan is still offered", 200);
    await screenshot(driver, "52-history-restored");
    assert.equal(ledgerCount("SELECT count(*) FROM plans WHERE plan_id=?"), 1);
    assert.equal(ledgerCount("SELECT count(*) FROM jobs WHERE plan_id=? AND state='completed'"), 1);
    assert.equal(readdirSync(join(window.home, "data", "history-recovery-backups")).length, 1);
  });

  step("sets the conversation's context budget, compaction and credit budget in the context settings", async () => {
    await driver.actions().sendKeys("\uE00C").perform();
    await ui.click(ui.byText("上下文…", "Context…"));
    // Figures as the page's locale writes them, grouping left out.
    const facts = async () =>
      (await driver.executeScript("return [...document.querySelectorAll('[role=dialog] dd')].map((e) => e.textContent);")).map((f) => f.replace(/[,\s]/g, ""));
    await driver.wait(async () => (await facts()).length > 0 || (await dialogText())?.includes("("), WAIT_MS, "no settings were read", 200);
    assert.deepEqual((await facts()).slice(0, 5), ["tellan-test", "200000", "8000", "200000", "180000"], await dialogText());
    await ui.fill(ui.input("上下文预算", "Context budget"), "100000");
    await ui.fill(ui.input("压缩阈值", "Compaction threshold"), "80");
    await ui.fill(ui.input("本会话积分预算", "Credit budget"), "50");
    await ui.click(By.xpath(`//div[@role='dialog']//button[normalize-space(.)=${JSON.stringify(ui.text("保存", "Save"))}]`));
    await driver.wait(async () => (await dialogText())?.includes(ui.text("已保存。", "Saved.")), WAIT_MS, `not saved: ${await dialogText()}`, 200);
    assert.deepEqual((await facts()).slice(3, 6), ["100000", "80000", "0/50"]);
    await screenshot(driver, "53-context-settings");
    const stored = spawnSync("python3", ["-c", "import sqlite3,sys; db = sqlite3.connect(sys.argv[1]);" +
      "print(db.execute('SELECT body FROM context_preferences').fetchone()[0], db.execute('SELECT budget FROM execution_budgets').fetchone()[0])",
    join(window.home, "data", "ai-channels", "channels.sqlite")], { encoding: "utf8" });
    assert.equal(stored.status, 0, stored.stderr);
    // The budget is kept in millionths of a credit.
    assert.equal(stored.stdout.trim(), '{"contextWindowTokens":100000,"autoCompactPercent":80} 50000000');
  });

  step("asks with the budget set: an answer of unknown cost is reviewed in the card before the next request, and the turn goes on", async (t) => {
    if (codexCannotRun()) return t.skip(codexCannotRun());
    const gateway = window.identity;
    // The fixture's generations carry no charge: the first one's cost stays unknown.
    await gateway.generation({ toolCalls: [{ name: "extensions_list", arguments: {} }] });
    await gateway.generation({ deltas: ["Reviewed ", "and answered."] });
    await driver.actions().sendKeys("\uE00C").perform();
    await ui.click(ui.byText("对话", "Conversation"));
    await ui.fill(By.css(".conversation-composer textarea"), "What can you use here?");
    await ui.click(ui.byText("发送", "Send"));
    const card = await located(driver, By.css(".conversation-review"));
    assert.equal(await card.getAttribute("data-review-reason"), "unknownCost");
    assert.match(await card.getText(), new RegExp(ui.text("费用尚未确定", "is not known yet")));
    await screenshot(driver, "53b-execution-review");
    assert.equal(Number(await gateway.count("POST /api/agent/codex/generations/stream")), 1);
    await ui.click(ui.byText("继续执行", "Keep running"));
    await driver.wait(async () => (await lastAnswer(driver)) !== null, 3 * WAIT_MS, "the turn did not end", 500);
    assert.deepEqual(await lastAnswer(driver), { text: "Reviewed and answered.", error: null });
    const reviews = spawnSync("python3", ["-c", "import sqlite3,sys; print(sqlite3.connect(sys.argv[1]).execute(" +
      "\"SELECT group_concat(reason || ':' || decision) FROM execution_reviews\").fetchone()[0])",
    join(window.home, "data", "ai-channels", "channels.sqlite")], { encoding: "utf8" });
    assert.equal(reviews.status, 0, reviews.stderr);
    assert.equal(reviews.stdout.trim(), "unknownCost:continue");
  });

  step("keeps a memory for the workspace from the memory view, edits and removes it", async () => {
    await driver.actions().sendKeys("\uE00C").perform();
    await ui.click(ui.byText("记忆", "Memory"));
    await ui.click(ui.byText("新建记忆", "New memory"));
    await ui.fill(ui.input("标题", "Title"), "Units");
    await ui.fill(By.xpath(`//label[starts-with(normalize-space(.), ${JSON.stringify(ui.text("内容", "Content"))})]//textarea`), "Metres, always.");
    await ui.click(By.xpath(`//form[contains(@class, 'memory-form')]//button[normalize-space(.)=${JSON.stringify(ui.text("保存", "Save"))}]`));
    const titles = () => driver.executeScript("return [...document.querySelectorAll('.memory-entry strong')].map((e) => e.textContent);");
    await driver.wait(async () => (await titles()).includes("Units"), WAIT_MS, "the memory is not listed", 200);
    const stored = () => {
      const read = spawnSync("python3", ["-c", "import sqlite3,sys; print(sqlite3.connect(sys.argv[1]).execute(" +
        "\"SELECT group_concat(title || ':' || content || ':' || revision) FROM agent_memory\").fetchone()[0])",
      join(window.home, "data", "agent-memory.sqlite")], { encoding: "utf8" });
      assert.equal(read.status, 0, read.stderr);
      return read.stdout.trim();
    };
    assert.equal(stored(), "Units:Metres, always.:1");
    await ui.click(ui.byText("编辑", "Edit"));
    await ui.fill(ui.input("标题", "Title"), "Length units");
    await ui.click(By.xpath(`//form[contains(@class, 'memory-form')]//button[normalize-space(.)=${JSON.stringify(ui.text("保存", "Save"))}]`));
    await driver.wait(async () => (await titles()).includes("Length units"), WAIT_MS, "the edit is not listed", 200);
    assert.equal(stored(), "Length units:Metres, always.:2");
    await screenshot(driver, "54-memory");
    await ui.click(By.xpath(`//li[contains(@class, 'memory-entry')]//button[normalize-space(.)=${JSON.stringify(ui.text("删除", "Remove"))}]`));
    await ui.click(ui.byText("确认移除", "Remove it"));
    await driver.wait(async () => (await titles()).length === 0, WAIT_MS, "the memory is still listed", 200);
    assert.equal(stored(), "None");
  });

  step("lists the conversations in the history dialog and asks for full workspace access in its own", async () => {
    await ui.click(ui.byText("对话", "Conversation"));
    await ui.click(ui.byText("会话历史…", "Conversation history…"));
    const current = () => driver.executeScript(
      "return [...document.querySelectorAll('[role=dialog] .conversation-list [aria-current=true]')].map((b) => b.closest('li').dataset.conversationId);");
    await driver.wait(async () => (await current()).length === 1, WAIT_MS, "the history dialog is not shown", 200);
    assert.deepEqual(await current(), [conversationId]);
    await screenshot(driver, "55-conversation-history");
    await driver.actions().sendKeys("\uE00C").perform();
    await ui.click(By.css(".account-menu-button"));
    await ui.click(ui.byText("应用设置…", "Application settings…"));
    await ui.click(By.xpath(`//label[starts-with(normalize-space(.), ${JSON.stringify(ui.text("允许完全访问工作区", "Full workspace access"))})]//input`));
    const asked = () => driver.executeScript("const d = document.querySelector('.full-access-ask[role=dialog]'); return d ? d.textContent : null;");
    await driver.wait(async () => (await asked()) !== null, WAIT_MS, "full access was not asked for", 200);
    assert.match(await asked(), /maps/);
    await screenshot(driver, "56-full-access");
    await ui.click(ui.byText("允许完全访问", "Allow full access"));
    await ui.click(By.xpath(`//section[@aria-label=${JSON.stringify(ui.text("工作区", "Workspace"))}]//button[normalize-space(.)=${JSON.stringify(ui.text("保存", "Save"))}]`));
    await driver.wait(async () => (await command("workspace_get", { conversationId })).permission === "fullAccess", WAIT_MS, "full access was not saved", 200);
    await driver.actions().sendKeys("\uE00C").perform();
  });
});

const bundleMaker = process.env.TELLAN_UPDATE_BUNDLE_MAKER;

// An install root whose version A (0.2.17) is this build, a loopback update channel offering
// version B (0.3.0) whose program `programB` gives (copied to bin/tellan-agent-desktop of its
// tree; it may put more files in the tree's bin folder, which it is given), and the window
// running A from the root, with `env` besides the channel's; `installing` is that A's process.
async function installRootOfferingB(dir, programB, env = {}) {
  const root = join(dir, "install root");
  mkdirSync(join(root, "versions", "0.2.17", "bin"), { recursive: true });
  copyFileSync(program, join(root, "versions", "0.2.17", "bin", "tellan-agent-desktop"));
  spawnSync("chmod", ["755", join(root, "versions", "0.2.17", "bin", "tellan-agent-desktop")]);
  symlinkSync("versions/0.2.17", join(root, "current"));
  mkdirSync(join(dir, "tree", "bin"), { recursive: true });
  copyFileSync(programB(dir, join(dir, "tree", "bin")), join(dir, "tree", "bin", "tellan-agent-desktop"));
  spawnSync("chmod", ["755", join(dir, "tree", "bin", "tellan-agent-desktop")]);
  const keys = spawnSync("minisign", ["-G", "-W", "-p", join(dir, "key.pub"), "-s", join(dir, "key.sec")], { encoding: "utf8" });
  assert.equal(keys.status, 0, keys.stderr);
  mkdirSync(join(dir, "channel"));
  const { channel, service } = await loopbackChannel(join(dir, "channel"));
  const made = spawnSync(bundleMaker, [join(dir, "tree"), "0.3.0", join(dir, "key.sec"), join(dir, "channel"), `${service.url}f/`, "B"],
    { encoding: "utf8" });
  assert.equal(made.status, 0, made.stderr);
  await new Promise((resolve) => {
    channel.stdout.once("data", resolve);
    channel.stdin.write("\n");
  });
  const publicKey = Buffer.from(readFileSync(join(dir, "key.pub"))).toString("base64");
  const window = await signedInWindow(join(root, "current", "bin", "tellan-agent-desktop"), {
    TELLAN_TEST_UPDATE_ENDPOINT: `${service.url}latest.json`,
    TELLAN_TEST_UPDATE_KEY: publicKey,
    TELLAN_TEST_UPDATE_CA: service.ca,
    ...env,
  });
  const desktops = desktopsFrom(root, "0.2.17");
  assert.equal(desktops.length, 1, JSON.stringify(desktops));
  return { root, channel, window, installing: desktops[0].pid };
}

// The live processes whose program lies in `versions/<version>` of `root`: pid and arguments.
function runningFrom(root, version) {
  const found = [];
  for (const pid of readdirSync("/proc").filter((name) => /^\d+$/.test(name))) {
    try {
      if (readlinkSync(`/proc/${pid}/exe`).startsWith(join(realpathSync(root), "versions", version, "/")))
        found.push({ pid: Number(pid), args: readFileSync(`/proc/${pid}/cmdline`, "utf8").split("\0").slice(1, -1) });
    } catch {
      // gone, or not ours to read
    }
  }
  return found;
}

// The desktop processes of a version (the restart starts them with the test switch, as their
// background runtimes have it too). A child a desktop has forked shows the desktop's program and
// arguments until it runs its own (gsettings reading the proxy settings, the web engine's
// processes): it is not a desktop.
function desktopsFrom(root, version) {
  const found = runningFrom(root, version).filter(({ args }) => !args.includes("--background-runtime"));
  const pids = new Set(found.map(({ pid }) => pid));
  return found.filter(({ pid }) => {
    try {
      return !pids.has(parentOf(pid));
    } catch {
      return false; // ended meanwhile
    }
  });
}

// The environment a process runs with: a program the user starts again gets the same.
function environmentOf(pid) {
  return Object.fromEntries(readFileSync(`/proc/${pid}/environ`, "utf8").split("\0").filter(Boolean)
    .map((entry) => [entry.slice(0, entry.indexOf("=")), entry.slice(entry.indexOf("=") + 1)]));
}

// Whether a link or file of the install root is there (a link is not followed).
function inRoot(root, name) {
  try {
    lstatSync(join(root, name));
    return true;
  } catch {
    return false;
  }
}

// Starts the program of the install root as the user's launcher does, through the start script.
function startedByTheUser(root, env, args = []) {
  const started = spawn(join(dirname(bundleMaker), "start-desktop"), [join(root, "current", "bin", "tellan-agent-desktop"), ...args],
    { env, stdio: "ignore" });
  started.ended = new Promise((resolve) => started.once("exit", (code) => resolve(code)));
  return started;
}

// After B did not prove itself: the A that installed B has ended and A runs again, alone; the
// root names A and keeps nothing; B's folder goes once A's window is shown and nothing runs
// from B any more; and A's window says why, in the page's language. `starts` are the processes
// on their way to A (the install's restart, a start of the user's): each becomes A or hands its
// launch over to it through the single-instance guard, so A is read once each has ended or is
// that A. `seen` is called at each poll. Gives that A.
async function wentBackToA(scene, notice, shot, { starts = [], seen = () => undefined } = {}) {
  const { root } = scene;
  const versions = () => readdirSync(join(root, "versions")).sort().join();
  let again = [];
  let starting = [];
  await scene.driver.wait(async () => {
    seen();
    again = desktopsFrom(root, "0.2.17");
    starting = starts.filter((pid) => running(pid) && !(again.length === 1 && again[0].pid === pid));
    return !running(scene.installing) && again.length === 1 && starting.length === 0 && versions() === "0.2.17";
  }, WAIT_MS, () => `A does not run alone again: ${JSON.stringify(again)}; the installing A ${running(scene.installing) ? "runs" : "has ended"}; ` +
    `starts not yet ended or A: ${JSON.stringify(starting)}; ` +
    `current -> ${readlinkSync(join(root, "current"))}; versions: ${versions()}; running from B: ${JSON.stringify(runningFrom(root, "0.3.0"))}`, 200);
  const [a] = again;
  assert.equal(readlinkSync(join(root, "current")), "versions/0.2.17");
  for (const name of ["previous", "shown", "update-failed"]) assert.equal(inRoot(root, name), false, `${name} is left in the root`);
  assert.deepEqual(runningFrom(root, "0.3.0"), []);
  scene.attachedA = await attachedWindow(a.pid);
  const { driver, ui } = scene.attachedA;
  const shown = await (await located(driver, By.css("[data-testid=update-not-started]"))).getText();
  assert.ok(shown.startsWith(ui.text(notice.zh, notice.en)), shown);
  await screenshot(driver, shot);
  return a;
}

// The page of the application settings as the update steps read it.
function updatePage(driver) {
  const statusText = (testId) =>
    driver.executeScript(`const e = document.querySelector('[data-testid=${testId}]'); return e ? e.textContent : null;`);
  const alertText = () => driver.executeScript("const a = document.querySelector('[role=dialog] [role=alert]'); return a ? a.textContent : null;");
  const shown = async (testId, what) => {
    await driver.wait(async () => (await statusText(testId)) !== null || (await alertText()) !== null, WAIT_MS, what, 200);
    const text = await statusText(testId);
    assert.ok(text, `the page says ${await alertText()}`);
    return text;
  };
  return { alertText, shown };
}

// Checks and downloads version B from the application settings, with its progress; with
// `found`, once the check the page makes at its start has told of B, as a user who saw its
// notice would (a check of the user's while that one runs is refused as busy).
async function downloadB({ driver, ui }, { found = false } = {}) {
  if (found)
    await driver.wait(async () => /0\.3\.0/.test(await driver.executeScript(
      "return document.querySelector('[data-testid=update-notice]')?.textContent ?? ''")), WAIT_MS, "no update notice", 200);
  const { shown } = updatePage(driver);
  await ui.click(By.css(".account-menu-button"));
  await ui.click(ui.byText("应用设置…", "Application settings…"));
  await ui.click(ui.byText("检查更新", "Check for updates"));
  assert.match(await shown("update-state", "the check gave no answer"), /0\.3\.0/);
  await ui.click(ui.byText("下载更新", "Download the update"));
  assert.match(await shown("update-ready", "the download gave no answer"), /0\.3\.0$/);
  await screenshot(driver, "51-update-ready");
}

// Ends what runs from the versions of `root` (started by the install, not by the scenario),
// WebKit's processes with them, before the window's home goes: their pages store into it.
async function endVersions(root, versions) {
  const started = root ? versions.flatMap((version) => runningFrom(root, version).map(({ pid }) => pid)) : [];
  await endProcesses(started, [...started, ...started.flatMap((pid) => descendantsRunning(pid))]);
}

// A scenario on an install root running A with B on offer (installRootOfferingB); B is the
// program `programB` gives for the scenario's folder. What runs from `ending` at its end is
// ended with it.
function updateScenario(name, programB, ending, steps, env = {}) {
  describe(name, { skip: !(program && updateFixture && bundleMaker) && "the update fixture is not set" }, () => {
    const step = scenarioSteps();
    const scene = {};
    before(async () => {
      scene.dir = mkdtempSync(join(tmpdir(), "tellan-window-update-"));
      Object.assign(scene, await installRootOfferingB(scene.dir, programB, env));
      ({ driver: scene.driver, ui: scene.ui } = scene.window);
    });
    after(async () => {
      await scene.attachedA?.close();
      await scene.attachedB?.close();
      if (scene.user && scene.user.exitCode === null) scene.user.kill();
      await endVersions(scene.root, ending);
      await scene.window?.close();
      scene.channel?.stdin.end();
      if (scene.dir) rmSync(scene.dir, { recursive: true, force: true, maxRetries: 5 });
    });
    steps(step, scene);
  });
}

// B is this build again, so that its start removes A.
updateScenario("signed in: an update from the loopback channel moves the install root to the new version, which starts", () => program, ["0.3.0"], (step, scene) => {
  const dialogLabel = () => scene.driver.executeScript("const d = document.querySelector('[role=dialog]'); return d ? d.getAttribute('aria-label') : null;");

  step("signs in through the browser and shows the workspace", () => signIn(scene.window, "50-workspace"));

  step("the automatic check at start finds version B, and its notice opens the application settings", async () => {
    const { driver, ui } = scene;
    const notice = () => driver.executeScript("const e = document.querySelector('[data-testid=update-notice]'); return e ? e.textContent : null;");
    await driver.wait(async () => (await notice()) !== null, WAIT_MS, "no update notice", 200);
    assert.match(await notice(), /0\.3\.0/);
    await screenshot(driver, "50-update-notice");
    await ui.click(ui.byText("查看更新", "View the update"));
    await driver.wait(async () => (await dialogLabel()) === ui.text("应用设置", "Application settings"), WAIT_MS, "the settings did not open", 200);
    assert.equal(await notice(), null);
    await driver.actions().sendKeys("\uE00C").perform();
  });

  step("checks and downloads version B with its progress", () => downloadB(scene));

  step("installs B, which starts once A has ended", async () => {
    const { driver, ui, root } = scene;
    const { alertText } = updatePage(driver);
    await ui.click(ui.byText("安装更新并重启", "Install and restart"));
    const deadline = Date.now() + WAIT_MS;
    let refusal = null;
    let started = [];
    while (Date.now() < deadline && refusal === null) {
      // B's desktop; its background runtime runs from there too.
      started = desktopsFrom(root, "0.3.0");
      if (started.length > 0) break;
      // While A still runs, a refused install shows its message.
      refusal = await alertText().catch(() => null);
      await new Promise((resolve) => setTimeout(resolve, 200));
    }
    assert.equal(refusal, null);
    if (started.length === 0) {
      await screenshot(driver, "52-not-started").catch(() => undefined);
      const page = await driver.executeScript("return document.querySelector('[data-testid=desktop-settings]')?.textContent ?? null").catch((e) => `gone: ${e.name}`);
      assert.fail(`B did not start; current -> ${readlinkSync(join(root, "current"))}; page: ${page}`);
    }
    assert.equal(started.length, 1);
    assert.equal(readlinkSync(join(root, "current")), "versions/0.3.0");
    const backups = readdirSync(join(scene.window.home, "data", "upgrade-backups"));
    assert.equal(backups.length, 1);
  });

  step("B shows its window and keeps A until it has proved itself: A stays while B runs, B's quit lets A go, and B's next start removes it", async () => {
    const { root } = scene;
    const versions = () => readdirSync(join(root, "versions")).sort().join();
    const [b] = desktopsFrom(root, "0.3.0");
    scene.attachedB = await attachedWindow(b.pid);
    await located(scene.attachedB.driver, By.css(".workspace, .sign-in"));
    await screenshot(scene.attachedB.driver, "52-b-window");
    await scene.driver.wait(async () => inRoot(root, "shown") && runningFrom(root, "0.2.17").length === 0, WAIT_MS,
      `B's window is not recorded; running from A: ${JSON.stringify(runningFrom(root, "0.2.17"))}`, 200);
    assert.equal(readlinkSync(join(root, "shown")), "versions/0.3.0");
    // Nothing runs from A, and A stays for B while B has shown one window.
    for (let poll = 0; poll < 15; poll++) {
      assert.equal(readlinkSync(join(root, "previous")), "versions/0.2.17");
      assert.equal(versions(), "0.2.17,0.3.0");
      await new Promise((resolve) => setTimeout(resolve, 200));
    }
    // B quits as the user asks it to: that proves it, and A is kept no more.
    const environment = environmentOf(b.pid);
    // Its answer may be lost with the window: what counts is that B ends.
    await pageInvoke(scene.attachedB.driver, "desktop_quit", {}).catch(() => undefined);
    await scene.driver.wait(async () => desktopsFrom(root, "0.3.0").length === 0, WAIT_MS, "B did not quit", 200);
    await scene.attachedB.close();
    scene.attachedB = null;
    assert.equal(inRoot(root, "previous"), false);
    assert.equal(inRoot(root, "shown"), false);
    assert.equal(readlinkSync(join(root, "current")), "versions/0.3.0");
    // The user starts the program again: B, which removes A once its window is shown.
    scene.user = startedByTheUser(root, environment);
    await scene.driver.wait(async () => versions() === "0.3.0", WAIT_MS,
      `A stays: ${versions()}; running from A: ${JSON.stringify(runningFrom(root, "0.2.17"))}`, 200);
    assert.equal(desktopsFrom(root, "0.3.0").length, 1);
    assert.deepEqual(runningFrom(root, "0.2.17"), []);
  });
});

// B ends at once, before any window, as a program missing a library would.
const endingAtOnce = (dir) => {
  writeFileSync(join(dir, "broken"), "#!/bin/sh\nexit 127\n");
  return join(dir, "broken");
};

updateScenario("signed in: an update whose new version ends at once is gone back from: the version it replaced starts again", endingAtOnce, ["0.2.17", "0.3.0"], (step, scene) => {
  step("signs in through the browser and shows the workspace", () => signIn(scene.window, "57-workspace"));

  step("checks and downloads version B", () => downloadB(scene, { found: true }));

  step("installs B, which ends at once: A starts again, takes the install root back, removes B once its window is shown and says why", async () => {
    await scene.ui.click(scene.ui.byText("安装更新并重启", "Install and restart"));
    await wentBackToA(scene, {
      zh: "已安装的更新 0.3.0 未能启动（窗口打开前就退出了），Tellan Agent 已回到 0.2.17。",
      en: "The installed update 0.3.0 did not start (it ended before its window opened), so Tellan Agent went back to 0.2.17.",
    }, "58-after-the-failed-update");
  });
});

// B never shows a window and never ends, as a program stuck before its window would: a script
// that becomes a copy of sleep in B's own folder.
const stuckBeforeItsWindow = (dir, bin) => {
  copyFileSync("/bin/sleep", join(bin, "stuck"));
  spawnSync("chmod", ["755", join(bin, "stuck")]);
  writeFileSync(join(dir, "stuck-before-its-window"), '#!/bin/sh\nexec "$(dirname "$0")/stuck" 86400\n');
  return join(dir, "stuck-before-its-window");
};
// The window tests' start limit.
const START_LIMIT_SECONDS = 15;

updateScenario("signed in: an update whose new version hangs before its window is ended at the start limit and gone back from; a start meanwhile waits", stuckBeforeItsWindow, ["0.2.17", "0.3.0"], (step, scene) => {
  step("signs in through the browser and shows the workspace", () => signIn(scene.window, "59-workspace"));

  // This user reads the page in Chinese: so does the window that comes after the update.
  step("chooses Chinese for the page", () => chooseWindowLanguage(scene.window, "zh-CN"));

  step("checks and downloads version B", () => downloadB(scene, { found: true }));

  step("installs B, which shows no window: a start of the program meanwhile waits instead of starting B again; at the limit B is ended, and A starts again, takes the root back and says why", async () => {
    const { root, driver } = scene;
    await scene.ui.click(scene.ui.byText("安装更新并重启", "Install and restart"));
    const installed = Date.now();
    await driver.wait(async () => desktopsFrom(root, "0.3.0").length === 1 && desktopsFrom(root, "0.2.17").length === 0, WAIT_MS,
      `B does not run, or A did not end: ${JSON.stringify(runningFrom(root, "0.3.0"))}`, 200);
    const [b] = desktopsFrom(root, "0.3.0");
    // The install's restart started B, and becomes A once B has ended.
    const restart = parentOf(b.pid);
    // The user, seeing no window, starts the program again (with the test switch, so that the
    // window it may end in is the tests' to read).
    scene.user = startedByTheUser(root, environmentOf(b.pid), ["--test-automation"]);
    let most = 0;
    const a = await wentBackToA(scene, {
      zh: `已安装的更新 0.3.0 未能启动（${START_LIMIT_SECONDS} 秒内没有打开窗口，已被结束），Tellan Agent 已回到 0.2.17。`,
      en: `The installed update 0.3.0 did not start (it opened no window within ${START_LIMIT_SECONDS} seconds and was ended), so Tellan Agent went back to 0.2.17.`,
    }, "60-after-the-hanging-update", {
      starts: [restart, scene.user.pid],
      seen: () => {
        most = Math.max(most, desktopsFrom(root, "0.3.0").length);
      },
    });
    assert.equal(most, 1, "B was started a second time");
    assert.ok(Date.now() - installed >= START_LIMIT_SECONDS * 1000, "B was not given its start limit");
    // The user's start waited, then became the A that runs or handed over to it.
    if (a.pid !== scene.user.pid) assert.equal(await scene.user.ended, 0);
  });
}, { TELLAN_TEST_UPDATE_START_SECONDS: String(START_LIMIT_SECONDS) });

// B is this build under another build ID, as another build is: A, once back, does not take B's
// background runtime for its own. The ID is the descriptor of the GNU build-ID note of an ELF64
// program's note segments.
const anotherBuild = (dir) => {
  const bytes = readFileSync(program);
  const headers = Number(bytes.readBigUInt64LE(0x20));
  const size = bytes.readUInt16LE(0x36);
  let changed = false;
  for (let i = 0; i < bytes.readUInt16LE(0x38) && !changed; i++) {
    const header = headers + i * size;
    if (bytes.readUInt32LE(header) !== 4) continue;
    const start = Number(bytes.readBigUInt64LE(header + 8));
    const end = start + Number(bytes.readBigUInt64LE(header + 32));
    for (let note = start; note + 12 <= end && !changed;) {
      const [names, described, type] = [bytes.readUInt32LE(note), bytes.readUInt32LE(note + 4), bytes.readUInt32LE(note + 8)];
      const descriptor = note + 12 + ((names + 3) & ~3);
      if (type === 3 && bytes.toString("latin1", note + 12, note + 12 + names) === "GNU\0") {
        bytes[descriptor + described - 1] ^= 0xff;
        changed = true;
      }
      note = descriptor + ((described + 3) & ~3);
    }
  }
  assert.ok(changed, "this build has no build ID");
  writeFileSync(join(dir, "another-build"), bytes);
  return join(dir, "another-build");
};

updateScenario("signed in: an update whose new version crashes right after its window is gone back from: the version it replaced was kept and starts again", anotherBuild, ["0.2.17", "0.3.0"], (step, scene) => {
  step("signs in through the browser and shows the workspace", () => signIn(scene.window, "61-workspace"));

  step("checks and downloads version B", () => downloadB(scene, { found: true }));

  step("installs B, which shows its window; A is kept while B has not proved itself", async () => {
    const { root, driver } = scene;
    await scene.ui.click(scene.ui.byText("安装更新并重启", "Install and restart"));
    // B starts its background runtime once its window is shown.
    const runtimeOfB = () => runningFrom(root, "0.3.0").filter(({ args }) => args.includes("--background-runtime"));
    await driver.wait(async () => runtimeOfB().length === 1 && runningFrom(root, "0.2.17").length === 0, WAIT_MS,
      `B shows no window: ${JSON.stringify(runningFrom(root, "0.3.0"))}; running from A: ${JSON.stringify(runningFrom(root, "0.2.17"))}`, 200);
    assert.equal(readlinkSync(join(root, "previous")), "versions/0.2.17");
    assert.deepEqual(readdirSync(join(root, "versions")).sort(), ["0.2.17", "0.3.0"]);
    const [b] = desktopsFrom(root, "0.3.0");
    scene.attachedB = await attachedWindow(b.pid);
    await located(scene.attachedB.driver, By.css(".workspace, .sign-in"));
    await screenshot(scene.attachedB.driver, "62-b-window");
  });

  step("B crashes: A starts again, takes the root back, says why, and removes B once B's runtime has given way to A's", async () => {
    const [b] = desktopsFrom(scene.root, "0.3.0");
    // The install's restart started B, and becomes A once B has ended.
    const restart = parentOf(b.pid);
    // Ended as by an assertion that failed in it, with no quit of its own (its web engine
    // takes a segmentation fault sent from outside for one of its own, and goes on).
    process.kill(b.pid, "SIGABRT");
    await scene.driver.wait(async () => !running(b.pid), WAIT_MS, "B did not end", 200);
    await scene.attachedB.close();
    scene.attachedB = null;
    await wentBackToA(scene, {
      zh: "已安装的更新 0.3.0 打开窗口后意外退出，Tellan Agent 已回到 0.2.17。",
      en: "The installed update 0.3.0 ended unexpectedly after its window opened, so Tellan Agent went back to 0.2.17.",
    }, "63-after-the-crashed-update", { starts: [restart] });
  });
});

signedInScenario("signed in: data connections saved, queried read-only and removed in the connections view", {}, (scene) => {
  const { step } = scene;
  let database;
  const section = (zh, en) => `//section[@aria-label=${JSON.stringify(scene.ui.text(zh, en))}]`;
  const listedIn = (xpath) => scene.driver.executeScript(
    `const s = document.evaluate(${JSON.stringify(xpath)}, document, null, 9, null).singleNodeValue;` +
      "return s ? [...s.querySelectorAll('.source-list > li')].map((e) => e.querySelector('strong').textContent) : null;");
  const secretsOf = (target) => spawnSync("secret-tool", ["search", "--all", "target", target], { encoding: "utf8" }).stdout;
  const pageText = () => scene.driver.executeScript("return document.body.innerText");
  const alertIn = (xpath) => scene.driver.executeScript(`return document.evaluate(${JSON.stringify(`${xpath}//*[@role='alert']`)}, document, null, 9, null).singleNodeValue?.textContent ?? null`);
  const inSection = (xpath, zh, en) => By.xpath(`${xpath}//button[normalize-space(.)=${JSON.stringify(scene.ui.text(zh, en))}]`);

  before(async () => {
    database = await databaseService();
  });
  after(async () => {
    await database?.close();
  });

  step("signs in through the browser and shows the workspace", () => signIn(scene.window, "90-workspace"));

  step("saves a PostgreSQL connection, which connects read-only and shows its tables; the password stays in the Secret Service", async () => {
    const { driver, ui } = scene;
    const pg = section("PostgreSQL 数据库", "PostgreSQL databases");
    await ui.click(ui.byText("数据连接", "Connections"));
    await ui.click(inSection(pg, "添加连接", "Add a connection"));
    await ui.fill(ui.input("连接名称", "Connection name", pg), "Window shop");
    await ui.fill(ui.input("主机", "Host", pg), database.host);
    await ui.fill(ui.input("端口", "Port", pg), String(database.port));
    await ui.fill(ui.input("数据库", "Database", pg), database.database);
    await ui.fill(ui.input("用户名", "User", pg), database.user);
    await ui.fill(ui.input("密码", "Password", pg), database.password);
    await ui.click(inSection(pg, "保存", "Save"));
    await driver.wait(async () => (await listedIn(pg))?.includes("Window shop") || (await alertIn(pg)) !== null, WAIT_MS, "the connection is not listed", 200);
    assert.equal(await alertIn(pg), null);
    assert.deepEqual(await listedIn(pg), ["Window shop"]);
    const offered = await (await located(driver, By.css("[data-offered]"))).getText();
    assert.match(offered, /public\.orders/);
    const listed = await pageInvoke(driver, "data_connections_list", {});
    assert.ok(listed.ok, JSON.stringify(listed.error));
    assert.equal(listed.value.length, 1);
    assert.doesNotMatch(JSON.stringify(listed.value), new RegExp(database.password));
    assert.match(secretsOf("Tellan-data-input-postgis"), /Tellan-data-input-postgis/);
    assert.doesNotMatch(await pageText(), new RegExp(database.password));
    await screenshot(driver, "91-postgres-saved");
  });

  step("saves a SQLite connection of the workspace and runs a read-only query from its view; a write is refused", async () => {
    const { driver, ui } = scene;
    const conversation = await openConversationId(driver);
    const folder = join(scene.window.home, "project");
    mkdirSync(folder);
    const made = spawnSync("sqlite3", [join(folder, "shop.db"), "CREATE TABLE orders (id INTEGER PRIMARY KEY, item TEXT); INSERT INTO orders VALUES (1, 'maps'), (2, 'tiles');"]);
    assert.equal(made.status, 0, String(made.stderr));
    const bound = await pageInvoke(driver, "workspace_set", { conversationId: conversation, directory: folder, permission: "confirmEach" });
    assert.ok(bound.ok, JSON.stringify(bound.error));
    const sql = section("SQL 数据库", "SQL databases");
    await ui.click(inSection(sql, "添加连接", "Add a connection"));
    const kind = await located(driver, By.xpath(`${sql}//label[starts-with(normalize-space(.), ${JSON.stringify(ui.text("数据库类型", "Engine"))})]//select`));
    await kind.findElement(By.css("option[value=sqlite]")).click();
    await ui.fill(ui.input("连接名称", "Connection name", sql), "Shop file");
    await ui.fill(ui.input("工作区中的数据库文件", "Database file in the workspace", sql), "shop.db");
    await ui.click(inSection(sql, "保存", "Save"));
    await driver.wait(async () => (await listedIn(sql))?.includes("Shop file") || (await alertIn(sql)) !== null, WAIT_MS, "the SQLite connection is not listed", 200);
    assert.equal(await alertIn(sql), null);
    const item = `${sql}//li[strong[normalize-space(.)='Shop file']]`;
    // Runs a statement and waits for what it should end with: its rows, or a refusal.
    const run = async (statement, ending) => {
      const area = await located(driver, By.xpath(`${item}//textarea`));
      await area.clear();
      await area.sendKeys(statement);
      await ui.click(By.xpath(`${item}//button[normalize-space(.)=${JSON.stringify(ui.text("运行查询", "Run the query"))}]`));
      await located(driver, By.xpath(`${item}//*[${ending}]`));
    };
    await ui.click(By.xpath(`${item}//button[normalize-space(.)=${JSON.stringify(ui.text("只读查询", "Read-only query"))}]`));
    await run("SELECT id, item FROM orders ORDER BY id", "@data-answer='query'");
    const cells = async () => driver.executeScript(`return [...document.evaluate(${JSON.stringify(item)}, document, null, 9, null).singleNodeValue.querySelectorAll('td')].map((e) => e.textContent)`);
    assert.deepEqual(await cells(), ["1", "maps", "2", "tiles"]);
    await screenshot(driver, "92-sqlite-query");
    await run("DELETE FROM orders", "@role='alert'");
    assert.equal((await countOf(driver, By.xpath(`${item}//*[@data-answer]`))), 0);
    const left = spawnSync("sqlite3", [join(folder, "shop.db"), "SELECT count(*) FROM orders"], { encoding: "utf8" });
    assert.equal(left.stdout.trim(), "2");
  });

  step("saves an online connection with a header, lists only its name, and removes it with its secret", async () => {
    const { driver, ui } = scene;
    const online = section("在线服务", "Online services");
    const headerValue = "window-header-secret";
    // The form grows below the fold of the sidebar's own scroller: brought into view first.
    const fill = async (locator, value) => {
      const element = await located(driver, locator);
      await driver.executeScript("arguments[0].scrollIntoView({ block: 'center' })", element);
      await element.clear();
      await element.sendKeys(value);
    };
    await ui.click(inSection(online, "添加连接", "Add a connection"));
    await fill(ui.input("连接名称", "Connection name", online), "City WFS");
    await fill(ui.input("服务地址", "Service address", online), "https://maps.example.com/wfs?service=WFS");
    await ui.click(inSection(online, "添加请求头", "Add a header"));
    await fill(ui.input("请求头名称", "Header name", online), "X-Api-Key");
    await fill(ui.input("请求头的值", "Header value", online), headerValue);
    await ui.click(inSection(online, "保存", "Save"));
    await driver.wait(async () => (await listedIn(online))?.includes("City WFS"), WAIT_MS, "the online connection is not listed", 200);
    const shown = await pageText();
    assert.match(shown, /X-Api-Key/);
    assert.doesNotMatch(shown, new RegExp(headerValue));
    assert.match(secretsOf("Tellan-online-input"), /Tellan-online-input/);
    await screenshot(driver, "93-online-saved");
    await ui.click(By.xpath(`${online}//li[strong[normalize-space(.)='City WFS']]//button[normalize-space(.)=${JSON.stringify(ui.text("删除", "Remove"))}]`));
    await driver.wait(async () => (await listedIn(online))?.length === 0, WAIT_MS, "the online connection is still listed", 200);
    const listed = await pageInvoke(driver, "online_connections_list", {});
    assert.deepEqual(listed, { ok: true, value: [] });
    assert.doesNotMatch(secretsOf("Tellan-online-input"), /Tellan-online-input/);
  });
});

const messageBoxReader = process.env.TELLAN_MESSAGE_BOX_READER;

describe("signed in: quit is refused with the message box while a turn runs, in both tray languages, and ends the program after", {
  skip: (!(program && messageBoxReader) && "TELLAN_MESSAGE_BOX_READER is not set") || codexCannotRun(),
}, () => {
  const step = scenarioSteps();
  let window;
  let driver;
  let ui;
  const REFUSED = {
    en: "Tellan Agent could not safely stop its background services. Stop active tasks or wait for them to finish, then try quitting again.",
    "zh-CN": "暂时无法安全停止后台服务。请先停止正在运行的任务，或等待任务完成，再重试退出。",
  };

  before(async () => {
    // The message box is read through the accessibility bus, which this window alone uses.
    window = await signedInWindow(program, { NO_AT_BRIDGE: "0" });
    ({ driver, ui } = window);
  });

  after(async () => {
    await window?.close();
  });

  // The program's message box once it shows, as the accessibility bus reads it ({name, texts};
  // null when none shows in `seconds`); with `press` its button is pressed after.
  let lastReaderError = "";
  const messageBox = (seconds, press = false) => {
    const read = spawnSync(messageBoxReader, ["tellan-agent-desktop", String(seconds), ...(press ? ["press"] : [])],
      { encoding: "utf8", timeout: (seconds + 30) * 1000 });
    lastReaderError = read.stderr;
    if (read.status === 2) return null;
    assert.equal(read.status, 0, `the reader ended with ${read.status}: ${read.stderr}`);
    return JSON.parse(read.stdout);
  };
  // The display's windows titled "Tellan Agent".
  const titled = () => (spawnSync("xwininfo", ["-root", "-tree"], { encoding: "utf8" }).stdout.match(/"Tellan Agent"/g) ?? []).length;
  // The desktop processes (the runtime they start carries the switch too).
  const programs = () => descendantsRunning(window.driverPid, "--test-automation").filter(running)
    .filter((pid) => {
      try {
        return !readFileSync(`/proc/${pid}/cmdline`, "utf8").split("\0").includes("--background-runtime");
      } catch {
        return false;
      }
    });
  const ended = async () => {
    const shown = await driver.executeScript(`return [...document.querySelectorAll('.conversation-messages > li')].map((e) => ({
      role: e.dataset.role, live: e.dataset.live === 'true' }));`);
    return !shown.some((e) => e.live) && shown.at(-1)?.role === "assistant";
  };

  step("signs in through the browser and shows the workspace", () => signIn(window, "90-workspace"));

  step("a turn runs: the agent asks to run a command and waits for the user", async () => {
    await window.identity.generation({ toolCalls: [{ name: "exec_command", arguments: { cmd: "echo quit-waits",
      sandbox_permissions: "require_escalated", justification: "The quit test asks for it" } }] });
    await window.identity.generation({ deltas: ["Done."] });
    await ui.fill(By.css(".conversation-composer textarea"), "Run the command.");
    await ui.click(ui.byText("发送", "Send"));
    assert.match(await (await located(driver, By.css(".conversation-request"))).getText(), /quit-waits/);
  });

  step("quit during the turn shows the refusal in the tray's language, and the program stays", async () => {
    assert.equal(programs().length, 1);
    for (const locale of ["en", "zh-CN"]) {
      assert.deepEqual(await pageInvoke(driver, "desktop_tray_locale_set", { locale }), { ok: true, value: null });
      const windows = titled();
      assert.deepEqual(await pageInvoke(driver, "desktop_quit", {}), { ok: true, value: null });
      const box = messageBox(60);
      assert.ok(box, `no message box showed: ${lastReaderError}`);
      assert.equal(box.name, "Warning");
      assert.ok(box.texts.includes(REFUSED[locale]), JSON.stringify(box.texts));
      assert.equal(titled(), windows + 1, "the box is not titled Tellan Agent");
      await screenshot(driver, `91-quit-refused-${locale}`);
      messageBox(5, true);
      assert.equal(messageBox(3), null, "the box stayed");
      // The window is still the program's, the request still waiting.
      await located(driver, By.css(".conversation-request"));
      assert.equal(programs().length, 1);
    }
  });

  step("once the turn ended, quit ends the program without a box", async () => {
    await ui.click(ui.byText("允许", "Approve"));
    await driver.wait(ended, 3 * WAIT_MS, "the turn did not end", 500);
    assert.deepEqual(await pageInvoke(driver, "desktop_quit", {}), { ok: true, value: null });
    const start = Date.now();
    while (programs().length > 0) {
      if (Date.now() - start > WAIT_MS) assert.fail("the program did not end");
      await new Promise((resolve) => setTimeout(resolve, 200));
    }
    assert.equal(messageBox(0), null);
  });
});

// The start scripts/run makes (scripts/start-desktop) in an empty home, with the session run.sh
// gives it and the browser scripts/run gives a virtual display: no services file, no origin
// variables, so the local account service beside the program serves the account. The default
// data folder is a link to an empty folder on another disk, as a user who moved it has it.
const startScript = new URL("../../scripts/start-desktop", import.meta.url).pathname;
const virtualBrowser = new URL("../../scripts/virtual-browser", import.meta.url).pathname;

describe("a first run from an empty home through the start scripts/run makes, its data folder linked from another disk: a local sign-in, a download without a model, then a channel and a question", {
  skip: !program && "TELLAN_DESKTOP_PROGRAM is not set",
}, () => {
  const step = scenarioSteps();
  const colour = [48, 160, 96];
  const key = "sk-first-run-key";
  let tiles;
  let provider;
  let driverService;
  let home;
  let driver;
  let ui;
  let data;
  let moved;

  before(async () => {
    tiles = await tileServer(colour);
    // Only the provider of the channel: an OpenAI-compatible service on the Responses protocol.
    provider = await serviceFixture(serviceFixtureProgram);
    home = testHome();
    data = join(home.home, ".local/share/dev.tellan-agent.desktop");
    moved = join(home.home, "disk", "tellan-agent");
    mkdirSync(moved, { recursive: true });
    mkdirSync(dirname(data), { recursive: true });
    symlinkSync(moved, data);
    const start = join(home.home, "tellan-agent-desktop");
    writeFileSync(start, `#!/bin/sh\nexec ${JSON.stringify(startScript)} ${JSON.stringify(program)} "$@"\n`, { mode: 0o755 });
    const env = { ...home.env, BROWSER: virtualBrowser };
    for (const name of ["XDG_CURRENT_DESKTOP", "DESKTOP_SESSION", "TELLAN_AGENT_IDENTITY_ORIGIN", "TELLAN_AGENT_GATEWAY_ORIGIN",
      "TELLAN_AGENT_DATA_DIR", ...PROXY_VARIABLES]) delete env[name];
    driverService = await startDriver(env);
    driver = await session(driverService.url, ["--test-automation"], start);
    ui = windowUi(driver);
  });

  after(async () => {
    await driver?.quit().catch(() => undefined);
    await driverService?.stop();
    if (data) await stopBackgroundRuntime(data);
    await tiles?.close();
    await provider?.close();
    if (home) rmSync(home.home, { recursive: true, force: true, maxRetries: 5 });
  });

  const notice = () =>
    driver.executeScript("const e = document.querySelector('.conversation-model [data-notice=hosted-models]'); return e && e.textContent;");
  const conversationModel = () =>
    located(driver, By.xpath(`//label[starts-with(normalize-space(.), ${JSON.stringify(ui.text("本会话模型", "Model of this conversation"))})]//select`));
  const fact = async (name) => (await located(driver, By.css(`.approval-facts [data-fact=${name}]`))).getText();

  step("signs in with the local account service in one click", async () => {
    await located(driver, By.css(".sign-in"));
    await startupGone(driver);
    ui.english = (await driver.executeScript("return document.documentElement.lang")) === "en";
    const screen = () => driver.executeScript(
      "const e = document.querySelector('.sign-in'); const p = document.querySelector('.sign-in [role=alert]');" +
        "return e ? e.dataset.authState + (p ? ': ' + p.textContent : '') : document.querySelector('.workspace') ? 'workspace' : null;");
    await driver.wait(async () => (await screen()) === "disconnected", WAIT_MS, "no sign-in screen");
    await ui.click(ui.byText("登录", "Sign in"));
    await driver.wait(async () => (await screen()) === "workspace", WAIT_MS).catch(async () => assert.fail(`after sign-in: ${await screen()}`));
    // The account is the one the service made in the data folder, its tokens in the keyring.
    const account = JSON.parse(readFileSync(join(data, "local-account", "account.json"), "utf8"));
    const { port } = JSON.parse(readFileSync(join(data, "local-account", "service.json"), "utf8"));
    assert.match(account.userId, /^local-[0-9a-f]{32}$/);
    const origin = `http://127.0.0.1:${port}`;
    const stored = spawnSync("secret-tool", ["lookup", "user", `tellan-oauth-${createHash("sha256").update(origin).digest("hex")}`], { encoding: "utf8" });
    assert.equal(JSON.parse(stored.stdout).user_id, account.userId);
    assert.equal(existsSync(join(data, "agent-services.json")), false);
    await screenshot(driver, "a0-workspace");
  });

  step("keeps its data in the folder the data folder's link names, the link left as it is", async () => {
    assert.ok(lstatSync(data).isSymbolicLink());
    assert.equal(readlinkSync(data), moved);
    for (const name of ["desktop-instance.lock", "fonts.conf", "webview", "agent-tasks.sqlite", "background-endpoint.json", "local-account/account.json"])
      assert.ok(existsSync(join(moved, name)), `${name} is not in ${moved}`);
    // The background runtime serves the folder itself.
    const { pid } = JSON.parse(readFileSync(join(moved, "background-endpoint.json"), "utf8"));
    const environ = readFileSync(`/proc/${pid}/environ`, "utf8").split("\0");
    assert.ok(environ.includes(`TELLAN_AGENT_DATA_DIR=${realpathSync(moved)}`), environ.filter((entry) => entry.startsWith("TELLAN_AGENT_DATA_DIR")).join(", "));
    assert.equal(statSync(moved).mode & 0o777, 0o700);
  });

  step("the history task recovery shows the task records where the link leads and says they lie elsewhere", async () => {
    await ui.click(By.xpath(`//details[contains(@class,'conversation-actions')]//button[normalize-space(.)=${
      JSON.stringify(ui.text("恢复历史任务…", "Recover history tasks…"))}]`));
    const facts = () => driver.executeScript(
      "const d = document.querySelector('[role=dialog] .history-recovery'); if (!d || !d.querySelector('dl')) return null;" +
        "const n = d.querySelector('[role=note]'); return { ledger: d.querySelectorAll('dl dd')[1].textContent, note: n && n.textContent };");
    await driver.wait(async () => (await facts()) !== null, WAIT_MS, "the recovery dialog did not read the task records");
    assert.deepEqual(await facts(), {
      ledger: join(realpathSync(moved), "agent-tasks.sqlite"),
      note: ui.text("任务记录文件实际位于另一位置。", "The task records file actually lies elsewhere."),
    });
    await screenshot(driver, "a0-history-redirected");
    await driver.actions().sendKeys(Key.ESCAPE).perform();
    await driver.wait(async () => (await countOf(driver, By.css(".app-dialog[role=dialog]"))) === 0, WAIT_MS, "the dialog stayed open");
  });

  step("says in the page's language that hosted models are not available here and offers the kinds of channel", async () => {
    await driver.wait(async () => (await notice()) !== null, WAIT_MS, "no word of the hosted models");
    assert.ok((await notice()).includes(ui.text("此安装不提供托管模型", "Hosted models are not available on this installation")), await notice());
    for (const [zh, en] of [["添加 OpenAI 兼容服务", "Add an OpenAI-compatible service"], ["添加 Anthropic", "Add Anthropic"],
      ["添加 Gemini", "Add Gemini"], ["添加本机 Ollama", "Add Ollama on this computer"]])
      await located(driver, ui.byText(zh, en));
    await screenshot(driver, "a1-no-hosted-models");
  });

  step("downloads imagery from a loopback source with no model, into a bundle that GDAL opens", async () => {
    await registerLoopbackSource({ driver, ui }, "loopback", "Loopback tiles", tiles.template);
    await ui.click(ui.byText("矩形", "Rectangle"));
    const map = await located(driver, By.css("[data-testid=map]"));
    await driver.actions({ async: true })
      .move({ origin: map, x: -50, y: -30 }).press().release()
      .move({ origin: map, x: 50, y: 30, duration: 400 }).press().release()
      .perform();
    const offered = () => driver.executeScript("const e = document.querySelector('.plan-form select'); return e ? [...e.options].map((o) => o.textContent) : [];");
    await driver.wait(async () => (await offered()).includes("Loopback tiles"), WAIT_MS, "the planner does not offer the source");
    const chosen = await located(driver, By.css(".plan-form select"));
    await chosen.findElement(By.xpath(".//option[normalize-space(.)='Loopback tiles']")).click();
    const level = (zh, en) => By.css(`input[aria-label=${JSON.stringify(ui.text(zh, en))}]`);
    await ui.fill(level("最大级别", "Highest level"), "5");
    await ui.fill(level("最小级别", "Lowest level"), "5");
    await ui.fill(ui.input("成果坐标系", "Output CRS", `//section[@aria-label=${JSON.stringify(ui.text("影像下载", "Imagery download"))}]`), "EPSG:3857");
    await ui.click(ui.byText("生成下载计划", "Plan the download"));
    assert.equal(await fact("source"), "Loopback tiles");
    const outputDir = await fact("directory");
    await screenshot(driver, "a2-approval");
    await ui.click(ui.byText("批准并开始", "Approve and start"));
    const state = () => driver.executeScript("const e = document.querySelector('[data-job-id]'); return e && e.dataset.state;");
    await driver.wait(async () => FINISHED.includes(await state()), WAIT_MS * 2, "the download did not finish", 200);
    assert.equal(await state(), "completed");
    const manifest = JSON.parse(readFileSync(join(outputDir, "manifest.json"), "utf8"));
    assert.ok(manifest.assets.some((asset) => /\.tiff?$/i.test(asset.path)), manifest.assets.map((asset) => asset.path).join(", "));
    for (const asset of manifest.assets) {
      const bytes = readFileSync(join(outputDir, asset.path));
      assert.equal(createHash("sha256").update(bytes).digest("hex"), asset.sha256, asset.path);
      if (!/\.(tiff?|mbtiles)$/i.test(asset.path)) continue;
      const info = spawnSync("gdalinfo", ["-json", join(outputDir, asset.path)], { encoding: "utf8" });
      assert.equal(info.status, 0, info.stderr);
      assert.ok(JSON.parse(info.stdout).bands.length >= 3, asset.path);
    }
    assert.ok((await tiles.served()) > 0);
    await screenshot(driver, "a3-downloaded");
  });

  step("adds an OpenAI-compatible channel on a loopback provider from the notice; the conversation takes it", async () => {
    await ui.click(ui.byText("对话", "Conversation"));
    await driver.wait(async () => (await notice()) !== null, WAIT_MS, "the conversation no longer says hosted models are missing");
    await ui.click(By.css(".conversation-model [data-channel-kind=openai]"));
    await saveLoopbackChannel({ driver, ui }, provider, key);
    const channelId = await driver.wait(
      () => driver.executeScript("const e = document.querySelector('.channel-list [data-channel-id]'); return e && e.dataset.channelId;"),
      WAIT_MS, "the saved channel is not listed");
    // The protocol by its name; the notice and the sponsored channels no longer hold.
    assert.ok((await (await located(driver, By.css(`[data-channel-id="${channelId}"] small`))).getText()).startsWith(ui.text("OpenAI（Responses API）", "OpenAI (Responses API)")));
    await driver.wait(async () => (await driver.executeScript("return !document.querySelector('.models-view [data-notice=hosted-models], .models-view .sponsor-list')")) === true,
      WAIT_MS, "the models view still says hosted models are missing, or offers sponsors");
    const defaultModel = await located(driver, By.xpath(
      `//label[starts-with(normalize-space(.), ${JSON.stringify(ui.text("默认模型", "Default model"))})]//select`));
    await driver.wait(async () => (await defaultModel.getAttribute("value")) === `${channelId}/loop-model`, WAIT_MS, "the channel is not the default");
    await ui.click(ui.byText("对话", "Conversation"));
    const picker = await conversationModel();
    await driver.wait(async () => (await picker.getAttribute("value")) === `${channelId}/loop-model`, WAIT_MS, "the conversation stayed on hosted");
    assert.equal(await notice(), null);
    assert.deepEqual(await provider.keys(), [`Bearer ${key}`]);
    await screenshot(driver, "a4-channel");
  });

  step("asks the agent, and the channel's answer is kept", async (t) => {
    if (codexCannotRun()) return t.skip(codexCannotRun());
    const question = "What serves the account here?";
    const reply = "A local account service on loopback.";
    await askWith({ ui }, provider, question, reply, 2);
    await driver.wait(async () => (await lastAnswer(driver)) !== null, 3 * WAIT_MS, "the turn did not end", 500);
    assert.deepEqual(await lastAnswer(driver), { text: reply, error: null });
    const asked = await provider.bodies("POST /v1/responses");
    assert.ok(asked.at(-1)?.includes(question), "the question did not reach the provider");
    assert.ok((await provider.keys()).every((sent) => sent === `Bearer ${key}`));
    await screenshot(driver, "a5-answered");
  });
});

describe("signed in: a new user's first screen: the composer in reach, a map without a basemap, a deletion asked", {
  skip: !basemapProgram && "TELLAN_DESKTOP_BASEMAP_PROGRAM is not set",
}, () => {
  const step = scenarioSteps();
  let basemap;
  let window;
  let driver;
  let ui;

  before(async () => {
    // A basemap that answers no tile: the map as a user without a network meets it.
    basemap = await tileServer([236, 226, 200]);
    await basemap.refuse(503);
    window = await signedInWindow(basemapProgram, { TELLAN_TEST_BASEMAP_ORIGIN: basemap.origin });
    ({ driver, ui } = window);
  });

  after(async () => {
    await window?.close();
    await basemap?.close();
  });

  const notice = () => driver.executeScript("const e = document.querySelector('[data-notice=basemap]'); return e && e.textContent;");
  const textOf = (selector) => driver.executeScript(`const e = document.querySelector(${JSON.stringify(selector)}); return e && e.textContent;`);

  step("signs in through the browser and shows the workspace", () => signIn(window, "n1-workspace"));

  step("shows the composer without scrolling and lays out the three columns at 1280x800, 1920x1080 and 1600x1000", async () => {
    // The shard's display is 1920x1080 (TELLAN_WINDOW_SCREEN); a smaller one cannot hold the last size.
    const display = await driver.executeScript("return [screen.width, screen.height];");
    assert.ok(display[0] >= 1920 && display[1] >= 1080, `the display is ${display.join("x")}, not at least 1920x1080`);
    // The last is the size the later steps see.
    for (const [width, height] of [[1280, 800], [1920, 1080], [1600, 1000]]) {
      await driver.manage().window().setRect({ x: 0, y: 0, width, height });
      await driver.wait(async () => (await driver.executeScript("return window.innerWidth;")) === width, WAIT_MS, `the window is not ${width} wide`);
      // Where the page stands when opened: nothing scrolled.
      const seen = await driver.executeScript(`
        const box = document.querySelector(".conversation-composer textarea");
        const column = document.querySelector(".workspace-sidebar");
        const r = box.getBoundingClientRect();
        const atCentre = document.elementFromPoint(r.left + r.width / 2, r.top + r.height / 2);
        const place = (selector) => {
          const e = document.querySelector(selector).getBoundingClientRect();
          return { left: e.left, right: e.right, top: e.top, bottom: e.bottom };
        };
        return { top: r.top, bottom: r.bottom, inner: window.innerHeight, scrolled: column.scrollTop, onTop: atCentre === box,
          // The page's faces, whose Chinese one draws the placeholder, not the text area's own.
          font: getComputedStyle(box).fontFamily === getComputedStyle(document.body).fontFamily,
          page: window.innerWidth, pageScroll: document.scrollingElement.scrollWidth - window.innerWidth,
          columns: [place(".workspace-sidebar"), place(".workspace-map"), place(".workspace-tasks")] };`);
      const shown = JSON.stringify(seen);
      assert.equal(seen.scrolled, 0);
      assert.ok(seen.top >= 0 && seen.bottom <= seen.inner, shown);
      assert.ok(seen.onTop, `something covers the composer: ${shown}`);
      assert.ok(seen.font, `the composer does not use the page's fonts: ${shown}`);
      // The conversation, the map and the tasks panel side by side in the window, none scrolled
      // sideways, each of the full height below the title bar: the conversation wide enough to
      // read an answer and a card, the map the widest once the window has room for it.
      assert.equal(seen.pageScroll, 0, shown);
      const [conversation, map, tasks] = seen.columns;
      assert.ok(conversation.left >= 0 && conversation.right <= map.left && map.right <= tasks.left && tasks.right <= seen.page, shown);
      for (const column of seen.columns) assert.ok(Math.abs(column.top - conversation.top) <= 1 && Math.abs(column.bottom - seen.inner) <= 1, shown);
      const widths = seen.columns.map((column) => column.right - column.left);
      assert.ok(widths[0] >= 420 && widths[1] >= 400 && widths[2] >= 280, shown);
      if (width >= 1600) assert.ok(widths[1] > widths[0] && widths[1] > widths[2], shown);
      await screenshot(driver, `n2-layout-${width}x${height}`);
    }
  });

  step("shows the pointer's coordinates and a scale with no basemap, and the notice once", async () => {
    const map = await located(driver, By.css("[data-testid=map]"));
    await driver.wait(async () => (await notice()) !== null, WAIT_MS, "the map said nothing of the lost basemap");
    assert.ok((await notice()).includes(ui.text("影像源", "Imagery sources")), await notice());
    await driver.actions({ async: true }).move({ origin: map, x: 20, y: 10 }).perform();
    let shown = null;
    await driver.wait(async () => /^-?\d{1,3}\.\d{5}, -?\d{1,2}\.\d{5}$/.test((shown = await textOf(".map-pointer-position")) ?? ""), WAIT_MS,
      "no coordinates under the pointer").catch(() => assert.fail(`the pointer's place reads ${shown}`));
    const [lon, lat] = shown.split(", ").map(Number);
    // The map opens over China.
    assert.ok(lon > 60 && lon < 150 && lat > 0 && lat < 70, shown);
    assert.match(await textOf(".ol-scale-line-inner"), /^\d+ (km|m)$/);
    await screenshot(driver, "n4-no-basemap");

    await ui.click(By.xpath(`//*[@data-notice='basemap']//button[normalize-space(.)=${JSON.stringify(ui.text("知道了", "Dismiss"))}]`));
    assert.equal(await notice(), null);
    // More lost tiles do not bring it back.
    const asked = await basemap.requested();
    for (let i = 0; i < 2; i++) await ui.click(By.css(".ol-zoom-in"));
    await driver.wait(async () => (await basemap.requested()) > asked, WAIT_MS, "no more tiles were asked for");
    assert.equal(await notice(), null);
  });

  step("draws an area with the coordinates shown", async () => {
    await ui.click(ui.byText("矩形", "Rectangle"));
    const map = await located(driver, By.css("[data-testid=map]"));
    await driver.actions({ async: true })
      .move({ origin: map, x: -60, y: -40 }).press().release()
      .move({ origin: map, x: 60, y: 40, duration: 400 }).press().release()
      .perform();
    const bounds = await (await located(driver, By.css("[data-testid=area-bounds]"))).getText();
    assert.match(bounds, /\d+\.\d+/);
    assert.match(await textOf(".map-pointer-position"), /^-?\d{1,3}\.\d{5}, -?\d{1,2}\.\d{5}$/);
    await screenshot(driver, "n5-area-drawn");
  });

  step("reads every view and every dialog the walk opens in one language, English and then Chinese", async () => {
    // What the page shows in text, its own and the program's, leaving out what the user typed
    // or named, the account's name, and the language picker's names of the languages, each
    // written in its own.
    const shownTexts = () => driver.executeScript(`
      const skipped = ".conversation-messages, .account-menu-button, [data-source-id] strong, [data-source-id] small, [data-attribution], textarea, input, option[value=zh-CN], option[value=en]";
      const walker = document.createTreeWalker(document.querySelector(".app-shell"), NodeFilter.SHOW_TEXT);
      const texts = [];
      for (let node = walker.nextNode(); node; node = walker.nextNode()) {
        const element = node.parentElement;
        const text = node.textContent.trim();
        if (!text || element.closest(skipped)) continue;
        // An option counts when its list is shown.
        const shown = element.closest("select") ?? element;
        if (!shown.checkVisibility?.()) continue;
        texts.push(text);
      }
      return texts;`);
    // Steady: read again until two reads agree, so a view still loading is not judged.
    const steadyTexts = async () => {
      let before = await shownTexts();
      for (let i = 0; i < 20; i++) {
        await driver.executeAsyncScript("const done = arguments[0]; setTimeout(done, 250);");
        const now = await shownTexts();
        if (JSON.stringify(now) === JSON.stringify(before)) return now;
        before = now;
      }
      return before;
    };
    const chooseLanguage = (value) => chooseWindowLanguage(window, value);
    const nav = (zh, en) => ui.click(By.xpath(`//nav[contains(@class,'workspace-nav')]//button[normalize-space(.)=${JSON.stringify(ui.text(zh, en))}]`));
    const menuItem = async (zh, en) => {
      await ui.click(By.css(".account-menu-button"));
      await ui.click(ui.byText(zh, en));
    };
    const conversationAction = (zh, en) =>
      ui.click(By.xpath(`//details[contains(@class,'conversation-actions')]//button[normalize-space(.)=${JSON.stringify(ui.text(zh, en))}]`));
    const dialogShown = () => located(driver, By.css("[role=dialog]"));
    // Where the walk goes: each view, the forms a view opens, the 3D view, and the dialogs of the
    // account menu and of the conversation's actions; each is read once it is open, and left.
    const places = [
      ...[["对话", "Conversation"], ["记忆", "Memory"], ["影像源", "Imagery sources"], ["数据连接", "Connections"], ["模型", "Models"],
        ["技能与连接器", "Skills and connectors"], ["插件", "Plug-ins"]].map(([zh, en]) => [en, () => nav(zh, en)]),
      ["source form", async () => {
        await nav("影像源", "Imagery sources");
        await ui.click(ui.byText("添加影像源", "Add an imagery source"));
        await located(driver, By.xpath(`//label[starts-with(normalize-space(.), ${JSON.stringify(ui.text("影像源标识", "Source id"))})]`));
      }],
      ["preset form", async () => {
        await nav("影像源", "Imagery sources");
        await ui.click(By.xpath(`(//li[@data-preset-id]//button[normalize-space(.)=${JSON.stringify(ui.text("使用此预设…", "Use this preset…"))}])[1]`));
        await located(driver, By.xpath(`//label[starts-with(normalize-space(.), ${JSON.stringify(ui.text("许可", "Licence"))})]`));
      }],
      ["tasks panel, every section open", async () => {
        await nav("对话", "Conversation");
        await driver.executeScript("for (const section of document.querySelectorAll('details.task-section:not([open])')) section.dataset.walkOpened = 'true';");
        for (const summary of await driver.findElements(By.css("details.task-section[data-walk-opened] > summary"))) await summary.click();
      }, async () => {
        for (const summary of await driver.findElements(By.css("details.task-section[data-walk-opened][open] > summary"))) await summary.click();
        await driver.executeScript("for (const section of document.querySelectorAll('details.task-section[data-walk-opened]')) delete section.dataset.walkOpened;");
      }],
      ["3D view", async () => {
        await nav("对话", "Conversation");
        await ui.click(By.xpath(`//*[contains(@class,'map-toolbar')]//button[normalize-space(.)=${JSON.stringify(ui.text("三维", "3D"))}]`));
        await located(driver, By.xpath(`//*[contains(@class,'map-toolbar')]//button[normalize-space(.)=${JSON.stringify(ui.text("Cesium ion 地形", "Cesium ion terrain"))}]`));
        // A globe that starts names its credits' link in the page's language (two words, which
        // the sentence check below would pass in English).
        await driver.wait(async () => (await textOf(".scene3d-view")) !== null &&
          (await driver.executeScript("return document.querySelector('.scene3d-view').dataset.sceneState;")) !== "loading", WAIT_MS, "the 3D view stayed loading");
        if ((await driver.executeScript("return document.querySelector('.scene3d-view').dataset.sceneState;")) === "ready")
          await driver.wait(async () => (await textOf(".cesium-credit-expand-link")) === ui.text("数据来源", "Data attribution"), WAIT_MS,
            "the globe's credits link is not in the page's language");
      }, () => ui.click(By.xpath(`//*[contains(@class,'map-toolbar')]//button[normalize-space(.)=${JSON.stringify(ui.text("二维", "2D"))}]`))],
      ["3D data connections", async () => {
        await nav("数据连接", "Connections");
        await ui.click(ui.byText("管理三维数据连接…", "Manage 3D data connections…"));
        await ui.click(By.xpath(`//*[@role='dialog']//button[normalize-space(.)=${JSON.stringify(ui.text("添加连接", "Add a connection"))}]`));
      }],
      ...[["应用设置…", "Application settings…"], ["网络与代理…", "Network and proxy…"], ["语言…", "Language…"],
        ["本机后台…", "Background runtime…"], ["下载缓存…", "Download cache…"], ["工作区…", "Workspaces…"], ["消息…", "Messages…"],
        ["用量与支付…", "Usage and payments…"], ["积分记录…", "Credit history…"]].map(([zh, en]) => [en, async () => {
        await menuItem(zh, en);
        await dialogShown();
      }]),
      ...[["会话历史…", "Conversation history…"], ["上下文…", "Context…"], ["恢复历史任务…", "Recover history tasks…"]].map(([zh, en]) =>
        [en, async () => {
          await nav("对话", "Conversation");
          await conversationAction(zh, en);
          await dialogShown();
        }]),
    ];
    const han = /\p{Script=Han}/u;
    // Three English words in a row: a sentence, never a name.
    const english = /[A-Za-z]{3,} [A-Za-z]{3,} [A-Za-z]{3,}/;
    const wrong = {};
    for (const language of ["en", "zh-CN"]) {
      await chooseLanguage(language);
      for (const [name, open, leave] of places) {
        await open();
        const found = (await steadyTexts()).filter((text) => (language === "en" ? han.test(text) : english.test(text)));
        if (found.length) wrong[`${language} ${name}`] = found;
        await screenshot(driver, `n7-${language}-${name.replace(/\W+/g, "-").replace(/-$/, "").toLowerCase()}`);
        // Closed as a user closes a dialog: Escape, until none is left.
        for (let i = 0; i < 3 && (await countOf(driver, By.css(".app-dialog[role=dialog]"))) > 0; i++)
          await driver.actions().sendKeys(Key.ESCAPE).perform();
        assert.equal(await countOf(driver, By.css(".app-dialog[role=dialog]")), 0, `${name} stayed open`);
        await leave?.();
      }
    }
    await nav("对话", "Conversation");
    assert.deepEqual(wrong, {});
  });

  step("asks before deleting the conversation, and deletes it once confirmed", async () => {
    const first = await openConversationId(driver);
    const dialog = `//*[@role='dialog'][@aria-label=${JSON.stringify(ui.text("删除会话", "Delete conversation"))}]`;
    await ui.click(ui.byText("删除会话…", "Delete conversation…"));
    const asked = await (await located(driver, By.xpath(dialog))).getText();
    assert.ok(asked.includes(ui.text("无法恢复", "cannot be brought back")), asked);
    await screenshot(driver, "n6-delete-asked");
    await ui.click(By.xpath(`${dialog}//button[normalize-space(.)=${JSON.stringify(ui.text("取消", "Cancel"))}]`));
    assert.equal(await countOf(driver, By.xpath(dialog)), 0);
    assert.equal(await openConversationId(driver), first);

    await ui.click(ui.byText("删除会话…", "Delete conversation…"));
    await ui.click(By.xpath(`${dialog}//button[normalize-space(.)=${JSON.stringify(ui.text("删除", "Delete"))}]`));
    await driver.wait(async () => ![null, first].includes(await openConversationId(driver)), WAIT_MS, "the conversation stayed");
  });
});

describe("signed in: imagery sources that serve nothing, an http address refused and a saved source edited", {
  skip: !program && "TELLAN_DESKTOP_PROGRAM is not set",
}, () => {
  const step = scenarioSteps();
  let tiles;
  let window;
  let driver;
  let ui;

  before(async () => {
    // A loopback tile server that answers 404 for every tile.
    tiles = await tileServer([90, 140, 60]);
    await tiles.refuse(404);
    window = await signedInWindow(program);
    ({ driver, ui } = window);
  });

  after(async () => {
    await window?.close();
    await tiles?.close();
  });

  const row = (id) => `//li[@data-source-id=${JSON.stringify(id)}]`;
  const inRow = (id, zh, en) => By.xpath(`${row(id)}//button[normalize-space(.)=${JSON.stringify(ui.text(zh, en))}]`);
  const editor = "//*[contains(@class,'source-editor')]";
  const textAt = (xpath) =>
    driver.executeScript(`const e = document.evaluate(${JSON.stringify(xpath)}, document, null, 9, null).singleNodeValue; return e && e.textContent;`);
  // The element lies inside the window and is not scrolled out of its column.
  const inView = (xpath) =>
    driver.executeScript(`const e = document.evaluate(${JSON.stringify(xpath)}, document, null, 9, null).singleNodeValue;
      if (!e) return false;
      const r = e.getBoundingClientRect();
      if (r.top < 0 || r.bottom > window.innerHeight) return false;
      for (let box = e.parentElement; box; box = box.parentElement) {
        const b = box.getBoundingClientRect();
        if (box.scrollHeight > box.clientHeight && (r.top < b.top || r.bottom > b.bottom)) return false;
      }
      return true;`);
  // Readiness, then Preview, as the user clicks them in the source's row.
  const checkAndPreview = async (id) => {
    await ui.click(inRow(id, "检查可用性", "Check readiness"));
    const readiness = await (await located(driver, By.xpath(`${row(id)}//*[@data-readiness]`))).getText();
    const requestedBefore = await tiles.requested();
    await ui.click(inRow(id, "预览", "Preview"));
    const failed = `${row(id)}//*[@data-preview='failed']`;
    await located(driver, By.xpath(failed));
    await driver.wait(() => inView(failed), WAIT_MS, "the preview's answer is not in view beside its row");
    return { readiness, asked: await textAt(failed), requestedBefore };
  };
  const saved = async (id) => (await pageInvoke(driver, "sources_get", { sourceId: id })).value;

  step("signs in through the browser and shows the workspace", () => signIn(window, "s1-workspace"));

  step("a source whose host does not resolve: readiness says the server was not asked, Preview tells what asking it gave", async () => {
    await ui.click(ui.byText("影像源", "Imagery sources"));
    await ui.click(ui.byText("添加影像源", "Add an imagery source"));
    await ui.fill(ui.input("影像源标识", "Source id"), "nowhere");
    await ui.fill(ui.input("影像源名称", "Source name"), "Nowhere tiles");
    await ui.fill(ui.input("瓦片地址模板", "Tile URL template"), "https://tiles.nowhere.invalid/{z}/{x}/{y}.png");
    await ui.click(ui.byText("保存", "Save"));
    await located(driver, By.xpath(row("nowhere")));
    const { readiness, asked } = await checkAndPreview("nowhere");
    assert.equal(readiness, ui.text("本机检查通过：影像源已登记，无需密钥。未询问服务器；点“预览”向服务器请求一张瓦片。",
      "Ready as far as this computer knows: the source is registered and needs no key. The server was not asked; Preview asks it for a tile."));
    assert.ok(asked.startsWith(ui.text("已向 tiles.nowhere.invalid 请求：", "Asked tiles.nowhere.invalid: ")), asked);
    assert.match(asked, /\(SOURCE_NETWORK\)$/);
    await screenshot(driver, "s2-unresolvable-preview");
  });

  step("a loopback server answering 404: readiness asks it nothing, Preview tells its host and HTTP 404", async () => {
    await registerLoopbackSource({ driver, ui }, "missing", "Missing tiles", tiles.template);
    const { readiness, asked, requestedBefore } = await checkAndPreview("missing");
    assert.ok(readiness.includes(ui.text("未询问服务器", "The server was not asked")), readiness);
    assert.equal(requestedBefore, 0, "readiness asked the tile server");
    assert.ok((await tiles.requested()) > 0, "Preview did not ask the tile server");
    const host = new URL(tiles.origin).host;
    assert.ok(asked.startsWith(ui.text(`已向 ${host} 请求：`, `Asked ${host}: `)), asked);
    assert.ok(asked.includes("(SOURCE_TILE_MISSING) · HTTP 404"), asked);
    await screenshot(driver, "s3-missing-preview");
  });

  step("an http:// template without Allow HTTP is refused with that cause and the setting, and its server is asked nothing", async () => {
    const requested = await tiles.requested();
    await ui.click(ui.byText("添加影像源", "Add an imagery source"));
    await ui.fill(ui.input("影像源标识", "Source id"), "plain");
    await ui.fill(ui.input("影像源名称", "Source name"), "Plain HTTP");
    await ui.fill(ui.input("瓦片地址模板", "Tile URL template"), tiles.template);
    const setting = ui.text("“允许此影像源使用 HTTP”", "\"Allow HTTP for this source\"");
    await ui.click(By.xpath(`${editor}//button[normalize-space(.)=${JSON.stringify(ui.text("检查地址", "Inspect the address"))}]`));
    const inspected = await (await located(driver, By.css(".source-editor [data-check=failed]"))).getText();
    assert.ok(inspected.includes(setting) && inspected.endsWith("(INVALID_SOURCE_URL)"), inspected);
    await ui.click(By.xpath(`${editor}//button[normalize-space(.)=${JSON.stringify(ui.text("保存", "Save"))}]`));
    const refusal = `${editor}/p[@role='alert'][not(@data-check)]`;
    await located(driver, By.xpath(refusal));
    const told = await textAt(refusal);
    assert.ok(told.includes(setting) && told.includes(ui.text("没有向服务器发送请求", "without asking the server")), told);
    assert.match(told, /\(SOURCE_UNAUTHORIZED\)$/);
    assert.equal(await saved("plain"), null);
    assert.equal(await tiles.requested(), requested);
    await screenshot(driver, "s4-http-refused");
    await ui.click(By.xpath(`${editor}//button[normalize-space(.)=${JSON.stringify(ui.text("取消", "Cancel"))}]`));
  });

  step("edits the saved source from what was saved, and asks before a new source takes its id", async () => {
    await ui.click(inRow("missing", "编辑", "Edit"));
    const field = async (zh, en) => (await located(driver, ui.input(zh, en, editor))).getAttribute("value");
    assert.deepEqual(
      [await field("影像源标识", "Source id"), await field("瓦片地址模板", "Tile URL template"), await field("署名", "Attribution"),
        await field("最小级别", "Lowest level"), await field("最大级别", "Highest level")],
      ["missing", tiles.template, "© Loopback fixture", "0", "6"]);
    const allowHttp = By.xpath(`${editor}//label[normalize-space(.)=${JSON.stringify(ui.text("允许此影像源使用 HTTP", "Allow HTTP for this source"))}]/input`);
    assert.equal(await (await located(driver, allowHttp)).isSelected(), true);
    await ui.fill(ui.input("署名", "Attribution", editor), "© Edited");
    await ui.click(By.xpath(`${editor}//button[normalize-space(.)=${JSON.stringify(ui.text("保存", "Save"))}]`));
    await driver.wait(async () => ((await textAt(row("missing"))) ?? "").includes("© Edited"), WAIT_MS, "the row does not show the edit");
    assert.equal((await saved("missing")).endpoint.attribution, "© Edited");

    // A new source of the same id: asked first; kept, the saved one stays.
    const other = "https://tiles.example.com/{z}/{x}/{y}.png";
    await ui.click(ui.byText("添加影像源", "Add an imagery source"));
    await ui.fill(ui.input("影像源标识", "Source id"), "missing");
    await ui.fill(ui.input("影像源名称", "Source name"), "Other tiles");
    await ui.fill(ui.input("瓦片地址模板", "Tile URL template"), other);
    await ui.click(By.xpath(`${editor}//button[normalize-space(.)=${JSON.stringify(ui.text("保存", "Save"))}]`));
    const question = await (await located(driver, By.css(".source-editor .confirm-row"))).getText();
    assert.ok(question.includes(ui.text("已有同一标识的影像源", "A source with this id is already saved")), question);
    await screenshot(driver, "s5-id-taken");
    await ui.click(By.xpath(`${editor}//button[normalize-space(.)=${JSON.stringify(ui.text("保留", "Keep"))}]`));
    assert.equal((await saved("missing")).endpoint.urlTemplate, tiles.template);
    await ui.click(By.xpath(`${editor}//button[normalize-space(.)=${JSON.stringify(ui.text("保存", "Save"))}]`));
    await ui.click(By.xpath(`${editor}//button[normalize-space(.)=${JSON.stringify(ui.text("替换", "Replace it"))}]`));
    await driver.wait(async () => ((await textAt(row("missing"))) ?? "").includes(other), WAIT_MS, "the row does not show the replacement");
    assert.equal((await saved("missing")).endpoint.urlTemplate, other);
  });

  step("a download from the server answering 404 fails naming the address Preview asked, in both languages", async () => {
    await registerLoopbackSource({ driver, ui }, "refusing", "Refusing tiles", tiles.template);
    const chosen = await located(driver, By.css(".plan-form select"));
    await driver.wait(async () => (await chosen.getText()).includes("Refusing tiles"), WAIT_MS, "the planner did not offer the source");
    await chosen.findElement(By.xpath(".//option[normalize-space(.)='Refusing tiles']")).click();
    await planImageryDownload({ driver, ui }, "the refused download");
    const state = () => driver.executeScript("return document.querySelector('[data-job-id]')?.dataset.state ?? null;");
    await driver.wait(async () => FINISHED.includes(await state()), WAIT_MS, "the refused download did not end", 200);
    assert.equal(await state(), "failed");
    const failure = () => driver.executeScript("return document.querySelector('[data-job-id] .job-failure')?.textContent ?? null;");
    // Preview said "Asked 127.0.0.1:<port>": the failure names the same address, in either language.
    const host = new URL(tiles.origin).host;
    const first = ui.english ? "en" : "zh-CN";
    for (const language of [first, first === "en" ? "zh-CN" : "en"]) {
      if (language !== first) await chooseWindowLanguage({ driver, ui }, language);
      const said = await failure();
      assert.ok(said?.includes(" · HTTP 404 · ") && said.includes(ui.text(`主机：${host}`, `host: ${host}`)) && !said.includes("loopback"), said);
      assert.ok(said.endsWith("(SOURCE_UNAVAILABLE)"), said);
      await screenshot(driver, `s6-refused-download-${language}`);
    }
    await chooseWindowLanguage({ driver, ui }, first);
  });
});

describe("signed in: a small screen of 1280x800: the window fits it with its title bar on screen, the conversation's menu closes as menus close, and the lost basemap's notice leaves the grid's labels in view", {
  skip: !basemapProgram && "TELLAN_DESKTOP_BASEMAP_PROGRAM is not set",
}, () => {
  const step = scenarioSteps();
  let basemap;
  let window;
  let driver;
  let ui;

  before(async () => {
    // A basemap that answers no tile: the map shows its degree grid and says the basemap is lost.
    basemap = await tileServer([236, 226, 200]);
    await basemap.refuse(503);
    window = await signedInWindow(basemapProgram, { TELLAN_TEST_BASEMAP_ORIGIN: basemap.origin });
    ({ driver, ui } = window);
  });

  after(async () => {
    await window?.close();
    await basemap?.close();
  });

  step("signs in through the browser and shows the workspace", () => signIn(window, "s1-workspace"));

  step("opens within the screen's work area, the title bar's controls on the screen", async () => {
    // The shard's display is 1280x800 (TELLAN_WINDOW_SCREEN): smaller than the window's configured 1440x900.
    const seen = await driver.executeScript(`
      const close = document.querySelector(".app-window-close").getBoundingClientRect();
      const bar = document.querySelector(".app-titlebar").getBoundingClientRect();
      return { screen: [screen.width, screen.height], avail: [screen.availWidth, screen.availHeight],
        outer: [window.outerWidth, window.outerHeight], at: [window.screenX, window.screenY],
        close: [close.left, close.top, close.right, close.bottom], bar: [bar.left, bar.top, bar.right, bar.bottom] };`);
    const shown = JSON.stringify(seen);
    assert.deepEqual(seen.screen, [1280, 800], shown);
    const rect = await driver.manage().window().getRect();
    assert.ok(rect.width <= seen.avail[0] && rect.height <= seen.avail[1], `${JSON.stringify(rect)} ${shown}`);
    assert.ok(rect.x >= 0 && rect.y >= 0 && rect.x + rect.width <= seen.screen[0] && rect.y + rect.height <= seen.screen[1], `${JSON.stringify(rect)} ${shown}`);
    // The close button lies inside the window's part of the screen.
    const [left, top, right, bottom] = seen.close;
    assert.ok(left >= 0 && top >= 0 && rect.x + right <= seen.screen[0] && rect.y + bottom <= seen.screen[1], shown);
    assert.ok(seen.bar[1] >= 0 && rect.y + seen.bar[3] <= seen.screen[1], shown);
    await screenshot(driver, "s2-small-screen");
  });

  // What `script` reads of the degree labels in each language, once the map drew some. The
  // labels as the map's canvases hold them: the grid's lines are drawn faint, its labels opaque.
  // The script gets `eachLabelPixel(visit)`, which hands `visit` each opaque pixel's place on the
  // page and whether it lies on a canvas's two outer rows or columns, and returns how many there
  // were; it returns what it read, with `labels` that count.
  const readLabels = async (script, shot) => {
    const seen = {};
    for (const language of ["zh-CN", "en"]) {
      await chooseWindowLanguage(window, language);
      let drawn = null;
      await driver.wait(async () => {
        drawn = await driver.executeScript(`
          const eachLabelPixel = (visit) => {
            let labels = 0;
            for (const canvas of document.querySelectorAll("[data-testid=map] canvas")) {
              const context = canvas.getContext("2d");
              const r = canvas.getBoundingClientRect();
              if (!context || r.width === 0) continue;
              const scale = canvas.width / r.width;
              const { data } = context.getImageData(0, 0, canvas.width, canvas.height);
              for (let y = 0; y < canvas.height; y++)
                for (let x = 0; x < canvas.width; x++) {
                  if (data[(y * canvas.width + x) * 4 + 3] < 200) continue;
                  labels++;
                  visit(r.left + x / scale, r.top + y / scale,
                    y < 2 * scale || y >= canvas.height - 2 * scale || x < 2 * scale || x >= canvas.width - 2 * scale);
                }
            }
            return labels;
          };
          ${script}`);
        return drawn.labels > 0;
      }, WAIT_MS, () => `the map drew no degree labels: ${JSON.stringify(drawn)}`, 250);
      seen[language] = drawn;
      await screenshot(driver, `${shot}-${language}`);
    }
    return seen;
  };

  step("the lost basemap's notice stands clear of the degree labels along the map's foot, in both languages", async () => {
    await located(driver, By.css("[data-notice=basemap]"));
    // The labels within the notice's box, and those below or above it along the map's foot,
    // where the longitudes stand.
    const seen = await readLabels(`
      const notice = document.querySelector("[data-notice=basemap]").getBoundingClientRect();
      const map = document.querySelector("[data-testid=map]").getBoundingClientRect();
      let covered = 0;
      let beside = 0;
      const labels = eachLabelPixel((px, py) => {
        if (px < notice.left || px > notice.right) return;
        if (py >= notice.top && py <= notice.bottom) covered++;
        else if (py >= map.bottom - 80) beside++;
      });
      return { labels: covered + beside, covered, beside, notice: [notice.left, notice.top, notice.right, notice.bottom].map(Math.round),
        map: [map.left, map.top, map.right, map.bottom].map(Math.round) };`, "s4-basemap-notice");
    assert.ok(Object.values(seen).every((drawn) => drawn.covered === 0), JSON.stringify(seen));
  });

  step("the degree labels are drawn whole, clear of the map's edges and of its controls, in both languages, at each level the user zooms to", async () => {
    // The labels on the map's outer rows and columns, where one is cut, and under the map's
    // controls, where one is hidden; read at the level the map opens at and at each one the
    // user zooms in to, where the lines come to other places along the edges.
    const scale = () => driver.executeScript("return document.querySelector('.ol-scale-line-inner')?.textContent ?? null;");
    const seen = {};
    for (let zoomed = 0; zoomed <= 3; zoomed++) {
      if (zoomed) {
        const before = await scale();
        await ui.click(By.css(".ol-zoom-in"));
        // Zoomed once the scale line reads another length and holds it.
        let last = before;
        await driver.wait(async () => {
          const now = await scale();
          const settled = now !== before && now === last;
          last = now;
          return settled;
        }, WAIT_MS, "the map did not zoom in", 300);
      }
      seen[`zoomed in ${zoomed} times`] = await readLabels(`
        const map = document.querySelector("[data-testid=map]");
        const controls = [".map-toolbar", ".map-notice", ".map-shown", ".map-pointer-position", ".ol-scale-line", ".ol-zoom", ".ol-attribution"]
          .map((selector) => map.parentElement.querySelector(selector) ?? map.querySelector(selector)).filter((e) => e && e.checkVisibility())
          .map((e) => [e.className, e.getBoundingClientRect()]);
        const under = {};
        let edge = 0;
        const labels = eachLabelPixel((px, py, outer) => {
          if (outer) edge++;
          for (const [name, b] of controls)
            if (px >= b.left && px <= b.right && py >= b.top && py <= b.bottom) under[name] = (under[name] ?? 0) + 1;
        });
        return { labels, edge, under };`, `s5-degree-labels-${Object.keys(seen).length}`);
    }
    const faults = Object.values(seen).flatMap((languages) => Object.values(languages)).filter((drawn) => drawn.edge > 0 || Object.keys(drawn.under).length > 0);
    assert.deepEqual(faults, [], JSON.stringify(seen));
  });

  step("closes the conversation actions menu on Escape and on a click outside it", async () => {
    const menu = By.css("details.conversation-actions");
    const isOpen = async () => (await driver.executeScript("return document.querySelector('details.conversation-actions').open;")) === true;
    const items = () => driver.executeScript(`const m = document.querySelector(".conversation-actions-menu"); return m ? m.checkVisibility() : false;`);
    // Clicked as it stands: the harness's own click opens a closed menu before clicking into it.
    const title = () => driver.findElement(By.css("details.conversation-actions > summary"));
    await (await title()).click();
    await driver.wait(isOpen, WAIT_MS, "the menu did not open");
    assert.equal(await items(), true);
    await screenshot(driver, "s3-menu-open");
    await driver.actions().sendKeys(Key.ESCAPE).perform();
    await driver.wait(async () => !(await isOpen()), WAIT_MS, "Escape left the menu open");
    assert.equal(await items(), false);

    await (await title()).click();
    await driver.wait(isOpen, WAIT_MS, "the menu did not open again");
    // A click on the map, outside the menu.
    const map = await located(driver, By.css("[data-testid=map]"));
    await driver.actions({ async: true }).move({ origin: map, x: 0, y: 0 }).click().perform();
    await driver.wait(async () => !(await isOpen()), WAIT_MS, "a click outside left the menu open");
    assert.ok(await located(driver, menu));
  });
});

// The map's tools against the map and the tasks column: each visible control's box (and the
// toolbar's own), whether it lies inside the map's box, whether it meets the tasks column's and
// whether a click at its middle reaches it; and whether the drawing hint, when shown, meets the
// toolbar.
const MAP_TOOLS_LAID_OUT = `
  const box = (e) => { const r = e.getBoundingClientRect(); return [r.left, r.top, r.right, r.bottom]; };
  const meets = (a, b) => a[0] < b[2] && b[0] < a[2] && a[1] < b[3] && b[1] < a[3];
  const map = box(document.querySelector(".workspace-map"));
  const tasks = document.querySelector(".workspace-tasks");
  const bar = document.querySelector(".map-toolbar");
  const hint = document.querySelector("[data-testid=draw-hint]");
  return {
    map,
    tools: [bar, ...bar.querySelectorAll("button, label, select")].filter((e) => e.checkVisibility()).map((e) => {
      const b = box(e);
      const hit = document.elementFromPoint((b[0] + b[2]) / 2, (b[1] + b[3]) / 2);
      return { tool: e === bar ? "toolbar" : e.tagName === "LABEL" ? e.firstChild.textContent.trim() : e.tagName === "SELECT" ? "select" : e.textContent.trim(),
        box: b.map(Math.round), inside: b[0] >= map[0] - 0.5 && b[1] >= map[1] - 0.5 && b[2] <= map[2] + 0.5 && b[3] <= map[3] + 0.5,
        overTasks: tasks !== null && meets(b, box(tasks)), reached: hit !== null && (e.contains(hit) || (e === bar && bar.contains(hit))) };
    }),
    hint: hint && hint.checkVisibility() ? { box: box(hint).map(Math.round), overTools: meets(box(hint), box(bar)) } : null,
  };`;

// The account menu's language list: each choice's box and whether it lies whole inside the
// room within the list's border, which clips what does not fit.
const LANGUAGE_LIST_LAID_OUT = `
  const list = document.querySelector(".account-menu-language select");
  const r = list.getBoundingClientRect();
  const room = [r.left + list.clientLeft, r.top + list.clientTop, r.left + list.clientLeft + list.clientWidth, r.top + list.clientTop + list.clientHeight];
  return [...list.options].map((choice) => {
    const b = choice.getBoundingClientRect();
    return { text: choice.text, box: [b.left, b.top, b.right, b.bottom].map(Math.round), room: room.map(Math.round),
      whole: b.height > 0 && b.left >= room[0] - 0.5 && b.top >= room[1] - 0.5 && b.right <= room[2] + 0.5 && b.bottom <= room[3] + 0.5 };
  });`;

describe("signed in: forms read whole in Chinese: boxes beside their labels, one line of view tabs, the model fields, the conversation's output CRS, drawing and sending say how, the map's tools and the language list laid out whole", {
  skip: !program && "TELLAN_DESKTOP_PROGRAM is not set",
}, () => {
  const step = scenarioSteps();
  let window;
  let driver;
  let ui;
  let tiles;

  before(async () => {
    // A source of the user's own, so the map's tools offer their imagery choice too.
    tiles = await tileServer([32, 150, 220]);
    window = await signedInWindow(program);
    ({ driver, ui } = window);
  });

  after(async () => {
    await window?.close();
    await tiles?.close();
  });

  const nav = (zh, en) => ui.click(By.xpath(`//nav[contains(@class,'workspace-nav')]//button[normalize-space(.)=${JSON.stringify(ui.text(zh, en))}]`));
  // Read until two reads a quarter second apart agree: a view still loading is not measured.
  const steady = async (script) => {
    let before = JSON.stringify(await driver.executeScript(script));
    for (let i = 0; i < 20; i++) {
      await driver.executeAsyncScript("const done = arguments[0]; setTimeout(done, 250);");
      const now = JSON.stringify(await driver.executeScript(script));
      if (now === before) return JSON.parse(now);
      before = now;
    }
    return JSON.parse(before);
  };
  const mapPlace = async (x, y) => {
    const map = await located(driver, By.css("[data-testid=map]"));
    await driver.actions({ async: true }).move({ origin: map, x, y }).perform();
    return driver.executeScript("return document.querySelector('.map-pointer-position')?.textContent ?? null;");
  };
  const hint = () => driver.executeScript("const e = document.querySelector('[data-testid=draw-hint]'); return e && e.checkVisibility() ? e.textContent : null;");
  // Each label within what `scope` (a script's expression) names that holds a box or a round
  // choice, and whether its text stands on one line beside the box.
  const boxLabels = (scope) => steady(`
    return [...${scope}.querySelectorAll("label")].flatMap((label) => {
      const box = label.querySelector(":scope > input[type=checkbox], :scope > input[type=radio]");
      if (!box) return [];
      const range = document.createRange();
      range.setStartAfter(box);
      range.setEnd(label, label.childNodes.length);
      const lines = [...range.getClientRects()].filter((r) => r.width > 0);
      const b = box.getBoundingClientRect();
      const middle = (b.top + b.bottom) / 2;
      return [{ text: label.textContent.trim(), lines: lines.length,
        beside: lines.length > 0 && lines.every((r) => r.top <= middle && r.bottom >= middle && r.left >= b.right) }];
    });`);
  const apart = (labels) => labels.length === 0 || labels.some((label) => label.lines !== 1 || !label.beside);
  // Whether an input's value and its placeholder fit the room inside it.
  const fitting = (selector) => steady(`
    const canvas = document.createElement("canvas").getContext("2d");
    return [...document.querySelectorAll(${JSON.stringify(selector)})].map((input) => {
      const style = getComputedStyle(input);
      canvas.font = style.font;
      const room = input.clientWidth - parseFloat(style.paddingLeft) - parseFloat(style.paddingRight);
      const text = Math.max(canvas.measureText(input.value).width, canvas.measureText(input.placeholder).width);
      return { value: input.value, placeholder: input.placeholder, room, text, fits: room >= text };
    });`);

  step("signs in through the browser and shows the workspace in Chinese", async () => {
    await signIn(window, "f1-workspace");
    await chooseWindowLanguage(window, "zh-CN");
  });

  step("the row of view tabs keeps one line and one height in every view, a scrolled one too", async () => {
    const views = [["对话", "Conversation"], ["记忆", "Memory"], ["影像源", "Imagery sources"], ["数据连接", "Connections"], ["模型", "Models"],
      ["技能与连接器", "Skills and connectors"], ["插件", "Plug-ins"]];
    const seen = {};
    for (const [zh, en] of views) {
      await nav(zh, en);
      // Scrolled to its foot, as a user reads a long view.
      await driver.executeScript("const c = document.querySelector('.workspace-sidebar'); c.scrollTop = c.scrollHeight;");
      seen[zh] = await steady(`
        const column = document.querySelector(".workspace-sidebar");
        const row = document.querySelector(".workspace-nav").getBoundingClientRect();
        const tops = new Set([...document.querySelectorAll(".workspace-nav-item")].map((b) => Math.round(b.getBoundingClientRect().top)));
        return { height: row.height, lines: tops.size, scrolls: column.scrollHeight > column.clientHeight };`);
      await screenshot(driver, `f2-tabs-${en.replace(/\W+/g, "-").toLowerCase()}`);
    }
    const shown = JSON.stringify(seen);
    // Some views are longer than the column: the walk meets a scrolled one.
    assert.ok(Object.values(seen).some((view) => view.scrolls), shown);
    for (const view of Object.values(seen)) assert.equal(view.lines, 1, shown);
    assert.equal(new Set(Object.values(seen).map((view) => view.height)).size, 1, shown);
    await nav("对话", "Conversation");
  });

  step("under More downloads, each box and round choice of the vector and online forms stands on one line with its label", async () => {
    const misplaced = {};
    for (const kind of ["vector", "online"]) {
      await ui.click(By.css(`.data-kinds [data-kind=${kind}]`));
      const seen = await boxLabels(`[...document.querySelectorAll(".data-planner > section")].find((s) => !s.hidden)`);
      assert.ok(seen.some((label) => label.text === ui.text("允许部分瓦片失败", "Allow failed tiles")) || kind === "online", JSON.stringify(seen));
      if (apart(seen)) misplaced[kind] = seen;
      await screenshot(driver, `f3-more-downloads-${kind}`);
    }
    assert.deepEqual(misplaced, {});
  });

  step("the channel editor's model fields each show their whole text", async () => {
    await nav("模型", "Models");
    await ui.click(ui.byText("添加渠道", "Add a channel"));
    await ui.click(ui.byText("添加模型", "Add a model"));
    const row = "//li[@data-model-row]";
    await ui.fill(ui.input("模型 ID", "Model id", row), "loop-model-mini");
    await ui.fill(ui.input("显示名称", "Display name", row), "Loopback model mini");
    const fields = await fitting(".channel-models [data-model-row] input:not([type=checkbox])");
    assert.equal(fields.length, 4, JSON.stringify(fields));
    assert.ok(fields.every((field) => field.fits), `a field is narrower than its text: ${JSON.stringify(fields)}`);
    const box = await boxLabels(`document.querySelector(".channel-models [data-model-row]")`);
    assert.ok(!apart(box), `the image input's box and label stand apart: ${JSON.stringify(box)}`);
    await screenshot(driver, "f4-model-fields");
    await ui.click(ui.byText("取消", "Cancel"));
    await nav("对话", "Conversation");
  });

  step("the output CRS is this conversation's: set at the top of the conversation, taken by the planner, named by the refusal, not another conversation's", async () => {
    await nav("对话", "Conversation");
    const field = By.css("[data-field=conversation-output-crs]");
    const planner = `//section[@aria-label=${JSON.stringify(ui.text("矢量数据下载", "Vector data download"))}]`;
    const plannerCrs = () => driver.executeScript(`const e = document.evaluate(${JSON.stringify(`${planner}//input[@data-field="output-crs"]`)}, document, null, 9, null).singleNodeValue;
      const whose = e?.parentElement.querySelector("[data-testid=output-crs-whose]");
      return e && { value: e.value, placeholder: e.placeholder, whose: whose ? whose.textContent : null };`);
    const label = await (await located(driver, By.xpath("//form[@data-testid='output-crs-setting']/label"))).getText();
    assert.ok(label.startsWith(ui.text("本对话的成果坐标系", "This conversation's output CRS")), label);
    assert.equal(await (await located(driver, field)).getAttribute("placeholder"), ui.text("未设置：智能体每次规划时询问", "Not set: the agent asks for each plan"));

    // With none saved, the planner says where it is set and the program's refusal names the same place.
    await ui.click(By.css(".data-kinds [data-kind=vector]"));
    const unset = ui.text("未设置：在对话顶部设置", "Not set: set it atop the conversation");
    assert.deepEqual(await plannerCrs(), { value: "", placeholder: unset, whose: null });
    // Both fields' hints are read whole.
    const hints = await fitting("[data-field=conversation-output-crs], .data-planner > section:not([hidden]) [data-field=output-crs]");
    assert.ok(hints.length === 2 && hints.every((field) => field.fits), JSON.stringify(hints));
    await ui.click(ui.byText("矩形", "Rectangle"));
    const map = await located(driver, By.css("[data-testid=map]"));
    await driver.actions({ async: true }).move({ origin: map, x: -40, y: -30 }).press().release()
      .move({ origin: map, x: 40, y: 30, duration: 300 }).press().release().perform();
    await located(driver, By.css("[data-testid=area-bounds]"));
    await ui.fill(ui.input("瓦片地址模板", "Tile address template", planner), "https://tiles.example.com/{z}/{x}/{y}.pbf");
    await ui.click(By.xpath(`${planner}//button[normalize-space(.)=${JSON.stringify(ui.text("生成数据下载计划", "Plan the data download"))}]`));
    const refusal = await (await located(driver, By.xpath(`${planner}//*[@role='alert']`))).getText();
    assert.ok(refusal.includes(ui.text("“本对话的成果坐标系”", "“This conversation's output CRS”")) && refusal.includes("OUTPUT_CRS_REQUIRED"), refusal);
    // No agent asked anything here: the planner's refusal says what the user can do in it.
    assert.ok(refusal.startsWith(ui.text("尚未选择成果坐标系：请在此处的“成果坐标系”中填写", "No output CRS is chosen: enter one under Output CRS here")), refusal);
    assert.ok(!refusal.includes(ui.text("智能体", "agent")), refusal);
    await screenshot(driver, "f5-crs-refused");

    // Saved where the conversation is, said back, and shown by the planner as this conversation's.
    await ui.fill(field, "epsg:3857");
    await ui.click(By.xpath(`//form[@data-testid='output-crs-setting']//button[normalize-space(.)=${JSON.stringify(ui.text("保存成果坐标系", "Save output CRS"))}]`));
    const said = ui.text("已保存本对话的成果坐标系：EPSG:3857", "This conversation's output CRS saved: EPSG:3857");
    await driver.wait(async () => (await driver.executeScript("return document.querySelector('[data-testid=output-crs-saved]')?.textContent ?? null;")) === said,
      WAIT_MS, `the conversation never said "${said}"`);
    const conversationId = await openConversationId(driver);
    assert.equal((await pageInvoke(driver, "workspace_get", { conversationId })).value.outputCrs, "EPSG:3857");
    await driver.wait(async () => (await plannerCrs())?.value === "EPSG:3857", WAIT_MS, "the planner does not show the conversation's output CRS");
    assert.equal((await plannerCrs()).whose, ui.text("本对话的成果坐标系", "This conversation's output CRS"));
    // The refusal said no CRS was chosen: with one saved it is no longer shown.
    const refusals = By.xpath(`${planner}//*[@role='alert']`);
    assert.equal(await countOf(driver, refusals), 0, "the planner still says no output CRS is chosen");
    await screenshot(driver, "f6-crs-saved");

    // The application settings show it under the conversation's workspace, as this conversation's.
    await ui.click(By.css(".account-menu-button"));
    await ui.click(ui.byText("应用设置…", "Application settings…"));
    const settings = await located(driver, By.xpath(`//section[@aria-label=${JSON.stringify(ui.text("工作区", "Workspace"))}]//input[@data-field="conversation-output-crs"]`));
    await driver.wait(async () => (await settings.getAttribute("value")) === "EPSG:3857", WAIT_MS, "the settings do not show the conversation's output CRS");
    await driver.actions().sendKeys(Key.ESCAPE).perform();

    // Another conversation has its own, none yet.
    await ui.click(ui.byText("新会话", "New conversation"));
    await driver.wait(async () => ![null, conversationId].includes(await openConversationId(driver)), WAIT_MS, "no new conversation");
    await driver.wait(async () => (await plannerCrs())?.value === "" && (await (await located(driver, field)).getAttribute("value")) === "", WAIT_MS,
      "the new conversation shows another conversation's output CRS");
    assert.deepEqual(await plannerCrs(), { value: "", placeholder: unset, whose: null });
    // Nothing was pressed here: the other conversation's refusal is not shown.
    assert.equal(await countOf(driver, refusals), 0, "the new conversation shows the other conversation's refusal");
  });

  step("drawing says how to finish and Esc leaves it; a drawn rectangle or polygon leaves the map where it was", async () => {
    if (await countOf(driver, ui.byText("清除范围", "Clear area"))) await ui.click(ui.byText("清除范围", "Clear area"));
    await ui.click(ui.byText("多边形", "Polygon"));
    assert.equal(await hint(), ui.text("单击添加顶点；双击或单击第一个点完成；按 Esc 取消",
      "Click to add points; double-click, or click the first point, to finish; Esc cancels"));
    await screenshot(driver, "f7-polygon-hint");
    const map = await located(driver, By.css("[data-testid=map]"));
    await driver.actions({ async: true }).move({ origin: map, x: -50, y: -50 }).press().release().perform();
    await driver.actions().sendKeys(Key.ESCAPE).perform();
    await driver.wait(async () => (await hint()) === null, WAIT_MS, "Escape left the drawing");
    assert.equal(await countOf(driver, By.css("[data-testid=area-bounds]")), 0);
    const pressed = () => driver.executeScript("return [...document.querySelectorAll('.map-toolbar button[aria-pressed=true]')].length;");
    assert.equal(await pressed(), 0);

    const before = await mapPlace(150, 120);
    assert.match(before, /^-?\d{1,3}\.\d{5}, -?\d{1,2}\.\d{5}$/);
    await ui.click(ui.byText("矩形", "Rectangle"));
    assert.equal(await hint(), ui.text("单击一角，再单击对角完成；按 Esc 取消", "Click one corner, then the opposite corner to finish; Esc cancels"));
    await driver.actions({ async: true }).move({ origin: map, x: -60, y: -40 }).press().release()
      .move({ origin: map, x: 60, y: 40, duration: 300 }).press().release().perform();
    await located(driver, By.css("[data-testid=area-bounds]"));
    assert.equal(await hint(), null);
    // A moment for a fit's animation, had there been one.
    await driver.executeAsyncScript("const done = arguments[0]; setTimeout(done, 600);");
    assert.equal(await mapPlace(150, 120), before, "the map moved after the rectangle was drawn");
    await screenshot(driver, "f8-rectangle-drawn");

    // A polygon finished on its first point, as the hint says.
    await ui.click(ui.byText("清除范围", "Clear area"));
    await ui.click(ui.byText("多边形", "Polygon"));
    await driver.actions({ async: true })
      .move({ origin: map, x: -60, y: -40 }).press().release().pause(300)
      .move({ origin: map, x: 60, y: -30, duration: 200 }).press().release().pause(300)
      .move({ origin: map, x: 10, y: 50, duration: 200 }).press().release().pause(300)
      .move({ origin: map, x: -60, y: -40, duration: 200 }).press().release().perform();
    await located(driver, By.css("[data-testid=area-bounds]"));
    assert.equal(await hint(), null);
    await driver.executeAsyncScript("const done = arguments[0]; setTimeout(done, 600);");
    assert.equal(await mapPlace(150, 120), before, "the map moved after the polygon was drawn");
  });

  step("with an area drawn, the map's tools stand inside the map, clear of the tasks column, the drawing hint below them, and the account menu's language list shows each choice whole: in both languages, at this window's size and at the smallest", async () => {
    // A long name of the user's own widens the list that offers it.
    await registerLoopbackSource(window, "layout-tiles", "Layout tiles: the provincial orthophoto mosaic of 2024", tiles.template);
    await nav("对话", "Conversation");
    assert.ok(await countOf(driver, By.css("[data-testid=area-bounds]")), "no area is drawn");
    const shown = await driver.manage().window().getRect();
    const seen = {};
    const sizes = [["as opened", null], ["smallest", { width: 960, height: 660 }]];
    try {
      for (const [size, rect] of sizes) {
        if (rect) {
          await driver.manage().window().setRect(rect);
          await driver.wait(async () => (await driver.executeScript("return outerWidth;")) === rect.width, WAIT_MS, `the window did not take ${rect.width}x${rect.height}`);
        }
        for (const language of ["zh-CN", "en"]) {
          await chooseWindowLanguage(window, language);
          const tools = ui.english ? ["3D", "Rectangle", "Polygon", "Imagery source", "Clear area"] : ["三维", "矩形", "多边形", "影像源", "清除范围"];
          await ui.click(ui.byText("多边形", "Polygon"));
          const laid = await steady(MAP_TOOLS_LAID_OUT);
          await driver.actions().sendKeys(Key.ESCAPE).perform();
          await ui.click(By.css(".account-menu-button"));
          const list = await steady(LANGUAGE_LIST_LAID_OUT);
          await screenshot(driver, `f10-map-tools-${size.replace(/\W+/g, "-")}-${language}`);
          await ui.click(By.css(".account-menu-button"));
          const names = laid.tools.map((tool) => tool.tool);
          assert.ok(tools.every((tool) => names.includes(tool)), JSON.stringify(laid));
          seen[`${size} ${language}`] = {
            outside: laid.tools.filter((tool) => !tool.inside || tool.overTasks || !tool.reached),
            hint: laid.hint === null || laid.hint.overTools ? laid.hint ?? "no hint" : "below",
            clipped: list.length === 3 ? list.filter((choice) => !choice.whole) : list,
            map: laid.map,
          };
        }
      }
    } finally {
      await driver.manage().window().setRect(shown);
      await chooseWindowLanguage(window, "zh-CN");
    }
    // Each size and language: nothing outside the map or over the tasks column, the hint below the
    // tools, no choice of the language list cut.
    const faults = Object.entries(seen).filter(([, at]) => at.outside.length > 0 || at.hint !== "below" || at.clipped.length > 0);
    assert.deepEqual(faults, [], JSON.stringify(seen));
  });

  step("the area panel reads whole in both languages: the county name field shows its hint, each saved range's box, name and bookmark stand on one row", async () => {
    await nav("对话", "Conversation");
    // The drawn area becomes a range when the user names and saves it.
    await ui.fill(By.css(`input[aria-label=${JSON.stringify(ui.text("范围名称", "Range name"))}]`), ui.text("北京试验田", "Beijing test field"));
    await ui.click(ui.byText("保存范围", "Save range"));
    const ranges = `//ul[@class='range-list'][@aria-label=${JSON.stringify(ui.text("已保存的范围", "Saved ranges"))}]/li`;
    await located(driver, By.xpath(ranges));
    const seen = {};
    try {
      for (const language of ["zh-CN", "en"]) {
        await chooseWindowLanguage(window, language);
        const county = await fitting(".county-form input");
        // Each row's parts, and whether a line across the row meets every one of them.
        const rows = await steady(`
          const list = [...document.querySelectorAll(".range-list")].find((l) => l.getAttribute("aria-label") === ${JSON.stringify(language === "en" ? "Saved ranges" : "已保存的范围")});
          return [...list.children].map((row) => {
            const parts = [...row.children].map((e) => e.getBoundingClientRect());
            const top = Math.max(...parts.map((r) => r.top));
            const bottom = Math.min(...parts.map((r) => r.bottom));
            return { text: row.textContent, parts: parts.length, oneRow: top < bottom };
          });`);
        seen[language] = { county, rows };
        await screenshot(driver, `f11-area-panel-${language}`);
      }
    } finally {
      await chooseWindowLanguage(window, "zh-CN");
    }
    const faults = Object.entries(seen).filter(([, at]) => at.county.length !== 2 || at.county.some((f) => !f.fits) ||
      at.rows.length === 0 || at.rows.some((row) => row.parts < 3 || !row.oneRow));
    assert.deepEqual(faults, [], JSON.stringify(seen));
  });

  step("the form to add an imagery source opens with its first fields below the view tabs, the second time too, in both languages", async () => {
    await nav("影像源", "Imagery sources");
    const seen = [];
    // In English the tabs take two lines.
    for (const [language, opening] of [["zh-CN", 1], ["zh-CN", 2], ["en", 1], ["en", 2]]) {
      await chooseWindowLanguage(window, language);
      await ui.click(ui.byText("添加影像源", "Add an imagery source"));
      await located(driver, By.css(".source-editor"));
      seen.push(await steady(`
        const tabs = document.querySelector(".workspace-nav").getBoundingClientRect();
        const column = document.querySelector(".workspace-sidebar").getBoundingClientRect();
        return [...document.querySelectorAll(".source-editor > label")].slice(0, 2).map((label) => {
          const r = label.getBoundingClientRect();
          return { text: label.firstChild.textContent.trim(), top: Math.round(r.top), bottom: Math.round(r.bottom),
            tabs: Math.round(tabs.bottom), column: Math.round(column.bottom), clear: r.top >= tabs.bottom - 0.5 && r.bottom <= column.bottom + 0.5 };
        });`));
      await screenshot(driver, `f12-add-source-${language}-${opening}`);
      await ui.click(By.xpath(`//div[contains(@class,'source-editor')]//button[normalize-space(.)=${JSON.stringify(ui.text("取消", "Cancel"))}]`));
    }
    await chooseWindowLanguage(window, "zh-CN");
    assert.ok(seen.every((fields) => fields.length === 2 && fields.every((field) => field.clear)), JSON.stringify(seen));
    await nav("对话", "Conversation");
  });

  step("the composer says Ctrl+Enter sends: Enter adds a line, Ctrl+Enter sends the message", async () => {
    await nav("对话", "Conversation");
    const box = await located(driver, By.css(".conversation-composer textarea"));
    const described = await driver.executeScript(`const box = document.querySelector(".conversation-composer textarea");
      const hint = document.getElementById(box.getAttribute("aria-describedby"));
      return hint && hint.checkVisibility() ? hint.textContent : null;`);
    assert.equal(described, ui.text("Ctrl+Enter 发送，Enter 换行", "Ctrl+Enter sends; Enter adds a line"));
    const sentCount = () => countOf(driver, By.css(".conversation-messages > li[data-role=user]"));
    const sent = await sentCount();
    await box.sendKeys("第一行", Key.ENTER, "第二行");
    assert.equal(await box.getAttribute("value"), "第一行\n第二行");
    assert.equal(await sentCount(), sent, "Enter sent the message");
    await screenshot(driver, "f9-composer-hint");
    await box.sendKeys(Key.chord(Key.CONTROL, Key.ENTER));
    await driver.wait(async () => (await sentCount()) === sent + 1, WAIT_MS, "Ctrl+Enter did not send");
    const last = await driver.executeScript("return [...document.querySelectorAll('.conversation-messages > li[data-role=user]')].at(-1).querySelector('.conversation-text').innerText;");
    assert.equal(last.trim(), "第一行\n第二行");
    assert.equal(await box.getAttribute("value"), "");
  });
});
