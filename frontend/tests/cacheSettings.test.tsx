// The download cache dialog over a stand-in for the cache commands: the inventory, an
// operation followed until it ends, the relocation preflight's blockers, and cancel.
import { act } from "react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import {
  CACHE_POLL_MS,
  type CacheOperation,
  type CacheProgress,
  type CacheStatus,
  CacheSettings,
} from "../src/app/CacheSettings";
import { buttonIn, settle, typeIn, useContainer } from "./render";

const progress = (phase: string, checked = 0, total = 0): CacheProgress => ({
  phase,
  total,
  checked,
  migrated: 0,
  skipped: 0,
  invalid: 0,
  bytes: 0,
  currentJob: null,
  warnings: [],
});

const operation = (state: CacheOperation["state"], phase: string, more: Partial<CacheOperation> = {}): CacheOperation => ({
  operationId: "op-1",
  action: "verify",
  state,
  progress: progress(phase),
  error: null,
  sourcePath: "/data/tile-cache",
  targetPath: null,
  ...more,
});

const failure = (code: string, message: string) => ({ code, message });

// Answers the cache commands: `statuses` are the records `cache_maintenance_status` gives in
// turn (the last one repeats); `answers` replace a command's answer or throw its error.
function cacheProgram(statuses: CacheOperation[], answers: Record<string, (args: Record<string, unknown>) => unknown> = {}) {
  const calls: [string, Record<string, unknown>][] = [];
  let read = 0;
  const inventory = (): CacheStatus => ({
    directory: "/data/tile-cache",
    inventory: {
      jobCaches: [
        { jobId: "6f1c2a9e-0000-4000-8000-000000000001", tileCount: 40, bytes: 2048, sourceRevision: "cd".repeat(32), bindingPresent: true },
        { jobId: "9a0b0c0d-0000-4000-8000-000000000002", tileCount: 2, bytes: 1024, sourceRevision: null, bindingPresent: false },
      ],
      sharedCaches: [{ revision: "ab".repeat(32), tileCount: 120, bytes: 3 * 1024 * 1024, expiredTiles: 7 }],
      totalBytes: 3 * 1024 * 1024 + 3072,
      unreadableEntries: 1,
    },
    activeJobs: [],
    operation: null,
    // The second job's download is not one the account can see.
    contents: [
      { key: "6f1c2a9e-0000-4000-8000-000000000001", sourceName: "Esri 影像", bounds: [116.3, 39.9, 116.4, 40], zoomLevels: [4, 5, 6], downloads: 1 },
      { key: "ab".repeat(32), sourceName: "Esri 影像", bounds: [116.2, 39.8, 116.4, 40], zoomLevels: [3, 4, 5, 6], downloads: 2 },
    ],
  });
  const call = async <T,>(command: string, args: Record<string, unknown> = {}): Promise<T> => {
    calls.push([command, args]);
    if (answers[command]) return answers[command](args) as T;
    switch (command) {
      case "cache_inventory":
        return inventory() as T;
      case "cache_maintenance_start":
      case "cache_relocation_start":
        return "op-1" as T;
      case "cache_maintenance_status":
        return statuses[Math.min(read++, statuses.length - 1)] as T;
      case "cache_maintenance_cancel":
        return null as T;
      default:
        throw failure("COMMAND_NOT_FOUND", command);
    }
  };
  const count = (command: string) => calls.filter(([c]) => c === command).length;
  return { call, calls, count, inventory };
}

const view = useContainer();
const scope = () => view.container();
const shown = (selector: string) => scope().querySelector<HTMLElement>(selector)?.textContent ?? null;

async function render(call: ReturnType<typeof cacheProgram>["call"]) {
  await act(async () => view.root().render(<CacheSettings language="en" call={call} />));
  await settle();
}

// The poll interval's clock is the test's; one tick is one interval and its answers.
beforeEach(() => void vi.useFakeTimers({ toFake: ["setInterval", "clearInterval"] }));
afterEach(() => void vi.useRealTimers());
async function tick(intervals = 1) {
  for (let i = 0; i < intervals; i++) {
    await act(async () => void vi.advanceTimersByTime(CACHE_POLL_MS));
    await settle();
  }
}

function lostAfterOne() {
  let reads = 0;
  return () => (reads++ === 0 ? operation("running", "verifying") : Promise.reject(failure("CACHE_OPERATION_MISSING", "未找到缓存维护记录")));
}


