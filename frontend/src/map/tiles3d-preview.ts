// The 3D preview: the globe engine over the program's tiles, terrain sessions and data
// bundles. Loaded on demand as its own chunk; nothing here reaches the network by itself
// (no Ion token, no default imagery, terrain or geocoder).
import {
  Cartesian3,
  CesiumTerrainProvider,
  CesiumWidget,
  Cesium3DTileStyle,
  Cesium3DTileset,
  Color,
  Credit,
  EllipsoidTerrainProvider,
  GeoJsonDataSource,
  ImageryLayer,
  Ion,
  Math as CesiumMath,
  Rectangle,
  type Request,
  TileMapServiceImageryProvider,
  UrlTemplateImageryProvider,
  buildModuleUrl,
} from "cesium";
import "cesium/Build/Cesium/Widgets/CesiumWidget/CesiumWidget.css";
import type { CommandCall } from "../ipc/bridge";
import {
  BASEMAP_3D_MAX_LEVEL,
  type Basemap3d,
  type CameraView,
  PREVIEW_MAX_LEVEL,
  type Scene3d,
  type SceneLayer,
  type SceneOptions,
  TileBudget,
  fillTileTemplate,
} from "./scene3d";
import { tileImageAddress } from "./tileQueue";

Ion.defaultAccessToken = "";

const BASEMAP_ID = "basemap";

// A failed tile is left empty.
let emptyTile: HTMLCanvasElement | null = null;
function blankTile(): HTMLCanvasElement {
  if (!emptyTile) {
    emptyTile = document.createElement("canvas");
    emptyTile.width = 256;
    emptyTile.height = 256;
  }
  return emptyTile;
}

async function decoded(address: string): Promise<HTMLImageElement> {
  const image = new Image();
  image.src = address;
  await image.decode();
  return image;
}

// Tiles fetched by a program command, within the preview's budget of outstanding commands.
export class CommandImagery extends UrlTemplateImageryProvider {
  constructor(
    private readonly call: CommandCall,
    private readonly budget: TileBudget,
    private readonly command: string,
    private readonly args: (z: number, x: number, y: number) => Record<string, unknown>,
    options: { minimumLevel: number; maximumLevel: number; credit?: string },
  ) {
    super({
      // The address only names the tile; the command fetches it.
      url: `tellan-${command}:{z}/{x}/{y}`,
      minimumLevel: options.minimumLevel,
      maximumLevel: options.maximumLevel,
      credit: options.credit ? new Credit(options.credit) : undefined,
    });
  }

  override requestImage(x: number, y: number, level: number, _request?: Request) {
    void _request;
    if (!this.budget.take()) return undefined;
    return this.call<string>(this.command, this.args(level, x, y))
      .then((answer) => decoded(tileImageAddress(answer, { webp: true })))
      .catch(() => blankTile())
      .finally(() => this.budget.release());
  }
}

interface SourceRecord {
  descriptor: { id: string; attribution?: string; minZoom?: number; maxZoom?: number };
  endpoint: { urlTemplate: string };
}

function degrees(radians: number): number {
  return CesiumMath.toDegrees(radians);
}

function automationScene(): { __TELLAN_SCENE3D__?: unknown } {
  return window as unknown as { __TELLAN_SCENE3D__?: unknown };
}

class PreviewScene implements Scene3d {
  private readonly widget: CesiumWidget;
  private readonly budget = new TileBudget();
  private currentBasemap: Basemap3d = { kind: "none" };
  private basemapLayer: ImageryLayer | null = null;
  private readonly tilesets = new Map<string, { tileset: Cesium3DTileset; title: string; opacity: number }>();
  private readonly objectSets = new Map<string, { source: GeoJsonDataSource; geojson: unknown }>();
  private terrain: string | null = null;
  private objectCount = 0;

  constructor(
    container: HTMLElement,
    private readonly options: SceneOptions,
  ) {
    this.widget = new CesiumWidget(container, {
      baseLayer: false,
      terrainProvider: new EllipsoidTerrainProvider(),
      showRenderLoopErrors: false,
    });
    const globe = this.widget.scene.globe;
    globe.baseColor = Color.fromCssColorString("#1d3557");
    // The imagery in its own colours: a preview shows the data, not an atmosphere over it.
    globe.showGroundAtmosphere = false;
    this.widget.camera.setView({ destination: Cartesian3.fromDegrees(105, 35, 12_000_000) });
    // Under automation (the program's test switch) the benches read the scene's state.
    if (navigator.webdriver) automationScene().__TELLAN_SCENE3D__ = this.widget.scene;
  }

