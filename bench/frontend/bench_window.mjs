// What the front end's benchmarks share: a home of their own whose account signs in with the
// service fixture, a keyring, WebKitWebDriver on a free port, and a session of the program.
import { spawn, spawnSync } from "node:child_process";
import { mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from "node:fs";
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

// The processes below `pid`, itself first.
function descendants(pid) {
  let children = [];
  try {
    children = readFileSync(`/proc/${pid}/task/${pid}/children`, "utf8").split(" ").filter(Boolean).map(Number);
  } catch {
    // gone meanwhile
  }
  return [pid, ...children.flatMap(descendants)];
}

// The peak resident memory (VmHWM) in KiB of the program's web processes started by `driverPid`.
function webProcessPeakKiB(driverPid) {
  let peak = 0;
  for (const pid of descendants(driverPid)) {
    try {
      if (!readFileSync(`/proc/${pid}/comm`, "utf8").startsWith("WebKitWebProces")) continue;
      const hwm = /^VmHWM:\s+(\d+) kB/m.exec(readFileSync(`/proc/${pid}/status`, "utf8"));
      if (hwm) peak = Math.max(peak, Number(hwm[1]));
    } catch {
      // gone meanwhile
    }
  }
  return peak;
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

  const port = await freePort();
  const driverProcess = spawn("WebKitWebDriver", [`--port=${port}`, "--host=127.0.0.1"], { env, stdio: "ignore" });
  const driverUrl = `http://127.0.0.1:${port}`;
  for (const start = Date.now(); ; ) {
    try {
      if ((await fetch(`${driverUrl}/status`)).ok) break;
    } catch {
      // not listening yet
    }
    if (Date.now() - start > 90_000) throw new Error("WebKitWebDriver did not start");
    await new Promise((resolve) => setTimeout(resolve, 100));
  }
  const driver = await new Builder()
    .usingServer(driverUrl)
    .withCapabilities({ browserName: "Tellan Agent", "webkitgtk:browserOptions": { binary: program, args: ["--test-automation"] } })
    .build();
  return {
    driver,
    env,
    gateway,
    webProcessPeakKiB: () => webProcessPeakKiB(driverProcess.pid),
    close: async () => {
      await driver.quit().catch(() => undefined);
      driverProcess.kill("SIGTERM");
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
