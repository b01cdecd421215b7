// The imagery road's records as the front end reads them, and the request it builds.
import type { AttemptDiagnostic, FailureDiagnostic } from "../app/errorText";
import type { Area } from "../map/area";

export type OutputFormat = "geotiff" | "mbtiles" | "png" | "jpeg" | "gpkg" | "tiles";
export const OUTPUT_FORMATS: OutputFormat[] = ["geotiff", "mbtiles", "png", "jpeg", "gpkg", "tiles"];

export type JobState =
  | "queued"
  | "downloading"
  | "paused"
  | "processing"
  | "verifying"
  | "completed"
  | "partial"
  | "failed"
  | "cancelled";

export interface SourceDescriptor {
  id: string;
  displayName: string;
  attribution: string;
  license: string;
  bulkDownloadAllowed: boolean;
  minZoom: number;
  maxZoom: number;
  // Pixels along a tile's edge: 256 or 512.
  tileSize?: number;
  credentialRefVersion?: string | null;
}

export interface RegisteredSource {
  descriptor: SourceDescriptor;
  endpoint: { urlTemplate: string };
}

export interface TileGrid {
  zoom: number;
  xMin: number;
  yMin: number;
  xMax: number;
  yMax: number;
  tileCount: number;
}

export interface TaskSpec {
  schemaVersion: "0.1";
  kind: "imagery";
  sourceId: string;
  bounds: [number, number, number, number];
  boundary?: { polygons: Area["polygons"] };
  zoomLevels: number[];
  outputFormats: OutputFormat[];
  // The overlays the agent may plan beside the base source; the planner sets none.
  exportOptions?: { targetCrs: string; overlaySources?: { sourceId: string; configRevision?: string }[] };
  outputDirectory: string;
  limits: { maxTiles: number; maxDecodedRgbaBytes: number };
}

export interface Plan {
  spec: TaskSpec;
  sourceName: string;
  attribution: string;
  license: string;
  tileGrids: TileGrid[];
  totalTiles: number;
  decodedRgbaBytes: number;
  requiredFreeDiskBytes?: number;
  expiresAt: string;
  planHash: string;
}

export interface StoredPlan {
  planId: string;
  plan: Plan;
}

export interface Job {
  jobId: string;
  planId: string;
  state: JobState;
  createdAt: string;
}

export interface JobEvent {
  jobId: string;
  seq: number;
  occurredAt: string;
  state: JobState;
  errorCode?: string;
  completedTiles?: number;
  totalTiles?: number;
  processingStage?: string;
  // The acquisition's own record of what went wrong, when the run kept one.
  diagnostic?: FailureDiagnostic | null;
}

// The ceilings a request asks for: the planner refuses an area beyond them.
export const DEFAULT_LIMITS = { maxTiles: 100_000, maxDecodedRgbaBytes: 16 * 1024 ** 3 };

export interface PlanForm {
  sourceId: string;
  minZoom: number;
  maxZoom: number;
  outputFormats: OutputFormat[];
  targetCrs: string;
  outputDirectory: string;
}

export function zoomRange(min: number, max: number): number[] {
  const levels: number[] = [];
  for (let z = Math.min(min, max); z <= Math.max(min, max); z++) levels.push(z);
  return levels;
}

// The program's disk budget of a plan: every output (a reprojection weighing 8) and two working
// copies of the decoded tiles at the least, an index entry per tile, and a fixed reserve.
const TILE_CACHE_ENTRY_BYTES = 32_768;
const DISK_RESERVE_BYTES = 16_777_216;
const REPROJECTION_WEIGHT = 8;

export function diskBudget(tiles: number, tileSize: number, outputWeight: number, pyramid = false): number {
  const copies = Math.max(outputWeight, 2) + 2 + (pyramid ? 1 : 0);
  return copies * tiles * tileSize * tileSize * 4 + tiles * TILE_CACHE_ENTRY_BYTES + DISK_RESERVE_BYTES;
}

