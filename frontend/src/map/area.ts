// The area of interest in WGS84 longitude/latitude: one or more polygons and their extent.
// Drawn on the map, imported from GeoJSON or read from a saved range.

export type Position = [number, number];
export type Polygon = Position[][];

export interface Area {
  polygons: Polygon[];
  bounds: [number, number, number, number]; // west, south, east, north
  // The saved range it was read from or saved as, when it is one: its id, name and conversation.
  boundaryId?: string;
  name?: string;
  conversationId?: string;
}

const AREA_ERRORS = {
  coordinate: { "zh-CN": "坐标格式无效", en: "A coordinate is not valid" },
  outOfRange: { "zh-CN": "坐标超出经纬度范围", en: "A coordinate is outside longitude and latitude ranges" },
  polygon: { "zh-CN": "多边形格式无效", en: "A polygon is not valid" },
  ring: { "zh-CN": "多边形至少需要四个点", en: "A polygon needs at least four points" },
  notGeoJson: { "zh-CN": "不是 GeoJSON 对象", en: "This is not a GeoJSON object" },
  collection: { "zh-CN": "要素集合格式无效", en: "The feature collection is not valid" },
  geometries: { "zh-CN": "几何集合格式无效", en: "The geometry collection is not valid" },
  json: { "zh-CN": "文件不是有效的 JSON", en: "The file is not valid JSON" },
  noPolygons: { "zh-CN": "文件中没有面要素", en: "The file holds no polygons" },
} as const;

// An import failure, with its text in both of the page's languages.
export class AreaError extends Error {
  readonly texts: { "zh-CN": string; en: string };
  constructor(kind: keyof typeof AREA_ERRORS) {
    super(AREA_ERRORS[kind]["zh-CN"]);
    this.name = "AreaError";
    this.texts = AREA_ERRORS[kind];
  }
}

export function areaBounds(polygons: Polygon[]): Area["bounds"] {
  let [west, south, east, north] = [Infinity, Infinity, -Infinity, -Infinity];
  for (const polygon of polygons)
    for (const ring of polygon)
      for (const [lon, lat] of ring) {
        west = Math.min(west, lon);
        east = Math.max(east, lon);
        south = Math.min(south, lat);
        north = Math.max(north, lat);
      }
  return [west, south, east, north];
}

function position(value: unknown): Position {
  if (!Array.isArray(value) || value.length < 2) throw new AreaError("coordinate");
  const [lon, lat] = value as unknown[];
  if (typeof lon !== "number" || typeof lat !== "number" || !Number.isFinite(lon) || !Number.isFinite(lat))
    throw new AreaError("coordinate");
  if (lon < -180 || lon > 180 || lat < -90 || lat > 90) throw new AreaError("outOfRange");
  return [lon, lat];
}

function polygon(value: unknown): Polygon {
  if (!Array.isArray(value) || value.length === 0) throw new AreaError("polygon");
  return value.map((ring) => {
    if (!Array.isArray(ring) || ring.length < 4) throw new AreaError("ring");
    return ring.map(position);
  });
}

function collect(value: unknown, out: Polygon[]): void {
  if (!value || typeof value !== "object") throw new AreaError("notGeoJson");
  const object = value as { type?: unknown; coordinates?: unknown; geometry?: unknown; features?: unknown; geometries?: unknown };
  switch (object.type) {
    case "FeatureCollection":
      if (!Array.isArray(object.features)) throw new AreaError("collection");
      for (const feature of object.features) collect(feature, out);
      return;
    case "Feature":
      if (object.geometry !== null) collect(object.geometry, out);
      return;
    case "GeometryCollection":
      if (!Array.isArray(object.geometries)) throw new AreaError("geometries");
      for (const geometry of object.geometries) collect(geometry, out);
      return;
    case "Polygon":
      out.push(polygon(object.coordinates));
      return;
    case "MultiPolygon":
      if (!Array.isArray(object.coordinates)) throw new AreaError("polygon");
      for (const part of object.coordinates) out.push(polygon(part));
      return;
    default:
      // Points and lines carry no area; they are passed over.
      if (typeof object.type !== "string") throw new AreaError("notGeoJson");
  }
}

// The polygons of a GeoJSON text, in WGS84 as GeoJSON requires.
export function areaFromGeoJson(text: string): Area {
  let parsed: unknown;
  try {
    parsed = JSON.parse(text);
  } catch {
    throw new AreaError("json");
  }
  const polygons: Polygon[] = [];
  collect(parsed, polygons);
  if (polygons.length === 0) throw new AreaError("noPolygons");
  return { polygons, bounds: areaBounds(polygons) };
}

export function rectangleArea(west: number, south: number, east: number, north: number): Area {
  const ring: Position[] = [
    [west, south],
    [east, south],
    [east, north],
    [west, north],
    [west, south],
  ];
  return { polygons: [[ring]], bounds: [west, south, east, north] };
}

// The saved-range form of an area.
export function boundaryImport(name: string, area: Area) {
  return {
    name,
    bounds: area.bounds,
    polygonCount: area.polygons.length,
    geometry: { polygons: area.polygons },
  };
}
