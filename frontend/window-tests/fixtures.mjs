// Loopback services for the window scenarios, each a program of the build on the programs' own
// server layer: the identity service, gateway and AI channel provider the program signs in with
// and asks, an XYZ tile server of one solid colour, the raster downloads' image service, the
// vector downloads' tile server, the 3D Tiles, Cesium ion and terrain stand-ins, a WFS and the
// county document of the network test; and a real tinyproxy in front of it.
import { spawn } from "node:child_process";
import { existsSync, readFileSync, readdirSync, writeFileSync } from "node:fs";
import { connect, createServer as createNetServer } from "node:net";
import { join } from "node:path";

const windowFixture = process.env.TELLAN_WINDOW_FIXTURE;

// The variables that make `home` a program's whole home.
export function homeEnvironment(home) {
  return {
    HOME: home,
    XDG_CONFIG_HOME: join(home, ".config"),
    XDG_DATA_HOME: join(home, ".local/share"),
    XDG_CACHE_HOME: join(home, ".cache"),
    XDG_STATE_HOME: join(home, ".local/state"),
    XDG_RUNTIME_DIR: home,
    // No shader cache written into the home while it is being removed.
    MESA_SHADER_CACHE_DISABLE: "true",
  };
}

// Tiles at /{z}/{x}/{y}.png, counting what it was asked for and served. While held, tiles
// wait until released one at a time or opened; a refusing server answers every tile with that
// status. Every call answers with what the fixture saw at that moment.
export async function tileServer(colour) {
  const fixture = await fixtureProgram(windowFixture, ["--tiles", colour.join(",")], "the tile server fixture");
  const counts = () => fixture.ask("counts");
  return {
    origin: fixture.ready.origin,
    template: fixture.ready.template,
    served: async () => (await counts()).served,
    requested: async () => (await counts()).requested,
    waiting: async () => (await counts()).waiting,
    hold: () => fixture.ask("hold"),
    refuse: (status) => fixture.ask(`refuse ${status}`),
    releaseOne: async () => (await fixture.ask("release")).released,
    open: () => fixture.ask("open"),
    close: fixture.close,
  };
}

// Lines of a child's standard output, as they come.
function lines(child, onLine) {
  let rest = "";
  child.stdout.setEncoding("utf8");
  child.stdout.on("data", (chunk) => {
    rest += chunk;
    for (let end; (end = rest.indexOf("\n")) >= 0; rest = rest.slice(end + 1)) onLine(rest.slice(0, end));
  });
}

function exited(child) {
  return child.exitCode !== null || child.signalCode !== null
    ? Promise.resolve()
    : new Promise((resolve) => child.once("exit", resolve));
}

// A fixture program that prints one JSON line when it listens, then answers each line written
// to it with one JSON line, in order.
async function fixtureProgram(program, args, name) {
  if (!program) throw new Error(`${name} is not built (TELLAN_WINDOW_FIXTURE is not set)`);
  const child = spawn(program, args, { stdio: ["pipe", "pipe", "inherit"] });
  const waiting = [];
  const ready = new Promise((resolve, reject) => {
    child.once("error", reject);
    child.once("exit", (code) => reject(new Error(`${name} ended (${code})`)));
    waiting.push(resolve);
  });
  lines(child, (line) => waiting.shift()?.(JSON.parse(line)));
  const first = await ready;
  let queue = Promise.resolve();
  const ask = (line) => {
    const answered = queue.then(() => new Promise((resolve) => {
      waiting.push(resolve);
      child.stdin.write(`${line}\n`);
    }));
    queue = answered.catch(() => undefined);
    return answered;
  };
  return {
    ready: first,
    ask,
    close: async () => {
      child.stdin.end();
      await exited(child);
    },
  };
}

// The identity service, the gateway and an AI channel's provider (`/v1/models`, `/v1/responses`)
// on one origin: the program of the build that TELLAN_SERVICE_FIXTURE names, asked over its
// standard input. `generation(script)` and `response(script)` queue what the model answers
// next (a string "$prev" or "$prev.<path>" in it stands for that part of the last tool output
// the model's request carries, filled in when the model asks); `release()` lets a held
// generation go on; `clear()` drops the generations still queued and lets held ones go on; `outputs()` gives the tool outputs the model's last request carried,
// [{callId, tool, output}], each output read as JSON where it is JSON. `hold(methodPath)` keeps
// the requests of a path waiting, unanswered but counted, until `open(methodPath)`.
export async function serviceFixture(program, { userId = "window-user" } = {}) {
  const fixture = await fixtureProgram(program, ["--user", userId], "the service fixture");
  const { origin } = fixture.ready;
  const ask = fixture.ask;
  return {
    origin,
    baseUrl: `${origin}/v1`,
    generation: (script) => ask(`generation ${JSON.stringify(script)}`),
    response: (script) => ask(`response ${JSON.stringify(script)}`),
    release: () => ask("release"),
    clear: () => ask("clear"),
    outputs: () => ask("outputs"),
    count: (methodPath) => ask(`count ${methodPath}`),
    bodies: (methodPath) => ask(`bodies ${methodPath}`),
    keys: () => ask("keys"),
    answer: (methodPath, value) => ask(`answer ${methodPath} ${JSON.stringify(value)}`),
    hold: (methodPath) => ask(`hold ${methodPath}`),
    open: (methodPath) => ask(`open ${methodPath}`),
    // A file's answer: {type, headers: {name: value}, body}.
    answerFile: (methodPath, file) => ask(`answer-file ${methodPath} ${JSON.stringify(file)}`),
    received: (methodPath) => ask(`received ${methodPath}`),
    close: fixture.close,
  };
}