  async init(): Promise<void> {
    await this.setBasemap(this.options.desktop ? { kind: "osm" } : { kind: "naturalEarth" });
  }

  setActive(active: boolean): void {
    this.widget.useDefaultRenderLoop = active;
    if (active) this.widget.resize();
  }

  camera(): CameraView {
    const camera = this.widget.camera;
    const at = camera.positionCartographic;
    return {
      longitude: degrees(at.longitude),
      latitude: degrees(at.latitude),
      height: at.height,
      heading: degrees(camera.heading),
      pitch: degrees(camera.pitch),
      roll: degrees(camera.roll),
    };
  }

  private fly(destination: Cartesian3 | Rectangle, orientation: object | undefined, duration: number): Promise<CameraView> {
    return new Promise((resolve) => {
      const done = () => resolve(this.camera());
      if (duration <= 0) {
        this.widget.camera.setView({ destination, orientation });
        return done();
      }
      this.widget.camera.flyTo({ destination, orientation, duration, complete: done, cancel: done });
    });
  }

  setCamera(view: Partial<CameraView> & { longitude: number; latitude: number }, duration = 1.5): Promise<CameraView> {
    const current = this.camera();
    const destination = Cartesian3.fromDegrees(view.longitude, view.latitude, view.height ?? current.height);
    const orientation = {
      heading: CesiumMath.toRadians(view.heading ?? current.heading),
      pitch: CesiumMath.toRadians(view.pitch ?? current.pitch),
      roll: CesiumMath.toRadians(view.roll ?? current.roll),
    };
    return this.fly(destination, orientation, duration);
  }

  flyToBounds(bounds: [number, number, number, number], duration = 1.5): Promise<CameraView> {
    return this.fly(Rectangle.fromDegrees(...bounds), undefined, duration);
  }

  basemap(): Basemap3d {
    return this.currentBasemap;
  }

  private async basemapImagery(basemap: Basemap3d): Promise<ImageryLayer | null> {
    const { call } = this.options;
    switch (basemap.kind) {
      case "none":
        return null;
      case "naturalEarth":
        return ImageryLayer.fromProviderAsync(
          TileMapServiceImageryProvider.fromUrl(buildModuleUrl("Assets/Textures/NaturalEarthII")),
          {},
        );
      case "osm":
        return new ImageryLayer(
          new CommandImagery(call, this.budget, "osm_basemap_tile", (z, x, y) => ({ z, x, y }), {
            minimumLevel: 0,
            maximumLevel: BASEMAP_3D_MAX_LEVEL,
            credit: "© OpenStreetMap contributors",
          }),
        );
      case "source": {
        const source = await call<SourceRecord>("sources_get", { sourceId: basemap.sourceId });
        const template = source.endpoint.urlTemplate;
        const { descriptor } = source;
        return new ImageryLayer(
          new CommandImagery(
            call,
            this.budget,
            "map_preview_tile",
            (z, x, y) => ({ sourceId: descriptor.id, url: fillTileTemplate(template, z, x, y), z, x, y }),
            {
              minimumLevel: descriptor.minZoom ?? 0,
              maximumLevel: Math.min(PREVIEW_MAX_LEVEL, descriptor.maxZoom ?? PREVIEW_MAX_LEVEL),
              credit: descriptor.attribution,
            },
          ),
        );
      }
    }
  }

  async setBasemap(basemap: Basemap3d): Promise<Basemap3d> {
    const layer = await this.basemapImagery(basemap);
    const layers = this.widget.imageryLayers;
    if (this.basemapLayer) layers.remove(this.basemapLayer, true);
    this.basemapLayer = layer;
    if (layer) layers.add(layer, 0);
    this.currentBasemap = basemap;
    return basemap;
  }

