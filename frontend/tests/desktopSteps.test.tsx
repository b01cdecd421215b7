// The desktop's own steps from the conversation: each of the eight tools opens its card, whose
// dialog is the window's own form with the agent's arguments in it; completing it answers the
// tool with what was made (never a secret), cancelling it with the user's refusal.
import { act } from "react";
import { describe, expect, it } from "vitest";
import { memoryStore } from "./memoryStore";
import { buttonIn, settle, typeIn, useContainer, waitFor } from "./render";
import { Cards } from "../src/conversation/cardContext";
import { DesktopStepCard } from "../src/conversation/DesktopStepCard";
import { DESKTOP_TOOLS, desktopStepHook, useDesktopSteps } from "../src/conversation/desktopSteps";
import { listen } from "../src/app/pageEvents";
import { DATA_PREVIEW_EVENT, type DataPreviewRequest } from "../src/map/raster";
import type { CommandCall } from "../src/ipc/bridge";
import { createToolExecutor } from "../src/agent/toolExecutor";
import { errorText } from "../src/app/errorText";

const view = useContainer();
const scope = () => view.container();
const q = <T extends Element = HTMLElement>(selector: string) => scope().querySelector<T & HTMLElement>(selector);

// The commands that change something: none of them may run when the user cancels.
const WRITES = [
  "sources_save",
  "mcp_add",
  "mcp_add_gdal",
  "gis_skill_install",
  "mcp_set_enabled",
  "skill_remote_stage",
  "workspace_skill_import",
  "skill_set_enabled",
  "tiles3d_connection_prepare",
  "tiles3d_connection_save",
];

const connector = (over: Record<string, unknown>) => ({ id: "k-1", name: "Geo", url: "https://geo.example/mcp", enabled: false, transport: "http", ...over });
const skill = { id: "s-9", name: "roads", description: "Road tools", enabled: false, sourceUrl: null, contentSha256: null };
const gisSkill = (id: string, tools: string[]) => ({ id, name: id, description: "", tools, installed: false, enabled: false, ready: true, downloadBytes: 0, installedBytes: 0 });
const GIS_SKILLS = [gisSkill("gis-import", ["vector_info"]), gisSkill("gis-vector-convert", ["vector_info", "vector_convert", "vector_reproject"])];

