// The default basemap, drawn from tiles that the program fetches (`osm_basemap_tile`).
import type ImageTile from "ol/ImageTile";
import TileState from "ol/TileState";
import type Tile from "ol/Tile";
import XYZ from "ol/source/XYZ";
import type { CommandCall } from "../ipc/bridge";
import { type TileQueue, tileImageAddress } from "./tileQueue";

export const BASEMAP_MAX_ZOOM = 15;

export function basemapSource(call: CommandCall, queue: TileQueue): XYZ {
  return new XYZ({
    maxZoom: BASEMAP_MAX_ZOOM,
    // The tile URL only names the tile; the command fetches it.
    url: "tellan-basemap:{z}/{x}/{y}",
    attributions: "© OpenStreetMap contributors",
    tileLoadFunction: (tile: Tile) => {
      const [z, x, y] = tile.getTileCoord();
      const request = queue.request(() => call<string>("osm_basemap_tile", { z, x, y }));
      request.promise.then(
        (answer) => {
          ((tile as ImageTile).getImage() as HTMLImageElement).src = tileImageAddress(answer);
        },
        () => tile.setState(TileState.ERROR),
      );
    },
  });
}
