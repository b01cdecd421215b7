// In the real window: one agent turn of TELLAN_BENCH_DELTAS token deltas (20,000 by default),
// held open by the gateway fixture after its last delta so that its run stays live. The stored
// run is replayed by codex_run_reconnect twice, in one run of the program: into a channel that
// only counts the messages, and into the conversation column after a reload (the column
// resumes the run from its first event). Gives both times and the longest frame gap of each.
// Then, the run ended, the counting replay once more right after a reload, timed as the column
// is: the same start of the page, without the column's work.
import { benchWindow, By, until } from "../frontend/bench_window.mjs";

const DELTAS = Number(process.env.TELLAN_BENCH_DELTAS ?? 20_000);
const WAIT_MS = 600_000;

const { driver, gateway, webProcessPeakKiB, close } = await benchWindow(process.env.TELLAN_BENCH_PROGRAM, process.env.TELLAN_BENCH_HOME_ROOT);

// The words of the answer: one delta each.
const pieces = Array.from({ length: DELTAS }, (_, i) => `w${i} `);
const answer = pieces.join("");

// Frames seen from now until `finished()` holds in the page (checked each frame): the time it
// took from `startedAt` (a page clock reading, or now) and the longest gap between frames after
// it. The watch itself counts as the first frame: a page that drew nothing until the end has
// one long gap, not none.
const FRAMES = `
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
  };`;

try {
  await driver.wait(until.elementLocated(By.css(".sign-in .app-primary")), 90_000);
  await driver.wait(async () => (await driver.findElements(By.id("tellan-startup-boot"))).length === 0, 90_000);
  await driver.findElement(By.css(".sign-in .app-primary")).click();
  await driver.wait(until.elementLocated(By.css(".conversation-composer textarea")), 90_000);

  await gateway.generation({ deltas: [...pieces, "end."], holdAfter: DELTAS });
  await driver.findElement(By.css(".conversation-composer textarea")).sendKeys("Replay me.");
  await driver.findElement(By.css(".conversation-composer button[type=submit]")).click();
  const liveText = "return document.querySelector('[data-live] .conversation-text')?.textContent ?? null;";
  await driver.wait(async () => (await driver.executeScript(liveText)) === answer, WAIT_MS, "the answer was not shown live", 500);
  const [runId, conversationId] = await driver.executeScript(
    "return [document.querySelector('li[data-role=user]').dataset.messageId.replace(/:q$/, ''), document.querySelector('.conversation').dataset.conversationId];");

  // The same stored events into a channel that only counts them.
  const bare = await driver.executeAsyncScript(`${FRAMES}
    const [runId, conversationId, length] = arguments;
    const done = arguments[arguments.length - 1];
    let counted = 0;
    let text = 0;
    const channel = new window.__TELLAN_IPC__.Channel();
    channel.onmessage = (event) => {
      counted++;
      if (event.method === "item/agentMessage/delta") text += String(event.params?.delta ?? "").length;
    };
    watch(() => text >= length, undefined, (r) => done({ ...r, counted }));
    window.__TELLAN_IPC__.invoke("codex_run_reconnect", { runId, conversationId, afterSequence: 0, events: channel })
      .catch((e) => done({ error: JSON.stringify(e) }));`, runId, conversationId, answer.length);
  if (bare.error) throw new Error(`bare replay: ${bare.error}`);

  // The conversation column after a reload: from the page's interactive mark to the whole answer shown.
  await driver.navigate().refresh();
  const column = await driver.executeAsyncScript(`${FRAMES}
    const [answer] = arguments;
    const done = arguments[arguments.length - 1];
    const mark = () => performance.getEntriesByName("tellan-interactive")[0]?.startTime;
    const shown = () => document.querySelector('[data-live] .conversation-text')?.textContent === answer;
    const begin = () => (mark() === undefined ? setTimeout(begin, 5) : watch(shown, mark(), done));
    begin();`, answer);

  // The counting page again, at the same start of the page: the run has ended and its answer
  // is stored in the conversation (shown, not replayed), so the column has nothing to resume;
  // from the interactive mark the stored run goes into a channel that only counts.
  await gateway.release();
  const ended = "return document.querySelector('[data-live]') === null && document.querySelector('li[data-role=assistant]') !== null;";
  await driver.wait(async () => await driver.executeScript(ended), WAIT_MS, "the run did not end");
  await driver.navigate().refresh();
  const bareStart = await driver.executeAsyncScript(`${FRAMES}
    const [runId, conversationId, length] = arguments;
    const done = arguments[arguments.length - 1];
    const mark = () => performance.getEntriesByName("tellan-interactive")[0]?.startTime;
    const begin = () => {
      if (mark() === undefined) return setTimeout(begin, 5);
      let text = 0;
      const channel = new window.__TELLAN_IPC__.Channel();
      channel.onmessage = (event) => {
        if (event.method === "item/agentMessage/delta") text += String(event.params?.delta ?? "").length;
      };
      watch(() => text >= length, mark(), done);
      window.__TELLAN_IPC__.invoke("codex_run_reconnect", { runId, conversationId, afterSequence: 0, events: channel })
        .catch((e) => done({ error: JSON.stringify(e) }));
    };
    begin();`, runId, conversationId, answer.length);
  if (bareStart.error) throw new Error(`counting replay after the reload: ${bareStart.error}`);

  console.log(`stored run of ${bare.counted} events (${DELTAS} token deltas) replayed by codex_run_reconnect:`);
  console.log(`  counting page: ${bare.ms.toFixed(0)} ms, longest frame gap ${bare.maxGapMs.toFixed(0)} ms`);
  console.log(`  conversation column: ${column.ms.toFixed(0)} ms from interactive, longest frame gap ${column.maxGapMs.toFixed(0)} ms ` +
    `(from ${column.gapAtMs.toFixed(0)} ms; first text at ${column.firstTextMs?.toFixed(0)} ms)`);
  console.log(`  ratio ${(column.ms / bare.ms).toFixed(2)} (target <= 2), frame gap target <= 100 ms`);
  console.log(`  counting page after the same reload: ${bareStart.ms.toFixed(0)} ms from interactive, longest frame gap ` +
    `${bareStart.maxGapMs.toFixed(0)} ms (from ${bareStart.gapAtMs.toFixed(0)} ms); column/this ${(column.ms / bareStart.ms).toFixed(2)}`);
  console.log(`  web process peak ${(webProcessPeakKiB() / 1024).toFixed(0)} MiB`);
} finally {
  await close();
}
