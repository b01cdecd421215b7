// The agent's tools by the names a user reads, in both languages, from the tools' records. A
// tool without titles is shown by its own name.
import type { Language } from "../i18n";
import { TOOL_TITLES } from "../agent/toolRecords";

export function toolName(tool: string, language: Language): string {
  return TOOL_TITLES[tool]?.[language] ?? tool;
}
