// The follow-ups typed while a turn runs, until the run takes them (or, when their turn no
// longer took them, the next turn does): a button in the conversation that opens them in a
// dialog, where one can be taken back.
import { useEffect, useState } from "react";
import { type Language, t, tf } from "../i18n";
import type { LocalStateStore } from "../state/localStateStore";
import { Dialog } from "./Dialogs";
import { errorText } from "./errorText";
import { type QueuedMessage, readQueue, writeQueue } from "./conversationRecords";
import { TASK_QUEUE_CHANGE_EVENT, listen } from "./pageEvents";

type Store = Pick<LocalStateStore, "getItem" | "setItem" | "removeItem">;

// The conversation's queue as stored, read again whenever it is written.
export function useQueue(store: Store, conversationId: string): QueuedMessage[] {
  const [queue, setQueue] = useState(() => readQueue(store, conversationId));
  useEffect(() => {
    setQueue(readQueue(store, conversationId));
    return listen<{ conversationId?: unknown }>(TASK_QUEUE_CHANGE_EVENT, (detail) => {
      if (detail?.conversationId === conversationId) setQueue(readQueue(store, conversationId));
    });
  }, [store, conversationId]);
  return queue;
}

export function QueuedMessages({ language, store, conversationId }: { language: Language; store: Store; conversationId: string }) {
  const queue = useQueue(store, conversationId);
  const [open, setOpen] = useState(false);
  if (queue.length === 0 && !open) return null;
  const remove = (id: string) => writeQueue(store, conversationId, readQueue(store, conversationId).filter((m) => m.clientRequestId !== id));
  return (
    <>
      <button type="button" className="conversation-queue-open" onClick={() => setOpen(true)}>
        {tf(language, "queuedCount", { count: queue.length })}
      </button>
      {open && (
        <Dialog title={t(language, "queuedMessages")} onClose={() => setOpen(false)} closeLabel={t(language, "close")}>
          {queue.length === 0 && <p className="workspace-empty">{t(language, "noQueued")}</p>}
          <ul className="conversation-queue" aria-label={t(language, "queuedMessages")}>
            {queue.map((m) => (
              <li key={m.clientRequestId} data-client-request-id={m.clientRequestId} data-state={m.nextTurn ? "nextTurn" : m.error ? "failed" : "sending"}>
                <div className="conversation-queue-message">
                  <span className="conversation-text">{m.text}</span>
                  {m.attachments && m.attachments.length > 0 && (
                    <ul className="conversation-attachments" aria-label={t(language, "attachmentsLabel")}>
                      {m.attachments.map((a) => (
                        <li key={a.id}>{a.name}</li>
                      ))}
                    </ul>
                  )}
                  {m.nextTurn && <span className="conversation-stage">{t(language, "queuedNextTurn")}</span>}
                  {m.error && (
                    <span className="conversation-error">
                      {m.errorCode ? errorText({ code: m.errorCode, message: m.error }, language) : m.error}
                    </span>
                  )}
                </div>
                <button type="button" onClick={() => remove(m.clientRequestId)}>
                  {t(language, "removeQueued")}
                </button>
              </li>
            ))}
          </ul>
        </Dialog>
      )}
    </>
  );
}
