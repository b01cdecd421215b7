// Every view a user opens, read in Chinese and then in English: each tab of the main window with
// the forms it opens, the account menu and its dialogs, the conversation's menu and its dialogs,
// the tasks panel with every section and planner, the map and the 3D view, and a conversation
// with a tool line. A Latin word on the Chinese page outside the names of LATIN_NAMES, or Chinese
// on the English page, is listed with where it was read.
import { after, before, it } from "node:test";
import assert from "node:assert/strict";
import { By, Key } from "selenium-webdriver";
import { tileServer } from "./fixtures.mjs";
import { basemapProgram, chooseWindowLanguage, codexCannotRun, countOf, describe, lastAnswer, located, registerLoopbackSource, scenarioSteps,
  screenshot, signedInWindow, signIn, toolOutputs, WAIT_MS } from "./harness.mjs";
import { pageTexts, strayTexts } from "./page-language.mjs";

// What the page shows that is not its own text: the user's and the model's words, the account's
// name, what a provider wrote (a source's attribution, the map's and the globe's credits), data
// and code (JSON, a skill's file, an id), and what the page marks as not to be translated (a
// name, an address, a path).
const NOT_PAGE_TEXT = [
  ".conversation-text",
  ".account-menu-button",
  ".account-menu-email",
  "[data-attribution]",
  ".ol-attribution li",
  ".cesium-credit-textContainer",
  ".cesium-credit-lightbox li",
  ".map-pointer-position",
  "pre",
  "code",
  "[translate=no]",
];

// The texts drawn on the page's canvases (the map's grid labels), recorded from the moment this
// is run: the map draws its labels with fillText and strokeText.
const RECORD_DRAWN_TEXTS = `
  if (!window.__walkDrawn) {
    window.__walkDrawn = new Set();
    for (const name of ["fillText", "strokeText"]) {
      const drawn = CanvasRenderingContext2D.prototype[name];
      CanvasRenderingContext2D.prototype[name] = function (text, ...rest) {
        window.__walkDrawn.add(String(text));
        return drawn.call(this, text, ...rest);
      };
    }
  }
  window.__walkDrawn.clear();`;

