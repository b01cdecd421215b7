// The imagery road in the tasks panel over a stand-in for the ledger's commands: plan,
// approval view, grant and start, progress, pause, resume and the result on the map.
import { act } from "react";
import { describe, expect, it } from "vitest";
import { rectangleArea } from "../src/map/area";
import { type MapOverlays, NO_OVERLAYS, planFeatures, tileLat, tileLon } from "../src/map/overlays";
import { TasksPanel } from "../src/tasks/TasksPanel";
import { buildTaskSpec, jobProgress } from "../src/tasks/imagery";
import { settle, useContainer, waitFor } from "./render";

const source = {
  descriptor: {
    id: "loopback",
    displayName: "Loopback tiles",
    attribution: "© Loopback",
    license: "CC-BY-4.0",
    bulkDownloadAllowed: true,
    minZoom: 0,
    maxZoom: 14,
  },
};

function ledger() {
  const calls: [string, Record<string, unknown>][] = [];
  const jobs: { jobId: string; planId: string; state: string; createdAt: string }[] = [];
  const events: Record<string, unknown>[] = [];
  // GeoTIFFs by job; a job without one has only its preview picture.
  const rasters: Record<string, Record<string, unknown>> = {};
  const progress = (state: string, completedTiles: number, errorCode?: string) =>
    events.push({
      jobId: "job-1",
      seq: events.length + 1,
      occurredAt: "2026-01-01T10:00:00Z",
      state,
      completedTiles,
      totalTiles: 12,
      ...(errorCode ? { errorCode } : {}),
    });
  let stored: unknown = null;
  const call = async <T,>(command: string, args: Record<string, unknown> = {}): Promise<T> => {
    calls.push([command, args]);
    const answer = (): unknown => {
      switch (command) {
        case "sources_list":
          return [source];
        case "output_directory_suggest":
          return "/home/ada/Documents/Tellan Agent/c-1";
        case "boundaries_list":
        case "data_download_list":
          return [];
        case "plans_create": {
          const spec = args.spec as { zoomLevels: number[]; outputFormats: string[]; bounds: number[] };
          return (stored = {
            planId: "plan-1",
            plan: {
              spec,
              sourceName: "Loopback tiles",
              attribution: "© Loopback",
              license: "CC-BY-4.0",
              tileGrids: [{ zoom: 10, xMin: 843, yMin: 388, xMax: 845, yMax: 390, tileCount: 9 }],
              totalTiles: 12,
              decodedRgbaBytes: 3_145_728,
              requiredFreeDiskBytes: 7_340_032,
              expiresAt: "2026-01-01T11:00:00Z",
              planHash: "hash-1",
            },
          });
        }
        case "plans_get":
          return args.planId === "plan-1" ? stored : null;
        case "approvals_grant":
          return { approvalId: "approval-1", planId: "plan-1", planHash: "hash-1" };
        case "jobs_start":
          jobs.push({ jobId: "job-1", planId: "plan-1", state: "downloading", createdAt: "2026-01-01T10:00:00Z" });
          progress("downloading", 3);
          return jobs[0];
        case "jobs_list":
          return jobs.map((j) => ({ ...j }));
        case "jobs_events":
          return events.filter((e) => e.jobId === args.jobId && (e.seq as number) > (args.afterSeq as number));
        case "jobs_pause":
          jobs[0].state = "paused";
          progress("paused", 5, "PAUSED");
          return jobs[0];
        case "jobs_resume":
          jobs[0].state = "downloading";
          progress("downloading", 5);
          return jobs[0];
        case "artifact_raster":
          if (!rasters[args.jobId as string]) throw { code: "RASTER_NOT_FOUND", message: "这个任务没有可加载的 GeoTIFF 成果" };
          return rasters[args.jobId as string];
        case "artifact_preview":
          return { dataUrl: "data:image/png;base64,iVBORw0KGgo=", bounds: [116.3, 39.9, 116.5, 40.1], attribution: "" };
        default:
          throw { code: "COMMAND_NOT_FOUND", message: "当前版本未提供这个本机操作" };
      }
    };
    return answer() as T;
  };
  return { call, calls, jobs, progress, rasters };
}

const view = useContainer();

