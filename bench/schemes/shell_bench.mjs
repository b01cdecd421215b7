// One GeoTIFF read with fetch from a page, the way the map reads a raster: in the real window,
// the program's own page through tellan-raster (the program with the file registered, see
// shell_raster_desktop_main.cpp); beside it a page of the same WebKitGTK (MiniBrowser) reading
// the same file from nginx on loopback, same-origin. The program's page may reach no other
// origin and its window no other page, so nginx's page is a window of its own.
// Each round reads on both, alternating which goes first: the whole file as a stream, then the
// same ranges (64 KiB to 1 MiB, a fixed seed) each into an ArrayBuffer. Both windows stay open
// over the rounds; the memory of each side's web process and server is sampled while it reads.
// Environment: TELLAN_BENCH_PROGRAM, TELLAN_SERVICE_FIXTURE, TELLAN_BENCH_RASTER (the file),
// TELLAN_BENCH_SCRATCH, TELLAN_BENCH_ROUNDS (default 5), TELLAN_BENCH_RANGES (default 400).
import { mkdirSync, readFileSync, rmSync, statSync, writeFileSync } from "node:fs";
import { basename, join } from "node:path";
import { benchWindow, fixtures, memoryOf, openWindow, pidsBelow, startNginx } from "../frontend/bench_window.mjs";

const file = process.env.TELLAN_BENCH_RASTER;
const scratch = process.env.TELLAN_BENCH_SCRATCH;
const rounds = Number(process.env.TELLAN_BENCH_ROUNDS ?? 5);
const rangeCount = Number(process.env.TELLAN_BENCH_RANGES ?? 400);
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