describe("signed in: every view, dialog and form read in Chinese and in English", {
  skip: !basemapProgram && "TELLAN_DESKTOP_BASEMAP_PROGRAM is not set",
}, () => {
  const step = scenarioSteps();
  let basemap;
  let tiles;
  let window;
  let driver;
  let ui;
  let prepared = false;
  // What the walk typed: the user's own names, not the page's text.
  const typed = ["walk-tiles", "Walk tiles", "© Loopback fixture", "CC0-1.0", "walk-connector"];

  before(async () => {
    // No basemap: the map shows its degree grid, whose labels are read too.
    basemap = await tileServer([236, 226, 200]);
    await basemap.refuse(503);
    tiles = await tileServer([32, 150, 220]);
    window = await signedInWindow(basemapProgram, { TELLAN_TEST_BASEMAP_ORIGIN: basemap.origin });
    ({ driver, ui } = window);
  });

  after(async () => {
    await window?.close();
    await basemap?.close();
    await tiles?.close();
  });

  const pause = (ms) => driver.executeAsyncScript(`const done = arguments[arguments.length - 1]; setTimeout(done, ${ms});`);
  const nav = () => driver.findElements(By.css(".workspace-nav .workspace-nav-item"));
  const openView = async (index) => {
    await (await nav())[index].click();
    await driver.wait(async () => (await driver.executeScript(
      `return document.querySelectorAll(".workspace-nav .workspace-nav-item")[${index}].getAttribute("aria-current");`)) === "page", WAIT_MS);
  };
  const conversationView = () => openView(0);
  const dialogsOpen = () => countOf(driver, By.css(".app-dialog[role=dialog]"));
  // Closed as a user closes a dialog: Escape, until none is left.
  const closeDialogs = async () => {
    for (let i = 0; i < 3 && (await dialogsOpen()) > 0; i++) await driver.actions().sendKeys(Key.ESCAPE).perform();
    assert.equal(await dialogsOpen(), 0, "a dialog stayed open");
  };
  // Opens every closed section within the elements the selector names, as a user clicks its title.
  const openSections = async (within) => {
    for (let round = 0; round < 3; round++) {
      const closed = await driver.findElements(By.css(`${within} details:not([open]):not(.conversation-actions) > summary`));
      if (!closed.length) return;
      for (const summary of closed) {
        await driver.executeScript("arguments[0].scrollIntoView({ block: 'center' });", summary);
        await summary.click().catch(() => undefined);
      }
    }
  };

  // The walk of one language: what offends, by place.
  const walk = async (language) => {
    const found = [];
    // Each offending text once, at the first place it was read.
    const seen = new Set();
    let shots = 0;
    const read = async (place) => {
      // Steady: read again until two reads agree, so that a view still loading is not judged.
      let before = null;
      let now = await pageTexts(driver, { skip: NOT_PAGE_TEXT, typed });
      for (let i = 0; i < 20 && JSON.stringify(now) !== JSON.stringify(before); i++) {
        await pause(250);
        before = now;
        now = await pageTexts(driver, { skip: NOT_PAGE_TEXT, typed });
      }
      const drawn = (await driver.executeScript("return [...(window.__walkDrawn ?? [])];")).map((text) => ({ text, where: "map canvas" }));
      for (const stray of strayTexts([...now, ...drawn], language)) {
        if (seen.has(`${stray.where}\u0000${stray.text}`)) continue;
        seen.add(`${stray.where}\u0000${stray.text}`);
        found.push({ place, ...stray });
      }
      await screenshot(driver, `w-${language}-${String(++shots).padStart(2, "0")}-${place.replace(/[^\w]+/g, "-").toLowerCase()}`);
    };
    // Each tab of a tab list in turn.
    const readTabs = async (tablist, place) => {
      const count = await countOf(driver, By.css(`${tablist} [role=tab]`));
      for (let i = 0; i < count; i++) {
        await (await driver.findElements(By.css(`${tablist} [role=tab]`)))[i].click();
        await read(`${place}, tab ${i + 1}`);
      }
    };
    const clickText = (zh, en, within = "") => ui.click(By.xpath(`${within}//button[normalize-space(.)=${JSON.stringify(ui.text(zh, en))}]`));

    await chooseWindowLanguage(window, language);
    await driver.executeScript(RECORD_DRAWN_TEXTS);
    // The map draws again at another zoom: its labels in the page's language.
    await ui.click(By.css(".ol-zoom-in"));
    await ui.click(By.css(".ol-zoom-out"));

    // The main window's tabs, each with its sections open.
    const views = (await nav()).length;
    assert.ok(views >= 7, `${views} views`);
    for (let i = 0; i < views; i++) {
      await openView(i);
      await openSections(".workspace-view");
      await read(`view ${i + 1}`);
    }

    // The imagery sources: the form of a new one, a preset's, the saved one's, the source creator.
    await openView(2);
    await ui.click(By.css(".sources-view > .panel-actions button"));
    await read("new imagery source form");
    await clickText("取消", "Cancel", "//*[contains(@class,'sources-view')]");
    await ui.click(By.css("[data-preset-id] button"));
    await read("preset form");
    await clickText("取消", "Cancel", "//*[contains(@class,'sources-view')]");
    await ui.click(By.xpath(`//li[@data-source-id='walk-tiles']//button[normalize-space(.)=${JSON.stringify(ui.text("编辑", "Edit"))}]`));
    await read("saved imagery source form");
    await clickText("取消", "Cancel", "//*[contains(@class,'sources-view')]");
    await ui.click(By.css(".source-creator .panel-actions button"));
    await located(driver, By.css(".source-creator select"));
    await read("source creator");

    // The models: a channel's editor.
    await openView(4);
    await clickText("添加渠道", "Add a channel");
    await read("channel editor");
    await clickText("取消", "Cancel");

    // Skills and connectors: the connector the walk added and its sign-in.
    await openView(5);
    await ui.click(By.xpath(`//li[@data-connector-id][.//strong[normalize-space(.)='walk-connector']]//button[normalize-space(.)=${
      JSON.stringify(ui.text("浏览器授权", "Browser sign-in"))}]`));
    await read("connector sign-in");

    // Memory: a new memory's form.
    await openView(1);
    await clickText("新建记忆", "New memory");
    await read("new memory form");
    await clickText("取消", "Cancel", "//*[contains(@class,'memory-view')]");

    // The data connections: each kind's form, and the 3D data connections' dialog with its form.
    await openView(3);
    const add = `//*[contains(@class,'connections-view')]//button[normalize-space(.)=${JSON.stringify(ui.text("添加连接", "Add a connection"))}]`;
    // The three kinds (SQL, PostgreSQL, online services) list their connections each in its own time.
    await driver.wait(async () => (await countOf(driver, By.xpath(add))) === 3, WAIT_MS, "a kind of connection offers no form");
    const addButtons = await countOf(driver, By.xpath(add));
    for (let i = 0; i < addButtons; i++) {
      await ui.click(By.xpath(`(${add})[${i + 1}]`));
      await read(`connection form ${i + 1}`);
      await clickText("取消", "Cancel", "//*[contains(@class,'connections-view')]");
    }
    await ui.click(By.css(".connections-view > .panel-actions button"));
    await located(driver, By.css("[role=dialog]"));
    await clickText("添加连接", "Add a connection", "//*[@role='dialog']");
    await read("3D data connection form");
    await closeDialogs();

    // The conversation with its tasks panel: every section open, each kind of data download,
    // the schedule's form.
    await conversationView();
    await openSections(".workspace-tasks");
    await read("tasks panel");
    await readTabs(".data-kinds", "data downloads");
    await clickText("新建定时任务", "New schedule", "//*[contains(@class,'workspace-tasks')]");
    await read("new schedule form");
    await clickText("取消", "Cancel", "//form[contains(@class,'schedule-create')]");

    // The conversation's tool lines, opened.
    for (const line of await driver.findElements(By.css("[data-testid=tool-line] details:not([open]) > summary"))) await line.click();
    if (await countOf(driver, By.css("[data-testid=tool-line]"))) await read("tool lines");

    // The conversation's menu and each dialog it opens; a new conversation, a fork and an
    // export are not made.
    await ui.click(By.css("details.conversation-actions > summary"));
    await read("conversation menu");
    const left = [ui.text("新会话", "New conversation"), ui.text("分叉", "Fork"), ui.text("导出…", "Export…")];
    const entries = await driver.executeScript("return [...document.querySelectorAll('.conversation-actions-menu button')].map((b) => b.textContent.trim());");
    for (const entry of [...new Set(entries)].filter((text) => !left.includes(text))) {
      if (!(await driver.executeScript("return document.querySelector('details.conversation-actions').open;")))
        await ui.click(By.css("details.conversation-actions > summary"));
      await ui.click(By.xpath(`//*[contains(@class,'conversation-actions-menu')]//button[normalize-space(.)=${JSON.stringify(entry)}]`));
      await located(driver, By.css(".app-dialog[role=dialog]"));
      await openSections(".app-dialog");
      await read(`conversation menu: ${entry}`);
      await closeDialogs();
    }

    // The account menu and each dialog it opens, but signing out.
    await ui.click(By.css(".account-menu-button"));
    await read("account menu");
    const items = await driver.executeScript("return [...document.querySelectorAll('.account-menu-panel [role=menuitem]')].map((b) => b.textContent.trim());");
    for (const item of items.filter((text) => text !== ui.text("退出登录", "Sign out"))) {
      if (!(await countOf(driver, By.css(".account-menu-panel")))) await ui.click(By.css(".account-menu-button"));
      await ui.click(By.xpath(`//*[contains(@class,'account-menu-panel')]//button[normalize-space(.)=${JSON.stringify(item)}]`));
      await located(driver, By.css(".app-dialog[role=dialog]"));
      await openSections(".app-dialog");
      await read(`account menu: ${item}`);
      await readTabs(".app-dialog [role=tablist]", `account menu: ${item}`);
      await closeDialogs();
    }
    if (await countOf(driver, By.css(".account-menu-panel"))) await ui.click(By.css(".account-menu-button"));

    // The 3D view, with its credits' box open where the globe starts.
    await ui.click(By.css(".map-toolbar button"));
    await driver.wait(async () => !["loading", null].includes(await driver.executeScript(
      "return document.querySelector('.scene3d-view')?.dataset.sceneState ?? null;")), WAIT_MS, "the 3D view stayed loading");
    if ((await driver.executeScript("return document.querySelector('.scene3d-view').dataset.sceneState;")) === "ready")
      await driver.executeScript("document.querySelector('.cesium-credit-expand-link')?.click();");
    await read("3D view");
    await driver.actions().sendKeys(Key.ESCAPE).perform();
    await ui.click(By.css(".map-toolbar button"));
    return found;
  };

  step("signs in and shows the workspace", () => signIn(window, "w-workspace"));

  step("saves what the views show: an imagery source, an area, a connector and a turn with a tool line", async (t) => {
    await registerLoopbackSource(window, "walk-tiles", "Walk tiles", tiles.template);
    await ui.click(By.xpath("(//nav[contains(@class,'workspace-nav')]//button)[6]"));
    await ui.fill(ui.input("名称", "Name"), "walk-connector");
    await ui.fill(ui.input("服务网址", "Server address"), `${tiles.origin}/mcp`);
    await ui.click(ui.byText("添加在线 MCP", "Add online MCP"));
    await located(driver, By.xpath("//li[@data-connector-id][.//strong[normalize-space(.)='walk-connector']]"));
    await ui.click(By.xpath("(//nav[contains(@class,'workspace-nav')]//button)[1]"));
    await ui.click(ui.byText("矩形", "Rectangle"));
    const map = await located(driver, By.css("[data-testid=map]"));
    await driver.actions({ async: true })
      .move({ origin: map, x: -60, y: -40 }).press().release()
      .move({ origin: map, x: 60, y: 40, duration: 400 }).press().release()
      .perform();
    await located(driver, By.css("[data-testid=area-bounds]"));
    prepared = true;
    const cannot = codexCannotRun();
    if (cannot) return t.diagnostic(`no turn: ${cannot}`);
    // A tool the model calls that the program refuses: its line, and its answer opened.
    await window.identity.generation({ toolCalls: [{ name: "data_download_get", arguments: { taskId: "walk-missing" } }] });
    await window.identity.generation({ deltas: ["Done."] });
    await ui.fill(By.css(".conversation-composer textarea"), "walk");
    await ui.click(ui.byText("发送", "Send"));
    await driver.wait(async () => (await lastAnswer(driver))?.text === "Done.", WAIT_MS, "the turn did not end");
    // The agent was told the program's message and what to do, in words written for it; the
    // user who opens the call reads the page's text for it, not those.
    const told = JSON.parse((await toolOutputs(window.identity)).at(-1));
    const forTheAgent = [told.message, told.next, told.executionBlocker?.instruction].filter((text) => typeof text === "string");
    assert.ok(forTheAgent.length > 0, JSON.stringify(told));
    await ui.click(By.css("[data-testid=tool-line] details > summary"));
    const opened = await (await located(driver, By.css("[data-testid=tool-line] details[open]"))).getText();
    assert.deepEqual(forTheAgent.filter((text) => opened.includes(text)), []);
    assert.match(opened, /\(DATA_TASK_NOT_FOUND\)/);
    await ui.click(By.css("[data-testid=tool-line] details > summary"));
  });

  for (const language of ["zh-CN", "en"]) {
    it(`reads every view, dialog and form in ${language === "en" ? "English" : "Chinese"}`, async (t) => {
      if (!prepared) return t.skip("the views were not prepared");
      const found = await walk(language);
      assert.deepEqual(found.map(({ place, where, text, words }) => `${place} · ${where}: "${text}" (${words.join(", ")})`), []);
    });
  }
});
