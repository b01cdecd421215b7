// The work the agent's tools made in the conversation (its plan presentation record): each
// agent task and data download is brought into view in the tasks panel on a click; a large
// tool result the program saved is read page by page (`mcp_result_read`) or written whole into
// the workspace (`mcp_result_export`).
import { useEffect, useState } from "react";
import { type Language, t, tf } from "../i18n";
import type { CommandCall } from "../ipc/bridge";
import { errorText } from "./errorText";
import type { LocalStateStore } from "../state/localStateStore";
import { type PresentedWork, readPresentation } from "./conversationRecords";
import { AGENT_TASK_FOCUS_EVENT, DATA_DOWNLOAD_FOCUS_EVENT, PLAN_PRESENTATION_CHANGE_EVENT, listen, raise } from "./pageEvents";

const LABELS = { plan: "workPlan", agentTask: "workAgentTask", dataDownload: "workDataDownload", savedResult: "workSavedResult" } as const;

// A page of a long saved result, as mcp_result_read answers it.
interface ResultPage {
  page: true;
  content: string;
  totalChars: number;
  nextOffset: number | null;
  complete: boolean;
}
const isPage = (v: unknown): v is ResultPage => typeof v === "object" && v !== null && (v as { page?: unknown }).page === true;

function SavedResult({ language, call, conversationId, executionId }: { language: Language; call: CommandCall; conversationId: string; executionId: string }) {
  const [text, setText] = useState<string | null>(null);
  const [next, setNext] = useState<number | null>(null);
  const [saved, setSaved] = useState<{ relativePath: string; bytes: number } | null>(null);
  const [failure, setFailure] = useState<string | null>(null);
  const read = async (offset: number) => {
    try {
      const answer = await call<unknown>("mcp_result_read", { executionId, offset });
      const page = isPage(answer) ? answer : null;
      const shown = page ? page.content : JSON.stringify(answer, null, 1);
      setText((before) => (offset > 0 && before !== null ? before + shown : shown));
      setNext(page && !page.complete ? page.nextOffset : null);
      setFailure(null);
    } catch (error) {
      setFailure(errorText(error, language));
    }
  };
  const save = async () => {
    try {
      setSaved(await call<{ relativePath: string; bytes: number }>("mcp_result_export", { executionId, conversationId, jsonPointer: null }));
      setFailure(null);
    } catch (error) {
      setFailure(errorText(error, language));
    }
  };
  return (
    <>
      <button type="button" onClick={() => void read(0)}>
        {t(language, "savedResultRead")}
      </button>
      <button type="button" onClick={() => void save()}>
        {t(language, "savedResultExport")}
      </button>
      {saved && <p className="saved-result-file">{tf(language, "savedResultExported", { path: saved.relativePath, bytes: saved.bytes.toLocaleString() })}</p>}
      {failure && (
        <p className="panel-error" role="alert">
          {failure}
        </p>
      )}
      {text !== null && <pre className="saved-result-text">{text}</pre>}
      {next !== null && (
        <button type="button" onClick={() => void read(next)}>
          {t(language, "savedResultMore")}
        </button>
      )}
    </>
  );
}

export function ConversationWork({
  language,
  store,
  conversationId,
  call,
}: {
  language: Language;
  store: Pick<LocalStateStore, "getItem" | "setItem" | "removeItem">;
  conversationId: string;
  // The program's commands; without them a saved result is only named.
  call?: CommandCall;
}) {
  const [items, setItems] = useState<PresentedWork[]>(() => readPresentation(store, conversationId));
  useEffect(() => {
    setItems(readPresentation(store, conversationId));
    return listen<{ conversationId?: unknown }>(PLAN_PRESENTATION_CHANGE_EVENT, (detail) => {
      if (detail?.conversationId === conversationId) setItems(readPresentation(store, conversationId));
    });
  }, [store, conversationId]);
  if (items.length === 0) return null;
  return (
    <ul className="conversation-work" aria-label={t(language, "conversationWork")}>
      {items.map((w) => (
        <li key={`${w.kind}:${w.id}`} data-kind={w.kind} data-work-id={w.id}>
          <span>{t(language, LABELS[w.kind])}</span> <code>{w.id}</code>
          {w.kind === "savedResult" && call && <SavedResult language={language} call={call} conversationId={conversationId} executionId={w.id} />}
          {(w.kind === "agentTask" || w.kind === "dataDownload") && (
            <button
              type="button"
              onClick={() =>
                w.kind === "agentTask" ? raise(AGENT_TASK_FOCUS_EVENT, { taskId: w.id }) : raise(DATA_DOWNLOAD_FOCUS_EVENT, { taskId: w.id })
              }
            >
              {t(language, "showInTasks")}
            </button>
          )}
        </li>
      ))}
    </ul>
  );
}
