// A tool server that runs inside the page (the 2D map, the 3D scene), linked in memory to the
// page's own client: listing and calling its tools never reaches the program.
import { Client } from "@modelcontextprotocol/sdk/client/index.js";
import { InMemoryTransport } from "@modelcontextprotocol/sdk/inMemory.js";
import { Server } from "@modelcontextprotocol/sdk/server/index.js";
import { CallToolRequestSchema, ListToolsRequestSchema, type Tool } from "@modelcontextprotocol/sdk/types.js";

export const CLIENT_IDENTITY = { name: "tellan-agent-desktop", version: "0.1.0" };

export interface InPageMcp {
  client: Client;
  listTools(): Promise<Tool[]>;
  callTool(toolName: string, args: Record<string, unknown>): Promise<unknown>;
  close(): Promise<void>;
}

// `run` answers a call with a value (sent as JSON text) or throws (a tool error).
export async function connectInPageMcp(
  identity: { name: string; version: string },
  tools: Tool[],
  run: (name: string, args: Record<string, unknown>) => unknown,
  dispose: () => void = () => undefined,
): Promise<InPageMcp> {
  const server = new Server(identity, { capabilities: { tools: {} } });
  server.setRequestHandler(ListToolsRequestSchema, async () => ({ tools }));
  server.setRequestHandler(CallToolRequestSchema, async (request) => {
    try {
      const value = await run(request.params.name, request.params.arguments ?? {});
      return { content: [{ type: "text", text: JSON.stringify(value) }] };
    } catch (error) {
      return { isError: true, content: [{ type: "text", text: error instanceof Error ? error.message : String(error) }] };
    }
  });
  const [clientTransport, serverTransport] = InMemoryTransport.createLinkedPair();
  const client = new Client(CLIENT_IDENTITY);
  await server.connect(serverTransport);
  await client.connect(clientTransport);
  return {
    client,
    listTools: async () => (await client.listTools()).tools,
    callTool: (name, args) => client.callTool({ name, arguments: args }),
    close: async () => {
      await client.close();
      await server.close();
      dispose();
    },
  };
}
