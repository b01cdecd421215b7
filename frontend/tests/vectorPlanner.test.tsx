// Planning a vector download: the request built from the form and the area, and the plan
// command the planner sends.
import { act } from "react";
import { describe, expect, it } from "vitest";
import { rectangleArea } from "../src/map/area";
import { type VectorForm, VectorPlanner, buildVectorRequest } from "../src/tasks/VectorPlanner";
import { buttonIn, typeIn, useContainer, waitFor } from "./render";

const view = useContainer();
const area = rectangleArea(13.4, 52.5, 13.42, 52.51);
const mvt: VectorForm = {
  title: "City",
  source: "mvt",
  address: " https://tiles.example.test/{z}/{x}/{y}.pbf ",
  zoomLevels: "14, 13",
  tags: "",
  outputs: ["gpkg", "pbf"],
  allowPartial: true,
  targetCrs: "EPSG:4326",
};

describe("vector download request", () => {
  it.each([
    [mvt, null, { missing: "area" }],
    [{ ...mvt, address: " " }, area, { missing: "address" }],
    [{ ...mvt, outputs: [] }, area, { missing: "outputs" }],
    [{ ...mvt, zoomLevels: "" }, area, { missing: "zoomLevels" }],
    [{ ...mvt, zoomLevels: "23" }, area, { missing: "zoomLevels" }],
    [{ ...mvt, zoomLevels: "1.5" }, area, { missing: "zoomLevels" }],
  ])("%j over %j is refused: %j", (input, where, expected) => {
    expect(buildVectorRequest(input as VectorForm, where)).toEqual(expected);
  });

  it("sends tiles with their zoom levels and outputs in their order, and OSM tags as key and value", () => {
    expect(buildVectorRequest(mvt, area)).toEqual({
      request: {
        kind: "vector",
        spec: {
          bounds: [13.4, 52.5, 13.42, 52.51],
          boundary: { polygons: area.polygons },
          outputs: ["pbf", "gpkg"],
          allowPartial: true,
          targetCrs: "EPSG:4326",
          source: { type: "mvt", id: "mvt", name: "City", urlTemplate: "https://tiles.example.test/{z}/{x}/{y}.pbf" },
          zoomLevels: [14, 13],
        },
      },
    });
    const osm = buildVectorRequest(
      { ...mvt, source: "osm", address: "https://overpass.example.test/osm/tools/overpass/api/interpreter", tags: "building, amenity = cafe", targetCrs: "" },
      area,
    );
    expect(osm).toMatchObject({
      request: {
        spec: {
          targetCrs: null,
          source: { type: "osm", endpoint: "https://overpass.example.test/osm/tools/overpass/api/interpreter", tags: [{ key: "building" }, { key: "amenity", value: "cafe" }] },
        },
      },
    });
    expect((osm as { request: { spec: Record<string, unknown> } }).request.spec.zoomLevels).toBeUndefined();
  });
});

it("plans the vector download through data_download_plan", async () => {
  const calls: [string, Record<string, unknown>][] = [];
  const call = async <T,>(command: string, args: Record<string, unknown> = {}): Promise<T> => {
    if (command === "workspace_get") return { directory: "/w", permission: "confirmEach", outputCrs: "EPSG:4326" } as T;
    calls.push([command, args]);
    return {} as T;
  };
  await act(async () => view.root().render(<VectorPlanner language="en" call={call} conversationId="c-1" area={area} />));
  const section = view.container().querySelector('[aria-label="Vector data download"]') as HTMLElement;
  await act(async () => typeIn(section, "Tile address template (with {z}/{x}/{y})", "https://tiles.example.test/{z}/{x}/{y}.pbf"));
  await act(async () => buttonIn(section, "Plan the data download").click());
  await waitFor(() => calls.length === 1);
  const [command, args] = calls[0];
  expect(command).toBe("data_download_plan");
  expect(args.title).toBe("Vector data download");
  expect((args.request as { spec: { zoomLevels: number[] } }).spec.zoomLevels).toEqual([14]);
  // The workspace's own output CRS, which the field shows.
  expect((args.request as { spec: { targetCrs: string } }).spec.targetCrs).toBe("EPSG:4326");
});

it("switches to OpenStreetMap tags and sends them", async () => {
  const calls: [string, Record<string, unknown>][] = [];
  const call = async <T,>(command: string, args: Record<string, unknown> = {}): Promise<T> => {
    if (command === "workspace_get") return { directory: "/w", permission: "confirmEach", outputCrs: "EPSG:4326" } as T;
    calls.push([command, args]);
    return {} as T;
  };
  await act(async () => view.root().render(<VectorPlanner language="en" call={call} conversationId="c-1" area={area} />));
  const section = view.container().querySelector('[aria-label="Vector data download"]') as HTMLElement;
  const osm = [...section.querySelectorAll("label")].find((l) => l.textContent === "OpenStreetMap (Overpass)")!;
  await act(async () => (osm.querySelector("input") as HTMLInputElement).click());
  await act(async () => typeIn(section, "Overpass endpoint", "https://overpass.example.test/osm/tools/overpass/api/interpreter"));
  await act(async () => typeIn(section, "Tags", "shop=bakery"));
  await act(async () => buttonIn(section, "Plan the data download").click());
  await waitFor(() => calls.length === 1);
  const spec = (calls[0][1].request as { spec: { source: Record<string, unknown> } }).spec;
  expect(spec.source).toMatchObject({ type: "osm", tags: [{ key: "shop", value: "bakery" }] });
});
