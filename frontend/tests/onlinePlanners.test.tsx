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
