// Wires a turn to the page: the shell channel its events arrive on, and the tool executor with
// the 2D map's and the 3D scene's tool servers when they are offered.
import { useEffect, useRef, useState } from "react";
import type OlMap from "ol/Map";
import { type CommandCall, schemeAddress } from "../ipc/bridge";
import { CESIUM_MCP_ENABLED_KEY, CESIUM_MCP_ID, CesiumTools, cesiumMcpOffered, connectCesiumMcp } from "../map/cesiumMcp";
import type { Scene3dHost } from "../map/scene3d";
import { connectOpenLayersMcp, OPENLAYERS_MCP_ENABLED_KEY, OPENLAYERS_MCP_ID, OpenLayersTools, openLayersMcpOffered, type InPageMcp } from "../map/openLayersMcp";
import { createToolExecutor, type DesktopStep } from "./toolExecutor";
import type { TurnEvent } from "./turnStream";

export function shellChannel(onMessage: (event: TurnEvent) => void): unknown {
  const ipc = window.__TELLAN_IPC__;
  if (!ipc) throw new Error("the desktop shell is not available");
  const channel = new ipc.Channel<TurnEvent>();
  channel.onmessage = onMessage;
  return channel;
}

// The 2D map's tool server over `map` while it exists and is offered.
export function useOpenLayersMcp(map: OlMap | null, getItem: (key: string) => string | null): InPageMcp | undefined {
  const offered = openLayersMcpOffered(getItem(OPENLAYERS_MCP_ENABLED_KEY));
  return useInPageServer(map && offered ? () => connectOpenLayersMcp(new OpenLayersTools(map)) : null, [map, offered]);
}

// An in-page server while `connect` makes one, closed when its inputs change.
function useInPageServer(connect: (() => Promise<InPageMcp>) | null, inputs: unknown[]): InPageMcp | undefined {
  const [server, setServer] = useState<InPageMcp>();
  useEffect(() => {
    if (!connect) return;
    let closed = false;
    let connected: InPageMcp | undefined;
    void connect().then((mcp) => {
      if (closed) void mcp.close();
      else {
        connected = mcp;
        setServer(mcp);
      }
    });
    return () => {
      closed = true;
      setServer(undefined);
      void connected?.close();
    };
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, inputs);
  return server;
}

// The 3D scene's tool server over the map column's 3D host while it is offered.
export function useCesiumMcp(
  host: Scene3dHost,
  call: CommandCall,
  conversationId: string,
  getItem: (key: string) => string | null,
): InPageMcp | undefined {
  const conversation = useRef(conversationId);
  conversation.current = conversationId;
  const offered = cesiumMcpOffered(getItem(CESIUM_MCP_ENABLED_KEY));
  const connect = offered
    ? () => connectCesiumMcp(new CesiumTools(host, call, () => conversation.current, schemeAddress))
    : null;
  return useInPageServer(connect, [host, call, offered]);
}

// The executor for the open conversation's turns; `desktopStep` takes the desktop's own steps
// when the conversation shows them.
export function usePageTools(
  call: CommandCall,
  conversationId: string,
  desktop: boolean,
  openLayers: InPageMcp | undefined,
  cesium?: InPageMcp,
  desktopStep?: DesktopStep,
) {
  const servers = useRef({ [OPENLAYERS_MCP_ID]: openLayers, [CESIUM_MCP_ID]: cesium });
  servers.current = { [OPENLAYERS_MCP_ID]: openLayers, [CESIUM_MCP_ID]: cesium };
  const step = useRef(desktopStep);
  step.current = desktopStep;
  return (event: TurnEvent) =>
    createToolExecutor({
      call,
      conversationId,
      runId: String(event.runId ?? ""),
      desktop,
      inPage: (id) => servers.current[id as keyof typeof servers.current],
      desktopStep: step.current,
    })(event);
}
