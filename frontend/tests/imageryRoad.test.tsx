// The imagery road in the tasks panel over a stand-in for the ledger's commands: plan,
// approval view, grant and start, progress, pause, resume and the result on the map.
import { act } from "react";
import { describe, expect, it, vi } from "vitest";
import type { CommandCall } from "../src/ipc/bridge";
import { rectangleArea } from "../src/map/area";
import { type MapOverlays, NO_OVERLAYS, planFeatures, tileLat, tileLon } from "../src/map/overlays";
import { diagnosticText } from "../src/app/errorText";
import { TasksPanel } from "../src/tasks/TasksPanel";
import { eventText, jobOffers } from "../src/tasks/JobsPanel";
import { EVENTS_SHOWN, type JobEvent, buildTaskSpec, diskBudget, jobProgress, planEstimate } from "../src/tasks/imagery";
import { raise } from "../src/app/pageEvents";
import { JOB_FOCUS_EVENT } from "../src/agent/toolExecutor";
import { WORKSPACE_CHANGED_EVENT } from "../src/tasks/useWorkspacePermission";
import { settle, typeIn, useContainer, waitFor } from "./render";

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
  const sources: unknown[] = [source];
  const jobs: { jobId: string; planId: string; state: string; createdAt: string }[] = [];
  const events: Record<string, unknown>[] = [];
  // GeoTIFFs by job and asset; a job without one has only its preview picture.
  const rasters: Record<string, Record<string, Record<string, unknown>>> = {};
  // Tile assets every finished bundle lists beside its GeoTIFFs.
  const tileAssets: Record<string, unknown>[] = [];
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
          return [...sources];
        case "output_directory_suggest":
          // The first folder not yet taken by a job, as the program answers.
          return `/home/ada/Documents/Tellan Agent/c-1${jobs.length ? `-${jobs.length + 1}` : ""}`;
        case "boundaries_list":
        case "data_download_list":
          return [];
        // A workspace whose user saved its output CRS.
        case "workspace_get":
          return { directory: "/home/ada/Documents/Tellan Agent", permission: "confirmEach", outputCrs: "EPSG:3857" };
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
        // The plan made here is the conversation's.
        case "imagery_tasks_list":
          return stored ? [{ stored, recordState: "visible", job: jobs[0] ?? null }] : [];
        case "jobs_for_plan":
          return jobs.find((j) => j.planId === args.planId) ?? null;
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
        case "artifacts_inspect":
          return {
            assets: Object.values(rasters[args.jobId as string] ?? {}).map((view) => ({
              id: view.assetId,
              role: "analysis",
              mimeType: "image/tiff",
              bounds: view.bounds,
              width: view.width,
            })).concat(tileAssets as never[]),
          };
        case "artifact_raster": {
          const view = rasters[args.jobId as string]?.[args.assetId as string];
          if (!view) throw { code: "RASTER_NOT_FOUND", message: "这个任务没有可加载的 GeoTIFF 成果" };
          return view;
        }
        case "artifact_preview":
          return { dataUrl: "data:image/png;base64,iVBORw0KGgo=", bounds: [116.3, 39.9, 116.5, 40.1], attribution: "" };
        default:
          throw { code: "COMMAND_NOT_FOUND", message: "当前版本未提供这个本机操作" };
      }
    };
    return answer() as T;
  };
  return { call, calls, jobs, events, progress, rasters, sources, tileAssets };
}

const view = useContainer();

const AREA = rectangleArea(116.3, 39.9, 116.5, 40.1);

// The panel over `call`, with no map behind it unless the test hands in its own props.
// The conversation holds the plans of the jobs the ledger lists, unless the test's program says
// which it holds. One wrapper a program, so that a render again keeps the panel's command.
const holding = new WeakMap<CommandCall, CommandCall>();
function holdingListedPlans(call: CommandCall): CommandCall {
  const known = holding.get(call);
  if (known) return known;
  const wrapped = (async (command: string, args?: Record<string, unknown>) => {
    const answer = await call(command, args);
    if (command !== "imagery_tasks_list" || !Array.isArray(answer) || answer.length > 0) return answer;
    const jobs = await call<{ planId: string }[]>("jobs_list");
    return (Array.isArray(jobs) ? jobs : []).map((job) => ({ stored: { planId: job.planId }, recordState: "visible", job: null }));
  }) as CommandCall;
  holding.set(call, wrapped);
  return wrapped;
}

