// The output formats as a user writes them: each format by its maker's name, a folder of tiles
// in words.
import { type Language, type TextKey, t } from "../i18n";

const FORMAT_NAMES: Record<string, string> = {
  geotiff: "GeoTIFF",
  gtiff: "GeoTIFF",
  mbtiles: "MBTiles",
  gpkg: "GeoPackage",
  geopackage: "GeoPackage",
  geojson: "GeoJSON",
  png: "PNG",
  jpeg: "JPEG",
  jpg: "JPEG",
  tiles3d: "3D Tiles",
};
const FOLDER_TEXTS: Record<string, TextKey> = { tiles: "formatTileFolder", pbf: "formatVectorTileFolder" };

export function formatName(format: string, language: Language): string {
  const id = format.toLowerCase();
  return FOLDER_TEXTS[id] ? t(language, FOLDER_TEXTS[id]) : (FORMAT_NAMES[id] ?? format);
}

export const formatNames = (formats: readonly string[], language: Language) => formats.map((format) => formatName(format, language)).join(", ");
