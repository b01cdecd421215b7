// One GeoTIFF read with fetch from a page, the way the map reads a raster: in the real window,
// the program's own page through tellan-raster (the program with the file registered, see
// shell_raster_desktop_main.cpp); beside it a page of the same WebKitGTK (MiniBrowser) reading
// the same file from nginx on loopback, same-origin. The program's page may reach no other
// origin and its window no other page, so nginx's page is a window of its own.
// First the range phase: rounds of the same ranges (64 KiB to 1 MiB, a fixed seed) each read
// into an ArrayBuffer, the sides taking turns 50 ranges at a time, which goes first
// alternating; each side's server, web process and network process are followed for memory
// (at the start and end of every round and the most in between) and CPU. Then, as a row of its
// own, the whole file read as a stream on each side, alternating too: its queueing would
// otherwise sit in the range phase's memory. Both windows stay open throughout.
// Environment: TELLAN_BENCH_PROGRAM, TELLAN_SERVICE_FIXTURE, TELLAN_BENCH_RASTER (the file),
// TELLAN_BENCH_SCRATCH, TELLAN_BENCH_ROUNDS (default 5), TELLAN_BENCH_RANGES (default 400).
import { mkdirSync, readFileSync, rmSync, statSync, writeFileSync } from "node:fs";
import { loadavg } from "node:os";
import { basename, join } from "node:path";
import { benchWindow, fixtures, memoryOf, openWindow, pidsBelow, startNginx } from "../frontend/bench_window.mjs";

const file = process.env.TELLAN_BENCH_RASTER;
const scratch = process.env.TELLAN_BENCH_SCRATCH;
const rounds = Number(process.env.TELLAN_BENCH_ROUNDS ?? 5);
const rangeCount = Number(process.env.TELLAN_BENCH_RANGES ?? 400);
// Ranges the sides read in turn within a round.
const SLICE = 50;
const WAIT_MS = 600_000;
const MINIBROWSER = "/usr/lib/x86_64-linux-gnu/webkit2gtk-4.1/MiniBrowser";
const size = statSync(file).size;

// The same ranges for both sides.
const ranges = [];
for (let seed = 42, i = 0; i < rangeCount; i++) {
  const next = () => (seed = (Math.imul(seed, 1103515245) + 12345) >>> 0);
  const length = 65536 + (next() % (1048576 - 65536 + 1));
  const start = Math.floor((next() / 2 ** 32) * (size - length));
  ranges.push([start, start + length - 1]);
}

// In the page; a sample of every 4096th byte is summed so that both sides prove they read the
// same bytes.
const SAMPLE = `
  const sample = (bytes, offset) => {
    let sum = 0;
    for (let i = (4096 - (offset % 4096)) % 4096; i < bytes.length; i += 4096) sum = (sum + bytes[i]) % 1000000007;
    return sum;
  };`;
// Each range into an ArrayBuffer, one after another.
const READ_RANGES = `
  const [url, ranges] = arguments;
  const done = arguments[arguments.length - 1];
  ${SAMPLE}
  (async () => {
    const t = performance.now();
    let bytesRead = 0;
    let sum = 0;
    for (const [a, b] of ranges) {
      const answer = await fetch(url, { headers: { Range: "bytes=" + a + "-" + b } });
      if (answer.status !== 206) throw new Error("range " + a + "-" + b + ": status " + answer.status);
      const bytes = new Uint8Array(await answer.arrayBuffer());
      if (bytes.length !== b - a + 1) throw new Error("range " + a + "-" + b + ": " + bytes.length + " bytes");
      sum = (sum + sample(bytes, a)) % 1000000007;
      bytesRead += bytes.length;
    }
    return { ms: performance.now() - t, bytes: bytesRead, sum };
  })().then(done, (e) => done({ error: String(e) }));`;
// The whole file through a stream reader.
const READ_WHOLE = `
  const [url] = arguments;
  const done = arguments[arguments.length - 1];
  ${SAMPLE}
  (async () => {
    const t = performance.now();
    const whole = await fetch(url);
    if (whole.status !== 200) throw new Error("whole file: status " + whole.status);
    const reader = whole.body.getReader();
    let bytesRead = 0;
    let sum = 0;
    for (;;) {
      const { done: end, value } = await reader.read();
      if (end) break;
      sum = (sum + sample(value, bytesRead)) % 1000000007;
      bytesRead += value.length;
    }
    return { ms: performance.now() - t, bytes: bytesRead, sum };
  })().then(done, (e) => done({ error: String(e) }));`;