// A program that answers the steps' commands as the window's own would.
function program(over: Record<string, (args: Record<string, unknown>) => unknown> = {}) {
  const calls: [string, Record<string, unknown>][] = [];
  const listing = { skills: [] as unknown[], connectors: [connector({ id: "k-0", name: "Old", url: "https://old.example/mcp", enabled: true }), connector({})], registeredApps: [] };
  const answers: Record<string, (args: Record<string, unknown>) => unknown> = {
    extensions_list: () => listing,
    sources_save: (args) => {
      const endpoint = args.endpoint as { id: string; name: string };
      const credential = args.credential as { token?: string } | null;
      return { id: endpoint.id, displayName: endpoint.name, minZoom: args.minZoom, maxZoom: args.maxZoom, credentialRefVersion: credential?.token ? "v-1" : null };
    },
    source_thumbnail_metadata: () => ({ kind: "XYZ" }),
    map_preview_tile: () => "iVBORw0KGgo=",
    mcp_tools: (args) => {
      const gis = GIS_SKILLS.find((g) => `gis-u-${g.id}-tools` === args.id);
      const names = gis ? gis.tools : ["geocode"];
      return { connectorId: args.id, name: "Geo", tools: names.map((name) => ({ name, description: null, inputSchema: {} })) };
    },
    mcp_set_enabled: () => listing,
    mcp_registry_search: () => [{ name: "official/amap-maps", title: "Amap", description: "", url: "https://amap.example/mcp", source: "officialPreset", documentationUrl: null }],
    mcp_add: (args) => {
      listing.connectors.push(connector({ id: "k-2", name: args.name, url: args.url }));
      return listing;
    },
    gis_skills_list: () => GIS_SKILLS,
    gis_install_prepare: (args) => ({ id: args.id, name: args.id, ready: true, enabled: false, downloadBytes: 0, installedBytes: 0, components: [] }),
    // An installed GIS skill is registered with its connector, switched on.
    gis_skill_install: (args) => {
      listing.connectors.push(connector({ id: `gis-u-${args.id}-tools`, name: "矢量转换", url: `gis:${args.id}`, enabled: true, transport: "gdalStdio" }));
      return { id: args.id, installed: true, requestId: args.requestId };
    },
    skill_source_inspect: () => [{ id: "github:acme/skills/roads", name: "roads" }],
    skill_remote_stage: () => skill,
    workspace_skill_import: () => ({ ...listing, skills: [skill] }),
    skill_preview: () => "# Roads\nUse OSM.",
    skill_set_enabled: () => listing,
    tiles3d_connections_list: () => [],
    tiles3d_connection_prepare: (args) => ({ id: "t3-1", revision: 1, ...(args.draft as object), assetId: null, requiredQuery: [], credentialReady: false }),
    tiles3d_connection_save: () => ({ id: "t3-1", revision: 2, name: "City", kind: "direct", tilesetUrl: "https://3d.example/tileset.json", assetId: null, requiredHeaders: ["X-Key"], requiredQuery: [], credentialReady: true }),
    data_download_get: () => ({ id: "d-1", title: "Roads", kind: "vector", status: "completed", progress: { phase: "done", completed: 1, total: 1, bytes: 0 } }),
    data_download_preview: () => ({ kind: "vector", resourcePath: "tok/roads.geojson", token: "tok", bounds: [1, 2, 3, 4], featureCount: 12, truncated: false }),
    ...over,
  };
  const call = (async (command: string, args: Record<string, unknown> = {}) => {
    calls.push([command, args]);
    const answer = answers[command];
    if (!answer) throw new Error(`unexpected ${command}`);
    return answer(args);
  }) as CommandCall;
  return { calls, call, listing, called: (name: string) => calls.filter(([c]) => c === name).map(([, a]) => a) };
}

function Steps({ conversationId }: { conversationId: string }) {
  return (
    <>
      {useDesktopSteps(conversationId).map((step) => (
        <DesktopStepCard key={step.id} step={step} />
      ))}
    </>
  );
}

async function opened(tool: string, args: Record<string, unknown>, language: "en" | "zh-CN" = "en", over: Parameters<typeof program>[0] = {}) {
  const p = program(over);
  const conversationId = crypto.randomUUID();
  // The map reports a preview loaded as soon as it is asked to show one.
  const stop = listen<DataPreviewRequest>(DATA_PREVIEW_EVENT, (request) => request?.report(null));
  await act(async () =>
    view.root().render(
      <Cards.Provider value={{ language, call: p.call, store: memoryStore(), conversationId, permission: "confirmEach", tellAgent: async () => true, convert: (v, s) => `${s}://${v}` }}>
        <Steps conversationId={conversationId} />
      </Cards.Provider>,
    ),
  );
  let settled: { answer?: unknown; error?: { code?: string; message?: string } } | null = null;
  const asked = desktopStepHook(conversationId)({ type: "tool", runId: "r-1", callId: `call-${tool}`, tool, arguments: args }, tool, args);
  asked.then(
    (answer) => (settled = { answer }),
    (error: { code?: string; message?: string }) => (settled = { error }),
  );
  await settle();
  const card = q(`[data-testid=desktop-step][data-tool=${tool}]`);
  expect(card).not.toBeNull();
  await act(async () => q("[data-testid=desktop-step-open]")!.click());
  await settle();
  return { p, stop, result: () => settled, dialog: () => q("[data-testid=desktop-step-dialog]")! };
}

