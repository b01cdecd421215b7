// The tool calls under an agent's message: one compact line each (the tool's name, its state,
// a refusal's or failure's text with its code, the answer's key figures), the call's
// arguments and answer on a click. The state of work shown as a card is the card's, as it reads
// it now: the answer's was the state at the time of the call.
import { errorText } from "../app/errorText";
import { type Language, type TextKey, hasText, t, tf } from "../i18n";
import { commandStatusText } from "../tasks/BackgroundCommandsPanel";
import { dataStatusText } from "../tasks/DataDownloadsPanel";
import type { JobState } from "../tasks/imagery";
import { JOB_STATE_TEXT } from "../tasks/JobsPanel";
import { formatNames } from "../tasks/formatNames";
import { answerFacts, COUNTED_LISTS, type ToolLine, workOfLine } from "./toolLines";
import { toolName } from "./toolNames";
import { type CardKind, useWorkStates, workKey } from "./workStates";

const STATE_TEXT = { running: "toolRunning", done: "toolDone", notRun: "toolNotRun", refused: "toolRefused", failed: "toolFailed", interrupted: "toolInterrupted" } as const;

// One figure as the user reads it; null for one kept by an earlier version that names no figure
// a user reads (an id, the length of a list of coordinates).
function figure({ key, value }: { key: string; value: string }, language: Language): string | null {
  // A count of one takes the noun's own form for one.
  const counted = (noun: string) => {
    const one = `${noun}_one`;
    return tf(language, (Number(value) === 1 && hasText(one) ? one : noun) as TextKey, { count: Number(value).toLocaleString(language) });
  };
  if (key === "tiles" || key === "totalTiles") return counted("toolFigureTiles");
  if (key === "formats") return formatNames(value.split(", "), language);
  if (key === "outputFormats") return counted("toolFigure_formats");
  // A state in the words of the tasks panel: a download's, else a command's.
  if (key === "state" || key === "status") return hasText(`commandStatus_${value}`) && !hasText(`dataStatus_${value}`) ? commandStatusText(value, language) : dataStatusText(value, language);
  const noun = `toolFigure_${key}`;
  return (COUNTED_LISTS as readonly string[]).includes(key) && hasText(noun) ? counted(noun) : null;
}

// The words of a refused or failed call's answer that are written for the agent: the program's
// and the policy's message, what to do next and a verified blocker's instruction. The user reads
// the page's own text for the answer on the line instead; the agent is told them as they are.
const FOR_THE_AGENT = new Set(["message", "instruction", "next", "note"]);
function forTheUser(value: unknown): unknown {
  if (Array.isArray(value)) return value.map(forTheUser);
  if (typeof value !== "object" || value === null) return value;
  return Object.fromEntries(
    Object.entries(value)
      .filter(([key, inner]) => !(FOR_THE_AGENT.has(key) && typeof inner === "string"))
      .map(([key, inner]) => [key, forTheUser(inner)]),
  );
}

// A card's state in the words its own panel uses.
function workStateText(kind: CardKind, state: string, language: Language): string {
  if (kind === "command") return commandStatusText(state, language);
  if (kind === "dataDownload") return dataStatusText(state, language);
  return Object.hasOwn(JOB_STATE_TEXT, state) ? t(language, JOB_STATE_TEXT[state as JobState]) : state;
}

// `card`: for a line whose work is shown as a card, its kind and the card's state now
// (undefined while the card has not read it), else null. A work's state is named by its work,
// so that a call done beside work that then failed reads as such.
function summary(line: ToolLine, language: Language, card: { kind: CardKind; state: string | undefined } | null, work: CardKind | undefined): string {
  const named = (kind: CardKind | undefined, state: string) => (kind ? tf(language, `toolWorkState_${kind}`, { state }) : state);
  // A call turned down that names its work (a command's start) says what became of that work.
  if (line.error) {
    const said = errorText(line.error, language);
    return card?.state === undefined ? said : `${said} · ${named(card.kind, workStateText(card.kind, card.state, language))}`;
  }
  return (line.facts ?? answerFacts(line.result))
    .map((fact) => {
      if (fact.key !== "state" && fact.key !== "status") return figure(fact, language);
      if (!card) {
        const state = figure(fact, language);
        return state === null ? null : named(work, state);
      }
      return card.state === undefined ? null : named(card.kind, workStateText(card.kind, card.state, language));
    })
    .filter((text): text is string => text !== null)
    .join(" · ");
}

// The questions an `ask_user` call put to the user, as its arguments give them.
function askedQuestions(line: ToolLine): string[] {
  if (line.tool !== "ask_user") return [];
  const questions = (line.arguments as { questions?: unknown } | undefined)?.questions;
  return Array.isArray(questions)
    ? questions.map((q) => (q as { question?: unknown } | null)?.question).filter((q): q is string => typeof q === "string" && q.trim() !== "")
    : [];
}

// `cards`: the works the conversation shows as cards, by `workKey`. `ended`: how the turn
// failed, which its message says; a call the turn's end cut short reads its state only.
export function ToolLines({ lines, language, cards, ended }: { lines: ToolLine[]; language: Language; cards?: ReadonlySet<string>; ended?: { code: string } }) {
  const states = useWorkStates();
  if (lines.length === 0) return null;
  return (
    <ul className="tool-lines" aria-label={t(language, "toolCalls")}>
      {lines.map((line) => {
        const work = line.work ?? workOfLine(line);
        const card = work && cards?.has(workKey(work)) ? { kind: work.kind, state: states.get(workKey(work)) } : null;
        const text = line.state === "running" || (ended && line.error?.code === ended.code) ? "" : summary(line, language, card, work?.kind);
        return (
          <li key={line.id} className={`tool-line tool-line--${line.state}`} data-testid="tool-line" data-tool={line.tool} data-state={line.state} data-code={line.error?.code}>
            <details>
              <summary>
                <span className="tool-line-name">{toolName(line.tool, language)}</span>
                <span className="tool-line-state">{t(language, STATE_TEXT[line.state])}</span>
                {text && <span className="tool-line-summary">{text}</span>}
              </summary>
              <pre className="tool-line-details" data-testid="tool-line-details">
                {JSON.stringify(
                  {
                    tool: line.tool,
                    ...(line.connectorId ? { connectorId: line.connectorId } : {}),
                    arguments: line.arguments ?? null,
                    answer: (line.error ? forTheUser(line.result) : line.result) ?? null,
                  },
                  null,
                  1,
                )}
              </pre>
            </details>
            {line.state !== "running" && askedQuestions(line).length > 0 && (
              <ul className="tool-line-questions" aria-label={t(language, "toolAskedQuestions")}>
                {askedQuestions(line).map((q, i) => (
                  <li key={i}>{q}</li>
                ))}
              </ul>
            )}
          </li>
        );
      })}
    </ul>
  );
}
