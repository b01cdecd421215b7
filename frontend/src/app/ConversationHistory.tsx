// The conversation history above the column: open another from its dialog, start a new one,
// fork, export or delete the open one, list its attachments, and open its context settings and
// history task recovery.
import { useState } from "react";
import { t, type Language } from "../i18n";
import type { CommandCall } from "../ipc/bridge";
import type { LocalStateStore } from "../state/localStateStore";
import { ConversationAttachments } from "./ConversationAttachments";
import { CONTEXT_SETTINGS_OPEN_EVENT, Dialog, HISTORY_RECOVERY_OPEN_EVENT } from "./Dialogs";
import { exportConversation } from "./conversationExport";
import { errorText } from "./errorText";
import {
  addConversation,
  forkConversation,
  listConversations,
  newConversation,
  removeConversation,
  selectConversation,
  type Conversation,
} from "./conversations";

interface Props {
  language: Language;
  call: CommandCall;
  store: Pick<LocalStateStore, "getItem" | "setItem" | "removeItem">;
  current: Conversation;
  onOpen(conversation: Conversation): void;
}

export function ConversationHistory({ language, call, store, current, onOpen }: Props) {
  const [error, setError] = useState<string | null>(null);
  const [exported, setExported] = useState<number | null>(null);
  const [listing, setListing] = useState(false);
  const conversations = listConversations(store);
  const open = (conversation: Conversation) => {
    setError(null);
    setExported(null);
    onOpen(conversation);
  };
  const saveAs = () => {
    setError(null);
    setExported(null);
    exportConversation(call, store, current, language).then(setExported, (e) => setError(errorText(e, language)));
  };
  return (
    <div className="conversation-history" role="group" aria-label={t(language, "conversationHistory")}>
      <button type="button" className="conversation-history-open" aria-haspopup="dialog" onClick={() => setListing(true)}>
        {t(language, "conversationHistory")}…
      </button>
      {listing && (
        <Dialog title={t(language, "conversationHistory")} onClose={() => setListing(false)} closeLabel={t(language, "close")}>
          <ul className="conversation-list">
            {conversations.map((c) => (
              <li key={c.id} data-conversation-id={c.id}>
                <button
                  type="button"
                  aria-current={c.id === current.id ? "true" : undefined}
                  onClick={() => {
                    setListing(false);
                    if (c.id === current.id) return;
                    selectConversation(store, c.id);
                    open(c);
                  }}
                >
                  {c.title}
                </button>
              </li>
            ))}
          </ul>
        </Dialog>
      )}
      <button
        type="button"
        onClick={() => {
          const created = newConversation(t(language, "newConversation"));
          addConversation(store, created);
          open(created);
        }}
      >
        {t(language, "newConversation")}
      </button>
      <button
        type="button"
        onClick={() =>
          forkConversation(store, call, current, `${current.title} · ${t(language, "forkConversation")}`).then(open, (e) =>
            setError(errorText(e, language)),
          )
        }
      >
        {t(language, "forkConversation")}
      </button>
      <button type="button" onClick={saveAs}>
        {t(language, "exportConversation")}
      </button>
      <ConversationAttachments language={language} call={call} conversationId={current.id} />
      <button type="button" onClick={() => window.dispatchEvent(new Event(CONTEXT_SETTINGS_OPEN_EVENT))}>
        {t(language, "openContextSettings")}
      </button>
      <button type="button" onClick={() => window.dispatchEvent(new Event(HISTORY_RECOVERY_OPEN_EVENT))}>
        {t(language, "openHistoryRecovery")}
      </button>
      <button type="button" onClick={() => open(removeConversation(store, current.id, t(language, "newConversation")))}>
        {t(language, "deleteConversation")}
      </button>
      {error && <p className="conversation-error" role="alert">{error}</p>}
      {exported !== null && (
        <p className="conversation-exported" role="status">
          {t(language, "exportSaved")} ({exported.toLocaleString()} B)
        </p>
      )}
    </div>
  );
}
