// The work the agent's tools made in the conversation (its plan presentation record): each
// agent task and data download is brought into view in the tasks panel on a click.
import { useEffect, useState } from "react";
import { type Language, t } from "../i18n";
import type { LocalStateStore } from "../state/localStateStore";
import { type PresentedWork, readPresentation } from "./conversationRecords";
import { AGENT_TASK_FOCUS_EVENT, DATA_DOWNLOAD_FOCUS_EVENT, PLAN_PRESENTATION_CHANGE_EVENT, listen, raise } from "./pageEvents";

const LABELS = { plan: "workPlan", agentTask: "workAgentTask", dataDownload: "workDataDownload" } as const;

export function ConversationWork({ language, store, conversationId }: { language: Language; store: Pick<LocalStateStore, "getItem" | "setItem" | "removeItem">; conversationId: string }) {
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
          {w.kind !== "plan" && (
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
