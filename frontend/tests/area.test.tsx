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

// Saved ranges as the boundary commands keep them.
function rangeProgram() {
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
    throw new Error(command);
  };
  return { call, calls };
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
    expect(area).toEqual({ polygons: [square], bounds: [116.3, 39.9, 116.5, 40.1] });
  });
});
