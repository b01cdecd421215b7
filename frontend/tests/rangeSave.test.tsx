// An area drawn or imported is kept as a range of the conversation, over a stand-in boundary store.
import { act } from "react";
import { createRoot } from "react-dom/client";
import { afterEach, describe, expect, it } from "vitest";
import type { Language } from "../src/i18n";
import { AreaPanel } from "../src/map/AreaPanel";
import { type Area, type Polygon, rectangleArea } from "../src/map/area";
import { keepAsRange, nextRangeName, samePolygons, shownRangeName, useAreaRanges } from "../src/map/rangeSave";

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;

describe("range names and polygons", () => {
  it.each([
    ["en", [], "Area 1"],
    ["zh-CN", [], "范围 1"],
    // Numbered on from the highest default of either language; other names do not count.
    ["en", ["范围 2", "Area 1", "Field 9", " Area 3 "], "Area 4"],
    ["zh-CN", ["Area 7", "范围 12x", "区域 20"], "范围 8"],
  ] as [Language, string[], string][])("%s after %j: %s", (language, names, expected) => {
    expect(nextRangeName(language, names)).toBe(expected);
  });

  it.each([
    ["Area 3", "zh-CN", "范围 3"],
    ["范围 3", "en", "Area 3"],
    ["Area 3", "en", "Area 3"],
    ["Area 3b", "zh-CN", "Area 3b"],
    ["loop-field", "zh-CN", "loop-field"],
  ] as [string, Language, string][])("shows %s in %s as %s", (name, language, shown) => {
    expect(shownRangeName(name, language)).toBe(shown);
  });

  it("takes polygons equal at the program's eight decimals for the same, and no others", () => {
    const square = rectangleArea(116.3, 39.9, 116.5, 40.1).polygons;
    const shifted = (by: number): Polygon[] => square.map((p) => p.map((ring) => ring.map(([lon, lat]) => [lon + by, lat])));
    expect(samePolygons(square, shifted(4e-9))).toBe(true);
    expect(samePolygons(square, shifted(1e-6))).toBe(false);
    expect(samePolygons(square, [...square, ...square])).toBe(false);
    expect(samePolygons(square, [[square[0][0].slice(1)]])).toBe(false);
  });
});

// The boundary store as the program keeps it: one row per conversation, name and polygons, the
// coordinates at eight decimals.
function store() {
  const rows: { conversationId: string; boundaryId: string; name: string; bounds: number[]; polygonCount: number; geometry: { polygons: Polygon[] } }[] = [];
  const calls: string[] = [];
  let refuse: unknown = null;
  const round = (polygons: Polygon[]) => polygons.map((p) => p.map((ring) => ring.map(([lon, lat]) => [Math.round(lon * 1e8) / 1e8, Math.round(lat * 1e8) / 1e8] as [number, number])));
  const call = async <T,>(command: string, args: Record<string, unknown> = {}): Promise<T> => {
    calls.push(command);
    const mine = rows.filter((row) => row.conversationId === args.conversationId);
    if (command === "boundaries_list") return mine.map(({ conversationId: _c, geometry: _g, ...summary }) => summary) as T;
    if (command === "boundaries_get") return mine.find((row) => row.boundaryId === args.boundaryId) as T;
    if (command === "boundaries_save") {
      if (refuse) throw refuse;
      const boundary = args.boundary as { name: string; bounds: number[]; geometry: { polygons: Polygon[] } };
      const polygons = round(boundary.geometry.polygons);
      const key = JSON.stringify([args.conversationId, boundary.name, polygons]);
      const found = rows.find((row) => JSON.stringify([row.conversationId, row.name, row.geometry.polygons]) === key);
      if (found) return found as T;
      const row = { conversationId: args.conversationId as string, boundaryId: `range-${rows.length}`, name: boundary.name, bounds: boundary.bounds, polygonCount: polygons.length, geometry: { polygons } };
      rows.push(row);
      return row as T;
    }
    throw new Error(command);
  };
  return { call, calls, rows, refuseWith: (error: unknown) => (refuse = error) };
}

