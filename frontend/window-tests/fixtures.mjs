// Loopback services for the window scenarios: the identity service the program signs in
// with, an XYZ tile server of one solid colour, the raster downloads' image service, the
// county document of the network test and a tinyproxy in front of it.
import { spawn, spawnSync } from "node:child_process";
import { createHash } from "node:crypto";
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

function body(request) {
  return new Promise((resolve) => {
    let text = "";
    request.on("data", (chunk) => (text += chunk));
    request.on("end", () => resolve(text));
  });
}

const base64url = (buffer) => buffer.toString("base64").replace(/\+/g, "-").replace(/\//g, "_").replace(/=+$/, "");

// The identity service: an authorisation page that needs no script (the account is taken
// as chosen and the browser sent back), PKCE-checked codes, tokens, and the profile.
// `gateway` answers the gateway's requests on the same origin: "METHOD /path" to a JSON value,
// or to a function of the request's body giving one; the bodies it received are kept.
export async function identityService({ userId = "window-user", nickname = "Window", gateway = {} } = {}) {
  const received = new Map();
  const codes = new Map();
  const counts = new Map();
  let issued = 0;
  const json = (response, status, value) => {
    response.writeHead(status, { "content-type": "application/json" });
    response.end(JSON.stringify(value));
  };
  const service = await listen(async (request, response) => {
    const url = new URL(request.url, "http://127.0.0.1");
    const key = `${request.method} ${url.pathname}`;
    counts.set(key, (counts.get(key) ?? 0) + 1);
    if (url.pathname === "/api/tellan/oauth/authorize") {
      const redirect = url.searchParams.get("redirect_uri");
      if (!redirect) return json(response, 400, { error: { code: "INVALID_OAUTH_REQUEST" } });
      const code = `code-${codes.size + 1}`.padEnd(43, "c");
      codes.set(code, { challenge: url.searchParams.get("code_challenge"), redirect });
      const back = new URLSearchParams({ code, state: url.searchParams.get("state") ?? "" });
      response.writeHead(302, { location: `${redirect}?${back}` });
      return response.end();
    }
    if (key === "POST /api/tellan/oauth/token") {
      const form = new URLSearchParams(await body(request));
      if (form.get("client_id") !== "tellan-agent-desktop") return json(response, 400, {});
      if (form.get("grant_type") === "authorization_code") {
        const expected = codes.get(form.get("code"));
        codes.delete(form.get("code"));
        const challenge = base64url(createHash("sha256").update(form.get("code_verifier") ?? "").digest());
        if (!expected || expected.challenge !== challenge || expected.redirect !== form.get("redirect_uri"))
          return json(response, 400, {});
      } else if (form.get("grant_type") !== "refresh_token") return json(response, 400, {});
      issued++;
      return json(response, 200, {
        access_token: `access-${issued}`.padEnd(43, "a"),
        refresh_token: `refresh-${issued}`.padEnd(43, "r"),
        user_id: userId,
        expires_in: 3600,
      });
    }
    if (key === "POST /api/tellan/oauth/revoke") return json(response, 200, {});
    // The hosted route's model limits, which the context settings read.
    if (key === "GET /api/agent/capabilities") return json(response, 200, { model: "tellan-test", contextWindow: 200000, maxOutputTokens: 8000 });
    if (key === "GET /api/account/session")
      return json(response, 200, { profile: { accountId: userId, email: `${userId}@example.com`, nickname } });
    if (key in gateway) {
      const sent = request.method === "POST" ? await body(request) : "";
      received.set(key, [...(received.get(key) ?? []), { query: url.search, body: sent }]);
      const answer = gateway[key];
      return json(response, 200, typeof answer === "function" ? answer(sent) : answer);
    }
    json(response, 404, { error: "NOT_FOUND" });
  });
  return { ...service, count: (key) => counts.get(key) ?? 0, issued: () => issued, received: (key) => received.get(key) ?? [] };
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

// A model provider's catalogue: GET /v1/models answers one model; the keys it was sent are kept.
export async function modelProvider(models = ["loop-model"]) {
  const keys = [];
  const served = await listen((request, response) => {
    keys.push(request.headers.authorization ?? "");
    if (request.method === "GET" && request.url === "/v1/models") {
      response.writeHead(200, { "content-type": "application/json" });
      response.end(JSON.stringify({ object: "list", data: models.map((id) => ({ id, object: "model" })) }));
      return;
    }
    response.writeHead(404).end();
  });
  return { ...served, baseUrl: `${served.origin}/v1`, keys };
}
