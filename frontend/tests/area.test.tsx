// The area of interest: GeoJSON import, and the saved ranges over a stand-in program.
import { act } from "react";
import { createRoot } from "react-dom/client";
import { afterEach, describe, expect, it } from "vitest";
import { AreaPanel } from "../src/map/AreaPanel";
import { type Area, areaFromGeoJson, rectangleArea } from "../src/map/area";

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;

const square = [
  [
    [116.3, 39.9],
    [116.5, 39.9],
    [116.5, 40.1],
    [116.3, 40.1],
    [116.3, 39.9],
  ],
];

describe("GeoJSON import", () => {
  it.each([
    { name: "a bare polygon", text: JSON.stringify({ type: "Polygon", coordinates: square }), polygons: 1 },
    {
      name: "a collection with a point, a polygon and a multipolygon",
      text: JSON.stringify({
        type: "FeatureCollection",
        features: [
          { type: "Feature", properties: {}, geometry: { type: "Point", coordinates: [0, 0] } },
          { type: "Feature", properties: {}, geometry: { type: "Polygon", coordinates: square } },
          {
            type: "Feature",
            properties: {},
            geometry: { type: "MultiPolygon", coordinates: [square, [[[10, 10], [11, 10], [11, 11], [10, 10]]]] },
          },
        ],
      }),
      polygons: 3,
    },
  ])("reads $name", ({ text, polygons }) => {
    const area = areaFromGeoJson(text);
    expect(area.polygons).toHaveLength(polygons);
    expect(area.bounds[0]).toBeLessThanOrEqual(116.3);
    expect(area.bounds[3]).toBeGreaterThanOrEqual(40.1);
  });

  it.each([
    ["not json", "{", "文件不是有效的 JSON"],
    ["no areas", JSON.stringify({ type: "Point", coordinates: [1, 2] }), "文件中没有面要素"],
    ["projected coordinates", JSON.stringify({ type: "Polygon", coordinates: [[[1e6, 1e6], [2e6, 1e6], [2e6, 2e6], [1e6, 1e6]]] }), "坐标超出经纬度范围"],
    ["a ring of three points", JSON.stringify({ type: "Polygon", coordinates: [[[1, 1], [2, 1], [1, 1]]] }), "多边形至少需要四个点"],
    ["a string", '"Polygon"', "不是 GeoJSON 对象"],
  ])("refuses %s", (_, text, message) => {
    expect(() => areaFromGeoJson(text)).toThrow(message);
  });
});

// Saved ranges as the boundary commands keep them; files, workspace files and counties read as the
// program reads them.
const COUNTY = [[[[-118.9, 33.7], [-117.6, 33.7], [-117.6, 34.8], [-118.9, 34.8], [-118.9, 33.7]]]];
function rangeProgram(workspace: Record<string, string> = {}) {
  const saved: { boundaryId: string; name: string; bounds: number[]; polygonCount: number; geometry: unknown }[] = [];
  const calls: [string, Record<string, unknown>][] = [];
  const call = async <T,>(command: string, args: Record<string, unknown> = {}): Promise<T> => {
    calls.push([command, args]);
    if (command === "boundaries_list") return saved.map(({ geometry: _, ...summary }) => summary) as T;
    if (command === "boundaries_save") {
      const boundary = args.boundary as { name: string; bounds: number[]; polygonCount: number; geometry: unknown };
      const stored = { boundaryId: `range-${saved.length}`, ...boundary };
      saved.push(stored);
      return stored as T;
    }
    if (command === "boundaries_get") {
      const found = saved.find((s) => s.boundaryId === args.boundaryId);
      if (!found) throw { code: "BOUNDARY_NOT_FOUND", message: "范围不存在" };
      return found as T;
    }
    const read = (name: string, text: string) => {
      if (!/\.(geo)?json$/i.test(name)) throw { code: "INVALID_BOUNDARY", message: "请选择本机 GeoJSON 文件" };
      const { polygons, bounds } = areaFromGeoJson(text);
      return { name, bounds, polygonCount: polygons.length, geometry: { polygons } } as T;
    };
    if (command === "boundary_inspect") return read(args.name as string, args.text as string);
    if (command === "workspace_boundaries_list") return Object.keys(workspace) as T;
    if (command === "workspace_boundary_use") {
      const path = args.relativePath as string;
      if (!(path in workspace)) throw { code: "WORKSPACE_DENIED", message: "请选择工作区内的 GeoJSON 文件" };
      return read(path, workspace[path]);
    }
    if (command === "us_county_boundary") {
      if (args.countyName !== "Los Angeles") throw { code: "BOUNDARY_NOT_FOUND", message: "未找到唯一的美国县级边界，请核对州编码与县名" };
      return { name: "Los Angeles County", bounds: [-118.9, 33.7, -117.6, 34.8], polygonCount: 1, geometry: { polygons: COUNTY } } as T;
    }
    if (command === "boundaries_combine") {
      const ids = args.boundaryIds as string[];
      if (ids.length === 0) throw { code: "INVALID_BOUNDARY_SELECTION", message: "Choose at least one saved range" };
      const parts = [...new Set(ids)].map((id) => saved.find((s) => s.boundaryId === id)!);
      const polygons = parts.flatMap((p) => (p.geometry as { polygons: unknown[] }).polygons);
      const stored = {
        boundaryId: `range-${saved.length}`,
        name: (args.name as string | null) ?? parts.map((p) => p.name).join(" + "),
        bounds: [0, 0, 0, 0],
        polygonCount: polygons.length,
        geometry: { polygons },
      };
      saved.push(stored);
      return stored as T;
    }
    throw new Error(command);
  };
  return { call, calls, saved };
}

