// The page's lists of the agent's tools, read from the one declaration of every tool's facts
// (src/headless_tools/tool-declarations.json): which tools only the desktop's own steps take,
// and which built-in connector offers which tools.
import declarations from "../../../src/headless_tools/tool-declarations.json";

type Tools = typeof declarations.tools;
type Declared = { catalogue?: string; executor?: string; desktop?: boolean; connector?: string; policy?: string };

// A tool declared with `desktop` (written only when true): its step is the desktop's own.
export type DesktopTool = { [K in keyof Tools]: Tools[K] extends { desktop: boolean } ? K : never }[keyof Tools];

const TOOLS: [string, Declared][] = Object.entries(declarations.tools);

// The tools whose step only the desktop makes: a connection, sign-in, review or preview the
// user completes. Without a window to take them they get the program's refusal.
export const DESKTOP_TOOLS: readonly DesktopTool[] = TOOLS.filter(([, t]) => t.desktop).map(([name]) => name as DesktopTool);

export const SOURCE_CREATOR = "builtin-source-creator";

function byConnector(): Record<string, readonly string[]> {
  const lists: Record<string, string[]> = {};
  for (const [name, t] of TOOLS) if (t.connector) (lists[t.connector] ??= []).push(name);
  // The source creator's tools are its own: the program's executor routes its `mcp_call`.
  lists[SOURCE_CREATOR] = [];
  return lists;
}

// The tools of each built-in connector, which the page runs by their own names.
export const PAGE_CONNECTORS: Readonly<Record<string, readonly string[]>> = byConnector();
