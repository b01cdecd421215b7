// The connection views over a stand-in program that keeps what it is sent and lists only what
// the program lists: SQL, PostgreSQL and online connections saved with their secrets, searched,
// queried, discovered and removed; the 3D data connections prepared without a secret and then
// given their credentials. Secrets reach the commands, never the page, its storage or a list.
import React, { act } from "react";
import { describe, expect, it } from "vitest";
import { type SqlForm, SqlConnectionsView, resultRows, sqlDraft } from "../src/views/SqlConnectionsView";
import { DatabaseConnectionsView, databaseDraft } from "../src/views/DatabaseConnectionsView";
import { OnlineConnectionsView, onlineDraft } from "../src/views/OnlineConnectionsView";
import { TILES3D_CONNECTION_OPEN_EVENT, Tiles3dConnections, tiles3dDraft, tiles3dSecretsArgs } from "../src/views/Tiles3dConnections";
import { ViewDialogs } from "../src/views/ViewDialogs";
import { NO_TLS } from "../src/views/connectionForms";
import { buttonIn, settle, typeIn, useContainer, waitFor } from "./render";
import { DATA_CONNECTION_CLOSED_EVENT } from "../src/app/pageEvents";

const view = useContainer();
const button = (text: string, scope: ParentNode = view.container()) => buttonIn(scope, text);
const text = () => view.container().textContent ?? "";
const SECRET = "s3cret-Value!";
// What the removals told the page.
const closed: unknown[] = [];
window.addEventListener(DATA_CONNECTION_CLOSED_EVENT, (event) => closed.push((event as CustomEvent).detail));

type Handler = (args: Record<string, unknown>) => unknown;

// A program of handlers; every call is kept; an unknown command fails as the program's would.
function program(handlers: Record<string, Handler>) {
  const calls: [string, Record<string, unknown>][] = [];
  const call = async <T,>(command: string, args: Record<string, unknown> = {}): Promise<T> => {
    calls.push([command, structuredClone(args)]);
    const handler = handlers[command];
    if (!handler) throw { code: "COMMAND_NOT_FOUND", message: command };
    // A fresh value on each answer, as over the bridge.
    return structuredClone(await handler(args)) as T;
  };
  const args = (command: string) => calls.filter(([c]) => c === command).map(([, a]) => a);
  return { call, calls, args };
}

// Chooses a file in the file input of the label beginning with `label`.
async function choose(label: string, name: string, content: string) {
  const input = [...view.container().querySelectorAll("label")].find((l) => l.textContent?.startsWith(label))!.querySelector("input")!;
  Object.defineProperty(input, "files", { configurable: true, value: [new File([content], name)] });
  input.dispatchEvent(new Event("change", { bubbles: true }));
  await waitFor(() => text().includes(`${name} chosen`));
}

function render(node: React.ReactNode) {
  act(() => view.root().render(node));
}

function noSecretLeft() {
  expect(text()).not.toContain(SECRET);
  for (const input of view.container().querySelectorAll("input")) expect(input.value).not.toContain(SECRET);
  for (const storage of [localStorage, sessionStorage])
    for (let i = 0; i < storage.length; i++) expect(storage.getItem(storage.key(i)!)).not.toContain(SECRET);
}