// In the page: the whole file through a stream reader, then each range into an ArrayBuffer;
// a sample of every 4096th byte is summed so that both sides prove they read the same bytes.
const READ = `
  const [url, ranges] = arguments;
  const done = arguments[arguments.length - 1];
  const sample = (bytes, offset) => {
    let sum = 0;
    for (let i = (4096 - (offset % 4096)) % 4096; i < bytes.length; i += 4096) sum = (sum + bytes[i]) % 1000000007;
    return sum;
  };
  (async () => {
    let t = performance.now();
    const whole = await fetch(url);
    if (whole.status !== 200) throw new Error("whole file: status " + whole.status);
    const reader = whole.body.getReader();
    let wholeBytes = 0;
    let wholeSum = 0;
    for (;;) {
      const { done: end, value } = await reader.read();
      if (end) break;
      wholeSum = (wholeSum + sample(value, wholeBytes)) % 1000000007;
      wholeBytes += value.length;
    }
    const wholeMs = performance.now() - t;
    t = performance.now();
    let rangeBytes = 0;
    let rangeSum = 0;
    for (const [a, b] of ranges) {
      const answer = await fetch(url, { headers: { Range: "bytes=" + a + "-" + b } });
      if (answer.status !== 206) throw new Error("range " + a + "-" + b + ": status " + answer.status);
      const bytes = new Uint8Array(await answer.arrayBuffer());
      if (bytes.length !== b - a + 1) throw new Error("range " + a + "-" + b + ": " + bytes.length + " bytes");
      rangeSum = (rangeSum + sample(bytes, a)) % 1000000007;
      rangeBytes += bytes.length;
    }
    return { wholeMs, wholeBytes, wholeSum, rangesMs: performance.now() - t, rangeBytes, rangeSum };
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
const nginxOrigin = nginx.origin;
const nginxWorker = () => pidsBelow(nginx.pid).map(memoryOf).find((m) => m?.comm === "nginx");

const homeRoot = join(scratch, "homes");
mkdirSync(homeRoot, { recursive: true });
const bareHome = join(scratch, "bare-home");
rmSync(bareHome, { recursive: true, force: true });
mkdirSync(bareHome, { recursive: true });

const results = { ours: [], nginx: [] };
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
  await bare.driver.get(`${nginxOrigin}/page.html`);

  const sides = {
    ours: { window: ours, url: "tellan-raster://localhost/bench", server: () => pidsBelow(ours.pid).map(memoryOf).find((m) => m?.comm.startsWith("tellan-agent")) },
    nginx: { window: bare, url: `${nginxOrigin}/${basename(file)}`, server: nginxWorker },
  };
  const webProcess = (window) => pidsBelow(window.pid).map(memoryOf).find((m) => m?.comm.startsWith("WebKitWebProces"));
  // A read of one side, with the largest resident memory of its web process and of its
  // server sampled while it runs (their lifetime peaks would hide whether memory stays flat).
  const read = async (name) => {
    const side = sides[name];
    const most = { web: 0, server: 0 };
    const [web, server] = [webProcess(side.window).pid, side.server().pid];
    const sample = () => {
      most.web = Math.max(most.web, memoryOf(web)?.rss ?? 0);
      most.server = Math.max(most.server, memoryOf(server)?.rss ?? 0);
    };
    sample();
    const sampler = setInterval(sample, 50);
    let r;
    try {
      r = await side.window.driver.executeAsyncScript(READ, side.url, ranges);
    } finally {
      clearInterval(sampler);
    }
    if (r.error) throw new Error(`${name}: ${r.error}`);
    if (r.wholeBytes !== size) throw new Error(`${name}: read ${r.wholeBytes} of ${size} bytes`);
    sample();
    return { ...r, wholeMBs: r.wholeBytes / 1e3 / r.wholeMs, rangesMBs: r.rangeBytes / 1e3 / r.rangesMs, most };
  };
  // One read of each first, unrecorded: both sides' caches and processes warm alike.
  await read("ours");
  await read("nginx");
  for (let round = 0; round < rounds; round++) {
    const order = round % 2 === 0 ? ["ours", "nginx"] : ["nginx", "ours"];
    for (const name of order) {
      const r = await read(name);
      results[name].push(r);
      console.error(`round ${round + 1} ${name}: whole ${r.wholeMBs.toFixed(0)} MB/s, ranges ${r.rangesMBs.toFixed(0)} MB/s, ` +
        `most RSS while reading: web process ${r.most.web} KiB, server ${r.most.server} KiB`);
    }
    const [o, n] = [results.ours.at(-1), results.nginx.at(-1)];
    if (o.wholeSum !== n.wholeSum || o.rangeSum !== n.rangeSum) throw new Error("the sides read different bytes");
  }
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
const mib = (kib) => kib / 1024;
const rangeMB = ranges.reduce((sum, [a, b]) => sum + b - a + 1, 0) / 1e6;
console.log(`GeoTIFF of ${(size / 2 ** 30).toFixed(2)} GiB read with fetch, ${rounds} alternating rounds: the whole file as a stream, ` +
  `then ${ranges.length} ranges of 64 KiB-1 MiB (${rangeMB.toFixed(0)} MB); median [range]`);
console.log("| side | whole file, MB/s | ranges, MB/s | web process, most RSS while reading, MiB | server, most RSS while reading, MiB |");
console.log("|---|---|---|---|---|");
for (const name of ["ours", "nginx"]) {
  const r = results[name];
  const memory = (key) => spread(r.map((x) => mib(x.most[key])), 0);
  console.log(`| ${name === "ours" ? "tellan-raster (the program)" : "nginx (its worker)"} | ${spread(r.map((x) => x.wholeMBs), 0)} | ` +
    `${spread(r.map((x) => x.rangesMBs), 0)} | ${memory("web")} | ${memory("server")} |`);
}
const ratio = (key) => results.ours.map((o, i) => o[key] / results.nginx[i][key]);
for (const [key, label] of [["wholeMBs", "whole file"], ["rangesMBs", "ranges"]]) {
  const r = ratio(key);
  console.log(`ours / nginx, ${label}, by round: ${spread(r, 2)}x; ${Math.min(...r) >= 0.8 ? "every round at least 0.8x" : "under 0.8x in a round"}`);
}
