// What the front end's benchmarks share: a home of their own whose account signs in with the
// service fixture, a keyring, WebKitWebDriver on a free port, and a session of the program.
import { spawn, spawnSync } from "node:child_process";
import { mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { createRequire } from "node:module";
import { dirname, join } from "node:path";
import { fileURLToPath } from "node:url";

const root = join(dirname(fileURLToPath(import.meta.url)), "../..");
const require = createRequire(join(root, "frontend/window-tests/package.json"));
export const { Builder, By, until } = require("selenium-webdriver");
export const fixtures = await import(join(root, "frontend/window-tests/fixtures.mjs"));

// The window of `program` in a new home below `homeRoot`; `extraEnv` reaches the program.
export async function benchWindow(program, homeRoot, extraEnv = {}) {
  const home = mkdtempSync(join(homeRoot, "tellan-frontend-bench-"));
  const gateway = await fixtures.serviceFixture(process.env.TELLAN_SERVICE_FIXTURE);
  const data = join(home, "data");
  mkdirSync(data, { recursive: true });
  writeFileSync(join(data, "agent-services.json"), JSON.stringify({ identityOrigin: gateway.origin, gatewayOrigin: gateway.origin }));
  const browser = join(home, "browser");
  writeFileSync(browser, '#!/bin/sh\nexec curl -sS -L --max-redirs 5 -o /dev/null "$1"\n', { mode: 0o755 });
  const env = {
    ...process.env,
    ...fixtures.homeEnvironment(home),
    TELLAN_AGENT_DATA_DIR: data,
    BROWSER: browser,
    ...extraEnv,
  };
  for (const name of ["XDG_CURRENT_DESKTOP", "DESKTOP_SESSION", "TELLAN_AGENT_IDENTITY_ORIGIN", "TELLAN_AGENT_GATEWAY_ORIGIN"])
    delete env[name];
  // The account's tokens go to the Secret Service: an unlocked keyring on the bench's own bus.
  spawnSync("sh", ["-c", "echo bench | gnome-keyring-daemon --unlock --replace --daemonize --components=secrets"], {
    env,
    stdio: ["ignore", "ignore", "inherit"],
  });

  const window = await openWindow(env, { browserName: "Tellan Agent", "webkitgtk:browserOptions": { binary: program, args: ["--test-automation"] } },
    90_000);
  const { driver } = window;
  return {
    driver,
    env,
    gateway,
    pid: window.pid,
    webProcessPeakKiB: () => window.peaks().web,
    close: async () => {
      await window.close();
      // One left per round would share the next rounds' cores.
      await fixtures.stopBackgroundRuntime(data);
      await gateway.close();
      // The program may still be writing its caches while it ends.
      try {
        rmSync(home, { recursive: true, force: true, maxRetries: 5 });
      } catch {
        // left for the system's temporary-file cleaning
      }
    },
  };
}

// The processes below `pid`, parents before their children.
export const pidsBelow = (pid) => fixtures.descendantsRunning(pid);

// Page code for a bench's injected script: `interactive(then)` calls `then` with the page's
// interactive mark once it is set; `settle(then)` waits for it, then for a second of frames
// none more than 50 ms apart (15 s at most), and calls `then` with the milliseconds it waited.
export const PAGE_SETTLE = `
  const mark = () => performance.getEntriesByName("tellan-interactive")[0]?.startTime;
  const interactive = (then) => (mark() === undefined ? setTimeout(() => interactive(then), 5) : then(mark()));
  const settle = (then) => interactive(() => {
    const begin = performance.now();
    let last = begin;
    let calmSince = begin;
    const frame = (at) => {
      if (at - last > 50) calmSince = at;
      last = at;
      if (at - calmSince >= 1000 || at - begin > 15000) then(at - begin);
      else requestAnimationFrame(frame);
    };
    requestAnimationFrame(frame);
  });`;

// A process's name and its resident memory now and at its peak (KiB); null once it has ended.
export function memoryOf(pid) {
  try {
    const status = readFileSync(`/proc/${pid}/status`, "utf8");
    const kib = (field) => Number(new RegExp(`${field}:\\s+(\\d+)`).exec(status)?.[1] ?? 0);
    return { pid, comm: readFileSync(`/proc/${pid}/comm`, "utf8").trim(), rss: kib("VmRSS"), hwm: kib("VmHWM") };
  } catch {
    return null;
  }
}

// The largest peak resident memory (KiB) of the WebKit processes below `pid`, by kind.
export function webkitPeaks(pid) {
  const result = { web: 0, gpu: 0 };
  for (const p of pidsBelow(pid)) {
    const memory = memoryOf(p);
    if (memory?.comm.startsWith("WebKitWebProces")) result.web = Math.max(result.web, memory.hwm);
    if (memory?.comm.startsWith("WebKitGPUProces")) result.gpu = Math.max(result.gpu, memory.hwm);
  }
  return result;
}

// WebKitWebDriver and one session of the browser `capabilities` name; closing ends the
// programs it started first. `pid` is the driver's: the browser and WebKit's processes are below it.
export async function openWindow(env, capabilities, waitMs = 120_000) {
  const port = await fixtures.freePort();
  const child = spawn("WebKitWebDriver", [`--port=${port}`, "--host=127.0.0.1"], { env, stdio: "ignore" });
  const url = `http://127.0.0.1:${port}`;
  for (const start = Date.now(); ; ) {
    try {
      if ((await fetch(`${url}/status`)).ok) break;
    } catch {
      // not listening yet
    }
    if (Date.now() - start > waitMs) throw new Error("WebKitWebDriver did not start");
    await new Promise((resolve) => setTimeout(resolve, 100));
  }
  const driver = await new Builder().usingServer(url).withCapabilities(capabilities).build();
  await driver.manage().setTimeouts({ script: waitMs });
  return {
    driver,
    pid: child.pid,
    peaks: () => webkitPeaks(child.pid),
    close: async () => {
      await driver.quit().catch(() => undefined);
      await fixtures.endProcesses(pidsBelow(child.pid));
      child.kill("SIGTERM");
    },
  };
}

// nginx on a free loopback port serving `site`, its own files in `dir`; `http` and `server` are
// more directives of those blocks. Resolves once `probe` (a path) answers.
export async function startNginx(dir, site, { http = "", server = "", probe = "/" } = {}) {
  mkdirSync(dir, { recursive: true });
  const port = await fixtures.freePort();
  writeFileSync(join(dir, "nginx.conf"), `daemon off; worker_processes 1; pid ${dir}/nginx.pid; error_log ${dir}/error.log;
events { worker_connections 1024; }
http {
  access_log off;
  client_body_temp_path ${dir}/body; proxy_temp_path ${dir}/proxy; fastcgi_temp_path ${dir}/fastcgi;
  uwsgi_temp_path ${dir}/uwsgi; scgi_temp_path ${dir}/scgi;
  ${http}
  server {
    listen 127.0.0.1:${port};
    root ${site};
    ${server}
  }
}
`);
  const child = spawn("nginx", ["-p", dir, "-c", join(dir, "nginx.conf")], { stdio: ["ignore", "ignore", "inherit"] });
  const origin = `http://127.0.0.1:${port}`;
  for (const start = Date.now(); ; ) {
    try {
      if ((await fetch(`${origin}${probe}`)).ok) break;
    } catch {
      // not listening yet
    }
    if (Date.now() - start > 10_000) throw new Error("nginx did not start");
    await new Promise((resolve) => setTimeout(resolve, 50));
  }
  return { origin, pid: child.pid, stop: () => child.kill("SIGTERM") };
}
