// Job rasters and data previews: the layer's reading rules, scheme addresses, projections
// and the time the map has to load a preview.
import { get as getProjection, transform } from "ol/proj";
import { afterEach, describe, expect, it, vi } from "vitest";
import {
  PREVIEW_TIMEOUT_MESSAGE,
  type RasterView,
  dataAddress,
  ensureProjection,
  previewWithin,
  rasterOverlay,
} from "../src/map/raster";

const convert = (value: string, scheme: string) => `${scheme}://localhost/${encodeURIComponent(value)}`;

const view: RasterView = {
  resourceId: "9f0c",
  jobId: "job-1",
  assetId: "geotiff",
  name: "Beijing",
  path: "/w/job-1/out.tif",
  width: 512,
  height: 512,
  sha256: "aa",
  bounds: [116, 39, 117, 40],
};

describe("job rasters", () => {
  it.each([
    [{}, { bands: [1, 2, 3, 4], min: 0, max: 255, crs: "EPSG:3857" }],
    [{ crs: "EPSG:4326", elevationEncoding: "terrarium" }, { bands: [1], min: -1000, max: 5000, nodata: -9999, crs: "EPSG:4326" }],
  ])("%j reads as %j", (extra, expected) => {
    const overlay = rasterOverlay({ ...view, ...extra }, convert);
    expect(overlay).toMatchObject({ id: "artifact-job-1-geotiff", url: "tellan-raster://localhost/9f0c", ...expected });
    if (!("nodata" in expected)) expect(overlay.nodata).toBeUndefined();
  });

  it("registers an unknown projection from its definition, and refuses one it cannot define", () => {
    expect(ensureProjection("EPSG:3857")).toBe("EPSG:3857");
    expect(getProjection("EPSG:2383")).toBeNull();
    expect(ensureProjection("EPSG:2383")).toBeNull();
    const xian80 = 'PROJCS["Xian 1980 / 3-degree Gauss-Kruger CM 114E",GEOGCS["Xian 1980",DATUM["Xian_1980",SPHEROID["IAG 1975",6378140,298.257]],PRIMEM["Greenwich",0],UNIT["degree",0.0174532925199433]],PROJECTION["Transverse_Mercator"],PARAMETER["latitude_of_origin",0],PARAMETER["central_meridian",114],PARAMETER["scale_factor",1],PARAMETER["false_easting",500000],PARAMETER["false_northing",0],UNIT["metre",1]]';
    expect(ensureProjection("EPSG:2383", xian80)).toBe("EPSG:2383");
    const [lon, lat] = transform([500000, 0], "EPSG:2383", "EPSG:4326");
    expect(lon).toBeCloseTo(114, 6);
    expect(lat).toBeCloseTo(0, 6);
    expect(ensureProjection("EPSG:999999", "not a definition")).toBeNull();
  });
});

describe("data previews", () => {
  afterEach(() => vi.useRealTimers());

  it.each([
    ["tok/preview.geojson", "tellan-data://localhost/tok/preview.geojson"],
    ["a b/dir #1/x?.json", "tellan-data://localhost/a%20b/dir%20%231/x%3F.json"],
  ])("addresses %s as %s", (path, expected) => {
    expect(dataAddress(path, convert)).toBe(expected);
  });

  it("succeeds when the map reports in time, fails with the timeout text after 60 s, and takes one outcome only", async () => {
    vi.useFakeTimers();
    let report!: (failure: string | null) => void;
    const loaded = previewWithin((r) => (report = r));
    vi.advanceTimersByTime(59_000);
    report(null);
    await expect(loaded).resolves.toBeUndefined();

    const silent = previewWithin(() => undefined);
    const outcome = silent.catch((error: Error) => error.message);
    vi.advanceTimersByTime(59_999);
    let settled = false;
    void outcome.then(() => (settled = true));
    await Promise.resolve();
    expect(settled).toBe(false);
    vi.advanceTimersByTime(1);
    expect(await outcome).toBe(PREVIEW_TIMEOUT_MESSAGE);

    const failing = previewWithin((r) => {
      r("预览加载失败");
      r(null);
    });
    await expect(failing).rejects.toThrow("预览加载失败");
  });
});
