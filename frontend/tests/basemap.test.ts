// The basemap's tiles come through osm_basemap_tile, queued; a failing tile ends empty.
import type ImageTile from "ol/ImageTile";
import TileState from "ol/TileState";
import { get as getProjection } from "ol/proj";
import { describe, expect, it } from "vitest";
import { basemapSource } from "../src/map/basemap";
import { TileQueue } from "../src/map/tileQueue";

async function settle() {
  for (let i = 0; i < 10; i++) await Promise.resolve();
}

describe("basemap tiles", () => {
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
});
