// The 3D preview without the globe engine: tiles, the Ion connection, terrain sessions, the
// view's "3D unavailable" road and the 3D scene's tool server over a stand-in scene.
import { act } from "react";
import { describe, expect, it } from "vitest";
import { rectangleArea } from "../src/map/area";
import { MapView } from "../src/map/MapView";
import { DATA_PREVIEW_EVENT, type DataPreviewRequest } from "../src/map/raster";
import { CESIUM_MCP_ID, CesiumTools, cesiumMcpOffered, connectCesiumMcp } from "../src/map/cesiumMcp";
import { Scene3dView } from "../src/map/Scene3dView";
import {
  ION_CONNECTION_AMBIGUOUS,
  ION_CREDENTIAL_MISSING,
  type Basemap3d,
  type CameraView,
  type Scene3d,
  Scene3dHost,
  TileBudget,
  fillTileTemplate,
  ionConnection,
  openIonTerrain,
  webglAvailable,
} from "../src/map/scene3d";
import { tileImageAddress } from "../src/map/tileQueue";
import { settle, useContainer, waitFor } from "./render";
import { DATA_CONNECTION_CLOSED_EVENT } from "../src/app/pageEvents";

const convert = (value: string, scheme: string) => `${scheme}://localhost/${encodeURIComponent(value)}`;

type Call = <T>(command: string, args?: Record<string, unknown>) => Promise<T>;
function recorder(answer: (command: string, args: Record<string, unknown>) => unknown) {
  const calls: [string, Record<string, unknown>][] = [];
  const call: Call = async <T,>(command: string, args: Record<string, unknown> = {}) => {
    calls.push([command, args]);
    return (await answer(command, args)) as T;
  };
  return { calls, call };
}

// A scene that records what it is asked.
function standInScene(): Scene3d & { terrainUrl: string | null; cameraTo: CameraView | null } {
  let terrain: { sessionId: string; url: string } | null = null;
  let basemap: Basemap3d = { kind: "osm" };
  const view: CameraView = { longitude: 105, latitude: 35, height: 1e7, heading: 0, pitch: -90, roll: 0 };
  const scene = {
    terrainUrl: null as string | null,
    cameraTo: null as CameraView | null,
    camera: () => ({ ...view }),
    setCamera: async (to: Partial<CameraView>) => {
      Object.assign(view, to);
      scene.cameraTo = { ...view };
      return { ...view };
    },
    flyToBounds: async () => ({ ...view }),
    basemap: () => basemap,
    setBasemap: async (next: Basemap3d) => (basemap = next),
    layers: () => [],
    setLayer: () => {
      throw new Error("no layer");
    },
    addTileset: async () => undefined,
    removeLayer: () => false,
    setTerrain: async (next: { sessionId: string; url: string } | null) => {
      terrain = next;
      scene.terrainUrl = next?.url ?? null;
    },
    terrainSession: () => terrain?.sessionId ?? null,
    addObjects: async () => ({ id: "objects-1", entities: 1 }),
    objects: () => ({}),
    removeObjects: () => 0,
    setActive: () => undefined,
    destroy: () => undefined,
  };
  return scene;
}

describe("tiles of the 3D preview", () => {
  it("reads a WebP answer, which the 2D map takes for a PNG", () => {
    expect(tileImageAddress("UklGRiQAAABXRUJQ", { webp: true })).toBe("data:image/webp;base64,UklGRiQAAABXRUJQ");
    expect(tileImageAddress("UklGRiQAAABXRUJQ")).toBe("data:image/png;base64,UklGRiQAAABXRUJQ");
    expect(tileImageAddress("/9j/4AAQ", { webp: true })).toBe("data:image/jpeg;base64,/9j/4AAQ");
  });

  it("fills a source's template, {reverseY} counted from the bottom and {s} as a", () => {
    expect(fillTileTemplate("https://{s}.t.example/{z}/{x}/{y}.png?tms={reverseY}", 3, 5, 1)).toBe(
      "https://a.t.example/3/5/1.png?tms=6",
    );
  });

  it("keeps at most 8 tile commands outstanding and defers the rest", () => {
    const budget = new TileBudget();
    const taken = Array.from({ length: 10 }, () => budget.take());
    expect(taken.filter(Boolean)).toHaveLength(8);
    expect(taken.slice(8)).toEqual([false, false]);
    budget.release();
    expect(budget.take()).toBe(true);
    expect(budget.take()).toBe(false);
  });
});

