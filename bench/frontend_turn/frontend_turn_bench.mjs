// In the real window: one agent turn of TELLAN_BENCH_DELTAS token deltas (20,000 by default),
// held open by the gateway fixture after its last delta so that its run stays live, in
// conversation A; then a second, empty conversation B is opened. Each round replays the stored
// run by codex_run_reconnect in one run of the program, every measure after a reload:
//   counting page: the page settled with B open, the run into a channel that only counts;
//   column: the page settled with B open, A opened from the conversation history (the column
//     resumes the run from its first event), timed from the click to the whole answer shown;
//   after the reload (the reload-mid-turn road): the same two timed from the page's interactive
//     mark instead, A open at the reload for the column.
// The counting and the column measures alternate their order from round to round. Gives each
// measure's median [range]: time, ratio to the counting page of the same road, longest frame
// gap, first text, CPU of the window's processes (after a reload from the reload's end, the
// page's own start included) and the web process's peak resident memory during the measure;
// then whether the settled road meets its targets.
import { readFileSync, writeFileSync } from "node:fs";
import { loadavg } from "node:os";
import { benchWindow, By, memoryOf, PAGE_SETTLE, pidsBelow, until } from "../frontend/bench_window.mjs";

const DELTAS = Number(process.env.TELLAN_BENCH_DELTAS ?? 20_000);
const ROUNDS = Number(process.env.TELLAN_BENCH_ROUNDS ?? 5);
const WAIT_MS = 600_000;

const { driver, gateway, pid, webProcessPeakKiB, close } = await benchWindow(process.env.TELLAN_BENCH_PROGRAM, process.env.TELLAN_BENCH_HOME_ROOT);

// The words of the answer: one delta each.
const pieces = Array.from({ length: DELTAS }, (_, i) => `w${i} `);
const answer = pieces.join("");

// Frames seen from now until `finished()` holds in the page (checked each frame): the time it
// took from `startedAt` (a page clock reading, or now) and the longest gap between frames after
// it. The watch itself counts as the first frame: a page that drew nothing until the end has
// one long gap, not none. `interactive` and `settle` come from the shared bench helper.
const PAGE = `
  const frames = [];
  const watch = (finished, startedAt, done) => {
    const start = startedAt ?? performance.now();
    frames.push(Math.max(start, performance.now()));
    let firstText;
    const frame = (at) => {
      frames.push(at);
      if (firstText === undefined && document.querySelector('[data-live] .conversation-text')?.textContent) firstText = at;
      if (finished()) {
        const after = frames.filter((t) => t >= start);
        let gap = 0;
        let gapAt = 0;
        for (let i = 1; i < after.length; i++)
          if (after[i] - after[i - 1] > gap) (gap = after[i] - after[i - 1]), (gapAt = after[i - 1] - start);
        done({ ms: performance.now() - start, maxGapMs: gap, gapAtMs: gapAt, firstTextMs: firstText === undefined ? null : firstText - start });
      } else requestAnimationFrame(frame);
    };
    requestAnimationFrame(frame);
  };
  ${PAGE_SETTLE}
  const shown = () => document.querySelector('[data-live] .conversation-text')?.textContent === arguments[0];
  const counting = (startedAt, done) => {
    const [, runId, conversationId, length] = arguments;
    let text = 0;
    const channel = new window.__TELLAN_IPC__.Channel();
    channel.onmessage = (event) => {
      if (event.method === "item/agentMessage/delta") text += String(event.params?.delta ?? "").length;
    };
    watch(() => text >= length, startedAt, done);
    window.__TELLAN_IPC__.invoke("codex_run_reconnect", { runId, conversationId, afterSequence: 0, events: channel })
      .catch((e) => done({ error: JSON.stringify(e) }));
  };
  const done = arguments[arguments.length - 1];`;

// CPU time (ms) of the window's processes: the program, WebKit's and the driver's.
const clockTick = 100;
const cpuMs = () => {
  let ticks = 0;
  for (const p of [pid, ...pidsBelow(pid)]) {
    try {
      const fields = readFileSync(`/proc/${p}/stat`, "utf8").replace(/^.*\) /, "").split(" ");
      ticks += Number(fields[11]) + Number(fields[12]);
    } catch {
      // ended meanwhile
    }
  }
  return (ticks * 1000) / clockTick;
};

