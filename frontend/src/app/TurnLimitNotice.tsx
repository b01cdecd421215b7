// A turn refused at the bound of turns running at once. Each running conversation holds its
// agent's processes, also while it waits on a card; the program names those that wait, and the
// notice names them as the user knows them (each opens where its card waits).
import { t, tf, type Language } from "../i18n";
import type { LocalStateStore } from "../state/localStateStore";
import { readChat } from "./conversationRecords";
import { listConversations } from "./conversations";

export const TURN_LIMIT = "CODEX_TURN_LIMIT";

// The program's message: the bound, then the conversations that wait on a card, if any.
const FORM = /^同时运行的会话已达上限（(\d+) 个）。(?:等待卡片回答的会话：(.+?)。)?/;

export function turnLimitOf(error: { code: string; message: string } | undefined): { limit: number; waiting: string[] } | null {
  if (error?.code !== TURN_LIMIT) return null;
  const read = FORM.exec(error.message);
  if (!read) return null;
  return { limit: Number(read[1]), waiting: read[2] ? read[2].split("、") : [] };
}

// A conversation as the user knows it: its title and the start of its first message.
function conversationName(store: Pick<LocalStateStore, "getItem" | "setItem" | "removeItem">, id: string): string {
  const title = listConversations(store).find((c) => c.id === id)?.title ?? id.slice(0, 8);
  const first = readChat(store, id).messages.find((m) => m.role === "user")?.text.trim() ?? "";
  return first ? `${title} · ${first.length > 40 ? `${first.slice(0, 40)}…` : first}` : title;
}

interface Props {
  language: Language;
  store: Pick<LocalStateStore, "getItem" | "setItem" | "removeItem">;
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
          {limit.waiting.map((id) => (
            <li key={id} data-conversation-id={id}>
              <button type="button" onClick={() => onOpen?.(id)} disabled={!onOpen}>
                {conversationName(store, id)}
              </button>
            </li>
          ))}
        </ul>
      )}
    </div>
  );
}
