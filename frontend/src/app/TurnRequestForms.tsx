// The answers a turn's questions take: Codex's questions for user input (a choice among the
// options, or the user's own text) and an MCP server's elicitation (its form, or a page
// opened in the browser). What is typed stays in the form until sent: secret answers are
// password fields and are kept nowhere else.
import { useId, useState } from "react";
import { t, type Language } from "../i18n";
import type { CommandCall } from "../ipc/bridge";
import type { TurnEvent } from "../agent/turnStream";
import { errorText } from "./errorText";
import { ElicitationFields, type ElicitationSchema, formContent, initialValues, type Values } from "./McpRequestDialog";

interface Question {
  id: string;
  header?: string;
  question?: string;
  isOther?: boolean;
  isSecret?: boolean;
  options?: { label: string; description?: string }[] | null;
}

export function questionsOf(event: TurnEvent): Question[] {
  const questions = (event.params as { questions?: unknown } | undefined)?.questions;
  return Array.isArray(questions)
    ? questions.filter((q): q is Question => typeof q === "object" && q !== null && typeof (q as Question).id === "string")
    : [];
}

// Codex's answer: each question's chosen option or typed text.
export function userInputAnswer(questions: Question[], chosen: Record<string, string>) {
  return { answers: Object.fromEntries(questions.map((q) => [q.id, { answers: [chosen[q.id] ?? ""] }])) };
}

// The questions of an `ask_user` call as a question request's: every one takes a typed answer
// beside its options.
export function askUserQuestions(event: TurnEvent): TurnEvent {
  const questions = (event.arguments as { questions?: unknown } | undefined)?.questions;
  const listed = Array.isArray(questions) ? questions : [];
  return { ...event, params: { questions: listed.map((q) => ({ ...(q as object), isOther: true, isSecret: false })) } };
}

// The tool's result for the user's answers to an `ask_user` call.
export function askUserResult(event: TurnEvent, value: unknown) {
  const given = ((value as { answers?: Record<string, { answers?: unknown[] }> } | undefined)?.answers ?? {});
  const answers = questionsOf(askUserQuestions(event)).map((q) => ({ id: q.id, answer: String(given[q.id]?.answers?.[0] ?? "") }));
  return { answers, answeredBy: "user" };
}

const OTHER = "\u0000other";

export function UserInputForm({ event, language, onAnswer, onDecline }: {
  event: TurnEvent;
  language: Language;
  onAnswer(value: unknown): void;
  onDecline(): void;
}) {
  const questions = questionsOf(event);
  const [picked, setPicked] = useState<Record<string, string>>({});
  const [typed, setTyped] = useState<Record<string, string>>({});
  const chosen = Object.fromEntries(
    questions.map((q) => [q.id, picked[q.id] === OTHER || !q.options?.length ? (typed[q.id] ?? "").trim() : (picked[q.id] ?? "")]),
  );
  const complete = questions.length > 0 && questions.every((q) => chosen[q.id] !== "");
  const id = String(event.requestId);
  const base = useId();
  return (
    <form className="conversation-question" onSubmit={(e) => (e.preventDefault(), complete && onAnswer(userInputAnswer(questions, chosen)))}>
      {questions.map((q) => {
        const own = !q.options?.length || q.isOther || q.isSecret;
        return (
          <fieldset key={q.id} data-question-id={q.id}>
            {q.header && <legend>{q.header}</legend>}
            {q.question && <p className="conversation-text">{q.question}</p>}
            {!q.isSecret &&
              q.options?.map((option, n) => {
                // The choice is named by its label and described by its description, each read
                // on its own line rather than run together.
                const own = `${base}-${q.id}-${n}`.replace(/\s/g, "_");
                return (
                  <label key={option.label} className="question-option">
                    <input type="radio" name={`${id}:${q.id}`} value={option.label} checked={picked[q.id] === option.label}
                      aria-labelledby={`${own}:label`} aria-describedby={option.description ? `${own}:description` : undefined}
                      onChange={() => setPicked({ ...picked, [q.id]: option.label })} />
                    <span className="question-option-text">
                      <span id={`${own}:label`} className="question-option-label">{option.label}</span>
                      {option.description && <small id={`${own}:description`} className="question-option-description">{option.description}</small>}
                    </span>
                  </label>
                );
              })}
            {own && (
              <label>
                {q.options?.length && !q.isSecret ? (
                  <input type="radio" name={`${id}:${q.id}`} value="" checked={picked[q.id] === OTHER}
                    onChange={() => setPicked({ ...picked, [q.id]: OTHER })} />
                ) : null}
                <span>{t(language, q.options?.length && !q.isSecret ? "questionOwnAnswer" : "questionAnswer")}</span>
                <input type={q.isSecret ? "password" : "text"} autoComplete="off" value={typed[q.id] ?? ""}
                  onChange={(e) => {
                    setTyped({ ...typed, [q.id]: e.target.value });
                    if (q.options?.length && !q.isSecret) setPicked({ ...picked, [q.id]: OTHER });
                  }} />
              </label>
            )}
          </fieldset>
        );
      })}
      <button type="submit" disabled={!complete}>{t(language, "mcpSubmit")}</button>
      <button type="button" onClick={onDecline}>{t(language, "declineRequest")}</button>
    </form>
  );
}

interface Elicitation {
  mode?: string;
  message?: string;
  url?: string;
  serverName?: string;
  requestedSchema?: ElicitationSchema;
}

export function ElicitationForm({ event, language, call, onAnswer }: {
  event: TurnEvent;
  language: Language;
  call: CommandCall;
  onAnswer(value: unknown): void;
}) {
  const params = (event.params ?? {}) as Elicitation;
  const url = params.mode === "url";
  const form = params.mode === "form" || (params.mode === undefined && params.requestedSchema !== undefined);
  const [values, setValues] = useState<Values>(() => initialValues(params.requestedSchema));
  const [opened, setOpened] = useState(false);
  const [failure, setFailure] = useState<string | null>(null);
  const open = async () => {
    try {
      await call("mcp_request_open_browser", { requestId: String(event.requestId) });
      setOpened(true);
      setFailure(null);
    } catch (error) {
      setFailure(errorText(error, language));
    }
  };
  const accept = () => onAnswer(form ? { action: "accept", content: formContent(params.requestedSchema, values) } : { action: "accept" });
  return (
    <form className="conversation-elicitation" onSubmit={(e) => (e.preventDefault(), accept())}>
      {params.serverName && <p className="conversation-request-server">{params.serverName}</p>}
      {form && <ElicitationFields schema={params.requestedSchema} values={values} onChange={setValues} />}
      {url && (
        <p className="mcp-request-url">
          <code>{params.url}</code>
          <button type="button" onClick={() => void open()}>{t(language, "mcpOpenPage")}</button>
        </p>
      )}
      {(form || url) && (
        <button type="submit" disabled={url && !opened}>{t(language, url ? "mcpPageDone" : "mcpSubmit")}</button>
      )}
      <button type="button" onClick={() => onAnswer({ action: "decline" })}>{t(language, "declineRequest")}</button>
      <button type="button" onClick={() => onAnswer({ action: "cancel" })}>{t(language, "mcpCancel")}</button>
      {failure && <p role="alert">{failure}</p>}
    </form>
  );
}
