// The program's side of the agent tools bench, in the real window: a test page of it runs a
// first turn (the conversation's host and thread start), then the measured turn, whose gateway
// fixture asks for `calls` plans_get calls with distinct arguments and then answers "done";
// the page answers each tool event through codex_command as it arrives, with the same canned
// result the bare client gives. The conversation is bound to `workspace` (outside any
// repository). Prints "turn_ms calls window_p50 window_p99 answer_p50 answer_p99 cpu_ms
// peak_rss_mib" as its last line, the last two over the program's processes: the window's, the
// background runtime's and what they started (Codex among them), not the driver, display or
// fixture.
// Usage: node window_side.mjs <workspace> <calls>, with TELLAN_BENCH_PROGRAM,
// TELLAN_SERVICE_FIXTURE and TELLAN_BENCH_HOME_ROOT set.
import { randomUUID } from "node:crypto";
import { mkdirSync, readFileSync } from "node:fs";
import { join } from "node:path";
import { benchWindow, By, memoryOf, PAGE_SETTLE, pidsBelow, until } from "../frontend/bench_window.mjs";

const [workspace, callsText] = process.argv.slice(2);
const CALLS = Number(callsText);
// The program's conversation, the same id the bench's other runs use.
const CONVERSATION = "3b9d6c1e-8f2a-4d5b-b7e0-1a2c3d4e5f60";
const WAIT_MS = 120_000;

// In the page: `invoke(command, args)` answers through the program's bridge; `turn(runId,
// input)` runs a codex_turn on a channel, answering every tool event through codex_command,
// and gives the turn's time (from the call to its result), its result and each call's window
// part (the event's stamp to the page holding it, ms) and answer part (codex_command's return).
const PAGE = `
  const done = arguments[arguments.length - 1];
  const ipc = window.__TELLAN_IPC__;
  const turn = (runId, conversationId, input) => {
    const windowMs = [];
    const answerMs = [];
    const answers = [];
    const channel = new ipc.Channel();
    channel.onmessage = (event) => {
      if (event?.type !== "tool") return;
      windowMs.push(Date.now() - event.emittedAt);
      const asked = performance.now();
      answers.push(ipc.invoke("codex_command", {
        runId,
        command: { type: "response", requestId: event.requestId, value: { result: { plan: event.arguments?.planId } } },
      }).then(() => answerMs.push(performance.now() - asked)));
    };
    const start = performance.now();
    return ipc.invoke("codex_turn", { runId, conversationId, input, history: [], events: channel })
      .then(async (result) => {
        const ms = performance.now() - start;
        await Promise.all(answers);
        return { ms, result, windowMs, answerMs };
      });
  };
  ${PAGE_SETTLE}
  const settled = () => new Promise((resolve) => settle(resolve));`;

const inPage = (script, ...args) =>
  driver.executeAsyncScript(`${PAGE}\n(${script})(...Array.from(arguments).slice(0, -1)).then(done, (e) => done({ error: JSON.stringify(e) ?? String(e) }));`, ...args);

const percentile = (values, p) => {
  const sorted = [...values].sort((a, b) => a - b);
  return sorted.length ? sorted[Math.min(sorted.length - 1, Math.floor(p * sorted.length))] : 0;
};

// The program's processes: those below the driver's, and the background runtime with its own.
const programPids = () => {
  let runtime;
  try {
    runtime = JSON.parse(readFileSync(join(env.TELLAN_AGENT_DATA_DIR, "background-endpoint.json"), "utf8")).pid;
  } catch {
    // none started
  }
  return [...new Set([...pidsBelow(pid), ...(Number.isInteger(runtime) ? [runtime, ...pidsBelow(runtime)] : [])])];
};
// Their CPU time (ms), with that of the children they reaped.
const clockTick = 100;
const programCpuMs = () => {
  let ticks = 0;
  for (const p of programPids()) {
    try {
      const fields = readFileSync(`/proc/${p}/stat`, "utf8").replace(/^.*\) /s, "").split(" ");
      ticks += Number(fields[11]) + Number(fields[12]) + Number(fields[13]) + Number(fields[14]);
    } catch {
      // ended meanwhile
    }
  }
  return (ticks * 1000) / clockTick;
};
const programPeakMiB = () => Math.max(0, ...programPids().map((p) => memoryOf(p)?.hwm ?? 0)) / 1024;

mkdirSync(workspace, { recursive: true });
const { driver, gateway, env, pid, close } = await benchWindow(process.env.TELLAN_BENCH_PROGRAM, process.env.TELLAN_BENCH_HOME_ROOT);
let failed = false;
try {
  await driver.wait(until.elementLocated(By.css(".sign-in .app-primary")), 90_000);
  await driver.wait(async () => (await driver.findElements(By.id("tellan-startup-boot"))).length === 0, 90_000);
  await driver.findElement(By.css(".sign-in .app-primary")).click();
  await driver.wait(until.elementLocated(By.css(".conversation-composer textarea")), 90_000);
  await driver.manage().setTimeouts({ script: WAIT_MS });

  const bound = await inPage("(id, directory) => ipc.invoke('workspace_set', { conversationId: id, directory, permission: 'confirmEach' })",
    CONVERSATION, workspace);
  if (bound?.error) throw new Error(`workspace_set: ${bound.error}`);
  if ((await inPage("() => settled()")) > 15_000) console.error("the page did not settle within 15 s");
  // A first turn starts the conversation's host and thread, as the bare client's first turn does.
  await gateway.generation({ deltas: ["ready"] });
  const first = await inPage("(runId, id) => turn(runId, id, 'hello')", randomUUID(), CONVERSATION);
  if (first.error || first.result?.status !== "completed") throw new Error(`first turn: ${JSON.stringify(first)}`);

  await gateway.generation({ toolCalls: Array.from({ length: CALLS }, (_, i) => ({ name: "plans_get", arguments: { planId: `plan-${i}` } })) });
  await gateway.generation({ deltas: ["done"] });
  const measured = await inPage("(runId, id) => turn(runId, id, 'read the plans')", randomUUID(), CONVERSATION);
  // Only a turn that ran to its end and gave the script's last answer, every call answered, is timed.
  if (measured.error || measured.result?.status !== "completed" || measured.result?.text !== "done")
    throw new Error(`turn did not complete: ${JSON.stringify(measured).slice(0, 2000)}`);
  if (measured.answerMs.length !== CALLS || measured.windowMs.length !== CALLS)
    throw new Error(`${measured.answerMs.length} of ${CALLS} calls answered`);
  const { ms, windowMs, answerMs } = measured;
  process.stdout.write(`${ms.toFixed(1)} ${CALLS} ${percentile(windowMs, 0.5).toFixed(2)} ${percentile(windowMs, 0.99).toFixed(2)} ` +
    `${percentile(answerMs, 0.5).toFixed(2)} ${percentile(answerMs, 0.99).toFixed(2)} ` +
    `${programCpuMs().toFixed(0)} ${programPeakMiB().toFixed(0)}\n`);
} catch (error) {
  console.error(error);
  failed = true;
} finally {
  await close();
}
process.exit(failed ? 1 : 0);