describe("SQL connections", () => {
  function sqlProgram() {
    const saved: Record<string, unknown>[] = [];
    const p = program({
      sql_connections_list: () => ({ connections: saved }),
      sql_connection_save: ({ draft }) => {
        const d = draft as Record<string, unknown>;
        if (d.password !== SECRET) return { error: { code: "INPUT_AUTH_FAILED", message: "数据库用户名或密码错误" }, authentication: { name: d.name } };
        const connection = { id: `sql-${saved.length + 1}`, name: d.name, kind: d.kind, host: d.host, port: d.port ?? 3306, database: d.database, user: d.user,
          relativePath: null, sslMode: d.sslMode, customCa: d.sslRootCert !== null, clientCertificate: d.clientCertificate, authMode: "password", domain: null, readOnly: true };
        saved.push(connection);
        return { connection, catalog: {}, readOnly: true, untrustedContent: true };
      },
      sql_connection_connect: ({ request }) => {
        if ((request as { credentialFile: string }).credentialFile !== "db/conn.json") throw { code: "INPUT_NOT_FOUND", message: "连接配置不存在" };
        saved.push({ id: "sql-file", name: "from file", kind: "sqlite", host: null, port: null, database: "a.db", user: null, relativePath: "a.db",
          sslMode: "require", customCa: false, clientCertificate: false, authMode: "password", domain: null, readOnly: true });
        return { connection: {}, readOnly: true };
      },
      sql_query: ({ sql }) => ({ result: { source_id: "default", statements: [{ sql, count: 2, rows: [{ n: 1, name: "one" }, { n: 2, name: null }] }] }, readOnly: true, untrustedContent: true }),
      sql_objects_search: () => ({ result: { objects: [{ schema: "shop", name: "orders", type: "table" }] }, untrustedContent: true }),
      sql_connection_remove: ({ connectionId }) => {
        saved.splice(saved.findIndex((c) => c.id === connectionId), 1);
        return null;
      },
    });
    return p;
  }

  it("tests and saves a connection with its password and client identity, and keeps no secret", async () => {
    const p = sqlProgram();
    render(<SqlConnectionsView language="en" call={p.call} conversationId="c-1" />);
    await settle();
    expect(text()).toContain("No saved connections yet.");
    act(() => button("Add a connection").click());
    typeIn(view.container(), "Connection name", "shop");
    typeIn(view.container(), "Host", "db.example");
    typeIn(view.container(), "Database", "shop");
    typeIn(view.container(), "User", "reader");
    typeIn(view.container(), "Password", "wrong");
    typeIn(view.container(), "Encryption", "verify-full");
    await choose("CA certificate", "ca.pem", "-----BEGIN CERTIFICATE-----\nca\n");
    await choose("Client certificate", "client.pem", "-----BEGIN CERTIFICATE-----\nclient\n");
    await choose("Client private key", "client.key", `-----BEGIN PRIVATE KEY-----\n${SECRET}\n`);
    act(() => button("Save").click());
    await settle();
    // The test failed: nothing saved, the reason shown, the form kept for another try.
    expect(text()).toContain("数据库用户名或密码错误");
    expect(text()).toContain("No saved connections yet.");
    typeIn(view.container(), "Password", SECRET);
    act(() => button("Save").click());
    await settle();
    const [, second] = p.args("sql_connection_save");
    expect(second).toEqual({
      conversationId: "c-1",
      draft: {
        name: "shop", kind: "mysql", host: "db.example", port: null, database: "shop", user: "reader", relativePath: null,
        sslMode: "verify-full", password: SECRET, sslRootCert: "-----BEGIN CERTIFICATE-----\nca\n",
        sslClientCert: "-----BEGIN CERTIFICATE-----\nclient\n", sslClientKey: `-----BEGIN PRIVATE KEY-----\n${SECRET}\n`,
        sslClientBundle: null, sslClientKeyPassword: null, clientCertificate: true, authMode: "password", domain: null,
      },
    });
    expect(text()).toContain("db.example:3306/shop");
    expect(text()).toContain("custom CA · client certificate · read-only");
    // A new form starts empty.
    act(() => button("Add a connection").click());
    noSecretLeft();
  });

  it("runs a read-only query and an object search on a saved connection, and removes it", async () => {
    const p = sqlProgram();
    await p.call("sql_connection_save", { draft: { name: "shop", kind: "mysql", host: "h", database: "d", user: "u", password: SECRET, sslMode: "require", sslRootCert: null, clientCertificate: false } });
    render(<SqlConnectionsView language="en" call={p.call} conversationId="c-1" />);
    await settle();
    const item = view.container().querySelector('[data-connection-id="sql-1"]')!;
    act(() => button("Read-only query", item).click());
    typeIn(item, "SQL statement", "SELECT n, name FROM t");
    act(() => button("Run the query", item).click());
    await settle();
    expect(p.args("sql_query")).toEqual([{ connectionId: "sql-1", sql: "SELECT n, name FROM t" }]);
    const cells = [...item.querySelectorAll("td")].map((td) => td.textContent);
    expect([...item.querySelectorAll("th")].map((th) => th.textContent)).toEqual(["n", "name"]);
    expect(cells).toEqual(["1", "one", "2", ""]);
    expect(item.textContent).toContain("2 rows");
    expect(item.textContent).toContain("comes from the database, unchecked");

    act(() => buttonIn(item, "Find objects").click());
    typeIn(item, "Name pattern", "ord%");
    act(() => [...item.querySelectorAll(".plan-form button")].find((b) => b.textContent === "Find objects")!.dispatchEvent(new MouseEvent("click", { bubbles: true })));
    await settle();
    expect(p.args("sql_objects_search")).toEqual([{ connectionId: "sql-1", request: { objectType: "table", pattern: "ord%" } }]);
    expect(item.textContent).toContain("orders");

    act(() => buttonIn(item, "Remove").click());
    await settle();
    expect(p.args("sql_connection_remove")).toEqual([{ connectionId: "sql-1" }]);
    expect(closed.at(-1)).toEqual({ kind: "sql", connectionId: "sql-1" });
    expect(view.container().querySelector('[data-connection-id="sql-1"]')).toBeNull();
  });

  // The program's failures of a query as they come back; the text says what failed and what to do.
  it.each([
    ["en", "INPUT_READ_FAILED", "数据库读取失败，请检查地址、数据库、表和账号权限", "The database could not be read; check the address, the database, the table and the account's permissions. (INPUT_READ_FAILED)"],
    ["zh-CN", "INPUT_READ_FAILED", "数据库读取失败，请检查地址、数据库、表和账号权限", "数据库读取失败，请检查地址、数据库、表和账号权限 (INPUT_READ_FAILED)"],
    ["en", "INPUT_TIMEOUT", "数据库查询超时，请缩小查询", "The database query timed out; make the query smaller. (INPUT_TIMEOUT)"],
    ["en", "INPUT_TIMEOUT", "数据库连接或查询超时，请检查网络或缩小查询", "Connecting to the database or its query timed out; check the network or make the query smaller. (INPUT_TIMEOUT)"],
    ["zh-CN", "INPUT_TOO_LARGE", "数据库结果过大，请减少列、行数或查询范围", "数据库结果过大，请减少列、行数或查询范围 (INPUT_TOO_LARGE)"],
    ["en", "INPUT_TOO_LARGE", "数据库结果过大，请减少列、行数或查询范围", "The database's result is too large; ask for fewer columns or rows, or narrow the query. (INPUT_TOO_LARGE)"],
  ] as const)("in %s, a query failing with %s %s reads: %s", async (language, code, message, expected) => {
    const p = program({
      sql_connections_list: () => ({ connections: [{ id: "sql-1", name: "shop", kind: "mysql", host: "h", port: 3306, database: "d", user: "u", relativePath: null,
        sslMode: "require", customCa: false, clientCertificate: false, authMode: "password", domain: null, readOnly: true }] }),
      sql_query: () => {
        throw { code, message };
      },
    });
    render(<SqlConnectionsView language={language} call={p.call} conversationId="c-1" />);
    await settle();
    const item = view.container().querySelector('[data-connection-id="sql-1"]')!;
    act(() => (item.querySelectorAll(".panel-actions button")[1] as HTMLButtonElement).click());
    typeIn(item, language === "en" ? "SQL statement" : "SQL 语句", "SELECT * FROM t");
    act(() => (item.querySelector(".plan-form .app-primary") as HTMLButtonElement).click());
    await settle();
    expect(item.querySelector('[role="alert"]')?.textContent).toBe(expected);
  });

  it("connects with a connection file of the workspace and shows a refusal", async () => {
    const p = sqlProgram();
    render(<SqlConnectionsView language="en" call={p.call} conversationId="c-9" />);
    await settle();
    typeIn(view.container(), "Connection file", "missing.json");
    act(() => button("Connect").click());
    await settle();
    expect(text()).toContain("(INPUT_NOT_FOUND)");
    typeIn(view.container(), "Connection file", "db/conn.json");
    act(() => button("Connect").click());
    await settle();
    expect(p.args("sql_connection_connect").at(-1)).toEqual({ conversationId: "c-9", request: { credentialFile: "db/conn.json" } });
    expect(view.container().querySelector('[data-connection-id="sql-file"]')).not.toBeNull();
  });

  const base: SqlForm = { kind: "mysql", name: " n ", host: "h", port: "", database: "d", user: "u", password: "p", relativePath: "f.db", sslMode: "require", authMode: "windowsDomain", domain: " CORP " };
  const identity = { ...NO_TLS, clientCert: { name: "c", content: "C" }, clientKey: { name: "k", content: "K" } };
  it.each([
    ["a server kind takes its port, account and identity", { port: "3307" }, { port: 3307, host: "h", password: "p", sslClientKey: "K", clientCertificate: true, authMode: "password", domain: null }],
    ["a SQLite file has no server, account or TLS", { kind: "sqlite" as const }, { host: null, port: null, user: null, relativePath: "f.db", sslMode: null, password: "", sslClientKey: null, clientCertificate: false }],
    ["SQL Server takes a Windows domain and no client identity", { kind: "sqlserver" as const }, { authMode: "windowsDomain", domain: "CORP", sslClientCert: null, sslClientKey: null, clientCertificate: false }],
    ["Oracle keeps its default port", { kind: "oracle" as const }, { port: null, authMode: "password", domain: null, name: "n" }],
  ])("%s", (_, change, expected) => {
    expect(sqlDraft({ ...base, ...change }, identity)).toMatchObject(expected);
  });

  it.each([
    ["one row set", { rows: [{ a: 1 }] }, [[{ a: 1 }]]],
    ["one set per statement", { source_id: "default", statements: [{ rows: [{ a: 1 }], count: 1 }, { rows: [], count: 0 }] }, [[{ a: 1 }], []]],
    ["rows that are no records", { rows: [1, 2] }, null],
    ["a statement without rows", { statements: [{ count: 3 }] }, null],
    ["no rows at all", { objects: [] }, null],
    ["nothing", null, null],
  ])("reads the rows of %s", (_, result, expected) => {
    expect(resultRows(result)).toEqual(expected);
  });
});

