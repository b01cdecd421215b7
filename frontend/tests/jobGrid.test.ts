// Which cells of a job's grid the map marks done, and what it writes over the grid: the
// commands count tiles but name only the missing ones of a published partial job.
import { describe, expect, it } from "vitest";
import { jobGridFeatures } from "../src/map/overlays";
import type { JobState } from "../src/tasks/imagery";
import { MARKED_CELL_LIMIT, cellsWithout, gridMarks } from "../src/tasks/jobGrid";

// Four cells at zoom 3: x 2-3, y 4-5.
const grid = { zoom: 3, xMin: 2, yMin: 4, xMax: 3, yMax: 5, tileCount: 4 };
const progress = { completed: 3, total: 20 };
const missingAt = (zoom: number, x: number, y: number) => ({ zoom, x, y });

describe("job grid marks", () => {
  it.each<[JobState, { completed: number; total: number } | null, ReturnType<typeof missingAt>[] | null, unknown]>([
    ["queued", null, null, { done: "none", label: null }],
    ["downloading", progress, null, { done: "none", label: "3 / 20" }],
    ["paused", progress, null, { done: "none", label: "3 / 20" }],
    ["verifying", progress, null, { done: "none", label: "3 / 20" }],
    ["completed", { completed: 20, total: 20 }, null, { done: "all", label: null }],
    // Partial: without the manifest's list no cell is claimed.
    ["partial", progress, null, { done: "none", label: "3 / 20" }],
    // One missing tile at the grid's zoom, one finer tile inside cell (3, 5).
    [
      "partial",
      progress,
      [missingAt(3, 2, 4), missingAt(5, 13, 22)],
      { done: [missingAt(3, 3, 4), missingAt(3, 2, 5)], label: "3 / 20" },
    ],
    ["failed", progress, null, null],
    ["cancelled", progress, null, null],
  ])("%s with progress %j and missing %j", (state, shown, missing, expected) => {
    expect(gridMarks(state, shown, grid, missing)).toEqual(expected);
  });

  it("claims no cell of a partial grid too large to mark cell by cell", () => {
    const large = { zoom: 12, xMin: 0, yMin: 0, xMax: 99, yMax: 99, tileCount: 10_000 };
    expect(large.tileCount).toBeGreaterThan(MARKED_CELL_LIMIT);
    expect(gridMarks("partial", progress, large, [])).toEqual({ done: "none", label: "3 / 20" });
  });

  it("takes a missing tile coarser than the grid as missing in every cell it covers", () => {
    expect(cellsWithout(grid, [missingAt(2, 1, 2)])).toEqual([]);
    expect(cellsWithout(grid, [missingAt(2, 0, 0)])).toHaveLength(4);
  });

  it("draws done cells and the label as features of their own", () => {
    const kinds = (marks: Parameters<typeof jobGridFeatures>[0]["marks"]) =>
      jobGridFeatures({ id: "j", bounds: [-1, -1, 1, 1], grid, marks }).map((f) => f.get("kind"));
    const lines = ["bounds", ...Array(6).fill("grid")];
    expect(kinds({ done: "all", label: null })).toEqual([...lines, "done"]);
    expect(kinds({ done: [missingAt(3, 2, 4), missingAt(3, 3, 5)], label: "1 / 4" })).toEqual([...lines, "done", "done", "progress"]);
    const [label] = jobGridFeatures({ id: "j", bounds: [-1, -1, 1, 1], grid, marks: { done: "none", label: "1 / 4" } }).filter(
      (f) => f.get("kind") === "progress",
    );
    expect(label.get("label")).toBe("1 / 4");
  });
});
