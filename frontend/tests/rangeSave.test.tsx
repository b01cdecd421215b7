// An area drawn or imported is kept as a range of the conversation, over a stand-in boundary store.
import { act } from "react";
import { createRoot } from "react-dom/client";
import { afterEach, describe, expect, it } from "vitest";
import type { Language } from "../src/i18n";
import { ConversationView } from "../src/app/ConversationView";
import { AreaPanel } from "../src/map/AreaPanel";
import { type Area, type Polygon, rectangleArea } from "../src/map/area";
import { keepAsRange, nextRangeName, samePolygons, shownRangeName, useAreaRanges } from "../src/map/rangeSave";
import { memoryStore } from "./memoryStore";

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
  let held: Promise<void> | null = null;
  const round = (polygons: Polygon[]) => polygons.map((p) => p.map((ring) => ring.map(([lon, lat]) => [Math.round(lon * 1e8) / 1e8, Math.round(lat * 1e8) / 1e8] as [number, number])));
  const call = async <T,>(command: string, args: Record<string, unknown> = {}): Promise<T> => {
    calls.push(command);
    const mine = rows.filter((row) => row.conversationId === args.conversationId);
    if (command === "boundaries_list") return mine.map(({ conversationId: _c, geometry: _g, ...summary }) => summary) as T;
    if (command === "boundaries_get") return mine.find((row) => row.boundaryId === args.boundaryId) as T;
    if (command === "boundaries_save") {
      if (held) await held;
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
  return { call, calls, rows, refuseWith: (error: unknown) => (refuse = error), holdSaves: (until: Promise<void> | null) => (held = until) };
}

describe("an area drawn or imported", () => {
  let container: HTMLDivElement;
  let root: ReturnType<typeof createRoot>;
  afterEach(() => {
    act(() => root.unmount());
    container.remove();
  });

  // The page as the app holds it: the area panel and the conversation column over the same area,
  // and `draw`, the map's drawing. The program takes a file for its polygons, named after it, and
  // each message it is sent records the ranges the agent would list in its conversation then.
  async function page(program: ReturnType<typeof store>, language: Language = "en") {
    const handles: { area: Area | null; draw(area: Area): void } = { area: null, draw: () => undefined };
    const listedAtMessage: [string, string[]][] = [];
    const boundaries = program.call;
    const call = (async (command: string, args: Record<string, unknown> = {}) => {
      if (command === "boundary_inspect") return { name: args.name, geometry: { polygons: [JSON.parse(args.text as string).coordinates] } };
      if (command === "codex_turn" || command === "codex_followup_send") {
        const owner = args.conversationId as string;
        listedAtMessage.push([owner, program.rows.filter((row) => row.conversationId === owner).map((row) => row.name)]);
        return command === "codex_turn" ? new Promise(() => undefined) : null;
      }
      if (command === "desktop_runtime_capabilities") return {};
      if (command.startsWith("boundaries_")) return boundaries(command, args);
      return null;
    }) as typeof boundaries;
    const chats = memoryStore();
    function Page({ conversationId, language }: { conversationId: string; language: Language }) {
      const { area, setArea, keep, keepForMessage, keeping } = useAreaRanges(call, conversationId, language);
      handles.area = area;
      handles.draw = (drawn) => keep({ area: drawn });
      return (
        <>
          <AreaPanel language={language} call={call} conversationId={conversationId} area={area} onArea={setArea} onNewArea={keep} keeping={keeping} />
          <ConversationView
            key={conversationId}
            language={language}
            call={call}
            store={chats}
            conversationId={conversationId}
            channel={() => ({ id: 1 })}
            runTool={async () => null}
            beforeSend={() => keepForMessage(conversationId)}
          />
        </>
      );
    }
    container = document.createElement("div");
    document.body.append(container);
    root = createRoot(container);
    let open = "c-1";
    let shown = language;
    const show = (conversationId = open, inLanguage = shown) => {
      [open, shown] = [conversationId, inLanguage];
      return act(async () => root.render(<Page conversationId={conversationId} language={inLanguage} />));
    };
    await show();
    return { handles, show, listedAtMessage, conversation: () => open };
  }
  const settle = () => act(async () => new Promise((resolve) => setTimeout(resolve, 0)));
  const note = () => container.querySelector("[data-testid=area-range]")?.textContent ?? null;
  const listed = (label = "Saved ranges") => [...container.querySelectorAll(`ul[aria-label='${label}'] li > button:first-of-type`)].map((b) => b.textContent);
  const nameField = () => container.querySelector<HTMLInputElement>("input[aria-label='Range name'], input[aria-label='范围名称']")!;
  const button = (text: string) => [...container.querySelectorAll("button")].find((b) => b.textContent === text)!;
  const fill = (input: HTMLInputElement | HTMLTextAreaElement, value: string) =>
    act(() => {
      Object.getOwnPropertyDescriptor(Object.getPrototypeOf(input), "value")!.set!.call(input, value);
      input.dispatchEvent(new Event("input", { bubbles: true }));
    });
  const sendButton = () => container.querySelector<HTMLButtonElement>("button[type=submit][aria-keyshortcuts]")!;
  const send = async (text = "Use my area.") => {
    fill(container.querySelector("textarea")!, text);
    await act(async () => sendButton().click());
    await settle();
  };
  const importFile = async (name: string, area: Area) => {
    const content = JSON.stringify({ type: "Polygon", coordinates: area.polygons[0] });
    const file = new File([content], name);
    Object.defineProperty(file, "text", { value: async () => content });
    const picker = container.querySelector<HTMLInputElement>("[data-testid=geojson-input]")!;
    Object.defineProperty(picker, "files", { value: [file], configurable: true });
    await act(async () => picker.dispatchEvent(new Event("change", { bubbles: true })));
    await settle();
  };

  const FIELD = rectangleArea(116.3, 39.9, 116.5, 40.1);
  type Step = "draw" | "draw again" | "draw another" | "send" | `name ${string}` | `open ${string}` | "import field" | "save";
  it.each([
    ["drawn, then sent: one default range at the message", ["draw", "send"], [["c-1", ["Area 1"]]]],
    ["named before the message: that name only", ["draw", "name North field", "send"], [["c-1", ["North field"]]]],
    ["sent twice, and drawn again the same: still one", ["draw", "send", "send", "draw again", "send"], [["c-1", ["Area 1"]], ["c-1", ["Area 1"]], ["c-1", ["Area 1"]]]],
    ["another area drawn: the next default", ["draw", "send", "draw another", "send"], [["c-1", ["Area 1"]], ["c-1", ["Area 1", "Area 2"]]]],
    ["drawn, then sent in a new conversation: saved there", ["draw", "open c-2", "send"], [["c-2", ["Area 1"]]]],
    ["sent, then sent in a new conversation: once in each", ["draw", "send", "open c-2", "send", "send"], [["c-1", ["Area 1"]], ["c-2", ["Area 1"]], ["c-2", ["Area 1"]]]],
    ["a name in each conversation", ["draw", "name North", "open c-2", "name South", "send", "open c-1", "send"], [["c-2", ["South"]], ["c-1", ["North"]]]],
    ["named in one conversation, sent in another: the other's default", ["draw", "name North", "open c-2", "send"], [["c-2", ["Area 1"]]]],
    ["imported: its source's name", ["import field", "send"], [["c-1", ["field"]]]],
    ["imported and named before the message: the name given", ["import field", "name North field", "send"], [["c-1", ["North field"]]]],
    ["imported, sent in a new conversation: its source's name there too", ["import field", "send", "open c-2", "send"], [["c-1", ["field"]], ["c-2", ["field"]]]],
    ["saved with its name, then sent: still one", ["draw", "name North", "save", "send"], [["c-1", ["North"]]]],
    ["no area: nothing saved", ["send", "open c-2", "send"], [["c-1", []], ["c-2", []]]],
  ] as [string, Step[], [string, string[]][]][])("%s", async (_, steps, expected) => {
    const program = store();
    const { handles, show, listedAtMessage } = await page(program);
    for (const step of steps) {
      if (step === "draw") await act(async () => handles.draw(rectangleArea(116.3, 39.9, 116.5, 40.1)));
      else if (step === "draw again") await act(async () => handles.draw(rectangleArea(116.300000004, 39.9, 116.5, 40.1)));
      else if (step === "draw another") await act(async () => handles.draw(rectangleArea(0, 0, 1, 1)));
      else if (step === "send") await send();
      else if (step === "import field") await importFile("field.geojson", FIELD);
      else if (step === "save") await act(async () => button("Save range").click());
      else if (step.startsWith("name ")) fill(nameField(), step.slice(5));
      else await show(step.slice(5));
      await settle();
    }
    expect(listedAtMessage).toEqual(expected);
    // Nothing is saved but at a message or by the user's own saving.
    expect(program.rows.map((row) => [row.conversationId, row.name])).toEqual(
      [...new Map(expected.flatMap(([owner, names]) => names.map((name) => [`${owner}/${name}`, [owner, name]] as const))).values()],
    );
  });

  it("says at each moment whether the area is a range of the open conversation, and shows that conversation's own name", async () => {
    const program = store();
    const { handles, show } = await page(program);
    await act(async () => handles.draw(FIELD));
    await settle();
    expect([nameField().value, note()]).toEqual([
      "",
      "Not yet a range of this conversation: it is saved as “Area 1” when you send your next message, and the agent uses the conversation's saved ranges.",
    ]);
    expect(listed()).toEqual([]);
    fill(nameField(), "North field");
    expect(note()).toBe(
      "Not yet a range of this conversation: it is saved as “North field” when you send your next message, and the agent uses the conversation's saved ranges.",
    );
    await send();
    expect([nameField().value, note()]).toEqual(["North field", "Saved as this conversation's range “North field”: the agent uses the conversation's saved ranges."]);
    expect(listed()).toEqual(["North field"]);

    // A new conversation: the area still shown is none of its ranges, and its field is its own.
    await show("c-2", "zh-CN");
    await settle();
    expect([nameField().value, note()]).toEqual(["", "尚未保存为本会话的范围：发送下一条消息时保存为“范围 1”，智能体使用本会话已保存的范围。"]);
    expect(listed("已保存的范围")).toEqual([]);
    await send();
    expect([nameField().value, note()]).toEqual(["范围 1", "已保存为本会话的范围“范围 1”：智能体使用本会话已保存的范围。"]);
    // Saved as shown, the default name is the range's own: no second range.
    await act(async () => button("保存范围").click());
    await settle();
    expect(program.rows.map((row) => [row.conversationId, row.name])).toEqual([["c-1", "North field"], ["c-2", "范围 1"]]);

    // Back in the first, its range and name again.
    await show("c-1", "en");
    await settle();
    expect([nameField().value, note()]).toEqual(["North field", "Saved as this conversation's range “North field”: the agent uses the conversation's saved ranges."]);
    expect(handles.area).toMatchObject({ boundaryId: "range-0", conversationId: "c-1" });
  });

  it("says while it saves, and when saving fails, and tries again at the next message", async () => {
    const program = store();
    const { handles, listedAtMessage } = await page(program);
    await act(async () => handles.draw(rectangleArea(5, 5, 6, 6)));
    await settle();
    program.refuseWith({ code: "INVALID_BOUNDARY", message: "Boundary ring has zero area" });
    await send("First.");
    expect(container.querySelector("[data-testid=area-range][role=alert]")?.textContent).toBe(
      "Not saved as a range of this conversation, and the agent uses only the conversation's saved ranges: The area is not valid. (INVALID_BOUNDARY)",
    );
    // The message went all the same.
    expect(listedAtMessage).toEqual([["c-1", []]]);
    expect(handles.area?.boundaryId).toBeUndefined();

    program.refuseWith(null);
    let release: () => void = () => undefined;
    program.holdSaves(new Promise<void>((resolve) => (release = resolve)));
    fill(container.querySelector("textarea")!, "Second.");
    await act(async () => sendButton().click());
    await settle();
    expect(note()).toBe("Saving it as a range of this conversation…");
    // The message waits for the range; one typed meanwhile stays in the composer.
    expect(listedAtMessage).toHaveLength(1);
    fill(container.querySelector("textarea")!, "Third.");
    await act(async () => sendButton().click());
    expect(container.querySelector("textarea")!.value).toBe("Third.");
    release();
    await settle();
    expect(listedAtMessage).toEqual([["c-1", []], ["c-1", ["Area 1"]]]);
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