describe("the Ion connection of terrain", () => {
  const list = (connections: object[]) => recorder((command) => (command === "tiles3d_connections_list" ? connections : null));
  it.each([
    { name: "none saved", connections: [], outcome: new Error(ION_CREDENTIAL_MISSING) },
    {
      name: "one without its credential, and other kinds",
      connections: [
        { id: "a", kind: "cesiumIon", credentialReady: false },
        { id: "b", kind: "direct", credentialReady: true },
      ],
      outcome: new Error(ION_CREDENTIAL_MISSING),
    },
    {
      name: "two ready",
      connections: [
        { id: "a", kind: "cesiumIon", credentialReady: true },
        { id: "b", kind: "cesiumIon", credentialReady: true },
      ],
      outcome: new Error(ION_CONNECTION_AMBIGUOUS),
    },
    {
      name: "one ready among others",
      connections: [
        { id: "a", kind: "cesiumIon", credentialReady: false },
        { id: "b", kind: "cesiumIon", credentialReady: true },
        { id: "c", kind: "mvt", credentialReady: true },
      ],
      outcome: "b",
    },
  ])("$name", async ({ connections, outcome }) => {
    const { call } = list(connections);
    if (outcome instanceof Error) await expect(ionConnection(call)).rejects.toThrow(outcome.message);
    else await expect(ionConnection(call)).resolves.toBe(outcome);
  });

  it("takes a given connection without listing", async () => {
    const { calls, call } = list([]);
    await expect(ionConnection(call, "ion-7")).resolves.toBe("ion-7");
    expect(calls).toEqual([]);
  });
});

describe("terrain sessions", () => {
  it("opens a session under the terrain scheme and closes the one it replaces", async () => {
    let n = 0;
    const { calls, call } = recorder((command, args) =>
      command === "ion_terrain_open" ? { sessionId: `s-${++n}`, resourcePath: "", connectionId: args.connectionId, assetId: args.assetId } : null,
    );
    const scene = standInScene();
    await openIonTerrain(scene, call, convert, "c-1", 1, "ion-1");
    expect(scene.terrainUrl).toBe("tellan-terrain://localhost/s-1/root/");
    await openIonTerrain(scene, call, convert, "c-1", 2, "ion-1");
    expect(scene.terrainUrl).toBe("tellan-terrain://localhost/s-2/root/");
    expect(calls).toEqual([
      ["ion_terrain_open", { conversationId: "c-1", connectionId: "ion-1", assetId: 1 }],
      ["ion_terrain_open", { conversationId: "c-1", connectionId: "ion-1", assetId: 2 }],
      ["ion_terrain_close", { sessionId: "s-1" }],
    ]);
  });

  it("closes the new session when the terrain cannot be laid", async () => {
    const { calls, call } = recorder((command) => (command === "ion_terrain_open" ? { sessionId: "s-9" } : null));
    const scene = standInScene();
    scene.setTerrain = async () => {
      throw new Error("layer.json unreadable");
    };
    await expect(openIonTerrain(scene, call, convert, "c-1", 1, "ion-1")).rejects.toThrow("layer.json unreadable");
    expect(calls.at(-1)).toEqual(["ion_terrain_close", { sessionId: "s-9" }]);
  });
});

