// The 3D preview as the main bundle knows it: what it needs of the program (tiles, terrain
// sessions, the Ion connection) and the host that opens the globe engine's chunk on demand.
// Nothing here imports the engine: the main bundle stays free of it.
import type { CommandCall } from "../ipc/bridge";
import type { Convert } from "./raster";

// The engine's static files, served from the asset table.
export const CESIUM_BASE_URL = "/cesium/";
// Tile commands the 3D preview keeps outstanding; further tiles are deferred.
export const PREVIEW_TILES_OUTSTANDING = 8;
export const PREVIEW_MAX_LEVEL = 19;
export const BASEMAP_3D_MAX_LEVEL = 15;

export const ION_CREDENTIAL_MISSING = "请先在三维数据连接中保存 Ion 凭据。";
export const ION_CONNECTION_AMBIGUOUS = "存在多个 Ion 连接，请使用实际 connectionId 选择。";
// Cesium World Terrain, the asset the terrain switch opens.
export const WORLD_TERRAIN_ASSET = 1;

// A source's address template for one tile; "{s}" is always the first subdomain "a".
export function fillTileTemplate(template: string, z: number, x: number, y: number): string {
  return template
    .replaceAll("{z}", String(z))
    .replaceAll("{x}", String(x))
    .replaceAll("{y}", String(y))
    .replaceAll("{reverseY}", String(2 ** z - 1 - y))
    .replaceAll("{s}", "a");
}

// Counts the tile commands in flight; `take` refuses once the limit is reached, and the
// engine asks again for a deferred tile on a later frame.
export class TileBudget {
  private outstanding = 0;
  constructor(readonly limit = PREVIEW_TILES_OUTSTANDING) {}
  take(): boolean {
    if (this.outstanding >= this.limit) return false;
    this.outstanding++;
    return true;
  }
  release(): void {
    this.outstanding = Math.max(0, this.outstanding - 1);
  }
  inFlight(): number {
    return this.outstanding;
  }
}

interface Tiles3dConnectionView {
  id: string;
  kind: string;
  credentialReady: boolean;
}

// The Ion connection for terrain: the one given, else the single "cesiumIon" connection whose
// credential is ready.
export async function ionConnection(call: CommandCall, connectionId?: string | null): Promise<string> {
  if (connectionId) return connectionId;
  const connections = await call<Tiles3dConnectionView[]>("tiles3d_connections_list");
  const ready = connections.filter((c) => c.kind === "cesiumIon" && c.credentialReady);
  if (ready.length === 0) throw new Error(ION_CREDENTIAL_MISSING);
  if (ready.length > 1) throw new Error(ION_CONNECTION_AMBIGUOUS);
  return ready[0].id;
}

export interface TerrainSession {
  sessionId: string;
  resourcePath: string;
  connectionId: string;
  assetId: number;
}

// The terrain provider's address of a session.
export function terrainAddress(sessionId: string, convert: Convert): string {
  return `${convert(sessionId, "tellan-terrain")}/root/`;
}

// The Ion connection each scene's terrain session was opened through.
const terrainConnections = new WeakMap<Scene3d, string>();
export function terrainConnection(scene: Scene3d): string | null {
  return scene.terrainSession() ? (terrainConnections.get(scene) ?? null) : null;
}

// Lays the terrain of an Ion asset under the scene through a new terrain session; the
// session it replaces is closed.
export async function openIonTerrain(
  scene: Scene3d,
  call: CommandCall,
  convert: Convert,
  conversationId: string,
  assetId = WORLD_TERRAIN_ASSET,
  connectionId?: string | null,
): Promise<TerrainSession> {
  const connection = await ionConnection(call, connectionId);
  const session = await call<TerrainSession>("ion_terrain_open", { conversationId, connectionId: connection, assetId });
  await closeIonTerrain(scene, call);
  try {
    await scene.setTerrain({ sessionId: session.sessionId, url: terrainAddress(session.sessionId, convert) });
  } catch (error) {
    await call("ion_terrain_close", { sessionId: session.sessionId }).catch(() => undefined);
    throw error;
  }
  terrainConnections.set(scene, session.connectionId ?? connection);
  return session;
}

export async function closeIonTerrain(scene: Scene3d, call: CommandCall): Promise<void> {
  const sessionId = scene.terrainSession();
  if (!sessionId) return;
  terrainConnections.delete(scene);
  await scene.setTerrain(null);
  await call("ion_terrain_close", { sessionId }).catch(() => undefined);
}

