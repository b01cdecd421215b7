// Where a finished download's results are: the whole path with a Copy button, on the card in the
// conversation and on the row of the tasks panel, whether or not a file manager opens the folder;
// and each kind's source under the name of its own field.
import { act } from "react";
import { afterEach, describe, expect, it, vi } from "vitest";
import { memoryStore } from "./memoryStore";
import { settle, useContainer, waitFor } from "./render";
import { Cards } from "../src/conversation/cardContext";
import { DataTaskCard } from "../src/conversation/DataTaskCard";
import { type DataTask, DataDownloadsPanel, DataTaskFacts } from "../src/tasks/DataDownloadsPanel";

const { container, root } = useContainer();
const q = (selector: string) => container().querySelector<HTMLElement>(selector);

const PATH = "/home/u/Tellan/河流-2026/rivers-1";
const finished: DataTask = {
  id: "d-1",
  kind: "online",
  title: "Rivers",
  status: "completed",
  planHash: "h",
  outputDir: PATH,
  progress: { phase: "done", completed: 1, total: 1, bytes: 2048 },
  request: { kind: "online", spec: { sourceUrl: "https://wfs.example/ows", layer: "rivers", outputs: ["gpkg"] } },
};

// The program: the task, and a folder that no file manager opens.
const call = (async (command: string) => {
  if (command === "data_download_get") return finished;
  if (command === "data_download_list") return [finished];
  if (command === "data_download_open_directory") throw { code: "OUTPUT_OPEN_FAILED", message: "无法打开输出文件夹" };
  return null;
}) as never;

const places = [
  ["the card", "data-card-folder", () =>
    root().render(
      <Cards.Provider value={{ language: "en", call, store: memoryStore(), conversationId: "c-1", permission: "confirmEach", tellAgent: async () => true }}>
        <DataTaskCard work={{ kind: "dataDownload", id: "d-1", tool: "t", approval: true }} />
      </Cards.Provider>,
    )],
  ["the row", "data-task-folder", () => root().render(<DataDownloadsPanel language="en" call={call} conversationId="c-1" />)],
] as const;

afterEach(() => vi.unstubAllGlobals());

describe("a finished download's folder", () => {
  it.each(places)("%s shows the whole path after Open folder failed, and copies it", async (_, testId, render) => {
    const writeText = vi.fn(async () => undefined);
    vi.stubGlobal("navigator", { ...navigator, clipboard: { writeText } });
    act(render);
    await waitFor(() => q(`[data-testid=${testId}]`) !== null);
    const open = [...container().querySelectorAll("button")].find((b) => b.textContent === "Open folder")!;
    await act(async () => open.click());
    await settle();
    expect(container().textContent).toContain("(OUTPUT_OPEN_FAILED)");
    const shown = q(`[data-testid=${testId}]`)!;
    expect(shown.querySelector("code")!.textContent).toBe(PATH);
    expect(shown.dataset.path).toBe(PATH);
    await act(async () => shown.querySelector<HTMLButtonElement>("[data-testid=copy-path]")!.click());
    await settle();
    expect(writeText).toHaveBeenCalledWith(PATH);
    expect(shown.querySelector("[role=status]")!.textContent).toBe(" Copied.");
  });

  it("says so when the web view copies nothing, and the path stays to copy by hand", async () => {
    vi.stubGlobal("navigator", { ...navigator, clipboard: { writeText: async () => Promise.reject(new Error("NotAllowedError")) } });
    document.execCommand = () => false;
    act(places[1][2]);
    await waitFor(() => q("[data-testid=data-task-folder]") !== null);
    await act(async () => q("[data-testid=copy-path]")!.click());
    await settle();
    expect(q("[data-testid=data-task-folder] [role=alert]")!.textContent).toBe(" The path could not be copied: select it and press Ctrl+C.");
    expect(q("[data-testid=data-task-folder] code")!.textContent).toBe(PATH);
  });
});

describe("the source of each kind", () => {
  it.each([
    ["tiles3d", { tilesetUrl: "https://t.example/tileset.json" }, "Tileset address", "tileset.json 地址"],
    ["tiles3d", { connectionId: "3d-1" }, "3D data connection", "三维数据连接"],
    ["raster", { sourceUrl: "https://img.example/ImageServer" }, "Image service address", "影像服务地址"],
    ["online", { sourceUrl: "https://wfs.example/ows" }, "Online layer address", "在线图层地址"],
    ["online", { onlineConnectionId: "on-1" }, "Saved online connection", "已保存的在线连接"],
    ["vector", { source: { type: "mvt", name: "Roads", urlTemplate: "https://v.example/{z}/{x}/{y}.pbf" } }, "Tile URL template", "瓦片地址模板"],
    ["vector", { source: { type: "osm", name: "OSM", endpoint: "https://overpass.example/api" } }, "Overpass endpoint", "Overpass 接口地址"],
  ] as const)("%s %j", (kind, spec, en, zh) => {
    const task = { ...finished, kind, request: { kind, spec } } as DataTask;
    for (const [language, label] of [["en", en], ["zh-CN", zh]] as const) {
      act(() => root().render(<DataTaskFacts language={language} task={task} folder={PATH} />));
      expect(q("dt[data-fact-label=source]")!.textContent).toBe(label);
    }
  });
});
