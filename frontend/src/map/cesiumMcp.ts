// The 3D scene's tool server: an MCP server inside the page over the map column's 3D view,
// linked in memory to the page's client. Tools: the view mode, the camera, the basemap, the
// layers, Ion terrain and the agent's own objects. A scene tool opens the 3D view first.
import type { Tool } from "@modelcontextprotocol/sdk/types.js";
import { connectInPageMcp, type InPageMcp } from "../agent/inPageMcp";
import type { CommandCall } from "../ipc/bridge";
import type { Convert } from "./raster";
import { type Basemap3d, type Scene3dHost, WORLD_TERRAIN_ASSET, closeIonTerrain, openIonTerrain } from "./scene3d";

export const CESIUM_MCP_ID = "builtin-cesium-mcp";
export const CESIUM_MCP_ENABLED_KEY = "tellan-cesium-mcp-enabled-1";
export const CESIUM_SERVER_IDENTITY = { name: "cesium-mcp", version: "1.146.0" };

export function cesiumMcpOffered(value: string | null): boolean {
  return value !== "false";
}

const number = { type: "number" } as const;
const none = { type: "object", properties: {} } as const;

export const CESIUM_TOOLS: Tool[] = [
  { name: "getViewMode", description: "Reads whether the map column shows the 2D map or the 3D scene.", inputSchema: none },
  {
    name: "setViewMode",
    description: "Switches the map column to the 2D map (\"2d\") or the 3D scene (\"3d\").",
    inputSchema: { type: "object", properties: { mode: { type: "string", enum: ["2d", "3d"] } }, required: ["mode"] },
  },
  {
    name: "getCamera",
    description: "Reads the 3D camera: longitude, latitude (degrees), height (metres), heading, pitch and roll (degrees).",
    inputSchema: none,
  },
  {
    name: "setCamera",
    description: "Moves the 3D camera to a longitude and latitude, optionally height, heading, pitch, roll and flight duration (seconds, 0 jumps).",
    inputSchema: {
      type: "object",
      properties: { longitude: number, latitude: number, height: number, heading: number, pitch: number, roll: number, duration: number },
      required: ["longitude", "latitude"],
    },
  },
  {
    name: "flyToBounds",
    description: "Moves the 3D camera to show bounds [minLon, minLat, maxLon, maxLat].",
    inputSchema: {
      type: "object",
      properties: { bounds: { type: "array", items: number, minItems: 4, maxItems: 4 }, duration: number },
      required: ["bounds"],
    },
  },
  { name: "getBasemap", description: "Reads the 3D scene's basemap.", inputSchema: none },
  {
    name: "setBasemap",
    description:
      "Sets the 3D scene's basemap: \"osm\" (OpenStreetMap through the program), \"naturalEarth\" (built-in low resolution), \"none\", or \"source\" with a registered sourceId.",
    inputSchema: {
      type: "object",
      properties: { basemap: { type: "string", enum: ["osm", "naturalEarth", "none", "source"] }, sourceId: { type: "string" } },
      required: ["basemap"],
    },
  },
  { name: "listLayers", description: "Lists the 3D scene's layers (basemap, tilesets, objects, terrain) with id, visibility and opacity.", inputSchema: none },
  {
    name: "setLayer",
    description: "Shows or hides a layer of the 3D scene, or sets its opacity (0 to 1); with remove true it removes a tileset or objects.",
    inputSchema: {
      type: "object",
      properties: { id: { type: "string" }, visible: { type: "boolean" }, opacity: number, remove: { type: "boolean" } },
      required: ["id"],
    },
  },
  {
    name: "setTerrain",
    description:
      "Turns Ion terrain on (enabled true; assetId defaults to Cesium World Terrain; connectionId of a saved Ion connection when there are several) or off.",
    inputSchema: {
      type: "object",
      properties: { enabled: { type: "boolean" }, assetId: number, connectionId: { type: "string" } },
      required: ["enabled"],
    },
  },
  { name: "getTerrain", description: "Reads the 3D scene's terrain session: asset, requests, loaded tiles and the last HTTP status.", inputSchema: none },
  {
    name: "addObjects",
    description: "Draws GeoJSON (WGS 84) in the 3D scene as one object set; with fit true the camera moves to it.",
    inputSchema: {
      type: "object",
      properties: { geojson: { type: "object" }, id: { type: "string" }, color: { type: "string" }, fit: { type: "boolean" } },
      required: ["geojson"],
    },
  },
  { name: "listObjects", description: "Reads the agent's object sets in the 3D scene as GeoJSON, all or one by id.", inputSchema: { type: "object", properties: { id: { type: "string" } } } },
  { name: "removeObjects", description: "Removes one object set by id, or all of them.", inputSchema: { type: "object", properties: { id: { type: "string" } } } },
];

class ToolInputError extends Error {}

function finite(value: unknown, name: string): number {
  if (typeof value !== "number" || !Number.isFinite(value)) throw new ToolInputError(`${name} must be a finite number`);
  return value;
}