describe("saved ranges", () => {
  let container: HTMLDivElement;
  let root: ReturnType<typeof createRoot>;
  afterEach(() => {
    act(() => root.unmount());
    container.remove();
  });

  it("imports a file, saves it as a range and brings it back", async () => {
    const program = rangeProgram();
    let area: Area | null = null;
    container = document.createElement("div");
    document.body.append(container);
    root = createRoot(container);
    const render = () =>
      act(async () =>
        root.render(
          <AreaPanel
            language="en"
            call={program.call}
            conversationId="c-1"
            area={area}
            onArea={(next) => {
              area = next;
            }}
          />,
        ),
      );
    await render();
    const input = container.querySelector<HTMLInputElement>("[data-testid=geojson-input]")!;
    const content = JSON.stringify({ type: "Polygon", coordinates: square });
    const file = new File([content], "beijing.geojson");
    // jsdom's File has no text()
    Object.defineProperty(file, "text", { value: async () => content });
    Object.defineProperty(input, "files", { value: [file], configurable: true });
    await act(async () => input.dispatchEvent(new Event("change", { bubbles: true })));
    await act(async () => new Promise((resolve) => setTimeout(resolve, 0)));
    expect(container.querySelector(".panel-error")?.textContent ?? null).toBeNull();
    expect(area).toEqual({ polygons: [square], bounds: [116.3, 39.9, 116.5, 40.1] });
    await render();
    expect(container.querySelector("[data-testid=area-bounds]")!.textContent).toBe("116.3000, 39.9000, 116.5000, 40.1000");
    expect(container.querySelector<HTMLInputElement>("input[aria-label='Range name']")!.value).toBe("beijing");

    const save = [...container.querySelectorAll("button")].find((b) => b.textContent === "Save range")!;
    await act(async () => save.click());
    expect(program.calls).toContainEqual(["boundary_inspect", { name: "beijing.geojson", text: content }]);
    expect(program.calls).toContainEqual([
      "boundaries_save",
      {
        conversationId: "c-1",
        boundary: { name: "beijing", bounds: [116.3, 39.9, 116.5, 40.1], polygonCount: 1, geometry: { polygons: [square] } },
      },
    ]);
    const listed = container.querySelector<HTMLButtonElement>(".range-list button")!;
    expect(listed.textContent).toBe("beijing");

    area = rectangleArea(0, 0, 1, 1);
    await render();
    await act(async () => listed.click());
    // Brought back as the saved range it is, which the map's session keeps by its id.
    expect(area).toEqual({ polygons: [square], bounds: [116.3, 39.9, 116.5, 40.1], boundaryId: "range-0", name: "beijing", conversationId: "c-1" });
  });

  // Renders the panel over the program, keeping the area it hands out.
  async function panel(program: ReturnType<typeof rangeProgram>) {
    const state = { area: null as Area | null };
    container = document.createElement("div");
    document.body.append(container);
    root = createRoot(container);
    await act(async () =>
      root.render(<AreaPanel language="en" call={program.call} conversationId="c-1" area={null} onArea={(next) => (state.area = next)} />),
    );
    return state;
  }
  const button = (text: string) => [...container.querySelectorAll("button")].find((b) => b.textContent === text)!;
  const alert = () => container.querySelector("[role=alert]")?.textContent ?? null;
  const type = (label: string, value: string) => {
    const input = container.querySelector<HTMLInputElement>(`input[aria-label='${label}']`)!;
    act(() => {
      Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, "value")!.set!.call(input, value);
      input.dispatchEvent(new Event("input", { bubbles: true }));
    });
  };
  const pick = async (name: string, content: string) => {
    const input = container.querySelector<HTMLInputElement>("[data-testid=geojson-input]")!;
    const file = new File([content], name);
    Object.defineProperty(file, "text", { value: async () => content });
    Object.defineProperty(input, "files", { value: [file], configurable: true });
    await act(async () => input.dispatchEvent(new Event("change", { bubbles: true })));
  };

  it("shows the program's refusal of a picked file and takes nothing", async () => {
    const program = rangeProgram();
    const state = await panel(program);
    await pick("roads.shp", "{}");
    expect(alert()).toBe("The area is not valid. (INVALID_BOUNDARY)");
    expect(state.area).toBeNull();
  });

  it("lists the workspace's boundary files and takes one, or shows its refusal", async () => {
    const program = rangeProgram({ "areas/field.geojson": JSON.stringify({ type: "Polygon", coordinates: square }) });
    const state = await panel(program);
    await act(async () => button("Workspace boundaries…").click());
    expect(program.calls).toContainEqual(["workspace_boundaries_list", { conversationId: "c-1" }]);
    const files = container.querySelector("ul[aria-label='Workspace boundary files']")!;
    expect([...files.querySelectorAll("button")].map((b) => b.textContent)).toEqual(["areas/field.geojson"]);
    await act(async () => button("areas/field.geojson").click());
    expect(program.calls).toContainEqual(["workspace_boundary_use", { conversationId: "c-1", relativePath: "areas/field.geojson" }]);
    expect(state.area).toEqual({ polygons: [square], bounds: [116.3, 39.9, 116.5, 40.1] });
    expect(container.querySelector<HTMLInputElement>("input[aria-label='Range name']")).toBeNull();

    const empty = rangeProgram();
    act(() => root.unmount());
    container.remove();
    await panel(empty);
    await act(async () => button("Workspace boundaries…").click());
    expect(container.textContent).toContain("The workspace holds no GeoJSON boundary file.");
  });

  it("fetches a US county by state code and name, refusing a malformed code before asking", async () => {
    const program = rangeProgram();
    const state = await panel(program);
    type("State FIPS code (two digits)", "6");
    type("County name", "Los Angeles");
    await act(async () => button("Fetch the county").click());
    expect(alert()).toBe("The state FIPS code must be two digits");
    expect(program.calls.some(([c]) => c === "us_county_boundary")).toBe(false);

    type("State FIPS code (two digits)", "06");
    await act(async () => button("Fetch the county").click());
    expect(program.calls).toContainEqual(["us_county_boundary", { stateFips: "06", countyName: "Los Angeles" }]);
    expect(alert()).toBeNull();
    expect(state.area!.polygons).toEqual(COUNTY);

    type("County name", "Atlantis");
    await act(async () => button("Fetch the county").click());
    expect(alert()).toBe("The range was not found. (BOUNDARY_NOT_FOUND)");
  });

  it("combines the ticked saved ranges into a new one and shows it", async () => {
    const program = rangeProgram();
    for (const [name, polygon] of [["north", square], ["east", COUNTY[0]]] as const)
      program.saved.push({ boundaryId: `range-${program.saved.length}`, name, bounds: [0, 0, 0, 0], polygonCount: 1, geometry: { polygons: [polygon] } });
    const state = await panel(program);
    expect(button("Combine the selected ranges")).toBeUndefined();
    for (const name of ["north", "east"])
      await act(async () => container.querySelector<HTMLInputElement>(`input[aria-label='Select to combine: ${name}']`)!.click());
    await act(async () => button("Combine the selected ranges").click());
    expect(program.calls).toContainEqual(["boundaries_combine", { conversationId: "c-1", boundaryIds: ["range-0", "range-1"], name: null }]);
    expect(state.area!.polygons).toEqual([square, COUNTY[0]]);
    const listed = [...container.querySelectorAll("ul[aria-label='Saved ranges'] li > button:first-of-type")].map((b) => b.textContent);
    expect(listed).toEqual(["north", "east", "north + east"]);
    // The ticks are cleared with the combination.
    expect(button("Combine the selected ranges")).toBeUndefined();
  });
});
