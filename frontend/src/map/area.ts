// The area of interest in WGS84 longitude/latitude: one or more polygons and their extent.
// Drawn on the map, imported from GeoJSON or read from a saved range.

export type Position = [number, number];
export type Polygon = Position[][];

export interface Area {
  polygons: Polygon[];
  bounds: [number, number, number, number]; // west, south, east, north
}

export class AreaError extends Error {
  constructor(message: string) {
    super(message);
    this.name = "AreaError";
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
  if (!Array.isArray(value) || value.length < 2) throw new AreaError("坐标格式无效");
  const [lon, lat] = value as unknown[];
  if (typeof lon !== "number" || typeof lat !== "number" || !Number.isFinite(lon) || !Number.isFinite(lat))
    throw new AreaError("坐标格式无效");
  if (lon < -180 || lon > 180 || lat < -90 || lat > 90) throw new AreaError("坐标超出经纬度范围");
  return [lon, lat];
}

function polygon(value: unknown): Polygon {
  if (!Array.isArray(value) || value.length === 0) throw new AreaError("多边形格式无效");
  return value.map((ring) => {
    if (!Array.isArray(ring) || ring.length < 4) throw new AreaError("多边形至少需要四个点");
    return ring.map(position);
  });
}

function collect(value: unknown, out: Polygon[]): void {
  if (!value || typeof value !== "object") throw new AreaError("不是 GeoJSON 对象");
  const object = value as { type?: unknown; coordinates?: unknown; geometry?: unknown; features?: unknown; geometries?: unknown };
  switch (object.type) {
    case "FeatureCollection":
      if (!Array.isArray(object.features)) throw new AreaError("要素集合格式无效");
      for (const feature of object.features) collect(feature, out);
      return;
    case "Feature":
      if (object.geometry !== null) collect(object.geometry, out);
      return;
    case "GeometryCollection":
      if (!Array.isArray(object.geometries)) throw new AreaError("几何集合格式无效");
      for (const geometry of object.geometries) collect(geometry, out);
      return;
    case "Polygon":
      out.push(polygon(object.coordinates));
      return;
    case "MultiPolygon":
      if (!Array.isArray(object.coordinates)) throw new AreaError("多边形格式无效");
      for (const part of object.coordinates) out.push(polygon(part));
      return;
    default:
      // Points and lines carry no area; they are passed over.
      if (typeof object.type !== "string") throw new AreaError("不是 GeoJSON 对象");
  }
}

// The polygons of a GeoJSON text, in WGS84 as GeoJSON requires.
export function areaFromGeoJson(text: string): Area {
  let parsed: unknown;
  try {
    parsed = JSON.parse(text);
  } catch {
    throw new AreaError("文件不是有效的 JSON");
  }
  const polygons: Polygon[] = [];
  collect(parsed, polygons);
  if (polygons.length === 0) throw new AreaError("文件中没有面要素");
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
