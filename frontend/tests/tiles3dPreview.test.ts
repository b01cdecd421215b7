// The 3D preview's tiles through program commands, in the globe engine's own imagery provider.
import { expect, it } from "vitest";
import { CommandImagery } from "../src/map/tiles3d-preview";
import { TileBudget } from "../src/map/scene3d";

it("keeps 8 tile commands outstanding, defers the ninth, and leaves a failed tile empty", { timeout: 60_000 }, async () => {
  const pending: { args: Record<string, unknown>; fail(): void }[] = [];
  const call = <T,>(_command: string, args: Record<string, unknown> = {}) =>
    new Promise<T>((_resolve, reject) => pending.push({ args, fail: () => reject({ code: "MAP_TILE_UNAVAILABLE", message: "x" }) }));
  const imagery = new CommandImagery(call, new TileBudget(), "map_preview_tile", (z, x, y) => ({ sourceId: "s", z, x, y }), {
    minimumLevel: 0,
    maximumLevel: 19,
  });
  const requests = Array.from({ length: 9 }, (_, i) => imagery.requestImage(i, 2, 4));
  expect(requests.slice(0, 8).every((r) => r instanceof Promise)).toBe(true);
  expect(requests[8]).toBeUndefined();
  expect(pending.map((p) => p.args)).toContainEqual({ sourceId: "s", z: 4, x: 7, y: 2 });
  pending[0].fail();
  const empty = (await requests[0]) as HTMLCanvasElement;
  expect([empty.tagName, empty.width, empty.height]).toEqual(["CANVAS", 256, 256]);
  // The finished command frees its place for the deferred tile.
  expect(imagery.requestImage(8, 2, 4)).toBeInstanceOf(Promise);
  expect(imagery.requestImage(9, 2, 4)).toBeUndefined();
});