function optionalFinite(value: unknown, name: string): number | undefined {
  return value === undefined ? undefined : finite(value, name);
}

function basemapOf(args: Record<string, unknown>): Basemap3d {
  switch (args.basemap) {
    case "osm":
    case "naturalEarth":
    case "none":
      return { kind: args.basemap };
    case "source":
      if (typeof args.sourceId !== "string" || !args.sourceId) throw new ToolInputError("basemap source needs sourceId");
      return { kind: "source", sourceId: args.sourceId };
    default:
      throw new ToolInputError("basemap must be osm, naturalEarth, none or source");
  }
}

// Runs the tools over the host's scene; terrain sessions are the program's.
export class CesiumTools {
  constructor(
    private readonly host: Scene3dHost,
    private readonly call: CommandCall,
    private readonly conversationId: () => string,
    private readonly convert: Convert,
  ) {}

  async run(name: string, args: Record<string, unknown>): Promise<unknown> {
    switch (name) {
      case "getViewMode":
        return { mode: this.host.mode() };
      case "setViewMode":
        if (args.mode !== "2d" && args.mode !== "3d") throw new ToolInputError("mode must be 2d or 3d");
        if (args.mode === "3d") await this.host.scene();
        else this.host.setMode("2d");
        return { mode: this.host.mode() };
    }
    if (!CESIUM_TOOLS.some((tool) => tool.name === name)) throw new ToolInputError(`unknown tool ${name}`);
    const scene = await this.host.scene();
    switch (name) {
      case "getCamera":
        return scene.camera();
      case "setCamera":
        return scene.setCamera(
          {
            longitude: finite(args.longitude, "longitude"),
            latitude: finite(args.latitude, "latitude"),
            height: optionalFinite(args.height, "height"),
            heading: optionalFinite(args.heading, "heading"),
            pitch: optionalFinite(args.pitch, "pitch"),
            roll: optionalFinite(args.roll, "roll"),
          },
          optionalFinite(args.duration, "duration"),
        );
      case "flyToBounds": {
        const bounds = args.bounds;
        if (!Array.isArray(bounds) || bounds.length !== 4) throw new ToolInputError("bounds must be 4 finite numbers");
        const [w, s, e, n] = bounds.map((v, i) => finite(v, `bounds[${i}]`));
        if (w > e || s > n) throw new ToolInputError("bounds must be [minLon, minLat, maxLon, maxLat]");
        return scene.flyToBounds([w, s, e, n], optionalFinite(args.duration, "duration"));
      }
      case "getBasemap":
        return scene.basemap();
      case "setBasemap":
        return scene.setBasemap(basemapOf(args));
      case "listLayers":
        return { layers: scene.layers() };
      case "setLayer": {
        if (typeof args.id !== "string") throw new ToolInputError("id must be a layer id");
        if (args.remove === true) {
          if (args.id === "terrain") {
            await closeIonTerrain(scene, this.call);
            return { id: args.id, removed: true };
          }
          return { id: args.id, removed: scene.removeLayer(args.id) };
        }
        return scene.setLayer(args.id, {
          visible: typeof args.visible === "boolean" ? args.visible : undefined,
          opacity: optionalFinite(args.opacity, "opacity"),
        });
      }
      case "setTerrain":
        if (args.enabled === false) {
          await closeIonTerrain(scene, this.call);
          return { enabled: false };
        }
        return {
          enabled: true,
          ...(await openIonTerrain(
            scene,
            this.call,
            this.convert,
            this.conversationId(),
            optionalFinite(args.assetId, "assetId") ?? WORLD_TERRAIN_ASSET,
            typeof args.connectionId === "string" ? args.connectionId : null,
          )),
        };
      case "getTerrain": {
        const sessionId = scene.terrainSession();
        if (!sessionId) return { enabled: false };
        return { enabled: true, sessionId, ...(await this.call<Record<string, unknown>>("ion_terrain_status", { sessionId })) };
      }
      case "addObjects":
        if (typeof args.geojson !== "object" || args.geojson === null) throw new ToolInputError("geojson must be an object");
        try {
          return await scene.addObjects(args.geojson, {
            id: typeof args.id === "string" ? args.id : undefined,
            color: typeof args.color === "string" ? args.color : undefined,
            fit: args.fit === true,
          });
        } catch (error) {
          throw new ToolInputError(`geojson could not be read: ${error instanceof Error ? error.message : String(error)}`);
        }
      case "listObjects":
        return scene.objects(typeof args.id === "string" ? args.id : undefined);
      default:
        return { removed: scene.removeObjects(typeof args.id === "string" ? args.id : undefined) };
    }
  }
}

// The server over `tools`, and the page's client linked to it in memory.
export function connectCesiumMcp(tools: CesiumTools): Promise<InPageMcp> {
  return connectInPageMcp(CESIUM_SERVER_IDENTITY, CESIUM_TOOLS, (name, args) => tools.run(name, args));
}
