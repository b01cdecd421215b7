// The agent's road in the real window: the user asks in the composer, the scripted model's tool
// calls go through the page's tool executor, the user sets the workspace and answers as the
// window shows, and each bundle the agent reports is opened from outside the program (GDAL
// opens every output, each asset's SHA-256 matches manifest.json). What the model was told is
// read from the requests the service fixture received.
import { spawnSync } from "node:child_process";
import { createHash } from "node:crypto";
import { existsSync, mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { after, before, it } from "node:test";
import assert from "node:assert/strict";
import { By } from "selenium-webdriver";
import { imageService, tiles3dService, tileServer, vectorTileService, wfsService } from "./fixtures.mjs";
import { artefacts, basemapProgram, codexCannotRun, describe, FINISHED, lastAnswer, located, openConversationId, pageInvoke, program,
  registerLoopbackSource, screenshot, signedInWindow, signIn, startupGone, WAIT_MS } from "./harness.mjs";

const imageServiceProgram = process.env.TELLAN_DESKTOP_IMAGE_SERVICE_PROGRAM;
const imageServiceFixture = process.env.TELLAN_IMAGE_SERVICE_FIXTURE;

// Steps of a window whose conversations stand apart: a step is skipped only when a step it
// names in `needs` failed or was skipped, and a failure keeps the screen it failed on.
function conversationSteps(scene) {
  const missed = new Map();
  return (name, options, body = options) => {
    const { needs = [], todo } = body === options ? {} : options;
    return it(name, todo ? { todo } : {}, async (t) => {
      const blocked = needs.find((need) => missed.has(need));
      if (blocked) {
        missed.set(name, blocked);
        return t.skip(`"${blocked}" did not pass`);
      }
      try {
        await body(t);
      } catch (error) {
        missed.set(name, "failed");
        spawnSync("import", ["-window", "root", join(artefacts, `failed-${name.replace(/[^\w-]+/g, "-").slice(0, 80)}.png`)]);
        // The model's answers left for the failed conversation are not the next one's.
        await scene.gateway?.clear();
        throw error;
      }
    });
  };
}

// The window of one program for the agent's road, signed in, with its steps and the helpers of
// its conversations.
function agentScenario(name, { binary, env = () => ({}), skip }, body) {
  describe(name, { skip: skip || codexCannotRun() }, () => {
    const scene = {};
    scene.step = conversationSteps(scene);
    before(async () => {
      scene.window = await signedInWindow(binary, await env());
      ({ driver: scene.driver, ui: scene.ui } = scene.window);
      scene.gateway = scene.window.identity;
    });
    after(async () => {
      await scene.window?.close();
    });
    body(scene, agentRoad(scene));
  });
}

// SHA-256 of a file, in hex.
function sha256Of(path) {
  return createHash("sha256").update(readFileSync(path)).digest("hex");
}

const RASTER_FILES = /\.(tiff?|mbtiles|png|jpe?g)$/i;
const VECTOR_FILES = /\.(geojson|json|shp|fgb|gml|kml|pbf|mvt)$/i;

// Opens the bundle in `folder` from outside: every asset manifest.json lists is there with the
// SHA-256 it lists, rasters open in gdalinfo and vectors in ogrinfo (a GeoPackage in whichever
// holds its content). 3D Tiles content, which GDAL does not read, is checked for its own
// header. Answers the manifest.
function openedBundle(folder) {
  const manifestPath = join(folder, "manifest.json");
  assert.ok(existsSync(manifestPath), `no manifest.json in ${folder}`);
  const manifest = JSON.parse(readFileSync(manifestPath, "utf8"));
  const assets = manifest.assets ?? manifest.resources ?? [];
  assert.ok(assets.length > 0, `the manifest lists no asset: ${JSON.stringify(manifest).slice(0, 500)}`);
  for (const asset of assets) {
    const path = join(folder, asset.path);
    assert.ok(existsSync(path), `${asset.path} is listed but missing`);
    assert.equal(sha256Of(path), asset.sha256, `${asset.path}: its SHA-256 differs from the manifest's`);
    if (/\.(b3dm|glb|i3dm|pnts|cmpt)$/i.test(asset.path)) {
      const magic = readFileSync(path).subarray(0, 4).toString("latin1");
      assert.ok(["b3dm", "glTF", "i3dm", "pnts", "cmpt"].includes(magic), `${asset.path} starts with ${JSON.stringify(magic)}`);
      continue;
    }
    if (/tileset\.json$/i.test(asset.path)) {
      assert.ok(JSON.parse(readFileSync(path, "utf8")).root, `${asset.path} has no root tile`);
      continue;
    }
    const raster = () => spawnSync("gdalinfo", [path], { encoding: "utf8" });
    const vector = () => spawnSync("ogrinfo", ["-so", "-al", path], { encoding: "utf8" });
    let opened;
    if (RASTER_FILES.test(asset.path)) opened = raster();
    else if (VECTOR_FILES.test(asset.path)) opened = vector();
    else if (/\.gpkg$/i.test(asset.path)) opened = raster().status === 0 ? raster() : vector();
    else assert.fail(`${asset.path}: no GDAL reader is known for this asset`);
    assert.equal(opened.status, 0, `${asset.path}: ${opened.stderr}`);
  }
  return manifest;
}

// The conversations of a scene, as a user works in them.
function agentRoad(scene) {
  const road = {};
  const { step } = scene;
  const ui = () => scene.ui;
  const driver = () => scene.driver;

  // A new conversation whose workspace is the folder `name` of the home, in the permission mode
  // given, set in the application settings as a user does and read back once saved.
  road.newConversation = async (folderName, permission, crs = "EPSG:3857") => {
    // What an earlier conversation left queued is not this one's to answer.
    await scene.gateway.clear();
    const before = await openConversationId(driver());
    await ui().click(ui().byText("对话", "Conversation"));
    await ui().click(ui().byText("新会话", "New conversation"));
    await driver().wait(async () => ![null, before].includes(await openConversationId(driver())), WAIT_MS, "no new conversation");
    const conversationId = await openConversationId(driver());
    const folder = join(scene.window.home, folderName);
    mkdirSync(folder, { recursive: true });
    // The output CRS is the user's to choose: the agent is refused a plan without one.
    await road.setWorkspace(conversationId, { directory: folder, permission, crs });
    return { conversationId, folder };
  };

  const workspaceSection = () => `//section[@aria-label=${JSON.stringify(ui().text("工作区", "Workspace"))}]`;
  // The folder and permission are saved first: a conversation is bound to the workspace it
  // first saves anything in.
  road.setWorkspace = async (conversationId, { directory, permission, crs }) => {
    await ui().click(By.css(".account-menu-button"));
    await ui().click(ui().byText("应用设置…", "Application settings…"));
    if (directory) await ui().fill(ui().input("输出目录", "Output folder", workspaceSection()), directory);
    const box = ui().input("允许完全访问工作区", "Full workspace access", workspaceSection());
    if ((await (await located(driver(), box)).isSelected()) !== (permission === "fullAccess")) {
      await ui().click(box);
      if (permission === "fullAccess") await ui().click(ui().byText("允许完全访问", "Allow full access"));
    }
    await ui().click(By.xpath(`${workspaceSection()}//button[normalize-space(.)=${JSON.stringify(ui().text("保存", "Save"))}]`));
    const read = async () => (await pageInvoke(driver(), "workspace_get", { conversationId })).value ?? {};
    await driver().wait(async () => {
      const now = await read();
      return now.permission === permission && (!directory || now.directory === directory);
    }, WAIT_MS, `the workspace was not saved as ${permission}`, 200);
    if (crs) {
      await ui().fill(ui().input("成果坐标系", "Output CRS", workspaceSection()), crs);
      await ui().click(By.xpath(`${workspaceSection()}//button[normalize-space(.)=${JSON.stringify(ui().text("保存成果坐标系", "Save output CRS"))}]`));
      await driver().wait(async () => (await read()).outputCrs === crs, WAIT_MS, `the output CRS was not saved as ${crs}`, 200);
    }
    await screenshot(driver(), `agent-workspace-${permission}`);
    await driver().actions().sendKeys("\uE00C").perform();
  };

  // Tool outputs the model was told before the request being asked now.
  let toldBefore = new Set();
  // Queues the model's answers, types the request in the composer and sends it.
  road.ask = async (question, scripts = []) => {
    toldBefore = new Set((await scene.gateway.outputs()).map((o) => o.callId));
    for (const script of scripts) await scene.gateway.generation(script);
    await ui().click(ui().byText("对话", "Conversation"));
    await ui().fill(By.css(".conversation-composer textarea"), question);
    await ui().click(ui().byText("发送", "Send"));
    await located(driver(), By.xpath(`//li[@data-role="user"][normalize-space(.)=${JSON.stringify(question)}]`));
  };

  // The finished answer of the turn: its text and the error shown.
  road.answer = async () => {
    let last = null;
    await driver().wait(async () => (last = await lastAnswer(driver())) !== null, 3 * WAIT_MS, "the turn did not end", 500);
    return last;
  };

  // The tool outputs the model was told since the last request was asked.
  road.outputs = async () => (await scene.gateway.outputs()).filter((o) => !toldBefore.has(o.callId));
  // The output of the latest call of `tool` since the last request was asked, once the model
  // was told one.
  road.told = async (tool) => {
    let found;
    await driver().wait(async () => (found = (await road.outputs()).findLast((o) => o.tool === tool)) !== undefined,
      WAIT_MS, `the model was never told ${tool}'s answer`, 250);
    return found.output;
  };

  // The row of the tasks panel that `selector` names, once it shows a finished state.
  road.finishedRow = async (selector, what) => {
    const state = () => driver().executeScript(`return document.querySelector(${JSON.stringify(selector)})?.dataset.state ?? null;`);
    let seen = null;
    await driver().wait(async () => FINISHED.includes((seen = await state())), WAIT_MS, `${what} (${selector}) did not reach its end in the tasks panel: ${seen}`, 250)
      .catch((error) => assert.fail(`${error.message}; last state shown: ${seen}`));
    return seen;
  };

  // The model's closing words: where its bundle is, filled from the last tool output it read.
  road.closing = { deltas: ["The bundle is in ", "$prev.outputFolder", "."] };

  road.step = step;
  return road;
}

// The tool's refusal as the model read it: {code, message}.
function refusalOf(output) {
  if (typeof output?.error === "string") return { code: output.error, message: output.message };
  const error = output?.error ?? output;
  return { code: error?.code, message: error?.message };
}

// A relative folder inside the workspace, as the model must be told it.
function assertRelativeFolder(folder) {
  assert.equal(typeof folder, "string", `no outputFolder: ${JSON.stringify(folder)}`);
  assert.ok(folder.length > 0 && !folder.startsWith("/") && !folder.split("/").includes(".."), `not a folder inside the workspace: ${folder}`);
}

const NO_FOLDER = "the native executor's results name no outputFolder inside the workspace yet";
const NO_BOUNDARY_ID = "data_input_read answers the boundary but saves none: no boundaryId comes back yet";
const NOT_SERVED = "the native executor does not serve online_connections_list in a window run yet";

const IMAGERY_AREA = [116.3, 39.85, 116.5, 40.0];
let agentTiles;

agentScenario("agent road: imagery, a local boundary, Confirm Each then Full Access, and a question across a reload", {
  binary: program,
  skip: !program && "TELLAN_DESKTOP_PROGRAM is not set",
  env: async () => {
    agentTiles = await tileServer([90, 140, 60]);
    return {};
  },
}, (scene, road) => {
  const { step } = scene;
  after(async () => {
    await agentTiles?.close();
  });

  step("signs in through the browser and registers the loopback source as a user does", async () => {
    await signIn(scene.window, "agent-00-workspace");
    await registerLoopbackSource(scene.window, "loopback", "Loopback tiles", agentTiles.template);
  });

  const imagery = (formats) => [
    { toolCalls: [{ name: "plan_imagery", arguments: { sourceId: "loopback", bounds: IMAGERY_AREA, zoomLevels: [5, 6], outputFormats: formats } }] },
    { toolCalls: [{ name: "jobs_start", arguments: { planId: "$prev.planId" } }] },
    // Held until the job has finished in the tasks panel.
    { deltas: ["", ""], holdAfter: 1, toolCalls: [{ name: "artifacts_inspect", arguments: { jobId: "$prev.jobId" } }] },
    road.closing,
  ];
  // Follows the job the model started to its end, lets the model read it, and opens the bundle
  // the model's answer names.
  const bundleOfJob = async (folder, shot) => {
    const started = await road.told("jobs_start");
    assert.equal(typeof started.jobId, "string", JSON.stringify(started));
    assert.equal(await road.finishedRow(`[data-job-id="${started.jobId}"]`, "the job the agent started"), "completed");
    await scene.gateway.release();
    const answer = await road.answer();
    await screenshot(scene.driver, shot);
    const inspected = await road.told("artifacts_inspect");
    assertRelativeFolder(inspected.outputFolder);
    assert.deepEqual(answer, { text: `The bundle is in ${inspected.outputFolder}.`, error: null });
    assert.ok(!JSON.stringify(inspected).includes(scene.window.home), "the model was told an absolute path");
    return openedBundle(join(folder, inspected.outputFolder));
  };

  step("Full Access: the agent plans imagery to GeoTIFF, MBTiles and GPKG, starts it, and names the bundle GDAL opens",
    { needs: ["signs in through the browser and registers the loopback source as a user does"], todo: NO_FOLDER }, async () => {
      const { folder } = await road.newConversation("imagery", "fullAccess");
      await road.ask("Download imagery of my area as GeoTIFF, MBTiles and GeoPackage.", imagery(["geotiff", "mbtiles", "gpkg"]));
      const manifest = await bundleOfJob(folder, "agent-01-imagery-answered");
      const kinds = manifest.assets.map((a) => a.path.split(".").at(-1).toLowerCase());
      for (const kind of ["tif", "mbtiles", "gpkg"]) assert.ok(kinds.some((k) => k.startsWith(kind)), `no ${kind} among ${kinds}`);
    });

  step("Confirm Each: jobs_start is refused APPROVAL_REQUIRED with its text; after the user allows Full Access the next jobs_start of the plan starts it",
    { needs: ["signs in through the browser and registers the loopback source as a user does"], todo: NO_FOLDER }, async () => {
      const { conversationId, folder } = await road.newConversation("confirm", "confirmEach");
      const [plan, start] = imagery(["geotiff"]);
      await road.ask("Download imagery of my area as a GeoTIFF.", [plan, start, { deltas: ["It waits for your approval."] }]);
      assert.deepEqual(await road.answer(), { text: "It waits for your approval.", error: null });
      const planned = await road.told("plan_imagery");
      const refused = await road.told("jobs_start");
      assert.deepEqual(refusalOf(refused), { code: "APPROVAL_REQUIRED", message: "当前工作区要求确认下载计划" }, JSON.stringify(refused));
      await screenshot(scene.driver, "agent-02-approval-required");

      await road.setWorkspace(conversationId, { permission: "fullAccess" });
      await road.ask("I allowed full access. Start it now.", [
        { toolCalls: [{ name: "jobs_start", arguments: { planId: planned.planId } }] },
        ...imagery(["geotiff"]).slice(2),
      ]);
      const manifest = await bundleOfJob(folder, "agent-03-started-after-full-access");
      assert.ok(manifest.assets.some((a) => /\.tiff?$/i.test(a.path)), JSON.stringify(manifest.assets));
    });

  step("a GeoJSON and a shapefile of the workspace read by data_input_read are saved as boundaries, and a download is planned over one",
    { needs: ["signs in through the browser and registers the loopback source as a user does"], todo: NO_BOUNDARY_ID }, async () => {
      const { folder } = await road.newConversation("fields", "fullAccess");
      const ring = [[116.35, 39.9], [116.45, 39.9], [116.45, 39.95], [116.35, 39.95], [116.35, 39.9]];
      writeFileSync(join(folder, "field.geojson"), JSON.stringify({ type: "FeatureCollection",
        features: [{ type: "Feature", properties: { name: "North field" }, geometry: { type: "Polygon", coordinates: [ring] } }] }));
      const made = spawnSync("ogr2ogr", ["-f", "ESRI Shapefile", join(folder, "plots.shp"), join(folder, "field.geojson")], { encoding: "utf8" });
      assert.equal(made.status, 0, made.stderr);
      await road.ask("Read my field and my plots, then plan imagery over the field.", [
        { toolCalls: [{ name: "data_input_read", arguments: { relativePath: "plots.shp" } }] },
        { toolCalls: [{ name: "data_input_read", arguments: { relativePath: "field.geojson" } }] },
        { toolCalls: [{ name: "plan_imagery", arguments: { sourceId: "loopback", boundaryId: "$prev.boundaryId", zoom: 6, outputFormats: ["geotiff"] } }] },
        { deltas: ["Planned over ", "$prev.planId", "."] },
      ]);
      const answer = await road.answer();
      const outputs = await road.outputs();
      const reads = outputs.filter((o) => o.tool === "data_input_read").map((o) => o.output);
      assert.equal(reads.length, 2, JSON.stringify(outputs).slice(0, 2000));
      for (const read of reads) assert.equal(typeof read.boundaryId, "string", `no boundary saved: ${JSON.stringify(read).slice(0, 800)}`);
      const planned = await road.told("plan_imagery");
      assert.deepEqual(answer, { text: `Planned over ${planned.planId}.`, error: null });
      // The plan covers the field it was planned over.
      const [w, s, e, n] = planned.bounds;
      assert.ok(w <= 116.35 && s <= 39.9 && e >= 116.45 && n >= 39.95, `plan bounds ${planned.bounds}`);
      await screenshot(scene.driver, "agent-04-boundary-planned");
    });

  step("a reload while the agent's question is shown brings the card back, and its answer reaches the model",
    { needs: ["signs in through the browser and registers the loopback source as a user does"] }, async () => {
      await road.newConversation("question", "confirmEach");
      const questions = [{ id: "format", header: "Format", question: "Which format do you want?",
        options: [{ label: "GeoTIFF", description: "One raster" }, { label: "MBTiles", description: "Tiles" }] }];
      await road.ask("Download my area.", [
        { toolCalls: [{ name: "ask_user", arguments: { questions } }] },
        { deltas: ["You chose ", "$prev.answers.0.answer", "."] },
      ]);
      const card = By.css("[data-tool=ask_user] .conversation-question");
      const question = async () => (await scene.driver.findElements(card))[0]?.getText().catch(() => null) ?? null;
      await scene.driver.wait(async () => /Which format do you want\?/.test((await question()) ?? ""), WAIT_MS, "the question card is not shown");
      await screenshot(scene.driver, "agent-05-question-before-reload");
      await scene.driver.navigate().refresh();
      await startupGone(scene.driver);
      await scene.driver.wait(async () => /Which format do you want\?/.test((await question()) ?? ""), WAIT_MS,
        "the question card did not come back after the reload").catch(async (error) =>
        assert.fail(`${error.message}; the conversation shows: ${JSON.stringify(await lastAnswer(scene.driver))}`));
      const shown = await located(scene.driver, card);
      await screenshot(scene.driver, "agent-05-question-after-reload");
      await (await shown.findElement(By.css("[data-question-id=format] input[type=text]"))).sendKeys("GeoPackage");
      await scene.ui.click(By.xpath(`//*[@data-tool="ask_user"]//button[normalize-space(.)=${JSON.stringify(scene.ui.text("提交", "Submit"))}]`));
      assert.deepEqual(await road.answer(), { text: "You chose GeoPackage.", error: null });
      const told = await road.told("ask_user");
      assert.deepEqual(told.answers, [{ id: "format", answer: "GeoPackage" }]);
      assert.equal(told.answeredBy, "user");
    });
});


// The image service's grid: EPSG:4326, 0.01 degree cells over [116.0, 39.8, 116.4, 40.0].
const RASTER_AREA = [116.1, 39.85, 116.2, 39.95];
// The vector fixture's city: a few zoom-14 tiles around Berlin's centre.
const VECTOR_AREA = [13.4, 52.5, 13.42, 52.51];

let rasterService;
let vectorTiles;
let vectorDir;
let parcels;

agentScenario("agent road: a numeric raster, MVT tiles, an online WFS layer and a SQL query, each from its own conversation", {
  binary: imageServiceProgram,
  skip: !(imageServiceProgram && imageServiceFixture) && "TELLAN_DESKTOP_IMAGE_SERVICE_PROGRAM or TELLAN_IMAGE_SERVICE_FIXTURE is not set",
  env: async () => {
    rasterService = await imageService(imageServiceFixture);
    vectorDir = mkdtempSync(join(tmpdir(), "tellan-agent-vector-"));
    vectorTiles = await vectorTileService(vectorDir);
    parcels = await wfsService();
    return {
      TELLAN_TEST_ACCOUNT: "window-user",
      TELLAN_TEST_IMAGE_SERVICE_ADDRESS: rasterService.address,
      TELLAN_TEST_IMAGE_SERVICE_CONNECT_TO: rasterService.connectTo,
      TELLAN_TEST_IMAGE_SERVICE_CA: rasterService.ca,
      TELLAN_TEST_VECTOR_CA: vectorTiles.ca,
    };
  },
}, (scene, road) => {
  const { step } = scene;
  after(async () => {
    await rasterService?.close();
    await vectorTiles?.close();
    await parcels?.close();
    if (vectorDir) rmSync(vectorDir, { recursive: true, force: true });
  });
  const SIGNED_IN = "signs in through the browser and shows the workspace";
  step(SIGNED_IN, {}, () => signIn(scene.window, "agent-10-workspace"));

  // Plans with `plan`, starts the task with its hash, reads it once it finished in the data
  // downloads panel, and names its folder; answers the bundle GDAL opened.
  const dataDownload = async (folder, question, plan, shot) => {
    await road.ask(question, [
      { toolCalls: [{ name: "data_download_plan", arguments: plan }] },
      { toolCalls: [{ name: "data_download_start", arguments: { taskId: "$prev.taskId", planHash: "$prev.planHash" } }] },
      { deltas: ["", ""], holdAfter: 1, toolCalls: [{ name: "data_download_get", arguments: { taskId: "$prev.taskId" } }] },
      road.closing,
    ]);
    const planned = await road.told("data_download_plan");
    assert.equal(typeof planned.taskId, "string", `not planned: ${JSON.stringify(planned).slice(0, 800)}`);
    const started = await road.told("data_download_start");
    assert.equal(started.taskId, planned.taskId, JSON.stringify(started).slice(0, 800));
    assert.equal(await road.finishedRow(`[data-task-id="${planned.taskId}"]`, "the data download the agent started"), "completed");
    await scene.gateway.release();
    const answer = await road.answer();
    await screenshot(scene.driver, shot);
    const read = await road.told("data_download_get");
    assert.equal(read.status, "completed", JSON.stringify(read).slice(0, 800));
    assertRelativeFolder(read.outputFolder);
    assert.deepEqual(answer, { text: `The bundle is in ${read.outputFolder}.`, error: null });
    return openedBundle(join(folder, read.outputFolder));
  };

  step("a numeric raster from the image service", { needs: [SIGNED_IN], todo: NO_FOLDER }, async () => {
    const { folder } = await road.newConversation("raster", "fullAccess");
    const manifest = await dataDownload(folder, "Download the elevation values of my area.", {
      kind: "raster", name: "Agent raster", sourceUrl: rasterService.url, bounds: RASTER_AREA, rasterFunction: "None",
      bandIds: [0], outputFormats: ["geotiff"],
    }, "agent-11-raster-answered");
    // The service's numeric values, not a picture of them: cells are row * 100 + column.
    const tiff = manifest.assets.find((a) => /\.tiff?$/i.test(a.path));
    assert.ok(tiff, JSON.stringify(manifest.assets));
    const read = await road.told("data_download_get");
    const info = spawnSync("gdalinfo", ["-json", "-mm", join(folder, read.outputFolder, tiff.path)], { encoding: "utf8" });
    assert.equal(info.status, 0, info.stderr);
    const band = JSON.parse(info.stdout).bands[0];
    assert.equal(band.type, "Float32");
    assert.ok(band.computedMin >= 500 && band.computedMax <= 1420, `values ${band.computedMin}..${band.computedMax}`);
  });

  step("MVT tiles from the vector tile server", { needs: [SIGNED_IN], todo: NO_FOLDER }, async () => {
    // GeoJSON is written in EPSG:4326 only.
    const { folder } = await road.newConversation("vector", "fullAccess", "EPSG:4326");
    const manifest = await dataDownload(folder, "Download the city's vector tiles.", {
      kind: "mvt", name: "Agent city", sourceUrl: vectorTiles.template, bounds: VECTOR_AREA, zoomLevels: [14],
      outputFormats: ["geojson", "gpkg"],
    }, "agent-12-mvt-answered");
    assert.ok(manifest.featureCount > 0, JSON.stringify(manifest).slice(0, 800));
  });

  const WFS_SAVED = "the user saves an online connection to the WFS";
  let parcelsConnection;
  step(WFS_SAVED, { needs: [SIGNED_IN] }, async () => {
    const online = `//section[@aria-label=${JSON.stringify(scene.ui.text("在线服务", "Online services"))}]`;
    await scene.ui.click(scene.ui.byText("数据连接", "Connections"));
    await scene.ui.click(By.xpath(`${online}//button[normalize-space(.)=${JSON.stringify(scene.ui.text("添加连接", "Add a connection"))}]`));
    await scene.ui.fill(scene.ui.input("连接名称", "Connection name", online), "Parcels WFS");
    await scene.ui.fill(scene.ui.input("服务地址", "Service address", online), parcels.url);
    await scene.ui.click(By.xpath(`${online}//button[normalize-space(.)=${JSON.stringify(scene.ui.text("保存", "Save"))}]`));
    await located(scene.driver, By.xpath(`${online}//li[strong[normalize-space(.)='Parcels WFS']]`));
    const saved = await pageInvoke(scene.driver, "online_connections_list", {});
    parcelsConnection = (Array.isArray(saved.value) ? saved.value : saved.value?.connections ?? []).find((c) => c.name === "Parcels WFS");
    assert.ok(parcelsConnection, JSON.stringify(saved));
  });

  step("the agent lists the saved online connections", { needs: [WFS_SAVED], todo: NOT_SERVED }, async () => {
    await road.newConversation("connections", "fullAccess");
    await road.ask("List my online connections.", [{ toolCalls: [{ name: "online_connections_list", arguments: {} }] }, { deltas: ["Listed."] }]);
    assert.deepEqual(await road.answer(), { text: "Listed.", error: null });
    const listed = await road.told("online_connections_list");
    const names = (Array.isArray(listed) ? listed : listed.connections ?? []).map((c) => c.name);
    assert.ok(names.includes("Parcels WFS"), JSON.stringify(listed));
  });

  step("an online WFS layer of the saved connection", { needs: [WFS_SAVED], todo: NO_FOLDER }, async () => {
    const { folder } = await road.newConversation("parcels", "fullAccess", "EPSG:4326");
    const manifest = await dataDownload(folder, "Download the parcels layer of my saved connection.", {
      kind: "online", name: "Agent parcels", onlineConnectionId: parcelsConnection.id, layer: parcels.layer, outputFormats: ["geojson", "gpkg"],
    }, "agent-13-wfs-answered");
    assert.equal(manifest.featureCount, parcels.features, JSON.stringify(manifest).slice(0, 800));
    assert.ok((await parcels.seen()).includes("GetFeature"));
  });

  step("a read-only SQL query of a saved SQLite connection; a write is refused read-only", { needs: [SIGNED_IN] }, async () => {
    const { folder } = await road.newConversation("shop", "fullAccess");
    const made = spawnSync("sqlite3", [join(folder, "shop.db"), "CREATE TABLE orders (id INTEGER PRIMARY KEY, item TEXT); INSERT INTO orders VALUES (1, 'maps'), (2, 'tiles');"]);
    assert.equal(made.status, 0, String(made.stderr));
    const sql = `//section[@aria-label=${JSON.stringify(scene.ui.text("SQL 数据库", "SQL databases"))}]`;
    await scene.ui.click(scene.ui.byText("数据连接", "Connections"));
    await scene.ui.click(By.xpath(`${sql}//button[normalize-space(.)=${JSON.stringify(scene.ui.text("添加连接", "Add a connection"))}]`));
    const kind = await located(scene.driver, By.xpath(`${sql}//label[starts-with(normalize-space(.), ${JSON.stringify(scene.ui.text("数据库类型", "Engine"))})]//select`));
    await kind.findElement(By.css("option[value=sqlite]")).click();
    await scene.ui.fill(scene.ui.input("连接名称", "Connection name", sql), "Shop file");
    await scene.ui.fill(scene.ui.input("工作区中的数据库文件", "Database file in the workspace", sql), "shop.db");
    await scene.ui.click(By.xpath(`${sql}//button[normalize-space(.)=${JSON.stringify(scene.ui.text("保存", "Save"))}]`));
    await located(scene.driver, By.xpath(`${sql}//li[strong[normalize-space(.)='Shop file']]`));
    // The saved connection's id, as the page lists it: the write below names it as the model read it.
    const saved = await pageInvoke(scene.driver, "sql_connections_list", {});
    const shop = saved.value?.connections?.find((c) => c.name === "Shop file");
    assert.ok(shop, JSON.stringify(saved));
    await road.ask("What is in my shop's orders?", [
      { toolCalls: [{ name: "sql_connections_list", arguments: {} }] },
      { toolCalls: [{ name: "sql_query", arguments: { connectionId: "$prev.connections.0.id", sql: "SELECT id, item FROM orders ORDER BY id" } }] },
      { toolCalls: [{ name: "sql_query", arguments: { connectionId: shop.id, sql: "DELETE FROM orders" } }] },
      { deltas: ["Two orders: maps and tiles."] },
    ]);
    assert.deepEqual(await road.answer(), { text: "Two orders: maps and tiles.", error: null });
    const outputs = (await road.outputs()).filter((o) => o.tool === "sql_query").map((o) => o.output);
    assert.equal(outputs.length, 2, JSON.stringify(outputs).slice(0, 1500));
    assert.match(JSON.stringify(outputs[0]), /maps[^]*tiles/);
    assert.equal(refusalOf(outputs[1]).code, "INPUT_READ_ONLY", JSON.stringify(outputs[1]));
    const left = spawnSync("sqlite3", [join(folder, "shop.db"), "SELECT count(*) FROM orders"], { encoding: "utf8" });
    assert.equal(left.stdout.trim(), "2");
    await screenshot(scene.driver, "agent-14-sql-answered");
  });
});

let tiles3d;
let tiles3dDir;
let basemap3d;

agentScenario("agent road: 3D Tiles into an offline bundle", {
  binary: basemapProgram,
  skip: !basemapProgram && "TELLAN_DESKTOP_BASEMAP_PROGRAM is not set",
  env: async () => {
    tiles3dDir = mkdtempSync(join(tmpdir(), "tellan-agent-3d-"));
    tiles3d = await tiles3dService(tiles3dDir);
    // This build draws its basemap from a loopback tile server of its own.
    basemap3d = await tileServer([236, 226, 200]);
    return {
      TELLAN_TEST_BASEMAP_ORIGIN: basemap3d.origin,
      TELLAN_TEST_ACCOUNT: "window-user",
      TELLAN_TEST_TILES3D_CA: tiles3d.ca,
      TELLAN_TEST_TILES3D_CONNECT_TO: tiles3d.connectTo,
      TELLAN_TEST_ION_ORIGIN: tiles3d.ionOrigin,
      TELLAN_TEST_TILES3D_PUBLIC_ADDRESS: "203.0.113.10",
    };
  },
}, (scene, road) => {
  const { step } = scene;
  after(async () => {
    await tiles3d?.close();
    await basemap3d?.close();
    if (tiles3dDir) rmSync(tiles3dDir, { recursive: true, force: true });
  });
  step("signs in through the browser and shows the workspace", {}, () => signIn(scene.window, "agent-20-workspace"));
  step("the agent plans and starts the tileset's download and names the bundle", { needs: ["signs in through the browser and shows the workspace"], todo: NO_FOLDER }, async () => {
    const { folder } = await road.newConversation("city3d", "fullAccess");
    await road.ask("Download the city's 3D tiles for offline use.", [
      { toolCalls: [{ name: "data_download_plan", arguments: { kind: "tiles3d", name: "Agent city 3D", sourceUrl: tiles3d.tilesetUrl,
        bounds: [116.38, 39.9, 116.42, 39.93] } }] },
      { toolCalls: [{ name: "data_download_start", arguments: { taskId: "$prev.taskId", planHash: "$prev.planHash" } }] },
      { deltas: ["", ""], holdAfter: 1, toolCalls: [{ name: "data_download_get", arguments: { taskId: "$prev.taskId" } }] },
      road.closing,
    ]);
    const planned = await road.told("data_download_plan");
    assert.equal(typeof planned.taskId, "string", `not planned: ${JSON.stringify(planned).slice(0, 800)}`);
    assert.equal(await road.finishedRow(`[data-task-id="${planned.taskId}"]`, "the 3D download the agent started"), "completed");
    await scene.gateway.release();
    const answer = await road.answer();
    await screenshot(scene.driver, "agent-21-3d-answered");
    const read = await road.told("data_download_get");
    assertRelativeFolder(read.outputFolder);
    assert.deepEqual(answer, { text: `The bundle is in ${read.outputFolder}.`, error: null });
    const manifest = openedBundle(join(folder, read.outputFolder));
    assert.ok(manifest.assets.some((a) => /tileset\.json$/i.test(a.path)), JSON.stringify(manifest.assets));
  });
});

// The conversation's approval cards and the desktop's steps opened from the conversation are
// not in the window yet: each is listed here, to be driven once its card is.
const NO_CARDS = "the conversation shows no approval card or desktop-step card yet";
describe("agent road: cards in the conversation", {}, () => {
  for (const name of [
    "Confirm Each: the imagery plan's card shows its facts, Approve starts the job against the tile server, the card and the answer name the folder, and the bundle opens",
    "Confirm Each: the card declined requests no tile and the agent is told",
    "Confirm Each: the card approved after a page reload",
    "Confirm Each: a WFS data download approved from its card",
    ...["mcp_connect", "gdal_connect", "skill_connect", "workspace_skill_import", "source_configure", "source_registration_prepare",
      "tiles3d_connection_prepare", "data_download_load"].flatMap((tool) => [
      `${tool}: its card opens the dialog prefilled, completed, and the model receives the result`,
      `${tool}: its card's dialog cancelled, and the model is told`,
    ]),
  ]) it.todo(`${name} (${NO_CARDS})`);
});