// --- nginx's side: the file and a blank page, same-origin. ---
const site = join(scratch, "site");
rmSync(site, { recursive: true, force: true });
mkdirSync(site, { recursive: true });
writeFileSync(join(site, "page.html"), "<!doctype html><title>bench</title>");
const nginx = await startNginx(join(scratch, "nginx"), site, {
  http: "sendfile on; keepalive_requests 100000;\n  types { text/html html; image/tiff tif; }",
  server: `location = /${basename(file)} { alias ${file}; }`,
  probe: "/page.html",
});

const homeRoot = join(scratch, "homes");
mkdirSync(homeRoot, { recursive: true });
const bareHome = join(scratch, "bare-home");
rmSync(bareHome, { recursive: true, force: true });
mkdirSync(bareHome, { recursive: true });

// The processes whose memory and CPU are followed, by role.
const ROLES = ["server", "web", "network"];
const total = (byRole) => ROLES.reduce((sum, role) => sum + byRole[role], 0);
const load = { start: loadavg(), end: null };
const idle = {};
const results = { ours: { ranges: [], whole: [] }, nginx: { ranges: [], whole: [] } };
let ours;
let bare;
try {
  ours = await benchWindow(process.env.TELLAN_BENCH_PROGRAM, homeRoot, { TELLAN_BENCH_RASTER: file });
  await ours.driver.manage().setTimeouts({ script: WAIT_MS });
  // The program's page, once its start-up screen is gone.
  await ours.driver.wait(
    () => ours.driver.executeScript("return document.readyState === 'complete' && !document.getElementById('tellan-startup-boot') && location.protocol === 'tellan:';")
      .catch(() => false),
    WAIT_MS, "the program's page did not load");
  bare = await openWindow({ ...process.env, ...fixtures.homeEnvironment(bareHome) },
    { browserName: "MiniBrowser", "webkitgtk:browserOptions": { binary: MINIBROWSER, args: ["--automation"] } }, WAIT_MS);
  await bare.driver.get(`${nginx.origin}/page.html`);

  const below = (window, prefix) => pidsBelow(window.pid).map(memoryOf).filter((m) => m?.comm.startsWith(prefix));
  const only = (found, what) => {
    if (found.length !== 1) throw new Error(`${what}: ${found.length} processes`);
    return found[0].pid;
  };
  // The program starts its background runtime below it: not the process that serves the page.
  const isBackgroundRuntime = (pid) => {
    try {
      return readFileSync(`/proc/${pid}/cmdline`, "utf8").split("\0").includes("--background-runtime");
    } catch {
      return false;
    }
  };
  const processes = (window, server) => ({
    server,
    web: only(below(window, "WebKitWebProces"), "web process"),
    network: only(below(window, "WebKitNetworkPr"), "network process"),
  });
  const sides = {
    ours: { window: ours, url: "tellan-raster://localhost/bench",
      pids: processes(ours, only(below(ours, "tellan-agent").filter((m) => !isBackgroundRuntime(m.pid)), "the program")) },
    nginx: { window: bare, url: `${nginx.origin}/${basename(file)}`,
      pids: processes(bare, only(pidsBelow(nginx.pid).map(memoryOf).filter((m) => m?.comm === "nginx"), "nginx's worker")) },
  };
  const rss = (pid) => {
    const memory = memoryOf(pid);
    if (!memory) throw new Error(`process ${pid} ended`);
    return memory.rss;
  };
  // CPU seconds a process has used, all its threads.
  const TICKS = 100;
  const cpu = (pid) => {
    const fields = readFileSync(`/proc/${pid}/stat`, "utf8").replace(/^.*\) /s, "").split(" ");
    return (Number(fields[11]) + Number(fields[12])) / TICKS;
  };
  const cpuOfSide = (name) => Object.fromEntries(ROLES.map((role) => [role, cpu(sides[name].pids[role])]));
  const cpuSince = (name, start) => {
    const now = cpuOfSide(name);
    return Object.fromEntries(ROLES.map((role) => [role, now[role] - start[role]]));
  };
  // One read of a side, with the resident memory (KiB) of its processes at its start, at its
  // end and the most in between, sampled every 50 ms, and the CPU seconds they used.
  const read = async (name, script, args) => {
    const side = sides[name];
    const memory = Object.fromEntries(ROLES.map((role) => {
      const start = rss(side.pids[role]);
      return [role, { start, end: start, most: start }];
    }));
    const sample = () => {
      for (const role of ROLES) {
        memory[role].end = rss(side.pids[role]);
        memory[role].most = Math.max(memory[role].most, memory[role].end);
      }
    };
    let lost;
    const cpuStart = cpuOfSide(name);
    const sampler = setInterval(() => {
      try {
        sample();
      } catch (e) {
        lost ??= e;
      }
    }, 50);
    let r;
    try {
      r = await side.window.driver.executeAsyncScript(script, side.url, ...args);
    } finally {
      clearInterval(sampler);
    }
    if (r.error) throw new Error(`${name}: ${r.error}`);
    if (lost) throw lost;
    sample();
    return { ...r, memory, cpu: cpuSince(name, cpuStart) };
  };
  const describe = (m) => ROLES.map((role) => `${role} ${m[role].start}/${m[role].end}/${m[role].most}`).join(", ");
  // Rounds of reads, each round the same reads (one per item of `slices`) on both sides; the
  // sides take turns slice by slice, which goes first alternating, so that both read under the
  // same load from the rest of the machine. A side's round: its slices' times, bytes and CPU
  // added up, its memory from the start of its first slice to the end of its last.
  const phase = async (label, key, script, slices, bytes) => {
    for (let round = 0; round < rounds; round++) {
      const parts = { ours: [], nginx: [] };
      for (const [k, args] of slices.entries()) {
        for (const name of (round + k) % 2 === 0 ? ["ours", "nginx"] : ["nginx", "ours"]) parts[name].push(await read(name, script, args));
      }
      for (const name of ["ours", "nginx"]) {
        const p = parts[name];
        const r = {
          ms: p.reduce((sum, x) => sum + x.ms, 0),
          bytes: p.reduce((sum, x) => sum + x.bytes, 0),
          sum: p.reduce((sum, x) => (sum + x.sum) % 1000000007, 0),
          cpu: Object.fromEntries(ROLES.map((role) => [role, p.reduce((sum, x) => sum + x.cpu[role], 0)])),
          memory: Object.fromEntries(ROLES.map((role) => [role, {
            start: p[0].memory[role].start,
            end: p.at(-1).memory[role].end,
            most: Math.max(...p.map((x) => x.memory[role].most)),
          }])),
        };
        if (r.bytes !== bytes) throw new Error(`${name}, ${label}: read ${r.bytes} of ${bytes} bytes`);
        r.MBs = r.bytes / 1e3 / r.ms;
        results[name][key].push(r);
        console.error(`${label}, round ${round + 1}, ${name}: ${r.MBs.toFixed(0)} MB/s, CPU s ` +
          `${ROLES.map((role) => `${role} ${r.cpu[role].toFixed(2)}`).join(", ")}; RSS KiB start/end/most: ${describe(r.memory)}`);
      }
      if (results.ours[key].at(-1).sum !== results.nginx[key].at(-1).sum) throw new Error(`${label}: the sides read different bytes`);
    }
  };
  const rangeBytes = ranges.reduce((sum, [a, b]) => sum + b - a + 1, 0);
  // What each side's processes use with nothing to read (the program's page is the whole
  // front end, nginx's a blank page): the CPU share they take from the reads' cores.
  const IDLE_MS = 5000;
  for (const name of ["ours", "nginx"]) {
    const before = cpuOfSide(name);
    await new Promise((resolve) => setTimeout(resolve, IDLE_MS));
    idle[name] = total(cpuSince(name, before)) / (IDLE_MS / 1000);
  }
  // One range read of each first, unrecorded: both sides' caches and processes warm alike.
  for (const name of ["ours", "nginx"]) {
    const r = await read(name, READ_RANGES, [ranges]);
    console.error(`ranges, warm-up, ${name}: ${(r.bytes / 1e3 / r.ms).toFixed(0)} MB/s; RSS KiB start/end/most: ${describe(r.memory)}`);
  }
  const slices = [];
  for (let i = 0; i < ranges.length; i += SLICE) slices.push([ranges.slice(i, i + SLICE)]);
  await phase("ranges", "ranges", READ_RANGES, slices, rangeBytes);
  await phase("whole file", "whole", READ_WHOLE, [[]], size);
  load.end = loadavg();
} finally {
  await ours?.close();
  await bare?.close();
  nginx.stop();
}

