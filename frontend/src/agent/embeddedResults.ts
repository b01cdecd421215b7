// Results of the in-page tool servers that carry many coordinates are stored by the program
// and replaced by its stored form, so the conversation does not carry them whole.
import type { CommandCall } from "../ipc/bridge";

export const EMBEDDED_RESULT_TUPLES = 64;

function isTuple(value: unknown): boolean {
  return Array.isArray(value) && value.length >= 2 && value.every((n) => typeof n === "number" && Number.isFinite(n));
}

// Counts tuples (arrays of two or more finite numbers) anywhere under a `coordinates` or
// `positions` key, also inside JSON text under a `text` key; stops once `limit` is reached.
export function countCoordinateTuples(value: unknown, limit = EMBEDDED_RESULT_TUPLES): number {
  let count = 0;
  const tuples = (v: unknown): void => {
    if (count >= limit || !Array.isArray(v)) return;
    if (isTuple(v)) {
      count++;
      return;
    }
    for (const item of v) tuples(item);
  };
  const search = (v: unknown): void => {
    if (count >= limit || typeof v !== "object" || v === null) return;
    if (Array.isArray(v)) {
      for (const item of v) search(item);
      return;
    }
    for (const [key, item] of Object.entries(v)) {
      if (key === "coordinates" || key === "positions") tuples(item);
      if (key === "text" && typeof item === "string") {
        let parsed: unknown;
        try {
          parsed = JSON.parse(item);
        } catch {
          continue;
        }
        search(parsed);
      } else {
        search(item);
      }
    }
  };
  search(value);
  return count;
}

export interface EmbeddedCall {
  id: string; // the connector
  toolName: string;
  arguments: unknown;
  executionId: string;
  conversationId: string;
}

// The result as the conversation should carry it: the program's stored form when it is large
// and the page runs in the shell, else unchanged.
export async function embeddedResult(
  call: CommandCall,
  desktop: boolean,
  request: EmbeddedCall,
  result: unknown,
): Promise<unknown> {
  if (!desktop || countCoordinateTuples(result) < EMBEDDED_RESULT_TUPLES) return result;
  return call("mcp_embedded_result_save", { ...request, result });
}
