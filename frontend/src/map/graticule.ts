// The map's degree lines and their labels, shown where there is no basemap to read places from.
// Labels are short ("80°E", "东经80°") so that neighbours at the lines' spacing do not run into
// each other, and the longitudes stand above the map's bottom edge, clear of the scale line and
// the pointer's coordinates there, rather than on the edge where they are cut.
import Graticule from "ol/layer/Graticule";
import { Fill, Stroke, Text } from "ol/style";
import type { Language } from "../i18n";

// Above the bottom controls (scale line, pointer coordinates): their height and margin.
const LONGITUDE_LABEL_LIFT_PX = 34;
const LABEL_FONT = "12px system-ui, sans-serif";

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

export function makeGraticule(language: Language): Graticule {
  return new Graticule({
    showLabels: true,
    wrapX: false,
    visible: false,
    zIndex: 50,
    strokeStyle: new Stroke({ color: "rgba(40, 52, 70, 0.35)", width: 1, lineDash: [3, 4] }),
    lonLabelFormatter: (lon) => degreeLabel(lon, "EW", language),
    latLabelFormatter: (lat) => degreeLabel(lat, "NS", language),
    lonLabelStyle: labelText({ textBaseline: "bottom", offsetY: -LONGITUDE_LABEL_LIFT_PX }),
    latLabelStyle: labelText({ textAlign: "right", offsetX: -4 }),
  });
}