describe("an area drawn or imported", () => {
  let container: HTMLDivElement;
  let root: ReturnType<typeof createRoot>;
  afterEach(() => {
    act(() => root.unmount());
    container.remove();
  });

  // The page's area as the app holds it, with the area panel over it; `draw` is the map's drawing.
  async function page(program: ReturnType<typeof store>, language: Language = "en") {
    const handles: { area: Area | null; draw(area: Area): void } = { area: null, draw: () => undefined };
    function Page({ conversationId, language }: { conversationId: string; language: Language }) {
      const { area, setArea, keep, keeping } = useAreaRanges(program.call, conversationId, language);
      handles.area = area;
      handles.draw = (drawn) => keep({ area: drawn });
      return <AreaPanel language={language} call={program.call} conversationId={conversationId} area={area} onArea={setArea} onNewArea={keep} keeping={keeping} />;
    }
    container = document.createElement("div");
    document.body.append(container);
    root = createRoot(container);
    const show = (conversationId: string, shown = language) => act(async () => root.render(<Page conversationId={conversationId} language={shown} />));
    await show("c-1");
    return { handles, show };
  }
  const settle = () => act(async () => new Promise((resolve) => setTimeout(resolve, 0)));
  const note = () => container.querySelector("[data-testid=area-range]")?.textContent ?? null;
  const listed = (label = "Saved ranges") => [...container.querySelectorAll(`ul[aria-label='${label}'] li > button:first-of-type`)].map((b) => b.textContent);
  const nameField = (label = "Range name") => container.querySelector<HTMLInputElement>(`input[aria-label='${label}']`)!;
  const button = (text: string) => [...container.querySelectorAll("button")].find((b) => b.textContent === text)!;

  it("is saved under the next default name, and the same polygons drawn again give the range saved before", async () => {
    const program = store();
    const { handles, show } = await page(program);
    const field = rectangleArea(116.3, 39.9, 116.5, 40.1);
    await act(async () => handles.draw(field));
    await settle();
    expect(program.rows.map((row) => [row.conversationId, row.name])).toEqual([["c-1", "Area 1"]]);
    expect(handles.area).toEqual({ ...field, boundaryId: "range-0", name: "Area 1", conversationId: "c-1" });
    expect(note()).toBe("Saved as this conversation's range “Area 1”: the agent uses the conversation's saved ranges.");
    expect(listed()).toEqual(["Area 1"]);
    expect(nameField().value).toBe("Area 1");

    // Drawn again, a hair apart below the stored precision: no second range.
    const again = rectangleArea(116.300000004, 39.9, 116.5, 40.1);
    await act(async () => handles.draw(again));
    await settle();
    expect(program.rows).toHaveLength(1);
    expect(handles.area).toMatchObject({ polygons: again.polygons, boundaryId: "range-0", name: "Area 1" });

    await act(async () => handles.draw(rectangleArea(0, 0, 1, 1)));
    await settle();
    expect(listed()).toEqual(["Area 1", "Area 2"]);

    // Read in Chinese, the default names are the page's own; saved as shown, the range stays one.
    await show("c-1", "zh-CN");
    expect(listed("已保存的范围")).toEqual(["范围 1", "范围 2"]);
    expect(note()).toBe("已保存为本会话的范围“范围 2”：智能体使用本会话已保存的范围。");
    expect(nameField("范围名称").value).toBe("范围 2");
    await act(async () => button("保存范围").click());
    await settle();
    expect(program.rows.map((row) => row.name)).toEqual(["Area 1", "Area 2"]);
  });

  it("is saved under the name it was imported with, and saved again under the name the user gives", async () => {
    const program = store();
    // The program reads the file as its polygons, named after it.
    const stored = program.call;
    program.call = (async (command: string, args: Record<string, unknown>) =>
      command === "boundary_inspect" ? { name: args.name, geometry: { polygons: [JSON.parse(args.text as string).coordinates] } } : stored(command, args)) as typeof stored;
    const { handles } = await page(program, "zh-CN");
    const content = JSON.stringify({ type: "Polygon", coordinates: rectangleArea(1, 1, 2, 2).polygons[0] });
    const file = new File([content], "field.geojson");
    Object.defineProperty(file, "text", { value: async () => content });
    const picker = container.querySelector<HTMLInputElement>("[data-testid=geojson-input]")!;
    Object.defineProperty(picker, "files", { value: [file], configurable: true });
    await act(async () => picker.dispatchEvent(new Event("change", { bubbles: true })));
    await settle();
    expect(program.rows.map((row) => row.name)).toEqual(["field"]);
    expect(note()).toBe("已保存为本会话的范围“field”：智能体使用本会话已保存的范围。");

    // The user names it: the area is then that range, which the list shows beside the first.
    act(() => {
      Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, "value")!.set!.call(nameField("范围名称"), "North field");
      nameField("范围名称").dispatchEvent(new Event("input", { bubbles: true }));
    });
    await act(async () => button("保存范围").click());
    await settle();
    expect(handles.area).toMatchObject({ boundaryId: "range-1", name: "North field", conversationId: "c-1" });
    expect(note()).toBe("已保存为本会话的范围“North field”：智能体使用本会话已保存的范围。");
    expect(listed("已保存的范围")).toEqual(["field", "North field"]);
  });

  it("says so when the range cannot be saved, and that another conversation's range is not this one's", async () => {
    const program = store();
    const { handles, show } = await page(program);
    program.refuseWith({ code: "INVALID_BOUNDARY", message: "Boundary ring has zero area" });
    await act(async () => handles.draw(rectangleArea(5, 5, 6, 6)));
    await settle();
    expect(container.querySelector("[data-testid=area-range][role=alert]")?.textContent).toBe(
      "Not saved as a range of this conversation, and the agent uses only the conversation's saved ranges: The area is not valid. (INVALID_BOUNDARY)",
    );
    expect(handles.area?.boundaryId).toBeUndefined();

    program.refuseWith(null);
    await act(async () => handles.draw(rectangleArea(7, 7, 8, 8)));
    await settle();
    expect(handles.area?.conversationId).toBe("c-1");
    // Opened in another conversation, the area still shown is none of its ranges.
    await show("c-2");
    expect(note()).toBe("Not saved as a range of this conversation: the agent uses only the conversation's saved ranges. Name it and save it.");
    await act(async () => button("Save range").click());
    await settle();
    expect(program.rows.map((row) => [row.conversationId, row.name])).toEqual([["c-1", "Area 1"], ["c-2", "Area 1"]]);
    expect(note()).toBe("Saved as this conversation's range “Area 1”: the agent uses the conversation's saved ranges.");
  });

  it("reads the geometry only of ranges whose extent and polygon count match", async () => {
    const program = store();
    await keepAsRange(program.call, "c-1", rectangleArea(0, 0, 1, 1), "en");
    await keepAsRange(program.call, "c-1", rectangleArea(2, 2, 3, 3), "en");
    program.calls.length = 0;
    const kept = await keepAsRange(program.call, "c-1", rectangleArea(2, 2, 3, 3), "en", "Other name");
    expect(kept.name).toBe("Area 2");
    expect(program.calls).toEqual(["boundaries_list", "boundaries_get"]);
  });
});
