// Data-download tasks in the tasks panel, over a stand-in that runs a task when started.
import { act } from "react";
import { expect, it } from "vitest";
import { type DataSpec, type DataTask, DataDownloadsPanel, estimateText, progressText } from "../src/tasks/DataDownloadsPanel";
import { DATA_PREVIEW_EVENT, type DataPreviewRequest } from "../src/map/raster";
import { useContainer, waitFor } from "./render";

const view = useContainer();

it("approves and starts a planned task, follows it, then inspects and discards it", { timeout: 30_000 }, async () => {
  const calls: [string, Record<string, unknown>][] = [];
  const task: DataTask = {
    id: "dl-1",
    kind: "raster",
    title: "DEM tiles",
    status: "pending",
    planHash: "ph-1",
    outputDir: "/w/dl-1",
    progress: { phase: "pending", completed: 0, total: 4, bytes: 0 },
  };
  let reads = 0;
  const call = async <T,>(command: string, args: Record<string, unknown> = {}): Promise<T> => {
    calls.push([command, args]);
    switch (command) {
      case "data_download_list":
        // The task moves on each read once started.
        if (task.status === "downloading" && ++reads >= 2) {
          task.status = "completed";
          task.progress = { phase: "done", completed: 4, total: 4, bytes: 1024 };
        }
        return (task.status === "discarded" ? [] : [{ ...task }]) as T;
      case "data_download_start":
        task.status = "downloading";
        task.progress = { phase: "download", completed: 1, total: 4, bytes: 256 };
        return { ...task } as T;
      case "data_download_inspect":
        return { files: 1, bytes: 1024 } as T;
      case "data_download_discard":
        task.status = "discarded";
        return null as T;
      default:
        throw new Error(command);
    }
  };
  await act(async () => view.root().render(<DataDownloadsPanel language="en" call={call} conversationId="c-1" />));
  const row = () => view.container().querySelector<HTMLElement>("[data-task-id=dl-1]");
  await waitFor(() => row() !== null);
  const click = async (text: string) => {
    const found = [...row()!.querySelectorAll("button")].find((b) => b.textContent === text)!;
    await act(async () => found.click());
  };
  await click("Approve and start");
  expect(calls).toContainEqual(["data_download_start", { conversationId: "c-1", taskId: "dl-1", planHash: "ph-1", expectedStatus: "pending", confirmed: true }]);
  await waitFor(() => row()!.dataset.state === "completed");
  await click("Inspect");
  await waitFor(() => row()!.querySelector("pre") !== null);
  expect(JSON.parse(row()!.querySelector("pre")!.textContent!)).toEqual({ files: 1, bytes: 1024 });
  // Discarding asks first; keeping leaves the task alone.
  await click("Discard");
  await click("Keep");
  expect(calls.some(([c]) => c === "data_download_discard")).toBe(false);
  await click("Discard");
  await click("Discard it");
  await waitFor(() => row() === null);
});

// A raster task of one tile that waits for its start.
const pendingDem = (n: string): DataTask => ({
  id: `dl-${n}`,
  kind: "raster",
  title: "DEM",
  status: "pending",
  planHash: `ph-${n}`,
  outputDir: `/w/dl-${n}`,
  progress: { phase: "pending", completed: 0, total: 1, bytes: 0 },
});

// Declined on its card while the panel still showed it waiting: the start names the status the
// user saw, the program refuses it, and the row reads the task as it is now.
it("refuses an approval of a task declined meanwhile and shows the task as it is now", async () => {
  const task = pendingDem("3");
  const call = async <T,>(command: string, args: Record<string, unknown> = {}): Promise<T> => {
    if (command === "data_download_list") return [{ ...task }] as T;
    if (command === "data_download_start") {
      if (args.expectedStatus !== task.status) throw { code: "DATA_TASK_STATE", message: "任务已不在等待确认，请查看它现在的状态" };
      throw new Error("started a declined task");
    }
    throw new Error(command);
  };
  await act(async () => view.root().render(<DataDownloadsPanel language="en" call={call} conversationId="c-1" />));
  const row = () => view.container().querySelector<HTMLElement>("[data-task-id=dl-3]");
  await waitFor(() => row() !== null);
  task.status = "cancelled";
  await act(async () => [...row()!.querySelectorAll("button")].find((b) => b.textContent === "Approve and start")!.click());
  expect(view.container().querySelector("[role=alert]")!.textContent).toBe("The task no longer waits for confirmation; see the state it has now. (DATA_TASK_STATE)");
  expect(row()!.dataset.state).toBe("cancelled");
});

