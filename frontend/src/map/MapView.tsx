// The map column: the 2D map (the basemap through the program, the area of interest drawn or
// imported, the overlays the tasks panel hands in) and, once opened, the 3D preview.
import OlMap from "ol/Map";
import { createStringXY } from "ol/coordinate";
import { defaults as defaultControls } from "ol/control/defaults";
import MousePosition from "ol/control/MousePosition";
import ScaleLine from "ol/control/ScaleLine";
import View from "ol/View";
import { createBox } from "ol/interaction/Draw";
import Draw from "ol/interaction/Draw";
import type BaseLayer from "ol/layer/Base";
import ImageLayer from "ol/layer/Image";
import TileLayer from "ol/layer/Tile";
import WebGLTileLayer from "ol/layer/WebGLTile";
import GeoTIFF from "ol/source/GeoTIFF";
import GeoJSON from "ol/format/GeoJSON";
import ImageStatic from "ol/source/ImageStatic";
import VectorLayer from "ol/layer/Vector";
import { fromLonLat, toLonLat, transformExtent } from "ol/proj";
import VectorSource from "ol/source/Vector";
import Feature from "ol/Feature";
import { Polygon as OlPolygon } from "ol/geom";
import { Circle as CircleStyle, Fill, Stroke, Style, Text } from "ol/style";
import "ol/ol.css";
import { useCallback, useEffect, useRef, useState, useSyncExternalStore } from "react";
import { type Language, type TextKey, t, tf } from "../i18n";
import { askedText } from "../views/SourcesView";
import { type CommandCall, schemeAddress } from "../ipc/bridge";
import { errorText } from "../app/errorText";
import { Scene3dView } from "./Scene3dView";
import { type Scene3dHost, closeIonTerrain, openIonTerrain, terrainConnection } from "./scene3d";
import { DATA_CONNECTION_CLOSED_EVENT, listen } from "../app/pageEvents";
import { PLAN_OUTLINE_EVENT } from "../agent/toolExecutor";
import { type Area, type Polygon, areaBounds } from "./area";
import { type BasemapLoss, BasemapNotice, artifactTilesSource, basemapSource, registeredSource } from "./basemap";
import { type Box, type LabelRoom, makeGraticule } from "./graticule";
import type { RegisteredSource } from "../tasks/imagery";
import { type MapOverlays, NO_OVERLAYS, jobGridFeatures, planFeatures } from "./overlays";
import { TileQueue } from "./tileQueue";
import type { NewArea } from "./rangeSave";
import { type KeptArea, MAP_SESSION_PREFIX, keepInMapSession, keptAreaOf, readMapSession } from "./mapSession";
import {
  DATA_PREVIEW_EVENT,
  type DataPreviewRequest,
  RASTER_CACHE_TILES,
  RASTER_Z_INDEX,
  type RasterOverlay,
  ensureProjection,
} from "./raster";

export type DrawMode = "none" | "rectangle" | "polygon";

interface MapViewProps {
  language: Language;
  desktop: boolean;
  call: CommandCall;
  area: Area | null;
  onArea(area: Area | null): void;
  // An area the user finished drawing, to be kept as a range of the conversation; without it a
  // drawing is only shown.
  onNewArea?(made: NewArea): void;
  overlays?: MapOverlays;
  // Changes the overlays: the list of shown results hides them through it.
  onOverlays?(update: (current: MapOverlays) => MapOverlays): void;
  // Changes whenever a source has been saved: the selector reads the sources again.
  sourcesRevision?: number;
  // The map once made, and null when it goes (the in-page tool server works over it).
  onMap?(map: OlMap | null): void;
  // The 3D view's mode and scene, shared with its tool server; no 3D view without it.
  scene3d?: Scene3dHost;
  conversationId?: string;
  // Where the map keeps its session per conversation; without it nothing is kept.
  store?: Pick<Storage, "getItem" | "setItem"> | null;
}

const planStyle = (feature: { get(key: string): unknown }) =>
  feature.get("kind") === "grid"
    ? new Style({ stroke: new Stroke({ color: "rgba(230, 140, 30, 0.55)", width: 1 }) })
    : new Style({ stroke: new Stroke({ color: "#e68c1e", width: 2, lineDash: [6, 4] }) });

