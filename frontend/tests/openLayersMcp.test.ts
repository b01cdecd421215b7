// The 2D map's tool server through its in-memory client, over a map without a page element.
import OlMap from "ol/Map";
import View from "ol/View";
import { afterEach, beforeEach, describe, expect, it } from "vitest";
import { countCoordinateTuples } from "../src/agent/embeddedResults";
import { AGENT_LAYER_ID, connectOpenLayersMcp, OpenLayersTools, openLayersMcpOffered, type InPageMcp } from "../src/map/openLayersMcp";

let map: OlMap;
let mcp: InPageMcp;

function polygon(points: number): number[][] {
  const ring = Array.from({ length: points - 1 }, (_, i) => {
    const a = (2 * Math.PI * i) / (points - 1);
    return [116.4 + 0.1 * Math.cos(a), 39.9 + 0.1 * Math.sin(a)];
  });
  return [...ring, ring[0]];
}

async function call(name: string, args: Record<string, unknown> = {}) {
  const result = (await mcp.callTool(name, args)) as { isError?: boolean; content: { text: string }[] };
  return { isError: result.isError === true, value: result.isError ? result.content[0].text : JSON.parse(result.content[0].text) };
}

beforeEach(async () => {
  map = new OlMap({ view: new View({ center: [0, 0], zoom: 2 }) });
  map.setSize([800, 600]);
  mcp = await connectOpenLayersMcp(new OpenLayersTools(map));
});

afterEach(async () => {
  await mcp.close();
  map.dispose();
});

describe("OpenLayers tool server", () => {
  it("introduces itself and its client by name and lists its tools", async () => {
    expect(mcp.client.getServerVersion()).toEqual({ name: "openlayers-mcp", version: "0.2.0" });
    expect((await mcp.listTools()).map((t) => t.name)).toEqual([
      "map_view_get",
      "map_view_set",
      "map_layers_list",
      "map_layer_set",
      "map_features_add",
      "map_features_get",
      "map_features_clear",
    ]);
  });

  it("draws a 200-point polygon, moves the map to it and gives it back whole", async () => {
    const geojson = { type: "Feature", properties: { name: "area" }, geometry: { type: "Polygon", coordinates: [polygon(200)] } };
    expect((await call("map_features_add", { geojson, fit: true })).value).toEqual({ added: 1, total: 1 });
    const view = (await call("map_view_get")).value as { center: number[]; bounds: number[] };
    expect(view.center[0]).toBeCloseTo(116.4, 3);
    expect(view.center[1]).toBeCloseTo(39.9, 3);
    expect(view.bounds[0]).toBeLessThanOrEqual(116.3);
    expect(view.bounds[2]).toBeGreaterThanOrEqual(116.5);

    const raw = await mcp.callTool("map_features_get", {});
    // The result is large enough for the program to store it.
    expect(countCoordinateTuples(raw, Infinity)).toBe(200);
    const back = (await call("map_features_get")).value as { features: { geometry: { coordinates: number[][][] } }[] };
    expect(back.features[0].geometry.coordinates[0][17][0]).toBeCloseTo(polygon(200)[17][0], 9);

    expect((await call("map_features_clear")).value).toEqual({ removed: 1 });
    expect(((await call("map_features_get")).value as { features: unknown[] }).features).toEqual([]);
  });

  it("moves the view to a centre and zoom, or to bounds", async () => {
    const moved = (await call("map_view_set", { center: [10, 20], zoom: 6 })).value as { center: number[]; zoom: number };
    expect(moved.center[0]).toBeCloseTo(10, 6);
    expect(moved.center[1]).toBeCloseTo(20, 6);
    expect(moved.zoom).toBe(6);
    const fitted = (await call("map_view_set", { bounds: [-10, -5, 10, 5] })).value as { bounds: number[] };
    expect(fitted.bounds[0]).toBeLessThanOrEqual(-10);
    expect(fitted.bounds[3]).toBeGreaterThanOrEqual(5);
  });

  it("lists the layers and sets one's visibility and opacity", async () => {
    const listed = (await call("map_layers_list")).value as { layers: { id: string }[] };
    expect(listed.layers.map((l) => l.id)).toContain(AGENT_LAYER_ID);
    expect((await call("map_layer_set", { id: AGENT_LAYER_ID, visible: false, opacity: 3 })).value).toEqual({
      id: AGENT_LAYER_ID,
      visible: false,
      opacity: 1,
    });
  });

  it.each([
    { name: "map_view_set", args: { bounds: [10, 0, -10, 5] } },
    { name: "map_view_set", args: { center: [1, Number.NaN] } },
    { name: "map_view_set", args: {} },
    { name: "map_layer_set", args: { id: "nope" } },
    { name: "map_features_add", args: { geojson: { type: "Nonsense" } } },
    { name: "map_teleport", args: {} },
  ])("refuses $name with $args as a tool error", async ({ name, args }) => {
    const before = (await call("map_view_get")).value;
    expect((await call(name, args)).isError).toBe(true);
    expect((await call("map_view_get")).value).toEqual(before);
  });

  it.each([
    [null, true],
    ["true", true],
    ["false", false],
  ])("offered when its key holds %s: %s", (value, offered) => {
    expect(openLayersMcpOffered(value)).toBe(offered);
  });
});