// A workspace of full access starts a pending task without a confirmation; the program's refusal
// (its permission changed meanwhile) is shown.
it("starts a task of a full-access workspace through the automatic start, and shows its refusal", async () => {
  const calls: [string, Record<string, unknown>][] = [];
  let refuse = true;
  const task = pendingDem("2");
  const call = async <T,>(command: string, args: Record<string, unknown> = {}): Promise<T> => {
    calls.push([command, args]);
    if (command === "workspace_get") return { directory: "/w", permission: "fullAccess", outputCrs: null } as T;
    if (command === "data_download_list") return [{ ...task }] as T;
    if (command === "data_download_start_auto") {
      if (refuse) throw { code: "APPROVAL_REQUIRED", message: "当前工作区要求逐次确认下载计划" };
      task.status = "completed";
      return { ...task } as T;
    }
    throw new Error(command);
  };
  await act(async () => view.root().render(<DataDownloadsPanel language="en" call={call} conversationId="c-1" />));
  const row = () => view.container().querySelector<HTMLElement>("[data-task-id=dl-2]");
  await waitFor(() => row() !== null && [...row()!.querySelectorAll("button")].some((b) => b.textContent === "Start"));
  const start = () => act(async () => [...row()!.querySelectorAll("button")].find((b) => b.textContent === "Start")!.click());
  await start();
  expect(calls).toContainEqual(["data_download_start_auto", { conversationId: "c-1", taskId: "dl-2", planHash: "ph-2", expectedStatus: "pending" }]);
  expect(view.container().querySelector("[role=alert]")!.textContent).toMatch(/\(APPROVAL_REQUIRED\)$/);
  refuse = false;
  await start();
  await waitFor(() => row()!.dataset.state === "completed");
  expect(calls.some(([c]) => c === "data_download_start")).toBe(false);
});