// In the middle of its scrolling column: at an edge the column's sticky tabs may cover it.
// Found again when the page replaced the element between the lookup and the click.
const click = async (locator) => {
  for (let attempt = 1; ; ++attempt) {
    try {
      const element = await driver.wait(until.elementLocated(locator), WAIT_MS);
      await driver.executeScript("arguments[0].scrollIntoView({ block: 'center', inline: 'nearest' });", element);
      return await element.click();
    } catch (error) {
      if (error.name !== "StaleElementReferenceError" || attempt === 3) throw error;
    }
  }
};
const openConversation = () => driver.executeScript("return document.querySelector('.conversation')?.dataset.conversationId ?? null;");
const historyButton = (id) => By.css(`[role=dialog] .conversation-list li[data-conversation-id="${id}"] button`);
const openHistory = async () => {
  await click(By.css(".conversation-history-open"));
  await driver.wait(until.elementLocated(By.css("[role=dialog] .conversation-list")), WAIT_MS);
};
// Opens conversation `id` from the history dialog (a turn this page runs is taken over, not replayed).
const switchTo = async (id) => {
  if (process.env.TELLAN_BENCH_STEPS) console.error(`switch to ${id}`);
  await openHistory();
  await click(historyButton(id));
  await driver.wait(async () => (await openConversation()) === id, WAIT_MS, `conversation ${id} did not open`, 100);
};
const reload = async (expected) => {
  if (process.env.TELLAN_BENCH_STEPS) console.error(`reload to ${expected}`);
  await driver.navigate().refresh();
  await driver.wait(async () => (await openConversation()) === expected, WAIT_MS, `the reload did not open ${expected}`, 100);
};
// The start screen gone: it covers the page while it loads. A lookup made while the page
// replaces its document fails as stale: the next poll looks again.
const started = () =>
  driver.wait(async () => {
    try {
      return (await driver.findElements(By.id("tellan-startup-boot"))).length === 0;
    } catch (error) {
      if (error.name === "StaleElementReferenceError") return false;
      throw error;
    }
  }, WAIT_MS);
const settled = async () => {
  const ms = await driver.executeAsyncScript(`${PAGE}\nsettle(done);`, answer);
  if (ms > 15_000) console.log("  (the page did not settle within 15 s)");
};
// The web processes' peak resident memory (MiB) since `resetPeaks`: each measure's own.
const webProcesses = () => pidsBelow(pid).map(memoryOf).filter((m) => m?.comm.startsWith("WebKitWebProces"));
const resetPeaks = () => {
  for (const m of webProcesses()) {
    try {
      writeFileSync(`/proc/${m.pid}/clear_refs`, "5");
    } catch {
      // ended meanwhile
    }
  }
};
const webPeakMiB = () => Math.max(0, ...webProcesses().map((m) => m.hwm)) / 1024;
const measured = async (script, ...args) => {
  if (process.env.TELLAN_BENCH_STEPS) console.error(`measure ${args.length} ${script.slice(0, 40).trim()}`);
  resetPeaks();
  const before = cpuMs();
  const result = await driver.executeAsyncScript(`${PAGE}\n${script}`, answer, ...args);
  if (result.error) throw new Error(result.error);
  return { ...result, cpuMs: cpuMs() - before, webMiB: webPeakMiB() };
};

