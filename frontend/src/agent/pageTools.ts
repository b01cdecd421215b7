// Wires a turn to the page: the shell channel its events arrive on, and the tool executor with
// the 2D map's tool server when the map exists and the server is offered.
import { useEffect, useRef, useState } from "react";
import type OlMap from "ol/Map";
import type { CommandCall } from "../ipc/bridge";
import { connectOpenLayersMcp, OPENLAYERS_MCP_ENABLED_KEY, OPENLAYERS_MCP_ID, OpenLayersTools, openLayersMcpOffered, type InPageMcp } from "../map/openLayersMcp";
import { createToolExecutor } from "./toolExecutor";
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
  const [server, setServer] = useState<InPageMcp>();
  const offered = openLayersMcpOffered(getItem(OPENLAYERS_MCP_ENABLED_KEY));
  useEffect(() => {
    if (!map || !offered) return;
    let closed = false;
    let connected: InPageMcp | undefined;
    void connectOpenLayersMcp(new OpenLayersTools(map)).then((mcp) => {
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
  }, [map, offered]);
  return server;
}

// The executor for the open conversation's turns.
export function usePageTools(call: CommandCall, conversationId: string, desktop: boolean, openLayers: InPageMcp | undefined) {
  const server = useRef(openLayers);
  server.current = openLayers;
  return (event: TurnEvent) =>
    createToolExecutor({
      call,
      conversationId,
      runId: String(event.runId ?? ""),
      desktop,
      inPage: (id) => (id === OPENLAYERS_MCP_ID ? server.current : undefined),
    })(event);
}