// A task row keeps the program's text when the page has no words for it; the page leads it in
// its own language.
it.each([
  ["failed", "en", "Vector request failed: HTTP 404", "The download failed: Vector request failed: HTTP 404"],
  ["failed", "zh-CN", "Vector request failed: HTTP 404", "下载失败：Vector request failed: HTTP 404"],
  // A program text the page knows, as the online and raster runs fail with it, reads in the
  // page's words; a status the online read was answered with is kept.
  ["failed", "en", "WFS 服务拒绝查询，请检查图层、条件或认证", "The download failed: The WFS service refused the query; check the layer, the filter or the authentication."],
  ["failed", "en", "在线数据返回 HTTP 404", "The download failed: The online data service answered HTTP 404; check the address, the layer and the authentication."],
  ["failed", "zh-CN", "在线数据返回 HTTP 404", "下载失败：在线数据返回 HTTP 404，请核对地址、图层和认证"],
  ["failed", "en", "在线数据返回 HTTP 429", "The download failed: The online data service cannot answer now (HTTP 429); try again later."],
  ["failed", "zh-CN", "在线数据返回 HTTP 503", "下载失败：在线数据服务暂时无法响应（HTTP 503），请稍后重试"],
  ["failed", "en", "在线数据读取中断", "The download failed: Reading the online data was cut off."],
  ["failed", "en", "图源域名无法解析", "The download failed: The source's host name could not be resolved."],
  ["failed", "en", "原始栅格服务暂不可访问，请检查服务和网络后继续", "The download failed: The raster service cannot be reached now; check the service and network, then continue."],
  ["failed", "en", "RASTER_EXPORT_INVALID：提供方未返回原始 TIFF；请核对数值函数、数据项和授权", "The download failed: The provider did not send a raw TIFF; check the numeric function, the item and the authorisation. (RASTER_EXPORT_INVALID)"],
  // A cancelled task says so in the page's words, whatever text its run ended with.
  ["cancelled", "en", "已取消", "The download was cancelled; it can be started again"],
  ["cancelled", "zh-CN", "Vector download cancelled", "下载已取消，可重新开始"],
  ["interrupted", "en", "应用已关闭，任务可重新启动", "The app was closed; the task can be started again"],
  ["interrupted", "zh-CN", "应用已关闭，任务可重新启动", "应用已关闭，任务可重新启动"],
  // A failure whose run recorded its code reads the page's text for it, not the program's.
  ["failed", "zh-CN", "Vector request failed: 4 of 4 tiles failed", "数据服务拒绝了请求。 · HTTP 403 · 阶段：下载 (SOURCE_HTTP)", { error_code: "SOURCE_HTTP", error_http_status: 403, phase: "base_download" }],
  ["failed", "en", "Vector request failed: 4 of 4 tiles failed", "The data service refused the request. · HTTP 403 · phase: downloading (SOURCE_HTTP)", { error_code: "SOURCE_HTTP", error_http_status: 403, phase: "base_download" }],
  // An address the agent may not reach names that cause and the way on, not a failed preparation.
  ["failed", "en", "3D Tiles connection refused: the address is not public", "The agent does not reach addresses on this machine or a private network; save the service in Connections, then download through that connection. · phase: preparing (DATA_PRIVATE_ADDRESS)", { error_code: "DATA_PRIVATE_ADDRESS", phase: "prepare" }],
  // A source that did not answer is named.
  ["failed", "en", "3D Tiles network request failed", "The network failed while reaching the source. · host: nowhere.invalid · phase: preparing (SOURCE_NETWORK)", { error_code: "SOURCE_NETWORK", failed_source: 0, sources: [{ host: "nowhere.invalid" }], phase: "prepare" }],
  // Every kind's failure reads as one: what failed (a network failure by its cause), the
  // status, the address its request asked (host and port), and the tries where the run counts
  // them. The record names each source by its host label alone; a data download's names no
  // network cause of its own, its cause is the try's it ended on.
  ["failed", "en", "3D Tiles network request failed", "The host name does not resolve. · host: nowhere.invalid · 4 of 4 tries · phase: downloading (SOURCE_NETWORK)",
    { error_code: "SOURCE_NETWORK", failed_source: 0, sources: [{ host: "nowhere.invalid" }], phase: "base_download",
      last_attempt: { source: 0, host: "nowhere.invalid", error_code: "SOURCE_NETWORK", cause: "dns", attempt: 4, attempts: 4 } },
    { kind: "tiles3d", spec: { tilesetUrl: "https://nowhere.invalid/city/tileset.json" } }],
  ["failed", "zh-CN", "3D Tiles network request failed", "域名无法解析。 · 主机：nowhere.invalid · 已尝试 4/4 次 · 阶段：下载 (SOURCE_NETWORK)",
    { error_code: "SOURCE_NETWORK", failed_source: 0, sources: [{ host: "nowhere.invalid" }], phase: "base_download",
      last_attempt: { source: 0, host: "nowhere.invalid", error_code: "SOURCE_NETWORK", cause: "dns", attempt: 4, attempts: 4 } },
    { kind: "tiles3d", spec: { tilesetUrl: "https://nowhere.invalid/city/tileset.json" } }],
  // The ion endpoint is tried once; a failure the run classified otherwise still names the
  // cause of the try it ended on.
  ["failed", "en", "Cesium Ion connection failed", "The server refused the connection. · host: loopback · phase: preparing (SOURCE_NETWORK)",
    { error_code: "SOURCE_NETWORK", failed_source: 0, sources: [{ host: "loopback" }], phase: "prepare",
      last_attempt: { source: 0, host: "loopback", error_code: "SOURCE_NETWORK", cause: "connect", attempt: 1, attempts: 1 } },
    { kind: "tiles3d", spec: { connectionId: "ion-1" } }],
  ["failed", "zh-CN", "3D Tiles bundle failed", "数据源请求失败。 · 原因：请求超时 · 主机：city.example.com · 已尝试 4/4 次 · 阶段：下载 (DATA_SOURCE_FAILED)",
    { error_code: "DATA_SOURCE_FAILED", sources: [{ host: "city.example.com" }], phase: "base_download",
      last_attempt: { source: 0, host: "city.example.com", error_code: "SOURCE_NETWORK", cause: "timeout", attempt: 4, attempts: 4 } },
    { kind: "tiles3d", spec: { tilesetUrl: "https://city.example.com/tileset.json" } }],
  ["failed", "en", "Vector request failed: 4 of 4 tiles failed", "The data service refused the request. · HTTP 404 · host: 127.0.0.1:18766 · phase: downloading (SOURCE_HTTP)",
    { error_code: "SOURCE_HTTP", error_http_status: 404, failed_source: 0, sources: [{ host: "loopback" }], phase: "base_download",
      last_attempt: { source: 0, host: "loopback", error_code: "SOURCE_HTTP", http_status: 404, attempt: 1, attempts: 4 } },
    { kind: "vector", spec: { source: { type: "mvt", urlTemplate: "http://127.0.0.1:18766/{z}/{x}/{y}.pbf" } } }],
  // A source on another host than the request's (a tileset's content elsewhere) is named by its label.
  ["failed", "en", "3D Tiles request failed: HTTP 403", "The data service refused the request. · HTTP 403 · host: cdn.example.net · phase: downloading (SOURCE_HTTP)",
    { error_code: "SOURCE_HTTP", error_http_status: 403, failed_source: 1, sources: [{ host: "city.example.com" }, { host: "cdn.example.net" }], phase: "base_download" },
    { kind: "tiles3d", spec: { tilesetUrl: "https://city.example.com:8443/tileset.json" } }],
  // An online read keeps no record beside its text: the address its request asked is named after it.
  ["failed", "en", "在线数据返回 HTTP 404", "The download failed: The online data service answered HTTP 404; check the address, the layer and the authentication. · host: 127.0.0.1:18766",
    undefined, { kind: "online", spec: { sourceUrl: "http://127.0.0.1:18766/ogc/collections/", layer: "roads" } }],
  ["failed", "zh-CN", "无法连接在线数据服务", "下载失败：无法连接在线数据服务 · 主机：geo.example.com:8443",
    undefined, { kind: "online", spec: { sourceUrl: "https://GEO.example.com:8443/wfs?service=WFS", layer: "roads" } }],
  // One read through a saved connection names none; a text with its code names its cause.
  ["failed", "en", "无法连接在线数据服务", "The download failed: The online data service could not be reached.", undefined, { kind: "online", spec: { onlineConnectionId: "conn-1", layer: "roads" } }],
  // An address refused when the read went out (a name the agent gave that reaches this machine by then).
  ["failed", "en", "图源检查不会访问本机或内网地址", "The download failed: The source check does not reach local or private network addresses. · host: data.example", undefined, { kind: "online", spec: { sourceUrl: "https://data.example/ogc/collections/", layer: "roads" } }],
  // A code the page has no text for leaves the program's text.
  ["failed", "en", "HTTP 503", "The download failed: HTTP 503", { error_code: "SOMETHING_NEW", error_http_status: 503 }],
] as const)("a %s task's error reads in %s", async (status, language, error, expected, diagnostic?: DataTask["diagnostic"], request?: { kind: string; spec: DataSpec }) => {
  const task: DataTask = {
    id: "dl-3",
    kind: request?.kind ?? "vector",
    request,
    title: "Roads",
    status,
    planHash: "ph-3",
    outputDir: "/w/dl-3",
    progress: { phase: status, completed: 0, total: 1, bytes: 0 },
    error,
    diagnostic,
  };
  const call = async <T,>(command: string): Promise<T> => {
    if (command === "data_download_list") return [task] as T;
    throw new Error(command);
  };
  await act(async () => view.root().render(<DataDownloadsPanel language={language} call={call} conversationId="c-3" />));
  const shown = () => view.container().querySelector("[data-task-id=dl-3] .panel-error")?.textContent;
  await waitFor(() => shown() !== undefined);
  expect(shown()).toBe(expected);
});

