// The work the agent's tools made in the conversation (its plan presentation record), under the
// agent's message that made it, or listed together when that message is not shown: a plan, a
// data download or a background command is a card (see src/conversation); each agent task and
// data download is brought into view in the tasks panel on a click; a large tool result the
// program saved is read page by page (`mcp_result_read`) or written whole into the workspace
// (`mcp_result_export`).
import { useContext, useEffect, useState } from "react";
import { type Language, t, tf } from "../i18n";
import type { CommandCall } from "../ipc/bridge";
import { errorText } from "./errorText";
import type { LocalStateStore } from "../state/localStateStore";
import { type PresentedWork, readPresentation } from "./conversationRecords";
import { AGENT_TASK_FOCUS_EVENT, DATA_DOWNLOAD_FOCUS_EVENT, PLAN_PRESENTATION_CHANGE_EVENT, listen, raise } from "./pageEvents";
import { Cards } from "../conversation/cardContext";
import { PLAN_TOOLS } from "../agent/toolRecords";
import { CommandCard } from "../conversation/CommandCard";
import { DataTaskCard } from "../conversation/DataTaskCard";
import { PlanCard } from "../conversation/PlanCard";

const LABELS = { plan: "workPlan", agentTask: "workAgentTask", dataDownload: "workDataDownload", savedResult: "workSavedResult", command: "workCommand" } as const;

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

// The conversation's presented work, following its record.
export function usePresentation(store: Pick<LocalStateStore, "getItem">, conversationId: string): PresentedWork[] {
  const [items, setItems] = useState<PresentedWork[]>(() => readPresentation(store as LocalStateStore, conversationId));
  useEffect(() => {
    setItems(readPresentation(store as LocalStateStore, conversationId));
    return listen<{ conversationId?: unknown }>(PLAN_PRESENTATION_CHANGE_EVENT, (detail) => {
      if (detail?.conversationId === conversationId) setItems(readPresentation(store as LocalStateStore, conversationId));
    });
  }, [store, conversationId]);
  return items;
}

// The tools whose plans are the agent's to show as cards (PLAN_TOOLS); a plan another answer
// names (a job listing, say) is only named.

// One piece of work: its card where the conversation's cards can be shown, else its line.
function WorkEntry({ w, language, call, conversationId }: { w: PresentedWork; language: Language; call?: CommandCall; conversationId: string }) {
  const cards = useContext(Cards) !== null && call !== undefined;
  const card = cards && (w.kind === "plan" ? w.approval === true || PLAN_TOOLS.has(w.tool) : w.kind === "dataDownload" || w.kind === "command");
  return (
    <li data-kind={w.kind} data-work-id={w.id}>
      {card && w.kind === "plan" && <PlanCard work={{ ...w, kind: "plan" }} />}
      {card && w.kind === "dataDownload" && <DataTaskCard work={{ ...w, kind: "dataDownload" }} />}
      {card && w.kind === "command" && <CommandCard work={{ ...w, kind: "command" }} />}
      {!card && (
        <>
          <span>{t(language, LABELS[w.kind])}</span> <code>{w.id}</code>
        </>
      )}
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
  );
}

export function ConversationWork({
  language,
  store,
  conversationId,
  call,
  items: given,
}: {
  language: Language;
  store: Pick<LocalStateStore, "getItem" | "setItem" | "removeItem">;
  conversationId: string;
  // The program's commands; without them a saved result is only named, and there are no cards.
  call?: CommandCall;
  // The work to show; all of the conversation's when not given.
  items?: PresentedWork[];
}) {
  const all = usePresentation(store, conversationId);
  const items = given ?? all;
  if (items.length === 0) return null;
  return (
    <ul className="conversation-work" aria-label={t(language, "conversationWork")}>
      {items.map((w) => (
        <WorkEntry key={`${w.kind}:${w.id}`} w={w} language={language} call={call} conversationId={conversationId} />
      ))}
    </ul>
  );
}