describe("download cache dialog", () => {
  it("shows the inventory, then follows a verification until it ends and reads the inventory again", async () => {
    const program = cacheProgram([
      operation("running", "verifying", { progress: progress("verifying", 1, 4) }),
      operation("running", "verifying", { progress: progress("verifying", 3, 4) }),
      operation("completed", "completed", { progress: { ...progress("completed", 4, 4), warnings: ["1 个瓦片无效"] } }),
    ]);
    await render(program.call);
    expect(shown("[data-fact=directory]")).toBe("/data/tile-cache");
    expect(shown("[data-fact=unreadable]")).toBe("1");
    expect(shown("[data-fact=active]")).toBe("None");
    // Each cache by its source, area and levels; its id only as the first cell's tip.
    const cells = (list: string) =>
      [...scope().querySelectorAll(`[data-list=${list}] tbody tr`)].map((row) => [...row.querySelectorAll("td")].map((td) => td.textContent));
    expect(cells("shared")).toEqual([["Esri 影像", "116.2000, 39.8000, 116.4000, 40.0000", "3, 4, 5, 6", "2", "120", "3.0 MiB", "7"]]);
    expect(cells("jobs")).toEqual([
      ["Esri 影像", "116.3000, 39.9000, 116.4000, 40.0000", "4, 5, 6", "40", "2.0 KiB", "Bound"],
      ["Source unknown", "—", "—", "2", "1.0 KiB", "None"],
    ]);
    expect(scope().querySelector("[data-list=shared] tbody td")!.getAttribute("title")).toBe("ab".repeat(32));
    expect(scope().textContent).not.toContain("abababab");

    await act(async () => buttonIn(scope(), "Verify the cache").click());
    await settle();
    expect(program.calls.find(([c]) => c === "cache_maintenance_start")![1]).toEqual({ action: "verify" });
    expect(shown(".cache-operation [role=status]")).toBe("Verification · Running · Verifying");
    expect(scope().querySelector("[role=progressbar]")!.getAttribute("aria-valuenow")).toBe("25");
    expect(buttonIn(scope(), "Verify the cache").disabled).toBe(true);
    await tick();
    expect(scope().querySelector("[role=progressbar]")!.getAttribute("aria-valuenow")).toBe("75");
    await tick();
    expect(scope().querySelector(".cache-operation")!.getAttribute("data-state")).toBe("completed");
    expect(shown(".cache-operation [role=status]")).toBe("Verification · Completed");
    expect(shown(".cache-warnings")).toBe("1 个瓦片无效");
    expect(program.calls.filter(([c]) => c === "cache_maintenance_status").every(([, a]) => a.operationId === "op-1")).toBe(true);
    // Reading stops at the end state; the inventory is read again once.
    expect(program.count("cache_maintenance_status")).toBe(3);
    await tick(3);
    expect(program.count("cache_maintenance_status")).toBe(3);
    expect(program.count("cache_inventory")).toBe(2);
    expect(buttonIn(scope(), "Verify the cache").disabled).toBe(false);
  });

  it("names the downloads running and the job a migration is at by their source, else by a short id", async () => {
    const named = "6f1c2a9e-0000-4000-8000-000000000001";
    const unnamed = "9a0b0c0d-0000-4000-8000-000000000002";
    const program = cacheProgram([operation("running", "migrating", { action: "migrate", progress: { ...progress("migrating", 1, 2), currentJob: named } })], {
      cache_inventory: () => ({ ...program.inventory(), activeJobs: [named, unnamed] }),
    });
    await render(program.call);
    expect(shown("[data-fact=active]")).toBe("Esri 影像, 9a0b0c0d");
    await act(async () => buttonIn(scope(), "Migrate into the shared cache").click());
    await settle();
    expect(scope().querySelector(".cache-operation")!.textContent).toContain("Current jobEsri 影像");
  });

  it("leads a failed operation's own text in the page's language", async () => {
    const program = cacheProgram([
      operation("running", "verifying"),
      operation("failed", "verifying", { error: "无法读取缓存目录：Permission denied" }),
    ]);
    await render(program.call);
    await act(async () => buttonIn(scope(), "Verify the cache").click());
    await settle();
    await tick();
    expect(shown(".cache-operation [role=status]")).toBe("Verification · Failed");
    expect(shown(".cache-operation .background-failure")).toBe("The cache operation failed: 无法读取缓存目录：Permission denied");
  });

  it("keeps the move disabled while the preflight names blockers, and until a changed target is checked again", async () => {
    const blockers = ["目标目录已经存在，请选择新的目录名称", "目标磁盘空间不足，需要缓存大小及 32 MB 余量"];
    const program = cacheProgram([operation("running", "relocating", { action: "relocate", targetPath: "/mnt/big/tile-cache" })], {
      "plugin:dialog|open": () => "/mnt/big",
      cache_relocation_preflight: ({ targetPath }) => ({
        sourcePath: "/data/tile-cache",
        targetPath,
        fileCount: 12,
        bytes: 4096,
        availableBytes: 1024 ** 3,
        blockers: targetPath === "/mnt/big/tile-cache" ? blockers : [],
      }),
    });
    await render(program.call);
    const start = () => buttonIn(scope(), "Start the move");
    expect(start().disabled).toBe(true);

    await act(async () => buttonIn(scope(), "Choose a folder…").click());
    await settle();
    const picker = program.calls.find(([c]) => c === "plugin:dialog|open")![1];
    expect(picker).toMatchObject({ options: { directory: true, multiple: false } });
    expect(scope().querySelector<HTMLInputElement>(".plan-form input")!.value).toBe("/mnt/big/tile-cache");

    await act(async () => buttonIn(scope(), "Check the target").click());
    await settle();
    expect([...scope().querySelectorAll(".cache-blockers li")].map((li) => li.textContent)).toEqual(blockers);
    expect(shown("[data-fact=files]")).toBe("12");
    expect(shown("[data-fact=available]")).toBe("1.0 GiB");
    expect(start().disabled).toBe(true);

    await act(async () => typeIn(scope(), "New cache folder", "/mnt/big/cache-2"));
    expect(scope().querySelector(".cache-preflight")).toBeNull();
    expect(start().disabled).toBe(true);
    await act(async () => buttonIn(scope(), "Check the target").click());
    await settle();
    expect(scope().querySelector(".cache-blockers")).toBeNull();
    expect(start().disabled).toBe(false);
    await act(async () => start().click());
    await settle();
    expect(program.calls.find(([c]) => c === "cache_relocation_start")![1]).toEqual({ targetPath: "/mnt/big/cache-2" });
    expect(shown(".cache-path")).toBe("/data/tile-cache → /mnt/big/tile-cache");
    expect(start().disabled).toBe(true);
  });

  it("follows an operation already running, shows the refusal of a cancel while it switches, and its cancelled end", async () => {
    const relocating = operation("running", "relocating", { action: "relocate", targetPath: "/mnt/new" });
    const switching = operation("running", "switching", { action: "relocate", targetPath: "/mnt/new" });
    let phase = relocating;
    const program = cacheProgram([], {
      // Only a running operation is reported.
      cache_inventory: () => ({ ...program.inventory(), operation: phase.state === "running" ? phase : null }),
      cache_maintenance_status: () => phase,
      cache_maintenance_cancel: () => {
        if (phase.progress.phase === "switching") throw failure("CACHE_COMMITTING", "正在切换缓存位置，请稍候");
        return null;
      },
    });
    await render(program.call);
    expect(shown(".cache-operation [role=status]")).toBe("Move · Running · Copying");

    phase = switching;
    await tick();
    expect(shown(".cache-operation [role=status]")).toBe("Move · Running · Switching");
    await act(async () => buttonIn(scope(), "Cancel").click());
    await settle();
    expect(shown("[role=alert]")).toBe("The cache is switching to its new place; please wait. (CACHE_COMMITTING)");

    phase = relocating;
    await tick();
    expect(shown(".cache-operation [role=status]")).toBe("Move · Running · Copying");
    await act(async () => buttonIn(scope(), "Cancel").click());
    await settle();
    expect(scope().querySelector("[role=alert]")).toBeNull();
    expect(program.calls.filter(([c]) => c === "cache_maintenance_cancel").map(([, a]) => a)).toEqual([
      { operationId: "op-1" },
      { operationId: "op-1" },
    ]);
    phase = { ...relocating, state: "cancelled", error: "缓存操作已取消" };
    await tick();
    expect(scope().querySelector(".cache-operation")!.getAttribute("data-state")).toBe("cancelled");
    // The program's cancellation text reads in the page's language.
    expect(shown(".cache-operation .background-failure")).toBe("The cache operation was cancelled");
    expect([...scope().querySelectorAll(".cache-operation button")]).toHaveLength(0);
  });

  it.each([
    ["a refused start", { cache_maintenance_start: () => Promise.reject(failure("CACHE_IN_USE", "仍有影像下载在运行，请先暂停或等待完成")) }, "Imagery downloads are still running; pause them or let them finish first. (CACHE_IN_USE)", 0],
    // Read once when started, then lost (the runtime restarted).
    ["a record the program no longer has", { cache_maintenance_status: lostAfterOne() }, "No record of that cache maintenance was found. (CACHE_OPERATION_MISSING)", 2],
  ])("shows %s with the page's text for its code and reads no further", async (_, answers, message, statusReads) => {
    const program = cacheProgram([operation("running", "verifying")], answers);
    await render(program.call);
    await act(async () => buttonIn(scope(), "Verify the cache").click());
    await settle();
    await tick(3);
    expect(shown("[role=alert]")).toBe(message);
    expect(program.count("cache_maintenance_status")).toBe(statusReads);
  });
});