// The program refuses to discard only a task that is still running.
it.each([
  ["pending", true],
  ["queued", false],
  ["downloading", false],
  ["verifying", false],
  ["cancelling", false],
  ["completed", true],
  ["partial", true],
  ["failed", true],
  ["cancelled", true],
  ["interrupted", true],
])("a %s task can be discarded: %s", async (status, discardable) => {
  const discarded: unknown[] = [];
  const task: DataTask = {
    id: "dl-2",
    kind: "vector",
    title: "Roads",
    status,
    planHash: "ph-2",
    outputDir: "/w/dl-2",
    progress: { phase: status, completed: 0, total: 2, bytes: 0 },
  };
  const call = async <T,>(command: string, args: Record<string, unknown> = {}): Promise<T> => {
    if (command === "data_download_list") return (discarded.length > 0 ? [] : [{ ...task }]) as T;
    if (command === "data_download_discard") {
      discarded.push(args);
      return null as T;
    }
    throw new Error(command);
  };
  await act(async () => view.root().render(<DataDownloadsPanel language="en" call={call} conversationId="c-2" />));
  const row = () => view.container().querySelector<HTMLElement>("[data-task-id=dl-2]");
  await waitFor(() => row() !== null);
  const discard = [...row()!.querySelectorAll("button")].find((b) => b.textContent === "Discard");
  expect(discard !== undefined).toBe(discardable);
  if (!discard) return;
  await act(async () => discard.click());
  expect(discarded).toEqual([]);
  const confirm = [...row()!.querySelectorAll("button")].find((b) => b.textContent === "Discard it")!;
  await act(async () => confirm.click());
  await waitFor(() => row() === null);
  expect(discarded).toEqual([{ conversationId: "c-2", taskId: "dl-2" }]);
});

