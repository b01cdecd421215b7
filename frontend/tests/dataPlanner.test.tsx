// Planning a numeric raster download: the request built from the form and the area, and
// the planned task waiting for approval in the list until started; the four kinds' forms shown
// one at a time.
import { readFileSync } from "node:fs";
import { join } from "node:path";
import { act } from "react";
import { describe, expect, it } from "vitest";
import type { CommandCall } from "../src/ipc/bridge";
import { raise } from "../src/app/pageEvents";
import { rectangleArea } from "../src/map/area";
import { DataDownloadsPanel } from "../src/tasks/DataDownloadsPanel";
import { DataPlanner, type RasterForm, buildRasterRequest } from "../src/tasks/DataPlanner";
import { WORKSPACE_CHANGED_EVENT } from "../src/tasks/useWorkspacePermission";
import { buttonIn, settle, typeIn, useContainer, waitFor } from "./render";

const view = useContainer();
const area = rectangleArea(100, 30, 101, 31);
const form: RasterForm = { title: "DEM", sourceUrl: " https://x/ImageServer ", rasterFunction: "None", bandIds: "", targetCrs: "" };

describe("raster download request", () => {
  it.each([
    [form, null, { missing: "area" }],
    [{ ...form, sourceUrl: " " }, area, { missing: "sourceUrl" }],
    [{ ...form, bandIds: "1, x" }, area, { missing: "bandIds" }],
    [{ ...form, bandIds: "-1" }, area, { missing: "bandIds" }],
    [{ ...form, bandIds: "1.5" }, area, { missing: "bandIds" }],
  ])("%j over %j is refused: %j", (input, where, expected) => {
    expect(buildRasterRequest(input, where)).toEqual(expected);
  });

  it("sends the area as bounds and boundary, bands as the service numbers them (from 0), a blank CRS as none and a blank function as the service's None", () => {
    expect(buildRasterRequest({ ...form, rasterFunction: " ", bandIds: "3 0,2" }, area)).toEqual({
      request: {
        kind: "raster",
        spec: {
          sourceUrl: "https://x/ImageServer",
          bounds: [100, 30, 101, 31],
          boundary: { polygons: area.polygons },
          targetCrs: null,
          rasterFunction: "None",
          bandIds: [3, 0, 2],
          outputs: ["geotiff"],
        },
      },
    });
  });
});

it("plans from the form, shows the planned task with what is approved, and starts it", { timeout: 30_000 }, async () => {
  const calls: [string, Record<string, unknown>][] = [];
  const tasks: Record<string, unknown>[] = [];
  const call = async <T,>(command: string, args: Record<string, unknown> = {}): Promise<T> => {
    calls.push([command, args]);
    switch (command) {
      case "data_download_list":
        return tasks.map((task) => ({ ...task })) as T;
      case "data_download_plan": {
        const request = args.request as { kind: string; spec: Record<string, unknown> };
        if (!request.spec.targetCrs) throw { code: "OUTPUT_CRS_REQUIRED", message: "请确认原始栅格成果坐标系" };
        tasks.push({
          id: "dl-9",
          kind: "raster",
          title: args.title,
          status: "pending",
          planHash: "ph-9",
          outputDir: "/w/dl-9",
          request,
          progress: { phase: "pending", completed: 0, total: 0, bytes: 0 },
        });
        return tasks[0] as T;
      }
      case "data_download_start":
        tasks[0].status = "completed";
        return tasks[0] as T;
      default:
        throw new Error(command);
    }
  };
  await act(async () =>
    view.root().render(
      <>
        <DataPlanner language="en" call={call} conversationId="c-1" area={area} />
        <DataDownloadsPanel language="en" call={call} conversationId="c-1" />
      </>,
    ),
  );
  const scope = view.container();
  // No function is the service's values as they are stored, said in words rather than prefilled.
  const rasterFunction = [...scope.querySelectorAll("label")].find((l) => l.textContent?.startsWith("Raster function"))!.querySelector("input")!;
  expect([rasterFunction.value, rasterFunction.placeholder]).toEqual(["", "None (the values as stored)"]);
  await act(async () => {
    typeIn(scope, "Task title", "DEM");
    typeIn(scope, "Image service address", "https://elevation.example/ImageServer");
    typeIn(scope, "Bands", "1");
    typeIn(scope, "Output CRS", "");
  });
  await act(async () => buttonIn(scope, "Plan the data download").click());
  await settle();
  expect(scope.querySelector("[role=alert]")!.textContent).toBe(
    "No output CRS is chosen: enter one under Output CRS here, or save one in “This conversation's output CRS” at the top of the conversation (each conversation keeps its own). (OUTPUT_CRS_REQUIRED)",
  );
  expect(scope.querySelector("[data-task-id]")).toBeNull();

  await act(async () => typeIn(scope, "Output CRS", "EPSG:4326"));
  await act(async () => buttonIn(scope, "Plan the data download").click());
  const row = () => scope.querySelector<HTMLElement>("[data-task-id=dl-9]");
  await waitFor(() => row() !== null);
  const [, planned] = calls.filter(([c]) => c === "data_download_plan").at(-1)!;
  expect(planned).toMatchObject({ conversationId: "c-1", title: "DEM" });
  expect(typeof planned.idempotencyKey).toBe("string");
  const facts = Object.fromEntries([...row()!.querySelectorAll<HTMLElement>("dd")].map((dd) => [dd.dataset.fact, dd.textContent]));
  expect(facts).toEqual({
    kind: "Numeric raster",
    source: "https://elevation.example/ImageServer",
    area: "100.0000, 30.0000, 101.0000, 31.0000",
    formats: "GeoTIFF",
    function: "None (the values as stored)",
    bands: "1",
    crs: "EPSG:4326",
    directory: "/w/dl-9",
  });
  await act(async () => buttonIn(row()!, "Approve and start").click());
  await waitFor(() => row()!.dataset.state === "completed");
  expect(calls).toContainEqual(["data_download_start", { conversationId: "c-1", taskId: "dl-9", planHash: "ph-9", expectedStatus: "pending", confirmed: true }]);
});

