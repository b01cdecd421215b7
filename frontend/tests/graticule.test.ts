// The degree labels of the map's graticule: short enough for neighbours not to run together.
import { expect, it } from "vitest";
import { degreeLabel } from "../src/map/graticule";

it.each([
  [80, "EW", "80°E"],
  [-75, "EW", "75°W"],
  [0, "EW", "0°"],
  [180, "EW", "180°"],
  [-180, "EW", "180°"],
  [112.5, "EW", "112.5°E"],
  [0.00001, "EW", "0°"],
  [30.123456, "NS", "30.1235°N"],
  [-12.25, "NS", "12.25°S"],
  [0, "NS", "0°"],
  [90, "NS", "90°N"],
] as const)("labels %d in %s as %s", (value, hemispheres, expected) => {
  expect(degreeLabel(value, hemispheres)).toBe(expected);
});