it("sends a finished task's preview to the map under the data scheme and shows what the map reports", { timeout: 30_000 }, async () => {
  const task: DataTask = {
    id: "dl-2",
    kind: "vector",
    title: "Roads",
    status: "completed",
    planHash: "ph-2",
    outputDir: "/w/dl-2",
    progress: { phase: "done", completed: 1, total: 1, bytes: 10 },
  };
  let previews = 0;
  const call = async <T,>(command: string): Promise<T> => {
    if (command === "data_download_list") return [task] as T;
    if (command === "data_download_preview") {
      if (++previews === 1) throw { code: "DATA_PREVIEW_MISSING", message: "没有预览" };
      return { kind: "vector", resourcePath: "tok-1/roads preview.geojson", token: "tok-1", bounds: [1, 2, 3, 4], featureCount: 3, truncated: false } as T;
    }
    throw new Error(command);
  };
  const asked: DataPreviewRequest[] = [];
  const onPreview = (event: Event) => {
    const request = (event as CustomEvent<DataPreviewRequest>).detail;
    asked.push(request);
    request.report("预览加载失败");
  };
  window.addEventListener(DATA_PREVIEW_EVENT, onPreview);
  try {
    await act(async () =>
      view.root().render(
        <DataDownloadsPanel language="en" call={call} conversationId="c-1" convert={(v, s) => `${s}://localhost/${encodeURIComponent(v)}`} />,
      ),
    );
    const preview = () => [...view.container().querySelectorAll("button")].find((b) => b.textContent === "Preview")!;
    await waitFor(() => preview() !== undefined);
    const alert = () => view.container().querySelector("[role=alert]")?.textContent;
    await act(async () => preview().click());
    await waitFor(() => alert() === "The result has no preview. (DATA_PREVIEW_MISSING)");
    expect(asked).toHaveLength(0);
    await act(async () => preview().click());
    await waitFor(() => alert() === "预览加载失败");
    expect(asked[0]).toMatchObject({ taskId: "dl-2", url: "tellan-data://localhost/tok-1/roads%20preview.geojson" });
  } finally {
    window.removeEventListener(DATA_PREVIEW_EVENT, onPreview);
  }
});

