// The degree labels of the map's graticule: short enough for neighbours not to run together,
// in the form the maps of the page's language write them.
import { expect, it } from "vitest";
import { type Box, type LabelRoom, degreeLabel, latitudeLabelShown, longitudeLabelShown } from "../src/map/graticule";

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

// A map 800 by 600 px whose toolbar stands over its top right corner, down to 70 px; the
// latitudes' labels, here 50 px wide, stand at its right edge, 16 px high.
const TOOLBAR: Box = [40, 10, 790, 70];
const room = (at: number, covered: Box[] = [TOOLBAR]): LabelRoom => ({ width: 800, height: 600, covered, x: () => at, y: () => at });
it.each<[string, number, Box[], boolean]>([
  ["in the open map is drawn", 300, [TOOLBAR], true],
  ["under the toolbar is not", 75, [TOOLBAR], false],
  ["just below the toolbar is drawn", 78, [TOOLBAR], true],
  ["cut at the map's top edge is not", 5, [], false],
  ["just above the longitudes' labels is drawn", 542, [TOOLBAR], true],
  ["among the longitudes' labels and the controls at the map's foot is not", 545, [TOOLBAR], false],
  ["under a notice reaching to its column is not", 400, [[12, 380, 760, 430]], false],
  ["beside a notice that ends short of its column is drawn", 400, [[12, 380, 700, 430]], true],
])("a latitude's label %s", (_, y, covered, shown) => {
  expect(latitudeLabelShown(20, 50, room(y, covered))).toBe(shown);
});

// A longitude's label 60 px wide, centred on its line.
it.each<[string, number, Box[], boolean]>([
  ["in the open map is drawn", 400, [], true],
  ["whole at the left edge is drawn", 30, [], true],
  ["cut at the left edge is not", 29, [], false],
  ["whole at the right edge is drawn", 770, [], true],
  ["cut at the right edge is not", 771, [], false],
  ["under results shown over the map's foot is not", 700, [[600, 500, 788, 560]], false],
])("a longitude's label %s", (_, x, covered, shown) => {
  expect(longitudeLabelShown(160, 60, room(x, covered))).toBe(shown);
});

it("labels every line while the map has not laid out its room", () => {
  expect([latitudeLabelShown(-20, 50, null), longitudeLabelShown(160, 60, null)]).toEqual([true, true]);
  const unplaced: LabelRoom = { width: 800, height: 600, covered: [], x: () => null, y: () => null };
  expect([latitudeLabelShown(-20, 50, unplaced), longitudeLabelShown(160, 60, unplaced)]).toEqual([true, true]);
});