const inputValue = (label: string) =>
  ([...scope().querySelectorAll("label")].find((l) => l.textContent?.startsWith(label))!.querySelector("input, select") as HTMLInputElement).value;
const click = (testId: string) => act(async () => q(`[data-testid=${testId}]`)!.click());
// Installs a GIS skill from the step's list, as the user does: Install, then Start install.
async function installGis(id: string) {
  await act(async () => buttonIn(q(`[data-gis-skill=${id}]`)!, "Install").click());
  await settle();
  await act(async () => buttonIn(q(`[data-gis-skill=${id}]`)!, "Start install").click());
  await settle();
}

const SOURCE = {
  id: "loop",
  name: "Loop",
  urlTemplate: "https://t.example/{z}/{x}/{y}.png",
  attribution: "© Loop",
  license: "CC-BY",
  scheme: "TMS",
  tileSize: 512,
  minZoom: 2,
  maxZoom: 9,
  minIntervalMs: 100,
  authenticationMode: "queryToken",
  authenticationParameter: "tk",
};

interface Case {
  tool: (typeof DESKTOP_TOOLS)[number];
  args: Record<string, unknown>;
  // What the dialog must show of the agent's arguments.
  prefilled(): void;
  complete(p: ReturnType<typeof program>): Promise<void>;
  answer: unknown;
  // A secret the user typed, which the answer must not hold.
  secret?: string;
}