// What a plan's count counts, in words, by kind; an online read by the features it may hold.
it.each([
  ["vector", 12, undefined, "12 tiles", "12 个瓦片"],
  ["vector", 1, undefined, "1 tile", "1 个瓦片"],
  ["tiles3d", 1, undefined, "1 file", "1 个文件"],
  ["tiles3d", 0, undefined, null, null],
  ["raster", 1, undefined, "1 image", "1 幅影像"],
  ["online", 5000, 5000, "At most 5,000 features", "至多 5,000 个要素"],
] as const)("words the estimate of a %s plan counting %d", (kind, total, maxFeatures, en, zh) => {
  const task: DataTask = {
    id: "dl-e", kind, title: kind, status: "pending", planHash: "ph", outputDir: "/w/dl-e",
    progress: { phase: "pending", completed: 0, total, bytes: 0 },
    request: { kind, spec: { maxFeatures } },
  };
  expect(estimateText(task, "en")).toBe(en);
  expect(estimateText(task, "zh-CN")).toBe(zh);
});

it.each([
  ["a raster task's one unit as the bytes done", { phase: "downloading", completed: 0, total: 1, bytes: 3 * 1024 * 1024 }, "Downloading · 3.0 MiB"],
  ["a vector task's units", { phase: "processing", completed: 2, total: 5, bytes: 0 }, "Processing · 2 / 5"],
  ["a phase without a text as it is", { phase: "later", completed: 0, total: 1, bytes: 0 }, "later"],
])("shows %s", (_, progress, text) => {
  expect(progressText(progress, "en")).toBe(text);
});

it("offers a preview only for the kinds the map can show and points a numeric raster to a GIS", async () => {
  const task = (id: string, kind: string): DataTask => ({
    id,
    kind,
    title: kind,
    status: "completed",
    planHash: "ph",
    outputDir: `/w/${id}`,
    progress: { phase: "done", completed: 1, total: 1, bytes: 10 },
  });
  const call = async <T,>(command: string): Promise<T> => {
    if (command === "data_download_list") return [task("r", "raster"), task("v", "vector"), task("o", "online")] as T;
    throw new Error(command);
  };
  await act(async () => view.root().render(<DataDownloadsPanel language="zh-CN" call={call} conversationId="c-1" />));
  await waitFor(() => view.container().querySelector("[data-task-id=o]") !== null);
  const buttons = (id: string) => [...view.container().querySelectorAll(`[data-task-id=${id}] button`)].map((b) => b.textContent);
  expect(buttons("r")).not.toContain("预览");
  expect(buttons("v")).toContain("预览");
  expect(buttons("o")).toContain("预览");
  expect(view.container().querySelector("[data-task-id=r]")!.textContent).toContain("QGIS");
});