// Whether this page can draw WebGL: a canvas that yields no context cannot.
export function webglAvailable(canvas: HTMLCanvasElement = document.createElement("canvas")): boolean {
  try {
    return Boolean(canvas.getContext("webgl2") ?? canvas.getContext("webgl"));
  } catch {
    return false;
  }
}

export type ViewMode = "2d" | "3d";

export type Basemap3d = { kind: "osm" } | { kind: "naturalEarth" } | { kind: "none" } | { kind: "source"; sourceId: string };

export interface CameraView {
  longitude: number;
  latitude: number;
  height: number;
  heading: number;
  pitch: number;
  roll: number;
}

export interface SceneLayer {
  id: string;
  kind: "basemap" | "imagery" | "tileset" | "objects" | "terrain";
  title: string;
  visible: boolean;
  opacity?: number;
}

// What the globe engine's chunk offers the page: the 3D view, its camera, basemap, layers,
// terrain and the agent's objects.
export interface Scene3d {
  camera(): CameraView;
  setCamera(view: Partial<CameraView> & { longitude: number; latitude: number }, duration?: number): Promise<CameraView>;
  flyToBounds(bounds: [number, number, number, number], duration?: number): Promise<CameraView>;
  basemap(): Basemap3d;
  setBasemap(basemap: Basemap3d): Promise<Basemap3d>;
  layers(): SceneLayer[];
  setLayer(id: string, change: { visible?: boolean; opacity?: number }): SceneLayer;
  // Resolves once the tileset's first view has loaded.
  addTileset(id: string, url: string, title: string): Promise<void>;
  removeLayer(id: string): boolean;
  setTerrain(terrain: { sessionId: string; url: string } | null): Promise<void>;
  terrainSession(): string | null;
  addObjects(geojson: unknown, options: { id?: string; color?: string; fit?: boolean }): Promise<{ id: string; entities: number }>;
  objects(id?: string): unknown;
  removeObjects(id?: string): number;
  setActive(active: boolean): void;
  destroy(): void;
}

export interface SceneOptions {
  call: CommandCall;
  desktop: boolean;
}

export type SceneModule = { createScene(container: HTMLElement, options: SceneOptions): Promise<Scene3d> };

// The globe engine's chunk, loaded once.
let loading: Promise<SceneModule> | null = null;
export function loadSceneModule(): Promise<SceneModule> {
  if (!loading) {
    (window as unknown as { CESIUM_BASE_URL?: string }).CESIUM_BASE_URL = CESIUM_BASE_URL;
    loading = import("./tiles3d-preview").catch((error: unknown) => {
      loading = null;
      throw error;
    });
  }
  return loading;
}

type Listener = () => void;

// The view mode of the map column and the 3D scene once shown. The tool server and the map
// both use it; `scene()` opens the 3D view and waits for the globe.
export class Scene3dHost {
  private viewMode: ViewMode = "2d";
  private current: Scene3d | null = null;
  private failure: Error | null = null;
  private waiting: { resolve(scene: Scene3d): void; reject(error: Error): void }[] = [];
  private readonly listeners = new Set<Listener>();

  mode(): ViewMode {
    return this.viewMode;
  }

  setMode(mode: ViewMode): void {
    if (mode === this.viewMode) return;
    this.viewMode = mode;
    this.current?.setActive(mode === "3d");
    for (const listener of this.listeners) listener();
  }

  subscribe(listener: Listener): () => void {
    this.listeners.add(listener);
    return () => this.listeners.delete(listener);
  }

  // The scene, switching to 3D first; rejects when the 3D view cannot be drawn.
  scene(): Promise<Scene3d> {
    this.setMode("3d");
    if (this.current) return Promise.resolve(this.current);
    if (this.failure) return Promise.reject(this.failure);
    return new Promise((resolve, reject) => this.waiting.push({ resolve, reject }));
  }

  loaded(): Scene3d | null {
    return this.current;
  }

  // Called by the 3D view once the globe exists, or with the reason it cannot.
  attach(scene: Scene3d | Error): void {
    const waiting = this.waiting;
    this.waiting = [];
    if (scene instanceof Error) {
      this.failure = scene;
      for (const w of waiting) w.reject(scene);
      return;
    }
    this.current = scene;
    this.failure = null;
    scene.setActive(this.viewMode === "3d");
    for (const w of waiting) w.resolve(scene);
  }

  detach(): void {
    this.current = null;
  }
}
