// A Chinese user's window: started from the environment (LANG, LANGUAGE) as such a user starts
// it, on a machine whose zh_CN locale is not compiled and on one whose is; the page's Chinese
// face in every face of the page, of the 3D view, and of the native dialogs the program opens,
// on a system that has no Chinese face of its own.
import { spawnSync } from "node:child_process";
import { existsSync, mkdirSync, mkdtempSync, readdirSync, readFileSync, readlinkSync, rmSync, statSync, symlinkSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { after, before } from "node:test";
import assert from "node:assert/strict";
import { By } from "selenium-webdriver";
import { descendantsRunning, tileServer } from "./fixtures.mjs";
import { artefacts, basemapProgram, describe, located, program, registerLoopbackSource, scenarioSteps, screenshot,
  signedInWindow, signIn, startupGone, storedLanguage, WAIT_MS } from "./harness.mjs";

const messageBoxReader = process.env.TELLAN_MESSAGE_BOX_READER;
const run3d = process.env.TELLAN_WINDOW_3D === "1";
const FACE = "Tellan Noto Sans SC";

// How a Chinese user's session names the language; `locales` is the folder the C library takes
// its compiled locales from (LOCPATH).
const chineseUser = (locales) => ({ LANG: "zh_CN.UTF-8", LANGUAGE: "zh_CN", LOCPATH: locales });

// The character set the C library gives zh_CN.UTF-8 in this environment: "UTF-8" where that
// locale is compiled, C's where it is not.
function zhCharmap(env) {
  return spawnSync("locale", ["charmap"], { env: { ...process.env, ...env, LC_ALL: "zh_CN.UTF-8" }, encoding: "utf8" }).stdout.trim();
}

// The desktop process of the window (its background runtime and web processes aside), and the
// web process that draws its page.
function desktopProcess(window) {
  const [pid] = descendantsRunning(window.driverPid, "--test-automation")
    .filter((id) => !readFileSync(`/proc/${id}/cmdline`, "utf8").split("\0").includes("--background-runtime"));
  assert.ok(pid, "no desktop process runs");
  return pid;
}
function webProcess(window) {
  const [pid] = descendantsRunning(desktopProcess(window), "WebKitWebProcess");
  assert.ok(pid, "no web process runs");
  return pid;
}

// The files a process has mapped that lie in `folder`.
function mappedFrom(pid, folder) {
  const lines = readFileSync(`/proc/${pid}/maps`, "utf8").split("\n");
  return [...new Set(lines.map((line) => line.replace(/^(\S+\s+){5}/, "").trim()).filter((file) => file.startsWith(`${folder}/`)))];
}

// Shown elements with text of their own whose face falls through to no Chinese face: such text
// draws Chinese as empty boxes where the system has none. Within `selector`, the whole page by
// default.
function facesWithoutChinese(driver, selector = "body") {
  return driver.executeScript(`
    const face = arguments[0];
    const found = [];
    const buttonFace = [...document.styleSheets].some((sheet) => [...sheet.cssRules].some((rule) =>
      rule.selectorText?.includes("::file-selector-button") && (rule.style.fontFamily === "inherit" || rule.style.fontFamily.includes(face))));
    for (const root of document.querySelectorAll(arguments[1]))
      for (const e of [root, ...root.querySelectorAll("*")]) {
        if (["SCRIPT", "STYLE", "svg", "path", "CANVAS"].includes(e.tagName)) continue;
        const own = [...e.childNodes].some((n) => n.nodeType === 3 && n.textContent.trim() !== "");
        const field = ["INPUT", "SELECT", "TEXTAREA", "OPTION"].includes(e.tagName);
        if (!own && !field) continue;
        if (e.checkVisibility && !e.checkVisibility()) continue;
        const name = e.tagName.toLowerCase() + (e.className && typeof e.className === "string" ? "." + e.className.trim().split(/\\s+/).join(".") : "");
        const family = getComputedStyle(e).fontFamily;
        if (!family.includes(face)) found.push(name + ": " + family);
        // A file field's button ("选择文件") has a face of its own, which the web view does not
        // compute for the page: the page's rules must give it the field's.
        if (e.type === "file" && !buttonFace) found.push(name + "::file-selector-button: the web view's face for controls");
      }
    return [...new Set(found)];`, FACE, selector);
}

// The characters of `text` that no loaded file of the page's Chinese face covers: those the
// page drew in that face have had its file for them loaded.
function undrawnInFace(driver, text) {
  return driver.executeAsyncScript(`
    const [face, text, done] = arguments;
    document.fonts.ready.then(() => {
      const ranges = [];
      for (const f of document.fonts)
        if (f.family.replace(/['"]/g, "") === face && f.status === "loaded")
          for (const part of f.unicodeRange.split(",")) {
            const [from, to] = part.trim().replace(/^U\\+/i, "").split("-").map((x) => parseInt(x, 16));
            ranges.push([from, to ?? from]);
          }
      done([...new Set(text)].filter((c) => /\\p{Script=Han}/u.test(c) &&
        !ranges.some(([from, to]) => c.codePointAt(0) >= from && c.codePointAt(0) <= to)).join(""));
    });`, FACE, text);
}

// What lies under `folder`: each entry's path, with a file's contents.
const tree = (folder) =>
  readdirSync(folder, { recursive: true, withFileTypes: true }).map((entry) => {
    const path = join(entry.parentPath ?? entry.path, entry.name);
    return [path, entry.isFile() ? readFileSync(path, "utf8") : entry.isDirectory() ? "folder" : "other"];
  }).sort();

const startupScreen = (driver) =>
  driver.executeScript("const e = document.getElementById('tellan-startup-boot'); return e && { lang: e.lang, text: e.innerText };");

describe("a Chinese user on a machine without the zh_CN locale: the desktop started with LANG=zh_CN.UTF-8 and LANGUAGE=zh_CN opens its start-up screen, sign-in screen and workspace in Chinese, and a saved English choice wins at the next start, one with a linked fonts folder too", {
  skip: !program && "TELLAN_DESKTOP_PROGRAM is not set",
}, () => {
  const step = scenarioSteps();
  let window;
  let driver;
  let ui;
  // No locale compiled: the C library finds none in an empty folder.
  let environment;

  before(async () => {
    mkdirSync(artefacts, { recursive: true });
    environment = chineseUser(mkdtempSync(join(artefacts, "no-locales-")));
    assert.notEqual(zhCharmap(environment), "UTF-8", "zh_CN.UTF-8 is compiled for this environment");
    window = await signedInWindow(program, environment);
    ({ driver, ui } = window);
  });

  after(async () => {
    await window?.close();
  });

  step("the start-up and sign-in screens are Chinese with no choice saved", async () => {
    const startup = await startupScreen(driver);
    assert.ok(startup, "the start-up screen had gone when the window was first read");
    assert.equal(startup.lang, "zh-CN", startup.text);
    assert.match(startup.text, /[\u4e00-\u9fff]/);
    // The web view is told the user's language, not the C library's.
    assert.equal(await driver.executeScript("return navigator.language"), "zh-CN");
    await located(driver, By.css(".sign-in"));
    await startupGone(driver);
    assert.equal(await driver.executeScript("return document.documentElement.lang"), "zh-CN");
    assert.equal(await driver.executeScript("return document.querySelector('.sign-in h1').innerText"), "登录 Tellan Agent");
    assert.deepEqual(await facesWithoutChinese(driver), []);
    await screenshot(driver, "lang-01-sign-in");
  });

  step("signs in to a Chinese workspace", async () => {
    await signIn(window, "lang-02-workspace");
    assert.equal(ui.english, false);
    await located(driver, By.xpath("//nav[contains(@class,'workspace-nav')]//button[normalize-space(.)='对话']"));
    assert.deepEqual(await facesWithoutChinese(driver), []);
  });

  step("the account menu names the language in both languages and shows 中文 unopened; English is chosen there", async () => {
    await ui.click(By.css(".account-menu-button"));
    const item = await located(driver, By.css(".account-menu-language"));
    assert.equal(await driver.executeScript("return arguments[0].firstChild.textContent", item), "Language / 语言");
    const shown = await driver.executeScript(`return [...document.querySelectorAll('.account-menu-language option')]
      .filter((o) => o.getBoundingClientRect().height > 0).map((o) => o.text);`);
    assert.deepEqual(shown, ["跟随系统", "中文", "English"]);
    assert.deepEqual(await facesWithoutChinese(driver, ".account-menu-panel"), []);
    await screenshot(driver, "lang-03-account-menu");
    await (await located(driver, By.xpath("//label[contains(@class,'account-menu-language')]//option[normalize-space(.)='English']"))).click();
    await driver.wait(async () => (await driver.executeScript("return document.documentElement.lang")) === "en", WAIT_MS);
    ui.english = true;
    await located(driver, By.xpath("//nav[contains(@class,'workspace-nav')]//button[normalize-space(.)='Conversation']"));
    // The web view writes its storage a moment later: the choice is on disk before the program ends.
    await driver.wait(() => storedLanguage(window.home) === JSON.stringify({ language: "en" }), WAIT_MS,
      () => `the web view's storage holds ${storedLanguage(window.home)}`);
  });

  step("the next start keeps the saved English over the environment's Chinese", async () => {
    ({ driver, ui } = await window.restart());
    const startup = await startupScreen(driver);
    assert.ok(startup, "the start-up screen had gone when the window was first read");
    assert.equal(startup.lang, "en", startup.text);
    assert.equal(await driver.executeScript("return navigator.language"), "zh-CN");
    await startupGone(driver);
    await located(driver, By.css(".workspace"));
    assert.equal(await driver.executeScript("return document.documentElement.lang"), "en");
    await located(driver, By.xpath("//nav[contains(@class,'workspace-nav')]//button[normalize-space(.)='Conversation']"));
    await screenshot(driver, "lang-04-english-kept");
  });

  step("a data folder whose fonts folder is a link to the user's own faces starts, and leaves what the link leads to as it was", async () => {
    // As a user sharing faces, or a data folder restored or synced, leaves it.
    const fonts = join(window.home, "data", "fonts");
    const shared = join(window.home, "shared faces");
    mkdirSync(join(shared, "old", "noto-sans-sc-1-wght-normal-Kept.ttf"), { recursive: true });
    writeFileSync(join(shared, "notes.md"), "# faces");
    writeFileSync(join(shared, "noto-sans-sc-2-wght-normal-Mine.ttf"), "a face of the user's");
    const before = tree(shared);
    rmSync(fonts, { recursive: true });
    symlinkSync(shared, fonts);
    ({ driver, ui } = await window.restart());
    await located(driver, By.css(".workspace"));
    await located(driver, By.xpath("//nav[contains(@class,'workspace-nav')]//button[normalize-space(.)='Conversation']"));
    assert.deepEqual(tree(shared), before);
    assert.equal(readlinkSync(fonts), shared);
  });
});

// GTK's and the web view's own texts come from their gettext catalogues: in the user's locale
// where it is compiled, and beside C.UTF-8 in the user's languages where it is not.
const nativeTextMachines = [
  {
    what: "a Chinese user whose zh_CN locale is compiled: the web view's and GTK's own texts are Chinese, and the export's save dialog draws 新会话.md in the page's face",
    shot: "lang-1",
    // The locale compiled as a system's administrator compiles it, into a folder of its own.
    locales() {
      const locales = join(artefacts, "locales");
      if (!existsSync(join(locales, "zh_CN.UTF-8", "LC_CTYPE"))) {
        mkdirSync(locales, { recursive: true });
        const made = spawnSync("localedef", ["-i", "zh_CN", "-f", "UTF-8", join(locales, "zh_CN.UTF-8")], { encoding: "utf8" });
        assert.equal(made.status, 0, made.stderr);
      }
      assert.equal(zhCharmap(chineseUser(locales)), "UTF-8");
      return locales;
    },
    // Both run in the user's locale, whose files they map.
    locale: "zh_CN.UTF-8",
    runsIn: (locales, pid) => mappedFrom(pid, join(locales, "zh_CN.UTF-8")).length > 0,
  },
  {
    what: "a Chinese user on a machine without the zh_CN locale: the web view's file field and GTK's save dialog still read Chinese, and the dialog draws 新会话.md in the page's face",
    shot: "lang-3",
    // No locale compiled: the C library finds none in an empty folder, and has C.UTF-8 of its own.
    locales() {
      const locales = mkdtempSync(join(artefacts, "no-locales-"));
      assert.notEqual(zhCharmap(chineseUser(locales)), "UTF-8", "zh_CN.UTF-8 is compiled for this environment");
      return locales;
    },
    // Both run in C.UTF-8 instead, the C library's own, whose files they map.
    locale: "C.UTF-8",
    runsIn: (locales, pid) => readFileSync(`/proc/${pid}/maps`, "utf8").split("\n").some((line) => line.endsWith("/C.utf8/LC_CTYPE")),
  },
];

for (const machine of nativeTextMachines) describe(machine.what, {
  skip: (!program && "TELLAN_DESKTOP_PROGRAM is not set") || (!messageBoxReader && "TELLAN_MESSAGE_BOX_READER is not set"),
}, () => {
  const step = scenarioSteps();
  let locales;
  let window;
  let driver;
  let ui;

  before(async () => {
    locales = machine.locales();
    // The dialogs are read through the accessibility bus, which this window alone uses.
    window = await signedInWindow(program, { ...chineseUser(locales), NO_AT_BRIDGE: "0" });
    ({ driver, ui } = window);
  });

  after(async () => {
    await window?.close();
  });

  step("signs in to a Chinese workspace", async () => {
    await signIn(window, `${machine.shot}0-workspace`);
    assert.equal(ui.english, false);
    for (const pid of [desktopProcess(window), webProcess(window)])
      assert.ok(machine.runsIn(locales, pid), `process ${pid} does not run in ${machine.locale}`);
  });

  step("a form's file field reads in Chinese, from the web view's own texts", async () => {
    await ui.click(By.xpath("//nav[contains(@class,'workspace-nav')]//button[normalize-space(.)='数据连接']"));
    // The SQL section's own button: the sections list their connections each in its own time.
    await ui.click(By.xpath("//section[@aria-label='SQL 数据库']//button[normalize-space(.)='添加连接']"));
    const field = await located(driver, By.xpath("//label[starts-with(normalize-space(.), 'CA 证书（PEM）')]//input[@type='file']"));
    await driver.executeScript("arguments[0].scrollIntoView({ block: 'center' });", field);
    // The field as the accessibility bus reads it: the web view's button and the text beside it.
    const read = spawnSync(messageBoxReader, ["tellan-agent-desktop", "30", "buttons"], { encoding: "utf8", timeout: 60_000 });
    assert.equal(read.status, 0, `the window's buttons were not read (${read.status}): ${read.stderr}`);
    const button = JSON.parse(read.stdout).buttons.find(({ name }) => name.startsWith("CA 证书（PEM）"));
    assert.deepEqual(button, { name: "CA 证书（PEM） 选择文件", text: "未选择文件" });
    assert.deepEqual(await facesWithoutChinese(driver, ".workspace-view"), []);
    await screenshot(driver, `${machine.shot}1-file-field`);
    await ui.click(ui.byText("取消", "Cancel"));
  });

  step("exports the conversation through a Chinese save dialog that draws its file name in the page's face", async () => {
    await ui.click(By.xpath("//nav[contains(@class,'workspace-nav')]//button[normalize-space(.)='对话']"));
    await ui.click(By.xpath("//details[contains(@class,'conversation-actions')]//button[normalize-space(.)='导出…']"));
    const read = spawnSync(messageBoxReader, ["tellan-agent-desktop", "30", "chooser"], { encoding: "utf8", timeout: 60_000 });
    assert.equal(read.status, 0, `no save dialog showed (${read.status}): ${read.stderr}`);
    const dialog = JSON.parse(read.stdout);
    assert.equal(dialog.name, "导出会话");
    assert.equal(dialog.entry, "新会话.md");
    // GTK's own buttons speak the user's language.
    assert.ok(dialog.buttons.some((name) => name.startsWith("取消")) && dialog.buttons.some((name) => name.startsWith("保存")), JSON.stringify(dialog.buttons));
    // And its name's label and its places.
    for (const label of ["名称(N)：", "主目录", "桌面", "其他位置"])
      assert.ok(dialog.labels.includes(label), `${label} is not among ${JSON.stringify(dialog.labels)}`);
    // The dialog laid its Chinese out in the page's face, unpacked into the data folder.
    const fonts = join(window.home, "data", "fonts");
    let used = [];
    await driver.wait(() => (used = mappedFrom(desktopProcess(window), fonts)).length > 0, WAIT_MS,
      () => `the save dialog drew with none of the fonts in ${fonts}`);
    await screenshot(driver, `${machine.shot}2-save-dialog`);
    const target = join(window.home, "exported.md");
    const saved = spawnSync(messageBoxReader, ["tellan-agent-desktop", "30", "save", target], { encoding: "utf8", timeout: 60_000 });
    assert.equal(saved.status, 0, `the save dialog was not answered (${saved.status}): ${saved.stderr}`);
    await driver.wait(() => existsSync(target), WAIT_MS, "the conversation was not saved");
    assert.match(readFileSync(target, "utf8"), /^# 新会话\n/);
  });
});

describe("signed in: the 3D preview's credit and its attributions draw Chinese in the page's face", {
  skip: (!basemapProgram && "TELLAN_DESKTOP_BASEMAP_PROGRAM is not set") || (!run3d && "TELLAN_WINDOW_3D is not set"),
}, () => {
  const step = scenarioSteps();
  const attribution = "© 测绘局影像";
  let basemap;
  let tiles;
  let window;
  let driver;
  let ui;
  let webglMissing = null;

  before(async () => {
    basemap = await tileServer([236, 226, 200]);
    tiles = await tileServer([201, 42, 163]);
    window = await signedInWindow(basemapProgram, { ...chineseUser(mkdtempSync(join(artefacts, "no-locales-"))),
      TELLAN_TEST_BASEMAP_ORIGIN: basemap.origin });
    ({ driver, ui } = window);
  });

  after(async () => {
    await window?.close();
    await basemap?.close();
    await tiles?.close();
  });

  const sceneState = () =>
    driver.executeScript("const e = document.querySelector('.scene3d-view'); return e && e.dataset.sceneState;");

  step("opens the 3D view over a source whose attribution is Chinese", async (t) => {
    await signIn(window, "3d-lang-workspace");
    assert.equal(ui.english, false);
    await registerLoopbackSource(window, "loopback", "测试图源", tiles.template, attribution);
    await ui.click(ui.byText("三维", "3D"));
    await driver.wait(async () => ["ready", "unavailable"].includes(await sceneState()), WAIT_MS, "the 3D view stayed loading");
    if ((await sceneState()) === "unavailable") {
      webglMissing = `WebGL unavailable: ${await driver.executeScript("return document.querySelector('.scene3d-unavailable').textContent")}`;
      if (process.env.TELLAN_REQUIRE_WEBGL === "1") assert.fail(webglMissing);
      return t.skip(webglMissing);
    }
    const select = await located(driver, By.css("select[aria-label='影像源']"));
    await (await select.findElement(By.xpath(".//option[normalize-space(.)='测试图源']"))).click();
    await driver.wait(async () => (await tiles.served()) >= 4, WAIT_MS, "the globe asked for no source tiles");
  });

  step("the credit's link and the box of attributions it opens are drawn in the page's Chinese face", async (t) => {
    if (webglMissing) return t.skip(webglMissing);
    const link = await located(driver, By.css(".scene3d-canvas .cesium-credit-expand-link"));
    assert.equal(await link.getText(), "数据来源");
    await link.click();
    const listed = By.xpath(`//*[contains(@class,'cesium-credit-lightbox')]//li[contains(., ${JSON.stringify(attribution)})]`);
    await located(driver, listed);
    assert.deepEqual(await facesWithoutChinese(driver, ".scene3d-view"), []);
    // The face's files for these characters were loaded: the page drew them in it.
    await driver.wait(async () => (await undrawnInFace(driver, `数据来源${attribution}`)) === "", WAIT_MS,
      async () => `drawn without the page's face: ${await undrawnInFace(driver, `数据来源${attribution}`)}`);
    await screenshot(driver, "3d-lang-credits");
  });
});

// The texts the page's canvases draw, with the font each is drawn in, recorded from the moment
// this runs (the map draws its labels on canvases in the system's faces).
const recordCanvasText = (driver) =>
  driver.executeScript(`
    if (window.__canvasText) return;
    window.__canvasText = [];
    for (const kind of [window.CanvasRenderingContext2D, window.OffscreenCanvasRenderingContext2D].filter(Boolean))
      for (const name of ["fillText", "strokeText"]) {
        const draw = kind.prototype[name];
        kind.prototype[name] = function (text, ...rest) {
          window.__canvasText.push({ font: this.font, text: String(text) });
          return draw.call(this, text, ...rest);
        };
      }`);

// The pixels each of `texts` draws alone on a canvas in `font`: a character no face has is
// drawn as the same empty box as any other such.
const drawnPixels = (driver, font, texts) =>
  driver.executeScript(`
    const [font, texts] = arguments;
    const canvas = document.createElement("canvas");
    canvas.width = 48;
    canvas.height = 32;
    const context = canvas.getContext("2d", { willReadFrequently: true });
    return texts.map((text) => {
      context.clearRect(0, 0, canvas.width, canvas.height);
      context.font = font;
      context.textBaseline = "middle";
      context.fillText(text, 4, 16);
      const { data } = context.getImageData(0, 0, canvas.width, canvas.height);
      return Array.from(data.filter((_, i) => i % 4 === 3)).join(",");
    });`, font, texts);

describe("a Chinese user whose basemap is lost: the map's degree labels, drawn on its canvas in a system face, draw Chinese in glyphs, not boxes, where the system has no Chinese face, in a data folder another account restored too", {
  skip: !basemapProgram && "TELLAN_DESKTOP_BASEMAP_PROGRAM is not set",
}, () => {
  const step = scenarioSteps();
  let basemap;
  let window;
  let driver;
  let ui;
  let labels = [];

  before(async () => {
    basemap = await tileServer([236, 226, 200]);
    await basemap.refuse(503);
    window = await signedInWindow(basemapProgram, { ...chineseUser(mkdtempSync(join(artefacts, "no-locales-"))),
      TELLAN_TEST_BASEMAP_ORIGIN: basemap.origin });
    ({ driver, ui } = window);
  });

  after(async () => {
    await window?.close();
    await basemap?.close();
  });

  step("signs in to a map whose basemap does not load: the degree lines and their labels stand in for it", async () => {
    await recordCanvasText(driver);
    await signIn(window, "lang-20-workspace");
    assert.equal(ui.english, false);
    await located(driver, By.css("[data-notice=basemap]"));
    await driver.wait(async () => {
      labels = (await driver.executeScript("return window.__canvasText")).filter(({ text }) => text.includes("°"));
      return labels.length > 0;
    }, WAIT_MS, "the map drew no degree labels");
    await screenshot(driver, "lang-21-degree-labels");
  });

  // The labels' fonts draw Chinese characters each in its own glyph.
  const labelsDrawChinese = async () => {
    const fonts = [...new Set(labels.map(({ font }) => font))];
    // The labels' own Chinese where they have some, else the words Chinese maps label degrees with.
    const han = [...new Set(labels.map(({ text }) => text).join("").match(/\p{Script=Han}/gu) ?? [])];
    const characters = han.length >= 2 ? han : [..."北纬东经"];
    // Private-use characters, which no face has: the box a character without a glyph draws.
    const boxes = ["\ue000", "\ue001"];
    for (const font of fonts) {
      const [box, otherBox, ...drawn] = await drawnPixels(driver, font, [...boxes, ...characters]);
      assert.equal(box, otherBox, `${font}: two characters without a glyph draw unlike`);
      const asBoxes = characters.filter((_, i) => drawn[i] === box);
      assert.deepEqual(asBoxes, [], `${font} draws ${asBoxes.join("")} as boxes; the web process draws with ${
        mappedFrom(webProcess(window), join(window.home, "data", "fonts")).length} of the program's fonts`);
      assert.equal(new Set(drawn).size, characters.length, `${font}: ${characters.join("")} do not each draw a glyph of their own`);
    }
  };

  step("the labels' font draws Chinese characters each in its own glyph", labelsDrawChinese);

  step("a data folder whose font cache folder the user cannot write, as another account that restored it leaves it: the next start draws the labels' Chinese in glyphs still, and leaves that folder as it was", async () => {
    const data = join(window.home, "data");
    const cache = join(data, "fonts-cache");
    rmSync(cache, { recursive: true });
    mkdirSync(cache, { mode: 0o500 });
    ({ driver, ui } = await window.restart());
    await startupGone(driver);
    await located(driver, By.css("[data-notice=basemap]"));
    await screenshot(driver, "lang-22-degree-labels-restored-data");
    await labelsDrawChinese();
    assert.deepEqual(readdirSync(cache), []);
    assert.equal(statSync(cache).mode & 0o777, 0o500);
    // The faces' cache went into a folder of the program's own in the data folder.
    const own = join(data, `fonts-cache-${process.geteuid()}`);
    assert.ok(readdirSync(own).some((name) => /\.cache-\d+$/.test(name)), `no font cache in ${own}: ${readdirSync(own)}`);
  });
});