  layers(): SceneLayer[] {
    const list: SceneLayer[] = [];
    if (this.basemapLayer)
      list.push({
        id: BASEMAP_ID,
        kind: "basemap",
        title: this.currentBasemap.kind,
        visible: this.basemapLayer.show,
        opacity: this.basemapLayer.alpha,
      });
    for (const [id, entry] of this.tilesets)
      list.push({ id, kind: "tileset", title: entry.title, visible: entry.tileset.show, opacity: entry.opacity });
    for (const [id, entry] of this.objectSets) list.push({ id, kind: "objects", title: id, visible: entry.source.show });
    if (this.terrain) list.push({ id: "terrain", kind: "terrain", title: this.terrain, visible: true });
    return list;
  }

  setLayer(id: string, change: { visible?: boolean; opacity?: number }): SceneLayer {
    const opacity = change.opacity === undefined ? undefined : Math.min(1, Math.max(0, change.opacity));
    if (id === BASEMAP_ID && this.basemapLayer) {
      if (change.visible !== undefined) this.basemapLayer.show = change.visible;
      if (opacity !== undefined) this.basemapLayer.alpha = opacity;
    } else if (this.tilesets.has(id)) {
      const entry = this.tilesets.get(id)!;
      if (change.visible !== undefined) entry.tileset.show = change.visible;
      if (opacity !== undefined) {
        entry.opacity = opacity;
        entry.tileset.style = new Cesium3DTileStyle({ color: `color('white', ${opacity})` });
      }
    } else if (this.objectSets.has(id)) {
      if (change.visible !== undefined) this.objectSets.get(id)!.source.show = change.visible;
    } else {
      throw new Error(`no layer ${id}`);
    }
    return this.layers().find((layer) => layer.id === id)!;
  }

  async addTileset(id: string, url: string, title: string): Promise<void> {
    const tileset = await Cesium3DTileset.fromUrl(url);
    this.removeLayer(id);
    const loaded = new Promise<void>((resolve) => tileset.initialTilesLoaded.addEventListener(() => resolve()));
    this.widget.scene.primitives.add(tileset);
    this.tilesets.set(id, { tileset, title, opacity: 1 });
    await this.widget.zoomTo(tileset);
    await loaded;
  }

  removeLayer(id: string): boolean {
    const tileset = this.tilesets.get(id);
    if (tileset) {
      this.widget.scene.primitives.remove(tileset.tileset);
      this.tilesets.delete(id);
      return true;
    }
    return this.removeObjects(id) > 0;
  }

  async setTerrain(terrain: { sessionId: string; url: string } | null): Promise<void> {
    this.widget.scene.terrainProvider = terrain
      ? await CesiumTerrainProvider.fromUrl(terrain.url, { requestVertexNormals: true })
      : new EllipsoidTerrainProvider();
    this.terrain = terrain?.sessionId ?? null;
  }

  terrainSession(): string | null {
    return this.terrain;
  }

  async addObjects(geojson: unknown, options: { id?: string; color?: string; fit?: boolean }) {
    const id = options.id ?? `objects-${++this.objectCount}`;
    const color = Color.fromCssColorString(options.color ?? "#f59e0b");
    const source = await GeoJsonDataSource.load(geojson as object, {
      stroke: color,
      fill: color.withAlpha(0.35),
      markerColor: color,
      clampToGround: true,
    });
    this.removeObjects(id);
    await this.widget.dataSources.add(source);
    this.objectSets.set(id, { source, geojson });
    if (options.fit) await this.widget.zoomTo(source);
    return { id, entities: source.entities.values.length };
  }

  objects(id?: string): unknown {
    if (id !== undefined) {
      const entry = this.objectSets.get(id);
      if (!entry) throw new Error(`no objects ${id}`);
      return entry.geojson;
    }
    return Object.fromEntries([...this.objectSets].map(([key, entry]) => [key, entry.geojson]));
  }

  removeObjects(id?: string): number {
    const ids = id === undefined ? [...this.objectSets.keys()] : this.objectSets.has(id) ? [id] : [];
    for (const key of ids) {
      this.widget.dataSources.remove(this.objectSets.get(key)!.source, true);
      this.objectSets.delete(key);
    }
    return ids.length;
  }

  destroy(): void {
    if (automationScene().__TELLAN_SCENE3D__ === this.widget.scene) delete automationScene().__TELLAN_SCENE3D__;
    this.widget.destroy();
  }
}

export async function createScene(container: HTMLElement, options: SceneOptions): Promise<Scene3d> {
  const scene = new PreviewScene(container, options);
  try {
    await scene.init();
  } catch (error) {
    scene.destroy();
    throw error;
  }
  return scene;
}