export interface EstimateOptions {
  tileSize?: number;
  outputFormats?: OutputFormat[];
  targetCrs?: string;
}

// Tiles of the area's bounds over the zoom levels (an upper bound: a polygon covers fewer),
// their decoded size at the source's tile size and the disk space the plan will ask for, as
// the program plans them.
export function planEstimate(bounds: [number, number, number, number], levels: number[], options: EstimateOptions = {}) {
  const { tileSize = 256, outputFormats = ["geotiff"], targetCrs = "" } = options;
  const [west, south, east, north] = bounds;
  const clampLat = (lat: number) => Math.max(-85.0511287798, Math.min(85.0511287798, lat));
  const column = (lon: number, n: number) => Math.min(n - 1, Math.max(0, Math.floor(((lon + 180) / 360) * n)));
  const row = (lat: number, n: number) => {
    const phi = (clampLat(lat) * Math.PI) / 180;
    return Math.min(n - 1, Math.max(0, Math.floor(((1 - Math.log(Math.tan(phi) + 1 / Math.cos(phi)) / Math.PI) / 2) * n)));
  };
  let tiles = 0;
  for (const z of new Set(levels)) {
    const n = 2 ** z;
    tiles += (column(east, n) - column(west, n) + 1) * (row(south, n) - row(north, n) + 1);
  }
  const crs = targetCrs.trim();
  const weight = new Set(outputFormats).size + (crs && crs !== "EPSG:3857" ? REPROJECTION_WEIGHT : 0);
  return { tiles, decodedBytes: tiles * tileSize * tileSize * 4, diskBytes: diskBudget(tiles, tileSize, weight) };
}

// Outputs that keep whole source tiles and so cannot be clipped to a shape.
export const TILE_CONTAINERS: OutputFormat[] = ["mbtiles", "gpkg", "tiles"];

// The drawn shape is the boundary when an output can be clipped to it; tile containers alone
// take the shape's bounds, as the program refuses a boundary for them.
export function buildTaskSpec(form: PlanForm, area: Area): TaskSpec {
  const clipped = form.outputFormats.some((format) => !TILE_CONTAINERS.includes(format));
  const spec: TaskSpec = {
    schemaVersion: "0.1",
    kind: "imagery",
    sourceId: form.sourceId,
    bounds: area.bounds,
    ...(clipped ? { boundary: { polygons: area.polygons } } : {}),
    zoomLevels: zoomRange(form.minZoom, form.maxZoom),
    outputFormats: form.outputFormats,
    outputDirectory: form.outputDirectory,
    limits: DEFAULT_LIMITS,
  };
  if (form.targetCrs.trim()) spec.exportOptions = { targetCrs: form.targetCrs.trim() };
  return spec;
}

// The plan's coarsest grid: the one the map draws.
export function coarsestGrid(plan: Plan): TileGrid | null {
  return [...plan.tileGrids].sort((a, b) => a.zoom - b.zoom)[0] ?? null;
}

export const ACTIVE_STATES: JobState[] = ["queued", "downloading", "processing", "verifying"];
export const FINISHED_STATES: JobState[] = ["completed", "partial", "failed", "cancelled"];

export function isActive(state: JobState): boolean {
  return ACTIVE_STATES.includes(state);
}

// Codes of a stop the user asked for: the event's state says it, nothing failed.
const STOP_CODES = ["PAUSED", "CANCELLED"];

// The event's error code when it tells of a failure; null for none and for a user's stop.
export function failureCode(event: JobEvent | undefined): string | null {
  const code = event?.errorCode;
  return code && !STOP_CODES.includes(code) ? code : null;
}

// The newest event that tells of a failure.
export function lastFailure(events: JobEvent[]): JobEvent | null {
  const last = events.at(-1);
  return last && failureCode(last) ? last : null;
}

