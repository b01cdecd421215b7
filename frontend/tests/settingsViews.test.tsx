// The sources view and the network and workspace settings over stand-ins for their commands.
import { act } from "react";
import { describe, expect, it } from "vitest";
import { NetworkSection, SpeechSection, WorkspaceSection, proxySourceText } from "../src/app/SettingsSections";
import { WORKSPACE_CHANGED_EVENT } from "../src/tasks/useWorkspacePermission";
import { SourcesView, sourceSaveArgs } from "../src/views/SourcesView";
import { settle, useContainer } from "./render";

const view = useContainer();

function button(text: string): HTMLButtonElement {
  const found = [...view.container().querySelectorAll("button")].find((b) => b.textContent === text);
  if (!found) throw new Error(`no button ${text}`);
  return found;
}

function type(label: string, value: string) {
  const input = [...view.container().querySelectorAll("label")].find((l) => l.textContent?.startsWith(label))!.querySelector("input, select") as
    | HTMLInputElement
    | HTMLSelectElement;
  const setter = Object.getOwnPropertyDescriptor(Object.getPrototypeOf(input), "value")!.set!;
  setter.call(input, value);
  input.dispatchEvent(new Event(input instanceof HTMLSelectElement ? "change" : "input", { bubbles: true }));
}

describe("network and proxy", () => {
  it("tests the form's proxy without saving it, then saves it", async () => {
    const calls: [string, unknown][] = [];
    let saved = { mode: "auto" };
    const call = async <T,>(command: string, args: Record<string, unknown> = {}): Promise<T> => {
      calls.push([command, args]);
      if (command === "network_get") return { settings: saved, effectiveProxy: null, source: "未检测到代理，直连" } as T;
      if (command === "network_test") {
        const settings = args.settings as { manualUrl?: string };
        if (settings.manualUrl !== "http://127.0.0.1:8888") throw { code: "NETWORK_SETTINGS_ERROR", message: "代理地址不可用" };
        return { source: "manual", effectiveProxy: settings.manualUrl, elapsedMs: 42 } as T;
      }
      if (command === "network_set") {
        saved = args.settings as typeof saved;
        return { settings: saved, effectiveProxy: "http://127.0.0.1:8888", source: "手动代理" } as T;
      }
      if (command === "workspace_get") return { directory: "/home/ada/Tellan Agent", permission: "confirmEach" } as T;
      if (command === "background_status") return { running: false } as T;
      throw new Error(command);
    };
    await act(async () => view.root().render(<NetworkSection language="en" call={call} />));
    await settle();
    expect(view.container().querySelector("[data-testid=network-current]")!.textContent).toBe("Proxy in use: direct (no proxy found, direct connection)");
    await act(async () => type("Proxy", "manual"));
    await act(async () => type("Proxy address", "http://127.0.0.1:9999"));
    await act(async () => button("Test").click());
    await settle();
    expect(view.container().querySelector("[role=alert]")!.textContent).toBe("The network proxy settings are not valid; check them in the settings. (NETWORK_SETTINGS_ERROR)");
    await act(async () => type("Proxy address", "http://127.0.0.1:8888"));
    await act(async () => button("Test").click());
    await settle();
    expect(view.container().querySelector(".network-test")!.textContent).toBe("Connection works: http://127.0.0.1:8888 · 42 ms");
    expect(calls.filter(([c]) => c === "network_set")).toHaveLength(0);
    await act(async () => view.container().querySelector<HTMLButtonElement>("[aria-label='Network and proxy'] .app-primary")!.click());
    await settle();
    expect(saved).toEqual({ mode: "manual", manualUrl: "http://127.0.0.1:8888" });
    expect(view.container().querySelector("[data-testid=network-current]")!.textContent).toBe(
      "Proxy in use: http://127.0.0.1:8888 (manual proxy)",
    );
  });

  // The program's six labels, as its network settings give them; the Chinese page shows each
  // unchanged, the English page its own text, and a label the page does not know as it came.
  it.each([
    ["本机直连", "this machine, direct"],
    ["手动代理", "manual proxy"],
    ["直连", "direct connection"],
    ["Windows 系统代理", "Windows system proxy"],
    ["环境变量代理", "proxy from the environment variables"],
    ["未检测到代理，直连", "no proxy found, direct connection"],
    ["新的来源", "新的来源"],
  ])("reads the proxy's source %s in the page's language", (label, english) => {
    expect(proxySourceText(label, "en")).toBe(english);
    expect(proxySourceText(label, "zh-CN")).toBe(label);
  });

  it("keeps a choice made before the stored settings arrive", async () => {
    let answer: (value: unknown) => void = () => undefined;
    const call = async <T,>(command: string): Promise<T> => {
      if (command === "network_get") return new Promise<T>((resolve) => (answer = resolve as (value: unknown) => void));
      if (command === "workspace_get") return { directory: "/w", permission: "confirmEach" } as T;
      if (command === "background_status") return { running: false } as T;
      throw new Error(command);
    };
    await act(async () => view.root().render(<NetworkSection language="en" call={call} />));
    await act(async () => type("Proxy", "manual"));
    await act(async () => type("Proxy address", "http://127.0.0.1:8888"));
    await act(async () => answer({ settings: { mode: "direct" }, effectiveProxy: null, source: "direct" }));
    await settle();
    expect(view.container().querySelector<HTMLSelectElement>("select")!.value).toBe("manual");
    const address = [...view.container().querySelectorAll("label")].find((l) => l.textContent?.startsWith("Proxy address"));
    expect(address?.querySelector("input")!.value).toBe("http://127.0.0.1:8888");
    expect(view.container().querySelector("[data-testid=network-current]")!.textContent).toBe("Proxy in use: direct (direct)");
  });

  it("shows the conversation's saved output CRS as this conversation's, says what a save stored, and tells the planners; an empty field clears it", async () => {
    const calls: [string, Record<string, unknown>][] = [];
    let stored: string | null = null;
    const call = async <T,>(command: string, args: Record<string, unknown> = {}): Promise<T> => {
      calls.push([command, args]);
      if (command === "workspace_get") return { directory: "/w", permission: "confirmEach", outputCrs: stored } as T;
      // The program stores the canonical text.
      if (command === "workspace_set_output_crs") {
        stored = typeof args.crs === "string" ? `EPSG:${Number(args.crs.replace(/^epsg:/i, ""))}` : null;
        return { directory: "/w", permission: "confirmEach", outputCrs: stored } as T;
      }
      throw new Error(command);
    };
    const told: unknown[] = [];
    const listener = (event: Event) => told.push((event as CustomEvent).detail);
    window.addEventListener(WORKSPACE_CHANGED_EVENT, listener);
    const field = () =>
      [...view.container().querySelectorAll("label")].find((l) => l.textContent?.startsWith("This conversation's output CRS"))!.querySelector("input")!;
    const saved = () => view.container().querySelector("[data-testid=output-crs-saved]")?.textContent ?? null;
    try {
      // A new workspace: an empty field whose hint is no value.
      await act(async () => view.root().render(<WorkspaceSection language="en" call={call} conversationId="c-9" />));
      await settle();
      expect([field().value, field().placeholder, saved()]).toEqual(["", "Not set: the agent asks for each plan", null]);

      await act(async () => type("This conversation's output CRS", "epsg:4490"));
      await act(async () => button("Save output CRS").click());
      await settle();
      expect([field().value, saved()]).toEqual(["EPSG:4490", "This conversation's output CRS saved: EPSG:4490"]);
      expect(told).toEqual([{ conversationId: "c-9" }]);
      // Typing again takes the confirmation back until the next save.
      await act(async () => type("This conversation's output CRS", " "));
      expect(saved()).toBeNull();
      await act(async () => button("Save output CRS").click());
      await settle();
      expect(calls).toContainEqual(["workspace_set_output_crs", { conversationId: "c-9", crs: null }]);
      expect([field().value, saved()]).toEqual(["", "This conversation's output CRS cleared: the agent asks for each plan"]);

      // Opened again, the field shows what is stored.
      stored = "EPSG:3857";
      await act(async () => view.root().render(<WorkspaceSection language="en" call={call} conversationId="c-10" />));
      await settle();
      expect(field().value).toBe("EPSG:3857");
    } finally {
      window.removeEventListener(WORKSPACE_CHANGED_EVENT, listener);
    }
  });
});

