// What the tasks panel shows on the map: the plan's bounds and tile grid, and results.
import Feature from "ol/Feature";
import { LineString, Polygon as OlPolygon } from "ol/geom";
import { fromLonLat } from "ol/proj";
import type { TileGrid } from "../tasks/imagery";
import type { RasterOverlay } from "./raster";

export interface MapOverlays {
  plan: { bounds: [number, number, number, number]; grid: TileGrid | null } | null;
  // Result pictures by layer id, in WGS84 bounds.
  images: { id: string; url: string; bounds: [number, number, number, number] }[];
  // Job GeoTIFFs by layer id.
  rasters: RasterOverlay[];
}

export const NO_OVERLAYS: MapOverlays = { plan: null, images: [], rasters: [] };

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

export function planFeatures(plan: NonNullable<MapOverlays["plan"]>): Feature[] {
  const [w, s, e, n] = plan.bounds;
  const features: Feature[] = [
    new Feature({
      geometry: new OlPolygon([[[w, s], [e, s], [e, n], [w, n], [w, s]].map((p) => fromLonLat(p))]),
      kind: "bounds",
    }),
  ];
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
