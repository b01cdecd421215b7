// Planning online features and 3D Tiles: the requests built from the forms and the area, and
// what each planner files with data_download_plan or tells the user instead.
import { act } from "react";
import { describe, expect, it } from "vitest";
import { rectangleArea } from "../src/map/area";
import { type OnlineForm, OnlinePlanner, Tiles3dPlanner, buildOnlineRequest, buildTiles3dRequest } from "../src/tasks/OnlinePlanners";
import { buttonIn, settle, typeIn, useContainer } from "./render";

const view = useContainer();
const area = rectangleArea(100, 30, 101, 31);
const form: OnlineForm = { title: "", sourceUrl: " https://x/FeatureServer/0 ", layer: "", maxFeatures: "500", outputs: ["gpkg", "geojson"], targetCrs: "" };

describe("online and 3D Tiles requests", () => {
  it.each([
    [form, null, { missing: "area" }],
    [{ ...form, sourceUrl: " " }, area, { missing: "sourceUrl" }],
    [{ ...form, outputs: [] }, area, { missing: "outputs" }],
    [{ ...form, maxFeatures: "0" }, area, { missing: "maxFeatures" }],
    [{ ...form, maxFeatures: "10001" }, area, { missing: "maxFeatures" }],
    [{ ...form, maxFeatures: "2.5" }, area, { missing: "maxFeatures" }],
  ] as const)("online %j over %j is refused: %j", (input, where, expected) => {
    expect(buildOnlineRequest({ ...input, outputs: [...input.outputs] }, where)).toEqual(expected);
  });

  it("sends the online source by its address with every member the program reads, outputs in their order", () => {
    expect(buildOnlineRequest({ ...form, layer: " parcels ", targetCrs: " EPSG:4490 " }, area)).toEqual({
      request: {
        kind: "online",
        spec: {
          sourceUrl: "https://x/FeatureServer/0",
          onlineConnectionId: null,
          connectionRevision: null,
          layer: "parcels",
          sourceCrs: null,
          targetCrs: "EPSG:4490",
          bounds: [100, 30, 101, 31],
          boundary: { polygons: area.polygons },
          maxFeatures: 500,
          outputs: ["geojson", "gpkg"],
        },
      },
    });
    // A blank CRS is left out: GeoJSON stays in WGS84.
    expect("targetCrs" in (buildOnlineRequest(form, area) as { request: { spec: object } }).request.spec).toBe(false);
  });

  const common = { sourceUrl: null, connectionRevision: null, layer: null, sourceCrs: null, maxFeatures: 500, outputs: ["geojson", "gpkg"] };
  const where = { bounds: [100, 30, 101, 31], boundary: { polygons: area.polygons } };
  it.each([
    ["a saved connection", { ...form, source: "connection:oc-1", sourceUrl: "" }, area, { ...common, onlineConnectionId: "oc-1", ...where }],
    ["a saved range, clipped by the area", { ...form, source: "range:b-1" }, area, { sourceBoundaryId: "b-1", ...common, onlineConnectionId: null, ...where }],
    ["a saved range without an area", { ...form, source: "range:b-1" }, null, { sourceBoundaryId: "b-1", ...common, onlineConnectionId: null }],
  ] as const)("sends the online source as %s, the typed address left out", (_, input, where, spec) => {
    expect(buildOnlineRequest({ ...input, outputs: [...input.outputs] }, where)).toEqual({ request: { kind: "online", spec } });
  });

  it("needs the area unless a saved range is the source", () => {
    expect(buildOnlineRequest({ ...form, source: "connection:oc-1" }, null)).toEqual({ missing: "area" });
  });

  it.each([
    [" ", area, null, { missing: "tilesetUrl" }],
    ["https://t/tileset.json", null, null, { missing: "area" }],
    [" ", area, "t-1", { request: { kind: "tiles3d", spec: { connectionId: "t-1", bounds: [100, 30, 101, 31], boundary: { polygons: area.polygons } } } }],
    ["https://typed/tileset.json", null, "t-1", { missing: "area" }],
  ] as const)("3D Tiles %j over %j through connection %j: %j", (url, where, connection, expected) => {
    expect(buildTiles3dRequest(url, where, connection)).toEqual(expected);
  });

  it.each([
    [" ", area, { missing: "tilesetUrl" }],
    ["https://t/tileset.json", null, { missing: "area" }],
    [" https://t/tileset.json ", area, { request: { kind: "tiles3d", spec: { tilesetUrl: "https://t/tileset.json", bounds: [100, 30, 101, 31], boundary: { polygons: area.polygons } } } }],
  ] as const)("3D Tiles %j over %j: %j", (url, where, expected) => {
    expect(buildTiles3dRequest(url, where)).toEqual(expected);
  });
});