describe("PostgreSQL connections", () => {
  it("saves one, shows what it offers and removes it; a refused test saves nothing", async () => {
    const saved: Record<string, unknown>[] = [];
    const p = program({
      data_connections_list: () => saved,
      data_connection_save: ({ draft }) => {
        const d = draft as Record<string, unknown>;
        if (d.password !== SECRET) return { error: { code: "INPUT_AUTH_FAILED", message: "PostgreSQL 用户名或密码错误" } };
        const connection = { id: "pg-1", name: d.name, host: d.host, port: d.port, database: d.database, user: d.user, sslMode: d.sslMode,
          databaseType: "PostGIS", sslRootCertPath: null, clientCertificate: false };
        saved.push(connection);
        return { connection, tables: [{ name: "public.parcels", type: "table" }], layers: [{ name: "public.parcels.geom", geometryType: "POLYGON", crs: "EPSG:4326" }] };
      },
      data_connection_remove: ({ connectionId }) => {
        saved.splice(saved.findIndex((c) => c.id === connectionId), 1);
        return null;
      },
    });
    render(<DatabaseConnectionsView language="en" call={p.call} conversationId="c-1" />);
    await settle();
    act(() => button("Add a connection").click());
    typeIn(view.container(), "Host", "127.0.0.1");
    typeIn(view.container(), "Database", "gis");
    typeIn(view.container(), "User", "reader");
    typeIn(view.container(), "Password", "nope");
    act(() => button("Save").click());
    await settle();
    expect(text()).toContain("PostgreSQL 用户名或密码错误");
    expect(saved).toEqual([]);
    typeIn(view.container(), "Password", SECRET);
    act(() => button("Save").click());
    await settle();
    expect(p.args("data_connection_save")[1]).toEqual({
      draft: { name: "gis", host: "127.0.0.1", port: 5432, database: "gis", user: "reader", password: SECRET, sslMode: "prefer",
        sslRootCert: null, sslClientCert: null, sslClientKey: null, sslClientBundle: null, sslClientKeyPassword: null },
    });
    expect(text()).toContain("127.0.0.1:5432/gis · reader");
    expect(text()).toContain("public.parcels.geom POLYGON EPSG:4326");
    noSecretLeft();
    act(() => button("Remove").click());
    await settle();
    expect(p.args("data_connection_remove")).toEqual([{ connectionId: "pg-1" }]);
    expect(closed.at(-1)).toEqual({ kind: "database", connectionId: "pg-1" });
    expect(text()).toContain("No saved connections yet.");
    expect(text()).not.toContain("public.parcels");
  });

  it.each([
    ["zh-CN", "添加连接", ["服务器支持时加密", "必须加密，不核验证书", "加密并核验 CA 证书", "加密并核验证书与主机名", "不加密"], "PostGIS · 加密并核验证书与主机名"],
    ["en", "Add a connection", ["Encrypt where the server can", "Encrypt, without checking the certificate", "Encrypt and check the CA certificate",
      "Encrypt and check the certificate and host name", "No encryption"], "PostGIS · Encrypt and check the certificate and host name"],
  ] as const)("says in %s what each encryption mode does, in the form and on a saved connection", async (language, add, modes, marks) => {
    const saved = [{ id: "pg-1", name: "gis", host: "h", port: 5432, database: "gis", user: "u", sslMode: "verify-full", databaseType: "PostGIS",
      sslRootCertPath: null, clientCertificate: false }];
    const p = program({ data_connections_list: () => saved });
    render(<DatabaseConnectionsView language={language} call={p.call} conversationId="c-1" />);
    await settle();
    expect(text()).toContain(marks);
    act(() => button(add).click());
    const encryption = [...view.container().querySelectorAll("select")].find((list) => [...list.options].some((o) => o.value === "verify-full"))!;
    expect([...encryption.options].map((o) => [o.value, o.textContent])).toEqual(
      ["prefer", "require", "verify-ca", "verify-full", "disable"].map((mode, i) => [mode, modes[i]]),
    );
  });

  it("names the connection after its database unless it has a name", () => {
    const form = { name: "", host: " h ", port: "", database: " gis ", user: "u", password: "p", sslMode: "require" };
    expect(databaseDraft(form, NO_TLS)).toMatchObject({ name: "gis", host: "h", port: 5432 });
    expect(databaseDraft({ ...form, name: "mine", port: "6543" }, NO_TLS)).toMatchObject({ name: "mine", port: 6543 });
  });
});