function renderTasks(given: CommandCall, props: Partial<Parameters<typeof TasksPanel>[0]> = {}) {
  const call = holdingListedPlans(given);
  return act(async () =>
    view
      .root()
      .render(
        <TasksPanel
          language="en"
          call={call}
          conversationId="c-1"
          area={AREA}
          onArea={() => undefined}
          onOverlays={() => undefined}
          {...props}
        />,
      ),
  );
}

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
      formats: "GeoTIFF",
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
    // Named by its plan's source and area, as the plan was approved.
    expect(job().querySelector(".job-state")!.textContent).toBe("Loopback tiles");
    expect(job().querySelector("[data-fact=state]")!.textContent).toBe("Imagery download · Downloading");
    expect(job().querySelector("[data-fact=area]")!.textContent).toBe("Area (west, south, east, north): 116.3000, 39.9000, 116.5000, 40.1000");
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
    // Newest first.
    const pausedLine = [...job().querySelectorAll(".job-events li")].at(0)!;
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
      {
        id: "artifact-job-1",
        url: "data:image/png;base64,iVBORw0KGgo=",
        bounds: [116.3, 39.9, 116.5, 40.1],
        label: "Loopback tiles · preview picture",
      },
    ]);
    // With GeoTIFFs the map reads the finest level's file itself, under the raster scheme.
    const level = (zoom: number, width: number) => ({
      resourceId: `r ${zoom}`,
      jobId: "job-1",
      assetId: `imagery-z${zoom}`,
      name: `imagery-z${zoom}.tif`,
      path: `/o/imagery-z${zoom}.tif`,
      crs: "EPSG:3857",
      width,
      height: width,
      sha256: `sha-${zoom}`,
      bounds: [116.3, 39.9, 116.5, 40.1],
    });
    program.rasters["job-1"] = { "imagery-z10": level(10, 192), "imagery-z12": level(12, 768), "imagery-z11": level(11, 384) };
    await act(async () => button("Show on map", job()).click());
    await settle();
    expect(program.calls.filter(([c]) => c === "artifact_raster").at(-1)![1]).toEqual({ jobId: "job-1", assetId: "imagery-z12" });
    expect(overlays.rasters).toEqual([
      expect.objectContaining({
        id: "artifact-job-1-imagery-z12",
        url: "tellan-raster://localhost/r%2012",
        sha256: "sha-12",
        label: "Loopback tiles · imagery-z12.tif",
      }),
    ]);
    await act(async () => button("Events", job()).click());
    expect(job().querySelectorAll(".job-events li")).toHaveLength(4);

    // A bundle of tiles only (an MBTiles file, a tile folder): its own tiles, over the plan's levels.
    delete program.rasters["job-1"];
    program.tileAssets.push(
      { id: "raw-tiles-index", role: "offline", mimeType: "application/vnd.tellan.tiles-index+sqlite3", bounds: [116.3, 39.9, 116.5, 40.1] },
      { id: "imagery-mbtiles", role: "offline", mimeType: "application/vnd.mbtiles", bounds: [116.3, 39.9, 116.5, 40.1] },
    );
    await act(async () => button("Show on map", job()).click());
    await settle();
    expect(overlays.tiles).toEqual([
      {
        id: "artifact-job-1-imagery-mbtiles",
        jobId: "job-1",
        assetId: "imagery-mbtiles",
        // The plan's grid at level 10: columns 843 to 845, rows 388 to 390, whole.
        bounds: [tileLon(843, 10), tileLat(391, 10), tileLon(846, 10), tileLat(388, 10)],
        minZoom: 10,
        maxZoom: 12,
        label: "Loopback tiles · tiles",
      },
    ]);
  });

  it("shows the program's refusal of a plan and stays on the form until the conversation has a CRS", async () => {
    const program = ledger();
    // A new workspace: no output CRS saved, so the plan goes without one.
    let saved: string | null = null;
    const refusing = async <T,>(command: string, args: Record<string, unknown> = {}): Promise<T> => {
      if (command === "workspace_get") return { directory: "/w", permission: "confirmEach", outputCrs: args.conversationId === "c-1" ? saved : null } as T;
      if (command !== "plans_create") return program.call<T>(command, args);
      program.calls.push([command, args]);
      throw { code: "OUTPUT_CRS_REQUIRED", message: "请通过选项卡询问成果坐标系" };
    };
    await renderTasks(refusing, { area: rectangleArea(1, 1, 2, 2) });
    await settle();
    const field = view.container().querySelector<HTMLInputElement>("[aria-label='Imagery download'] [data-field=output-crs]")!;
    expect([field.value, field.placeholder]).toEqual(["", "Not set: set it atop the conversation"]);
    await act(async () => button("Plan the download").click());
    await settle();
    const [, sent] = program.calls.find(([c]) => c === "plans_create")!;
    expect((sent.spec as Record<string, unknown>).exportOptions).toBeUndefined();
    // The page's own text for the code, in the page's language, naming where the CRS is set.
    expect(view.container().querySelector("[role=alert]")!.textContent).toBe(
      "No output CRS is chosen: enter one under Output CRS here, or save one in “This conversation's output CRS” at the top of the conversation (each conversation keeps its own). (OUTPUT_CRS_REQUIRED)",
    );
    expect(view.container().querySelector(".approval")).toBeNull();
    const refusal = () => view.container().querySelector("[aria-label='Imagery download'] [role=alert]");
    // Another conversation, where nothing was pressed, reads no refusal; back here, the CRS the
    // user saves at the top of the conversation ends it.
    await renderTasks(refusing, { area: rectangleArea(1, 1, 2, 2), conversationId: "c-2" });
    await settle();
    expect(refusal()).toBeNull();
    await renderTasks(refusing, { area: rectangleArea(1, 1, 2, 2) });
    await act(async () => button("Plan the download").click());
    await settle();
    expect(refusal()?.textContent).toMatch(/\(OUTPUT_CRS_REQUIRED\)$/);
    saved = "EPSG:3857";
    await act(async () => raise(WORKSPACE_CHANGED_EVENT, { conversationId: "c-1" }));
    await settle();
    expect(refusal()).toBeNull();
  });

  it("shows the conversation's output CRS in the planner as this conversation's, follows a save, and keeps a CRS the user typed", async () => {
    const program = ledger();
    let saved: string | null = "EPSG:3857";
    const call = async <T,>(command: string, args: Record<string, unknown> = {}): Promise<T> => {
      if (command === "workspace_get") return { directory: "/w", permission: "confirmEach", outputCrs: saved } as T;
      return program.call<T>(command, args);
    };
    await renderTasks(call);
    await settle();
    const field = () => view.container().querySelector<HTMLInputElement>("[aria-label='Imagery download'] [data-field=output-crs]")!;
    const whose = () => field().parentElement!.querySelector("[data-testid=output-crs-whose]")?.textContent ?? null;
    expect([field().value, whose()]).toEqual(["EPSG:3857", "This conversation's output CRS"]);
    // Saved at the top of the conversation or in the settings: the planner reads it again.
    saved = "EPSG:4490";
    await act(async () => raise(WORKSPACE_CHANGED_EVENT, { conversationId: "c-1" }));
    await settle();
    expect([field().value, whose()]).toEqual(["EPSG:4490", "This conversation's output CRS"]);
    await act(async () => typeIn(view.container().querySelector("[aria-label='Imagery download']")!, "Output CRS", "EPSG:4326"));
    expect(whose()).toBeNull();
    saved = null;
    await act(async () => raise(WORKSPACE_CHANGED_EVENT, { conversationId: "c-1" }));
    await settle();
    expect([field().value, whose()]).toEqual(["EPSG:4326", null]);
  });

  it("asks for a folder of its own for every plan and offers a source saved meanwhile", async () => {
    const program = ledger();
    const render = (sourcesRevision: number) => renderTasks(program.call, { sourcesRevision });
    await render(0);
    await settle();
    const planned = () => program.calls.filter(([c]) => c === "plans_create").map(([, a]) => (a.spec as { outputDirectory: string }).outputDirectory);
    await act(async () => button("Plan the download").click());
    await settle();
    await act(async () => button("Approve and start").click());
    await settle();
    await act(async () => button("Plan the download").click());
    await settle();
    expect(planned()).toEqual(["/home/ada/Documents/Tellan Agent/c-1", "/home/ada/Documents/Tellan Agent/c-1-2"]);
    await act(async () => button("Discard").click());

    // The suggestion shows until the user types a folder, which is then planned as typed.
    const folder = [...view.container().querySelectorAll<HTMLLabelElement>(".plan-form label")]
      .find((label) => label.textContent!.startsWith("Output folder"))!
      .querySelector("input")!;
    expect(folder.placeholder).toBe("/home/ada/Documents/Tellan Agent/c-1-2");
    await act(async () => {
      Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, "value")!.set!.call(folder, "/w/mine");
      folder.dispatchEvent(new Event("input", { bubbles: true }));
    });
    await act(async () => button("Plan the download").click());
    await settle();
    expect(planned().at(-1)).toBe("/w/mine");
    await act(async () => button("Discard").click());

    const options = () => [...view.container().querySelectorAll(".plan-form select option")].map((o) => o.textContent);
    expect(options()).toEqual(["Loopback tiles"]);
    program.sources.push({ descriptor: { ...source.descriptor, id: "second", displayName: "Second tiles" } });
    await render(0);
    await settle();
    expect(options()).toEqual(["Loopback tiles"]);
    await render(1);
    await settle();
    expect(options()).toEqual(["Loopback tiles", "Second tiles"]);
  });

  it("keeps the zoom levels within the source's range and estimates the tiles as they change", async () => {
    const program = ledger();
    await renderTasks(program.call);
    await settle();
    const zoom = (label: string) => view.container().querySelector<HTMLInputElement>(`input[aria-label="${label}"]`)!;
    const estimate = () => view.container().querySelector<HTMLElement>(".plan-estimate")!;
    const before = Number(estimate().dataset.tiles);
    const set = (input: HTMLInputElement, value: string) => {
      const setter = Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, "value")!.set!;
      setter.call(input, value);
      input.dispatchEvent(new Event("input", { bubbles: true }));
    };
    await act(async () => set(zoom("Highest level"), "20"));
    expect(zoom("Highest level").value).toBe("14");
    expect(Number(estimate().dataset.tiles)).toBeGreaterThan(before);
    expect(estimate().textContent).toMatch(/^Up to [\d,]+ tiles, about [\d.]+ [KMGT]iB decoded, about [\d.]+ [KMGT]iB of disk space$/);
    expect(Number(estimate().dataset.diskBytes)).toBe(diskBudget(Number(estimate().dataset.tiles), 256, 1));
  });

  it("estimates the disk space with the source's tile size, as the approval will ask for it", async () => {
    const program = ledger();
    program.sources[0] = { ...source, descriptor: { ...source.descriptor, tileSize: 512 } };
    await renderTasks(program.call);
    await settle();
    const estimate = view.container().querySelector<HTMLElement>(".plan-estimate")!;
    const tiles = Number(estimate.dataset.tiles);
    expect(tiles).toBeGreaterThan(0);
    expect(Number(estimate.dataset.diskBytes)).toBe(diskBudget(tiles, 512, 1));
  });

  // What the other sections' lists hold in the second case: two background commands, the newest
  // failed; one agent task; two AI schedules, one of them on.
  const command = (id: string, status: string) => ({ id, conversationId: "c-1", title: id, command: ["echo"], workspace: "/w", cwd: "/w",
    timeoutMs: null, planHash: "h", executionMode: "confirm", status, createdAt: "2026-01-01T10:00:00Z", startedAt: null, finishedAt: null, exitCode: null });
  const lists: Record<string, unknown> = {
    background_command_list: { commands: [command("b-2", "failed"), command("b-1", "completed")], total: 2, nextOffset: null },
    agent_tasks_list: { tasks: [{ id: "t-1", conversationId: "c-1", name: "Count", readOnly: true, status: "completed", createdAt: "2026-01-01T10:00:00Z",
      updatedAt: "2026-01-01T10:00:00Z", runId: "r-1", threadId: null, result: null, error: null, cancelRequested: false }] },
    ai_schedules_list: { schedules: [{ scheduleId: "s-1", name: "Daily", enabled: true, nextRunAt: "2030-01-01T10:00:00Z" },
      { scheduleId: "s-2", name: "Weekly", enabled: false, nextRunAt: "2030-01-01T10:00:00Z" }], runs: [] },
  };
  // Each list holding one failed, one done and one running entry, the newest first; schedules have
  // no state of their own and keep their "on of total". Of the background commands 60 are listed,
  // three read so far.
  const task = (id: string, status: string) => ({ ...(lists.agent_tasks_list as { tasks: object[] }).tasks[0], id, status });
  const schedule = (scheduleId: string, enabled: boolean) => ({ scheduleId, name: scheduleId, enabled, nextRunAt: "2030-01-01T10:00:00Z" });
  const run = (runId: string, scheduleId: string, state: string, hour: number) =>
    ({ runId, scheduleId, state, scheduledAt: `2026-01-01T${hour}:00:00Z`, attempt: 1, error: null });
  const eachThree: Record<string, unknown> = {
    background_command_list: { commands: [command("b-3", "failed"), command("b-2", "completed"), command("b-1", "running")], total: 3, nextOffset: null },
    agent_tasks_list: { tasks: [task("t-3", "failed"), task("t-2", "completed"), task("t-1", "running")] },
    ai_schedules_list: {
      schedules: [schedule("s-1", true), schedule("s-2", true), schedule("s-3", false)],
      runs: [run("r-1", "s-1", "failed", 10), run("r-2", "s-2", "running", 11), run("r-3", "s-1", "succeeded", 12)],
    },
  };
  const paged: Record<string, unknown> = {
    background_command_list: { ...(eachThree.background_command_list as object), total: 60, nextOffset: 50 },
  };
  const failed = [{ jobId: "job-1", planId: "plan-1", state: "failed", createdAt: "2026-01-01T10:00:00Z" }];
  // The downloads are counted by their states, the newest one's first.
  const three = [
    { jobId: "job-3", planId: "plan-3", state: "failed", createdAt: "2026-01-01T10:00:03Z" },
    { jobId: "job-2", planId: "plan-2", state: "completed", createdAt: "2026-01-01T10:00:02Z" },
    { jobId: "job-1", planId: "plan-1", state: "downloading", createdAt: "2026-01-01T10:00:01Z" },
  ];
  it.each([
    ["no download", "en", [], {}, false, [null, null, null, null, null]],
    ["a failed download and the other sections' lists", "en", failed, lists, true, ["Failed 1", null, "Failed 1 · Completed 1", "Completed 1", "1 of 2 on"]],
    ["the same in Chinese", "zh-CN", failed, lists, true, ["失败 1", null, "失败 1 · 已完成 1", "已完成 1", "已启用 1 / 共 2"]],
    ["one failed, one done and one running", "en", three, eachThree, true, [
      "Failed 1 · Completed 1 · Downloading 1", null, "Failed 1 · Completed 1 · Running 1", "Failed 1 · Completed 1 · Running 1",
      "2 of 3 on"]],
    ["the same three in Chinese", "zh-CN", three, eachThree, true, [
      "失败 1 · 已完成 1 · 下载中 1", null, "失败 1 · 已完成 1 · 运行中 1", "失败 1 · 已完成 1 · 运行中 1", "已启用 2 / 共 3"]],
    ["background commands not read yet", "en", [], paged, false, [null, null, "Failed 1 · Completed 1 · Running 1 · 57 older", null, null]],
    ["the same in Chinese", "zh-CN", [], paged, false, [null, null, "失败 1 · 已完成 1 · 运行中 1 · 另有 57 条较早的", null, null]],
  ] as const)("keeps the panel's sections collapsed to a line of their state until used: %s", async (_, language, jobs, answers, downloadsOpen, states) => {
    const program = ledger();
    program.jobs.push(...jobs);
    const call = (async (command: string, args?: Record<string, unknown>) =>
      command in answers ? (answers as Record<string, unknown>)[command] : program.call(command, args)) as CommandCall;
    await renderTasks(call, { language });
    await settle();
    const sections = [...view.container().querySelectorAll<HTMLDetailsElement>("details.task-section")];
    if (language === "en")
      expect(sections.map((d) => [d.querySelector(".task-section-title")!.textContent, d.open])).toEqual([
        ["Downloads", downloadsOpen],
        ["More downloads (numeric raster, vector, online features, 3D Tiles)", false],
        ["Background commands", false],
        ["Agent tasks", false],
        ["Schedules", false],
      ]);
    expect(sections.map((d) => d.querySelector(".task-section-state")?.textContent ?? null)).toEqual(states);
    // The imagery planner, the road, stays open.
    const imagery = language === "en" ? "Imagery download" : "影像下载";
    expect(view.container().querySelector(`section[aria-label="${imagery}"]`)!.closest("details")).toBeNull();
  });

  it.each([
    // state, failure code, tiles counted done: resume, fetch the missing tiles, export the cached tiles, discard
    ["failed on the network before any tile", "failed", "SOURCE_NETWORK", 0, [true, false, false, true]],
    ["failed on the network with tiles cached", "failed", "SOURCE_NETWORK", 7, [true, true, true, true]],
    ["failed with a 404 before any tile", "failed", "SOURCE_NOT_FOUND", 0, [false, true, false, true]],
    ["cancelled before any tile", "cancelled", null, 0, [false, true, false, true]],
    ["cancelled with tiles cached", "cancelled", null, 3, [false, true, true, true]],
    ["partial", "partial", null, 0, [false, true, true, false]],
    ["paused", "paused", null, 2, [true, false, false, false]],
    ["completed", "completed", null, 9, [false, false, false, false]],
  ] as const)("a job %s is offered what its state and cache allow", (_, state, code, done, [resume, retryMissing, exportAvailable, discard]) => {
    const events: JobEvent[] = [
      { jobId: "j", seq: 1, occurredAt: "2026-01-01T10:00:00Z", state: "downloading", completedTiles: done, totalTiles: 9 },
      { jobId: "j", seq: 2, occurredAt: "2026-01-01T10:00:09Z", state, ...(code ? { errorCode: code } : {}) },
    ];
    expect(jobOffers({ jobId: "j", planId: "p", state, createdAt: "2026-01-01T10:00:00Z" }, events)).toEqual({ resume, retryMissing, exportAvailable, discard });
  });

  it("says why a job failed in the page's language, offering what can help: a resume where one can, a recovery plan where not, and a discard", async () => {
    for (const [language, texts] of [
      // The network's cause is the headline: it is not told twice.
      ["en", { network: "The server refused the connection.", cause: "cause:", tile: "The source returned a tile that is not a usable image." }],
      ["zh-CN", { network: "服务器拒绝了连接。", cause: "原因：", tile: "影像源返回的瓦片不是可用的影像。" }],
    ] as const) {
      const jobs = [
        { jobId: "job-net", planId: "p1", state: "failed", createdAt: "2026-01-01T10:00:01Z" },
        { jobId: "job-tile", planId: "p2", state: "failed", createdAt: "2026-01-01T10:00:00Z" },
      ];
      const events: Record<string, unknown[]> = {
        "job-net": [
          {
            jobId: "job-net",
            seq: 3,
            occurredAt: "2026-01-01T10:00:09Z",
            state: "failed",
            errorCode: "SOURCE_NETWORK",
            diagnostic: { phase: "download", error_http_status: null, network_cause: "connect" },
          },
        ],
        "job-tile": [{ jobId: "job-tile", seq: 2, occurredAt: "2026-01-01T10:00:05Z", state: "failed", errorCode: "INVALID_TILE" }],
      };
      const calls: string[] = [];
      const discarded = new Set<string>();
      const call = async <T,>(command: string, args: Record<string, unknown> = {}): Promise<T> => {
        calls.push(`${command} ${String(args.jobId ?? args.planIds ?? "")}`);
        if (command === "jobs_list") return jobs as T;
        if (command === "imagery_tasks_list")
          return jobs.map((job) => ({
            // The list holds the first plan whole; the second is known by its id alone.
            stored: job.planId === "p1" ? { planId: "p1", plan: { sourceName: "Esri 影像", spec: { bounds: [116.3, 39.9, 116.5, 40.1] }, tileGrids: [] } } : { planId: job.planId },
            recordState: discarded.has(job.planId) ? "cleaned" : "visible",
          })) as T;
        if (command === "imagery_tasks_cleanup") {
          // As the program: a plan that has a job can be cleaned, not discarded.
          const ids = args.planIds as string[];
          if (args.action !== "clean")
            return { changed: [], rejected: ids.map((planId) => ({ planId, code: "JOB_STATE_CONFLICT", message: "x" })), filesPreserved: true } as T;
          ids.forEach((id) => discarded.add(id));
          return { changed: ids, rejected: [], filesPreserved: true } as T;
        }
        if (command === "jobs_events") return (events[args.jobId as string] ?? []) as T;
        if (command === "jobs_resume") return { ...jobs[0], state: "queued" } as T;
        return (command === "plans_get" ? null : []) as T;
      };
      await renderTasks(call, { language, area: null });
      await waitFor(() => view.container().querySelectorAll(".job-failure").length === 2);
      const row = (id: string) => view.container().querySelector<HTMLElement>(`[data-job-id=${id}]`)!;
      const said = (id: string) => row(id).querySelector(".job-failure")!.textContent!;
      expect(said("job-net").startsWith(texts.network)).toBe(true);
      expect(said("job-net")).not.toContain(texts.cause);
      expect(said("job-net")).toMatch(/\(SOURCE_NETWORK\)$/);
      expect(said("job-tile")).toBe(`${texts.tile} (INVALID_TILE)`);
      // Named by the plan the list holds, its state in the page's language; a plan the program
      // no longer holds leaves the job its short id.
      expect(row("job-net").querySelector(".job-state")!.textContent).toBe("Esri 影像");
      expect(row("job-net").querySelector("[data-fact=state]")!.textContent).toBe(language === "en" ? "Imagery download · Failed" : "影像下载 · 失败");
      expect(row("job-net").querySelector("[data-fact=area]")!.textContent).toContain("116.3000, 39.9000, 116.5000, 40.1000");
      expect(row("job-tile").querySelector(".job-state")!.textContent).toBe("job-tile");
      expect(row("job-tile").querySelector("[data-fact=area]")).toBeNull();
      const resume = language === "en" ? "Resume" : "继续";
      const discard = language === "en" ? "Discard" : "放弃";
      const [missing, cached] = language === "en" ? ["Fetch the missing tiles", "Export the cached tiles only"] : ["补下缺失瓦片", "仅导出已缓存瓦片"];
      const offered = (id: string) => [...row(id).querySelectorAll(".panel-actions button")].map((b) => b.textContent).filter((label) => [resume, discard, missing, cached].includes(label!));
      // Neither job cached a tile: nothing to export, and the network failure resumes.
      expect(offered("job-net")).toEqual([resume, discard]);
      expect(offered("job-tile")).toEqual([missing, discard]);
      await act(async () => button(resume, row("job-net")).click());
      await settle();
      expect(calls).toContain("jobs_resume job-net");

      // Discarding asks first, then hides the plan from the conversation.
      await act(async () => button(discard, row("job-tile")).click());
      expect(calls.some((c) => c.startsWith("imagery_tasks_cleanup"))).toBe(false);
      await act(async () => button(language === "en" ? "Discard it" : "确认丢弃", row("job-tile")).click());
      await waitFor(() => view.container().querySelector("[data-job-id=job-tile]") === null);
      expect(calls).toContain("imagery_tasks_cleanup p2");
    }
  });

  it("plans a recovery of a job that left gaps, asks again under the same id, and approves it like any plan", async () => {
    const jobs = [
      { jobId: "job-gaps", planId: "p1", state: "partial", createdAt: "2026-01-01T10:00:01Z" },
      { jobId: "job-done", planId: "p2", state: "completed", createdAt: "2026-01-01T10:00:00Z" },
    ];
    const calls: [string, Record<string, unknown>][] = [];
    let lost = true;
    const recoveryPlan = {
      planId: "plan-r",
      plan: {
        spec: { zoomLevels: [10], outputFormats: ["geotiff"], outputDirectory: "/w/imagery-repair-20260101-100000-abcdef012345", bounds: [116.3, 39.9, 116.5, 40.1] },
        sourceName: "Loopback tiles",
        attribution: "",
        license: "",
        tileGrids: [],
        totalTiles: 9,
        decodedRgbaBytes: 1,
        requiredFreeDiskBytes: 1,
        expiresAt: "2026-01-01T11:00:00Z",
        planHash: "hash-r",
      },
    };
    const call = async <T,>(command: string, args: Record<string, unknown> = {}): Promise<T> => {
      calls.push([command, args]);
      if (command === "jobs_list") return jobs as T;
      if (command === "imagery_recovery_plan") {
        // The first answer is lost on the way; the program has made the plan all the same.
        if (lost) {
          lost = false;
          throw { code: "IPC_CLOSED", message: "connection lost" };
        }
        return { stored: recoveryPlan, originalJobId: args.jobId, mode: args.mode, permission: "confirmEach", requiresPlanConfirmation: true } as T;
      }
      if (command === "approvals_grant") return { approvalId: "approval-r" } as T;
      if (command === "jobs_start") return { jobId: "job-r", planId: "plan-r", state: "queued", createdAt: "2026-01-01T10:01:00Z" } as T;
      // The job with gaps did 3 of its 9 tiles.
      if (command === "jobs_events" && args.jobId === "job-gaps" && args.afterSeq === 0)
        return [{ jobId: "job-gaps", seq: 1, occurredAt: "2026-01-01T10:00:30Z", state: "partial", completedTiles: 3, totalTiles: 9 }] as T;
      return (command === "plans_get" || command === "jobs_for_plan" ? null : []) as T;
    };
    await renderTasks(call, { area: null });
    await waitFor(() => view.container().querySelector("[data-job-id=job-gaps]") !== null);
    const row = (id: string) => view.container().querySelector<HTMLElement>(`[data-job-id=${id}]`)!;
    const labels = (id: string) => [...row(id).querySelectorAll("button")].map((b) => b.textContent);
    expect(labels("job-gaps")).toEqual(expect.arrayContaining(["Fetch the missing tiles", "Export the cached tiles only"]));
    expect(labels("job-done")).not.toContain("Fetch the missing tiles");

    await act(async () => button("Fetch the missing tiles", row("job-gaps")).click());
    await settle();
    expect(row("job-gaps").querySelector('[role="alert"]')!.textContent).toBe("connection lost (IPC_CLOSED)");
    await act(async () => button("Fetch the missing tiles", row("job-gaps")).click());
    await waitFor(() => view.container().querySelector('[data-fact="recovery"]') !== null);
    // The press answers in the row: where the plan waits.
    expect(row("job-gaps").querySelector('[role="alert"]')).toBeNull();
    expect(row("job-gaps").querySelector('[data-fact="recovered"]')!.textContent).toBe("The recovery plan (fetch the missing tiles) waits in Imagery download: start it there.");
    const asked = calls.filter(([name]) => name === "imagery_recovery_plan").map(([, args]) => args);
    expect(asked).toHaveLength(2);
    expect(asked[1]).toEqual({ conversationId: "c-1", jobId: "job-gaps", mode: "retryMissing", executionId: asked[0].executionId });
    const approval = view.container().querySelector<HTMLElement>(".approval")!;
    expect(approval.querySelector('[data-fact="recovery"]')!.textContent).toBe("job-gaps · fetch the missing tiles");
    expect(approval.querySelector('[data-fact="directory"]')!.textContent).toBe(recoveryPlan.plan.spec.outputDirectory);

    await act(async () => button("Approve and start", approval).click());
    await settle();
    expect(calls.find(([name]) => name === "approvals_grant")![1]).toEqual({ conversationId: "c-1", planId: "plan-r", planHash: "hash-r" });
    expect(calls.find(([name]) => name === "jobs_start")![1]).toMatchObject({ planId: "plan-r", planHash: "hash-r", approvalId: "approval-r" });
    expect(view.container().querySelector(".approval")).toBeNull();

    // Another mode is another request.
    await act(async () => button("Export the cached tiles only", row("job-gaps")).click());
    await settle();
    const exported = calls.filter(([name]) => name === "imagery_recovery_plan").at(-1)![1];
    expect(exported.mode).toBe("exportAvailable");
    expect(exported.executionId).not.toBe(asked[0].executionId);
    // The plan repeats the whole job's request; what it exports is what the cache holds.
    await waitFor(() => view.container().querySelector(".approval") !== null);
    const cached = view.container().querySelector<HTMLElement>(".approval")!;
    expect(cached.querySelector('[data-fact="recovery"]')!.textContent).toBe("job-gaps · export the cached tiles only, offline");
    expect(cached.querySelector('[data-fact="tiles"]')!.textContent).toBe("3 cached (of 9; the rest stays empty)");
    expect(cached.querySelector('[data-fact="disk"]')!.textContent).toContain("(kept free for the whole area)");
  });

  it("shows a job's events newest first and only the newest of a long run", async () => {
    const many = Array.from({ length: EVENTS_SHOWN + 30 }, (_, i) => ({
      jobId: "job-long",
      seq: i + 1,
      occurredAt: "2026-01-01T10:00:00Z",
      state: "downloading",
      completedTiles: i + 1,
      totalTiles: 500,
    }));
    const call = async <T,>(command: string, args: Record<string, unknown> = {}): Promise<T> => {
      if (command === "jobs_list") return [{ jobId: "job-long", planId: "p", state: "paused", createdAt: "2026-01-01T10:00:00Z" }] as T;
      if (command === "jobs_events") return many.filter((e) => e.seq > (args.afterSeq as number)) as T;
      return (command === "plans_get" || command === "jobs_for_plan" || command === "jobs_get" ? null : []) as T;
    };
    await renderTasks(call, { area: null });
    await waitFor(() => view.container().querySelector("[data-job-id=job-long]") !== null);
    await act(async () => button("Events").click());
    const lines = [...view.container().querySelectorAll(".job-events li")].map((li) => li.textContent);
    expect(lines).toHaveLength(EVENTS_SHOWN);
    expect(lines[0]).toContain(`${EVENTS_SHOWN + 30}/500`);
    expect(lines.at(-1)).toContain("31/500");
  });

  it("lists only the jobs of this conversation's plans, whose actions answer here; unread, the list keeps what it showed and says why", async () => {
    const jobs = [
      { jobId: "job-here", planId: "p-here", state: "completed", createdAt: "2026-01-01T10:00:01Z" },
      // The same account's job of a plan another conversation holds: its folder answers PLAN_NOT_OWNED here.
      { jobId: "job-there", planId: "p-there", state: "completed", createdAt: "2026-01-01T10:00:00Z" },
    ];
    let unreadable = false;
    const call = async <T,>(command: string): Promise<T> => {
      if (command === "jobs_list") return jobs as T;
      if (command === "imagery_tasks_list") {
        if (unreadable) throw { code: "STORAGE_ERROR", message: "database is locked" };
        return [{ stored: { planId: "p-here" }, recordState: "visible", job: jobs[0] }] as T;
      }
      return (command === "plans_get" || command === "jobs_for_plan" || command === "jobs_get" ? null : []) as T;
    };
    await renderTasks(call, { area: null });
    await waitFor(() => view.container().querySelector("[data-job-id=job-here]") !== null);
    const listed = () => [...view.container().querySelectorAll<HTMLElement>("[data-job-id]")].map((row) => row.dataset.jobId);
    expect(listed()).toEqual(["job-here"]);
    unreadable = true;
    await act(async () => raise(JOB_FOCUS_EVENT, { jobId: "job-here" }));
    await settle();
    expect(listed()).toEqual(["job-here"]);
    expect(view.container().textContent).toContain("(STORAGE_ERROR)");
  });

  // [case, the cancelled job's events (of job "job-e", at these seconds past 10:00), the lines shown]
  const at = (time: string) => `2026-01-01T10:00:${time}Z`;
  const event = (seq: number, time: string, state: string, more: Record<string, unknown> = {}) => ({ jobId: "job-e", seq, occurredAt: at(time), state, ...more });
  // A snapshot of the run's diagnostic, written between two counts.
  const snapshot = (seq: number, time: string) => event(seq, time, "downloading", { diagnostic: { phase: "base_download" } });
  const count = (completedTiles: number, totalTiles: number) => ({ completedTiles, totalTiles });
  it.each([
    [
      "in the order of their times, leaving out a line that tells nothing new",
      [
        event(1, "00", "downloading", count(0, 9)),
        event(2, "06", "cancelled"),
        // Written after the cancel, of a moment before it.
        event(3, "05", "downloading", count(3, 9)),
        event(4, "07", "cancelled"),
        event(5, "08", "cancelled"),
      ],
      ["10:00:06 Cancelled", "10:00:05 Downloading · 3/9", "10:00:00 Downloading · 0/9"],
    ],
    [
      "with the last count at its own time (the count still pending written as the run ends), and a line of the state alone only where the state begins",
      [
        event(1, "00", "queued"),
        event(2, "01", "downloading"),
        snapshot(3, "01"),
        event(4, "02", "downloading", count(16, 643)),
        snapshot(5, "03"),
        event(6, "04", "downloading", count(32, 643)),
        snapshot(7, "05"),
        event(8, "06", "downloading", count(40, 643)),
        event(9, "06", "cancelled"),
      ],
      ["10:00:06 Cancelled", "10:00:06 Downloading · 40/643", "10:00:04 Downloading · 32/643", "10:00:02 Downloading · 16/643", "10:00:01 Downloading", "10:00:00 Queued"],
    ],
  ])("lists a cancelled job's events %s", async (_, events, shown) => {
    const call = async <T,>(command: string, args: Record<string, unknown> = {}): Promise<T> => {
      if (command === "jobs_list") return [{ jobId: "job-e", planId: "p", state: "cancelled", createdAt: at("00") }] as T;
      if (command === "jobs_events") return events.filter((e) => e.seq > (args.afterSeq as number)) as T;
      return (command === "plans_get" || command === "jobs_for_plan" || command === "jobs_get" ? null : []) as T;
    };
    await renderTasks(call, { area: null });
    await waitFor(() => view.container().querySelector("[data-job-id=job-e]") !== null);
    await act(async () => button("Events").click());
    expect([...view.container().querySelectorAll(".job-events li")].map((li) => li.textContent)).toEqual(shown);
  });

  it("lets a running job's rate fall while no tile arrives, and shows none once none came for half a minute", async () => {
    vi.useFakeTimers({ toFake: ["Date", "setInterval", "clearInterval", "setTimeout", "clearTimeout"] });
    try {
      const start = Date.parse("2026-01-01T10:00:00Z");
      vi.setSystemTime(start + 40);
      // 40 tiles in 32 ms, then nothing more.
      const events = [
        { jobId: "job-r", seq: 1, occurredAt: "2026-01-01T10:00:00.000Z", state: "downloading", completedTiles: 0, totalTiles: 643 },
        { jobId: "job-r", seq: 2, occurredAt: "2026-01-01T10:00:00.032Z", state: "downloading", completedTiles: 40, totalTiles: 643 },
      ];
      const call = async <T,>(command: string, args: Record<string, unknown> = {}): Promise<T> => {
        if (command === "jobs_list") return [{ jobId: "job-r", planId: "p", state: "downloading", createdAt: "2026-01-01T10:00:00Z" }] as T;
        if (command === "jobs_events") return events.filter((e) => e.seq > (args.afterSeq as number)) as T;
        return (command === "plans_get" || command === "jobs_for_plan" || command === "jobs_get" ? null : []) as T;
      };
      await renderTasks(call, { area: null });
      await settle();
      const progress = () => view.container().querySelector("[data-job-id=job-r] .job-progress small")?.textContent;
      expect(progress()).toBe("40 / 643 · 1000.0 tiles/s");
      // Read again as the list polls: 40 tiles over the 4 s since the first count.
      await act(async () => vi.advanceTimersByTimeAsync(4_000 - 40));
      expect(progress()).toBe("40 / 643 · 10.0 tiles/s");
      await act(async () => vi.advanceTimersByTimeAsync(30_000));
      expect(progress()).toBe("40 / 643");
    } finally {
      vi.useRealTimers();
    }
  });

  it("marks a job the program still runs past its state, and shows a job's stored record with its details", async () => {
    const listed = [
      { jobId: "job-run", planId: "p1", state: "downloading", createdAt: "2026-01-01T10:00:01Z" },
      { jobId: "job-idle", planId: "p2", state: "paused", createdAt: "2026-01-01T10:00:00Z" },
      { jobId: "job-pausing", planId: "p3", state: "paused", createdAt: "2026-01-01T09:59:59Z" },
    ];
    const calls: string[][] = [];
    const call = async <T,>(command: string, args: Record<string, unknown> = {}): Promise<T> => {
      calls.push([command, String(args.jobId ?? "")]);
      if (command === "jobs_list") return listed as T;
      if (command === "jobs_active") return ["job-run", "job-pausing"] as T;
      if (command === "jobs_get") {
        if (args.jobId === "job-idle") return null as T;
        return { ...listed[0], state: "verifying", version: 14, approvalId: "a", planHash: "h", idempotencyKey: "k" } as T;
      }
      return (command === "plans_get" || command === "jobs_for_plan" ? null : []) as T;
    };
    await renderTasks(call, { area: null });
    await waitFor(() => view.container().querySelector("[data-job-id=job-idle]") !== null);
    const row = (id: string) => view.container().querySelector<HTMLElement>(`[data-job-id=${id}]`)!;
    // A downloading job says it once, by its state.
    expect(row("job-run").querySelector("[data-fact=state]")!.textContent).toBe("Imagery download · Downloading");
    expect(row("job-run").querySelector(".job-running")).toBeNull();
    expect(row("job-idle").querySelector(".job-running")).toBeNull();
    expect(row("job-pausing").querySelector(".job-running")!.textContent).toBe("Running now");

    await act(async () => button("Events", row("job-run")).click());
    await settle();
    expect(calls).toContainEqual(["jobs_get", "job-run"]);
    expect(row("job-run").querySelector('[data-fact="record"]')!.textContent).toBe("Record: Verifying · created 2026-01-01 10:00:01");
    await act(async () => button("Events", row("job-idle")).click());
    await settle();
    expect(row("job-idle").querySelector('[data-fact="record"]')!.textContent).toBe("The job records no longer hold this job.");
  });
});