// The raster downloads' image service (the C++ fixture of the data-download tests, started as
// its own program): its address, the seam that reaches it, the exports asked for; with
// `hold` each export waits for `release()`.
export async function imageService(program, { hold = false } = {}) {
  const child = spawn(program, hold ? ["--hold"] : [], { stdio: ["pipe", "pipe", "inherit"] });
  let exports = 0;
  const ready = new Promise((resolve, reject) => {
    child.once("error", reject);
    child.once("exit", (code) => reject(new Error(`the image service fixture ended (${code})`)));
    lines(child, (line) => (line === "export" ? exports++ : resolve(JSON.parse(line))));
  });
  const service = await ready;
  return {
    ...service,
    exports: () => exports,
    release: () => child.stdin.write("\n"),
    close: async () => {
      child.stdin.end();
      await exited(child);
    },
  };
}

// The county layer document the network settings' test reads, over HTTPS on 127.0.0.2 (so a
// proxy's log names it apart from the proxy's own 127.0.0.1), with a certificate made for this
// run in `dir`.
export async function censusService(dir) {
  const fixture = await fixtureProgram(windowFixture, ["--census", dir], "the census fixture");
  return {
    ...fixture.ready,
    seen: () => fixture.ask("seen"),
    close: fixture.close,
  };
}

// Mapbox Vector Tiles of a small city over HTTPS on 127.0.0.2, cut by GDAL in `dir` with a
// certificate made for this run: its URL template, the certificate, and the tile paths it was
// sent.
export async function vectorTileService(dir) {
  const fixture = await fixtureProgram(windowFixture, ["--vector", dir], "the vector tile fixture");
  return {
    ...fixture.ready,
    seen: () => fixture.ask("seen"),
    // Every tile answered with `status` until refused with 0.
    refuse: (status) => fixture.ask(`refuse ${status}`),
    close: fixture.close,
  };
}

// A one-tile 3D Tiles tileset whose files come gzip-compressed whatever was asked (as a host
// of pre-compressed tilesets sends them; its model's buffer, a file of its own, as three gzip
// members), Cesium ion's endpoint of terrain asset 1 and its flat quantized-mesh terrain, over
// HTTPS on loopback for the names tiles.example, ion.example and assets.example (certificate
// made for this run in `dir`): the tileset's address, ion's origin, the connection moves and
// certificate a program needs, the SHA-256 of the buffer's bytes (`bufferSha256`), and the
// paths it was sent.
export async function tiles3dService(dir) {
  const fixture = await fixtureProgram(windowFixture, ["--tiles3d", dir], "the 3D Tiles fixture");
  return {
    ...fixture.ready,
    seen: () => fixture.ask("seen"),
    close: fixture.close,
  };
}

// A MapServer-style WFS 1.1.0 on loopback answering GML: its address (with the map and service
// parameters), its one layer of parcels, their count, and the request of each call it was sent.
export async function wfsService() {
  const fixture = await fixtureProgram(windowFixture, ["--wfs"], "the WFS fixture");
  return {
    ...fixture.ready,
    seen: () => fixture.ask("seen"),
    close: fixture.close,
  };
}

// An MCP server over streamable HTTP whose tools ask the user through the client: "sign_in" a
// form with a write-only password, "open_page" a page to open in the browser. `seen()` gives
// the capabilities the client announced, the replies it sent and the pages visited.
export async function elicitingServer() {
  const fixture = await fixtureProgram(windowFixture, ["--elicit"], "the eliciting MCP fixture");
  return {
    url: fixture.ready.url,
    seen: () => fixture.ask("seen"),
    close: fixture.close,
  };
}

function accepts(port) {
  return new Promise((resolve) => {
    const socket = connect(port, "127.0.0.1", () => {
      socket.end();
      resolve(true);
    });
    socket.on("error", () => resolve(false));
  });
}

