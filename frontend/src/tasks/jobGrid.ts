// What a job's tile grid shows on the map. The commands count a job's tiles but name none of
// them, so cells are marked done only when all are (a completed job) or when the published
// manifest lists the missing ones (a partial job); otherwise the grid carries the count.
import type { JobState, TileGrid } from "./imagery";

export interface TileAddress {
  zoom: number;
  x: number;
  y: number;
}

export interface GridMarks {
  // Cells of the grid's zoom that are done: all, none, or these.
  done: "all" | "none" | TileAddress[];
  // Tiles done out of tiles planned, shown over the grid.
  label: string | null;
}

// Partial grids are marked cell by cell only up to this many cells.
export const MARKED_CELL_LIMIT = 4096;

// The cells of `grid` that hold none of the `missing` tiles (of any zoom).
export function cellsWithout(grid: TileGrid, missing: TileAddress[]): TileAddress[] {
  const lacking = new Set<string>();
  for (const tile of missing) {
    const shift = tile.zoom - grid.zoom;
    if (shift >= 0) lacking.add(`${tile.x >> shift}/${tile.y >> shift}`);
    else
      for (let x = tile.x << -shift; x < (tile.x + 1) << -shift; x++)
        for (let y = tile.y << -shift; y < (tile.y + 1) << -shift; y++) lacking.add(`${x}/${y}`);
  }
  const cells: TileAddress[] = [];
  for (let y = grid.yMin; y <= grid.yMax; y++)
    for (let x = grid.xMin; x <= grid.xMax; x++)
      if (!lacking.has(`${x}/${y}`)) cells.push({ zoom: grid.zoom, x, y });
  return cells;
}

// The marks of a job's grid; null for a job whose grid is not drawn (failed or cancelled).
// `missing` is the manifest's list of missing tiles, null when it could not be read.
export function gridMarks(
  state: JobState,
  progress: { completed: number; total: number } | null,
  grid: TileGrid,
  missing: TileAddress[] | null,
): GridMarks | null {
  if (state === "failed" || state === "cancelled") return null;
  if (state === "completed") return { done: "all", label: null };
  const label = progress ? `${progress.completed.toLocaleString()} / ${progress.total.toLocaleString()}` : null;
  if (state === "partial" && missing && grid.tileCount <= MARKED_CELL_LIMIT)
    return { done: cellsWithout(grid, missing), label };
  return { done: "none", label };
}
