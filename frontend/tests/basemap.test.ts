// The basemap's tiles come through osm_basemap_tile, queued; a failing tile ends empty.
import type ImageTile from "ol/ImageTile";
import TileState from "ol/TileState";
import { get as getProjection } from "ol/proj";
import { describe, expect, it } from "vitest";
import { artifactTilesSource, basemapSource, registeredSource } from "../src/map/basemap";
import { TileQueue } from "../src/map/tileQueue";

async function settle() {
  for (let i = 0; i < 10; i++) await Promise.resolve();
}

describe("basemap and source tiles", () => {
  it("asks the program for z, x, y and shows the answer; a tile failing twice is left empty", async () => {
    const calls: [string, unknown][] = [];
    const call = async <T,>(command: string, args?: Record<string, unknown>): Promise<T> => {
      calls.push([command, args]);
      if (args?.x === 3) throw { code: "MAP_TILE_NETWORK", message: "底图瓦片下载失败" };
      return "iVBORw0KGgo=" as T;
    };
    const source = basemapSource(call, new TileQueue());
    const projection = getProjection("EPSG:3857")!;
    const good = source.getTile(4, 2, 5, 1, projection) as ImageTile;
    const bad = source.getTile(4, 3, 5, 1, projection) as ImageTile;
    good.load();
    bad.load();
    await settle();
    expect(calls).toEqual([
      ["osm_basemap_tile", { z: 4, x: 2, y: 5 }],
      ["osm_basemap_tile", { z: 4, x: 3, y: 5 }],
      ["osm_basemap_tile", { z: 4, x: 3, y: 5 }],
    ]);
    expect((good.getImage() as HTMLImageElement).src).toBe("data:image/png;base64,iVBORw0KGgo=");
    expect(bad.getState()).toBe(TileState.ERROR);
  });

  it("goes no deeper than zoom 15", () => {
    const source = basemapSource(async <T,>() => "" as T, new TileQueue());
    expect(source.getTileGrid()!.getMaxZoom()).toBe(15);
  });

  it.each([
    { maxZoom: 14, deepest: 14 },
    { maxZoom: null, deepest: 22 },
  ])("a registered source goes to its own deepest level ($maxZoom -> $deepest)", ({ maxZoom, deepest }) => {
    const source = registeredSource(async <T,>() => "" as T, new TileQueue(), { id: "s", maxZoom });
    expect(source.getTileGrid()!.getMaxZoom()).toBe(deepest);
  });

  it("asks for a registered source's tiles by its id; basemap and source share six commands in flight", async () => {
    const calls: [string, unknown][] = [];
    const answers: ((value: string) => void)[] = [];
    const call = <T,>(command: string, args?: Record<string, unknown>): Promise<T> => {
      calls.push([command, args]);
      return new Promise<string>((resolve) => answers.push(resolve)) as Promise<T>;
    };
    const queue = new TileQueue();
    const projection = getProjection("EPSG:3857")!;
    const basemap = basemapSource(call, queue);
    const imagery = registeredSource(call, queue, { id: "loopback", maxZoom: 18 });
    const tiles: ImageTile[] = [];
    for (let x = 0; x < 4; x++) tiles.push(basemap.getTile(5, x, 1, 1, projection) as ImageTile);
    for (let x = 0; x < 4; x++) tiles.push(imagery.getTile(5, x, 1, 1, projection) as ImageTile);
    tiles.forEach((tile) => tile.load());
    await settle();
    expect(calls).toHaveLength(6);
    expect(calls[4]).toEqual(["map_preview_tile", { sourceId: "loopback", z: 5, x: 0, y: 1 }]);
    expect(queue.queued()).toBe(2);
    answers[0]("/9j/4AAQ");
    await settle();
    expect(calls).toHaveLength(7);
    expect((tiles[0].getImage() as HTMLImageElement).src).toBe("data:image/jpeg;base64,/9j/4AAQ");
  });

  it("asks for a finished job's own tiles by job and asset, within its levels; a tile it lacks stays empty", async () => {
    const calls: [string, unknown][] = [];
    const call = async <T,>(command: string, args?: Record<string, unknown>): Promise<T> => {
      calls.push([command, args]);
      return (args?.x === 843 ? "/9j/4AAQ" : null) as T;
    };
    const source = artifactTilesSource(call, new TileQueue(), {
      id: "artifact-job-1-imagery-mbtiles", jobId: "job-1", assetId: "imagery-mbtiles",
      bounds: [116.3, 39.9, 116.5, 40.1], minZoom: 10, maxZoom: 12,
    });
    expect([source.getTileGrid()!.getMinZoom(), source.getTileGrid()!.getMaxZoom()]).toEqual([10, 12]);
    const projection = getProjection("EPSG:3857")!;
    const held = source.getTile(10, 843, 388, 1, projection) as ImageTile;
    const lacking = source.getTile(10, 844, 388, 1, projection) as ImageTile;
    held.load();
    lacking.load();
    await settle();
    expect(calls).toEqual([
      ["artifact_tile", { jobId: "job-1", assetId: "imagery-mbtiles", z: 10, x: 843, y: 388 }],
      ["artifact_tile", { jobId: "job-1", assetId: "imagery-mbtiles", z: 10, x: 844, y: 388 }],
    ]);
    expect((held.getImage() as HTMLImageElement).src).toBe("data:image/jpeg;base64,/9j/4AAQ");
    expect(lacking.getState()).toBe(TileState.EMPTY);
  });
});