function button(text: string, scope: ParentNode = view.container()): HTMLButtonElement {
  const found = [...scope.querySelectorAll("button")].find((b) => b.textContent === text);
  if (!found) throw new Error(`no button ${text}`);
  return found;
}

describe("imagery road", () => {
  it("plans, shows what is approved, grants and starts, then steers the job", { timeout: 30_000 }, async () => {
    const program = ledger();
    let overlays: MapOverlays = NO_OVERLAYS;
    const area = rectangleArea(116.3, 39.9, 116.5, 40.1);
    await act(async () =>
      view.root().render(
        <TasksPanel
          language="en"
          call={program.call}
          conversationId="c-1"
          area={area}
          onArea={() => undefined}
          onOverlays={(update) => {
            overlays = update(overlays);
          }}
          convert={(value, scheme) => `${scheme}://localhost/${encodeURIComponent(value)}`}
        />,
      ),
    );
    await settle();
    await act(async () => button("Plan the download").click());
    await settle();
    const [, created] = program.calls.find(([c]) => c === "plans_create")!;
    expect(created).toMatchObject({
      conversationId: "c-1",
      spec: {
        sourceId: "loopback",
        bounds: [116.3, 39.9, 116.5, 40.1],
        zoomLevels: [10, 11, 12],
        outputFormats: ["geotiff"],
        exportOptions: { targetCrs: "EPSG:3857" },
        outputDirectory: "/home/ada/Documents/Tellan Agent/c-1",
      },
    });
    expect(typeof created.toolExecutionId).toBe("string");

    const facts = Object.fromEntries(
      [...view.container().querySelectorAll<HTMLElement>(".approval-facts dd")].map((dd) => [dd.dataset.fact, dd.textContent]),
    );
    expect(facts).toEqual({
      source: "Loopback tiles",
      attribution: "© Loopback",
      licence: "CC-BY-4.0",
      tiles: "12",
      zoom: "10, 11, 12",
      disk: "7.0 MiB",
      formats: "geotiff",
      directory: "/home/ada/Documents/Tellan Agent/c-1",
      crs: "EPSG:3857",
    });
    expect(overlays.plan).toEqual({
      bounds: [116.3, 39.9, 116.5, 40.1],
      grid: { zoom: 10, xMin: 843, yMin: 388, xMax: 845, yMax: 390, tileCount: 9 },
    });

    await act(async () => button("Approve and start").click());
    await settle();
    expect(program.calls.find(([c]) => c === "jobs_start")![1]).toMatchObject({
      planId: "plan-1",
      planHash: "hash-1",
      approvalId: "approval-1",
      conversationId: "c-1",
    });
    expect(overlays.plan).toBeNull();
    const job = () => view.container().querySelector<HTMLElement>("[data-job-id=job-1]")!;
    expect(job().dataset.state).toBe("downloading");
    expect(job().querySelector("[role=progressbar]")!.getAttribute("aria-valuenow")).toBe("25");
    // The job's grid carries its count while it runs, no cell marked.
    const grid = { zoom: 10, xMin: 843, yMin: 388, xMax: 845, yMax: 390, tileCount: 9 };
    await waitFor(() => overlays.jobGrids.length > 0);
    expect(overlays.jobGrids).toEqual([
      { id: "job-1", bounds: [116.3, 39.9, 116.5, 40.1], grid, marks: { done: "none", label: "3 / 12" } },
    ]);

    await act(async () => button("Pause", job()).click());
    await settle();
    expect(job().dataset.state).toBe("paused");
    expect(job().querySelector("[role=progressbar] small")!.textContent).toBe("5 / 12");
    // A pause is a state, not a failure.
    expect(job().querySelector(".panel-error")).toBeNull();
    await act(async () => button("Events", job()).click());
    const pausedLine = [...job().querySelectorAll(".job-events li")].at(-1)!;
    expect(pausedLine.textContent).toContain("Paused");
    expect(pausedLine.classList.contains("job-event-failure")).toBe(false);
    await act(async () => button("Events", job()).click());
    await act(async () => button("Resume", job()).click());
    await settle();
    expect(job().dataset.state).toBe("downloading");

    program.jobs[0].state = "completed";
    program.progress("completed", 12);
    // The panel reads the jobs again on its own while one is active.
    await waitFor(() => job().dataset.state === "completed" && overlays.jobGrids[0]?.marks.done === "all");
    expect(overlays.jobGrids).toEqual([expect.objectContaining({ id: "job-1", marks: { done: "all", label: null } })]);
    await act(async () => button("Show on map", job()).click());
    await settle();
    expect(overlays.images).toEqual([
      { id: "artifact-job-1", url: "data:image/png;base64,iVBORw0KGgo=", bounds: [116.3, 39.9, 116.5, 40.1] },
    ]);
    // With a GeoTIFF the map reads the file itself, under the raster scheme.
    program.rasters["job-1"] = {
      resourceId: "r 1",
      jobId: "job-1",
      assetId: "geotiff",
      name: "job-1",
      path: "/o/job-1.tif",
      crs: "EPSG:3857",
      width: 768,
      height: 768,
      sha256: "ab12",
      bounds: [116.3, 39.9, 116.5, 40.1],
    };
    await act(async () => button("Show on map", job()).click());
    await settle();
    expect(overlays.rasters).toEqual([
      expect.objectContaining({ id: "artifact-job-1-geotiff", url: "tellan-raster://localhost/r%201", sha256: "ab12" }),
    ]);
    await act(async () => button("Events", job()).click());
    expect(job().querySelectorAll(".job-events li")).toHaveLength(4);
  });

  it("shows the program's refusal of a plan and stays on the form", async () => {
    const program = ledger();
    const refusing = async <T,>(command: string, args: Record<string, unknown> = {}): Promise<T> => {
      if (command === "plans_create") throw { code: "OUTPUT_CRS_REQUIRED", message: "请通过选项卡询问成果坐标系" };
      return program.call<T>(command, args);
    };
    await act(async () =>
      view.root().render(
        <TasksPanel
          language="en"
          call={refusing}
          conversationId="c-1"
          area={rectangleArea(1, 1, 2, 2)}
          onArea={() => undefined}
          onOverlays={() => undefined}
        />,
      ),
    );
    await settle();
    await act(async () => button("Plan the download").click());
    await settle();
    expect(view.container().querySelector("[role=alert]")!.textContent).toBe("请通过选项卡询问成果坐标系 (OUTPUT_CRS_REQUIRED)");
    expect(view.container().querySelector(".approval")).toBeNull();
  });
});