describe("the 3D view", () => {
  const view = useContainer();
  const call: Call = async <T,>() => null as T;

  it("a canvas without a WebGL context cannot draw", () => {
    const canvas = { getContext: () => null } as unknown as HTMLCanvasElement;
    expect(webglAvailable(canvas)).toBe(false);
  });

  it.each([
    { name: "without WebGL", canDraw: () => false, load: undefined, text: "3D unavailable: this window has no WebGL" },
    {
      name: "when the engine cannot start",
      canDraw: () => true,
      load: async () => ({
        createScene: async () => {
          throw new Error("context lost");
        },
      }),
      text: "3D unavailable: context lost",
    },
  ])("says 3D is unavailable $name, and its tools fail with the same text", async ({ canDraw, load, text }) => {
    const host = new Scene3dHost();
    const refusal = host.scene().then(
      () => null,
      (error: Error) => error.message,
    );
    act(() =>
      view.root().render(<Scene3dView language="en" desktop call={call} host={host} hidden={false} canDraw={canDraw} load={load ?? (() => Promise.reject(new Error("not loaded")))} />),
    );
    await waitFor(() => view.container().querySelector("[role=alert]")?.textContent === text);
    expect(await refusal).toBe(text);
    expect(view.container().querySelector(".scene3d-view")?.getAttribute("data-scene-state")).toBe("unavailable");
  });

  it("hands the scene to the host once made, and the host answers waiting tools", async () => {
    const host = new Scene3dHost();
    const waiting = host.scene();
    const made = standInScene();
    act(() =>
      view.root().render(<Scene3dView language="en" desktop call={call} host={host} hidden={false} canDraw={() => true} load={async () => ({ createScene: async () => made })} />),
    );
    await expect(waiting).resolves.toBe(made);
    expect(host.mode()).toBe("3d");
    expect(view.container().querySelector("[role=alert]")).toBeNull();
  });
});

describe("the 3D view's credits", () => {
  const view = useContainer();
  const call: Call = async <T,>() => null as T;

  it("name the engine's link to the data attribution in the page's language, also once it changes", async () => {
    const host = new Scene3dHost();
    // As the engine leaves its credits in the view's container and its box in the page.
    const box = document.body.appendChild(Object.assign(document.createElement("div"), { className: "cesium-credit-lightbox" }));
    const load = async () => ({
      createScene: async (container: HTMLElement) => {
        container.appendChild(Object.assign(document.createElement("a"), { className: "cesium-credit-expand-link", textContent: "Data attribution" }));
        return standInScene();
      },
    });
    const render = (language: "en" | "zh-CN") =>
      act(() => view.root().render(<Scene3dView language={language} desktop call={call} host={host} hidden={false} canDraw={() => true} load={load} />));
    try {
      render("zh-CN");
      const link = () => view.container().querySelector(".cesium-credit-expand-link")?.textContent;
      await waitFor(() => link() === "数据来源");
      expect(box.getAttribute("aria-label")).toBe("数据来源");
      render("en");
      await waitFor(() => link() === "Data attribution");
      expect(box.getAttribute("aria-label")).toBe("Data attribution");
    } finally {
      box.remove();
    }
  });
});

describe("a 3D Tiles preview", () => {
  const view = useContainer();

  it("opens the 3D view, loads the tileset under its data address and releases a replaced token", async () => {
    const { calls, call } = recorder(() => null);
    const host = new Scene3dHost();
    const scene = standInScene();
    const loaded: [string, string][] = [];
    let fail = false;
    scene.addTileset = async (id, url) => {
      loaded.push([id, url]);
      if (fail) throw new Error("tileset.json is not a tileset");
    };
    host.attach(scene);
    act(() =>
      view.root().render(<MapView language="en" desktop={false} call={call} area={null} onArea={() => undefined} scene3d={host} />),
    );
    const preview = (token: string) =>
      new Promise<string | null>((report) => {
        const detail: DataPreviewRequest = {
          taskId: "t-1",
          preview: { kind: "tiles3d", resourcePath: `${token}/tileset.json`, token },
          url: `tellan-data://localhost/${token}/tileset.json`,
          report,
        };
        window.dispatchEvent(new CustomEvent(DATA_PREVIEW_EVENT, { detail }));
      });
    expect(await preview("tok-1")).toBeNull();
    expect(host.mode()).toBe("3d");
    await waitFor(() => view.container().querySelector(".map-view")?.getAttribute("data-view-mode") === "3d");
    fail = true;
    expect(await preview("tok-2")).toBe("tileset.json is not a tileset");
    expect(loaded).toEqual([
      ["data-t-1", "tellan-data://localhost/tok-1/tileset.json"],
      ["data-t-1", "tellan-data://localhost/tok-2/tileset.json"],
    ]);
    expect(calls).toEqual([["data_asset_unregister", { token: "tok-1" }]]);
  });
});