// A real tinyproxy on a free loopback port, with its own configuration and log in `dir`.
export async function tinyproxy(dir, port) {
  const log = join(dir, "tinyproxy.log");
  const conf = join(dir, "tinyproxy.conf");
  writeFileSync(conf, `Port ${port}\nListen 127.0.0.1\nTimeout 30\nAllow 127.0.0.1\nLogLevel Connect\nMaxClients 8\n` +
    `LogFile "${log}"\n`);
  const child = spawn("tinyproxy", ["-d", "-c", conf], { stdio: "inherit" });
  const failed = new Promise((_, reject) => {
    child.once("error", reject);
    child.once("exit", (code) => reject(new Error(`tinyproxy ended (${code})`)));
  });
  const start = Date.now();
  while (!(await Promise.race([accepts(port), failed]))) {
    if (Date.now() - start > 30_000) throw new Error("tinyproxy did not listen");
    await new Promise((resolve) => setTimeout(resolve, 50));
  }
  failed.catch(() => undefined);
  return {
    url: `http://127.0.0.1:${port}`,
    log: () => (existsSync(log) ? readFileSync(log, "utf8") : ""),
    stop: async () => {
      child.kill("SIGTERM");
      await exited(child);
    },
  };
}

export function freePort() {
  return new Promise((resolve, reject) => {
    const server = createNetServer();
    server.listen(0, "127.0.0.1", () => {
      const { port } = server.address();
      server.close(() => resolve(port));
    });
    server.on("error", reject);
  });
}

// A private PostgreSQL with a reader account and a small table (the C++ fixture that
// TELLAN_DATABASE_FIXTURE names): {host, port, database, user, password}.
export async function databaseService() {
  const fixture = await fixtureProgram(process.env.TELLAN_DATABASE_FIXTURE, [], "the database fixture");
  return { ...fixture.ready, close: fixture.close };
}

// Ends the background runtime that published its endpoint in `data`, if it still runs: it
// outlives the window that started it.
export async function stopBackgroundRuntime(data) {
  let pid;
  try {
    pid = JSON.parse(readFileSync(join(data, "background-endpoint.json"), "utf8")).pid;
  } catch {
    return;
  }
  if (!Number.isInteger(pid) || pid <= 0) return;
  // A zombie has ended: only its parent's reaping is left.
  const alive = () => {
    try {
      if (!readFileSync(`/proc/${pid}/cmdline`, "utf8").split("\0").includes("--background-runtime")) return false;
      return !/^\d+ \(.*\) Z/.test(readFileSync(`/proc/${pid}/stat`, "utf8"));
    } catch {
      return false;
    }
  };
  if (!alive()) return;
  process.kill(pid, "SIGTERM");
  for (let i = 0; i < 100 && alive(); i++) await new Promise((resolve) => setTimeout(resolve, 100));
  if (alive()) process.kill(pid, "SIGKILL");
  for (let i = 0; i < 50 && alive(); i++) await new Promise((resolve) => setTimeout(resolve, 100));
}

// The process that started `pid` (or took it over when that one ended).
export function parentOf(pid) {
  return Number(readFileSync(`/proc/${pid}/stat`, "utf8").replace(/^.*\) /s, "").split(" ")[1]);
}

// The processes below `pid`, parents before their children, whose command line holds `word`.
export function descendantsRunning(pid, word = "") {
  const children = new Map();
  for (const entry of readdirSync("/proc")) {
    if (!/^\d+$/.test(entry)) continue;
    try {
      const parent = parentOf(entry);
      children.set(parent, [...(children.get(parent) ?? []), Number(entry)]);
    } catch {
      // ended meanwhile
    }
  }
  const found = [];
  const walk = (at) => {
    for (const child of children.get(at) ?? []) {
      try {
        if (!word || readFileSync(`/proc/${child}/cmdline`, "utf8").includes(word)) found.push(child);
      } catch {
        // ended meanwhile
      }
      walk(child);
    }
  };
  walk(pid);
  return found;
}

// Whether the process runs (a zombie has ended: only its parent's reaping is left).
export function running(pid) {
  try {
    return !/^\d+ \(.*\) Z/s.test(readFileSync(`/proc/${pid}/stat`, "utf8"));
  } catch {
    return false;
  }
}

// Sends SIGTERM to `pids` and waits up to 10 s for them and `awaited` to end.
export async function endProcesses(pids, awaited = pids) {
  for (const pid of pids) {
    try {
      process.kill(pid, "SIGTERM");
    } catch {
      // ended meanwhile
    }
  }
  for (let i = 0; i < 100 && awaited.some(running); i++) await new Promise((resolve) => setTimeout(resolve, 100));
}