describe("more downloads", () => {
  // The page's own style sheet, so that what it hides is hidden here too.
  const styled = () => {
    const style = document.createElement("style");
    style.textContent = readFileSync(join(__dirname, "../src/styles/app.css"), "utf8");
    document.head.append(style);
    return () => style.remove();
  };
  const call = (async (command: string) => {
    if (command.endsWith("_list")) return [];
    throw new Error(command);
  }) as CommandCall;
  const shown = () =>
    [...view.container().querySelectorAll<HTMLElement>("section.panel-section")]
      .filter((section) => getComputedStyle(section).display !== "none")
      .map((section) => {
        const title = section.querySelector("h3")!;
        return getComputedStyle(title).display === "none" ? null : title.textContent;
      });

  it.each([
    ["en", [["Numeric raster", "Numeric raster download"], ["Vector", "Vector data download"], ["Online features", "Online features download"], ["3D Tiles", "3D Tiles download"]]],
    ["zh-CN", [["数值栅格", "数值栅格下载"], ["矢量", "矢量数据下载"], ["在线要素", "在线要素下载"], ["三维瓦片", "三维瓦片下载"]]],
  ] as const)("shows one kind's form at a time under its title, chosen by its tab, and keeps what was typed (%s)", async (language, kinds) => {
    const unstyle = styled();
    try {
      await act(async () =>
        view.root().render(
          <details className="task-section" open>
            <summary>More downloads</summary>
            <DataPlanner language={language} call={call} conversationId="c-1" area={area} />
          </details>,
        ),
      );
      await settle();
      expect(shown()).toEqual([kinds[0][1]]);
      await act(async () => typeIn(view.container(), language === "en" ? "Task title" : "任务名称", "kept"));
      for (const [tab, title] of kinds) {
        await act(async () => buttonIn(view.container(), tab).click());
        expect(shown()).toEqual([title]);
        expect(view.container().querySelector(`[role=tab][aria-selected=true]`)!.textContent).toBe(tab);
      }
      await act(async () => buttonIn(view.container(), kinds[0][0]).click());
      expect(view.container().querySelector<HTMLInputElement>("section.panel-section input")!.value).toBe("kept");
    } finally {
      unstyle();
    }
  });
});

describe("the planner's refusal for a missing output CRS", () => {
  // [what the user does after the refusal, in the raster planner rendered for c-1]
  const mends: [string, (saved: { crs: string | null }, rerender: (conversationId: string) => Promise<void>) => Promise<void>][] = [
    ["a CRS typed in the form", async () => act(async () => typeIn(view.container(), "Output CRS", "EPSG:4326"))],
    [
      "the conversation's CRS saved",
      async (saved) => {
        saved.crs = "EPSG:3857";
        await act(async () => raise(WORKSPACE_CHANGED_EVENT, { conversationId: "c-1" }));
      },
    ],
    ["another conversation opened", async (_, rerender) => rerender("c-2")],
  ];
  it.each(mends)("leaves once %s, without another press", async (_, mend) => {
    const saved: { crs: string | null } = { crs: null };
    const call = (async (command: string) => {
      if (command === "workspace_get") return { directory: "/w", permission: "confirmEach", outputCrs: saved.crs };
      if (command === "data_download_plan") throw { code: "OUTPUT_CRS_REQUIRED", message: "请确认原始栅格成果坐标系" };
      if (command.endsWith("_list")) return [];
      throw new Error(command);
    }) as CommandCall;
    const rerender = async (conversationId: string) => {
      await act(async () => view.root().render(<DataPlanner language="en" call={call} conversationId={conversationId} area={area} />));
      await settle();
    };
    await rerender("c-1");
    await act(async () => typeIn(view.container(), "Image service address", "https://elevation.example/ImageServer"));
    await act(async () => buttonIn(view.container(), "Plan the data download").click());
    await settle();
    const alert = () => view.container().querySelector("[role=alert]")?.textContent ?? null;
    expect(alert()).toMatch(/^No output CRS is chosen: .* \(OUTPUT_CRS_REQUIRED\)$/);
    await mend(saved, rerender);
    await settle();
    expect(alert()).toBeNull();
  });
});