describe("opening the 3D view", () => {
  const view = useContainer();

  it("opens on the area of interest, not on the whole globe", async () => {
    const { call } = recorder(() => null);
    const host = new Scene3dHost();
    const scene = standInScene();
    const flown: unknown[][] = [];
    scene.flyToBounds = async (...args) => {
      flown.push(args);
      return scene.camera();
    };
    host.attach(scene);
    const area = rectangleArea(116.3, 39.9, 116.5, 40.1);
    act(() => view.root().render(<MapView language="en" desktop={false} call={call} area={area} onArea={() => undefined} scene3d={host} />));
    const button = [...view.container().querySelectorAll<HTMLButtonElement>(".map-toolbar button")].find((b) => b.textContent === "3D")!;
    await act(async () => button.click());
    await settle();
    expect(host.mode()).toBe("3d");
    expect(flown).toEqual([[[116.3, 39.9, 116.5, 40.1], 0]]);
    // Back to 2D flies nowhere.
    await act(async () => [...view.container().querySelectorAll<HTMLButtonElement>(".map-toolbar button")].find((b) => b.textContent === "2D")!.click());
    expect([host.mode(), flown.length]).toEqual(["2d", 1]);
  });
});

describe("terrain and its connection", () => {
  const view = useContainer();

  it("turns the terrain off when the Ion connection it was opened through is removed, and only then", async () => {
    const { calls, call } = recorder((command, args) =>
      command === "ion_terrain_open" ? { sessionId: "s-1", resourcePath: "", connectionId: args.connectionId, assetId: args.assetId } : null,
    );
    const host = new Scene3dHost();
    const scene = standInScene();
    host.attach(scene);
    host.setMode("3d");
    act(() => view.root().render(<MapView language="en" desktop={false} call={call} area={null} onArea={() => undefined} scene3d={host} />));
    await openIonTerrain(scene, call, convert, "c-1", 1, "ion-1");
    const close = async (detail: Record<string, string>) => {
      await act(async () => {
        window.dispatchEvent(new CustomEvent(DATA_CONNECTION_CLOSED_EVENT, { detail }));
      });
      await settle();
    };
    await close({ kind: "tiles3d", connectionId: "ion-2" });
    await close({ kind: "database", connectionId: "ion-1" });
    expect(scene.terrainSession()).toBe("s-1");
    await close({ kind: "tiles3d", connectionId: "ion-1" });
    expect(scene.terrainSession()).toBeNull();
    expect(calls.at(-1)).toEqual(["ion_terrain_close", { sessionId: "s-1" }]);
    expect(view.container().querySelector('[data-notice="scene3d"]')!.textContent).toBe(
      "The Cesium ion connection of the terrain was removed; the terrain is off.",
    );
  });
});

