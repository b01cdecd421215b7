// The 2D map's tool server: an MCP server inside the page over the open conversation's map,
// linked in memory to the page's client. Tools: the view (read, move, fit to bounds), the
// layers (list, show, hide, opacity) and the agent's own features (add, read, clear).
import type { Tool } from "@modelcontextprotocol/sdk/types.js";
import GeoJSON from "ol/format/GeoJSON";
import VectorLayer from "ol/layer/Vector";
import type OlMap from "ol/Map";
import { transformExtent, fromLonLat, toLonLat } from "ol/proj";
import VectorSource from "ol/source/Vector";
import { connectInPageMcp, type InPageMcp } from "../agent/inPageMcp";

export type { InPageMcp };

export const OPENLAYERS_MCP_ID = "builtin-openlayers-mcp";
export const OPENLAYERS_MCP_ENABLED_KEY = "tellan-openlayers-mcp-enabled-1";
export const SERVER_IDENTITY = { name: "openlayers-mcp", version: "0.2.0" };

export function openLayersMcpOffered(value: string | null): boolean {
  return value !== "false";
}

const number = { type: "number" } as const;

export const OPENLAYERS_TOOLS: Tool[] = [
  {
    name: "map_view_get",
    description: "Reads the 2D map's view: centre (longitude, latitude), zoom, rotation and visible bounds in WGS 84.",
    inputSchema: { type: "object", properties: {} },
  },
  {
    name: "map_view_set",
    description: "Moves the 2D map: to a centre and zoom, or to fit bounds [minLon, minLat, maxLon, maxLat].",
    inputSchema: {
      type: "object",
      properties: {
        center: { type: "array", items: number, minItems: 2, maxItems: 2 },
        zoom: number,
        bounds: { type: "array", items: number, minItems: 4, maxItems: 4 },
      },
    },
  },
  {
    name: "map_layers_list",
    description: "Lists the 2D map's layers with their id, title, visibility and opacity.",
    inputSchema: { type: "object", properties: {} },
  },
  {
    name: "map_layer_set",
    description: "Shows or hides a layer of the 2D map, or sets its opacity (0 to 1).",
    inputSchema: {
      type: "object",
      properties: { id: { type: "string" }, visible: { type: "boolean" }, opacity: number },
      required: ["id"],
    },
  },
  {
    name: "map_features_add",
    description: "Draws GeoJSON (WGS 84) on the 2D map's agent layer; with fit true the map moves to it.",
    inputSchema: {
      type: "object",
      properties: { geojson: { type: "object" }, fit: { type: "boolean" } },
      required: ["geojson"],
    },
  },
  {
    name: "map_features_get",
    description: "Reads the features of the 2D map's agent layer as a GeoJSON FeatureCollection (WGS 84).",
    inputSchema: { type: "object", properties: {} },
  },
  {
    name: "map_features_clear",
    description: "Removes every feature from the 2D map's agent layer.",
    inputSchema: { type: "object", properties: {} },
  },
];

export const AGENT_LAYER_ID = "agent-features";

class ToolInputError extends Error {}

function finiteList(value: unknown, length: number, name: string): number[] {
  if (!Array.isArray(value) || value.length !== length || !value.every((n) => typeof n === "number" && Number.isFinite(n)))
    throw new ToolInputError(`${name} must be ${length} finite numbers`);
  return value as number[];
}

function layerId(layer: { get(key: string): unknown }, index: number): string {
  const id = layer.get("id");
  return typeof id === "string" ? id : `layer-${index}`;
}

// Runs the tools over one map. The agent's features live in a layer of their own.
export class OpenLayersTools {
  private readonly source = new VectorSource();
  private readonly format = new GeoJSON({ dataProjection: "EPSG:4326" });
  private readonly layer: VectorLayer;

  constructor(private readonly map: OlMap) {
    this.layer = new VectorLayer({ source: this.source, zIndex: 500 });
    this.layer.set("id", AGENT_LAYER_ID);
    this.layer.set("title", "Agent");
    map.addLayer(this.layer);
  }

  dispose(): void {
    this.map.removeLayer(this.layer);
  }

  private projection() {
    return this.map.getView().getProjection();
  }

  call(name: string, args: Record<string, unknown>): unknown {
    const view = this.map.getView();
    switch (name) {
      case "map_view_get": {
        const size = this.map.getSize();
        const extent = size ? view.calculateExtent(size) : null;
        const center = view.getCenter();
        return {
          center: center ? toLonLat(center, this.projection()) : null,
          zoom: view.getZoom() ?? null,
          rotation: view.getRotation(),
          bounds: extent ? transformExtent(extent, this.projection(), "EPSG:4326") : null,
        };
      }
      case "map_view_set": {
        if (args.bounds !== undefined) {
          const bounds = finiteList(args.bounds, 4, "bounds");
          if (bounds[0] > bounds[2] || bounds[1] > bounds[3]) throw new ToolInputError("bounds must be [minLon, minLat, maxLon, maxLat]");
          view.fit(transformExtent(bounds, "EPSG:4326", this.projection()), { padding: [24, 24, 24, 24] });
        } else {
          if (args.center === undefined && args.zoom === undefined) throw new ToolInputError("give center, zoom or bounds");
          if (args.center !== undefined) view.setCenter(fromLonLat(finiteList(args.center, 2, "center"), this.projection()));
          if (args.zoom !== undefined) view.setZoom(finiteList([args.zoom], 1, "zoom")[0]);
        }
        return this.call("map_view_get", {});
      }
      case "map_layers_list":
        return {
          layers: this.map
            .getLayers()
            .getArray()
            .map((layer, i) => ({
              id: layerId(layer, i),
              title: typeof layer.get("title") === "string" ? layer.get("title") : null,
              visible: layer.getVisible(),
              opacity: layer.getOpacity(),
            })),
        };
      case "map_layer_set": {
        const layers = this.map.getLayers().getArray();
        const index = layers.findIndex((layer, i) => layerId(layer, i) === args.id);
        if (index < 0) throw new ToolInputError(`no layer ${String(args.id)}`);
        if (typeof args.visible === "boolean") layers[index].setVisible(args.visible);
        if (args.opacity !== undefined) {
          const [opacity] = finiteList([args.opacity], 1, "opacity");
          layers[index].setOpacity(Math.min(1, Math.max(0, opacity)));
        }
        return { id: args.id, visible: layers[index].getVisible(), opacity: layers[index].getOpacity() };
      }
      case "map_features_add": {
        let features;
        try {
          features = this.format.readFeatures(args.geojson, { featureProjection: this.projection() });
        } catch (error) {
          throw new ToolInputError(`geojson could not be read: ${error instanceof Error ? error.message : String(error)}`);
        }
        this.source.addFeatures(features);
        if (args.fit === true && features.length > 0) {
          const extent = this.source.getExtent();
          if (extent) view.fit(extent, { padding: [24, 24, 24, 24], maxZoom: 18 });
        }
        return { added: features.length, total: this.source.getFeatures().length };
      }
      case "map_features_get":
        return this.format.writeFeaturesObject(this.source.getFeatures(), { featureProjection: this.projection() });
      case "map_features_clear": {
        const removed = this.source.getFeatures().length;
        this.source.clear();
        return { removed };
      }
      default:
        throw new ToolInputError(`unknown tool ${name}`);
    }
  }
}

// The server over `tools`, and the page's client linked to it in memory.
export function connectOpenLayersMcp(tools: OpenLayersTools): Promise<InPageMcp> {
  return connectInPageMcp(SERVER_IDENTITY, OPENLAYERS_TOOLS, (name, args) => tools.call(name, args), () => tools.dispose());
}