it("files each kind's plan with the program, and shows its refusal or what is missing", async () => {
  const calls: [string, Record<string, unknown>][] = [];
  const call = async <T,>(command: string, args: Record<string, unknown> = {}): Promise<T> => {
    // The saved sources offered: none; the workspace has no output CRS.
    if (command.endsWith("_list")) return [] as T;
    if (command === "workspace_get") return { directory: "/w", permission: "confirmEach", outputCrs: null } as T;
    calls.push([command, args]);
    const request = args.request as { kind: string; spec: Record<string, unknown> };
    if (request.kind === "tiles3d" && !String(request.spec.tilesetUrl).startsWith("https:"))
      throw { code: "INPUT_URL_INVALID", message: "请输入有效的数据网址" };
    return { id: "dl-1" } as T;
  };
  await act(async () =>
    view.root().render(
      <>
        <OnlinePlanner language="en" call={call} conversationId="c-1" area={area} />
        <Tiles3dPlanner language="en" call={call} conversationId="c-1" area={area} />
      </>,
    ),
  );
  const online = view.container().querySelector<HTMLElement>('[aria-label="Online features download"]')!;
  const tiles3d = view.container().querySelector<HTMLElement>('[aria-label="3D Tiles download"]')!;
  await act(async () => buttonIn(online, "Plan the data download").click());
  expect(online.querySelector("[role=alert]")!.textContent).toBe("Enter the online layer's address");
  await act(async () => typeIn(online, "Online layer address", "https://x/FeatureServer/0"));
  await act(async () => buttonIn(online, "Plan the data download").click());
  await settle();
  expect(online.querySelector("[role=alert]")).toBeNull();

  await act(async () => typeIn(tiles3d, "tileset.json address", "http://t/tileset.json"));
  await act(async () => buttonIn(tiles3d, "Plan the data download").click());
  await settle();
  // The program's refusal in the page's language.
  const refusal = tiles3d.querySelector("[role=alert]")!.textContent!;
  expect(refusal).toMatch(/^Enter .+ \(INPUT_URL_INVALID\)$/);
  const planned = calls.map(([, args]) => [args.title, (args.request as { kind: string }).kind]);
  expect(planned).toEqual([["Online features download", "online"], ["3D Tiles download", "tiles3d"]]);
  expect(calls.every(([name, args]) => name === "data_download_plan" && args.conversationId === "c-1")).toBe(true);
});

it("offers the saved online connections, ranges and 3D connections, and plans with the one chosen", async () => {
  const calls: [string, Record<string, unknown>][] = [];
  const lists: Record<string, unknown> = {
    online_connections_list: [{ id: "oc-1", name: "City WFS", url: "https://w/wfs", headerNames: [] }],
    boundaries_list: [{ boundaryId: "b-1", name: "Old town", bounds: [100, 30, 101, 31], polygonCount: 1 }],
    tiles3d_connections_list: [
      { id: "t-1", name: "City mesh", kind: "direct", tilesetUrl: "https://m/tileset.json" },
      { id: "t-2", name: "Roads", kind: "mvt", tilesetUrl: "https://r/{z}/{x}/{y}.pbf" },
    ],
  };
  const call = async <T,>(command: string, args: Record<string, unknown> = {}): Promise<T> => {
    calls.push([command, args]);
    return (lists[command] ?? { id: "dl-1" }) as T;
  };
  await act(async () =>
    view.root().render(
      <>
        <OnlinePlanner language="en" call={call} conversationId="c-1" area={null} />
        <Tiles3dPlanner language="en" call={call} conversationId="c-1" area={area} />
      </>,
    ),
  );
  await settle();
  const online = view.container().querySelector<HTMLElement>('[aria-label="Online features download"]')!;
  const tiles3d = view.container().querySelector<HTMLElement>('[aria-label="3D Tiles download"]')!;
  const options = (scope: HTMLElement) => [...scope.querySelectorAll("select option")].map((o) => [(o as HTMLOptionElement).value, o.textContent]);
  expect(options(online)).toEqual([["url", "An address"], ["connection:oc-1", "City WFS"], ["range:b-1", "Old town"]]);
  expect(calls.find(([c]) => c === "boundaries_list")![1]).toEqual({ conversationId: "c-1" });
  expect(options(tiles3d)).toEqual([["", "An address"], ["t-1", "City mesh"]]);

  // A connection saved meanwhile is offered once the user turns to the planner again.
  (lists.online_connections_list as unknown[]).push({ id: "oc-2", name: "Later WFS", url: "https://l/wfs", headerNames: [] });
  await act(async () => online.querySelector<HTMLInputElement>("input")!.focus());
  await settle();
  expect(options(online).map(([value]) => value)).toEqual(["url", "connection:oc-1", "connection:oc-2", "range:b-1"]);

  // Without an area only the saved range can be planned; the address field goes with a saved source.
  expect(buttonIn(online, "Plan the data download").disabled).toBe(true);
  await act(async () => typeIn(online, "Source", "range:b-1"));
  expect([...online.querySelectorAll("label")].some((l) => l.textContent?.startsWith("Online layer address"))).toBe(false);
  await act(async () => buttonIn(online, "Plan the data download").click());
  await act(async () => typeIn(tiles3d, "Tileset source", "t-1"));
  await act(async () => buttonIn(tiles3d, "Plan the data download").click());
  await settle();
  const planned = calls.filter(([c]) => c === "data_download_plan").map(([, a]) => (a.request as { spec: Record<string, unknown> }).spec);
  expect(planned[0]).toMatchObject({ sourceBoundaryId: "b-1", sourceUrl: null, onlineConnectionId: null });
  expect(planned[0]).not.toHaveProperty("bounds");
  expect(planned[1]).toEqual({ connectionId: "t-1", bounds: [100, 30, 101, 31], boundary: { polygons: area.polygons } });
});