describe("sources", () => {
  it("registers a source with its token sent to the program, never kept by the page", async () => {
    const calls: [string, Record<string, unknown>][] = [];
    const registered: unknown[] = [];
    const call = async <T,>(command: string, args: Record<string, unknown> = {}): Promise<T> => {
      calls.push([command, args]);
      if (command === "sources_list") return registered as T;
      if (command === "sources_model_catalog") return { sources: [], availablePresets: [] } as T;
      if (command === "sources_save") {
        const endpoint = args.endpoint as { id: string; name: string; urlTemplate: string };
        registered.push({
          descriptor: { id: endpoint.id, displayName: endpoint.name, attribution: "", license: "", bulkDownloadAllowed: true, minZoom: 0, maxZoom: 18, credentialRefVersion: "v1" },
          endpoint,
        });
        return null as T;
      }
      throw new Error(command);
    };
    await act(async () => view.root().render(<SourcesView language="en" call={call} />));
    await settle();
    expect(view.container().textContent).toContain("No imagery sources yet.");
    await act(async () => button("Add an imagery source").click());
    await act(async () => type("Source id", "loopback"));
    await act(async () => type("Source name", "Loopback"));
    await act(async () => type("Tile URL template", "http://127.0.0.1:8080/{z}/{x}/{y}.png"));
    await act(async () => {
      const box = view.container().querySelector<HTMLInputElement>("label.inline input")!;
      box.click();
    });
    await act(async () => type("Access token", "s3cret"));
    await act(async () => button("Save").click());
    await settle();
    const [, args] = calls.find(([c]) => c === "sources_save")!;
    expect(args).toMatchObject({
      endpoint: { id: "loopback", networkPolicy: "UserTrustedHttp", scheme: "XYZ" },
      credential: { mode: "queryToken", parameter: "token", token: "s3cret" },
    });
    expect(view.container().querySelector("[data-source-id=loopback]")!.textContent).toContain("credential stored");
    expect(JSON.stringify(localStorage)).not.toContain("s3cret");
  });

  it("shows each registered source's credential state and the built-in presets", async () => {
    const source = (id: string, keyed = true) => ({
      descriptor: { id, displayName: id, attribution: "", license: "", bulkDownloadAllowed: true, minZoom: 0, maxZoom: 18 },
      endpoint: {
        id,
        name: id,
        urlTemplate: `https://${id}.example.com/{z}/{x}/{y}.png`,
        ...(keyed ? { authentication: { mode: "queryToken", parameter: "tk", credentialRef: "r", version: "v", origin: `https://${id}.example.com` } } : {}),
      },
    });
    let catalogue = (): Promise<unknown> => Promise.resolve({
      sources: [
        { id: "keyed", credentialState: "missing", ready: false },
        { id: "stored", credentialState: "ready", ready: true },
        { id: "open", credentialState: "ready", ready: true },
      ],
      availablePresets: [
        { id: "esri-world-imagery", name: "Esri World Imagery", attribution: "Esri", minZoom: 0, maxZoom: 19 },
        { id: "tianditu-img-w", name: "天地图影像", attribution: "天地图", minZoom: 1, maxZoom: 18, authenticationMode: "queryToken" },
      ],
    });
    const call = async <T,>(command: string): Promise<T> => {
      if (command === "sources_list") return [source("keyed"), source("stored"), source("open", false), source("unlisted")] as T;
      if (command === "sources_model_catalog") return catalogue() as Promise<T>;
      throw new Error(command);
    };
    await act(async () => view.root().render(<SourcesView language="en" call={call} />));
    await settle();
    const state = (id: string) => view.container().querySelector(`[data-source-id=${id}] [data-credential-state]`);
    expect(state("keyed")!.textContent).toBe("credential missing");
    expect(state("stored")!.textContent).toBe("credential ready");
    // Ready without any key: a public source does not claim a credential.
    expect(state("open")!.textContent).toBe("no key needed");
    expect(state("unlisted")).toBeNull();
    const presets = [...view.container().querySelectorAll("[data-preset-id]")].map((li) => li.textContent);
    expect(presets).toEqual([
      "Esri World Imageryesri-world-imagery · Esri · z0–19",
      // The program's Chinese name of a preset reads in the page's language.
      "Tianditu Imagerytianditu-img-w · 天地图 · z1–18 · needs your key",
    ]);

    // A catalogue that cannot be read says so; the registered sources stay listed.
    catalogue = () => Promise.reject({ code: "SOURCE_PRESETS_INVALID", message: "图源预设无法读取" });
    await act(async () => view.root().render(<SourcesView key="again" language="en" call={call} />));
    await settle();
    expect(view.container().querySelector("[role=alert]")!.textContent).toBe("The built-in source presets cannot be read. (SOURCE_PRESETS_INVALID)");
    expect(view.container().querySelectorAll("[data-source-id]").length).toBe(4);
    expect(view.container().querySelectorAll("[data-preset-id]").length).toBe(0);
  });

  it.each([
    [
      "an open preset",
      { id: "carto-light", name: "CARTO 浅色", urlTemplate: "https://{s}.carto.example/light_all/{z}/{x}/{y}.png", attribution: "CARTO, OpenStreetMap contributors",
        minZoom: 0, maxZoom: 19, subdomains: ["a", "b"], scheme: "XYZ", tileSize: 256, minIntervalMs: 0 },
      "",
      { subdomains: ["a", "b"] },
      null,
    ],
    [
      "a preset that needs a key",
      { id: "tianditu-img-w", name: "天地图影像", urlTemplate: "https://t{s}.tianditu.example/img_w/wmts?TILEMATRIX={z}&TILEROW={y}&TILECOL={x}", attribution: "天地图",
        minZoom: 1, maxZoom: 18, subdomains: ["0"], scheme: "XYZ", tileSize: 256, minIntervalMs: 0, authenticationMode: "queryToken", authenticationParameter: "tk" },
      "k-typed",
      { subdomains: ["0"] },
      { mode: "queryToken", parameter: "tk", token: "k-typed" },
    ],
  ])("registers %s from its row, its attribution and licence shown before it is saved", async (_, preset, token, endpoint, credential) => {
    const shownName = { "carto-light": "CARTO Light", "tianditu-img-w": "Tianditu Imagery" }[preset.id];
    const calls: [string, Record<string, unknown>][] = [];
    const call = async <T,>(command: string, args: Record<string, unknown> = {}): Promise<T> => {
      calls.push([command, args]);
      if (command === "sources_list") return [] as T;
      if (command === "sources_model_catalog") return { sources: [], availablePresets: [preset] } as T;
      if (command === "sources_save") return { id: preset.id, displayName: preset.name, minZoom: preset.minZoom, maxZoom: preset.maxZoom } as T;
      throw new Error(command);
    };
    await act(async () => view.root().render(<SourcesView language="en" call={call} />));
    await settle();
    const row = view.container().querySelector(`[data-preset-id=${preset.id}]`)!;
    await act(async () => [...row.querySelectorAll("button")].find((b) => b.textContent === "Use this preset…")!.click());
    const value = (label: string) =>
      [...view.container().querySelectorAll(".source-editor label")].find((l) => l.textContent?.startsWith(label))!.querySelector("input")!.value;
    expect([value("Source id"), value("Tile URL template"), value("Attribution"), value("Licence")]).toEqual([preset.id, preset.urlTemplate, preset.attribution, ""]);
    if (token) await act(async () => type("Access token", token));
    await act(async () => button("Save").click());
    await settle();
    const saved = calls.find(([c]) => c === "sources_save")![1] as { endpoint: Record<string, unknown>; minZoom: number; maxZoom: number; credential: unknown };
    expect(saved.endpoint).toMatchObject({ id: preset.id, name: shownName, urlTemplate: preset.urlTemplate, attribution: preset.attribution, ...endpoint });
    expect([saved.minZoom, saved.maxZoom]).toEqual([preset.minZoom, preset.maxZoom]);
    expect(saved.credential).toEqual(credential);
    // Saved, the form closes and the list is read again.
    expect(view.container().querySelector(".source-editor")).toBeNull();
    expect(calls.filter(([c]) => c === "sources_list").length).toBe(2);
  });

  it.each([
    ["allowed over HTTP", true, "INVALID_SOURCE_URL", "local"],
    ["on the local network, allowed over HTTP", true, "SOURCE_PRIVATE_ADDRESS", "local"],
    ["not allowed over HTTP", false, "INVALID_SOURCE_URL", "refused"],
  ])("says what the address check cannot read of an address %s", async (_, trusted, code, shown) => {
    const call = async <T,>(command: string): Promise<T> => {
      if (command === "sources_list") return [] as T;
      if (command === "sources_model_catalog") return { sources: [], availablePresets: [] } as T;
      if (command === "source_thumbnail_metadata") throw { code, message: "图源网址无效" };
      throw new Error(command);
    };
    await act(async () => view.root().render(<SourcesView language="en" call={call} />));
    await settle();
    await act(async () => button("Add an imagery source").click());
    await act(async () => type("Tile URL template", "http://127.0.0.1:8080/{z}/{x}/{y}.png"));
    if (trusted) await act(async () => [...view.container().querySelectorAll("label")].find((l) => l.textContent === "Allow HTTP for this source")!.querySelector("input")!.click());
    await act(async () => button("Inspect the address").click());
    await settle();
    const note = view.container().querySelector("[data-inspection=local]");
    const alert = view.container().querySelector("[role=alert]");
    expect(note !== null).toBe(shown === "local");
    expect(alert !== null).toBe(shown === "refused");
    if (note) expect(note.textContent).toContain("The address check reads public HTTPS addresses only");
    if (alert) expect(alert.textContent).toContain(`(${code})`);
  });

  it("checks a source's readiness, inspects a typed address and runs a source-creator tool by hand", async () => {
    const calls: [string, Record<string, unknown>][] = [];
    const source = {
      descriptor: { id: "keyed", displayName: "Keyed", attribution: "", license: "", bulkDownloadAllowed: true, minZoom: 0, maxZoom: 18 },
      endpoint: { id: "keyed", name: "Keyed", urlTemplate: "https://keyed.example.com/{z}/{x}/{y}.png" },
    };
    let ready = false;
    let enabled = false;
    const call = async <T,>(command: string, args: Record<string, unknown> = {}): Promise<T> => {
      calls.push([command, args]);
      switch (command) {
        case "sources_list":
          return [source] as T;
        case "sources_model_catalog":
          return { sources: [], availablePresets: [] } as T;
        case "sources_readiness":
          return (ready
            ? { sourceId: "keyed", state: "ready", ready: true, revision: 2, errorCode: null }
            : { sourceId: "keyed", state: "missing", ready: false, revision: 1, errorCode: "SOURCE_CREDENTIAL_REQUIRED" }) as T;
        case "source_thumbnail_metadata":
          if (!String(args.url).startsWith("https:")) throw { code: "SOURCE_URL_INVALID", message: "仅支持 HTTPS 地址" };
          return { kind: "ArcGIS ImageServer", metadataVerified: true, url: args.url } as T;
        case "source_creator_tools":
          if (!enabled) throw { code: "SKILL_NOT_ENABLED", message: "图源 Creator 未启用" };
          return { connectorId: "builtin-source-creator", name: "Source creator", kind: "builtin", tools: [
            { name: "inspect_source", description: "Reads a service's metadata" },
            { name: "lookup_boundary", description: "Finds a boundary" },
          ] } as T;
        case "source_creator_call":
          if ((args.arguments as { name?: string }).name === "nowhere") throw { code: "BOUNDARY_NOT_FOUND", message: "未找到" };
          return { found: args.toolName, arguments: args.arguments } as T;
      }
      throw new Error(command);
    };
    await act(async () => view.root().render(<SourcesView language="en" call={call} />));
    await settle();
    const row = view.container().querySelector<HTMLElement>("[data-source-id=keyed]")!;
    await act(async () => button("Check readiness").click());
    expect(calls.at(-1)).toEqual(["sources_readiness", { sourceId: "keyed" }]);
    expect(row.querySelector("[data-readiness]")!.textContent).toBe(
      "Not ready on this computer: Save the source's access token first. (SOURCE_CREDENTIAL_REQUIRED) Only the registration and the key were checked; the server was not asked.");
    ready = true;
    await act(async () => button("Check readiness").click());
    expect(row.querySelector("[data-readiness]")!.textContent).toBe(
      "Ready as far as this computer knows: the source is registered and needs no key. The server was not asked; Preview asks it for a tile.");

    await act(async () => button("Add an imagery source").click());
    expect(button("Inspect the address").disabled).toBe(true);
    await act(async () => type("Tile URL template", "https://images.example.com/arcgis/rest/services/World/ImageServer"));
    await act(async () => button("Inspect the address").click());
    expect(calls.at(-1)).toEqual(["source_thumbnail_metadata", { url: "https://images.example.com/arcgis/rest/services/World/ImageServer" }]);
    expect(JSON.parse(view.container().querySelector(".source-inspection")!.textContent!)).toMatchObject({ kind: "ArcGIS ImageServer" });
    await act(async () => type("Tile URL template", "ftp://images.example.com/"));
    await act(async () => button("Inspect the address").click());
    expect(view.container().querySelector(".source-inspection")).toBeNull();
    expect(view.container().querySelector("[role=alert]")!.textContent).toContain("(SOURCE_URL_INVALID)");

    const creator = () => view.container().querySelector<HTMLElement>(".source-creator")!;
    await act(async () => button("List its tools").click());
    expect(creator().querySelector("[role=alert]")!.textContent).toContain("(SKILL_NOT_ENABLED)");
    enabled = true;
    await act(async () => button("List its tools").click());
    await act(async () => type("Tool", "lookup_boundary"));
    // Each tool by the page's name and in the page's words; the program's description is the agent's.
    expect([...creator().querySelectorAll("option")].map((o) => o.textContent)).toEqual(["Inspect a service address", "Look up an administrative boundary"]);
    expect(creator().textContent).toContain("Looks up the boundary of a Chinese province, city or county");
    expect(creator().textContent).not.toContain("Finds a boundary");
    const textarea = creator().querySelector("textarea")!;
    const write = (value: string) =>
      act(async () => {
        Object.getOwnPropertyDescriptor(HTMLTextAreaElement.prototype, "value")!.set!.call(textarea, value);
        textarea.dispatchEvent(new Event("input", { bubbles: true }));
      });
    await write("[1, 2]");
    await act(async () => button("Run").click());
    expect(creator().querySelector("[role=alert]")!.textContent).toBe("The arguments must be a JSON object");
    expect(calls.some(([c]) => c === "source_creator_call")).toBe(false);
    await write('{"name": "Kent"}');
    await act(async () => button("Run").click());
    expect(calls.at(-1)).toEqual(["source_creator_call", { toolName: "lookup_boundary", arguments: { name: "Kent" } }]);
    expect(JSON.parse(creator().querySelector("pre")!.textContent!)).toEqual({ found: "lookup_boundary", arguments: { name: "Kent" } });
    await write('{"name": "nowhere"}');
    await act(async () => button("Run").click());
    expect(creator().querySelector("pre")).toBeNull();
    expect(creator().querySelector("[role=alert]")!.textContent).toContain("(BOUNDARY_NOT_FOUND)");
  });

  describe("what the checks asked", () => {
    const nowhere = {
      descriptor: { id: "nowhere", displayName: "Nowhere", attribution: "", license: "", bulkDownloadAllowed: true, minZoom: 0, maxZoom: 18 },
      endpoint: { id: "nowhere", name: "Nowhere", urlTemplate: "https://tiles.nowhere.invalid/{z}/{x}/{y}.png" },
    };
    // The server's answer, held until the test lets it come.
    let answer = () => undefined as void;
    const sourcesCall = (tile: unknown) => async <T,>(command: string): Promise<T> => {
      switch (command) {
        case "sources_list":
          return [nowhere] as T;
        case "sources_model_catalog":
          return { sources: [{ id: "nowhere", credentialState: "ready", ready: true }], availablePresets: [] } as T;
        case "sources_readiness":
          return { sourceId: "nowhere", state: "ready", ready: true, revision: "r", errorCode: null } as T;
        case "map_preview_tile":
          return new Promise<T>((_, reject) => (answer = () => reject(tile)));
      }
      throw new Error(command);
    };

    it.each([
      ["en", "Check readiness", "Preview", { code: "SOURCE_NETWORK", message: "DNS: 图源域名解析失败" },
        "Ready as far as this computer knows: the source is registered and needs no key. The server was not asked; Preview asks it for a tile.",
        "Asked tiles.nowhere.invalid: DNS: the source's host name could not be resolved. (SOURCE_NETWORK)"],
      ["en", "Check readiness", "Preview", { code: "SOURCE_TILE_MISSING", message: "Tile service returned HTTP 404" },
        "Ready as far as this computer knows: the source is registered and needs no key. The server was not asked; Preview asks it for a tile.",
        "Asked tiles.nowhere.invalid: The source lacks a tile that is needed. (SOURCE_TILE_MISSING) · HTTP 404"],
      ["zh-CN", "检查可用性", "预览", { code: "SOURCE_NETWORK", message: "DNS: 图源域名解析失败" },
        "本机检查通过：影像源已登记，无需密钥。未询问服务器；点“预览”向服务器请求一张瓦片。",
        "已向 tiles.nowhere.invalid 请求：DNS: 影像源域名解析失败 (SOURCE_NETWORK)"],
    ] as const)("readiness says what it checked and that the server was not asked; Preview tells what the server said, in view beside the row (%s, %j)", async (language, check, preview, tile, ready, asked) => {
      const scrolled: Element[] = [];
      const original = Element.prototype.scrollIntoView;
      Element.prototype.scrollIntoView = function (this: Element) {
        scrolled.push(this);
      };
      try {
        await act(async () => view.root().render(<SourcesView language={language} call={sourcesCall(tile)} />));
        await settle();
        const row = view.container().querySelector<HTMLElement>("[data-source-id=nowhere]")!;
        await act(async () => [...row.querySelectorAll("button")].find((b) => b.textContent === check)!.click());
        await settle();
        expect(row.querySelector("[data-readiness]")!.textContent).toBe(ready);
        await act(async () => [...row.querySelectorAll("button")].find((b) => b.textContent === preview)!.click());
        await settle();
        // While the server is asked, the row says whom.
        expect(row.querySelector("[data-preview=asking]")!.textContent).toBe(
          language === "en" ? "Asking tiles.nowhere.invalid for a tile…" : "正在向 tiles.nowhere.invalid 请求一张瓦片…");
        await act(async () => answer());
        await settle();
        expect(row.querySelector("[data-preview=asking]")).toBeNull();
        const failure = row.querySelector("[data-preview=failed]")!;
        expect(failure.textContent).toBe(asked);
        expect(scrolled).toContain(failure);
      } finally {
        Element.prototype.scrollIntoView = original;
      }
    });
  });

  it.each([
    ["en", "Save", "sources_save", "SOURCE_UNAUTHORIZED", "Public sources require a public HTTPS endpoint",
      "The address is not a public HTTPS address (it uses http://, or names this computer or a private network), so the program refused it here without asking the server. If you trust it, tick \"Allow HTTP for this source\" and try again. (SOURCE_UNAUTHORIZED)"],
    ["en", "Inspect the address", "source_thumbnail_metadata", "INVALID_SOURCE_URL", "图源检查仅支持不含凭证的公开 HTTPS 网址",
      "The address check reads public HTTPS addresses without credentials only, and did not visit this one. For an http:// address, or one on this computer or a private network, tick \"Allow HTTP for this source\"; it is then saved as typed. (INVALID_SOURCE_URL)"],
    ["zh-CN", "保存", "sources_save", "SOURCE_UNAUTHORIZED", "Public sources require a public HTTPS endpoint",
      "此地址不是公开的 HTTPS 地址（使用 http://，或指向本机、内网），程序在本机拒绝了它，没有向服务器发送请求。如信任此地址，请勾选“允许此影像源使用 HTTP”后重试。 (SOURCE_UNAUTHORIZED)"],
  ] as const)("an http:// template without Allow HTTP is refused with its cause and the setting that allows it (%s, %s)", async (language, action, command, code, message, told) => {
    const calls: string[] = [];
    const call = async <T,>(name: string): Promise<T> => {
      calls.push(name);
      if (name === "sources_list") return [] as T;
      if (name === "sources_model_catalog") return { sources: [], availablePresets: [] } as T;
      if (name === command) throw { code, message };
      throw new Error(name);
    };
    await act(async () => view.root().render(<SourcesView language={language} call={call} />));
    await settle();
    await act(async () => button(language === "en" ? "Add an imagery source" : "添加影像源").click());
    await act(async () => type(language === "en" ? "Source id" : "影像源标识", "plain"));
    await act(async () => type(language === "en" ? "Tile URL template" : "瓦片地址模板", "http://tiles.example.com/{z}/{x}/{y}.png"));
    await act(async () => button(action).click());
    await settle();
    expect(calls).toContain(command);
    expect(view.container().querySelector(".source-editor [role=alert]")!.textContent).toBe(told);
  });

  it("edits a saved source from what the program holds, and asks before a new source replaces a saved one of its id", async () => {
    const calls: [string, Record<string, unknown>][] = [];
    const saved = {
      descriptor: { id: "keyed", displayName: "Keyed", attribution: "© Old", license: "CC0", bulkDownloadAllowed: true, minZoom: 2, maxZoom: 14, credentialRefVersion: "v1" },
      endpoint: {
        id: "keyed", name: "Keyed", attribution: "© Old", license: "CC0", urlTemplate: "http://127.0.0.1:8080/{z}/{x}/{y}.png", scheme: "TMS", tileSize: 512,
        networkPolicy: "UserTrustedHttp", minIntervalMs: 250, subdomains: [],
        authentication: { mode: "headerToken", parameter: "X-Key", credentialRef: "ref", version: "v1", origin: "http://127.0.0.1:8080" },
      },
      configuredAt: "2026-01-01T00:00:00Z",
    };
    const call = async <T,>(command: string, args: Record<string, unknown> = {}): Promise<T> => {
      calls.push([command, args]);
      switch (command) {
        case "sources_list":
          return [saved] as T;
        case "sources_model_catalog":
          return { sources: [], availablePresets: [] } as T;
        case "sources_get":
          return (args.sourceId === "keyed" ? saved : null) as T;
        case "sources_save":
          if (!args.replaceExisting && (args.endpoint as { id: string }).id === "keyed")
            throw { code: "SOURCE_EXISTS", message: "Source ID already has different parameters; use a new ID or explicitly edit it" };
          return saved.descriptor as T;
      }
      throw new Error(command);
    };
    await act(async () => view.root().render(<SourcesView language="en" call={call} />));
    await settle();
    const row = view.container().querySelector<HTMLElement>("[data-source-id=keyed]")!;
    await act(async () => [...row.querySelectorAll("button")].find((b) => b.textContent === "Edit")!.click());
    await settle();
    expect(calls.at(-1)).toEqual(["sources_get", { sourceId: "keyed" }]);
    const input = (label: string) =>
      [...view.container().querySelectorAll(".source-editor label")].find((l) => l.textContent?.startsWith(label))!.querySelector<HTMLInputElement & HTMLSelectElement>("input, select")!;
    expect(input("Source id").readOnly).toBe(true);
    expect(["Source id", "Source name", "Tile URL template", "Attribution", "Licence", "Lowest level", "Highest level", "Tile scheme", "Tile size", "Authentication", "Token parameter", "Access token"].map((l) => input(l).value))
      .toEqual(["keyed", "Keyed", "http://127.0.0.1:8080/{z}/{x}/{y}.png", "© Old", "CC0", "2", "14", "TMS", "512", "headerToken", "X-Key", ""]);
    expect(input("Allow HTTP for this source").checked).toBe(true);
    await act(async () => type("Attribution", "© New"));
    await act(async () => button("Save").click());
    await settle();
    // An edit replaces the saved source; its stored key stays, none being typed.
    expect(calls.filter(([c]) => c === "sources_save").at(-1)).toEqual(["sources_save", {
      endpoint: { id: "keyed", name: "Keyed", attribution: "© New", license: "CC0", urlTemplate: "http://127.0.0.1:8080/{z}/{x}/{y}.png", scheme: "TMS", tileSize: 512,
        networkPolicy: "UserTrustedHttp", minIntervalMs: 250 },
      minZoom: 2, maxZoom: 14, replaceExisting: true, credential: { mode: "headerToken", parameter: "X-Key", token: null },
    }]);
    expect(view.container().querySelector(".source-editor")).toBeNull();

    // A new source of a taken id is not saved over it unasked.
    await act(async () => button("Add an imagery source").click());
    await act(async () => type("Source id", "keyed"));
    await act(async () => type("Tile URL template", "https://other.example.com/{z}/{x}/{y}.png"));
    const saves = () => calls.filter(([c]) => c === "sources_save").map(([, a]) => a.replaceExisting);
    await act(async () => button("Save").click());
    await settle();
    expect(saves()).toEqual([true, false]);
    expect(view.container().querySelector(".confirm-row")!.textContent).toContain("A source with this id is already saved with other settings. Replace it with these?");
    await act(async () => button("Keep").click());
    expect(view.container().querySelector(".confirm-row")).toBeNull();
    expect(saves()).toEqual([true, false]);
    await act(async () => button("Save").click());
    await settle();
    await act(async () => button("Replace it").click());
    await settle();
    expect(saves()).toEqual([true, false, false, true]);
    expect(view.container().querySelector(".source-editor")).toBeNull();
  });

  it("sends no credential when no token is given", () => {
    const args = sourceSaveArgs({
      id: "a",
      name: "A",
      urlTemplate: "https://t/{z}/{x}/{y}",
      attribution: "",
      license: "",
      minZoom: 0,
      maxZoom: 3,
      trustedHttp: false,
      tokenParameter: "",
      token: "",
    });
    expect(args.credential).toBeNull();
    expect(args.endpoint.networkPolicy).toBe("PublicHttps");
  });
});

