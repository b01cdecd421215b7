// Map tiles that the program fetches: the default basemap (`osm_basemap_tile`), a registered
// imagery source (`map_preview_tile`) and a finished job's own tiles (`artifact_tile`), all
// through one queue of the map.
import type ImageTile from "ol/ImageTile";
import TileState from "ol/TileState";
import type Tile from "ol/Tile";
import XYZ from "ol/source/XYZ";
import type { CommandCall } from "../ipc/bridge";
import type { ArtifactTilesOverlay } from "./overlays";
import { type TileQueue, TileMissingError, tileImageAddress } from "./tileQueue";

export const BASEMAP_MAX_ZOOM = 15;
// Levels requested of a source that sets no maximum of its own.
export const SOURCE_DEFAULT_MAX_ZOOM = 22;

// Told of every tile's outcome: true when it arrived, false when it failed, with the command's
// failure.
export type TileOutcome = (loaded: boolean, failure?: unknown) => void;

interface CommandTiles {
  command: string;
  onOutcome?: TileOutcome;
  args(z: number, x: number, y: number): Record<string, unknown>;
  minZoom?: number;
  maxZoom: number;
  attributions?: string;
}

function commandTileSource(call: CommandCall, queue: TileQueue, tiles: CommandTiles): XYZ {
  return new XYZ({
    minZoom: tiles.minZoom,
    maxZoom: tiles.maxZoom,
    // The tile URL only names the tile; the command fetches it.
    url: `tellan-${tiles.command}:{z}/{x}/{y}`,
    attributions: tiles.attributions,
    tileLoadFunction: (tile: Tile) => {
      const [z, x, y] = tile.getTileCoord();
      const request = queue.request(() => call<string | null>(tiles.command, tiles.args(z, x, y)));
      request.promise.then(
        (answer) => {
          // A tile the program does not hold stays empty.
          if (answer === null) return tile.setState(TileState.EMPTY);
          ((tile as ImageTile).getImage() as HTMLImageElement).src = tileImageAddress(answer);
          tiles.onOutcome?.(true);
        },
        (failure: unknown) => {
          tile.setState(TileState.ERROR);
          tiles.onOutcome?.(false, failure instanceof TileMissingError ? failure.cause : failure);
        },
      );
    },
  });
}

export function basemapSource(call: CommandCall, queue: TileQueue, onOutcome?: TileOutcome): XYZ {
  return commandTileSource(call, queue, {
    command: "osm_basemap_tile",
    onOutcome,
    args: (z, x, y) => ({ z, x, y }),
    maxZoom: BASEMAP_MAX_ZOOM,
    attributions: "© OpenStreetMap contributors",
  });
}

export interface MapSource {
  id: string;
  attribution?: string;
  minZoom?: number;
  maxZoom?: number | null;
}

// A registered source by its id; the program adds its address and credential.
export function registeredSource(call: CommandCall, queue: TileQueue, source: MapSource, onOutcome?: TileOutcome): XYZ {
  return commandTileSource(call, queue, {
    command: "map_preview_tile",
    onOutcome,
    args: (z, x, y) => ({ sourceId: source.id, z, x, y }),
    minZoom: source.minZoom,
    maxZoom: source.maxZoom ?? SOURCE_DEFAULT_MAX_ZOOM,
    attributions: source.attribution,
  });
}

// A finished job's tiles from its MBTiles file or tile folder, over the job's levels (its layer
// keeps to the cells the job downloaded).
export function artifactTilesSource(call: CommandCall, queue: TileQueue, overlay: ArtifactTilesOverlay): XYZ {
  return commandTileSource(call, queue, {
    command: "artifact_tile",
    args: (z, x, y) => ({ jobId: overlay.jobId, assetId: overlay.assetId, z, x, y }),
    minZoom: overlay.minZoom,
    maxZoom: overlay.maxZoom,
  });
}

// Whether a layer's tiles are failing: a run of failed tiles with none arriving in between.
export const BASEMAP_FAILURES_SHOWN = 4;
export class BasemapHealth {
  private failures = 0;
  // The latest failed tile's failure.
  failure: unknown = undefined;
  constructor(private readonly changed: (failing: boolean) => void) {}
  readonly outcome: TileOutcome = (loaded, failure) => {
    const before = this.failing();
    this.failures = loaded ? 0 : this.failures + 1;
    this.failure = loaded ? undefined : failure;
    if (this.failing() !== before) this.changed(this.failing());
  };
  failing(): boolean {
    return this.failures >= BASEMAP_FAILURES_SHOWN;
  }
}

export interface BasemapLoss {
  // The source the user shows over the basemap fails too; false when none is shown.
  sourceFailing: boolean;
  // That source's latest failure, as its tile command answered.
  failure?: unknown;
}
// Whether the map says its basemap is lost: while the basemap's tiles fail and no source of the
// user's own is shown over it, or the one shown fails too. A source just shown counts as filling
// the map until its own tiles fail, so the notice does not come back while they load.
export class BasemapNotice {
  private readonly basemap: BasemapHealth;
  private source: BasemapHealth | null = null;
  private shown: BasemapLoss | null = null;
  readonly basemapOutcome: TileOutcome;
  // `onBasemap`: whether the basemap's tiles fail; `onNotice`: the loss the notice tells, null
  // while it does not hold.
  constructor(
    onBasemap: (failing: boolean) => void,
    private readonly onNotice: (loss: BasemapLoss | null) => void,
  ) {
    this.basemap = new BasemapHealth((failing) => {
      onBasemap(failing);
      this.update();
    });
    this.basemapOutcome = this.basemap.outcome;
  }
  // A source of the user's own is shown over the basemap now, or none is: the outcome of its
  // tiles; a tile of a source shown before tells nothing.
  showSource(shown: boolean): TileOutcome {
    const health = shown ? new BasemapHealth(() => this.update()) : null;
    this.source = health;
    this.update();
    return (loaded, failure) => {
      if (health && this.source === health) health.outcome(loaded, failure);
    };
  }
  private update() {
    const source = this.source;
    const shown = this.basemap.failing() && (source === null || source.failing());
    if (shown === (this.shown !== null) && (!shown || this.shown?.sourceFailing === (source !== null))) return;
    this.shown = shown ? (source ? { sourceFailing: true, failure: source.failure } : { sourceFailing: false }) : null;
    this.onNotice(this.shown);
  }
}