// A row names the task by its title and area and reads its kind and state in the page's
// language; an ended task keeps no progress bar of its last phase, only its cause.
it.each([
  ["en", "failed", "Vector · Failed", false, "The download failed: HTTP 503"],
  ["zh-CN", "failed", "矢量 · 失败", false, "下载失败：HTTP 503"],
  ["en", "downloading", "Vector · Downloading", true, null],
  ["zh-CN", "completed", "矢量 · 已完成", true, null],
] as const)("a %s row of a %s task", async (language, status, state, bar, cause) => {
  const task: DataTask = {
    id: "dl-row",
    kind: "vector",
    title: "Roads of Haidian",
    status,
    planHash: "ph",
    outputDir: "/w/dl-row",
    progress: { phase: "download", completed: 1, total: 4, bytes: 256 },
    error: cause === null ? null : "HTTP 503",
    request: { kind: "vector", spec: { bounds: [116.2, 39.9, 116.3, 40] } },
  };
  const call = async <T,>(command: string): Promise<T> => {
    if (command === "data_download_list") return [task] as T;
    if (command === "workspace_get") return { permission: "ask" } as T;
    throw new Error(command);
  };
  await act(async () => view.root().render(<DataDownloadsPanel language={language} call={call} conversationId="c-1" />));
  await waitFor(() => view.container().querySelector("[data-task-id=dl-row]") !== null);
  const row = view.container().querySelector<HTMLElement>("[data-task-id=dl-row]")!;
  expect(row.querySelector(".job-state")!.textContent).toBe("Roads of Haidian");
  expect(row.querySelector("[data-fact=state]")!.textContent).toBe(state);
  expect(row.querySelector("[data-fact=area]")!.textContent).toContain("116.2000, 39.9000, 116.3000, 40.0000");
  expect(row.querySelector("[role=progressbar]") !== null).toBe(bar);
  expect(row.querySelector(".panel-error")?.textContent ?? null).toBe(cause);
});

// A task that ended without its result is started again from its own saved request, the click
// being the confirmation (or the workspace's full access); the others offer no retry.
it.each([
  ["failed", "confirmEach", "data_download_start"],
  ["interrupted", "confirmEach", "data_download_start"],
  ["cancelled", "fullAccess", "data_download_start_auto"],
  ["failed", "fullAccess", "data_download_start_auto"],
  ["pending", "confirmEach", null],
  ["downloading", "confirmEach", null],
  ["completed", "confirmEach", null],
  ["partial", "fullAccess", null],
] as const)("a %s task in a %s workspace: retried through %s", async (status, permission, command) => {
  const calls: [string, Record<string, unknown>][] = [];
  const task: DataTask = {
    id: "dl-r",
    kind: "vector",
    title: "Roads",
    status,
    planHash: "ph-r",
    outputDir: "/w/dl-r",
    progress: { phase: "download", completed: 1, total: 4, bytes: 0 },
    error: status === "failed" ? "HTTP 503" : null,
  };
  const call = async <T,>(name: string, args: Record<string, unknown> = {}): Promise<T> => {
    calls.push([name, args]);
    if (name === "workspace_get") return { directory: "/w", permission, outputCrs: null } as T;
    if (name === "data_download_list") return [{ ...task }] as T;
    if (name === "data_download_start" || name === "data_download_start_auto") {
      Object.assign(task, { status: "queued", error: null });
      return { ...task } as T;
    }
    throw new Error(name);
  };
  await act(async () => view.root().render(<DataDownloadsPanel language="en" call={call} conversationId="c-r" />));
  const row = () => view.container().querySelector<HTMLElement>("[data-task-id=dl-r]");
  await waitFor(() => row() !== null && calls.some(([name]) => name === "workspace_get"));
  const retry = () => [...row()!.querySelectorAll("button")].find((b) => b.textContent === "Retry");
  if (command === null) {
    expect(retry()).toBeUndefined();
    return;
  }
  // The workspace's permission is read before the click counts.
  await act(async () => Promise.resolve());
  await act(async () => retry()!.click());
  await waitFor(() => row()!.dataset.state === "queued");
  const started = calls.filter(([name]) => name.startsWith("data_download_start"));
  const confirmation = command === "data_download_start" ? { confirmed: true } : {};
  // The start names the state the user retried from.
  expect(started).toEqual([[command, { conversationId: "c-r", taskId: "dl-r", planHash: "ph-r", expectedStatus: status, ...confirmation }]]);
  expect(row()!.querySelector(".panel-error")).toBeNull();
  expect(retry()).toBeUndefined();
});