const median = (values) => {
  const v = [...values].sort((a, b) => a - b);
  return v.length % 2 ? v[(v.length - 1) / 2] : (v[v.length / 2 - 1] + v[v.length / 2]) / 2;
};
const spread = (values, digits) =>
  `${median(values).toFixed(digits)} [${Math.min(...values).toFixed(digits)}-${Math.max(...values).toFixed(digits)}]`;
const mib = (kib) => (kib / 1024).toFixed(0);
const names = { ours: "tellan-raster (the program)", nginx: "nginx (its worker)" };
const ratios = (key) => results.ours[key].map((o, i) => o.MBs / results.nginx[key][i].MBs);
const rangeMB = ranges.reduce((sum, [a, b]) => sum + b - a + 1, 0) / 1e6;
const fmtLoad = (l) => l.map((x) => x.toFixed(2)).join(" ");
console.log(`GeoTIFF of ${(size / 2 ** 30).toFixed(2)} GiB read with fetch, ${rounds} alternating rounds of ${ranges.length} ranges ` +
  `of 64 KiB-1 MiB (${rangeMB.toFixed(0)} MB), then ${rounds} of the whole file; load average ${fmtLoad(load.start)} at the start, ` +
  `${fmtLoad(load.end)} at the end`);
console.log("");
console.log("Ranges: MB/s and CPU seconds per 100 MB (the side's three processes), median [range]; CPU share the side's processes take " +
  "with nothing to read; resident memory over the recorded range phase, MiB: at its start (after one warm-up read), at its end, " +
  "the most while it ran, end - start, and the lowest-highest at the ends of its rounds");
