// The map's degree lines and their labels, shown where there is no basemap to read places from.
// Labels are short ("80°E", "东经80°") so that neighbours at the lines' spacing do not run into
// each other, and the longitudes stand above the map's bottom edge, clear of the scale line and
// the pointer's coordinates there, rather than on the edge where they are cut; a line is
// labelled only where its label is read whole.
import Graticule from "ol/layer/Graticule";
import { Fill, Stroke, Text } from "ol/style";
import type { Language } from "../i18n";

// Above the bottom controls (scale line, pointer coordinates): their height and margin.
const LONGITUDE_LABEL_LIFT_PX = 34;
const LABEL_FONT = "12px system-ui, sans-serif";
// A label's height with its outline, and the latitudes' labels' gap to the map's right edge.
const LABEL_HEIGHT_PX = 16;
const LATITUDE_LABEL_INSET_PX = 4;

// A box in the map's pixels: left, top, right, bottom.
export type Box = [number, number, number, number];

// Where the labels stand whole and in view: a map `width` by `height` pixels, the boxes of
// what stands over it (its toolbar, a notice), and a longitude's column and a latitude's row
// on the map now.
export interface LabelRoom {
  width: number;
  height: number;
  covered: Box[];
  x(lon: number): number | null;
  y(lat: number): number | null;
}

const meets = (a: Box, b: Box) => a[0] < b[2] && b[0] < a[2] && a[1] < b[3] && b[1] < a[3];
const whole = (box: Box, room: LabelRoom, bottom: number) =>
  box[0] >= 0 && box[1] >= 0 && box[2] <= room.width && box[3] <= bottom && !room.covered.some((over) => meets(box, over));

// Whether a latitude's label, `labelWidth` pixels wide at the map's right edge, is drawn: only
// where it is read whole, not cut at the map's edge, nor under what stands over the map, nor
// among the longitudes' labels and the controls under them at the map's foot.
export function latitudeLabelShown(lat: number, labelWidth: number, room: LabelRoom | null): boolean {
  const y = room?.y(lat);
  if (!room || y === null || y === undefined) return true;
  const right = room.width - LATITUDE_LABEL_INSET_PX;
  const box: Box = [right - labelWidth, y - LABEL_HEIGHT_PX / 2, right, y + LABEL_HEIGHT_PX / 2];
  return whole(box, room, room.height - LONGITUDE_LABEL_LIFT_PX - LABEL_HEIGHT_PX);
}

// Whether a longitude's label, `labelWidth` pixels wide and centred on its line above the
// map's foot, is drawn: only where it is not cut at the map's edge nor under what stands over it.
export function longitudeLabelShown(lon: number, labelWidth: number, room: LabelRoom | null): boolean {
  const x = room?.x(lon);
  if (!room || x === null || x === undefined) return true;
  const bottom = room.height - LONGITUDE_LABEL_LIFT_PX;
  return whole([x - labelWidth / 2, bottom - LABEL_HEIGHT_PX, x + labelWidth / 2, bottom], room, room.height);
}

// A label's width in the labels' font, with its outline; 0 where the page cannot measure text.
let measuring: CanvasRenderingContext2D | null | undefined;
function labelWidth(text: string): number {
  if (measuring === undefined) measuring = typeof document === "undefined" ? null : document.createElement("canvas").getContext("2d");
  if (!measuring) return 0;
  measuring.font = LABEL_FONT;
  return measuring.measureText(text).width + 4;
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

// `room`: where the labels may stand now; without it they stand at every line.
export function makeGraticule(language: Language, room: () => LabelRoom | null = () => null): Graticule {
  return new Graticule({
    showLabels: true,
    wrapX: false,
    visible: false,
    zIndex: 50,
    strokeStyle: new Stroke({ color: "rgba(40, 52, 70, 0.35)", width: 1, lineDash: [3, 4] }),
    lonLabelFormatter: (lon) => {
      const label = degreeLabel(lon, "EW", language);
      return longitudeLabelShown(lon, labelWidth(label), room()) ? label : "";
    },
    latLabelFormatter: (lat) => {
      const label = degreeLabel(lat, "NS", language);
      return latitudeLabelShown(lat, labelWidth(label), room()) ? label : "";
    },
    lonLabelStyle: labelText({ textBaseline: "bottom", offsetY: -LONGITUDE_LABEL_LIFT_PX }),
    latLabelStyle: labelText({ textAlign: "right", offsetX: -LATITUDE_LABEL_INSET_PX }),
  });
}