describe("the 3D scene's tool server", () => {
  async function server(answer: (command: string, args: Record<string, unknown>) => unknown = () => null) {
    const host = new Scene3dHost();
    const scene = standInScene();
    const { calls, call } = recorder(answer);
    const mcp = await connectCesiumMcp(new CesiumTools(host, call, () => "c-1", convert));
    const run = async (name: string, args: Record<string, unknown> = {}) => {
      const result = (await mcp.callTool(name, args)) as { isError?: boolean; content: { text: string }[] };
      return result.isError ? { error: result.content[0].text } : { value: JSON.parse(result.content[0].text) };
    };
    return { host, scene, calls, mcp, run };
  }

  it("introduces itself, lists its tools and is offered unless switched off", async () => {
    const { mcp } = await server();
    expect(mcp.client.getServerVersion()).toEqual({ name: "cesium-mcp", version: "1.146.0" });
    expect((await mcp.listTools()).map((t) => t.name)).toEqual([
      "getViewMode",
      "setViewMode",
      "getCamera",
      "setCamera",
      "flyToBounds",
      "getBasemap",
      "setBasemap",
      "listLayers",
      "setLayer",
      "setTerrain",
      "getTerrain",
      "addObjects",
      "listObjects",
      "removeObjects",
    ]);
    expect([cesiumMcpOffered(null), cesiumMcpOffered("true"), cesiumMcpOffered("false")]).toEqual([true, true, false]);
    expect(CESIUM_MCP_ID).toBe("builtin-cesium-mcp");
    await mcp.close();
  });

  it("switches to 3D for a camera move, waits for the scene and moves it", async () => {
    const { host, scene, mcp, run } = await server();
    expect(await run("getViewMode")).toEqual({ value: { mode: "2d" } });
    const moved = run("setCamera", { longitude: 116.39, latitude: 39.9, height: 1500, pitch: -35, duration: 0 });
    await waitFor(() => host.mode() === "3d");
    host.attach(scene);
    expect((await moved).value).toMatchObject({ longitude: 116.39, latitude: 39.9, height: 1500, pitch: -35 });
    expect(await run("setViewMode", { mode: "2d" })).toEqual({ value: { mode: "2d" } });
    await mcp.close();
  });

  it.each([
    { tool: "setCamera", args: { longitude: "east", latitude: 1 }, error: "longitude must be a finite number" },
    { tool: "flyToBounds", args: { bounds: [10, 5, 0, 6] }, error: "bounds must be [minLon, minLat, maxLon, maxLat]" },
    { tool: "setBasemap", args: { basemap: "source" }, error: "basemap source needs sourceId" },
    { tool: "setViewMode", args: { mode: "4d" }, error: "mode must be 2d or 3d" },
    { tool: "setTerrain", args: { enabled: true }, error: ION_CREDENTIAL_MISSING },
    { tool: "flyAway", args: {}, error: "unknown tool flyAway" },
  ])("$tool with $args fails: $error", async ({ tool, args, error }) => {
    const { host, scene, mcp, run } = await server((command) => (command === "tiles3d_connections_list" ? [] : null));
    host.attach(scene);
    expect(await run(tool, args)).toEqual({ error });
    await mcp.close();
  });

  it("turns terrain on and reads its session, then off", async () => {
    const { host, scene, calls, mcp, run } = await server((command) => {
      if (command === "tiles3d_connections_list") return [{ id: "ion-1", kind: "cesiumIon", credentialReady: true }];
      if (command === "ion_terrain_open") return { sessionId: "s-1", resourcePath: "s-1/root/", connectionId: "ion-1", assetId: 1 };
      if (command === "ion_terrain_status") return { connectionId: "ion-1", assetId: 1, requests: 12, loaded: 10, lastHttpStatus: 200 };
      return null;
    });
    host.attach(scene);
    expect((await run("setTerrain", { enabled: true })).value).toMatchObject({ enabled: true, sessionId: "s-1", assetId: 1 });
    expect(scene.terrainUrl).toBe("tellan-terrain://localhost/s-1/root/");
    expect((await run("getTerrain")).value).toEqual({ enabled: true, sessionId: "s-1", connectionId: "ion-1", assetId: 1, requests: 12, loaded: 10, lastHttpStatus: 200 });
    expect(await run("setTerrain", { enabled: false })).toEqual({ value: { enabled: false } });
    expect(scene.terrainUrl).toBeNull();
    expect(calls.at(-1)).toEqual(["ion_terrain_close", { sessionId: "s-1" }]);
    await mcp.close();
  });
});
