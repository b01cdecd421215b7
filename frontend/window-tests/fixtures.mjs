// Loopback services for the window scenarios: the identity service the program signs in
// with, and an XYZ tile server of one solid colour.
import { createHash } from "node:crypto";
import { createServer } from "node:http";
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
export async function identityService({ userId = "window-user", nickname = "Window" } = {}) {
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
    if (key === "GET /api/account/session")
      return json(response, 200, { profile: { accountId: userId, email: `${userId}@example.com`, nickname } });
    json(response, 404, { error: "NOT_FOUND" });
  });
  return { ...service, count: (key) => counts.get(key) ?? 0, issued: () => issued };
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

// Tiles at /{z}/{x}/{y}.png, each answered after `delayMs`; counts what it served.
export async function tileServer(colour, { delayMs = 0 } = {}) {
  const png = solidPng(colour);
  let served = 0;
  const server = await listen((request, response) => {
    if (!/^\/\d+\/\d+\/\d+\.png$/.test(new URL(request.url, "http://127.0.0.1").pathname)) {
      response.writeHead(404);
      return response.end();
    }
    setTimeout(() => {
      served++;
      response.writeHead(200, { "content-type": "image/png", "content-length": png.length });
      response.end(png);
    }, delayMs);
  });
  return { ...server, template: `${server.origin}/{z}/{x}/{y}.png`, served: () => served };
}
