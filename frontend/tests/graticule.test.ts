// The degree labels of the map's graticule: short enough for neighbours not to run together,
// in the form the maps of the page's language write them.
import { expect, it } from "vitest";
import { degreeLabel, latitudeLabelShown, latitudeRoom } from "../src/map/graticule";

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

// A map 600 px high; its latitudes' labels stand at the right edge, 16 px high.
it.each([
  ["in the open map is drawn", 70, 300, true],
  ["under the toolbar that reaches over their column is not", 70, 75, false],
  ["just below the toolbar is drawn", 70, 78, true],
  ["cut at the map's top edge is not", 0, 5, false],
  ["just above the longitudes' labels is drawn", 70, 542, true],
  ["among the longitudes' labels and the controls at the map's foot is not", 70, 545, false],
  ["cut at the map's bottom edge is not", 70, 596, false],
] as const)("a latitude's label %s", (_, toolbarFoot, y, shown) => {
  expect(latitudeLabelShown(20, latitudeRoom(600, toolbarFoot, () => y))).toBe(shown);
});

it("labels every latitude while the map has not laid out its room", () => {
  expect(latitudeLabelShown(-20, null)).toBe(true);
  expect(latitudeLabelShown(-20, latitudeRoom(600, 0, () => null))).toBe(true);
});