// Done cells and the progress label of jobs' grids; under the results, which replace them.
export const DONE_CELL_FILL = "rgba(22, 163, 74, 0.4)";
export const JOB_GRID_Z_INDEX = 740;
const doneStyle = new Style({ fill: new Fill({ color: DONE_CELL_FILL }) });
const jobGridStyle = (feature: { get(key: string): unknown }) => {
  const kind = feature.get("kind");
  if (kind === "done") return doneStyle;
  if (kind === "progress")
    return new Style({
      text: new Text({
        text: String(feature.get("label")),
        font: "600 13px sans-serif",
        fill: new Fill({ color: "#1a2233" }),
        stroke: new Stroke({ color: "#ffffff", width: 3 }),
      }),
    });
  return planStyle(feature);
};

const areaStyle = new Style({
  stroke: new Stroke({ color: "#5b5bd6", width: 2 }),
  fill: new Fill({ color: "rgba(91, 91, 214, 0.12)" }),
});

function rasterLayer(raster: RasterOverlay): WebGLTileLayer | null {
  const projection = ensureProjection(raster.crs, raster.crsDefinition);
  if (!projection) return null;
  return new WebGLTileLayer({
    source: new GeoTIFF({
      sources: [{ url: raster.url, bands: raster.bands, min: raster.min, max: raster.max, nodata: raster.nodata }],
      projection,
    }),
    zIndex: RASTER_Z_INDEX,
    cacheSize: RASTER_CACHE_TILES,
    properties: { id: raster.id },
  });
}

// Points need a mark of their own: a style without an image draws none.
const previewStyle = new Style({
  stroke: new Stroke({ color: "#0f9d8a", width: 2 }),
  fill: new Fill({ color: "rgba(15, 157, 138, 0.18)" }),
  image: new CircleStyle({ radius: 5, fill: new Fill({ color: "#0f9d8a" }), stroke: new Stroke({ color: "#ffffff", width: 1 }) }),
});

// What the 2D map shows, in degrees (west, south, east, north) within the globe's range.
function shownBounds(map: OlMap | null): [number, number, number, number] | null {
  const size = map?.getSize();
  if (!map || !size) return null;
  const [west, south, east, north] = transformExtent(map.getView().calculateExtent(size), "EPSG:3857", "EPSG:4326");
  const lon = (value: number) => Math.max(-180, Math.min(180, value));
  const lat = (value: number) => Math.max(-85, Math.min(85, value));
  return [lon(west), lat(south), lon(east), lat(north)];
}

function areaFeatures(area: Area): Feature[] {
  return area.polygons.map(
    (polygon) => new Feature(new OlPolygon(polygon.map((ring) => ring.map((p) => fromLonLat(p))))),
  );
}

function areaOf(feature: Feature): Area | null {
  const geometry = feature.getGeometry();
  if (!(geometry instanceof OlPolygon)) return null;
  const polygon: Polygon = geometry
    .getCoordinates()
    .map((ring) => ring.map((c) => toLonLat(c) as [number, number]));
  return { polygons: [polygon], bounds: areaBounds([polygon]) };
}

// What the notice of a lost basemap says: with a source of the user's own shown and failing
// too, that this source fails and what asking its server gave; else where to choose one.
function basemapNoticeText(loss: BasemapLoss, shown: RegisteredSource | undefined, anySource: boolean, language: Language): string {
  if (!loss.sourceFailing) return `${t(language, "basemapFailing")} ${t(language, anySource ? "basemapOwnSource" : "basemapAddSource")}`;
  const name = shown?.descriptor.displayName ?? "";
  if (loss.failure === undefined || !shown) return tf(language, "basemapSourceFailing", { name });
  return tf(language, "basemapSourceFailingAsked", { name, asked: askedText(shown.endpoint.urlTemplate, loss.failure, language) });
}

// What stands over the map's canvas: its tools and drawing hint, its notices, the results shown.
const MAP_OVERLAYS = ".map-toolbar, .map-draw-hint, .map-notice, .map-shown";