const load = { start: loadavg(), end: null };
try {
  await driver.wait(until.elementLocated(By.css(".sign-in .app-primary")), 90_000);
  await driver.wait(async () => (await driver.findElements(By.id("tellan-startup-boot"))).length === 0, 90_000);
  await click(By.css(".sign-in .app-primary"));
  await driver.wait(until.elementLocated(By.css(".conversation-composer textarea")), 90_000);

  await gateway.generation({ deltas: [...pieces, "end."], holdAfter: DELTAS });
  await driver.findElement(By.css(".conversation-composer textarea")).sendKeys("Replay me.");
  await click(By.css(".conversation-composer button[type=submit]"));
  const liveText = "return document.querySelector('[data-live] .conversation-text')?.textContent ?? null;";
  await driver.wait(async () => (await driver.executeScript(liveText)) === answer, WAIT_MS, "the answer was not shown live", 500);
  const [runId, a] = await driver.executeScript(
    "return [document.querySelector('li[data-role=user]').dataset.messageId.replace(/:q$/, ''), document.querySelector('.conversation').dataset.conversationId];");
  const newButton = By.xpath("//div[contains(@class, 'conversation-history')]/button[normalize-space(.)='新会话' or normalize-space(.)='New conversation']");
  await click(newButton);
  await driver.wait(async () => ![null, a].includes(await openConversation()), WAIT_MS, "no new conversation", 100);
  const b = await openConversation();

  const rows = { counting: [], column: [], countingAfterReload: [], columnAfterReload: [] };
  const countingPair = async () => {
    await reload(b);
    await settled();
    rows.counting.push(await measured("counting(undefined, done);", runId, a, answer.length));
    await reload(b);
    rows.countingAfterReload.push(await measured("interactive((at) => counting(at, done));", runId, a, answer.length));
  };
  const columnPair = async () => {
    await reload(b);
    await started();
    await openHistory();
    await settled();
    rows.column.push(await measured(`
      const start = performance.now();
      document.querySelector('[role=dialog] .conversation-list li[data-conversation-id="' + arguments[1] + '"] button').click();
      watch(shown, start, done);`, a));
    await reload(a);
    rows.columnAfterReload.push(await measured("interactive((at) => watch(shown, at, done));"));
    await started();
    await switchTo(b);
  };
  for (let round = 0; round < ROUNDS; round++) {
    if (round % 2 === 0) {
      await countingPair();
      await columnPair();
    } else {
      await columnPair();
      await countingPair();
    }
  }

  const median = (values) => {
    const sorted = [...values].sort((x, y) => x - y);
    const mid = sorted.length >> 1;
    return sorted.length % 2 ? sorted[mid] : (sorted[mid - 1] + sorted[mid]) / 2;
  };
  const stat = (values) => `${median(values).toFixed(0)} [${Math.min(...values).toFixed(0)}-${Math.max(...values).toFixed(0)}]`;
  const of = (list, field) => list.map((r) => r[field] ?? Infinity);
  const ratios = (over, under) => over.map((r, i) => r.ms / under[i].ms);
  const ratioOfMedians = (over, under) => median(of(over, "ms")) / median(of(under, "ms"));
  const ratioText = (over, under) => {
    const each = ratios(over, under);
    return `${ratioOfMedians(over, under).toFixed(2)}x (per round ${median(each).toFixed(2)} [${Math.min(...each).toFixed(2)}-${Math.max(...each).toFixed(2)}])`;
  };
  load.end = loadavg();
  console.log(`stored run of ${DELTAS} token deltas replayed by codex_run_reconnect, ${ROUNDS} alternating rounds, ` +
    `load ${load.start.map((l) => l.toFixed(1)).join(" ")} at the start, ${load.end.map((l) => l.toFixed(1)).join(" ")} at the end; median [range]`);
  console.log("| road | side | all shown, ms | ratio to counting | longest frame gap, ms (at ms) | first text, ms | CPU, ms | web process peak, MiB |");
  console.log("|---|---|---|---|---|---|---|---|");
  const row = (road, side, list, counting) =>
    console.log(`| ${road} | ${side} | ${stat(of(list, "ms"))} | ${counting ? ratioText(list, counting) : "1"} | ` +
      `${stat(of(list, "maxGapMs"))} (${stat(of(list, "gapAtMs"))}) | ${counting ? stat(of(list, "firstTextMs")) : "-"} | ` +
      `${stat(of(list, "cpuMs"))} | ${stat(of(list, "webMiB"))} |`);
  row("settled page", "counting page", rows.counting);
  row("settled page", "conversation column, from the click in the history", rows.column, rows.counting);
  row("after a reload", "counting page, from the interactive mark", rows.countingAfterReload);
  row("after a reload", "conversation column, from the interactive mark", rows.columnAfterReload, rows.countingAfterReload);
  console.log(`web process peak over the whole run ${(webProcessPeakKiB() / 1024).toFixed(0)} MiB`);
  const gaps = of(rows.column, "maxGapMs");
  console.log(`settled column: ${gaps.filter((g) => g > 100).length} of ${ROUNDS} rounds with a frame gap over 100 ms`);
  console.log(`target: conversation column within 2x the counting page, settled page: ${ratioOfMedians(rows.column, rows.counting) <= 2 ? "met" : "NOT met"}`);
  console.log(`target: no frame gap over 100 ms in the conversation column, settled page (median round): ${median(gaps) <= 100 ? "met" : "NOT met"}`);
  console.log(`after a reload (not a target): ratio ${ratioText(rows.columnAfterReload, rows.countingAfterReload)}, ` +
    `column's longest frame gap ${stat(of(rows.columnAfterReload, "maxGapMs"))} ms`);
} finally {
  await close();
}
