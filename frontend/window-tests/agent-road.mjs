// The agent's road in the real window: the user asks in the composer, the scripted model's tool
// calls go through the page's tool executor, the user sets the workspace and answers as the
// window shows, and each bundle the agent reports is opened from outside the program (GDAL
// opens every output, each asset's SHA-256 matches manifest.json). What the model was told is
// read from the requests the service fixture received.
import { spawn, spawnSync } from "node:child_process";
import { createHash } from "node:crypto";
import { existsSync, mkdirSync, mkdtempSync, readFileSync, renameSync, rmSync, statSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { dirname, join } from "node:path";
import { after, before, it } from "node:test";
import assert from "node:assert/strict";
import { By } from "selenium-webdriver";
import { elicitingServer, imageService, tiles3dService, tileServer, vectorTileService, wfsService } from "./fixtures.mjs";
import { artefacts, basemapProgram, chooseWindowLanguage, codexCannotRun, conversationEntries, countOf, describe, FINISHED, lastAnswer, located,
  openConversationId, pageInvoke, program, registerLoopbackSource, ringsAgainstTheRightHandRule, screenshot, signedInWindow, signIn, startupGone, storedChat, storedKeyValue,
  storedLanguage, WAIT_MS } from "./harness.mjs";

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
        // The model's answers left for the failed conversation are not the next one's, nor is a
        // dialog it left open.
        await scene.gateway?.clear();
        await scene.driver?.actions().sendKeys("\uE00C").perform().catch(() => undefined);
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
      const bytes = readFileSync(path);
      const magic = bytes.subarray(0, 4).toString("latin1");
      assert.ok(["b3dm", "glTF", "i3dm", "pnts", "cmpt"].includes(magic), `${asset.path} starts with ${JSON.stringify(magic)}`);
      // A GLB's buffers that are files of their own hold the bytes its JSON says they do.
      if (magic === "glTF") {
        const gltf = JSON.parse(bytes.subarray(20, 20 + bytes.readUInt32LE(12)).toString("utf8"));
        for (const buffer of gltf.buffers ?? []) {
          if (!buffer.uri || buffer.uri.startsWith("data:")) continue;
          const file = join(dirname(path), decodeURIComponent(buffer.uri));
          assert.ok(existsSync(file), `${asset.path} names ${buffer.uri}, which is missing`);
          assert.equal(statSync(file).size, buffer.byteLength, `${asset.path}: its buffer ${buffer.uri} is not of its byteLength`);
        }
      }
      continue;
    }
    // A glTF buffer is read with the GLB that names it.
    if (/\.bin$/i.test(asset.path)) continue;
    if (/tileset\.json$/i.test(asset.path)) {
      assert.ok(JSON.parse(readFileSync(path, "utf8")).root, `${asset.path} has no root tile`);
      continue;
    }
    // GeoJSON turns its rings by the right-hand rule, whatever the source wrote.
    if (/\.geojson$/i.test(asset.path))
      assert.deepEqual(ringsAgainstTheRightHandRule(JSON.parse(readFileSync(path, "utf8"))), [], `${asset.path} of ${folder}`);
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
    await road.shown(conversationId);
    const folder = join(scene.window.home, folderName);
    mkdirSync(folder, { recursive: true });
    // The output CRS is the user's to choose: the agent is refused a plan without one.
    await road.setWorkspace(conversationId, { directory: folder, permission, crs });
    return { conversationId, folder };
  };

  // Waits until the window shows the conversation as a user sees it open: its column, with a
  // composer that takes typing (the column of the conversation left holds its own meanwhile).
  road.shown = (conversationId) => driver().wait(() => driver().executeScript("return document.querySelector(arguments[0]) !== null;",
    `.conversation[data-conversation-id="${conversationId}"] .conversation-composer textarea:enabled`), WAIT_MS, `the window does not show conversation ${conversationId}`, 200);

  // Opens a conversation of the history, as a user does.
  road.openFromHistory = async (conversationId) => {
    await ui().click(ui().byText("对话", "Conversation"));
    await ui().click(ui().byText("会话历史…", "Conversation history…"));
    await ui().click(By.css(`[role=dialog] .conversation-list li[data-conversation-id="${conversationId}"] button`));
    await road.shown(conversationId);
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
      await ui().fill(ui().input("本对话的成果坐标系", "This conversation's output CRS", workspaceSection()), crs);
      await ui().click(By.xpath(`${workspaceSection()}//button[normalize-space(.)=${JSON.stringify(ui().text("保存成果坐标系", "Save output CRS"))}]`));
      // Saved as the window says it, and as the program reads it back.
      const said = ui().text(`已保存本对话的成果坐标系：${crs}`, `This conversation's output CRS saved: ${crs}`);
      await driver().wait(async () => (await driver().executeScript(
        `return document.querySelector(${JSON.stringify(`section[aria-label=${JSON.stringify(ui().text("工作区", "Workspace"))}] [data-testid=output-crs-saved]`)})?.textContent ?? null;`)) === said,
      WAIT_MS, `the window never said "${said}"`, 200);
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

  // What the open conversation's composer holds: its text and the names of its files.
  road.composer = () => driver().executeScript(`return { text: document.querySelector(".conversation-composer textarea").value,
    files: [...document.querySelectorAll(".composer-attachment-list li .composer-attachment-name")].map((e) => e.textContent) };`);
  // A file of the home attached in the composer, as a user picks it, once the composer lists it.
  road.attach = async (name, text) => {
    const file = join(scene.window.home, name);
    writeFileSync(file, text);
    await (await located(driver(), By.css("[data-testid=attachment-input]"))).sendKeys(file);
    await driver().wait(async () => (await road.composer()).files.includes(name), WAIT_MS, `${name} was not attached`, 200);
  };

  // Sends what the open conversation's composer holds, as it stands, once it holds `kept`
  // ({text, files}); the message shows its files, the agent answers `reply`, and the program
  // keeps the files as the conversation's, sent.
  road.sendKept = async (conversationId, kept, reply) => {
    assert.deepEqual(await road.composer(), kept, "the composer lost what the user left in it");
    await scene.gateway.generation({ deltas: [reply] });
    await ui().click(ui().byText("发送", "Send"));
    const sent = await located(driver(), By.xpath(`//li[@data-role="user"][.//*[normalize-space(.)=${JSON.stringify(kept.text)}]]`));
    assert.deepEqual(await driver().executeScript("return [...arguments[0].querySelectorAll('.conversation-attachments li')].map((e) => e.textContent);", sent), kept.files);
    assert.deepEqual(await road.answer(), { text: reply, error: null });
    assert.deepEqual(await road.composer(), { text: "", files: [] });
    const listed = await pageInvoke(driver(), "document_attachments_list", { conversationId });
    assert.deepEqual((listed.value ?? []).map((a) => a.name), kept.files, JSON.stringify(listed));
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
    { needs: ["signs in through the browser and registers the loopback source as a user does"] }, async () => {
      const { folder } = await road.newConversation("imagery", "fullAccess");
      await road.ask("Download imagery of my area as GeoTIFF, MBTiles and GeoPackage.", imagery(["geotiff", "mbtiles", "gpkg"]));
      const manifest = await bundleOfJob(folder, "agent-01-imagery-answered");
      const kinds = manifest.assets.map((a) => a.path.split(".").at(-1).toLowerCase());
      for (const kind of ["tif", "mbtiles", "gpkg"]) assert.ok(kinds.some((k) => k.startsWith(kind)), `no ${kind} among ${kinds}`);
    });

  step("Confirm Each: jobs_start is refused APPROVAL_REQUIRED with its text; after the user allows Full Access the next jobs_start of the plan starts it",
    { needs: ["signs in through the browser and registers the loopback source as a user does"] }, async () => {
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
    { needs: ["signs in through the browser and registers the loopback source as a user does"] }, async () => {
      const { folder } = await road.newConversation("fields", "fullAccess");
      const ring = [[116.35, 39.9], [116.45, 39.9], [116.45, 39.95], [116.35, 39.95], [116.35, 39.9]];
      writeFileSync(join(folder, "field.geojson"), JSON.stringify({ type: "FeatureCollection",
        features: [{ type: "Feature", properties: { name: "North field" }, geometry: { type: "Polygon", coordinates: [ring] } }] }));
      const made = spawnSync("ogr2ogr", ["-f", "ESRI Shapefile", join(folder, "plots.shp"), join(folder, "field.geojson")], { encoding: "utf8" });
      assert.equal(made.status, 0, made.stderr);
      await road.ask("Read my field and my plots, then plan imagery over the field.", [
        { toolCalls: [{ name: "data_input_read", arguments: { relativePath: "plots.shp" } }] },
        { toolCalls: [{ name: "data_input_read", arguments: { relativePath: "field.geojson" } }] },
        { toolCalls: [{ name: "plan_imagery", arguments: { sourceId: "loopback", boundaryId: "$prev.boundary.boundaryId", zoom: 6, outputFormats: ["geotiff"] } }] },
        { deltas: ["Planned over ", "$prev.planId", "."] },
      ]);
      const answer = await road.answer();
      const outputs = await road.outputs();
      const reads = outputs.filter((o) => o.tool === "data_input_read").map((o) => o.output);
      assert.equal(reads.length, 2, JSON.stringify(outputs).slice(0, 2000));
      // Each read answers the boundary it saved, by its view.
      for (const read of reads) assert.equal(typeof read.boundary?.boundaryId, "string", `no boundary saved: ${JSON.stringify(read).slice(0, 800)}`);
      const planned = await road.told("plan_imagery");
      assert.deepEqual(answer, { text: `Planned over ${planned.planId}.`, error: null });
      // The plan covers the field it was planned over.
      const [w, s, e, n] = planned.bounds;
      assert.ok(w <= 116.35 && s <= 39.9 && e >= 116.45 && n >= 39.95, `plan bounds ${planned.bounds}`);
      await screenshot(scene.driver, "agent-04-boundary-planned");
    });

  step("a new conversation without an output CRS: the plan is refused naming where it is set, the model asks with choices read apart, the user saves it at the top of the conversation, and the next plan takes it",
    { needs: ["signs in through the browser and registers the loopback source as a user does"] }, async () => {
      const { conversationId } = await road.newConversation("no-crs", "confirmEach", null);
      const plannerCrs = () => scene.driver.executeScript(`const e = document.querySelector(${JSON.stringify(
        `[aria-label=${JSON.stringify(scene.ui.text("影像下载", "Imagery download"))}] [data-field=output-crs]`)}); return e && [e.value, e.placeholder];`);
      // The planner beside the map shows no CRS the plans would not use.
      assert.deepEqual(await plannerCrs(), ["", scene.ui.text("未设置：在对话顶部设置", "Not set: set it atop the conversation")]);
      const plan = { toolCalls: [{ name: "plan_imagery", arguments: { sourceId: "loopback", bounds: IMAGERY_AREA, zoomLevels: [5], outputFormats: ["geotiff"] } }] };
      const questions = [{ id: "crs", header: "Output CRS", question: "Which output CRS should the imagery have?",
        options: [{ label: "EPSG:3857", description: "Web Mercator, as the tiles are" }, { label: "EPSG:4326", description: "WGS 84" }] }];
      await road.ask("Download imagery of my area as a GeoTIFF.", [plan, { toolCalls: [{ name: "ask_user", arguments: { questions } }] }]);

      // The model was told the code, to ask the user, and where the user sets it.
      const refused = await road.told("plan_imagery");
      const { code, message } = refusalOf(refused);
      assert.equal(code, "OUTPUT_CRS_REQUIRED", JSON.stringify(refused));
      for (const part of ["ask_user", "“本对话的成果坐标系”", "每个对话各自保存"]) assert.ok(message.includes(part), `${part} not in ${message}`);
      // The user reads the refusal naming the place, and the model's question.
      const place = scene.ui.text("“本对话的成果坐标系”", "“This conversation's output CRS”");
      const line = By.css("[data-testid=tool-line][data-tool=plan_imagery][data-code=OUTPUT_CRS_REQUIRED]");
      await scene.driver.wait(async () => ((await (await scene.driver.findElements(line))[0]?.getText()) ?? "").includes(place), WAIT_MS,
        "the refusal shown does not name where the output CRS is set");
      const card = By.css("[data-tool=ask_user] .conversation-question");
      await scene.driver.wait(async () => /Which output CRS/.test((await (await scene.driver.findElements(card))[0]?.getText()) ?? ""), WAIT_MS,
        "the model's question is not shown");
      // Each choice reads as its label over its description, to the eye and as text.
      const choices = await scene.driver.executeScript(`const card = document.querySelector("[data-tool=ask_user] .conversation-question");
        const place = (e) => { const r = e.getBoundingClientRect(); return { top: r.top, bottom: r.bottom }; };
        return { text: card.innerText, options: [...card.querySelectorAll(".question-option")].map((o) => ({
          label: place(o.querySelector(".question-option-label")), description: place(o.querySelector(".question-option-description")) })) };`);
      assert.ok(choices.text.includes("EPSG:3857\nWeb Mercator, as the tiles are\n") && choices.text.includes("EPSG:4326\nWGS 84"), choices.text);
      assert.equal(choices.options.length, 2, JSON.stringify(choices));
      for (const [i, { label, description }] of choices.options.entries()) {
        assert.ok(description.top >= label.bottom - 1, JSON.stringify(choices));
        if (i > 0) assert.ok(label.top >= choices.options[i - 1].description.bottom - 1, JSON.stringify(choices));
      }
      await screenshot(scene.driver, "agent-06-crs-asked");

      // Set where the refusal says, at the top of the conversation; the planner beside the map then shows it too.
      await scene.ui.fill(By.css("[data-field=conversation-output-crs]"), "EPSG:3857");
      await scene.ui.click(By.xpath(`//form[@data-testid="output-crs-setting"]//button[normalize-space(.)=${JSON.stringify(scene.ui.text("保存成果坐标系", "Save output CRS"))}]`));
      const said = scene.ui.text("已保存本对话的成果坐标系：EPSG:3857", "This conversation's output CRS saved: EPSG:3857");
      await scene.driver.wait(async () => (await scene.driver.executeScript(
        "return document.querySelector('[data-testid=output-crs-setting] [data-testid=output-crs-saved]')?.textContent ?? null;")) === said,
      WAIT_MS, `the conversation never said "${said}"`, 200);
      assert.equal((await pageInvoke(scene.driver, "workspace_get", { conversationId })).value.outputCrs, "EPSG:3857");
      await scene.driver.wait(async () => (await plannerCrs())?.[0] === "EPSG:3857", WAIT_MS, "the planner does not show the saved output CRS");

      await scene.gateway.generation(plan);
      await scene.gateway.generation({ deltas: ["Planned ", "$prev.planId", " in ", "$prev.targetCrs", "."] });
      await (await located(scene.driver, By.css("[data-tool=ask_user] [data-question-id=crs] input[type=text]"))).sendKeys("Saved it for this conversation");
      await scene.ui.click(By.xpath(`//*[@data-tool="ask_user"]//button[normalize-space(.)=${JSON.stringify(scene.ui.text("提交", "Submit"))}]`));
      const answer = await road.answer();
      const planned = (await road.outputs()).filter((o) => o.tool === "plan_imagery").at(-1).output;
      assert.equal(planned.targetCrs, "EPSG:3857", JSON.stringify(planned).slice(0, 800));
      assert.deepEqual(answer, { text: `Planned ${planned.planId} in EPSG:3857.`, error: null });
      await screenshot(scene.driver, "agent-07-crs-planned");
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
      TELLAN_TEST_VECTOR_RESOLVE: vectorTiles.resolve,
      TELLAN_TEST_VECTOR_CONNECT_TO: vectorTiles.connectTo,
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
    const ended = await road.finishedRow(`[data-task-id="${planned.taskId}"]`, "the data download the agent started");
    await scene.gateway.release();
    const answer = await road.answer();
    await screenshot(scene.driver, shot);
    // What the model read of the task tells why it did not complete.
    const read = await road.told("data_download_get");
    assert.deepEqual([ended, read.status], ["completed", "completed"], JSON.stringify(read).slice(0, 1500));
    assertRelativeFolder(read.outputFolder);
    assert.deepEqual(answer, { text: `The bundle is in ${read.outputFolder}.`, error: null });
    return openedBundle(join(folder, read.outputFolder));
  };

  step("a numeric raster from the image service", { needs: [SIGNED_IN] }, async () => {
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

  // The agent's address is public-only: it names the fixture by a host the program resolves to
  // a public-looking address and moves to the fixture.
  step("MVT tiles from the vector tile server", { needs: [SIGNED_IN] }, async () => {
    // GeoJSON is written in EPSG:4326 only.
    const { folder } = await road.newConversation("vector", "fullAccess", "EPSG:4326");
    const manifest = await dataDownload(folder, "Download the city's vector tiles.", {
      kind: "mvt", name: "Agent city", sourceUrl: vectorTiles.publicTemplate, bounds: VECTOR_AREA, zoomLevels: [14],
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

  step("the agent lists the saved online connections", { needs: [WFS_SAVED] }, async () => {
    await road.newConversation("connections", "fullAccess");
    // A tool of a built-in connector, not of the catalogue: the model finds it in the
    // connectors' listing and calls it through mcp_call.
    await road.ask("List my online connections.", [
      { toolCalls: [{ name: "extensions_list", arguments: {} }] },
      { toolCalls: [{ name: "mcp_call", arguments: { connectorId: "builtin-data-input", toolName: "online_connections_list", arguments: {} } }] },
      { deltas: ["Listed."] },
    ]);
    assert.deepEqual(await road.answer(), { text: "Listed.", error: null });
    const offered = await road.told("extensions_list");
    const dataInput = (offered.connectors ?? []).find((c) => c.connectorId === "builtin-data-input");
    assert.ok(dataInput?.tools?.some((t) => t.name === "online_connections_list"), JSON.stringify(offered).slice(0, 1500));
    const listed = await road.told("mcp_call");
    const names = (listed.connections ?? []).map((c) => c.name);
    assert.ok(names.includes("Parcels WFS"), JSON.stringify(listed));
  });

  step("an online WFS layer of the saved connection", { needs: [WFS_SAVED] }, async () => {
    const { folder } = await road.newConversation("parcels", "fullAccess", "EPSG:4326");
    const manifest = await dataDownload(folder, "Download the parcels layer of my saved connection.", {
      kind: "online", name: "Agent parcels", onlineConnectionId: parcelsConnection.id, layer: parcels.layer, outputFormats: ["geojson", "gpkg"],
    }, "agent-13-wfs-answered");
    assert.equal(manifest.featureCount, parcels.features, JSON.stringify(manifest).slice(0, 800));
    assert.ok((await parcels.seen()).includes("GetFeature"));
  });

  const PARCELS_CARD = "Confirm Each: a WFS data download approved from its card";
  let parcelsTask;
  step(PARCELS_CARD, { needs: [WFS_SAVED] }, async () => {
    const { folder } = await road.newConversation("parcels-card", "confirmEach", "EPSG:4326");
    await road.ask("Download the parcels layer of my saved connection once I approve it.", [
      { toolCalls: [{ name: "data_download_plan", arguments: {
        kind: "online", name: "Card parcels", onlineConnectionId: parcelsConnection.id, layer: parcels.layer, outputFormats: ["geojson"] } }] },
      { deltas: ["It waits for your approval on its card."] },
    ]);
    assert.deepEqual(await road.answer(), { text: "It waits for your approval on its card.", error: null });
    const planned = await road.told("data_download_plan");
    assert.equal(typeof planned.taskId, "string", `not planned: ${JSON.stringify(planned).slice(0, 800)}`);
    const card = `[data-testid=data-card][data-card-task-id="${planned.taskId}"]`;
    const state = () => scene.driver.executeScript(`return document.querySelector(${JSON.stringify(card)})?.dataset.state ?? null;`);
    await scene.driver.wait(async () => (await state()) === "waiting", WAIT_MS, "the data card does not wait for the user", 250);
    const facts = await scene.driver.executeScript(`const facts = {};
      for (const dd of document.querySelectorAll(${JSON.stringify(`${card} dd[data-fact]`)})) facts[dd.dataset.fact] = dd.textContent.trim();
      return facts;`);
    for (const fact of ["kind", "source", "formats", "directory"]) assert.ok(facts[fact], `no ${fact} on the card: ${JSON.stringify(facts)}`);
    assert.match(facts.formats, /geojson/i);
    await screenshot(scene.driver, "agent-15-data-card-before-approve");
    // The agent's next turn, told of the approval: it reads the task once it finished.
    await scene.gateway.generation({ deltas: ["", ""], holdAfter: 1, toolCalls: [{ name: "data_download_get", arguments: { taskId: planned.taskId } }] });
    await scene.gateway.generation(road.closing);
    await scene.ui.click(By.css(`${card} [data-testid=data-card-approve]`));
    let seen = null;
    await scene.driver.wait(async () => FINISHED.includes((seen = await state())), WAIT_MS, "the card's download did not reach its end", 250)
      .catch((error) => assert.fail(`${error.message}; the card's state: ${seen}`));
    await scene.gateway.release();
    const answer = await road.answer();
    await screenshot(scene.driver, "agent-16-data-card-answered");
    const read = (await scene.gateway.outputs()).findLast((o) => o.tool === "data_download_get")?.output;
    assert.deepEqual([seen, read?.status], ["completed", "completed"], JSON.stringify(read).slice(0, 1500));
    const cardFolder = await (await located(scene.driver, By.css(`${card} [data-testid=data-card-folder]`))).getAttribute("data-path");
    assertRelativeFolder(read.outputFolder);
    assert.equal(cardFolder, join(folder, read.outputFolder), "the card and the model name different folders");
    assert.deepEqual(answer, { text: `The bundle is in ${read.outputFolder}.`, error: null });
    const manifest = openedBundle(join(folder, read.outputFolder));
    assert.equal(manifest.featureCount, parcels.features, JSON.stringify(manifest).slice(0, 800));
    parcelsTask = planned.taskId;
  });

  step("data_download_load: its card opens the preview of the finished download, shown, and the model receives the result", { needs: [PARCELS_CARD] }, async () => {
    await road.ask("Show the parcels on the map.", [
      { toolCalls: [{ name: "data_download_load", arguments: { taskId: parcelsTask } }] },
      { deltas: ["Shown."] },
    ]);
    const card = "[data-testid=desktop-step][data-tool=data_download_load]";
    await located(scene.driver, By.css(`${card} [data-arg=taskId]`));
    await scene.ui.click(By.css(`${card} [data-testid=desktop-step-open]`));
    const dialog = await located(scene.driver, By.css("[data-testid=desktop-step-dialog][data-tool=data_download_load]"));
    await scene.driver.wait(async () => /Card parcels/.test(await dialog.getText()), WAIT_MS, "the preview does not name the download");
    // Its kind and state in the page's words.
    assert.equal(await (await dialog.findElement(By.css("[data-fact=task]"))).getText(),
      `Card parcels · ${scene.ui.text("在线要素 · 已完成", "Online features · Completed")}`);
    await screenshot(scene.driver, "agent-17-preview-step");
    await scene.ui.click(By.css("[data-testid=preview-step-show]"));
    assert.deepEqual(await road.answer(), { text: "Shown.", error: null });
    const told = await road.told("data_download_load");
    assert.deepEqual([told.taskId, told.shown, told.featureCount], [parcelsTask, true, parcels.features], JSON.stringify(told));
  });

  step("Confirm Each: a WFS data download approved in the tasks panel: its card follows it to its end without a reload and gives the bundle's whole path",
    { needs: [WFS_SAVED] }, async () => {
      const { conversationId, folder } = await road.newConversation("parcels-panel", "confirmEach", "EPSG:4326");
      await road.ask("Plan the parcels layer of my saved connection; I approve it in the tasks panel.", [
        { toolCalls: [{ name: "data_download_plan", arguments: {
          kind: "online", name: "Panel parcels", onlineConnectionId: parcelsConnection.id, layer: parcels.layer, outputFormats: ["geojson", "gpkg"] } }] },
        { deltas: ["It waits for your approval."] },
      ]);
      assert.deepEqual(await road.answer(), { text: "It waits for your approval.", error: null });
      const planned = await road.told("data_download_plan");
      assert.equal(typeof planned.taskId, "string", `not planned: ${JSON.stringify(planned).slice(0, 800)}`);
      const card = `[data-testid=data-card][data-card-task-id="${planned.taskId}"]`;
      const cardState = () => scene.driver.executeScript(`const c = document.querySelector(${JSON.stringify(card)});
        return c ? { state: c.dataset.state, approve: !!c.querySelector("[data-testid=data-card-approve]") } : null;`);
      await scene.driver.wait(async () => (await cardState())?.state === "waiting", WAIT_MS, "the data card does not wait for the user", 250);
      // The plan's tool line reads as figures, not as the answer's keys.
      const line = await scene.driver.executeScript(`return [...document.querySelectorAll('[data-testid=tool-line][data-tool=data_download_plan] .tool-line-summary')].at(-1)?.textContent ?? "";`);
      assert.equal(line, scene.ui.text("数据下载：待批准", "data download: Waiting for approval"));
      await screenshot(scene.driver, "agent-18-card-waits-panel-approves");
      // A page that reloads loses this mark: the card must follow without one.
      await scene.driver.executeScript("window.__cardsNotReloaded = true;");
      const bodiesBefore = (await scene.gateway.bodies("POST /api/agent/codex/generations/stream")).length;
      const row = `//li[@data-task-id=${JSON.stringify(planned.taskId)}]`;
      await scene.ui.click(By.xpath(`${row}//button[normalize-space(.)=${JSON.stringify(scene.ui.text("批准并开始", "Approve and start"))}]`));
      // The card leaves its approval at once (no timer of its own would have read it yet), then
      // reaches the download's end.
      const seen = [];
      await scene.driver.wait(async () => {
        const now = await cardState();
        if (seen.at(-1) !== now?.state) seen.push(now?.state);
        return FINISHED.includes(now?.state);
      }, WAIT_MS, () => `the card did not follow the download to its end: ${seen.join(" → ")}`, 100);
      assert.equal(seen.at(-1), "completed", seen.join(" → "));
      // The plan's line reads the download's end as its card does, no longer its wait.
      const ended = scene.ui.text("已完成", "Completed");
      await scene.driver.wait(async () => (await scene.driver.executeScript(`return [...document.querySelectorAll('[data-testid=tool-line][data-tool=data_download_plan] .tool-line-summary')].at(-1)?.textContent ?? "";`)).includes(ended),
        WAIT_MS, "the plan's tool line does not read the download's end", 200);
      assert.equal(await scene.driver.executeScript("return window.__cardsNotReloaded === true;"), true, "the page was reloaded");
      const after = await cardState();
      assert.equal(after.approve, false, "the card still offers Approve");
      const cardText = await (await located(scene.driver, By.css(card))).getText();
      assert.ok(!cardText.includes(scene.ui.text("此计划等待你的批准。", "This waits for your approval.")), cardText);
      // The card and the row give the bundle's whole path, with Copy; the bundle is there.
      const task = (await pageInvoke(scene.driver, "data_download_get", { conversationId, taskId: planned.taskId })).value;
      const cardPath = await (await located(scene.driver, By.css(`${card} [data-testid=data-card-folder]`))).getAttribute("data-path");
      const rowPath = await (await located(scene.driver, By.xpath(`${row}//*[@data-testid='data-task-folder']`))).getAttribute("data-path");
      assert.deepEqual([cardPath, rowPath], [task.outputDir, task.outputDir]);
      assert.ok(task.outputDir.startsWith(`${folder}/`), task.outputDir);
      assert.equal(await (await located(scene.driver, By.css(`${card} [data-testid=data-card-folder] code`))).getText(), task.outputDir);
      await scene.ui.click(By.css(`${card} [data-testid=data-card-folder] [data-testid=copy-path]`));
      await scene.driver.wait(async () => (await scene.driver.executeScript(`return document.querySelector(${JSON.stringify(`${card} [data-testid=data-card-folder] [role=status], ${card} [data-testid=data-card-folder] [role=alert]`)})?.textContent ?? "";`)).trim()
        === scene.ui.text("已复制。", "Copied."), WAIT_MS, "the path was not copied", 200);
      await screenshot(scene.driver, "agent-19-card-followed-panel-approval");
      const manifest = openedBundle(task.outputDir);
      assert.equal(manifest.featureCount, parcels.features, JSON.stringify(manifest).slice(0, 800));
      // The approval was the panel's: the agent is told of no decision on the card.
      assert.equal((await scene.gateway.bodies("POST /api/agent/codex/generations/stream")).length, bodiesBefore, "a turn was started");
    });

  step("Confirm Each: a command the agent prepares with a right-to-left override shows it escaped with a notice; declined, the user reads a sentence and the agent the id",
    { needs: [SIGNED_IN] }, async () => {
      const { conversationId } = await road.newConversation("override", "confirmEach");
      // On the screen the argument would read "echo exe.txt" reversed; it runs with the override.
      const argument = "echo \u202Etxt.exe";
      await road.ask("Prepare a command that echoes the file name.", [
        { toolCalls: [{ name: "extensions_list", arguments: {} }] },
        { toolCalls: [{ name: "mcp_call", arguments: { connectorId: "builtin-background-commands", toolName: "background_command_prepare",
          arguments: { title: "Echo the name", command: ["sh", "-c", argument] } } }] },
        { deltas: ["It waits for your confirmation."] },
      ]);
      assert.deepEqual(await road.answer(), { text: "It waits for your confirmation.", error: null });
      const prepared = await road.told("mcp_call");
      const commandId = prepared.command?.id ?? prepared.commandId;
      assert.equal(typeof commandId, "string", JSON.stringify(prepared).slice(0, 800));
      assert.deepEqual(prepared.command?.command, ["sh", "-c", argument], "the model was told another command");
      const card = `[data-testid=command-card][data-card-command-id="${commandId}"]`;
      await scene.driver.wait(async () => (await scene.driver.executeScript(`return document.querySelector(${JSON.stringify(card)})?.dataset.state ?? null;`)) === "waiting",
        WAIT_MS, "the command card does not wait for the user", 250);
      const shown = await scene.driver.executeScript(`const c = document.querySelector(${JSON.stringify(card)});
        return { text: c.querySelector("dd[data-fact=command] code").textContent, marks: [...c.querySelectorAll("mark.hidden-character")].map((m) => m.dataset.codePoint),
          notice: c.querySelector("[data-testid=command-hidden-characters]")?.textContent ?? null };`);
      assert.deepEqual({ text: shown.text, marks: shown.marks }, { text: 'sh -c "echo \\u202Etxt.exe"', marks: ["U+202E"] });
      assert.ok(!shown.text.includes("\u202E"), "the override is drawn as it is");
      assert.ok(shown.notice?.startsWith(scene.ui.text("此命令含有不可见或改变文字方向的字符", "This command holds invisible or direction-changing characters")), shown.notice);
      await screenshot(scene.driver, "agent-20-command-override-escaped");
      const bodiesBefore = (await scene.gateway.bodies("POST /api/agent/codex/generations/stream")).length;
      await scene.gateway.generation({ deltas: ["Not run."] });
      await scene.ui.click(By.css(`${card} [data-testid=command-card-decline]`));
      // The command is stopped before the decline is told.
      await scene.driver.wait(async () => (await scene.driver.executeScript(`return document.querySelector(${JSON.stringify(card)})?.dataset.state ?? null;`)) === "declined",
        WAIT_MS, "the command card was not declined", 250);
      assert.deepEqual(await road.answer(), { text: "Not run.", error: null });
      const sentence = scene.ui.text("我已在卡片中拒绝这条后台命令：它没有运行。", "I declined the background command on its card: it was not run.");
      await located(scene.driver, By.xpath(`//li[@data-role="user"][normalize-space(.)=${JSON.stringify(sentence)}]`));
      const told = (await scene.gateway.bodies("POST /api/agent/codex/generations/stream")).slice(bodiesBefore).join("\n");
      assert.ok(told.includes(scene.ui.text(`拒绝后台命令 ${commandId}`, `declined the background command ${commandId}`)), told.slice(-1500));
      // The decline ended the command: its record, its card, the line of the call that prepared
      // it, its row and the section's heading read it cancelled, none of them still waiting.
      const declined = (await pageInvoke(scene.driver, "background_command_get", { conversationId, commandId })).value;
      assert.equal(declined?.status, "cancelled");
      const [cancelled, awaiting] = [scene.ui.text("已取消", "Cancelled"), scene.ui.text("待确认", "Awaiting confirmation")];
      const cardText = await (await located(scene.driver, By.css(card))).getText();
      assert.ok(cardText.includes(cancelled) && !cardText.includes(awaiting), cardText);
      const preparedLine = () => scene.driver.executeScript(`return [...document.querySelectorAll('[data-testid=tool-line][data-tool=background_command_prepare] .tool-line-summary')].at(-1)?.textContent ?? "";`);
      await scene.driver.wait(async () => (await preparedLine()) === scene.ui.text(`后台命令：${cancelled}`, `background command: ${cancelled}`), WAIT_MS, "the tool line does not read the command cancelled", 200)
        .catch(async (error) => assert.fail(`${error.message}: ${await preparedLine()}`));
      const row = await located(scene.driver, By.css(`li[data-command-id="${commandId}"]`));
      await scene.driver.wait(async () => (await row.getAttribute("data-state")) === "cancelled", WAIT_MS, "the panel's row does not read the command cancelled", 200);
      assert.ok(!(await row.getText()).includes(awaiting), await row.getText());
      // It never ran: its row offers no output to read.
      assert.deepEqual(await scene.driver.executeScript("return [...arguments[0].querySelectorAll('button')].map((b) => b.textContent);", row), [],
        "a command that never ran offers buttons");
      const heading = await located(scene.driver, By.css("details[data-section=backgroundCommands] .task-section-state"));
      assert.equal(await heading.getText(), `${cancelled} 1`);
      // The approval of a view that still showed it waiting (the panel's own start) comes too
      // late: it answers the cancelled record as it is, and the command is never run.
      const late = await pageInvoke(scene.driver, "background_command_start", { conversationId, commandId, planHash: declined.planHash, confirmed: true });
      const { stdout: _stdout, stderr: _stderr, ...record } = declined;
      assert.deepEqual(late, { ok: true, value: record });
      const after = (await pageInvoke(scene.driver, "background_command_get", { conversationId, commandId })).value;
      assert.deepEqual([after?.status, after?.startedAt], ["cancelled", null]);
      await screenshot(scene.driver, "agent-20b-command-declined");
    });

  step("Confirm Each: a command with default-ignorable characters outside the bidirectional ones (a combining grapheme joiner, variation selectors) shows each escaped and marked on its card",
    { needs: [SIGNED_IN] }, async () => {
      await road.newConversation("ignorable", "confirmEach");
      // "rm" and "-rf" read as they are, each with a character after it that draws nothing.
      const argument = "echo r\u034Fm -rf\uFE0F ./out\u{E0100}";
      await road.ask("Prepare a command that echoes what to remove.", [
        { toolCalls: [{ name: "extensions_list", arguments: {} }] },
        { toolCalls: [{ name: "mcp_call", arguments: { connectorId: "builtin-background-commands", toolName: "background_command_prepare",
          arguments: { title: "Echo what to remove", command: ["sh", "-c", argument] } } }] },
        { deltas: ["It waits for your confirmation."] },
      ]);
      assert.deepEqual(await road.answer(), { text: "It waits for your confirmation.", error: null });
      const prepared = await road.told("mcp_call");
      const commandId = prepared.command?.id ?? prepared.commandId;
      assert.equal(typeof commandId, "string", JSON.stringify(prepared).slice(0, 800));
      const card = `[data-testid=command-card][data-card-command-id="${commandId}"]`;
      await scene.driver.wait(async () => (await scene.driver.executeScript(`return document.querySelector(${JSON.stringify(card)})?.dataset.state ?? null;`)) === "waiting",
        WAIT_MS, "the command card does not wait for the user", 250);
      const shown = await scene.driver.executeScript(`const c = document.querySelector(${JSON.stringify(card)});
        return { text: c.querySelector("dd[data-fact=command] code").textContent, marks: [...c.querySelectorAll("mark.hidden-character")].map((m) => m.dataset.codePoint),
          notice: c.querySelector("[data-testid=command-hidden-characters]")?.textContent ?? null };`);
      assert.deepEqual({ text: shown.text, marks: shown.marks },
        { text: 'sh -c "echo r\\u034Fm -rf\\uFE0F ./out\\u{E0100}"', marks: ["U+034F", "U+FE0F", "U+E0100"] });
      assert.ok(shown.notice?.startsWith(scene.ui.text("此命令含有不可见或改变文字方向的字符", "This command holds invisible or direction-changing characters")), shown.notice);
      await screenshot(scene.driver, "agent-20-command-ignorable-escaped");
    });

  step("a read-only SQL query of a saved SQLite connection; a write is refused read-only and a removed file fails", { needs: [SIGNED_IN] }, async () => {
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
    // The file the connection reads is gone: the call fails, the model and the user are told so.
    renameSync(join(folder, "shop.db"), join(folder, "shop-moved.db"));
    await road.ask("And now?", [
      { toolCalls: [{ name: "sql_query", arguments: { connectionId: shop.id, sql: "SELECT id FROM orders" } }] },
      { deltas: ["The database cannot be read."] },
    ]);
    assert.deepEqual(await road.answer(), { text: "The database cannot be read.", error: null });
    const failed = await road.told("sql_query");
    assert.deepEqual([failed.error, failed.message], ["INPUT_NOT_FOUND", "数据库文件不存在"], JSON.stringify(failed));
    const shownLine = await scene.driver.executeScript(`const l = [...document.querySelectorAll('[data-testid=tool-line][data-tool=sql_query]')].at(-1);
      return [l.dataset.state, l.dataset.code, l.querySelector('summary').textContent];`);
    assert.deepEqual(shownLine.slice(0, 2), ["failed", "INPUT_NOT_FOUND"]);
    assert.ok(shownLine[2].includes(scene.ui.text("数据输入不存在，请重新添加", "The data input does not exist; add it again.")), shownLine[2]);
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
  // The fixture's name resolves to this machine: the agent's own tileset address there is
  // refused when it is planned, with the code that names the saved connection as the way on,
  // and no card waits for an approval that could only fail.
  step("the agent's own tileset address on this machine is refused when planned, and nothing waits for approval",
    { needs: ["signs in through the browser and shows the workspace"] }, async () => {
      const { conversationId } = await road.newConversation("city3d-local", "confirmEach");
      const fetchedBefore = (await tiles3d.seen()).length;
      await road.ask("Download the 3D tiles at this address for offline use.", [
        // A call whose arguments break its declared form: the runtime refuses it before it runs.
        { toolCalls: [{ name: "data_download_get", arguments: { taskId: 42 } }] },
        { toolCalls: [{ name: "data_download_plan", arguments: { kind: "tiles3d", name: "Agent's local 3D", sourceUrl: tiles3d.tilesetUrl,
          bounds: [116.38, 39.9, 116.42, 39.93] } }] },
        { deltas: ["That address is on this machine: save it as a data connection first."] },
      ]);
      assert.deepEqual(await road.answer(), { text: "That address is on this machine: save it as a data connection first.", error: null });
      const told = await road.told("data_download_plan");
      assert.deepEqual(refusalOf(told), {
        code: "DATA_PRIVATE_ADDRESS",
        message: "智能体不会访问本机或内网地址；请在应用的数据连接中保存此服务，再使用该连接创建下载任务",
      }, JSON.stringify(told));
      assert.equal(told.taskId, undefined, JSON.stringify(told));
      assert.equal(told.blocker?.category, "permission", JSON.stringify(told));
      // The user reads the cause and the way on under the agent's message, in the page's language.
      // The runtime's refusal, told to the agent in English, reads in the page's language.
      const invalid = await road.told("data_download_get");
      assert.equal(refusalOf(invalid).code, "TOOL_ARGUMENT_INVALID", JSON.stringify(invalid));
      const refused = await located(scene.driver, By.css("[data-testid=tool-line][data-tool=data_download_get] .tool-line-summary"));
      assert.equal(await refused.getText(), scene.ui.text("调用参数不符合工具声明的格式，未执行。 (TOOL_ARGUMENT_INVALID)",
        "The call's arguments did not fit the tool's declared form; nothing was run. (TOOL_ARGUMENT_INVALID)"));
      const line = await located(scene.driver, By.css("[data-testid=tool-line][data-tool=data_download_plan]"));
      assert.equal(await line.getAttribute("data-code"), "DATA_PRIVATE_ADDRESS");
      const shown = await (await line.findElement(By.css(".tool-line-summary"))).getText();
      assert.ok(shown.includes(scene.ui.text("请在数据连接中保存此服务", "save the service in Connections")), shown);
      const cards = await scene.driver.executeScript("return document.querySelectorAll('[data-testid=data-card]').length;");
      assert.equal(cards, 0, "a data card waits for a plan that was refused");
      const tasks = (await pageInvoke(scene.driver, "data_download_list", { conversationId })).value ?? [];
      assert.deepEqual(Array.isArray(tasks) ? tasks : tasks.tasks ?? [], [], JSON.stringify(tasks));
      assert.equal((await tiles3d.seen()).length, fetchedBefore, "the refused address was fetched");
      await screenshot(scene.driver, "agent-19-3d-local-refused");
    });

  // A name of this machine is this machine too, spelt with the dot of a full name, which the
  // resolver does not answer for: refused when planned, not left to fail when it runs.
  step("the agent's own tileset address on \"localhost.\" is refused when planned as well",
    { needs: ["signs in through the browser and shows the workspace"] }, async () => {
      const { conversationId } = await road.newConversation("city3d-localhost", "confirmEach");
      const address = new URL(tiles3d.tilesetUrl);
      address.hostname = "localhost.";
      await road.ask("Download the 3D tiles at this other address for offline use.", [
        { toolCalls: [{ name: "data_download_plan", arguments: { kind: "tiles3d", name: "Agent's localhost 3D", sourceUrl: address.href,
          bounds: [116.38, 39.9, 116.42, 39.93] } }] },
        { deltas: ["That name is this machine too."] },
      ]);
      assert.deepEqual(await road.answer(), { text: "That name is this machine too.", error: null });
      const told = await road.told("data_download_plan");
      assert.equal(refusalOf(told)?.code, "DATA_PRIVATE_ADDRESS", JSON.stringify(told));
      assert.equal(told.taskId, undefined, JSON.stringify(told));
      const lines = await scene.driver.findElements(By.css("[data-testid=tool-line][data-tool=data_download_plan]"));
      assert.equal(await lines.at(-1).getAttribute("data-code"), "DATA_PRIVATE_ADDRESS");
      assert.equal(await scene.driver.executeScript("return document.querySelectorAll('[data-testid=data-card]').length;"), 0);
      const tasks = (await pageInvoke(scene.driver, "data_download_list", { conversationId })).value ?? [];
      assert.deepEqual(Array.isArray(tasks) ? tasks : tasks.tasks ?? [], [], JSON.stringify(tasks));
      await screenshot(scene.driver, "agent-19-3d-localhost-refused");
    });

  // The agent's own addresses are public-only; a connection the user saved may name this
  // loopback service, so the agent downloads through the connection its step saved.
  const CONNECTION_SAVED = "tiles3d_connection_prepare: its card opens the 3D connection form prefilled, saved, and the model receives the connection";
  let cityConnection;
  step(CONNECTION_SAVED,
    { needs: ["signs in through the browser and shows the workspace"] }, async () => {
      await road.newConversation("city3d-connection", "fullAccess");
      await road.ask("Keep a connection to the city's 3D tiles.", [
        { toolCalls: [{ name: "tiles3d_connection_prepare", arguments: { name: "City 3D", kind: "direct", tilesetUrl: tiles3d.tilesetUrl } }] },
        { deltas: ["Saved."] },
      ]);
      const card = "[data-testid=desktop-step][data-tool=tiles3d_connection_prepare]";
      await located(scene.driver, By.css(`${card} [data-arg=tilesetUrl]`));
      await scene.ui.click(By.css(`${card} [data-testid=desktop-step-open]`));
      const dialog = "//div[@data-testid='desktop-step-dialog'][@data-tool='tiles3d_connection_prepare']";
      const value = async (zh, en) => (await located(scene.driver, scene.ui.input(zh, en, dialog))).getAttribute("value");
      assert.equal(await value("连接名称", "Connection name"), "City 3D");
      await screenshot(scene.driver, "agent-22-3d-connection-step");
      await scene.ui.click(By.xpath(`${dialog}//button[normalize-space(.)=${JSON.stringify(scene.ui.text("保存", "Save"))}]`));
      assert.deepEqual(await road.answer(), { text: "Saved.", error: null });
      const told = await road.told("tiles3d_connection_prepare");
      assert.deepEqual([told.name, told.kind, told.tilesetUrl], ["City 3D", "direct", tiles3d.tilesetUrl], JSON.stringify(told));
      const listed = (await pageInvoke(scene.driver, "tiles3d_connections_list", {})).value ?? [];
      assert.ok(listed.some((c) => c.id === told.connectionId && c.name === "City 3D"), JSON.stringify(listed));
      cityConnection = told.connectionId;
    });

  step("the agent plans and starts the tileset's download over the saved connection and names the bundle", { needs: [CONNECTION_SAVED] }, async () => {
    const { folder } = await road.newConversation("city3d", "fullAccess");
    await road.ask("Download the city's 3D tiles for offline use.", [
      { toolCalls: [{ name: "data_download_plan", arguments: { kind: "tiles3d", name: "Agent city 3D", connectionId: cityConnection,
        bounds: [116.38, 39.9, 116.42, 39.93] } }] },
      { toolCalls: [{ name: "data_download_start", arguments: { taskId: "$prev.taskId", planHash: "$prev.planHash" } }] },
      { deltas: ["", ""], holdAfter: 1, toolCalls: [{ name: "data_download_get", arguments: { taskId: "$prev.taskId" } }] },
      road.closing,
    ]);
    const planned = await road.told("data_download_plan");
    assert.equal(typeof planned.taskId, "string", `not planned: ${JSON.stringify(planned).slice(0, 800)}`);
    const ended = await road.finishedRow(`[data-task-id="${planned.taskId}"]`, "the 3D download the agent started");
    // The card names the 3D download's own source field, the tileset, not an image service.
    const sourceLabel = await located(scene.driver, By.css(`[data-testid=data-card][data-card-task-id="${planned.taskId}"] dt[data-fact-label=source]`));
    assert.equal(await sourceLabel.getText(), scene.ui.text("tileset.json 地址", "Tileset address"));
    // What the card counts reads in words: the files of the tileset, not "units".
    const estimate = () => scene.driver.executeScript(`return document.querySelector('[data-card-task-id="${planned.taskId}"] [data-fact=estimate]')?.textContent ?? null;`);
    let counted = null;
    await scene.driver.wait(async () => /^\d+ (个文件|files?)$/.test((counted = await estimate()) ?? ""), WAIT_MS, () => `the card's estimate reads "${counted}"`, 250);
    await scene.gateway.release();
    const answer = await road.answer();
    await screenshot(scene.driver, "agent-21-3d-answered");
    const read = await road.told("data_download_get");
    assert.deepEqual([ended, read.status], ["completed", "completed"], JSON.stringify(read).slice(0, 1500));
    assertRelativeFolder(read.outputFolder);
    assert.deepEqual(answer, { text: `The bundle is in ${read.outputFolder}.`, error: null });
    // The host sent the tileset, its model and the model's buffer gzip-compressed, the buffer
    // in three members: the bundle holds them inflated, the buffer whole as the host has it.
    const bundle = join(folder, read.outputFolder);
    const manifest = openedBundle(bundle);
    const assets = manifest.assets ?? manifest.resources;
    assert.ok(assets.some((a) => /tileset\.json$/i.test(a.path)), JSON.stringify(assets));
    assert.ok(assets.some((a) => a.kind === "glb"), JSON.stringify(assets));
    const buffers = assets.filter((a) => /\.bin$/i.test(a.path));
    assert.equal(buffers.length, 1, JSON.stringify(assets));
    assert.equal(sha256Of(join(bundle, buffers[0].path)), tiles3d.bufferSha256, JSON.stringify(buffers[0]));
  });

  // The failure reads as an imagery failure does: what failed by its cause, the address asked
  // and the tries the run gave it.
  step("a 3D Tiles download from a host that does not resolve fails naming its cause, host and tries", {
    needs: ["signs in through the browser and shows the workspace"],
  }, async () => {
    const host = "tiles3d.nowhere.invalid";
    await road.newConversation("city3d-nowhere", "fullAccess");
    await road.ask("Keep a connection to the lost city's 3D tiles.", [
      { toolCalls: [{ name: "tiles3d_connection_prepare", arguments: { name: "Lost city 3D", kind: "direct", tilesetUrl: `https://${host}/city/tileset.json` } }] },
      { deltas: ["Saved."] },
    ]);
    const card = "[data-testid=desktop-step][data-tool=tiles3d_connection_prepare]";
    await located(scene.driver, By.css(`${card} [data-arg=tilesetUrl]`));
    await scene.ui.click(By.css(`${card} [data-testid=desktop-step-open]`));
    const dialog = "//div[@data-testid='desktop-step-dialog'][@data-tool='tiles3d_connection_prepare']";
    await scene.ui.click(By.xpath(`${dialog}//button[normalize-space(.)=${JSON.stringify(scene.ui.text("保存", "Save"))}]`));
    assert.deepEqual(await road.answer(), { text: "Saved.", error: null });
    const { connectionId } = await road.told("tiles3d_connection_prepare");
    const { text } = scene.ui;
    // The agent plans and starts the download; its row fails naming the cause, the host and the
    // four tries the run gave the tileset's address.
    const failsAfterItsTries = async (ask, request, host, shot) => {
      await road.ask(ask, [
        { toolCalls: [{ name: "data_download_plan", arguments: { kind: "tiles3d", bounds: [116.38, 39.9, 116.42, 39.93], ...request } }] },
        { toolCalls: [{ name: "data_download_start", arguments: { taskId: "$prev.taskId", planHash: "$prev.planHash" } }] },
        { deltas: ["Started."] },
      ]);
      const planned = await road.told("data_download_plan");
      assert.equal(typeof planned.taskId, "string", `not planned: ${JSON.stringify(planned).slice(0, 800)}`);
      assert.equal(await road.finishedRow(`[data-task-id="${planned.taskId}"]`, `the 3D download from ${host}, which does not resolve`), "failed");
      const failure = await (await located(scene.driver, By.css(`[data-task-id="${planned.taskId}"] .panel-error`))).getText();
      // The row says it failed: its cause reads as an imagery failure's, with no lead of its own.
      assert.ok(failure.startsWith(text("域名无法解析。", "The host name does not resolve.")), failure);
      for (const part of [text(`主机：${host}`, `host: ${host}`), text("已尝试 4/4 次", "4 of 4 tries")]) assert.ok(failure.includes(part), failure);
      assert.ok(failure.endsWith("(SOURCE_NETWORK)"), failure);
      await screenshot(scene.driver, shot);
    };
    await failsAfterItsTries("Download the lost city's 3D tiles.", { name: "Lost city 3D", connectionId }, host, "agent-23-3d-unresolved-failed");
    // The agent's own address, whose host is looked up before each try to test that it is
    // public, reads its tries the same way.
    const own = "tiles3d-own.nowhere.invalid";
    await failsAfterItsTries("Download the other lost city's 3D tiles from its own address.",
      { name: "Other lost city 3D", sourceUrl: `https://${own}/city/tileset.json` }, own, "agent-23b-3d-own-unresolved-failed");
  });
});

let cardTiles;

agentScenario("agent road: cards in the conversation: an imagery plan approved, declined, and approved after a reload", {
  binary: program,
  skip: !program && "TELLAN_DESKTOP_PROGRAM is not set",
  env: async () => {
    cardTiles = await tileServer([40, 120, 200]);
    return {};
  },
}, (scene, road) => {
  const { step } = scene;
  after(async () => {
    await cardTiles?.close();
  });
  const REGISTERED = "signs in through the browser and registers the loopback source as a user does";
  step(REGISTERED, {}, async () => {
    await signIn(scene.window, "card-00-workspace");
    await registerLoopbackSource(scene.window, "loopback", "Loopback tiles", cardTiles.template);
  });

  const cardOf = (planId) => `[data-testid=plan-card][data-card-plan-id="${planId}"]`;
  const cardState = (planId) => scene.driver.executeScript(`return document.querySelector(${JSON.stringify(cardOf(planId))})?.dataset.state ?? null;`);
  const waitCard = async (planId, states, what) => {
    let seen = null;
    await scene.driver.wait(async () => states.includes((seen = await cardState(planId))), WAIT_MS, what, 250)
      .catch((error) => assert.fail(`${error.message}; the card's state: ${seen}`));
    return seen;
  };
  // The agent plans imagery in Confirm Each and says the plan waits; answers the plan as the
  // model was told it, once its card waits for the user.
  // Each approved plan asks for levels no earlier job cached, so its tiles come from the server.
  const plannedOnCard = async (folderName, zoomLevels = [5, 6]) => {
    const { conversationId, folder } = await road.newConversation(folderName, "confirmEach");
    await road.ask("Download imagery of my area as a GeoTIFF.", [
      { toolCalls: [{ name: "plan_imagery", arguments: { sourceId: "loopback", bounds: IMAGERY_AREA, zoomLevels, outputFormats: ["geotiff"] } }] },
      { deltas: ["The plan waits for your approval on its card."] },
    ]);
    assert.deepEqual(await road.answer(), { text: "The plan waits for your approval on its card.", error: null });
    const planned = await road.told("plan_imagery");
    assert.equal(typeof planned.planId, "string", JSON.stringify(planned).slice(0, 800));
    await waitCard(planned.planId, ["waiting"], "the plan's card does not wait for the user");
    return { conversationId, folder, planned };
  };
  // The card's facts, by name.
  const factsOf = (planId) => scene.driver.executeScript(`const facts = {};
    for (const dd of document.querySelectorAll(${JSON.stringify(`${cardOf(planId)} dd[data-fact]`)}))
      facts[dd.dataset.fact] = { text: dd.textContent.trim(), freeBytes: dd.dataset.freeBytes ?? null };
    return facts;`);
  // The model's next turn after the user approves: it finds the job the card started, reads
  // it once it has finished (held until then), and names its folder.
  const followed = [
    { toolCalls: [{ name: "jobs_list", arguments: {} }] },
    { deltas: ["", ""], holdAfter: 1, toolCalls: [{ name: "artifacts_inspect", arguments: { jobId: "$prev.jobs.0.jobId" } }] },
    road.closing,
  ];
  // Approves the card, follows the job to its end on the card, and opens the bundle that both
  // the card and the agent's answer name.
  const approvedOnCard = async ({ folder, planned }, shot) => {
    const servedBefore = await cardTiles.served();
    toldBeforeApproval = new Set((await scene.gateway.outputs()).map((o) => o.callId));
    for (const script of followed) await scene.gateway.generation(script);
    await scene.ui.click(By.css(`${cardOf(planned.planId)} [data-testid=plan-card-approve]`));
    assert.equal(await waitCard(planned.planId, FINISHED, "the card's job did not reach its end"), "completed");
    const shown = await located(scene.driver, By.css(`${cardOf(planned.planId)} [data-testid=job-folder]`));
    const cardFolder = await shown.getAttribute("data-path");
    const jobRow = await located(scene.driver, By.css(`${cardOf(planned.planId)} li.job[data-job-id]`));
    const jobId = await jobRow.getAttribute("data-job-id");
    approvedJobs.push(jobId);
    // The conversation's Downloads list holds its job.
    await located(scene.driver, By.css(`details[data-section=jobs] li.job[data-job-id="${jobId}"]`));
    assert.ok((await cardTiles.served()) > servedBefore, "the job fetched no tile from the tile server");
    await scene.gateway.release();
    const answer = await road.answer();
    await screenshot(scene.driver, shot);
    const inspected = (await scene.gateway.outputs()).filter((o) => !toldBeforeApproval.has(o.callId)).findLast((o) => o.tool === "artifacts_inspect")?.output;
    assert.ok(inspected, "the model never read the job's artefacts");
    assert.equal(inspected.jobId ?? jobId, jobId, JSON.stringify(inspected).slice(0, 800));
    assertRelativeFolder(inspected.outputFolder);
    assert.equal(cardFolder, join(folder, inspected.outputFolder), "the card and the model name different folders");
    assert.deepEqual(answer, { text: `The bundle is in ${inspected.outputFolder}.`, error: null });
    const manifest = openedBundle(join(folder, inspected.outputFolder));
    assert.ok(manifest.assets.some((a) => /\.tiff?$/i.test(a.path)), JSON.stringify(manifest.assets));
  };
  let toldBeforeApproval = new Set();
  const approvedJobs = [];

  step("Confirm Each: the imagery plan's card shows its facts, Approve starts the job against the tile server, the card and the answer name the folder, and the bundle opens",
    { needs: [REGISTERED] }, async () => {
      const planning = await plannedOnCard("card-approved");
      // The free space of the output's disk is measured after the plan is shown.
      await located(scene.driver, By.css(`${cardOf(planning.planned.planId)} dd[data-fact=disk][data-free-bytes]`));
      const facts = await factsOf(planning.planned.planId);
      assert.equal(facts.source?.text, "Loopback tiles", JSON.stringify(facts));
      assert.equal(facts.zoom?.text, "5, 6");
      assert.equal(facts.formats?.text, "GeoTIFF");
      assert.equal(facts.crs?.text, "EPSG:3857");
      assert.ok(Number(facts.tiles?.text.replace(/\D/g, "")) > 0, `tiles: ${facts.tiles?.text}`);
      assert.ok(Number(facts.disk?.freeBytes) > 0, `no free space beside the budget: ${JSON.stringify(facts.disk)}`);
      for (const fact of ["area", "attribution", "licence", "directory"]) assert.ok(facts[fact]?.text, `no ${fact} on the card: ${JSON.stringify(facts)}`);
      await screenshot(scene.driver, "card-01-plan-before-approve");
      await approvedOnCard(planning, "card-02-approved-answered");
    });

  step("Confirm Each: the card declined requests no tile and the agent is told", { needs: [REGISTERED] }, async () => {
    const { planned } = await plannedOnCard("card-declined");
    const requestedBefore = await cardTiles.requested();
    await screenshot(scene.driver, "card-03-plan-before-decline");
    const bodiesBefore = (await scene.gateway.bodies("POST /api/agent/codex/generations/stream")).length;
    await scene.gateway.generation({ deltas: ["Understood: nothing was downloaded."] });
    await scene.ui.click(By.css(`${cardOf(planned.planId)} [data-testid=plan-card-decline]`));
    await waitCard(planned.planId, ["declined"], "the card was not declined");
    assert.deepEqual(await road.answer(), { text: "Understood: nothing was downloaded.", error: null });
    await located(scene.driver, By.css(`${cardOf(planned.planId)} [data-testid=card-declined]`));
    await screenshot(scene.driver, "card-04-declined-answered");
    // The agent was told, in the request of its new turn, which plan the user declined.
    const bodies = await scene.gateway.bodies("POST /api/agent/codex/generations/stream");
    const told = bodies.slice(bodiesBefore).join("\n");
    assert.ok(told.includes(scene.ui.text(`拒绝影像计划 ${planned.planId}`, `declined the imagery plan ${planned.planId}`)), told.slice(-1500));
    assert.equal((await pageInvoke(scene.driver, "jobs_for_plan", { planId: planned.planId })).value ?? null, null, "a job was started");
    assert.equal(await cardTiles.requested(), requestedBefore, "a declined plan requested tiles");
    // The job approved in the conversation before is that conversation's, whose actions answer
    // only there: this conversation's Downloads list does not hold it.
    for (const jobId of approvedJobs)
      assert.equal(await countOf(scene.driver, By.css(`details[data-section=jobs] li.job[data-job-id="${jobId}"]`)), 0, `the other conversation's job ${jobId} is listed here`);
  });

  step("Confirm Each: the card approved after a page reload", { needs: [REGISTERED] }, async () => {
    const planning = await plannedOnCard("card-reloaded", [4]);
    await scene.driver.navigate().refresh();
    await startupGone(scene.driver);
    await waitCard(planning.planned.planId, ["waiting"], "the plan's card did not come back waiting after the reload");
    await screenshot(scene.driver, "card-05-plan-after-reload");
    await approvedOnCard(planning, "card-06-approved-after-reload");
  });
});

// Cards that wait, as a Chinese user meets them: with two conversations waiting on the agent's
// questions at the bound of two turns, a third conversation's message is refused and stays in
// its composer with its attachment, the refusal naming the two as the conversation list shows
// them (the one made on the English page under its Chinese title); the program closed and
// started again, each waiting conversation reads ended by the restart with its question, and
// the refused message goes.
agentScenario("agent road: cards that wait: a message refused at the bound stays in the composer, and the questions end with a restart", {
  binary: program,
  skip: !program && "TELLAN_DESKTOP_PROGRAM is not set",
  env: async () => ({ TELLAN_TEST_TURN_LIMIT: "2" }),
}, (scene, road) => {
  const { step } = scene;
  const SIGNED_IN = "signs in through the browser and shows the workspace";
  step(SIGNED_IN, {}, () => signIn(scene.window, "waits-00-workspace"));
  const question = (id, text) => ({ toolCalls: [{ name: "ask_user", arguments: { questions: [{ id, header: id, question: text,
    options: [{ label: "GeoTIFF", description: "GeoTIFF" }, { label: "MBTiles", description: "MBTiles" }] }] } }] });
  const questionCard = By.css("[data-tool=ask_user] .conversation-question");
  const cardAsks = (text) => scene.driver.wait(async () => ((await (await scene.driver.findElements(questionCard))[0]?.getText().catch(() => "")) ?? "").includes(text),
    WAIT_MS, `the question "${text}" is not shown`, 200);
  const waiting = [];
  const refused = { text: "把这块区域下载成 GeoTIFF。", file: "区域说明.txt" };
  let third;
  const { openFromHistory } = road;

  step("two conversations wait on the agent's questions, one made on the English page, and the page turns Chinese", { needs: [SIGNED_IN] }, async () => {
    for (const [folder, ask, asked, language] of [
      ["waits-english", "Which format suits my area?", "Which format do you want for the area?", "en"],
      ["waits-chinese", "这块区域用什么格式？", "这块区域要哪种格式？", "zh-CN"],
    ]) {
      if (language === "zh-CN") {
        await chooseWindowLanguage(scene.window, "zh-CN");
        // On disk before the program is closed later on.
        await scene.driver.wait(() => storedLanguage(scene.window.home) === JSON.stringify({ language: "zh-CN" }), WAIT_MS,
          () => `the web view's storage holds ${storedLanguage(scene.window.home)}`);
      }
      const { conversationId } = await road.newConversation(folder, "confirmEach");
      await road.ask(ask, [question(folder, asked)]);
      await cardAsks(asked);
      // The turn has gone on past its stages: none still reads over the question.
      assert.deepEqual(await scene.driver.executeScript(`return [...document.querySelectorAll(".conversation-messages > li[data-live=true] .conversation-stage")]
        .map((stage) => stage.textContent);`), [], `a stage reads over the ${language} question`);
      waiting.push({ conversationId, ask, asked });
    }
    await screenshot(scene.driver, "waits-01-two-questions");
  });

  step("a third conversation's message at the bound stays in its composer with its attachment, and the refusal names the two as the list shows them", { needs: [SIGNED_IN] }, async () => {
    assert.equal(waiting.length, 2, "the two conversations do not wait");
    ({ conversationId: third } = await road.newConversation("waits-refused", "confirmEach"));
    await road.attach(refused.file, "城北的一块地。\n");
    const asked = (await scene.gateway.bodies("POST /api/agent/codex/generations/stream")).length;
    await scene.ui.fill(By.css(".conversation-composer textarea"), refused.text);
    await scene.ui.click(scene.ui.byText("发送", "Send"));
    const notice = await located(scene.driver, By.css("[data-testid=turn-limit]"));
    assert.equal(await (await notice.findElement(By.css("p"))).getText(),
      "已有 2 个会话在运行，达到可同时运行的上限，这条消息没有发送。下列会话在等待你在卡片上回答，占着运行的位置：回答或停止其中一个，再发送这条消息。");
    // Kept where it was written, nothing drawn as sent, and the model never asked.
    assert.deepEqual(await road.composer(), { text: refused.text, files: [refused.file] });
    assert.equal(await countOf(scene.driver, By.css(".conversation-messages > li")), 0, "the refused message was drawn in the conversation");
    assert.equal((await scene.gateway.bodies("POST /api/agent/codex/generations/stream")).length, asked, "the refused message reached the model");
    const named = await scene.driver.executeScript(`return [...arguments[0].querySelectorAll("li")].map((li) => [li.dataset.conversationId, li.textContent]);`, notice);
    await screenshot(scene.driver, "waits-02-refused-kept");
    // The conversation list, as the user opens it: the same order and titles.
    await scene.ui.click(scene.ui.byText("对话", "Conversation"));
    await scene.ui.click(scene.ui.byText("会话历史…", "Conversation history…"));
    const listed = await scene.driver.executeScript(`return [...document.querySelectorAll("[role=dialog] .conversation-list li[data-conversation-id]")]
      .map((li) => [li.dataset.conversationId, li.querySelector("button").textContent]);`);
    await scene.driver.actions().sendKeys("\uE00C").perform();
    const waitingIds = waiting.map((w) => w.conversationId);
    const listedWaiting = listed.filter(([id]) => waitingIds.includes(id));
    assert.deepEqual(listedWaiting.map(([, title]) => title), ["新会话", "新会话"], JSON.stringify(listed));
    assert.deepEqual(named, listedWaiting.map(([id, title]) => [id, `${title} · ${waiting.find((w) => w.conversationId === id).ask}`]), JSON.stringify(listed));
  });

  // What the user types in a waiting conversation and does not send.
  const unsent = "先别下载，我再想想范围。";
  step("the refused message stays with its conversation while the user works in another and after a reload, and so does what the user left unsent there", { needs: [SIGNED_IN] }, async () => {
    assert.ok(third, "no message was refused");
    await openFromHistory(waiting[1].conversationId);
    assert.deepEqual(await road.composer(), { text: "", files: [] }, "another conversation's composer holds the refused message");
    await scene.ui.fill(By.css(".conversation-composer textarea"), unsent);
    await openFromHistory(third);
    assert.deepEqual(await road.composer(), { text: refused.text, files: [refused.file] });
    await openFromHistory(waiting[1].conversationId);
    assert.deepEqual(await road.composer(), { text: unsent, files: [] });
    await screenshot(scene.driver, "waits-02a-unsent-kept");
    await scene.driver.navigate().refresh();
    await startupGone(scene.driver);
    await located(scene.driver, By.css(".conversation-composer textarea"));
    assert.deepEqual(await road.composer(), { text: unsent, files: [] }, "the unsent text is gone after the reload");
    await openFromHistory(third);
    assert.deepEqual(await road.composer(), { text: refused.text, files: [refused.file] }, "the refused message is gone after the reload");
  });

  step("closed and started again, each waiting conversation reads ended by the restart with its question, and the refused message goes", { needs: [SIGNED_IN] }, async () => {
    assert.equal(waiting.length, 2, "the two conversations do not wait");
    // The page's records of the two turns are on disk before the program ends, and so is what
    // the composers hold, as a user who closes the program a moment after typing.
    for (const { conversationId } of waiting)
      await scene.driver.wait(async () => (await storedChat(scene.driver, conversationId))?.run, WAIT_MS, "the turn's record was not stored", 200);
    for (const [conversationId, text] of [[third, refused.text], [waiting[1].conversationId, unsent]])
      await scene.driver.wait(() => JSON.parse(storedKeyValue(scene.window.home, `tellan-agent-composer-1:${conversationId}`) ?? "{}").text === text, WAIT_MS,
        () => `the web view's storage holds ${storedKeyValue(scene.window.home, `tellan-agent-composer-1:${conversationId}`)}`);
    ({ driver: scene.driver, ui: scene.ui } = await scene.window.restart());
    await startupGone(scene.driver);
    await located(scene.driver, By.css(".workspace"));
    assert.equal(await scene.driver.executeScript("return document.documentElement.lang"), "zh-CN");
    for (const [i, { conversationId, asked }] of waiting.entries()) {
      await openFromHistory(conversationId);
      // Well before the minute a lost connection is given.
      let last = null;
      await scene.driver.wait(async () => (last = await lastAnswer(scene.driver)) !== null, 20_000, "the turn still runs after the restart")
        .catch(async (error) => assert.fail(`${error.message}: ${JSON.stringify(await conversationEntries(scene.driver))}`));
      assert.equal(last.error, "程序在本轮运行时关闭，本轮已因重新启动而中断；它提出的问题和步骤不再等待回答。请发送新消息继续。 (CODEX_RUN_INTERRUPTED)");
      const line = await located(scene.driver, By.css(".conversation-messages > li:last-child [data-testid=tool-line][data-tool=ask_user]"));
      assert.equal(await line.getAttribute("data-code"), "CODEX_RUN_INTERRUPTED");
      assert.ok((await line.getText()).includes(asked), `the question is not shown: ${await line.getText()}`);
      assert.equal(await (await line.findElement(By.css(".tool-line-state"))).getText(), "已中断", "the question's line does not read interrupted");
      // The message says why, once: the line of the question it cut short reads its state.
      const said = await scene.driver.executeScript("return document.querySelector('.conversation-messages > li:last-child').textContent;");
      assert.equal(said.split("程序在本轮运行时关闭").length - 1, 1, said);
      assert.equal(await countOf(scene.driver, questionCard), 0, "the question's card waits for an answer no turn takes");
      assert.equal(await countOf(scene.driver, scene.ui.byText("停止", "Stop")), 0, "a Stop button is shown");
      assert.equal(await countOf(scene.driver, By.css(".conversation-messages > li[data-live=true]")), 0, "the turn is drawn running");
      // The page's record says so too: no run left to resume.
      const chat = await storedChat(scene.driver, conversationId);
      assert.equal(chat?.run, undefined, JSON.stringify(chat?.run));
      assert.equal(chat.messages.at(-1).error?.code, "CODEX_RUN_INTERRUPTED");
      await screenshot(scene.driver, `waits-0${3 + i}-ended-by-restart`);
    }
    // What the user left unsent is there after the restart; the user answers in a new message
    // instead, as the page says, and the conversation goes on.
    assert.deepEqual(await road.composer(), { text: unsent, files: [] }, "the unsent text is gone after the restart");
    await road.ask("用 GeoTIFF。", [{ deltas: ["好的，用 GeoTIFF。"] }]);
    assert.deepEqual(await road.answer(), { text: "好的，用 GeoTIFF。", error: null });
    // The places are free: the refused message, still in its composer with its file, is sent as
    // it stands and answered.
    await openFromHistory(third);
    await road.sendKept(third, { text: refused.text, files: [refused.file] }, "好的，这就下载。");
  });
});

let stepTiles;
let stepConnector;
let stepRepository;
const marketplaceFixture = process.env.TELLAN_MARKETPLACE_FIXTURE;
// The agent's tool calls time out after this long in the window that completes the steps; a
// step of the user's does not.
const STEP_TOOL_DEADLINE_MS = 4000;

// In two windows side by side: the steps completed, and the steps cancelled (with any that
// cannot be completed yet).
for (const completing of [true, false]) agentScenario(`agent road: desktop steps ${completing
  ? "completed in their dialogs" : "cancelled in their dialogs"}, each opened from its card`, {
  binary: program,
  skip: !program && "TELLAN_DESKTOP_PROGRAM is not set",
  env: async () => {
    stepTiles = await tileServer([200, 80, 40]);
    stepConnector = await elicitingServer();
    const deadline = completing ? { TELLAN_TEST_TOOL_DEADLINE_MS: String(STEP_TOOL_DEADLINE_MS) } : {};
    if (!marketplaceFixture) return deadline;
    // The repository host of the marketplace tests, which holds a skill, in place of GitHub.
    stepRepository = spawn(marketplaceFixture, [], { stdio: ["pipe", "pipe", "inherit"] });
    const ready = await new Promise((resolve, reject) => {
      stepRepository.once("error", reject);
      stepRepository.stdout.once("data", (chunk) => resolve(JSON.parse(chunk.toString().split("\n")[0])));
    });
    return { ...deadline, TELLAN_TEST_GITHUB_API: ready.api, TELLAN_TEST_GITHUB_RAW: ready.raw,
      TELLAN_TEST_GITHUB_CONNECT: ready.connectTo.join(","), TELLAN_TEST_UPDATE_CA: ready.ca };
  },
}, (scene, road) => {
  const { step } = scene;
  after(async () => {
    await stepTiles?.close();
    await stepConnector?.close();
    stepRepository?.stdin.end();
  });
  const SIGNED_IN = "signs in through the browser and shows the workspace";
  step(SIGNED_IN, {}, () => signIn(scene.window, "step-00-workspace"));

  const dialog = "//div[@data-testid='desktop-step-dialog']";
  const inDialog = (zh, en) => By.xpath(`${dialog}//button[normalize-space(.)=${JSON.stringify(scene.ui.text(zh, en))}]`);
  const fieldValue = async (zh, en) => (await located(scene.driver, scene.ui.input(zh, en, dialog))).getAttribute("value");
  // The model calls `tool` with `args` in a conversation of its own; the card lists the
  // arguments and opens the dialog; `finish` completes or cancels it there; answers what the
  // model was told.
  const throughCard = async (name, tool, args, finish) => {
    const { folder } = await road.newConversation(name, "fullAccess");
    road.folder = folder;
    await road.prepare?.(folder);
    await road.ask(`Use ${tool} for me.`, [{ toolCalls: [{ name: tool, arguments: args }] }, { deltas: ["Done."] }]);
    const card = `[data-testid=desktop-step][data-tool=${tool}]`;
    await located(scene.driver, By.css(card));
    // Each argument is listed by its label in words, never by its key.
    for (const key of Object.keys(args)) {
      const label = await (await located(scene.driver, By.css(`${card} [data-arg=${key}] dt`))).getText();
      assert.ok(label !== "" && label !== key, `${tool}: the argument ${key} is labelled "${label}"`);
    }
    await scene.ui.click(By.css(`${card} [data-testid=desktop-step-open]`));
    await located(scene.driver, By.css(`[data-testid=desktop-step-dialog][data-tool=${tool}]`));
    await finish();
    assert.deepEqual(await road.answer(), { text: "Done.", error: null });
    const told = await road.told(tool);
    assert.ok(!JSON.stringify(told).includes(scene.window.home), `the model was told an absolute path: ${JSON.stringify(told)}`);
    assert.equal(await countOf(scene.driver, By.css(card)), 0, "the step's card still waits");
    return told;
  };
  const sourceArgs = (id) => ({ id, name: `Agent ${id}`, urlTemplate: stepTiles.template, attribution: "© Loopback fixture", license: "CC0-1.0", scheme: "XYZ", tileSize: 256, minZoom: 0, maxZoom: 6, minIntervalMs: 0 });
  const listedSources = async () => JSON.stringify((await pageInvoke(scene.driver, "sources_list", {})).value ?? null);

  // Each tool, its arguments, and how the user completes its dialog: what is prefilled is
  // checked first, the answer the model received last.
  const COMPLETED = [
    {
      tool: "source_configure", args: () => sourceArgs("agent-configured"),
      complete: async () => {
        assert.equal(await fieldValue("瓦片地址模板", "Tile URL template"), stepTiles.template);
        await scene.ui.click(By.xpath(`${dialog}//label[normalize-space(.)=${JSON.stringify(scene.ui.text("允许此影像源使用 HTTP", "Allow HTTP for this source"))}]/input`));
        await screenshot(scene.driver, "step-01-source-configure");
        await scene.ui.click(By.css("[data-testid=source-editor-save]"));
      },
      received: async (told) => {
        assert.equal(told.sourceId, "agent-configured", JSON.stringify(told));
        assert.equal(told.saved, true);
        assert.match(await listedSources(), /agent-configured/);
      },
    },
    {
      tool: "source_registration_prepare", args: () => sourceArgs("agent-prepared"),
      complete: async () => {
        assert.equal(await fieldValue("影像源名称", "Source name"), "Agent agent-prepared");
        // The loopback HTTP template is refused until the user allows HTTP for it, then shows
        // its tile from the tile fixture.
        const servedBefore = await stepTiles.served();
        await scene.ui.click(inDialog("预览", "Preview"));
        const refused = await located(scene.driver, By.xpath(`${dialog}//p[@role='alert']`));
        assert.match(await refused.getText(), /SOURCE_UNAUTHORIZED/);
        assert.equal(await countOf(scene.driver, By.css("[data-testid=source-preview-tile]")), 0);
        assert.equal(await stepTiles.served(), servedBefore, "a refused preview fetched a tile");
        await scene.ui.click(By.xpath(`${dialog}//label[normalize-space(.)=${JSON.stringify(scene.ui.text("允许此影像源使用 HTTP", "Allow HTTP for this source"))}]/input`));
        await scene.ui.click(inDialog("预览", "Preview"));
        const tile = await located(scene.driver, By.css("[data-testid=source-preview-tile]"));
        await scene.driver.wait(async () => (await tile.getAttribute("naturalWidth")) > 0, WAIT_MS, "the preview tile did not load");
        assert.equal(await tile.getAttribute("naturalHeight"), "256");
        assert.ok((await stepTiles.served()) > servedBefore, "the preview tile was not fetched from the tile fixture");
        await screenshot(scene.driver, "step-02-source-prepared");
        await scene.ui.click(By.css("[data-testid=source-editor-prepared]"));
      },
      received: async (told) => {
        assert.deepEqual([told.id, told.urlTemplate, told.prepared, told.saved], ["agent-prepared", stepTiles.template, true, false], JSON.stringify(told));
        assert.doesNotMatch(await listedSources(), /agent-prepared/, "a prepared source was saved");
      },
    },
    {
      tool: "workspace_skill_import", args: () => ({ relativePath: "skills/field-notes" }),
      prepare: (folder) => {
        mkdirSync(join(folder, "skills", "field-notes"), { recursive: true });
        writeFileSync(join(folder, "skills", "field-notes", "SKILL.md"), "---\nname: field-notes\ndescription: Notes on fields.\n---\nWrite the notes.\n");
      },
      complete: async () => {
        await scene.ui.click(By.css("[data-testid=skill-step-import]"));
        const review = await located(scene.driver, By.css("[data-testid=skill-review]"));
        await scene.driver.wait(async () => /Write the notes\./.test(await review.getText()), WAIT_MS, "the skill's instructions are not shown");
        await screenshot(scene.driver, "step-03-skill-review");
        await scene.ui.click(By.css("[data-testid=skill-step-enable]"));
      },
      received: async (told) => {
        assert.deepEqual([told.name, told.enabled], ["field-notes", true], JSON.stringify(told));
        const skills = (await pageInvoke(scene.driver, "extensions_list", {})).value?.skills ?? [];
        assert.ok(skills.some((s) => s.id === told.skillId && s.enabled), JSON.stringify(skills));
      },
    },
    {
      tool: "mcp_connect", args: () => ({ name: "Archive", url: stepConnector.url }),
      complete: async () => {
        assert.deepEqual([await fieldValue("名称", "Name"), await fieldValue("服务网址", "Server address")], ["Archive", stepConnector.url]);
        await scene.ui.click(By.css("[data-testid=connector-step-add]"));
        // Added switched off, it is not reached before the user enables it: its tools come then.
        const off = await located(scene.driver, By.css("[data-testid=connector-review] [data-testid=connector-step-off]"));
        assert.equal(await off.getText(), scene.ui.text("此连接器已关闭：启用后它才会启动，并列出它的工具。",
          "This connector is switched off: it starts, and lists its tools, only once you enable it."));
        await screenshot(scene.driver, "step-04-connector-review");
        await scene.ui.click(By.css("[data-testid=connector-step-enable]"));
      },
      received: async (told) => {
        assert.equal(told.name, "Archive", JSON.stringify(told));
        assert.ok(told.tools.includes("save_note"), JSON.stringify(told));
        const connectors = (await pageInvoke(scene.driver, "extensions_list", {})).value?.connectors ?? [];
        assert.ok(connectors.some((c) => c.id === told.connectorId && c.enabled), JSON.stringify(connectors));
      },
    },
    {
      // In a fresh home the user installs a GIS skill from the step; its connector starts the
      // local GDAL server, whose tools the review lists.
      tool: "gdal_connect", args: () => ({}),
      complete: async () => {
        const skill = `${dialog}//li[@data-gis-skill='gis-vector-convert']`;
        await scene.ui.click(By.xpath(`${skill}//button[normalize-space(.)=${JSON.stringify(scene.ui.text("安装", "Install"))}]`));
        await scene.ui.click(By.xpath(`${skill}//button[normalize-space(.)=${JSON.stringify(scene.ui.text("开始安装", "Start install"))}]`));
        const review = await located(scene.driver, By.css("[data-testid=connector-review] .tool-list"));
        assert.match(await review.getText(), /vector_info/);
        await screenshot(scene.driver, "step-05-gdal-review");
        await scene.ui.click(By.css("[data-testid=connector-step-enable]"));
      },
      received: async (told) => {
        assert.equal(told.transport, "gdalStdio", JSON.stringify(told));
        assert.ok(told.tools.includes("vector_info") && told.tools.includes("vector_convert"), JSON.stringify(told));
        const connectors = (await pageInvoke(scene.driver, "extensions_list", {})).value?.connectors ?? [];
        assert.ok(connectors.some((c) => c.id === told.connectorId && c.url === "gis:gis-vector-convert" && c.enabled), JSON.stringify(connectors));
      },
    },
    {
      tool: "skill_connect", args: () => ({ url: "https://github.com/acme/tools" }), skip: !marketplaceFixture && "TELLAN_MARKETPLACE_FIXTURE is not set",
      complete: async () => {
        await scene.ui.click(By.css("[data-testid=skill-step-import]"));
        const candidate = "//ul[@class='skill-found']/li[contains(@data-found, '/skills/road-notes/SKILL.md')]";
        // A link holding one skill stages it at once; one holding more offers them.
        await scene.driver.wait(async () => (await countOf(scene.driver, By.xpath(candidate))) === 1
          || (await countOf(scene.driver, By.css("[data-testid=skill-review]"))) === 1, WAIT_MS, "the repository's skill is not offered", 200);
        if ((await countOf(scene.driver, By.xpath(candidate))) === 1)
          await scene.ui.click(By.xpath(`${candidate}//button`));
        await located(scene.driver, By.css("[data-testid=skill-review]"));
        await screenshot(scene.driver, "step-06-skill-link-review");
        await scene.ui.click(By.css("[data-testid=skill-step-enable]"));
      },
      received: async (told) => {
        assert.deepEqual([told.name, told.enabled], ["road-notes", true], JSON.stringify(told));
        const skills = (await pageInvoke(scene.driver, "extensions_list", {})).value?.skills ?? [];
        assert.ok(skills.some((s) => s.id === told.skillId && s.enabled), JSON.stringify(skills));
      },
    },
  ];
  for (const { tool, args, prepare, complete, received, skip, todo } of COMPLETED.filter((c) => completing === !c.todo)) {
    step(`${tool}: its card opens the dialog prefilled, completed, and the model receives the result`, { needs: [SIGNED_IN], todo }, async (t) => {
      if (skip) return t.skip(skip);
      road.prepare = prepare;
      await received(await throughCard(`step-${tool}`, tool, args(), complete));
    });
  }

  // A user who takes longer over the form than any tool call may take, and reloads the page
  // meanwhile, still completes it: the card is shown again and the turn goes on with the answer.
  if (completing) {
    step("source_configure: its card left open past the tool deadline and across a reload, then completed", { needs: [SIGNED_IN] }, async () => {
      await road.newConversation("step-late", "fullAccess");
      await road.ask("Use source_configure for me.", [{ toolCalls: [{ name: "source_configure", arguments: sourceArgs("agent-late") }] }, { deltas: ["Done."] }]);
      const card = "[data-testid=desktop-step][data-tool=source_configure]";
      await located(scene.driver, By.css(card));
      // The user is slow over the form: the deadline of the agent's tool calls passes.
      await scene.driver.sleep(STEP_TOOL_DEADLINE_MS + 3000);
      const early = (await road.outputs()).filter((o) => o.tool === "source_configure");
      assert.deepEqual(early, [], "the model was told an answer before the user gave one");
      assert.equal(await lastAnswer(scene.driver), null, "the turn ended while the step waited for the user");
      await scene.driver.navigate().refresh();
      await startupGone(scene.driver);
      await located(scene.driver, By.css(`${card} [data-arg=urlTemplate]`))
        .catch((error) => assert.fail(`the step's card did not come back after the reload: ${error.message}`));
      await screenshot(scene.driver, "step-07-source-after-reload");
      await scene.ui.click(By.css(`${card} [data-testid=desktop-step-open]`));
      await located(scene.driver, By.css("[data-testid=desktop-step-dialog][data-tool=source_configure]"));
      assert.equal(await fieldValue("瓦片地址模板", "Tile URL template"), stepTiles.template);
      await scene.ui.click(By.xpath(`${dialog}//label[normalize-space(.)=${JSON.stringify(scene.ui.text("允许此影像源使用 HTTP", "Allow HTTP for this source"))}]/input`));
      await scene.ui.click(By.css("[data-testid=source-editor-save]"));
      assert.deepEqual(await road.answer(), { text: "Done.", error: null });
      const told = await road.told("source_configure");
      assert.deepEqual([told.sourceId, told.saved], ["agent-late", true], JSON.stringify(told));
      assert.match(await listedSources(), /agent-late/);
      assert.equal(await countOf(scene.driver, By.css(card)), 0, "the step's card still waits");
      await screenshot(scene.driver, "step-08-source-late-answered");
      // The page the reload replaced also hears the turn end; its records are the new page's now.
      const unsaved = `//*[@role='alert' and normalize-space(.)=${JSON.stringify(scene.ui.text("本机记录保存失败，当前内容仍在使用中。", "Local records could not be saved; the current content stays in use."))}]`;
      assert.equal(await countOf(scene.driver, By.xpath(unsaved)), 0, "the page told that its records could not be saved");
      // The answer given after the reload was kept: the next page reads it from the records.
      await scene.driver.navigate().refresh();
      await startupGone(scene.driver);
      await scene.driver.wait(async () => (await lastAnswer(scene.driver))?.text === "Done.", WAIT_MS, "the answer given after the reload is not kept", 200)
        .catch(async (error) => assert.fail(`${error.message}: ${JSON.stringify(await lastAnswer(scene.driver))}`));
      assert.equal(await countOf(scene.driver, By.xpath(unsaved)), 0, "the page told that its records could not be saved");
    });
  }

  // Cancelled in its dialog, each tool answers the model with the user's refusal: nothing was
  // changed, or what the dialog saved before.
  const nothingChanged = { code: "USER_INPUT_CANCELLED", message: "用户在桌面中取消了此步骤，没有做任何更改" };
  // A connector added and enabled on a loopback port nothing listens on: the failure names the
  // address asked; cancelled then, it stays saved and enabled, and the model is told so.
  const connectorSavedThenCancelled = {
    before: async () => {
      await scene.ui.click(By.css("[data-testid=connector-step-add]"));
      await scene.ui.click(By.css("[data-testid=connector-step-enable]"));
      const failure = await located(scene.driver, By.xpath(`${dialog}//p[@role='alert']`));
      await scene.driver.wait(async () => /\(MCP_CONNECT_[A-Z]+\)$/.test(await failure.getText()), 2 * WAIT_MS, "the connector's failure is not shown");
      assert.ok((await failure.getText()).startsWith(scene.ui.text("已向 127.0.0.1:9 请求：", "Asked 127.0.0.1:9: ")), await failure.getText());
      await screenshot(scene.driver, "step-09-connector-unreachable");
    },
    told: async (refusal) => {
      assert.equal(refusal.code, "USER_INPUT_CANCELLED", JSON.stringify(refusal));
      const id = /^用户在桌面中取消了此步骤；此步骤已保存的连接器“Archive”（([^）]+)）仍保留，已启用$/.exec(refusal.message)?.[1];
      assert.ok(id, refusal.message);
      const connectors = (await pageInvoke(scene.driver, "extensions_list", {})).value?.connectors ?? [];
      assert.ok(connectors.some((c) => c.id === id && c.enabled), JSON.stringify(connectors));
      // The tool's line reads the same in the page's words.
      const line = await located(scene.driver, By.css("[data-testid=tool-line][data-tool=mcp_connect] .tool-line-summary"));
      assert.equal(await line.getText(), scene.ui.text("你取消了这一步；这一步已保存的连接器“Archive”仍保留，并已启用。 (USER_INPUT_CANCELLED)",
        "You cancelled this step; the connector “Archive” it saved stays saved, and enabled. (USER_INPUT_CANCELLED)"));
    },
  };
  const CANCELLED = [
    ["mcp_connect", () => ({ name: "Archive", url: "http://127.0.0.1:9/mcp" }), connectorSavedThenCancelled],
    ["gdal_connect", () => ({})],
    ["skill_connect", () => ({ url: "https://skills.example.com/road-notes" })],
    ["workspace_skill_import", () => ({ relativePath: "skills/none" })],
    ["source_configure", () => sourceArgs("agent-cancelled")],
    ["source_registration_prepare", () => sourceArgs("agent-cancelled-prepare")],
    ["tiles3d_connection_prepare", () => ({ name: "City 3D", kind: "direct", tilesetUrl: "https://tiles.example.com/tileset.json" })],
    ["data_download_load", () => ({ taskId: "no-such-task" })],
  ];
  for (const [tool, args, saved] of completing ? [] : CANCELLED) {
    step(`${tool}: its card's dialog cancelled, and the model is told`, { needs: [SIGNED_IN] }, async () => {
      road.prepare = undefined;
      const told = await throughCard(`step-${tool}-cancelled`, tool, args(), async () => {
        await saved?.before();
        await scene.ui.click(inDialog("取消", "Cancel"));
      });
      if (saved) await saved.told(refusalOf(told));
      else assert.deepEqual(refusalOf(told), nothingChanged, JSON.stringify(told));
    });
  }
});

// The deadline of a desktop step, and the bound of the turns that run at once, as a user meets
// them: a step whose save was refused is offered again after a reload and saves one connection;
// a step no window holds any more (its page reloaded into another conversation) ends at the
// deadline and the agent is told who can act; and with two conversations waiting on their cards
// a third is refused, naming the two, each opening where its card waits.
const HOLDING_DEADLINE_MS = 12_000;
agentScenario("agent road: desktop steps completed once across a reload, ended by their deadline once no window holds them, and turns bounded while they wait", {
  binary: program,
  skip: !program && "TELLAN_DESKTOP_PROGRAM is not set",
  env: async () => ({ TELLAN_TEST_TOOL_DEADLINE_MS: String(HOLDING_DEADLINE_MS), TELLAN_TEST_TURN_LIMIT: "2" }),
}, (scene, road) => {
  const { step } = scene;
  const SIGNED_IN = "signs in through the browser and shows the workspace";
  step(SIGNED_IN, {}, () => signIn(scene.window, "hold-00-workspace"));
  const cardOf = (tool) => `[data-testid=desktop-step][data-tool=${tool}]`;
  const dialogOf = (tool) => `//div[@data-testid='desktop-step-dialog'][@data-tool='${tool}']`;
  const reload = async () => {
    await scene.driver.navigate().refresh();
    await startupGone(scene.driver);
  };
  const { openFromHistory } = road;
  // The agent hosts this window's program runs, counted from outside: the Node.js processes
  // running the host script of this window's home (not the reaper that starts each).
  const hosts = () => spawnSync("pgrep", ["-af", "codex-host.mjs"], { encoding: "utf8" }).stdout
    .split("\n").filter((line) => line.includes(`${scene.window.home}/`) && /^node/.test(line.split(" ")[1]?.split("/").at(-1) ?? "")).length;

  step("tiles3d_connection_prepare: a save refused for its missing header, the page reloaded, and the step offered again saves one connection", { needs: [SIGNED_IN] }, async () => {
    await road.newConversation("hold-tiles3d", "fullAccess");
    const args = { name: "City 3D", kind: "direct", tilesetUrl: "https://tiles.example.com/tileset.json", requiredHeaders: ["X-Api-Key"] };
    await road.ask("Keep a connection to the city's 3D tiles.", [{ toolCalls: [{ name: "tiles3d_connection_prepare", arguments: args }] }, { deltas: ["Saved."] }]);
    const tool = "tiles3d_connection_prepare";
    const save = By.xpath(`${dialogOf(tool)}//button[normalize-space(.)=${JSON.stringify(scene.ui.text("保存", "Save"))}]`);
    const listed = async () => ((await pageInvoke(scene.driver, "tiles3d_connections_list", {})).value ?? []).filter((c) => c.name === "City 3D");
    await scene.ui.click(By.css(`${cardOf(tool)} [data-testid=desktop-step-open]`));
    // Saved without the header's value: refused, and the connection stays prepared.
    await scene.ui.click(save);
    await located(scene.driver, By.xpath(`${dialogOf(tool)}//*[@role='alert']`));
    const prepared = await listed();
    assert.deepEqual(prepared.map((c) => c.credentialReady), [false], JSON.stringify(prepared));
    await screenshot(scene.driver, "hold-01-tiles3d-refused");
    await reload();
    await scene.ui.click(By.css(`${cardOf(tool)} [data-testid=desktop-step-open]`))
      .catch((error) => assert.fail(`the step's card did not come back after the reload: ${error.message}`));
    await scene.ui.fill(scene.ui.input("请求头 X-Api-Key 的值", "Value of header X-Api-Key", dialogOf(tool)), "key-of-the-city");
    await screenshot(scene.driver, "hold-02-tiles3d-again");
    await scene.ui.click(save);
    assert.deepEqual(await road.answer(), { text: "Saved.", error: null });
    const told = await road.told(tool);
    const saved = await listed();
    assert.deepEqual(saved.map((c) => [c.id, c.credentialReady]), [[prepared[0].id, true]], `saved twice: ${JSON.stringify(saved)}`);
    assert.equal(told.connectionId, prepared[0].id, JSON.stringify(told));
    assert.ok(!JSON.stringify(told).includes("key-of-the-city"), "the model was told the header's value");
  });

  step("gdal_connect: its step holds past the deadline while the window holds it, and times out once the page reloads into another conversation, the agent told it timed out", { needs: [SIGNED_IN] }, async () => {
    const { conversationId } = await road.newConversation("hold-unseen", "fullAccess");
    await road.ask("Use gdal_connect for me.", [{ toolCalls: [{ name: "gdal_connect", arguments: {} }] }]);
    await located(scene.driver, By.css(cardOf("gdal_connect")));
    // The user turns to another conversation; the window still holds the step past the deadline.
    await road.newConversation("hold-elsewhere", "fullAccess");
    await scene.gateway.generation({ deltas: ["No window showed the step."] });
    await scene.driver.sleep(HOLDING_DEADLINE_MS + 3000);
    assert.deepEqual((await road.outputs()).filter((o) => o.tool === "gdal_connect"), [], "the step ended while the window held it");
    // Reloaded, the page opens the other conversation: no window holds the step now.
    await reload();
    const told = await road.told("gdal_connect");
    assert.deepEqual(refusalOf(told), { code: "OPERATION_RESULT_UNKNOWN", message: "tool timed out" }, JSON.stringify(told));
    await openFromHistory(conversationId);
    assert.deepEqual(await road.answer(), { text: "No window showed the step.", error: null });
    assert.equal(await countOf(scene.driver, By.css(cardOf("gdal_connect"))), 0, "the ended step's card still waits");
    const line = await located(scene.driver, By.css("[data-testid=tool-line][data-tool=gdal_connect]"));
    assert.equal(await line.getAttribute("data-code"), "OPERATION_RESULT_UNKNOWN");
    // The user reads the timeout in the page's words, not the runtime's.
    assert.equal(await (await line.findElement(By.css(".tool-line-summary"))).getText(), scene.ui.text(
      "没有等到这一步的结果，它是否已经做成尚未核实；请先核对再重试。 (OPERATION_RESULT_UNKNOWN)",
      "No answer came for this step, so whether it was done is not verified; check before trying again. (OPERATION_RESULT_UNKNOWN)"));
    await screenshot(scene.driver, "hold-03-unseen-ended");
  });

  step("two conversations waiting on their cards hold the two places: a third is refused naming both, each opening its card, and sent again once one is answered", { needs: [SIGNED_IN] }, async () => {
    const waiting = [];
    for (const [name, tool, args] of [["hold-bound-1", "gdal_connect", {}], ["hold-bound-2", "mcp_connect", { name: "Archive", url: "https://mcp.example.com/mcp" }]]) {
      const { conversationId } = await road.newConversation(name, "fullAccess");
      // Only the call: the model's next answer is queued once this conversation is answered.
      await road.ask(`Use ${tool} for me.`, [{ toolCalls: [{ name: tool, arguments: args }] }]);
      await located(scene.driver, By.css(cardOf(tool)));
      waiting.push({ conversationId, tool, question: `Use ${tool} for me.` });
    }
    const { conversationId: third } = await road.newConversation("hold-bound-3", "fullAccess");
    const message = { text: "Say hello.", files: ["greeting.txt"] };
    await road.attach(message.files[0], "Hello from the field.\n");
    await scene.ui.fill(By.css(".conversation-composer textarea"), message.text);
    await scene.ui.click(scene.ui.byText("发送", "Send"));
    const notice = await located(scene.driver, By.css("[data-testid=turn-limit]"));
    assert.deepEqual(await road.composer(), message);
    assert.equal(await (await notice.findElement(By.css("p"))).getText(), scene.ui.text(
      "已有 2 个会话在运行，达到可同时运行的上限，这条消息没有发送。下列会话在等待你在卡片上回答，占着运行的位置：回答或停止其中一个，再发送这条消息。",
      "2 conversations are running, as many as can run at once, so this message was not sent. These wait for your answer on a card and hold their places: answer or stop one of them, then send this message again."));
    const named = await scene.driver.executeScript(`return [...arguments[0].querySelectorAll("li")].map((li) => [li.dataset.conversationId, li.textContent]);`, notice);
    // Newest first, as the conversation list shows them.
    assert.deepEqual(named, waiting.toReversed().map((w) => [w.conversationId, `${scene.ui.text("新会话", "New conversation")} · ${w.question}`]));
    assert.equal(hosts(), 2, "agent hosts beside the two places");
    await screenshot(scene.driver, "hold-04-bound-refused");
    // The first named opens where its card waits; the user declines the step there.
    await scene.ui.click(By.css(`[data-testid=turn-limit] li[data-conversation-id="${waiting[0].conversationId}"] button`));
    await scene.driver.wait(async () => (await openConversationId(scene.driver)) === waiting[0].conversationId, WAIT_MS, "the named conversation did not open", 200);
    await scene.gateway.generation({ deltas: ["Not connected."] });
    await scene.ui.click(By.css(`${cardOf(waiting[0].tool)} [data-testid=desktop-step-cancel]`));
    assert.deepEqual(await road.answer(), { text: "Not connected.", error: null });
    // Its place is free: back in the third conversation, the message waits in the composer with
    // its file, and goes as it stands.
    await openFromHistory(third);
    await road.sendKept(third, message, "Hello.");
    await openFromHistory(waiting[1].conversationId);
    await scene.gateway.generation({ deltas: ["Not connected."] });
    await scene.ui.click(By.css(`${cardOf(waiting[1].tool)} [data-testid=desktop-step-cancel]`));
    assert.deepEqual(await road.answer(), { text: "Not connected.", error: null });
  });
});
