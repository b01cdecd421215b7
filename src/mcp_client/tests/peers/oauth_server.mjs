// An OAuth-protected MCP server on the SDK's server auth helpers: protected-resource
// metadata and a 401 naming it, authorization-server metadata with an issuer, dynamic
// registration, an authorize page that approves at once, tokens with refresh (after
// REFRESH_DELAY_MS; a refresh token it does not hold is refused as invalid_grant), revocation.
// GET /fixture/log tells the tests what the server saw. Prints "READY <port>" once listening.
import { randomUUID } from "node:crypto";
import express from "express";
import { mcpAuthRouter, getOAuthProtectedResourceMetadataUrl } from "@modelcontextprotocol/sdk/server/auth/router.js";
import { requireBearerAuth } from "@modelcontextprotocol/sdk/server/auth/middleware/bearerAuth.js";
import { InvalidGrantError, InvalidTokenError } from "@modelcontextprotocol/sdk/server/auth/errors.js";
import { McpServer } from "@modelcontextprotocol/sdk/server/mcp.js";
import { StreamableHTTPServerTransport } from "@modelcontextprotocol/sdk/server/streamableHttp.js";
import { z } from "zod";

const revokeDelayMs = Number(process.env.REVOKE_DELAY_MS ?? 0);
const refreshDelayMs = Number(process.env.REFRESH_DELAY_MS ?? 0);
const refuseCodes = process.env.REFUSE_CODES === "1";
const log = { registrations: 0, authorizations: 0, tokens: [], refreshing: 0, refreshed: 0, refusedRefreshes: 0, revoked: [] };
const clients = new Map();
const codes = new Map();
const tokens = new Map();

const provider = {
  clientsStore: {
    getClient: async (id) => clients.get(id),
    registerClient: async (c) => {
      log.registrations++;
      clients.set(c.client_id, c);
      return c;
    },
  },
  authorize: async (client, params, res) => {
    log.authorizations++;
    const code = randomUUID();
    codes.set(code, { client, params });
    const target = new URL(params.redirectUri);
    target.search = new URLSearchParams({ code, ...(params.state ? { state: params.state } : {}) }).toString();
    res.redirect(target.toString());
  },
  challengeForAuthorizationCode: async (_client, code) => codes.get(code)?.params.codeChallenge,
  exchangeAuthorizationCode: async (client, code) => {
    const data = codes.get(code);
    if (refuseCodes || !data || data.client.client_id !== client.client_id) throw new Error("bad code");
    codes.delete(code);
    return issue(client.client_id, data.params.scopes ?? [], data.params.resource?.href);
  },
  exchangeRefreshToken: async (client, refreshToken) => {
    log.refreshing++;
    if (refreshDelayMs) await new Promise((r) => setTimeout(r, refreshDelayMs));
    const t = tokens.get(refreshToken);
    if (!t || t.kind !== "refresh" || t.clientId !== client.client_id) {
      log.refusedRefreshes++;
      throw new InvalidGrantError("unknown refresh token");
    }
    tokens.delete(refreshToken);
    log.refreshed++;
    return issue(client.client_id, t.scopes, t.resource);
  },
  verifyAccessToken: async (token) => {
    const t = tokens.get(token);
    if (!t || t.kind !== "access") throw new InvalidTokenError("invalid token");
    return { token, clientId: t.clientId, scopes: t.scopes, expiresAt: Math.floor(Date.now() / 1000) + 3600 };
  },
  revokeToken: async (_client, request) => {
    if (revokeDelayMs) await new Promise((r) => setTimeout(r, revokeDelayMs));
    log.revoked.push({ token: request.token, hint: request.token_type_hint });
    tokens.delete(request.token);
  },
};

function issue(clientId, scopes, resource) {
  const access = "at-" + randomUUID();
  const refresh = "rt-" + randomUUID();
  tokens.set(access, { kind: "access", clientId, scopes, resource });
  tokens.set(refresh, { kind: "refresh", clientId, scopes, resource });
  log.tokens.push(access, refresh);
  return { access_token: access, token_type: "bearer", expires_in: 3600, refresh_token: refresh, scope: scopes.join(" ") };
}

const app = express();
const server = app.listen(Number(process.env.PORT ?? 0), "127.0.0.1", () => {
  const port = server.address().port;
  const issuer = new URL(`http://127.0.0.1:${port}/`);
  const mcpUrl = new URL(`http://127.0.0.1:${port}/mcp`);
  const off = { rateLimit: false };
  app.use(mcpAuthRouter({ provider, issuerUrl: issuer, resourceServerUrl: mcpUrl, scopesSupported: ["mcp:tools"],
    authorizationOptions: off, tokenOptions: off, clientRegistrationOptions: off, revocationOptions: off }));
  app.get("/fixture/log", (_req, res) => res.json(log));
  const auth = requireBearerAuth({ verifier: provider, resourceMetadataUrl: getOAuthProtectedResourceMetadataUrl(mcpUrl) });
  app.post("/mcp", express.json(), auth, async (req, res) => {
    const mcp = new McpServer({ name: "oauth-fixture", version: "1" });
    mcp.registerTool("whoami", { inputSchema: { note: z.string().optional() } }, async (_args, extra) => ({
      content: [{ type: "text", text: `client ${extra.authInfo?.clientId}` }],
    }));
    const transport = new StreamableHTTPServerTransport({ sessionIdGenerator: undefined, enableJsonResponse: true });
    res.on("close", () => transport.close());
    await mcp.connect(transport);
    await transport.handleRequest(req, res, req.body);
  });
  app.get("/mcp", auth, (_req, res) => res.status(405).end());
  process.stdout.write(`READY ${port}\n`);
});
