// The 2D map: the basemap through the program, the area of interest (drawn or imported),
// and the overlays the tasks panel hands in.
import OlMap from "ol/Map";
import View from "ol/View";
import { createBox } from "ol/interaction/Draw";
import Draw from "ol/interaction/Draw";
import TileLayer from "ol/layer/Tile";
import VectorLayer from "ol/layer/Vector";
import { fromLonLat, toLonLat, transformExtent } from "ol/proj";
import VectorSource from "ol/source/Vector";
import Feature from "ol/Feature";
import { Polygon as OlPolygon } from "ol/geom";
import { Fill, Stroke, Style } from "ol/style";
import "ol/ol.css";
import { useEffect, useRef, useState } from "react";
import { type Language, t } from "../i18n";
import type { CommandCall } from "../ipc/bridge";
import { type Area, type Polygon, areaBounds } from "./area";
import { basemapSource } from "./basemap";
import { TileQueue } from "./tileQueue";

export type DrawMode = "none" | "rectangle" | "polygon";

interface MapViewProps {
  language: Language;
  desktop: boolean;
  call: CommandCall;
  area: Area | null;
  onArea(area: Area | null): void;
  // Extra layers (plan bounds, tile grids, rasters) placed by their owners.
  onReady?(map: OlMap | null): void;
}

const areaStyle = new Style({
  stroke: new Stroke({ color: "#5b5bd6", width: 2 }),
  fill: new Fill({ color: "rgba(91, 91, 214, 0.12)" }),
});

function areaFeatures(area: Area): Feature[] {
  return area.polygons.map(
    (polygon) => new Feature(new OlPolygon(polygon.map((ring) => ring.map((p) => fromLonLat(p))))),
  );
}

function drawnArea(feature: Feature): Area | null {
  const geometry = feature.getGeometry();
  if (!(geometry instanceof OlPolygon)) return null;
  const polygon: Polygon = geometry
    .getCoordinates()
    .map((ring) => ring.map((c) => toLonLat(c) as [number, number]));
  return { polygons: [polygon], bounds: areaBounds([polygon]) };
}

export function MapView({ language, desktop, call, area, onArea, onReady }: MapViewProps) {
  const element = useRef<HTMLDivElement>(null);
  const map = useRef<OlMap | null>(null);
  const areaSource = useRef(new VectorSource());
  const [mode, setMode] = useState<DrawMode>("none");
  const onAreaRef = useRef(onArea);
  onAreaRef.current = onArea;

  useEffect(() => {
    if (!element.current) return;
    const layers = [];
    // The preview has no program to fetch tiles through.
    if (desktop) layers.push(new TileLayer({ source: basemapSource(call, new TileQueue()), zIndex: 0 }));
    layers.push(new VectorLayer({ source: areaSource.current, style: areaStyle, zIndex: 800 }));
    const created = new OlMap({
      target: element.current,
      layers,
      view: new View({ center: fromLonLat([105, 35]), zoom: 3, maxZoom: 22 }),
    });
    map.current = created;
    onReady?.(created);
    return () => {
      onReady?.(null);
      created.setTarget(undefined);
      map.current = null;
    };
    // The map is made once per shell and command wrapper.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [desktop, call]);

  // The drawn or imported area, and the view fitted to a new one.
  useEffect(() => {
    const source = areaSource.current;
    source.clear();
    if (!area) return;
    source.addFeatures(areaFeatures(area));
    const view = map.current?.getView();
    const size = map.current?.getSize();
    if (view && size) view.fit(transformExtent(area.bounds, "EPSG:4326", "EPSG:3857"), { padding: [40, 40, 40, 40], maxZoom: 16 });
  }, [area]);

  useEffect(() => {
    const current = map.current;
    if (!current || mode === "none") return;
    const draw =
      mode === "rectangle"
        ? new Draw({ type: "Circle", geometryFunction: createBox() })
        : new Draw({ type: "Polygon" });
    draw.on("drawend", (event) => {
      const drawn = drawnArea(event.feature);
      setMode("none");
      if (drawn) onAreaRef.current(drawn);
    });
    current.addInteraction(draw);
    return () => {
      current.removeInteraction(draw);
    };
  }, [mode]);

  const tool = (value: DrawMode, label: string) => (
    <button type="button" aria-pressed={mode === value} onClick={() => setMode(mode === value ? "none" : value)}>
      {label}
    </button>
  );

  return (
    <div className="map-view">
      <div ref={element} className="map-view-canvas" data-testid="map" />
      <div className="map-toolbar" role="toolbar" aria-label={t(language, "mapTools")}>
        {tool("rectangle", t(language, "drawRectangle"))}
        {tool("polygon", t(language, "drawPolygon"))}
        {area && (
          <button type="button" onClick={() => onArea(null)}>
            {t(language, "clearArea")}
          </button>
        )}
      </div>
    </div>
  );
}
