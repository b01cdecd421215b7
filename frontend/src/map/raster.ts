// Rasters and data previews that the program serves through its own schemes: a job's
// GeoTIFF under `tellan-raster`, a data download's preview under `tellan-data`.
import { register } from "ol/proj/proj4";
import { get as getProjection } from "ol/proj";
import proj4 from "proj4";

// The answer of artifact_raster.
export interface RasterView {
  resourceId: string;
  jobId: string;
  assetId: string;
  name: string;
  path: string;
  crs?: string | null;
  crsDefinition?: string | null;
  width: number;
  height: number;
  sha256: string;
  bounds: [number, number, number, number];
  elevationEncoding?: string | null;
}

// What the map needs to show one GeoTIFF.
export interface RasterOverlay {
  id: string;
  // What the list of shown results calls it.
  label?: string;
  // The WGS84 bounds, to bring it into view.
  bounds?: [number, number, number, number];
  url: string;
  sha256: string;
  bands: number[];
  min: number;
  max: number;
  nodata?: number;
  crs: string;
  crsDefinition?: string;
}

export const RASTER_Z_INDEX = 750;
export const RASTER_CACHE_TILES = 2048;

export type DataScheme = "tellan-raster" | "tellan-data" | "tellan-terrain";
export type Convert = (value: string, scheme: DataScheme) => string;

// Labelled by the job's name (its short id unless one is given) and the file's.
export function rasterOverlay(view: RasterView, convert: Convert, jobName = view.jobId.slice(0, 8)): RasterOverlay {
  const elevation = Boolean(view.elevationEncoding);
  return {
    id: `artifact-${view.jobId}-${view.assetId}`,
    label: `${jobName} · ${view.path.split("/").pop() || view.name}`,
    bounds: view.bounds,
    url: convert(view.resourceId, "tellan-raster"),
    sha256: view.sha256,
    ...(elevation
      ? { bands: [1], min: -1000, max: 5000, nodata: -9999 }
      : { bands: [1, 2, 3, 4], min: 0, max: 255 }),
    crs: view.crs || "EPSG:3857",
    ...(view.crsDefinition ? { crsDefinition: view.crsDefinition } : {}),
  };
}

// The projection by its code, registered from its definition when the map does not know it.
// Answers null when it is unknown and cannot be registered.
export function ensureProjection(code: string, definition?: string): string | null {
  if (getProjection(code)) return code;
  if (!definition) return null;
  try {
    proj4.defs(code, definition);
    register(proj4);
  } catch {
    return null;
  }
  return getProjection(code) ? code : null;
}

// The preview's address: the token converted by the shell, then each further segment
// percent-encoded.
export function dataAddress(resourcePath: string, convert: Convert): string {
  const [token, ...rest] = resourcePath.split("/");
  return [convert(token, "tellan-data"), ...rest.map(encodeURIComponent)].join("/");
}

// The answer of data_download_preview.
export interface DataPreview {
  kind: string;
  resourcePath: string;
  token: string;
  bounds?: [number, number, number, number] | null;
  featureCount?: number | null;
  truncated?: boolean;
}

export const PREVIEW_TIMEOUT_MS = 60_000;
export const PREVIEW_TIMEOUT_MESSAGE = "预览加载超时，请查看地图后重试";

// Page event that asks the map to show a data download's preview.
export const DATA_PREVIEW_EVENT = "tellan-data-download-preview";

export interface DataPreviewRequest {
  taskId: string;
  preview: DataPreview;
  url: string;
  // Called once: null when the map has loaded the preview, else the failure's text.
  report(failure: string | null): void;
}

// Settles once with the first of: the map's report, or the timeout message after `ms`.
export function previewWithin(start: (report: (failure: string | null) => void) => void, ms = PREVIEW_TIMEOUT_MS) {
  return new Promise<void>((resolve, reject) => {
    let done = false;
    const timer = setTimeout(() => finish(PREVIEW_TIMEOUT_MESSAGE), ms);
    const finish = (failure: string | null) => {
      if (done) return;
      done = true;
      clearTimeout(timer);
      if (failure === null) resolve();
      else reject(new Error(failure));
    };
    start(finish);
  });
}
