// The page's lists of the agent's tools, made from the tools' records (toolRecords.ts): which
// tools only the desktop's own steps take, and which built-in connector offers which tools.
import { CONNECTOR_TOOLS, DESKTOP_TOOLS } from "./toolRecords";

// A tool whose record makes it a desktop step.
export type DesktopTool = (typeof DESKTOP_TOOLS)[number];

// The tools whose step only the desktop makes: a connection, sign-in, review or preview the
// user completes. Without a window to take them they get the program's refusal.
export { DESKTOP_TOOLS };

export const SOURCE_CREATOR = "builtin-source-creator";

// The tools of each built-in connector, which the page runs by their own names. The source
// creator's tools are its own: the program's executor routes its `mcp_call`.
export const PAGE_CONNECTORS: Readonly<Record<string, readonly string[]>> = { ...CONNECTOR_TOOLS, [SOURCE_CREATOR]: [] };