const CASES: Case[] = [
  {
    tool: "source_configure",
    args: SOURCE,
    prefilled: () => {
      expect([inputValue("Source id"), inputValue("Tile URL template"), inputValue("Tile scheme"), inputValue("Tile size"), inputValue("Token parameter")]).toEqual([
        "loop",
        "https://t.example/{z}/{x}/{y}.png",
        "TMS",
        "512",
        "tk",
      ]);
    },
    complete: async (p) => {
      await act(async () => typeIn(scope(), "Access token", "s3cret-token"));
      await click("source-editor-save");
      expect(p.called("sources_save")).toEqual([
        expect.objectContaining({
          endpoint: expect.objectContaining({ id: "loop", scheme: "TMS", tileSize: 512, minIntervalMs: 100, attribution: "© Loop" }),
          minZoom: 2,
          maxZoom: 9,
          credential: { mode: "queryToken", parameter: "tk", token: "s3cret-token" },
        }),
      ]);
    },
    answer: { sourceId: "loop", name: "Loop", minZoom: 2, maxZoom: 9, saved: true, credentialStored: true },
    secret: "s3cret-token",
  },
  {
    tool: "source_registration_prepare",
    args: SOURCE,
    prefilled: () => expect(inputValue("Source name")).toBe("Loop"),
    complete: async (p) => {
      await act(async () => buttonIn(scope(), "Preview").click());
      await settle();
      // The source as described, with its network policy and the credential's way (no token typed).
      expect(p.called("map_preview_tile")).toEqual([
        {
          endpoint: expect.objectContaining({ id: "loop", urlTemplate: SOURCE.urlTemplate, scheme: "TMS", tileSize: 512, networkPolicy: "PublicHttps" }),
          credential: { mode: "queryToken", parameter: "tk", token: null },
          z: 2,
          x: 2,
          y: 2,
        },
      ]);
      expect(q("[data-testid=source-preview-tile]")).not.toBeNull();
      await click("source-editor-prepared");
      expect(p.called("sources_save")).toEqual([]);
    },
    answer: { id: "loop", name: "Loop", urlTemplate: SOURCE.urlTemplate, scheme: "TMS", tileSize: 512, minZoom: 2, maxZoom: 9, prepared: true, saved: false },
  },
  {
    tool: "mcp_connect",
    args: { connectorId: "k-1" },
    prefilled: () => expect(q("[data-testid=connector-review]")!.dataset.connectorId).toBe("k-1"),
    complete: async (p) => {
      // Switched off, it is not started to list its tools before the user enables it.
      expect(q("[data-testid=connector-step-off]")!.textContent).toBe("This connector is switched off: it starts, and lists its tools, only once you enable it.");
      expect(p.called("mcp_tools")).toEqual([]);
      await click("connector-step-enable");
      expect(p.calls.map(([c]) => c).filter((c) => c === "mcp_set_enabled" || c === "mcp_tools")).toEqual(["mcp_set_enabled", "mcp_tools"]);
      expect(p.called("mcp_set_enabled")).toEqual([{ id: "k-1", enabled: true }]);
    },
    answer: { connectorId: "k-1", name: "Geo", transport: "http", enabled: true, tools: ["geocode"] },
  },
  {
    tool: "mcp_connect",
    args: { registryName: "official/amap-maps" },
    prefilled: () => expect([inputValue("Name"), inputValue("Server address")]).toEqual(["Amap", "https://amap.example/mcp"]),
    complete: async (p) => {
      await act(async () => typeIn(scope(), "Query keys", "key=amap-s3cret"));
      await click("connector-step-add");
      expect(p.called("mcp_add")).toEqual([expect.objectContaining({ name: "Amap", url: "https://amap.example/mcp", query: { key: "amap-s3cret" } })]);
      // Added switched off, it is not reached before the user enables it.
      expect(p.called("mcp_tools")).toEqual([]);
      await click("connector-step-enable");
      expect(p.called("mcp_set_enabled")).toEqual([{ id: "k-2", enabled: true }]);
    },
    answer: { connectorId: "k-2", name: "Amap", transport: "http", enabled: true, tools: ["geocode"] },
    secret: "amap-s3cret",
  },
  {
    tool: "gdal_connect",
    args: {},
    prefilled: () => expect([...scope().querySelectorAll("[data-gis-skill]")].map((li) => (li as HTMLElement).dataset.gisSkill)).toEqual(["gis-import", "gis-vector-convert"]),
    complete: async (p) => {
      await installGis("gis-vector-convert");
      expect(p.called("gis_skill_install")).toEqual([expect.objectContaining({ id: "gis-vector-convert" })]);
      expect(q("[data-testid=connector-review]")!.dataset.connectorId).toBe("gis-u-gis-vector-convert-tools");
      await click("connector-step-enable");
      // Registered switched on, it is not switched on again.
      expect(p.called("mcp_set_enabled")).toEqual([]);
    },
    answer: { connectorId: "gis-u-gis-vector-convert-tools", name: "矢量转换", transport: "gdalStdio", enabled: true, tools: ["vector_info", "vector_convert", "vector_reproject"] },
  },
  {
    tool: "skill_connect",
    args: { url: "https://github.com/acme/skills/tree/main/roads" },
    prefilled: () => expect(q("[data-fact=skill-source]")!.textContent).toBe("https://github.com/acme/skills/tree/main/roads"),
    complete: async (p) => {
      await click("skill-step-import");
      expect(p.called("skill_remote_stage")).toEqual([{ source: "github:acme/skills/roads" }]);
      expect(q("[data-testid=skill-review]")!.textContent).toContain("Use OSM.");
      await click("skill-step-enable");
      expect(p.called("skill_set_enabled")).toEqual([{ id: "s-9", enabled: true }]);
    },
    answer: { skillId: "s-9", name: "roads", enabled: true },
  },
  {
    tool: "workspace_skill_import",
    args: { relativePath: "skills/roads" },
    prefilled: () => expect(q("[data-fact=skill-source]")!.textContent).toBe("skills/roads"),
    complete: async (p) => {
      await click("skill-step-import");
      expect(p.called("workspace_skill_import")).toEqual([{ conversationId: expect.any(String), relativePath: "skills/roads" }]);
      await click("skill-step-enable");
      expect(p.called("skill_set_enabled")).toEqual([{ id: "s-9", enabled: true }]);
    },
    answer: { skillId: "s-9", name: "roads", enabled: true },
  },
  {
    tool: "tiles3d_connection_prepare",
    args: { name: "City", kind: "direct", tilesetUrl: "https://3d.example/tileset.json", requiredHeaders: ["X-Key"] },
    prefilled: () => expect([inputValue("Connection name"), inputValue("Address")]).toEqual(["City", "https://3d.example/tileset.json"]),
    complete: async (p) => {
      await act(async () => typeIn(scope(), "Value of header X-Key", "hdr-s3cret"));
      await act(async () => buttonIn(scope(), "Save").click());
      await settle();
      // Under the step's id, so that the step offered again after a reload saves its one connection.
      expect(p.called("tiles3d_connection_prepare")).toEqual([
        {
          draft: { name: "City", kind: "direct", tilesetUrl: "https://3d.example/tileset.json", assetId: null, requiredHeaders: ["X-Key"], requiredQuery: [] },
          stepId: expect.stringMatching(/:r-1:call-tiles3d_connection_prepare$/),
        },
      ]);
      expect(p.called("tiles3d_connection_save")).toEqual([{ connectionId: "t3-1", token: null, headers: { "X-Key": "hdr-s3cret" }, removeHeaders: null, query: null }]);
    },
    answer: {
      connectionId: "t3-1",
      revision: 2,
      name: "City",
      kind: "direct",
      tilesetUrl: "https://3d.example/tileset.json",
      assetId: null,
      requiredHeaders: ["X-Key"],
      requiredQuery: [],
      credentialReady: true,
    },
    secret: "hdr-s3cret",
  },
  {
    tool: "data_download_load",
    args: { taskId: "d-1" },
    prefilled: () => expect(q("[data-fact=task]")!.textContent).toBe("Roads · Vector · Completed"),
    complete: async (p) => {
      await click("preview-step-show");
      await settle();
      expect(p.called("data_download_preview")).toEqual([{ conversationId: expect.any(String), taskId: "d-1" }]);
    },
    answer: { taskId: "d-1", kind: "vector", shown: true, featureCount: 12, truncated: false, bounds: [1, 2, 3, 4] },
  },
];

