// The map's degree lines and their labels, shown where there is no basemap to read places from.
// Labels are short ("80°E", "东经80°") so that neighbours at the lines' spacing do not run into
// each other, and the longitudes stand above the map's bottom edge, clear of the scale line and
// the pointer's coordinates there, rather than on the edge where they are cut; a latitude is
// labelled only where its label is read whole.
import Graticule from "ol/layer/Graticule";
import { Fill, Stroke, Text } from "ol/style";
import type { Language } from "../i18n";

// Above the bottom controls (scale line, pointer coordinates): their height and margin.
const LONGITUDE_LABEL_LIFT_PX = 34;
const LABEL_FONT = "12px system-ui, sans-serif";
// Half a label's height with its outline, and the width the latitudes' labels take at the
// map's right edge (the longest, "30.1235°N", with its margin).
const LABEL_HALF_HEIGHT_PX = 8;
export const LATITUDE_LABELS_WIDTH_PX = 72;

// Where the latitudes' labels stand whole and in view, in the map's pixels: below `top` (the
// foot of the toolbar where it reaches over their column), above `bottom` (the longitudes'
// labels and the controls under them); `y`, a latitude's row on the map now.
export interface LatitudeRoom {
  top: number;
  bottom: number;
  y(lat: number): number | null;
}

// The room for a map `height` pixels high whose toolbar covers the labels' column down to
// `toolbarFoot` (0 where it does not reach the column).
export function latitudeRoom(height: number, toolbarFoot: number, y: (lat: number) => number | null): LatitudeRoom {
  return { top: toolbarFoot, bottom: height - LONGITUDE_LABEL_LIFT_PX - 2 * LABEL_HALF_HEIGHT_PX, y };
}

// Whether a latitude's label is drawn: only where it is read whole, not cut at the map's edge
// nor standing under its controls or among the longitudes' labels at a corner.
export function latitudeLabelShown(lat: number, room: LatitudeRoom | null): boolean {
  const y = room?.y(lat);
  if (!room || y === null || y === undefined) return true;
  return y - LABEL_HALF_HEIGHT_PX >= room.top && y + LABEL_HALF_HEIGHT_PX <= room.bottom;
}

// The hemispheres as maps in each language name them: the letter after the degrees, or the
// word before them (北纬30°).
const HEMISPHERES: Record<Language, Record<string, string>> = {
  en: { E: "E", W: "W", N: "N", S: "S" },
  "zh-CN": { E: "东经", W: "西经", N: "北纬", S: "南纬" },
};

// A degree value as a label: whole degrees bare, others with the decimals they need (at most
// four), and the hemisphere; zero and ±180 have none.
export function degreeLabel(value: number, hemispheres: "EW" | "NS", language: Language): string {
  const rounded = Math.round(value * 10_000) / 10_000;
  const size = Math.abs(rounded);
  const text = `${Number(size.toFixed(4))}°`;
  if (size === 0 || (hemispheres === "EW" && size === 180)) return text;
  const hemisphere = HEMISPHERES[language][rounded > 0 ? hemispheres[0] : hemispheres[1]];
  return language === "zh-CN" ? hemisphere + text : text + hemisphere;
}

const labelText = (options: ConstructorParameters<typeof Text>[0]) =>
  new Text({
    font: LABEL_FONT,
    fill: new Fill({ color: "rgba(20, 28, 40, 1)" }),
    stroke: new Stroke({ color: "rgba(255, 255, 255, 0.9)", width: 3 }),
    ...options,
  });

// `room`: where the latitudes' labels may stand now; without it they stand at every line.
export function makeGraticule(language: Language, room: () => LatitudeRoom | null = () => null): Graticule {
  return new Graticule({
    showLabels: true,
    wrapX: false,
    visible: false,
    zIndex: 50,
    strokeStyle: new Stroke({ color: "rgba(40, 52, 70, 0.35)", width: 1, lineDash: [3, 4] }),
    lonLabelFormatter: (lon) => degreeLabel(lon, "EW", language),
    latLabelFormatter: (lat) => (latitudeLabelShown(lat, room()) ? degreeLabel(lat, "NS", language) : ""),
    lonLabelStyle: labelText({ textBaseline: "bottom", offsetY: -LONGITUDE_LABEL_LIFT_PX }),
    latLabelStyle: labelText({ textAlign: "right", offsetX: -4 }),
  });
}