describe("imagery road: a source that fails", () => {
  const sources = [{ host: "tiles.dlfail.invalid" }];
  const attempt = (n: number, retry: boolean) => ({
    source: 0, host: "tiles.dlfail.invalid", error_code: "SOURCE_NETWORK", cause: "dns", attempt: n, attempts: 6,
    ...(retry ? { retry_at: `2026-01-01T10:00:${String(10 + n).padStart(2, "0")}Z` } : {}),
  });
  const event = (seq: number, state: string, extra: Record<string, unknown> = {}) => ({
    jobId: "job-dns", seq, occurredAt: `2026-01-01T10:00:${String(seq).padStart(2, "0")}Z`, state, ...extra,
  });

  it.each([
      ["en", { retry: "Try 2 of 6 failed: host not resolved at tiles.dlfail.invalid · next try at 10:00:12; Cancel stops it",
        line: "Try 1 of 6 failed: host not resolved at tiles.dlfail.invalid", cancel: "Cancel", events: "Events", record: /^Record: Cancelled ·/ }],
      ["zh-CN", { retry: "第 2/6 次请求失败：tiles.dlfail.invalid 域名无法解析 · 10:00:12 重试，可点“取消”停止",
        line: "第 1/6 次请求失败：tiles.dlfail.invalid 域名无法解析", cancel: "取消", events: "事件", record: /^记录：已取消 ·/ }],
  ] as const)("shows each failed try with its cause, host and next try, and after Cancel a record that is not downloading (%s)", async (language, texts) => {
      let state = "downloading";
      const events = [
        event(1, "queued"),
        event(2, "downloading"),
        event(3, "downloading", { diagnostic: { phase: "base_download", sources, last_attempt: attempt(1, true) } }),
        event(4, "downloading", { diagnostic: { phase: "base_download", sources, last_attempt: attempt(2, true) } }),
      ];
      const calls: string[] = [];
      const call = async <T,>(command: string, args: Record<string, unknown> = {}): Promise<T> => {
        calls.push(command);
        if (command === "jobs_list") return [{ jobId: "job-dns", planId: "p", state, createdAt: "2026-01-01T10:00:00Z" }] as T;
        if (command === "jobs_active") return (state === "downloading" ? ["job-dns"] : []) as T;
        if (command === "jobs_events") return events.filter((e) => e.seq > (args.afterSeq as number)) as T;
        if (command === "jobs_get")
          return { jobId: "job-dns", planId: "p", state, createdAt: "2026-01-01T10:00:00Z", version: events.length } as T;
        if (command === "jobs_cancel") {
          // As the program: the run stops at its next checkpoint and records the end.
          state = "cancelled";
          events.push(event(5, "cancelled", { errorCode: "CANCELLED", diagnostic: { phase: "base_download", sources, last_attempt: attempt(2, true) } }));
          return null as T;
        }
        return (command === "plans_get" || command === "jobs_for_plan" ? null : []) as T;
      };
      await renderTasks(call, { language, area: null });
      await waitFor(() => view.container().querySelector("[data-job-id=job-dns] [data-fact=attempt]") !== null);
      const row = () => view.container().querySelector<HTMLElement>("[data-job-id=job-dns]")!;
      expect(row().querySelector("[data-fact=attempt]")!.textContent).toBe(texts.retry);
      await act(async () => button(texts.events, row()).click());
      await settle();
      const lines = [...row().querySelectorAll(".job-events li")].map((li) => li.textContent);
      expect(lines[1]).toContain(texts.line);
      expect(row().querySelector("[data-fact=record]")!.textContent).toContain(language === "en" ? "Downloading" : "下载中");

      await act(async () => button(texts.cancel, row()).click());
      await settle();
      expect(calls).toContain("jobs_cancel");
      expect(row().dataset.state).toBe("cancelled");
      expect(row().querySelector("[data-fact=attempt]")).toBeNull();
      // The record open since before the cancel is read again: it tells the job's end.
      await waitFor(() => texts.record.test(row().querySelector("[data-fact=record]")!.textContent ?? ""));
      expect(row().querySelector("[data-fact=record]")!.textContent).toMatch(texts.record);
  });

  // The record names each source by its host label; the address named is the one the plan's
  // source asks (host and port), where the label is that host's.
  it.each([
    [
      "a host that never resolved",
      "SOURCE_NETWORK",
      { phase: "base_download", network_cause: "dns", sources, last_attempt: attempt(6, false), tiles_tried: 4 },
      ["https://tiles.dlfail.invalid/{z}/{x}/{y}.png"],
      "The host name does not resolve. · host: tiles.dlfail.invalid · 6 of 6 tries · tiles tried: 4 · phase: downloading (SOURCE_NETWORK)",
      "域名无法解析。 · 主机：tiles.dlfail.invalid · 已尝试 6/6 次 · 已请求瓦片：4 · 阶段：下载 (SOURCE_NETWORK)",
    ],
    [
      "a server answering 404 for every tile",
      "SOURCE_UNAVAILABLE",
      { phase: "base_download", error_http_status: 404, sources: [{ host: "loopback" }], tiles_tried: 16,
        last_attempt: { source: 0, host: "loopback", error_code: "SOURCE_TILE_MISSING", http_status: 404, attempt: 1, attempts: 6 } },
      ["http://127.0.0.1:18766/{z}/{x}/{y}.png"],
      "The source is not available. · HTTP 404 · host: 127.0.0.1:18766 · tiles tried: 16 · phase: downloading (SOURCE_UNAVAILABLE)",
      "影像源不可用。 · HTTP 404 · 主机：127.0.0.1:18766 · 已请求瓦片：16 · 阶段：下载 (SOURCE_UNAVAILABLE)",
    ],
    [
      "a failure whose plan's source is not at hand, naming its host's label",
      "SOURCE_UNAVAILABLE",
      { phase: "base_download", error_http_status: 404, sources: [{ host: "loopback" }],
        last_attempt: { source: 0, host: "loopback", error_code: "SOURCE_TILE_MISSING", http_status: 404, attempt: 1, attempts: 6 } },
      [],
      "The source is not available. · HTTP 404 · host: loopback · phase: downloading (SOURCE_UNAVAILABLE)",
      "影像源不可用。 · HTTP 404 · 主机：loopback · 阶段：下载 (SOURCE_UNAVAILABLE)",
    ],
    [
      "a network failure whose cause the run did not know",
      "SOURCE_NETWORK",
      { phase: "base_download", sources: [{ host: "tiles.example.com" }] },
      ["https://Tiles.Example.com:8443/{z}/{x}/{y}.png"],
      "The network failed while reaching the source. · host: tiles.example.com:8443 · phase: downloading (SOURCE_NETWORK)",
      "连接影像源时网络中断。 · 主机：tiles.example.com:8443 · 阶段：下载 (SOURCE_NETWORK)",
    ],
    [
      "an overlay that refused, after the base source",
      "SOURCE_UNAVAILABLE",
      { phase: "overlay_download", error_http_status: 403, failed_source: 1, sources: [{ host: "base.example.com" }, { host: "private" }] },
      ["https://base.example.com/{z}/{x}/{y}.png", "http://192.168.1.20:9001/labels/{z}/{x}/{y}.png"],
      "The source is not available. · HTTP 403 · host: 192.168.1.20:9001 · phase: downloading the overlay (SOURCE_UNAVAILABLE)",
      "影像源不可用。 · HTTP 403 · 主机：192.168.1.20:9001 · 阶段：下载叠加图层 (SOURCE_UNAVAILABLE)",
    ],
    [
      // A subdomain each request fills in, or a redirect to another host: the host that answered.
      "a template whose host each request fills in",
      "SOURCE_UNAVAILABLE",
      { phase: "base_download", error_http_status: 404, sources: [{ host: "b.tile.example.org" }] },
      ["https://{s}.tile.example.org/{z}/{x}/{y}.png"],
      "The source is not available. · HTTP 404 · host: b.tile.example.org · phase: downloading (SOURCE_UNAVAILABLE)",
      "影像源不可用。 · HTTP 404 · 主机：b.tile.example.org · 阶段：下载 (SOURCE_UNAVAILABLE)",
    ],
    [
      "a source redirected to another host",
      "SOURCE_UNAVAILABLE",
      { phase: "base_download", error_http_status: 404, sources: [{ host: "cdn.example.net" }] },
      ["https://tiles.example.com/{z}/{x}/{y}.png"],
      "The source is not available. · HTTP 404 · host: cdn.example.net · phase: downloading (SOURCE_UNAVAILABLE)",
      "影像源不可用。 · HTTP 404 · 主机：cdn.example.net · 阶段：下载 (SOURCE_UNAVAILABLE)",
    ],
  ] as const)("names what failed for %s: the status or cause, the host, the tries and the tiles", (_, code, diagnostic, asked, en, zh) => {
    expect(diagnosticText(code, diagnostic, "en", asked)).toBe(en);
    expect(diagnosticText(code, diagnostic, "zh-CN", asked)).toBe(zh);
  });

  it.each(["en", "zh-CN"] as const)("names the address the plan's saved source asks in a failed job's row and its tries (%s)", async (language) => {
    const failedTry = { source: 0, host: "loopback", error_code: "SOURCE_TILE_MISSING", http_status: 404, attempt: 1, attempts: 6 };
    const events = [
      event(1, "downloading", { diagnostic: { phase: "base_download", sources: [{ host: "loopback" }], last_attempt: { ...failedTry, retry_at: "2026-01-01T10:00:05Z" } } }),
      event(2, "failed", { errorCode: "SOURCE_UNAVAILABLE", diagnostic: { phase: "base_download", error_http_status: 404, sources: [{ host: "loopback" }], last_attempt: failedTry } }),
    ];
    const call = async <T,>(command: string, args: Record<string, unknown> = {}): Promise<T> => {
      if (command === "jobs_list") return [{ jobId: "job-dns", planId: "p-404", state: "failed", createdAt: "2026-01-01T10:00:00Z" }] as T;
      if (command === "jobs_events") return events.filter((e) => e.seq > (args.afterSeq as number)) as T;
      if (command === "imagery_tasks_list")
        return [{ stored: { planId: "p-404", plan: { sourceName: "Refusing tiles", spec: { sourceId: "refusing", bounds: [116.3, 39.9, 116.5, 40.1] }, tileGrids: [] } }, recordState: "visible" }] as T;
      if (command === "sources_list")
        return [
          { descriptor: { id: "osm" }, endpoint: { urlTemplate: "https://tile.openstreetmap.org/{z}/{x}/{y}.png" } },
          { descriptor: { id: "refusing" }, endpoint: { urlTemplate: "http://127.0.0.1:18766/{z}/{x}/{y}.png" } },
        ] as T;
      if (command === "jobs_get") return { jobId: "job-dns", planId: "p-404", state: "failed", createdAt: "2026-01-01T10:00:00Z" } as T;
      return (command === "plans_get" || command === "jobs_for_plan" ? null : []) as T;
    };
    await renderTasks(call, { language, area: null });
    const row = () => view.container().querySelector<HTMLElement>("[data-job-id=job-dns]");
    const host = language === "en" ? "host: 127.0.0.1:18766" : "主机：127.0.0.1:18766";
    await waitFor(() => (row()?.querySelector(".job-failure")?.textContent ?? "").includes(host));
    expect(row()!.querySelector(".job-failure")!.textContent).not.toContain("loopback");
    await act(async () => button(language === "en" ? "Events" : "事件", row()!).click());
    await settle();
    const tried = [...row()!.querySelectorAll(".job-events li")].map((li) => li.textContent ?? "");
    expect(tried.some((line) => line.includes("127.0.0.1:18766") && !line.includes("loopback")), tried.join("\n")).toBe(true);
  });

  // An event's line in the job's details, after its time and state.
  it.each([
    ["the failure, in words beside its code", event(9, "failed", { errorCode: "SOURCE_NETWORK", diagnostic: { network_cause: "dns", sources, last_attempt: attempt(6, false) } }),
      " · The host name does not resolve. (SOURCE_NETWORK)", " · 域名无法解析。 (SOURCE_NETWORK)"],
    ["a cancel the state tells", event(9, "cancelled", { errorCode: "CANCELLED" }), "", ""],
    ["an output stage", event(9, "processing", { processingStage: "reprojecting" }), " · reprojecting", " · 重投影"],
    ["a failed try while it retries", event(9, "downloading", { diagnostic: { sources, last_attempt: attempt(2, true) } }),
      " · Try 2 of 6 failed: host not resolved at tiles.dlfail.invalid", " · 第 2/6 次请求失败：tiles.dlfail.invalid 域名无法解析"],
  ] as const)("words an event's line: %s", (_, shown, en, zh) => {
    expect(eventText(shown as JobEvent, "en")).toBe(en);
    expect(eventText(shown as JobEvent, "zh-CN")).toBe(zh);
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
    [["mbtiles"], false],
    [["tiles", "gpkg"], false],
    [["mbtiles", "geotiff"], true],
    [["jpeg"], true],
  ] as const)("with the outputs %j the shape is sent as the boundary: %s", (outputFormats, clipped) => {
    const area = rectangleArea(10, 20, 11, 21);
    const spec = buildTaskSpec({ sourceId: "s", minZoom: 3, maxZoom: 3, outputFormats: [...outputFormats], targetCrs: "", outputDirectory: "/o" }, area);
    expect(spec.boundary !== undefined).toBe(clipped);
    expect(spec.bounds).toEqual(area.bounds);
  });

  it.each([
    [[], null],
    [[{ completedTiles: 2, totalTiles: 10 }, { processingStage: "assemble" }], { completed: 2, total: 10 }],
    [[{ completedTiles: 0, totalTiles: 0 }], null],
    // After a resume the run counts again from its first tile.
    [[{ completedTiles: 7, totalTiles: 10 }, { state: "paused" }, { completedTiles: 1, totalTiles: 10 }], { completed: 7, total: 10 }],
    [[{ completedTiles: 7, totalTiles: 10 }, { completedTiles: 9, totalTiles: 10 }], { completed: 9, total: 10 }],
  ])("progress of %j is %j", (events, expected) => {
    const full = events.map((e, i) => ({ jobId: "j", seq: i + 1, occurredAt: "", state: "downloading", ...e }) as JobEvent);
    expect(jobProgress(full)).toEqual(expected);
  });

  it.each([
    ["the whole world at levels 0 to 2", [-180, -85, 180, 85], [0, 1, 2], 21],
    ["a small area within one tile", [116.30, 39.92, 116.31, 39.93], [10], 1],
    ["a small area across a tile edge", [-0.01, 10, 0.01, 10.01], [4], 2],
  ] as const)("estimates %s", (_, bounds, levels, tiles) => {
    const estimate = planEstimate([...bounds] as [number, number, number, number], [...levels]);
    expect(estimate).toEqual({ tiles, decodedBytes: tiles * 256 * 256 * 4, diskBytes: diskBudget(tiles, 256, 1) });
  });

  // The figures the program's own planning tests pin for its disk budget, and the plans the
  // form estimates with the source's tile size, the outputs chosen and a reprojection.
  it.each([
    ["one 256-pixel tile, one output", () => diskBudget(1, 256, 1), 4 * 262144 + 32768 + 16777216],
    ["ten 512-pixel tiles, three outputs and a pyramid", () => diskBudget(10, 512, 3, true), 6 * 10 * 512 * 512 * 4 + 10 * 32768 + 16777216],
    ["no tiles", () => diskBudget(0, 256, 0), 16777216],
    ["a 512-pixel source's tile as GeoTIFF", () => planEstimate([116.3, 39.92, 116.31, 39.93], [10], { tileSize: 512 }).diskBytes,
      4 * 512 * 512 * 4 + 32768 + 16777216],
    ["two outputs reprojected to EPSG:4326", () =>
      planEstimate([116.3, 39.92, 116.31, 39.93], [10], { outputFormats: ["geotiff", "png"], targetCrs: " EPSG:4326 " }).diskBytes,
      12 * 256 * 256 * 4 + 32768 + 16777216],
    ["an output in the map's own CRS, named twice", () =>
      planEstimate([116.3, 39.92, 116.31, 39.93], [10], { outputFormats: ["png", "png"], targetCrs: "EPSG:3857" }).diskBytes,
      4 * 256 * 256 * 4 + 32768 + 16777216],
  ] as const)("the disk budget of %s", (_, figure, bytes) => {
    expect(figure()).toBe(bytes);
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

describe("imagery planner: full access, a plan's own job, lost answers and partitions", () => {
  // The ledger with the workspace's permission and the commands of a test put in front.
  function planner(permission: string, extra: Record<string, (args: Record<string, unknown>) => unknown> = {}) {
    const program = ledger();
    const call = (async (command: string, args: Record<string, unknown> = {}) => {
      if (command === "workspace_get") return { directory: "/w", permission, outputCrs: null };
      if (command in extra) {
        program.calls.push([command, args]);
        return extra[command](args);
      }
      return program.call(command, args);
    }) as CommandCall;
    return { program, call };
  }
  const part = (planId: string, totalTiles: number) => ({
    planId,
    plan: {
      spec: { zoomLevels: [14], outputFormats: ["geotiff"], outputDirectory: `/w/imagery-abc-${planId}`, bounds: [0, 0, 1, 1] },
      sourceName: "Loopback tiles",
      attribution: "",
      license: "",
      tileGrids: [],
      totalTiles,
      decodedRgbaBytes: 1,
      requiredFreeDiskBytes: 1,
      expiresAt: "2026-01-01T11:00:00Z",
      planHash: `hash-${planId}`,
    },
  });

  it("starts a plan of a full-access workspace through the program's own approval", async () => {
    const { program, call } = planner("fullAccess", {
      jobs_start_auto: () => ({ jobId: "job-auto", planId: "plan-1", state: "queued", createdAt: "2026-01-01T10:00:00Z" }),
    });
    await renderTasks(call);
    await settle();
    await act(async () => button("Plan the download").click());
    await settle();
    const approval = view.container().querySelector<HTMLElement>(".approval")!;
    expect(approval.textContent).toContain("The workspace has full access: the program approves the plan when it starts.");
    await act(async () => button("Start", approval).click());
    await settle();
    const started = program.calls.find(([c]) => c === "jobs_start_auto")![1];
    expect(started).toEqual({ planId: "plan-1", conversationId: "c-1", idempotencyKey: expect.any(String) });
    expect(program.calls.some(([c]) => c === "approvals_grant" || c === "jobs_start")).toBe(false);
    expect(view.container().querySelector(".approval")).toBeNull();
  });

  it("offers a plan's existing job instead of starting it again, and shows a refused auto start", async () => {
    let job: unknown = null;
    const { program, call } = planner("fullAccess", {
      jobs_for_plan: () => job,
      jobs_start_auto: () => {
        throw { code: "SOURCE_UNAUTHORIZED", message: "图源已移除，请重新配置图源" };
      },
    });
    await renderTasks(call);
    await settle();
    await act(async () => button("Plan the download").click());
    await settle();
    await act(async () => button("Start", view.container().querySelector<HTMLElement>(".approval")!).click());
    await settle();
    expect(view.container().querySelector(".approval [role=alert]")!.textContent).toMatch(/\(SOURCE_UNAUTHORIZED\)$/);

    job = { jobId: "job-0123456789", planId: "plan-1", state: "downloading", createdAt: "2026-01-01T10:00:00Z" };
    await act(async () => button("Discard").click());
    await act(async () => button("Plan the download").click());
    await settle();
    expect(program.calls.filter(([c]) => c === "jobs_for_plan").at(-1)![1]).toEqual({ planId: "plan-1" });
    const approval = view.container().querySelector<HTMLElement>(".approval")!;
    expect(approval.querySelector(".plan-job")!.textContent).toBe("This plan already has job job-0123; see the jobs list.");
    expect([...approval.querySelectorAll("button")].map((b) => b.textContent)).not.toContain("Start");
  });

  it("finds the plan of a lost answer under the same tool execution, and asks nothing after a refusal", async () => {
    let answer: "lost" | "refused" = "lost";
    const { program, call } = planner("confirmEach", {
      plans_create: () => {
        throw answer === "lost" ? "connection closed" : { code: "SOURCE_UNAUTHORIZED", message: "请先配置图源" };
      },
      plans_for_tool_execution: () => part("plan-lost", 7),
    });
    await renderTasks(call);
    await settle();
    await act(async () => button("Plan the download").click());
    await settle();
    const [, created] = program.calls.find(([c]) => c === "plans_create")!;
    expect(program.calls.find(([c]) => c === "plans_for_tool_execution")![1]).toEqual({ toolExecutionId: created.toolExecutionId });
    expect(view.container().querySelector('.approval [data-fact="tiles"]')!.textContent).toBe("7");

    await act(async () => button("Discard").click());
    answer = "refused";
    await act(async () => button("Plan the download").click());
    await settle();
    expect(program.calls.filter(([c]) => c === "plans_for_tool_execution")).toHaveLength(1);
    expect(view.container().querySelector("[role=alert]")!.textContent).toMatch(/\(SOURCE_UNAUTHORIZED\)$/);
    // A new request goes under a new tool execution.
    const ids = program.calls.filter(([c]) => c === "plans_create").map(([, a]) => a.toolExecutionId);
    expect(new Set(ids).size).toBe(2);
  });

  it("plans the area in parts, tells the disk needs, and reviews one part for approval", async () => {
    const { program, call } = planner("confirmEach", {
      plans_partition_create: () => ({
        plans: [part("part-1", 40_000), part("part-2", 12_000)],
        partition: {
          totalTiles: 52_000,
          partCount: 2,
          requiredFreeDiskBytes: 2 * 1024 ** 3,
          availableDiskBytes: 1024 ** 3,
          canStoreAllParts: false,
          next: "整体空间预检预算超过当前可用容量。",
        },
      }),
    });
    await renderTasks(call);
    await settle();
    await act(async () => button("Plan in parts").click());
    await settle();
    expect(program.calls.find(([c]) => c === "plans_partition_create")![1]).toMatchObject({ conversationId: "c-1", spec: { sourceId: "loopback" }, toolExecutionId: expect.any(String) });
    const parts = view.container().querySelector<HTMLElement>(".plan-partition")!;
    expect(parts.querySelector('[data-fact="partition"]')!.textContent).toBe("2 parts, 52,000 tiles; 2.0 GiB of disk needed, 1.0 GiB free");
    expect(parts.querySelector(".panel-error")!.textContent).toBe("整体空间预检预算超过当前可用容量。");
    await act(async () => button("Part 2 (12,000 tiles)", parts).click());
    await settle();
    expect(view.container().querySelector('.approval [data-fact="directory"]')!.textContent).toBe("/w/imagery-abc-part-2");
    expect(program.calls.filter(([c]) => c === "jobs_for_plan").at(-1)![1]).toEqual({ planId: "part-2" });
  });
});