describe("the desktop's steps from the conversation", () => {
  it("offers a card for each of the eight tools, and only for them", () => {
    expect(new Set(CASES.map((c) => c.tool))).toEqual(new Set(DESKTOP_TOOLS));
  });

  it.each(CASES)("$tool: the dialog holds the agent's arguments and completing it answers what was made", async ({ tool, args, prefilled, complete, answer, secret }) => {
    const { p, stop, result, dialog } = await opened(tool, args);
    try {
      expect(dialog().dataset.tool).toBe(tool);
      prefilled();
      await complete(p);
      await waitFor(() => result() !== null);
      expect(result()).toEqual({ answer });
      if (secret) expect(JSON.stringify(result())).not.toContain(secret);
      // Answered, the card is gone.
      expect(q("[data-testid=desktop-step]")).toBeNull();
    } finally {
      stop();
    }
  });

  it.each([
    [
      "en",
      "tiles3d_connection_prepare",
      { name: "City 3D", kind: "direct", tilesetUrl: "https://3d.example/tileset.json", requiredHeaders: ["X-Key"] },
      [["Name", "City 3D"], ["Connection type", "3D Tiles tileset address"], ["Tileset address", "https://3d.example/tileset.json"], ["Headers it needs (comma-separated)", "X-Key"]],
    ],
    [
      "zh-CN",
      "tiles3d_connection_prepare",
      { name: "City 3D", kind: "cesiumIon", assetId: 7 },
      [["名称", "City 3D"], ["连接类型", "Cesium ion 资源"], ["Cesium ion 资源编号", "7"]],
    ],
    [
      "en",
      "source_configure",
      { id: "agent", urlTemplate: "https://t.example/{z}/{x}/{y}.png", authenticationMode: "queryToken", coordinateSystem: "gcj02", futureKey: "x" },
      [["Source id", "agent"], ["Tile URL template", "https://t.example/{z}/{x}/{y}.png"], ["Authentication", "Token in the address"], ["Tile coordinate system", "GCJ-02"], ["futureKey", "x"]],
    ],
  ] as const)("in %s, the %s card lists the agent's arguments by their labels, not their keys", async (language, tool, args, rows) => {
    const { stop } = await opened(tool, args, language);
    try {
      const card = q("[data-testid=desktop-step]")!;
      expect([...card.querySelectorAll("[data-arg]")].map((row) => [row.querySelector("dt")!.textContent, row.querySelector("dd")!.textContent])).toEqual(rows);
    } finally {
      stop();
    }
  });

  it.each([
    ["en", "Roads · Vector · Completed"],
    ["zh-CN", "Roads · 矢量 · 已完成"],
  ] as const)("the preview step names the task's kind and state in the page's language (%s)", async (language, shown) => {
    const { stop } = await opened("data_download_load", { taskId: "d-1" }, language);
    try {
      expect(q("[data-fact=task]")!.textContent).toBe(shown);
    } finally {
      stop();
    }
  });

  it.each(CASES)("$tool: cancelled, the tool gets the user's refusal and nothing is changed", async ({ tool, args }) => {
    const { p, stop, result } = await opened(tool, args);
    try {
      await act(async () => buttonIn(q("[data-testid=desktop-step-dialog]")!, "Cancel").click());
      await waitFor(() => result() !== null);
      expect(result()?.error).toMatchObject({ code: "USER_INPUT_CANCELLED" });
      expect(p.calls.filter(([c]) => WRITES.includes(c))).toEqual([]);
      expect(q("[data-testid=desktop-step]")).toBeNull();
    } finally {
      stop();
    }
  });

  const gisListing = { skills: [], connectors: [connector({ id: "gis-u-gis-import-tools", url: "gis:gis-import", enabled: true, transport: "gdalStdio" })], registeredApps: [] };
  // What failed, the step, the command that fails with which code, the rest of the program, what
  // the user does before the failure, and the host the failure names (a server asked).
  const FAILURES: [string, string, Record<string, unknown>, string, string, Parameters<typeof program>[0], () => Promise<void>, string | null][] = [
    ["an existing connector whose tools cannot be listed once enabled", "mcp_connect", { connectorId: "k-1" }, "mcp_tools", "MCP_LIST_TIMEOUT", {}, () => click("connector-step-enable"), "geo.example"],
    ["an enabled connector whose tools cannot be listed", "mcp_connect", { connectorId: "k-0" }, "mcp_tools", "MCP_CONNECT_FAILED", {}, async () => undefined, "old.example"],
    ["a GIS skill's connector that cannot start", "gdal_connect", {}, "mcp_tools", "GDAL_MCP_UNAVAILABLE", { extensions_list: () => gisListing }, async () => undefined, null],
    ["a GIS skill whose components cannot be downloaded", "gdal_connect", {}, "gis_skill_install", "GIS_DOWNLOAD_FAILED", {}, () => installGis("gis-import"), null],
  ];
  it.each(FAILURES)("%s: the step shows the failure as the user reads it and waits, never loading", async (_, tool, args, command, code, over, then, host) => {
    const failure = { code, message: `program text of ${code}` };
    const { stop, result } = await opened(tool, args, "en", {
      ...over,
      [command]: () => {
        throw failure;
      },
    });
    try {
      await then();
      const alerts = [...scope().querySelectorAll("[role=alert]")].map((a) => a.textContent);
      expect(alerts).toEqual([host ? `Asked ${host}: ${errorText(failure, "en")}` : errorText(failure, "en")]);
      expect(alerts[0]).toContain(`(${code})`);
      expect(q("[data-testid=desktop-step-dialog]")!.textContent).not.toContain("Loading");
      expect(result()).toBeNull();
    } finally {
      stop();
    }
  });

  // Cancelled once its dialog saved the connector: it stays saved, and the refusal says so, in
  // the model's words and in the page's.
  it.each([
    [
      "added, then cancelled in the dialog",
      async () => click("connector-step-add"),
      "dialog",
      "用户在桌面中取消了此步骤；此步骤已保存的连接器“Archive”（k-2）仍保留，未启用",
      ["You cancelled this step; the connector “Archive” it saved stays saved, not enabled.", "你取消了这一步；这一步已保存的连接器“Archive”仍保留，未启用。"],
    ],
    [
      "added and enabled, its tools not listed, then cancelled on the card after the dialog was closed",
      async () => {
        await click("connector-step-add");
        await click("connector-step-enable");
        await act(async () => q("[role=dialog] button[aria-label=Close]")!.click());
      },
      "card",
      "用户在桌面中取消了此步骤；此步骤已保存的连接器“Archive”（k-2）仍保留，已启用",
      ["You cancelled this step; the connector “Archive” it saved stays saved, and enabled.", "你取消了这一步；这一步已保存的连接器“Archive”仍保留，并已启用。"],
    ],
  ] as const)("mcp_connect %s: the connector stays and the refusal tells so", async (_, before, where, message, [en, zh]) => {
    const { p, stop, result } = await opened("mcp_connect", { name: "Archive", url: "https://archive.example/mcp" }, "en", {
      mcp_tools: () => {
        throw { code: "MCP_CONNECT_FAILED", message: "无法连接 MCP 服务，请检查地址、认证与网络" };
      },
    });
    try {
      await before();
      await settle();
      if (where === "dialog") await act(async () => buttonIn(q("[data-testid=desktop-step-dialog]")!, "Cancel").click());
      else await act(async () => q("[data-testid=desktop-step-cancel]")!.click());
      await waitFor(() => result() !== null);
      expect(result()?.error).toMatchObject({ code: "USER_INPUT_CANCELLED", message });
      expect(p.listing.connectors.some((c) => c.id === "k-2")).toBe(true);
      expect([errorText(result()!.error, "en"), errorText(result()!.error, "zh-CN")]).toEqual([`${en} (USER_INPUT_CANCELLED)`, `${zh} (USER_INPUT_CANCELLED)`]);
    } finally {
      stop();
    }
  });

  it("skill_connect cancelled once its skill was taken in: the skill stays stored, disabled, and the refusal says so", async () => {
    const { stop, result } = await opened("skill_connect", { candidateId: "github:acme/skills/roads" });
    try {
      await click("skill-step-import");
      await settle();
      expect(q("[data-testid=skill-review]")).not.toBeNull();
      await act(async () => buttonIn(q("[data-testid=desktop-step-dialog]")!, "Cancel").click());
      await waitFor(() => result() !== null);
      expect(result()?.error).toMatchObject({ code: "USER_INPUT_CANCELLED", message: "用户在桌面中取消了此步骤；此步骤已保存的技能“roads”（s-9）仍保留，未启用" });
      expect(errorText(result()!.error, "en")).toBe("You cancelled this step; the skill “roads” it saved stays saved, not enabled. (USER_INPUT_CANCELLED)");
    } finally {
      stop();
    }
  });

  it.each([
    ["by name", { type: "tool", runId: "r-2", callId: "c-9", tool: "gdal_connect", arguments: {} }, "gdal_connect"],
    [
      "through a built-in connector",
      { type: "tool", runId: "r-2", callId: "c-8", tool: "mcp_call", arguments: { connectorId: "builtin-tiles3d-connections", toolName: "tiles3d_connection_prepare", arguments: { name: "City", kind: "cesiumIon", assetId: 7 } } },
      "tiles3d_connection_prepare",
    ],
  ] as const)("a window turn's call %s reaches its card through the page's executor, and a cancel reaches the run as the refusal", async (_, event, tool) => {
    const p = program();
    const conversationId = crypto.randomUUID();
    await act(async () =>
      view.root().render(
        <Cards.Provider value={{ language: "en", call: p.call, store: memoryStore(), conversationId, permission: "confirmEach", tellAgent: async () => true }}>
          <Steps conversationId={conversationId} />
        </Cards.Provider>,
      ),
    );
    const execute = createToolExecutor({ call: p.call, conversationId, runId: "r-2", desktop: true, inPage: () => undefined, desktopStep: desktopStepHook(conversationId) });
    const answer = execute({ ...event }).then(() => null, (error: unknown) => error);
    await settle();
    expect(q("[data-testid=desktop-step]")!.dataset.tool).toBe(tool);
    // The step is the user's: the program's executor is not asked.
    expect(p.called("native_tool_call")).toEqual([]);
    await act(async () => q("[data-testid=desktop-step-cancel]")!.click());
    expect(await answer).toMatchObject({ code: "USER_INPUT_CANCELLED" });
  });

  it("tells the run that this page holds the step, so that its deadline waits for the user", async () => {
    const p = program({ codex_command: () => null });
    const conversationId = crypto.randomUUID();
    const event = { type: "tool", runId: "r-3", requestId: "q-7", callId: "c-7", tool: "gdal_connect", arguments: {} };
    const answer = desktopStepHook(conversationId, p.call)(event, "gdal_connect", {}).then(() => null, (error: unknown) => error);
    await settle();
    expect(p.called("codex_command")).toEqual([{ runId: "r-3", command: { type: "userInputState", requestId: "q-7", waiting: true } }]);
    // A run that can no longer be told leaves the step waiting for the user all the same.
    const refused = program({ codex_command: () => Promise.reject({ code: "CODEX_RUN_NOT_FOUND", message: "本轮对话已结束" }) });
    const held = desktopStepHook(conversationId, refused.call)({ ...event, requestId: "q-8", callId: "c-8" }, "gdal_connect", {}).then(
      () => null,
      (error: unknown) => error,
    );
    await settle();
    await act(async () =>
      view.root().render(
        <Cards.Provider value={{ language: "en", call: p.call, store: memoryStore(), conversationId, permission: "confirmEach", tellAgent: async () => true }}>
          <Steps conversationId={conversationId} />
        </Cards.Provider>,
      ),
    );
    expect(scope().querySelectorAll("[data-testid=desktop-step]")).toHaveLength(2);
    for (const card of [...scope().querySelectorAll<HTMLElement>("[data-testid=desktop-step-cancel]")]) await act(async () => card.click());
    expect(await answer).toMatchObject({ code: "USER_INPUT_CANCELLED" });
    expect(await held).toMatchObject({ code: "USER_INPUT_CANCELLED" });
  });

  it("waits on one card for a call delivered twice, and closing the dialog leaves the step open", async () => {
    const { p, stop, result } = await opened("data_download_load", { taskId: "d-1" });
    try {
      const conversationId = (p.calls.find(([c]) => c === "data_download_get")![1] as { conversationId: string }).conversationId;
      const again = desktopStepHook(conversationId)({ type: "tool", runId: "r-1", callId: "call-data_download_load", tool: "data_download_load" }, "data_download_load", { taskId: "d-1" }).then(
        () => null,
        (error: unknown) => error,
      );
      await settle();
      expect(scope().querySelectorAll("[data-testid=desktop-step]")).toHaveLength(1);
      await act(async () => buttonIn(scope(), "×").click());
      expect(q("[data-testid=desktop-step-dialog]")).toBeNull();
      expect(result()).toBeNull();
      await act(async () => q("[data-testid=desktop-step-cancel]")!.click());
      expect(await again).toMatchObject({ code: "USER_INPUT_CANCELLED" });
    } finally {
      stop();
    }
  });
});
