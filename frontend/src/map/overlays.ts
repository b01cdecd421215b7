// What the tasks panel shows on the map: the plan's bounds and tile grid, the jobs' grids
// with their done cells or progress, and results.
import Feature from "ol/Feature";
import { LineString, Point, Polygon as OlPolygon } from "ol/geom";
import { fromLonLat } from "ol/proj";
import type { TileGrid } from "../tasks/imagery";
import type { GridMarks } from "../tasks/jobGrid";
import type { RasterOverlay } from "./raster";

// A job's planned grid and what it shows.
export interface JobGridOverlay {
  id: string;
  bounds: [number, number, number, number];
  grid: TileGrid;
  marks: GridMarks;
}

export interface MapOverlays {
  plan: { bounds: [number, number, number, number]; grid: TileGrid | null } | null;
  jobGrids: JobGridOverlay[];
  // Result pictures by layer id, in WGS84 bounds.
  images: { id: string; url: string; bounds: [number, number, number, number]; label?: string }[];
  // Job GeoTIFFs by layer id.
  rasters: RasterOverlay[];
  // The tiles of jobs whose bundles hold tiles only (MBTiles or a tile folder), by layer id.
  tiles: ArtifactTilesOverlay[];
}

// A finished job's own tiles, read one by one through the program.
export interface ArtifactTilesOverlay {
  id: string;
  jobId: string;
  assetId: string;
  bounds: [number, number, number, number];
  minZoom: number;
  maxZoom: number;
  label?: string;
}

export const NO_OVERLAYS: MapOverlays = { plan: null, jobGrids: [], images: [], rasters: [], tiles: [] };

// The list with `item` in place of the entry of the same id.
export function replaceById<T extends { id: string }>(list: T[], item: T): T[] {
  return [...list.filter((entry) => entry.id !== item.id), item];
}

// Grids with more tiles than this are shown by their outline only.
export const GRID_LINE_LIMIT = 4096;

// Web Mercator tile edges in longitude and latitude.
export function tileLon(x: number, z: number): number {
  return (x / 2 ** z) * 360 - 180;
}

export function tileLat(y: number, z: number): number {
  const n = Math.PI - (2 * Math.PI * y) / 2 ** z;
  return (180 / Math.PI) * Math.atan(Math.sinh(n));
}

// A longitude-latitude rectangle in map coordinates.
function rectangle(w: number, s: number, e: number, n: number): OlPolygon {
  return new OlPolygon([[[w, s], [e, s], [e, n], [w, n], [w, s]].map((p) => fromLonLat(p))]);
}

export function planFeatures(plan: NonNullable<MapOverlays["plan"]>): Feature[] {
  const [w, s, e, n] = plan.bounds;
  const features: Feature[] = [new Feature({ geometry: rectangle(w, s, e, n), kind: "bounds" })];
  const grid = plan.grid;
  if (!grid || grid.tileCount > GRID_LINE_LIMIT) return features;
  const { zoom, xMin, xMax, yMin, yMax } = grid;
  const [gw, ge, gn, gs] = [tileLon(xMin, zoom), tileLon(xMax + 1, zoom), tileLat(yMin, zoom), tileLat(yMax + 1, zoom)];
  for (let x = xMin; x <= xMax + 1; x++) {
    const lon = tileLon(x, zoom);
    features.push(new Feature({ geometry: new LineString([fromLonLat([lon, gs]), fromLonLat([lon, gn])]), kind: "grid" }));
  }
  for (let y = yMin; y <= yMax + 1; y++) {
    const lat = tileLat(y, zoom);
    features.push(new Feature({ geometry: new LineString([fromLonLat([gw, lat]), fromLonLat([ge, lat])]), kind: "grid" }));
  }
  return features;
}

// The outline of tile cells (x0..x1, y0..y1 inclusive) at `zoom`, in map coordinates.
function cellsPolygon(zoom: number, x0: number, y0: number, x1: number, y1: number): OlPolygon {
  return rectangle(tileLon(x0, zoom), tileLat(y1 + 1, zoom), tileLon(x1 + 1, zoom), tileLat(y0, zoom));
}

// A job's grid: its lines as for a plan, the done cells (kind "done") and the progress label
// (kind "progress", its text under `label`) in the middle of the grid.
export function jobGridFeatures(overlay: JobGridOverlay): Feature[] {
  const { grid, marks } = overlay;
  const features = planFeatures({ bounds: overlay.bounds, grid });
  const { zoom, xMin, xMax, yMin, yMax } = grid;
  if (marks.done === "all")
    features.push(new Feature({ geometry: cellsPolygon(zoom, xMin, yMin, xMax, yMax), kind: "done" }));
  else if (marks.done !== "none")
    for (const cell of marks.done)
      features.push(new Feature({ geometry: cellsPolygon(zoom, cell.x, cell.y, cell.x, cell.y), kind: "done" }));
  if (marks.label !== null) {
    const [x0, y0] = fromLonLat([tileLon(xMin, zoom), tileLat(yMin, zoom)]);
    const [x1, y1] = fromLonLat([tileLon(xMax + 1, zoom), tileLat(yMax + 1, zoom)]);
    const middle = new Point([(x0 + x1) / 2, (y0 + y1) / 2]);
    features.push(new Feature({ geometry: middle, kind: "progress", label: marks.label }));
  }
  return features;
}
