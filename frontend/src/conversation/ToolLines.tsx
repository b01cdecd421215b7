// The tool calls under an agent's message: one compact line each (the tool's name, its state,
// a refusal's or failure's text with its code, the answer's key figures), the call's
// arguments and answer on a click.
import { errorText } from "../app/errorText";
import { type Language, type TextKey, hasText, t, tf } from "../i18n";
import { commandStatusText } from "../tasks/BackgroundCommandsPanel";
import { dataStatusText } from "../tasks/DataDownloadsPanel";
import { answerFacts, COUNTED_LISTS, type ToolLine } from "./toolLines";
import { toolName } from "./toolNames";

const STATE_TEXT = { running: "toolRunning", done: "toolDone", refused: "toolRefused", failed: "toolFailed" } as const;

// The formats' names as their makers write them.
const FORMAT_NAMES: Record<string, string> = { geotiff: "GeoTIFF", gtiff: "GeoTIFF", mbtiles: "MBTiles", gpkg: "GeoPackage", geopackage: "GeoPackage", geojson: "GeoJSON", png: "PNG", jpeg: "JPEG", jpg: "JPEG", tiles3d: "3D Tiles" };

// One figure as the user reads it; null for one kept by an earlier version that names no figure
// a user reads (an id, the length of a list of coordinates).
function figure({ key, value }: { key: string; value: string }, language: Language): string | null {
  const count = Number(value).toLocaleString(language);
  if (key === "tiles" || key === "totalTiles") return tf(language, "toolFigureTiles", { count });
  if (key === "formats") return value.split(", ").map((f) => FORMAT_NAMES[f.toLowerCase()] ?? f).join(", ");
  if (key === "outputFormats") return tf(language, "toolFigure_formats", { count });
  // A state in the words of the tasks panel: a download's, else a command's.
  if (key === "state" || key === "status") return hasText(`commandStatus_${value}`) && !hasText(`dataStatus_${value}`) ? commandStatusText(value, language) : dataStatusText(value, language);
  const noun = `toolFigure_${key}` as TextKey;
  return (COUNTED_LISTS as readonly string[]).includes(key) && hasText(noun) ? tf(language, noun, { count }) : null;
}

function summary(line: ToolLine, language: Language): string {
  if (line.error) return errorText(line.error, language);
  return (line.facts ?? answerFacts(line.result))
    .map((fact) => figure(fact, language))
    .filter((text): text is string => text !== null)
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
