// The conversation's actions above the column, in one menu: open another from the history
// dialog, start a new one, fork, export or delete (once confirmed) the open one, list its
// attachments, and open its context settings and history task recovery.
import { useRef, useState } from "react";
import { t, type Language } from "../i18n";
import type { CommandCall } from "../ipc/bridge";
import type { LocalStateStore } from "../state/localStateStore";
import { ConversationAttachments } from "./ConversationAttachments";
import { CONTEXT_SETTINGS_OPEN_EVENT, Dialog, HISTORY_RECOVERY_OPEN_EVENT } from "./Dialogs";
import { exportConversation } from "./conversationExport";
import { useDismiss } from "./useDismiss";
import { errorText } from "./errorText";
import {
  addConversation,
  forkConversation,
  listConversations,
  newConversation,
  removeConversation,
  selectConversation,
  shownTitle,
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
  const [deleting, setDeleting] = useState(false);
  const menu = useRef<HTMLDetailsElement>(null);
  const [menuOpen, setMenuOpen] = useState(false);
  // An action that opens no dialog inside the menu closes it.
  const closeMenu = () => {
    if (menu.current) menu.current.open = false;
  };
  useDismiss(menu, menuOpen, closeMenu);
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
      <details className="conversation-actions" ref={menu} onToggle={(e) => setMenuOpen(e.currentTarget.open)}>
        <summary>{t(language, "conversationActions")}</summary>
        <div className="conversation-actions-menu">
          <button
            type="button"
            className="conversation-history-open"
            aria-haspopup="dialog"
            onClick={() => {
              closeMenu();
              setListing(true);
            }}
          >
            {t(language, "conversationHistory")}…
          </button>
          <button
            type="button"
            onClick={() => {
              closeMenu();
              const created = newConversation(t(language, "newConversation"));
              addConversation(store, created);
              open(created);
            }}
          >
            {t(language, "newConversation")}
          </button>
          <button
            type="button"
            onClick={() => {
              closeMenu();
              forkConversation(store, call, current, `${current.title} · ${t(language, "forkConversation")}`).then(open, (e) =>
                setError(errorText(e, language)),
              );
            }}
          >
            {t(language, "forkConversation")}
          </button>
          <button
            type="button"
            onClick={() => {
              closeMenu();
              saveAs();
            }}
          >
            {t(language, "exportConversation")}
          </button>
          <ConversationAttachments language={language} call={call} conversationId={current.id} />
          <button
            type="button"
            onClick={() => {
              closeMenu();
              window.dispatchEvent(new Event(CONTEXT_SETTINGS_OPEN_EVENT));
            }}
          >
            {t(language, "openContextSettings")}
          </button>
          <button
            type="button"
            onClick={() => {
              closeMenu();
              window.dispatchEvent(new Event(HISTORY_RECOVERY_OPEN_EVENT));
            }}
          >
            {t(language, "openHistoryRecovery")}
          </button>
          <button
            type="button"
            aria-haspopup="dialog"
            onClick={() => {
              closeMenu();
              setDeleting(true);
            }}
          >
            {t(language, "deleteConversation")}…
          </button>
        </div>
      </details>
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
                  {shownTitle(c.title, language)}
                </button>
              </li>
            ))}
          </ul>
        </Dialog>
      )}
      {deleting && (
        <Dialog title={t(language, "deleteConversation")} onClose={() => setDeleting(false)} closeLabel={t(language, "close")}>
          <p className="conversation-delete-ask">{t(language, "deleteConversationAsk").replace("{title}", shownTitle(current.title, language))}</p>
          <div className="app-dialog-actions">
            <button type="button" onClick={() => setDeleting(false)}>
              {t(language, "cancel")}
            </button>
            <button
              type="button"
              className="app-danger"
              onClick={() => {
                setDeleting(false);
                open(removeConversation(store, current.id, t(language, "newConversation")));
              }}
            >
              {t(language, "deleteConversationConfirm")}
            </button>
          </div>
        </Dialog>
      )}
      {error && <p className="conversation-error" role="alert">{error}</p>}
      {exported !== null && (
        <p className="conversation-exported" role="status">
          {t(language, "exportSaved")} ({exported.toLocaleString()} B)
        </p>
      )}
    </div>
  );
}