console.log("| side | ranges, MB/s | CPU s / 100 MB | idle CPU | process | start | end | most | growth | round ends |");
console.log("|---|---|---|---|---|---|---|---|---|---|");
for (const name of ["ours", "nginx"]) {
  const r = results[name].ranges;
  for (const [i, role] of ROLES.entries()) {
    const start = r[0].memory[role].start;
    const end = r.at(-1).memory[role].end;
    const most = Math.max(...r.map((x) => x.memory[role].most));
    const ends = r.map((x) => x.memory[role].end);
    const label = role === "server" ? names[name] : `its ${role} process`;
    const first = i === 0
      ? `${names[name]} | ${spread(r.map((x) => x.MBs), 0)} | ${spread(r.map((x) => (total(x.cpu) * 1e8) / x.bytes), 2)} | ${(idle[name] * 100).toFixed(0)}%`
      : " | | | ";
    console.log(`| ${first} | ${label} | ${mib(start)} | ${mib(end)} | ${mib(most)} | ${(end - start >= 0 ? "+" : "")}${mib(end - start)} | ` +
      `${mib(Math.min(...ends))}-${mib(Math.max(...ends))} |`);
  }
}
const rangeRatios = ratios("ranges");
console.log(`ours / nginx, ranges, by round: ${spread(rangeRatios, 2)}x, lowest ${Math.min(...rangeRatios).toFixed(2)}x; ` +
  `${Math.min(...rangeRatios) >= 0.8 ? "every round at least 0.8x" : "under 0.8x in a round"}`);
console.log(`target: at least 0.8x nginx in every round: ${Math.min(...rangeRatios) >= 0.8 ? "met" : "NOT met"}`);
// Flat: the later rounds end no higher than 5% over the highest end of the earlier rounds (a
// collector's sawtooth stays within its earlier peaks; growth round over round does not).
const flat = (name, role) => {
  const ends = results[name].ranges.map((x) => x.memory[role].end);
  const half = Math.floor(ends.length / 2);
  return Math.max(...ends.slice(half)) <= Math.max(...ends.slice(0, half)) * 1.05;
};
for (const role of ["server", "web"]) {
  const process = role === "server" ? "the program" : "the program's web process";
  console.log(`target: ${process}'s memory flat over the range rounds (later round ends within 5% of the earlier highest): ` +
    `${flat("ours", role) ? "met" : "NOT met"}`);
}
console.log("");
console.log("Extra row, not the range target: the whole file as one streamed answer; most resident memory while it ran, MiB, median [range]");
console.log("| side | whole file, MB/s | CPU s / 100 MB | server, most | web process, most | network process, most |");
console.log("|---|---|---|---|---|---|");
for (const name of ["ours", "nginx"]) {
  const r = results[name].whole;
  const most = (role) => spread(r.map((x) => x.memory[role].most / 1024), 0);
  console.log(`| ${names[name]} | ${spread(r.map((x) => x.MBs), 0)} | ${spread(r.map((x) => (total(x.cpu) * 1e8) / x.bytes), 2)} | ` +
    `${most("server")} | ${most("web")} | ${most("network")} |`);
}
console.log(`ours / nginx, whole file, by round: ${spread(ratios("whole"), 2)}x`);
