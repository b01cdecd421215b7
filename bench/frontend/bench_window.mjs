// What the front end's benchmarks share: a home of their own whose account signs in with the
// service fixture, a keyring, WebKitWebDriver on a free port, and a session of the program.
import { spawn, spawnSync } from "node:child_process";
import { mkdirSync, mkdtempSync, readFileSync, readdirSync, rmSync, writeFileSync } from "node:fs";
import { createRequire } from "node:module";
import { createServer as createNetServer } from "node:net";
import { dirname, join } from "node:path";
import { fileURLToPath } from "node:url";

const root = join(dirname(fileURLToPath(import.meta.url)), "../..");
const require = createRequire(join(root, "frontend/window-tests/package.json"));
export const { Builder, By, until } = require("selenium-webdriver");
export const fixtures = await import(join(root, "frontend/window-tests/fixtures.mjs"));

function freePort() {
  return new Promise((resolve) => {
    const server = createNetServer();
    server.listen(0, "127.0.0.1", () => {
      const { port } = server.address();
      server.close(() => resolve(port));
    });
  });
}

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

// The processes below `pid`, children first.
export function pidsBelow(pid) {
  const children = new Map();
  for (const name of readdirSync("/proc")) {
    if (!/^\d+$/.test(name)) continue;
    try {
      const stat = readFileSync(`/proc/${name}/stat`, "utf8");
      const parent = Number(stat.slice(stat.lastIndexOf(")") + 2).split(" ")[1]);
      if (!children.has(parent)) children.set(parent, []);
      children.get(parent).push(Number(name));
    } catch {
      // ended meanwhile
    }
  }
  const found = [];
  const walk = (p) => {
    for (const child of children.get(p) ?? []) {
      found.push(child);
      walk(child);
    }
  };
  walk(pid);
  return found;
}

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

const running = (pid) => {
  try {
    return !/^\d+ \(.*\) Z/s.test(readFileSync(`/proc/${pid}/stat`, "utf8"));
  } catch {
    return false;
  }
};

// WebKitWebDriver and one session of the browser `capabilities` name; closing ends the
// programs it started first. `pid` is the driver's: the browser and WebKit's processes are below it.
export async function openWindow(env, capabilities, waitMs = 120_000) {
  const port = await freePort();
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
      const started = pidsBelow(child.pid);
      for (const pid of started) {
        try {
          process.kill(pid, "SIGTERM");
        } catch {
          // ended meanwhile
        }
      }
      for (let i = 0; i < 100 && started.some(running); i++) await new Promise((resolve) => setTimeout(resolve, 100));
      child.kill("SIGTERM");
    },
  };
}