describe("online connections", () => {
  it("saves one with a header, lists only its name, discovers its layers and removes it", async () => {
    const saved: { id: string; name: string; url: string; headerNames: string[] }[] = [];
    const p = program({
      online_connections_list: () => saved,
      online_connection_save: ({ draft }) => {
        const d = draft as { name: string; url: string; headers: Record<string, string> };
        if (!/^https?:\/\//.test(d.url)) throw { code: "INPUT_URL_INVALID", message: "请输入有效的 HTTP(S) 地址" };
        const connection = { id: "on-1", name: d.name, url: d.url, headerNames: Object.keys(d.headers) };
        saved.push(connection);
        return connection;
      },
      online_services_discover: () => ({ kind: "ogc-features", layers: [{ name: "roads", title: "Roads", geometryType: "FeatureCollection" }] }),
      online_connection_remove: () => {
        saved.pop();
        return null;
      },
    });
    render(<OnlineConnectionsView language="en" call={p.call} />);
    await settle();
    act(() => button("Add a connection").click());
    typeIn(view.container(), "Connection name", "city");
    typeIn(view.container(), "Service address", "ftp://example");
    act(() => button("Add a header").click());
    typeIn(view.container(), "Header name", "X-Api-Key");
    typeIn(view.container(), "Header value", SECRET);
    act(() => button("Save").click());
    await settle();
    expect(text()).toContain("(INPUT_URL_INVALID)");
    typeIn(view.container(), "Service address", "https://maps.example/ogc");
    act(() => button("Save").click());
    await settle();
    expect(p.args("online_connection_save")[1]).toEqual({ draft: { name: "city", url: "https://maps.example/ogc", headers: { "X-Api-Key": SECRET } } });
    expect(text()).toContain("Request headers: X-Api-Key");
    noSecretLeft();
    act(() => button("Discover layers").click());
    await settle();
    expect(p.args("online_services_discover")).toEqual([{ url: null, connectionId: "on-1" }]);
    expect(text()).toContain("Service type: ogc-features");
    expect(view.container().querySelector('[data-layer="roads"]')?.textContent).toBe("Roads (roads) · FeatureCollection");
    act(() => button("Remove").click());
    await settle();
    expect(p.args("online_connection_remove")).toEqual([{ connectionId: "on-1" }]);
    expect(closed.at(-1)).toEqual({ kind: "online", connectionId: "on-1" });
    expect(text()).toContain("No saved connections yet.");
  });

  it("leaves headers without a name out of the draft", () => {
    expect(onlineDraft(" a ", " https://x ", [{ name: " ", value: "v" }, { name: " H ", value: "w" }])).toEqual({ name: "a", url: "https://x", headers: { H: "w" } });
  });
});

describe("3D data connections", () => {
  function tiles3dProgram({ refuseSecrets = false } = {}) {
    const saved: Record<string, unknown>[] = [];
    return {
      saved,
      ...program({
        tiles3d_connections_list: () => saved,
        tiles3d_connection_prepare: ({ draft }) => {
          const connection = { id: `t-${saved.length + 1}`, revision: 1, ...(draft as object), credentialReady: false };
          saved.push(connection);
          return connection;
        },
        tiles3d_connection_save: ({ connectionId, token, headers, removeHeaders }) => {
          const connection = saved.find((c) => c.id === connectionId)!;
          const stored = (connection.stored ??= {}) as Record<string, string>;
          Object.assign(stored, headers ?? {});
          for (const name of (removeHeaders as string[] | null) ?? []) delete stored[name];
          if (removeHeaders) {
            connection.credentialReady = (connection.requiredHeaders as string[]).every((h) => h in stored);
            return connection;
          }
          if (refuseSecrets || !token) throw { code: "DATA_CREDENTIAL_REQUIRED", message: "请填写访问令牌" };
          connection.credentialReady = true;
          return connection;
        },
        tiles3d_connection_test: () => ({ connected: true, version: "1.1" }),
        tiles3d_connection_remove: ({ connectionId }) => {
          saved.splice(saved.findIndex((c) => c.id === connectionId), 1);
          return null;
        },
      }),
    };
  }

  it("prepares an Ion connection without its token, then stores the token, tests and removes it", async () => {
    const p = tiles3dProgram();
    render(<Tiles3dConnections language="en" call={p.call} />);
    await settle();
    act(() => button("Add a connection").click());
    typeIn(view.container(), "Connection name", "terrain");
    typeIn(view.container(), "Cesium ion asset id", "1");
    typeIn(view.container(), "Access token", SECRET);
    act(() => button("Save").click());
    await settle();
    expect(p.calls.map(([c]) => c)).toEqual(["tiles3d_connections_list", "tiles3d_connection_prepare", "tiles3d_connection_save", "tiles3d_connections_list"]);
    expect(p.args("tiles3d_connection_prepare")).toEqual([{ draft: { name: "terrain", kind: "cesiumIon", tilesetUrl: null, assetId: 1, requiredHeaders: [], requiredQuery: [] } }]);
    expect(p.args("tiles3d_connection_save")).toEqual([{ connectionId: "t-1", token: SECRET, headers: null, removeHeaders: null, query: null }]);
    const item = view.container().querySelector('[data-connection-id="t-1"]')!;
    expect(item.getAttribute("data-credential-ready")).toBe("true");
    expect(item.textContent).toContain("Cesium ion asset · ion #1");
    noSecretLeft();
    act(() => buttonIn(item, "Test").click());
    await settle();
    expect(item.textContent).toContain("Connected (1.1)");
    act(() => buttonIn(item, "Remove").click());
    await settle();
    expect(p.args("tiles3d_connection_remove")).toEqual([{ connectionId: "t-1" }]);
    expect(closed.at(-1)).toEqual({ kind: "tiles3d", connectionId: "t-1" });
    expect(text()).toContain("No saved connections yet.");
  });

  it("lists a prepared connection whose secrets were refused as missing its credential, and takes them later", async () => {
    const p = tiles3dProgram({ refuseSecrets: true });
    render(<Tiles3dConnections language="en" call={p.call} />);
    await settle();
    act(() => button("Add a connection").click());
    typeIn(view.container(), "Connection name", "tiles");
    typeIn(view.container(), "Connection type", "mvt");
    typeIn(view.container(), "Address", "https://tiles.example/{z}/{x}/{y}.pbf");
    typeIn(view.container(), "Query parameters it needs", "key");
    typeIn(view.container(), "Value of query parameter key", SECRET);
    act(() => button("Save").click());
    await settle();
    expect(text()).toContain("(DATA_CREDENTIAL_REQUIRED)");
    const item = view.container().querySelector('[data-connection-id="t-1"]')!;
    expect(item.textContent).toContain("credential missing");
    expect(p.args("tiles3d_connection_save")[0]).toMatchObject({ token: null, query: { key: SECRET } });
  });

  it("removes a saved connection's header from its credential, the other headers kept", async () => {
    const p = tiles3dProgram();
    p.saved.push({ id: "t-9", revision: 1, name: "city", kind: "direct", tilesetUrl: "https://t/tileset.json", assetId: null,
      requiredHeaders: ["X-Key", "X-Team"], requiredQuery: [], credentialReady: true, stored: { "X-Key": "k", "X-Team": "t" } });
    render(<Tiles3dConnections language="en" call={p.call} />);
    await settle();
    const item = () => view.container().querySelector('[data-connection-id="t-9"]')!;
    act(() => buttonIn(item(), "Update credentials").click());
    typeIn(item(), "Access token", SECRET);
    typeIn(item(), "Value of header X-Key", "typed");
    act(() => (item().querySelector('[data-header="X-Key"] input[type=checkbox]') as HTMLInputElement).click());
    // The header marked for removal takes no value.
    expect([...item().querySelectorAll("label")].map((l) => l.textContent)).not.toContain("Value of header X-Key");
    act(() => buttonIn(item(), "Save").click());
    await settle();
    expect(p.args("tiles3d_connection_save")).toEqual([{ connectionId: "t-9", token: SECRET, headers: null, removeHeaders: ["X-Key"], query: null }]);
    expect(p.saved[0].stored).toEqual({ "X-Team": "t" });
    expect(item().textContent).toContain("credential missing");
  });

  it("gives only the secrets that were filled in", () => {
    expect(tiles3dSecretsArgs("c", { token: "", headers: { A: "", B: "b" }, query: {} })).toEqual({ connectionId: "c", token: null, headers: { B: "b" }, removeHeaders: null, query: null });
    expect(tiles3dDraft({ name: "x", kind: "direct", tilesetUrl: " https://t/tileset.json ", assetId: "5", requiredHeaders: "A, ,B", requiredQuery: "k" })).toEqual({
      name: "x", kind: "direct", tilesetUrl: "https://t/tileset.json", assetId: null, requiredHeaders: ["A", "B"], requiredQuery: [],
    });
  });

  it("opens as a dialog on the page event", async () => {
    const p = tiles3dProgram();
    function Host() {
      const [open, setOpen] = React.useState<Parameters<typeof ViewDialogs>[0]["open"]>(null);
      return <ViewDialogs language="en" call={p.call} store={localStorage} accountId="u" conversationId="c" open={open} onOpen={setOpen} />;
    }
    render(<Host />);
    expect(document.querySelector('[role="dialog"]')).toBeNull();
    act(() => window.dispatchEvent(new Event(TILES3D_CONNECTION_OPEN_EVENT)));
    await settle();
    expect(document.querySelector('[role="dialog"]')?.getAttribute("aria-label")).toBe("3D data connections");
    expect(p.args("tiles3d_connections_list")).toHaveLength(1);
  });
});