// The failed try a job is waiting to repeat: the newest the run recorded, while no tile has
// been counted done since; null when none is pending.
export function retryingAttempt(events: JobEvent[]): AttemptDiagnostic | null {
  for (let i = events.length - 1; i >= 0; i--) {
    const event = events[i];
    if (event.completedTiles !== undefined || event.errorCode || event.state !== "downloading") return null;
    const attempt = event.diagnostic?.last_attempt;
    if (attempt) return attempt.retry_at ? attempt : null;
  }
  return null;
}

// Events shown on screen: in the order of their times (of their writing where two share a
// time), an event whose line (`line`, its state and what else it tells) says no more than the
// one before it left out: the same line, or its state alone after an event of that state (a
// diagnostic snapshot between two counts). Newest first, at most this many.
export const EVENTS_SHOWN = 50;
export function shownEvents(events: JobEvent[], line: (event: JobEvent) => string): JobEvent[] {
  const time = (event: JobEvent) => {
    const at = Date.parse(event.occurredAt);
    return Number.isFinite(at) ? at : Number.POSITIVE_INFINITY;
  };
  const ordered = [...events].sort((a, b) => time(a) - time(b) || a.seq - b.seq);
  const tellsNothing = (event: JobEvent, before: JobEvent) =>
    line(event) === line(before) || (line(event) === event.state && before.state === event.state);
  const told = ordered.filter((event, i) => i === 0 || !tellsNothing(event, ordered[i - 1]));
  return told.slice(-EVENTS_SHOWN).reverse();
}

// Tiles done out of tiles planned. A resumed run counts its tiles again from the first (those
// done before come from the job's cache), so the count shown never falls below the most
// tiles any event of the job has reported done.
export function jobProgress(events: JobEvent[]): { completed: number; total: number } | null {
  let newest: { completed: number; total: number } | null = null;
  for (let i = events.length - 1; i >= 0 && !newest; i--) {
    const { completedTiles, totalTiles } = events[i];
    if (completedTiles !== undefined && totalTiles !== undefined && totalTiles > 0)
      newest = { completed: completedTiles, total: totalTiles };
  }
  if (!newest) return null;
  for (const { completedTiles, totalTiles } of events)
    if (totalTiles === newest.total && completedTiles !== undefined && completedTiles > newest.completed)
      newest.completed = completedTiles;
  return newest;
}

// Tiles a second of the job's latest stretch of downloading: the tiles its events count, over
// the time from its first count until `now`, so that the rate falls while no tile arrives;
// null with fewer than two counts, no time between them, or no count for RATE_STALE_MS.
export const RATE_STALE_MS = 30_000;
export function jobRate(events: JobEvent[], now = Date.now()): number | null {
  const counted = (e: JobEvent) => e.state === "downloading" && e.completedTiles !== undefined && Number.isFinite(Date.parse(e.occurredAt));
  let last = events.length - 1;
  while (last >= 0 && !counted(events[last])) last--;
  if (last < 0 || events.at(-1)?.state !== "downloading") return null;
  let first = last;
  for (let i = last - 1; i >= 0 && events[i].state === "downloading"; i--) {
    if (!counted(events[i])) continue;
    if (events[i].completedTiles! > events[first].completedTiles!) break;
    first = i;
  }
  const lastAt = Date.parse(events[last].occurredAt);
  const counting = (lastAt - Date.parse(events[first].occurredAt)) / 1000;
  if (first === last || counting <= 0 || now - lastAt >= RATE_STALE_MS) return null;
  const seconds = (Math.max(now, lastAt) - Date.parse(events[first].occurredAt)) / 1000;
  return (events[last].completedTiles! - events[first].completedTiles!) / seconds;
}

export function formatBytes(bytes: number): string {
  const units = ["B", "KiB", "MiB", "GiB", "TiB"];
  let value = bytes;
  let unit = 0;
  while (value >= 1024 && unit < units.length - 1) {
    value /= 1024;
    unit++;
  }
  return `${unit === 0 ? value : value.toFixed(1)} ${units[unit]}`;
}
