// A turn refused at the bound of turns running at once. Each running conversation holds its
// agent's processes, also while it waits on a card; the program names those that wait, and the
// notice names them as the conversation list shows them (each opens where its card waits).
import { t, tf, type Language } from "../i18n";
import type { LocalStateStore } from "../state/localStateStore";
import { readChat } from "./conversationRecords";
import { listConversations, shownTitle } from "./conversations";

export const TURN_LIMIT = "CODEX_TURN_LIMIT";

// The program's message: the bound, then the conversations that wait on a card, if any.
const FORM = /^同时运行的会话已达上限（(\d+) 个）。(?:等待卡片回答的会话：(.+?)。)?/;

export function turnLimitOf(error: { code: string; message: string } | undefined): { limit: number; waiting: string[] } | null {
  if (error?.code !== TURN_LIMIT) return null;
  const read = FORM.exec(error.message);
  if (!read) return null;
  return { limit: Number(read[1]), waiting: read[2] ? read[2].split("、") : [] };
}

type Store = Pick<LocalStateStore, "getItem" | "setItem" | "removeItem">;

// The waiting conversations as the conversation list shows them: in its order (one it does not
// list last), each under the title it shows and the start of its first message.
function waitingNames(store: Store, ids: string[], language: Language): { id: string; name: string }[] {
  const listed = listConversations(store);
  const place = (id: string) => {
    const at = listed.findIndex((c) => c.id === id);
    return at < 0 ? listed.length : at;
  };
  return [...ids]
    .sort((a, b) => place(a) - place(b))
    .map((id) => {
      const stored = listed.find((c) => c.id === id)?.title;
      const title = stored === undefined ? id.slice(0, 8) : shownTitle(stored, language);
      const first = readChat(store, id).messages.find((m) => m.role === "user")?.text.trim() ?? "";
      return { id, name: first ? `${title} · ${first.length > 40 ? `${first.slice(0, 40)}…` : first}` : title };
    });
}

interface Props {
  language: Language;
  store: Store;
  limit: { limit: number; waiting: string[] };
  onOpen?(conversationId: string): void;
}

export function TurnLimitNotice({ language, store, limit, onOpen }: Props) {
  const count = { count: limit.limit };
  return (
    <div className="conversation-error" role="alert" data-testid="turn-limit">
      <p>{limit.waiting.length ? tf(language, "turnLimitWaiting", count) : tf(language, "turnLimitBusy", count)}</p>
      {limit.waiting.length > 0 && (
        <ul className="turn-limit-waiting" aria-label={t(language, "turnLimitWaitingList")}>
          {waitingNames(store, limit.waiting, language).map(({ id, name }) => (
            <li key={id} data-conversation-id={id}>
              <button type="button" onClick={() => onOpen?.(id)} disabled={!onOpen}>
                {name}
              </button>
            </li>
          ))}
        </ul>
      )}
    </div>
  );
}
