// The tool calls under an agent's message: one compact line each (the tool's name, its state,
// a refusal's or failure's text with its code, the answer's key figures), the call's
// arguments and answer on a click.
import { errorText } from "../app/errorText";
import { type Language, t } from "../i18n";
import { answerFacts, type ToolLine } from "./toolLines";
import { toolName } from "./toolNames";

const STATE_TEXT = { running: "toolRunning", done: "toolDone", refused: "toolRefused", failed: "toolFailed" } as const;

// Long ids are shortened in the line; the details keep them whole.
const short = (value: string) => (value.length > 20 ? `${value.slice(0, 17)}…` : value);

function summary(line: ToolLine, language: Language): string {
  if (line.error) return errorText(line.error, language);
  return (line.facts ?? answerFacts(line.result))
    .map(({ key, value }) => (key === "totalTiles" ? `${Number(value).toLocaleString()} ${t(language, "toolTiles")}` : `${key} ${short(value)}`))
    .join(" · ");
}

export function ToolLines({ lines, language }: { lines: ToolLine[]; language: Language }) {
  if (lines.length === 0) return null;
  return (
    <ul className="tool-lines" aria-label={t(language, "toolCalls")}>
      {lines.map((line) => {
        const text = line.state === "running" ? "" : summary(line, language);
        return (
          <li key={line.id} className={`tool-line tool-line--${line.state}`} data-testid="tool-line" data-tool={line.tool} data-state={line.state} data-code={line.error?.code}>
            <details>
              <summary>
                <span className="tool-line-name">{toolName(line.tool, language)}</span>
                <span className="tool-line-state">{t(language, STATE_TEXT[line.state])}</span>
                {text && <span className="tool-line-summary">{text}</span>}
              </summary>
              <pre className="tool-line-details" data-testid="tool-line-details">
                {JSON.stringify({ tool: line.tool, ...(line.connectorId ? { connectorId: line.connectorId } : {}), arguments: line.arguments ?? null, answer: line.result ?? null }, null, 1)}
              </pre>
            </details>
          </li>
        );
      })}
    </ul>
  );
}