export function MapView({
  language,
  desktop,
  call,
  area,
  onArea,
  onNewArea,
  overlays = NO_OVERLAYS,
  onOverlays,
  sourcesRevision = 0,
  onMap,
  scene3d,
  conversationId = "",
  store = null,
}: MapViewProps) {
  const element = useRef<HTMLDivElement>(null);
  const map = useRef<OlMap | null>(null);
  // Set once the map is made, after the page's first frames: what needs the map waits for it.
  const [made, setMade] = useState<OlMap | null>(null);
  const areaSource = useRef(new VectorSource());
  const planSource = useRef(new VectorSource());
  const jobGridSource = useRef(new VectorSource());
  const imageLayers = useRef(new Map<string, { url: string; layer: ImageLayer<ImageStatic> }>());
  const rasterLayers = useRef(new Map<string, { sha256: string; layer: WebGLTileLayer }>());
  const tileLayers = useRef(new Map<string, TileLayer>());
  const previewLayers = useRef(new Map<string, { token: string; layer: VectorLayer }>());
  const queue = useRef(new TileQueue());
  const sourceLayer = useRef(new TileLayer({ zIndex: 100 }));
  const [mode, setMode] = useState<DrawMode>("none");
  const [sources, setSources] = useState<RegisteredSource[]>([]);
  const [shownSource, setShownSource] = useState<RegisteredSource["descriptor"] | null>(null);
  // The source shown, as the session is written before the change is drawn: the session of a
  // conversation just opened is not written with the source of the one before.
  const shownNow = useRef<RegisteredSource["descriptor"] | null>(null);
  const show = useCallback((descriptor: RegisteredSource["descriptor"] | null) => {
    shownNow.current = descriptor;
    setShownSource(descriptor);
  }, []);
  const [basemapFailing, setBasemapFailing] = useState(false);
  // The notice of a lost basemap holds while nothing of the user's own fills the map instead:
  // the basemap's loss alone, or with the source the user shows over it.
  const [basemapNotice, setBasemapNotice] = useState<BasemapLoss | null>(null);
  const notice = useRef<BasemapNotice | null>(null);
  // Dismissed, a notice stays away for the page's session; one of the other loss still comes.
  const [basemapNoticeDismissed, setBasemapNoticeDismissed] = useState<{ basemap?: boolean; source?: boolean }>({});
  // Degrees and their labels: what places the map when there is no basemap to read.
  // The degrees' labels stand where the map shows them whole, clear of what stands over it.
  const roomOfLabels = useCallback((): LabelRoom | null => {
    const current = map.current;
    const size = current?.getSize();
    const target = current?.getTargetElement();
    if (!current || !size || !target) return null;
    const box = target.getBoundingClientRect();
    const covered = [...(target.parentElement?.querySelectorAll<HTMLElement>(MAP_OVERLAYS) ?? [])]
      .filter((e) => e.checkVisibility?.() ?? true)
      .map((e): Box => {
        const r = e.getBoundingClientRect();
        return [r.left - box.left, r.top - box.top, r.right - box.left, r.bottom - box.top];
      });
    const center = toLonLat(current.getView().getCenter() ?? [0, 0]);
    return {
      width: size[0],
      height: size[1],
      covered,
      x: (lon) => current.getPixelFromCoordinate(fromLonLat([lon, center[1]]))?.[0] ?? null,
      y: (lat) => current.getPixelFromCoordinate(fromLonLat([center[0], lat]))?.[1] ?? null,
    };
  }, []);
  const graticule = useRef(makeGraticule(language, roomOfLabels));
  const graticuleLanguage = useRef(language);
  const onAreaRef = useRef(onArea);
  onAreaRef.current = onArea;
  const onNewAreaRef = useRef(onNewArea);
  onNewAreaRef.current = onNewArea;
  const subscribe3d = useCallback((listener: () => void) => scene3d?.subscribe(listener) ?? (() => undefined), [scene3d]);
  const mode3d = useSyncExternalStore(subscribe3d, () => scene3d?.mode() ?? "2d");
  // The 3D view stays mounted once opened, so its scene outlives a switch back to 2D.
  const [opened3d, setOpened3d] = useState(false);
  if (mode3d === "3d" && !opened3d) setOpened3d(true);
  const tilesetTokens = useRef(new Map<string, string>());
  const [terrainBusy, setTerrainBusy] = useState(false);
  const [terrainOn, setTerrainOn] = useState(false);
  const [notice3d, setNotice3d] = useState<string | null>(null);

  // The 2D map takes its size again when it is shown.
  useEffect(() => {
    if (mode3d === "2d") map.current?.updateSize();
  }, [mode3d]);

  useEffect(() => {
    const tokens = tilesetTokens.current;
    return () => {
      for (const token of tokens.values()) call("data_asset_unregister", { token }).catch(() => undefined);
      tokens.clear();
    };
  }, [call]);

  useEffect(() => {
    if (!element.current) return;
    const layers: BaseLayer[] = [];
    // The preview has no program to fetch tiles through.
    if (desktop) {
      notice.current = new BasemapNotice(setBasemapFailing, setBasemapNotice);
      layers.push(new TileLayer({ source: basemapSource(call, queue.current, notice.current.basemapOutcome), zIndex: 0 }));
    }
    layers.push(graticule.current);
    layers.push(sourceLayer.current);
    layers.push(new VectorLayer({ source: jobGridSource.current, style: jobGridStyle, zIndex: JOB_GRID_Z_INDEX }));
    layers.push(new VectorLayer({ source: planSource.current, style: planStyle, zIndex: 790 }));
    layers.push(new VectorLayer({ source: areaSource.current, style: areaStyle, zIndex: 800 }));
    const target = element.current;
    let created: OlMap | null = null;
    const make = () => {
      // The pointer's longitude and latitude, and a scale line, with or without a basemap.
      // The attributions' button shows the credit sign, not a letter of one language.
      const controls = defaultControls({ attributionOptions: { label: "©" } }).extend([
        new ScaleLine(),
        new MousePosition({ coordinateFormat: createStringXY(5), projection: "EPSG:4326", className: "map-pointer-position" }),
      ]);
      created = new OlMap({ target, layers, controls, view: new View({ center: fromLonLat([105, 35]), zoom: 3, maxZoom: 22 }) });
      map.current = created;
      setMade(created);
      onMap?.(created);
    };
    // Made once the page has drawn its first frame and is idle (a second on at most), so that
    // the map's own first frame does not hold back the page's.
    let idle = 0;
    let frame = requestAnimationFrame(() => {
      if (typeof requestIdleCallback === "function") idle = requestIdleCallback(make, { timeout: 1000 });
      else frame = requestAnimationFrame(make);
    });
    const images = imageLayers.current;
    const rasters = rasterLayers.current;
    const tiled = tileLayers.current;
    const previews = previewLayers.current;
    return () => {
      images.clear();
      rasters.clear();
      tiled.clear();
      for (const { token } of previews.values()) call("data_asset_unregister", { token }).catch(() => undefined);
      previews.clear();
      cancelAnimationFrame(frame);
      if (idle) cancelIdleCallback(idle);
      if (!created) return;
      created.setTarget(undefined);
      map.current = null;
      setMade(null);
      onMap?.(null);
    };
    // The map is made once per shell and command wrapper.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [desktop, call]);

  // Without a basemap (none in the preview, or its tiles lost) the degrees are drawn.
  useEffect(() => {
    graticule.current.setVisible(!desktop || basemapFailing);
  }, [desktop, basemapFailing]);

  // The degrees' labels and the map buttons' tips in the page's language, also after it changes:
  // the grid is made again with its labels' words, the buttons keep their places.
  useEffect(() => {
    const current = map.current;
    if (!current) return;
    if (graticuleLanguage.current !== language) {
      const before = graticule.current;
      const next = makeGraticule(language, roomOfLabels);
      next.setVisible(before.getVisible());
      const layers = current.getLayers();
      const index = layers.getArray().indexOf(before);
      if (index >= 0) layers.setAt(index, next);
      graticule.current = next;
      graticuleLanguage.current = language;
    }
    const tips: [string, TextKey][] = [
      [".ol-zoom-in", "mapZoomIn"],
      [".ol-zoom-out", "mapZoomOut"],
      [".ol-rotate-reset", "mapRotationReset"],
      [".ol-attribution button", "mapAttributions"],
    ];
    for (const [selector, key] of tips) current.getTargetElement()?.querySelector(selector)?.setAttribute("title", t(language, key));
  }, [language, made]);

  const loadSources = () => {
    if (desktop) call<RegisteredSource[]>("sources_list").then(setSources, () => setSources([]));
  };
  // eslint-disable-next-line react-hooks/exhaustive-deps
  useEffect(loadSources, [desktop, call, sourcesRevision]);

  // The conversation's session: its view now, its source once the sources are read, and its
  // area, once its saved range is read (a conversation that kept none keeps the area shown).
  const wantedSource = useRef<string | null>(null);
  const wantedArea = useRef<KeptArea | undefined>(undefined);
  // An area drawn, or brought back by the session: the view is where the user was looking or
  // where the session left it, not fitted to the area.
  const unfitted = useRef<Area | null>(null);
  const sessionKey = conversationId && store ? `${MAP_SESSION_PREFIX}${conversationId}` : null;
  useEffect(() => {
    const current = map.current;
    const session = sessionKey ? readMapSession(store!.getItem(sessionKey)) : null;
    if (!current || !session) return;
    // Shown once listed: one no longer listed leaves the basemap alone, as at a start.
    wantedSource.current = session.sourceId;
    show(null);
    current.getView().setCenter(fromLonLat(session.center));
    current.getView().setZoom(session.zoom);
    const kept = session.area;
    wantedArea.current = kept;
    if (!kept) return;
    let reading = true;
    const restore = (polygons: Polygon[], range?: { boundaryId: string; name: string }) => {
      if (!reading || wantedArea.current !== kept) return;
      wantedArea.current = undefined;
      unfitted.current = { polygons, bounds: areaBounds(polygons), ...(range ? { ...range, conversationId } : {}) };
      onAreaRef.current(unfitted.current);
    };
    if ("polygons" in kept) restore(kept.polygons);
    else
      call<{ name: string; geometry: { polygons: Polygon[] } }>("boundaries_get", { conversationId, boundaryId: kept.boundaryId }).then(
        (stored) => restore(stored.geometry.polygons, { boundaryId: kept.boundaryId, name: stored.name }),
        // A range removed since is not brought back.
        () => {
          if (wantedArea.current === kept) wantedArea.current = undefined;
        },
      );
    return () => {
      reading = false;
    };
    // Read once per conversation and map.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [sessionKey, made]);
  // Read again once the session is: the sources may have come before the map was made.
  useEffect(() => {
    const wanted = wantedSource.current;
    if (wanted === null) return;
    const found = sources.find((entry) => entry.descriptor.id === wanted);
    if (!found) return;
    wantedSource.current = null;
    show(found.descriptor);
  }, [sources, sessionKey, made]);
  const writeSession = useCallback(() => {
    const view = map.current?.getView();
    const center = view?.getCenter();
    const zoom = view?.getZoom();
    if (!sessionKey || !center || zoom === undefined) return;
    const [lon, lat] = toLonLat(center);
    keepInMapSession(store!, conversationId, {
      center: [lon, lat],
      zoom,
      sourceId: shownNow.current?.id ?? wantedSource.current,
      area: wantedArea.current ?? keptAreaOf(area, conversationId),
    });
  }, [sessionKey, store, conversationId, shownSource, area]);
  useEffect(writeSession, [writeSession]);
  useEffect(() => {
    const current = map.current;
    if (!current) return;
    current.on("moveend", writeSession);
    return () => current.un("moveend", writeSession);
  }, [writeSession, made]);

  // A registered source over the basemap, its tiles through the map's queue.
  useEffect(() => {
    const outcome = notice.current?.showSource(shownSource !== null);
    sourceLayer.current.setSource(
      shownSource
        ? registeredSource(
            call,
            queue.current,
            {
              id: shownSource.id,
              attribution: shownSource.attribution,
              minZoom: shownSource.minZoom,
              maxZoom: shownSource.maxZoom,
            },
            outcome,
          )
        : null,
    );
  }, [shownSource, call]);

  // The chosen source is the 3D scene's imagery too, once the scene is shown.
  const applied3dSource = useRef<string | null>(null);
  useEffect(() => {
    const wanted = shownSource?.id ?? null;
    if (!scene3d || mode3d !== "3d" || applied3dSource.current === wanted) return;
    applied3dSource.current = wanted;
    void scene3d
      .scene()
      .then((scene) => scene.setBasemap(wanted ? { kind: "source", sourceId: wanted } : { kind: desktop ? "osm" : "naturalEarth" }))
      .catch((error: unknown) => setNotice3d(errorText(error, language)));
  }, [shownSource, mode3d, scene3d, desktop, language]);

  // The drawn or imported area, and the view fitted to a new one that came from elsewhere (a
  // file, a saved range); the same polygons once saved as a range are not fitted again.
  const fittedPolygons = useRef<Polygon[] | null>(null);
  useEffect(() => {
    const source = areaSource.current;
    source.clear();
    if (area) wantedArea.current = undefined;
    if (!area) return;
    source.addFeatures(areaFeatures(area));
    const view = map.current?.getView();
    const size = map.current?.getSize();
    if (!view || !size) return;
    if (area.polygons !== unfitted.current?.polygons && area.polygons !== fittedPolygons.current)
      view.fit(transformExtent(area.bounds, "EPSG:4326", "EPSG:3857"), { padding: [40, 40, 40, 40], maxZoom: 16 });
    fittedPolygons.current = area.polygons;
  }, [area, made]);

  useEffect(() => {
    planSource.current.clear();
    if (overlays.plan) planSource.current.addFeatures(planFeatures(overlays.plan));
  }, [overlays.plan]);

  // A plan the agent made is outlined and shown.
  const onOverlaysRef = useRef(onOverlays);
  onOverlaysRef.current = onOverlays;
  useEffect(
    () =>
      listen<{ bounds: [number, number, number, number] }>(PLAN_OUTLINE_EVENT, (detail) => {
        if (!detail) return;
        onOverlaysRef.current?.((current) => ({ ...current, plan: { bounds: detail.bounds, grid: null } }));
        const current = map.current;
        if (current?.getSize()) current.getView().fit(transformExtent(detail.bounds, "EPSG:4326", "EPSG:3857"), { padding: [40, 40, 40, 40], maxZoom: 16 });
      }),
    [],
  );

  useEffect(() => {
    jobGridSource.current.clear();
    jobGridSource.current.addFeatures(overlays.jobGrids.flatMap(jobGridFeatures));
  }, [overlays.jobGrids]);

  // Result pictures: one layer each, replaced when its picture changes.
  useEffect(() => {
    const current = map.current;
    if (!current) return;
    const wanted = new Set(overlays.images.map((image) => image.id));
    for (const [id, entry] of imageLayers.current)
      if (!wanted.has(id)) {
        current.removeLayer(entry.layer);
        imageLayers.current.delete(id);
      }
    for (const image of overlays.images) {
      const existing = imageLayers.current.get(image.id);
      if (existing?.url === image.url) continue;
      if (existing) current.removeLayer(existing.layer);
      const layer = new ImageLayer({
        source: new ImageStatic({
          url: image.url,
          imageExtent: transformExtent(image.bounds, "EPSG:4326", "EPSG:3857"),
        }),
        zIndex: 750,
        properties: { id: image.id },
      });
      current.addLayer(layer);
      imageLayers.current.set(image.id, { url: image.url, layer });
    }
  }, [overlays.images, made]);

  // Job GeoTIFFs: one layer each, replaced when the file's digest changes.
  useEffect(() => {
    const current = map.current;
    if (!current) return;
    const wanted = new Set(overlays.rasters.map((raster) => raster.id));
    for (const [id, entry] of rasterLayers.current)
      if (!wanted.has(id)) {
        current.removeLayer(entry.layer);
        rasterLayers.current.delete(id);
      }
    for (const raster of overlays.rasters) {
      const existing = rasterLayers.current.get(raster.id);
      if (existing?.sha256 === raster.sha256) continue;
      if (existing) current.removeLayer(existing.layer);
      rasterLayers.current.delete(raster.id);
      const layer = rasterLayer(raster);
      if (!layer) continue;
      current.addLayer(layer);
      rasterLayers.current.set(raster.id, { sha256: raster.sha256, layer });
      // A result newly shown is brought into view.
      if (!existing && raster.bounds && current.getSize())
        current.getView().fit(transformExtent(raster.bounds, "EPSG:4326", "EPSG:3857"), { padding: [40, 40, 40, 40] });
    }
  }, [overlays.rasters, made]);

  // Jobs' own tiles: one layer each, kept to the cells the job downloaded.
  useEffect(() => {
    const current = map.current;
    if (!current) return;
    const wanted = new Set(overlays.tiles.map((tiles) => tiles.id));
    for (const [id, layer] of tileLayers.current)
      if (!wanted.has(id)) {
        current.removeLayer(layer);
        tileLayers.current.delete(id);
      }
    for (const tiles of overlays.tiles) {
      if (tileLayers.current.has(tiles.id)) continue;
      const extent = transformExtent(tiles.bounds, "EPSG:4326", "EPSG:3857");
      const layer = new TileLayer({
        source: artifactTilesSource(call, queue.current, tiles),
        extent,
        zIndex: 750,
        properties: { id: tiles.id },
      });
      current.addLayer(layer);
      tileLayers.current.set(tiles.id, layer);
      if (current.getSize()) current.getView().fit(extent, { padding: [40, 40, 40, 40], maxZoom: tiles.maxZoom });
    }
  }, [overlays.tiles, call, made]);

  // Data previews asked for by the tasks panel; the map reports when one has loaded. Those asked
  // for before the map is made wait for it.
  const earlyPreviews = useRef<DataPreviewRequest[]>([]);
  useEffect(() => {
    const show = (request: DataPreviewRequest) => {
      const current = map.current;
      if (!current) return void earlyPreviews.current.push(request);
      if (request.preview.kind === "tiles3d") {
        if (!scene3d) return request.report(t(language, "mapUnavailable"));
        const id = `data-${request.taskId}`;
        const old = tilesetTokens.current.get(id);
        if (old !== undefined && old !== request.preview.token)
          call("data_asset_unregister", { token: old }).catch(() => undefined);
        tilesetTokens.current.set(id, request.preview.token);
        void scene3d
          .scene()
          .then((scene) => scene.addTileset(id, request.url, request.taskId))
          .then(
            () => request.report(null),
            (error: unknown) => request.report(error instanceof Error ? error.message : t(language, "previewLoadFailed")),
          );
        return;
      }
      const old = previewLayers.current.get(request.taskId);
      if (old) {
        current.removeLayer(old.layer);
        if (old.token !== request.preview.token)
          call("data_asset_unregister", { token: old.token }).catch(() => undefined);
      }
      const source = new VectorSource({ url: request.url, format: new GeoJSON() });
      source.once("featuresloadend", () => request.report(null));
      source.once("featuresloaderror", () => request.report(t(language, "previewLoadFailed")));
      const layer = new VectorLayer({ source, style: previewStyle, zIndex: 760, properties: { id: `data-${request.taskId}` } });
      current.addLayer(layer);
      previewLayers.current.set(request.taskId, { token: request.preview.token, layer });
      const bounds = request.preview.bounds;
      if (bounds && current.getSize())
        current.getView().fit(transformExtent(bounds, "EPSG:4326", "EPSG:3857"), { padding: [40, 40, 40, 40], maxZoom: 16 });
    };
    if (made) for (const request of earlyPreviews.current.splice(0)) show(request);
    const onPreview = (event: Event) => show((event as CustomEvent<DataPreviewRequest>).detail);
    window.addEventListener(DATA_PREVIEW_EVENT, onPreview);
    return () => window.removeEventListener(DATA_PREVIEW_EVENT, onPreview);
  }, [language, call, scene3d, made]);

  // Ion terrain under the 3D scene, through a terrain session of the program.
  const toggleTerrain = async () => {
    if (!scene3d) return;
    setTerrainBusy(true);
    try {
      const scene = await scene3d.scene();
      if (terrainOn) await closeIonTerrain(scene, call);
      else await openIonTerrain(scene, call, schemeAddress, conversationId);
      setTerrainOn(!terrainOn);
      setNotice3d(null);
    } catch (error) {
      setNotice3d(errorText(error, language));
    } finally {
      setTerrainBusy(false);
    }
  };

  // The terrain goes with the Ion connection it was opened through.
  useEffect(() => {
    if (!scene3d) return;
    return listen<{ kind?: unknown; connectionId?: unknown }>(DATA_CONNECTION_CLOSED_EVENT, (detail) => {
      const scene = scene3d.loaded();
      if (detail?.kind !== "tiles3d" || !scene || terrainConnection(scene) !== detail.connectionId) return;
      void closeIonTerrain(scene, call).then(() => {
        setTerrainOn(false);
        setNotice3d(t(language, "terrainConnectionRemoved"));
      });
    });
  }, [scene3d, call, language]);

  useEffect(() => {
    const current = map.current;
    if (!current || mode === "none") return;
    const draw =
      mode === "rectangle"
        ? new Draw({ type: "Circle", geometryFunction: createBox() })
        : new Draw({ type: "Polygon" });
    draw.on("drawend", (event) => {
      const drawn = areaOf(event.feature);
      setMode("none");
      unfitted.current = drawn;
      if (!drawn) return;
      if (onNewAreaRef.current) onNewAreaRef.current({ area: drawn });
      else onAreaRef.current(drawn);
    });
    // Escape leaves the drawing, as the hint says.
    const onKey = (event: globalThis.KeyboardEvent) => {
      if (event.key !== "Escape") return;
      draw.abortDrawing();
      setMode("none");
    };
    document.addEventListener("keydown", onKey);
    current.addInteraction(draw);
    return () => {
      document.removeEventListener("keydown", onKey);
      current.removeInteraction(draw);
    };
  }, [mode, made]);

  const tool = (value: DrawMode, label: string) => (
    <button type="button" aria-pressed={mode === value} onClick={() => setMode(mode === value ? "none" : value)}>
      {label}
    </button>
  );

  const shown = [
    ...overlays.rasters.map((raster) => ({ id: raster.id, label: raster.label ?? raster.id })),
    ...overlays.images.map((image) => ({ id: image.id, label: image.label ?? image.id })),
    ...overlays.tiles.map((tiles) => ({ id: tiles.id, label: tiles.label ?? tiles.id })),
  ];
  const hide = (id: string) =>
    onOverlays?.((current) => ({
      ...current,
      rasters: current.rasters.filter((raster) => raster.id !== id),
      images: current.images.filter((image) => image.id !== id),
      tiles: current.tiles.filter((tiles) => tiles.id !== id),
    }));

  // The 3D view opens over the area, or else over what the 2D map shows (a result it was fitted
  // to), never on the whole globe away from the work.
  const open3d = (host: Scene3dHost) => {
    const bounds = area?.bounds ?? shownBounds(map.current);
    host.scene().then(
      (scene) => bounds && scene.flyToBounds(bounds, 0),
      () => undefined,
    );
  };

  return (
    <div className="map-view" data-view-mode={mode3d}>
      <div ref={element} className="map-view-canvas" data-testid="map" hidden={mode3d === "3d"} />
      {scene3d && opened3d && (
        <Scene3dView language={language} desktop={desktop} call={call} host={scene3d} hidden={mode3d !== "3d"} />
      )}
      {notice3d && mode3d === "3d" && (
        <p className="map-notice" role="alert" data-notice="scene3d">
          {notice3d}
        </p>
      )}
      {basemapNotice && !basemapNoticeDismissed[basemapNotice.sourceFailing ? "source" : "basemap"] && (
        <div className="map-notice" role="status" data-notice="basemap" data-source-failing={basemapNotice.sourceFailing || undefined}>
          <p>{basemapNoticeText(basemapNotice, shownSource ? sources.find((s) => s.descriptor.id === shownSource.id) : undefined, sources.length > 0, language)}</p>
          <button type="button" onClick={() => setBasemapNoticeDismissed((d) => ({ ...d, [basemapNotice.sourceFailing ? "source" : "basemap"]: true }))}>
            {t(language, "dismissNotice")}
          </button>
        </div>
      )}
      {shown.length > 0 && (
        <ul className="map-shown" aria-label={t(language, "shownResults")}>
          {shown.map((entry) => (
            <li key={entry.id} data-shown-id={entry.id}>
              <span>{entry.label}</span>
              {onOverlays && (
                <button type="button" onClick={() => hide(entry.id)}>
                  {t(language, "hideResult")}
                </button>
              )}
            </li>
          ))}
        </ul>
      )}
      {/* The tools, and how to finish the shape being drawn under them, within the map's width. */}
      <div className="map-top">
        <div className="map-toolbar" role="toolbar" aria-label={t(language, "mapTools")}>
          {scene3d && (
            <button type="button" aria-pressed={mode3d === "3d"} onClick={() => (mode3d === "3d" ? scene3d.setMode("2d") : open3d(scene3d))}>
              {t(language, mode3d === "3d" ? "view2d" : "view3d")}
            </button>
          )}
          {scene3d && desktop && mode3d === "3d" && (
            <button type="button" aria-pressed={terrainOn} disabled={terrainBusy} onClick={() => void toggleTerrain()}>
              {t(language, "ionTerrain")}
            </button>
          )}
          {mode3d === "2d" && tool("rectangle", t(language, "drawRectangle"))}
          {mode3d === "2d" && tool("polygon", t(language, "drawPolygon"))}
          {desktop && sources.length > 0 && (
            <label className="map-source">
              {t(language, "mapSource")}
              <select
                aria-label={t(language, "mapSource")}
                value={shownSource?.id ?? ""}
                onFocus={loadSources}
                onChange={(e) => {
                  wantedSource.current = null;
                  show(sources.find((entry) => entry.descriptor.id === e.target.value)?.descriptor ?? null);
                }}
              >
                <option value="">{t(language, "basemapOnly")}</option>
                {sources.map(({ descriptor }) => (
                  <option key={descriptor.id} value={descriptor.id} translate="no">
                    {descriptor.displayName}
                  </option>
                ))}
              </select>
            </label>
          )}
          {area && (
            <button type="button" onClick={() => onArea(null)}>
              {t(language, "clearArea")}
            </button>
          )}
        </div>
        {mode !== "none" && (
          <p className="map-draw-hint" role="status" data-testid="draw-hint">
            {t(language, mode === "polygon" ? "drawPolygonHint" : "drawRectangleHint")}
          </p>
        )}
      </div>
    </div>
  );
}
