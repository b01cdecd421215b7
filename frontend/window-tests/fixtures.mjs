// Loopback services for the window scenarios: the identity service, gateway and AI channel
// provider the program signs in with and asks (a program of the build), an XYZ tile server of
// one solid colour, the raster downloads' image service, the county document of the network
// test and a tinyproxy in front of it.
import { spawn, spawnSync } from "node:child_process";
import { existsSync, readFileSync, writeFileSync } from "node:fs";
import { createServer } from "node:http";
import { createServer as createHttpsServer } from "node:https";
import { connect, createServer as createNetServer } from "node:net";
import { join } from "node:path";
import { deflateSync } from "node:zlib";

function listen(handler) {
  const server = createServer(handler);
  return new Promise((resolve) => {
    server.listen(0, "127.0.0.1", () => {
      const { port } = server.address();
      resolve({ origin: `http://127.0.0.1:${port}`, close: () => new Promise((done) => server.close(done)) });
    });
  });
}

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

// A PNG of one colour, width x height, RGB.
export function solidPng([r, g, b], size = 256) {
  const row = Buffer.alloc(1 + size * 3);
  for (let i = 0; i < size; i++) row.set([r, g, b], 1 + i * 3);
  const raw = Buffer.concat(Array.from({ length: size }, () => row));
  const chunk = (type, data) => {
    const length = Buffer.alloc(4);
    length.writeUInt32BE(data.length);
    const typed = Buffer.concat([Buffer.from(type, "ascii"), data]);
    const crc = Buffer.alloc(4);
    crc.writeUInt32BE(crc32(typed));
    return Buffer.concat([length, typed, crc]);
  };
  const header = Buffer.alloc(13);
  header.writeUInt32BE(size, 0);
  header.writeUInt32BE(size, 4);
  header.set([8, 2, 0, 0, 0], 8);
  return Buffer.concat([
    Buffer.from([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]),
    chunk("IHDR", header),
    chunk("IDAT", deflateSync(raw)),
    chunk("IEND", Buffer.alloc(0)),
  ]);
}

function crc32(buffer) {
  let crc = 0xffffffff;
  for (const byte of buffer) {
    crc ^= byte;
    for (let k = 0; k < 8; k++) crc = crc & 1 ? (crc >>> 1) ^ 0xedb88320 : crc >>> 1;
  }
  return (crc ^ 0xffffffff) >>> 0;
}

// Tiles at /{z}/{x}/{y}.png, each answered after `delayMs`; counts what it was asked for and
// what it served. While held (`hold()`), requests wait until `releaseOne()` or `open()`; after
// `refuse(status)` every request is answered with that status instead.
export async function tileServer(colour, { delayMs = 0 } = {}) {
  const png = solidPng(colour);
  let served = 0;
  let requested = 0;
  let held = false;
  let refused = 0;
  const waiting = [];
  const answer = (response) =>
    setTimeout(() => {
      served++;
      response.writeHead(200, { "content-type": "image/png", "content-length": png.length });
      response.end(png);
    }, delayMs);
  const server = await listen((request, response) => {
    if (!/^\/\d+\/\d+\/\d+\.png$/.test(new URL(request.url, "http://127.0.0.1").pathname)) {
      response.writeHead(404);
      return response.end();
    }
    requested++;
    if (refused) {
      response.writeHead(refused);
      return response.end();
    }
    if (held) waiting.push(response);
    else answer(response);
  });
  return {
    ...server,
    template: `${server.origin}/{z}/{x}/{y}.png`,
    served: () => served,
    requested: () => requested,
    waiting: () => waiting.length,
    hold: () => (held = true),
    refuse: (status) => (refused = status),
    releaseOne: () => waiting.length > 0 && (answer(waiting.shift()), true),
    open: () => {
      held = false;
      waiting.splice(0).forEach(answer);
    },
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

// The identity service, the gateway and an AI channel's provider (`/v1/models`, `/v1/responses`)
// on one origin: the program of the build that TELLAN_SERVICE_FIXTURE names, asked over its
// standard input. `generation(script)` and `response(script)` queue what the model answers
// next; `release()` lets a held generation go on.
export async function serviceFixture(program, { userId = "window-user" } = {}) {
  const child = spawn(program, ["--user", userId], { stdio: ["pipe", "pipe", "inherit"] });
  const waiting = [];
  const ready = new Promise((resolve, reject) => {
    child.once("error", reject);
    child.once("exit", (code) => reject(new Error(`the service fixture ended (${code})`)));
    waiting.push(resolve);
  });
  lines(child, (line) => waiting.shift()?.(JSON.parse(line)));
  const { origin } = await ready;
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
    origin,
    baseUrl: `${origin}/v1`,
    generation: (script) => ask(`generation ${JSON.stringify(script)}`),
    response: (script) => ask(`response ${JSON.stringify(script)}`),
    release: () => ask("release"),
    count: (methodPath) => ask(`count ${methodPath}`),
    bodies: (methodPath) => ask(`bodies ${methodPath}`),
    keys: () => ask("keys"),
    answer: (methodPath, value) => ask(`answer ${methodPath} ${JSON.stringify(value)}`),
    received: (methodPath) => ask(`received ${methodPath}`),
    close: async () => {
      child.stdin.end();
      await exited(child);
    },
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
  const key = join(dir, "census-key.pem");
  const cert = join(dir, "census-cert.pem");
  const made = spawnSync("openssl", ["req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
    "-keyout", key, "-out", cert, "-days", "1", "-subj", "/CN=127.0.0.2", "-addext", "subjectAltName=IP:127.0.0.2"],
  { stdio: "ignore" });
  if (made.status !== 0) throw new Error("openssl could not make the census certificate");
  const seen = [];
  const server = createHttpsServer({ key: readFileSync(key), cert: readFileSync(cert) }, (request, response) => {
    const url = new URL(request.url, "https://127.0.0.2");
    seen.push({ path: url.pathname, f: url.searchParams.get("f"), userAgent: request.headers["user-agent"] });
    if (url.pathname !== "/arcgis/rest/services/TIGERweb/State_County/MapServer/11") {
      response.writeHead(404);
      return response.end();
    }
    response.writeHead(200, { "content-type": "application/json" });
    response.end(JSON.stringify({ id: 11, name: "Counties" }));
  });
  await new Promise((resolve) => server.listen(0, "127.0.0.2", resolve));
  const { port } = server.address();
  return {
    root: `https://127.0.0.2:${port}/`,
    hostPort: `127.0.0.2:${port}`,
    ca: cert,
    seen: () => [...seen],
    close: () => new Promise((done) => server.close(done)),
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