describe("imagery records", () => {
  it("sends the drawn shape as the boundary and the export CRS only when given", () => {
    const area = rectangleArea(10, 20, 11, 21);
    const form = { sourceId: "s", minZoom: 5, maxZoom: 3, outputFormats: ["png" as const], targetCrs: " ", outputDirectory: "/o" };
    const spec = buildTaskSpec(form, area);
    expect(spec.zoomLevels).toEqual([3, 4, 5]);
    expect(spec.boundary).toEqual({ polygons: area.polygons });
    expect(spec.exportOptions).toBeUndefined();
  });

  it.each([
    [[], null],
    [[{ completedTiles: 2, totalTiles: 10 }, { processingStage: "assemble" }], { completed: 2, total: 10 }],
    [[{ completedTiles: 0, totalTiles: 0 }], null],
  ])("progress of %j is %j", (events, expected) => {
    const full = events.map((e, i) => ({ jobId: "j", seq: i + 1, occurredAt: "", state: "downloading" as const, ...e }));
    expect(jobProgress(full)).toEqual(expected);
  });

  it("draws the plan's tile grid on the tile edges, and only the outline for a large grid", () => {
    const grid = { zoom: 2, xMin: 1, yMin: 1, xMax: 2, yMax: 2, tileCount: 4 };
    const features = planFeatures({ bounds: [-90, -60, 90, 60], grid });
    expect(features.filter((f) => f.get("kind") === "grid")).toHaveLength(6);
    expect(tileLon(1, 2)).toBe(-90);
    expect(tileLat(2, 2)).toBeCloseTo(0, 9);
    expect(planFeatures({ bounds: [0, 0, 1, 1], grid: { ...grid, tileCount: 5000 } })).toHaveLength(1);
  });
});
