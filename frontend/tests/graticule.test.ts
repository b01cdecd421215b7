// The degree labels of the map's graticule: short enough for neighbours not to run together,
// in the form the maps of the page's language write them.
import { expect, it } from "vitest";
import { degreeLabel } from "../src/map/graticule";

it.each([
  [80, "EW", "en", "80°E"],
  [-75, "EW", "en", "75°W"],
  [0, "EW", "en", "0°"],
  [180, "EW", "en", "180°"],
  [-180, "EW", "en", "180°"],
  [112.5, "EW", "en", "112.5°E"],
  [0.00001, "EW", "en", "0°"],
  [30.123456, "NS", "en", "30.1235°N"],
  [-12.25, "NS", "en", "12.25°S"],
  [0, "NS", "en", "0°"],
  [90, "NS", "en", "90°N"],
  [140, "EW", "zh-CN", "东经140°"],
  [-75, "EW", "zh-CN", "西经75°"],
  [180, "EW", "zh-CN", "180°"],
  [112.5, "EW", "zh-CN", "东经112.5°"],
  [60, "NS", "zh-CN", "北纬60°"],
  [-20, "NS", "zh-CN", "南纬20°"],
  [0, "NS", "zh-CN", "0°"],
] as const)("labels %d in %s on the %s page as %s", (value, hemispheres, language, expected) => {
  expect(degreeLabel(value, hemispheres, language)).toBe(expected);
});