describe("local speech-to-text", () => {
  const speechView = (installed: string[], model = "base", language = "auto") => ({
    downloading: null,
    engine: "whisper.cpp",
    engineVersion: "1.9.1",
    language,
    localOnly: true,
    model,
    models: [
      { available: installed.includes("base"), bytes: 147951465, id: "base" },
      { available: installed.includes("tiny"), bytes: 77691713, id: "tiny" },
    ],
  });

  it("downloads a model with its progress, saves the choice and removes a model", async () => {
    const calls: [string, Record<string, unknown>][] = [];
    const installed = ["tiny"];
    class FakeChannel {
      onmessage: (m: unknown) => void = () => undefined;
    }
    (window as unknown as { __TELLAN_IPC__: unknown }).__TELLAN_IPC__ = { Channel: FakeChannel };
    let finish: () => void = () => undefined;
    const call = async <T,>(command: string, args: Record<string, unknown> = {}): Promise<T> => {
      calls.push([command, args]);
      if (command === "audio_settings_get") return speechView(installed) as T;
      if (command === "audio_model_download") {
        (args.onProgress as FakeChannel).onmessage({ phase: "downloading", downloaded: 50_000_000, total: 147951465 });
        await new Promise<void>((resolve) => (finish = resolve));
        installed.push(String(args.modelId));
        return speechView(installed) as T;
      }
      if (command === "audio_settings_set") return speechView(installed, String(args.model), String(args.language)) as T;
      if (command === "audio_model_remove") return speechView(installed.filter((m) => m !== args.modelId), "tiny", "zh") as T;
      throw new Error(command);
    };
    try {
      await act(async () => view.root().render(<SpeechSection language="en" call={call} />));
      await settle();
      const row = (id: string) => view.container().querySelector(`[data-model-id=${id}]`)!;
      expect(row("base").textContent).toContain("not downloaded");
      await act(async () => (row("base").querySelector("button") as HTMLButtonElement).click());
      expect(view.container().querySelector("[data-testid=speech-progress]")?.textContent).toContain("50.0 MB / 148.0 MB");
      await act(async () => finish());
      await settle();
      expect(view.container().querySelector("[data-testid=speech-progress]")).toBeNull();
      expect(row("base").textContent).toContain("downloaded");
      await act(async () => type("Model", "tiny"));
      await act(async () => type("Spoken language", "zh"));
      await act(async () => button("Save the speech settings").click());
      await settle();
      expect(calls).toContainEqual(["audio_settings_set", { model: "tiny", language: "zh" }]);
      await act(async () => (row("base").querySelector("button") as HTMLButtonElement).click());
      await settle();
      expect(calls).toContainEqual(["audio_model_remove", { modelId: "base" }]);
      expect(row("base").textContent).toContain("not downloaded");
    } finally {
      delete (window as unknown as { __TELLAN_IPC__?: unknown }).__TELLAN_IPC__;
    }
  });

  it.each([
    ["zh-CN", ["极小模型（最快，准确度较低）", "基础模型（较慢，更准确）", "large-v9"], ["自动识别", "中文", "英语", "日语"]],
    ["en", ["Tiny model (fastest, less accurate)", "Base model (slower, more accurate)", "large-v9"], ["Detect", "Chinese", "English", "Japanese"]],
  ] as const)("names the models in words and the spoken languages by name, in %s", async (language, models, spoken) => {
    const listed = { ...speechView([]), models: [...speechView([]).models.reverse(), { available: false, bytes: 1, id: "large-v9" }] };
    await act(async () => view.root().render(<SpeechSection language={language} call={async <T,>() => listed as T} />));
    await settle();
    const lists = [...view.container().querySelectorAll("select")].map((list) => [...list.options].map((o) => o.textContent));
    expect(lists[0]).toEqual(models);
    expect(lists[1].slice(0, 4)).toEqual(spoken);
    expect(view.container().querySelector("[data-model-id=tiny]")!.textContent).toContain(models[0]);
  });

  it("cancels a download under way and tells the program's answer", async () => {
    const calls: string[] = [];
    let reject: (e: unknown) => void = () => undefined;
    const call = async <T,>(command: string): Promise<T> => {
      calls.push(command);
      if (command === "audio_settings_get") return speechView([]) as T;
      if (command === "audio_model_download") return new Promise<T>((_, no) => (reject = no));
      if (command === "audio_model_cancel") {
        reject({ code: "AUDIO_CANCELLED", message: "转写模型下载已取消" });
        return null as T;
      }
      throw new Error(command);
    };
    await act(async () => view.root().render(<SpeechSection language="en" call={call} />));
    await settle();
    await act(async () => (view.container().querySelector("[data-model-id=tiny] button") as HTMLButtonElement).click());
    await act(async () => button("Cancel the download").click());
    await settle();
    expect(calls).toEqual(["audio_settings_get", "audio_model_download", "audio_model_cancel"]);
    expect(view.container().querySelector("[data-testid=speech-progress]")).toBeNull();
    expect(view.container().querySelector("[role=alert]")?.textContent).toBe("The transcription model's download was cancelled. (AUDIO_CANCELLED)");
  });
});
