// The agent's memories seen from the open conversation: the account's and its workspace's,
// searched, edited and removed. Every change carries the revision last read, so the program
// refuses a stale one and the page reads the list again.
import { RemoveButton } from "../app/ConfirmRow";
import { useCallback, useEffect, useRef, useState } from "react";
import { type Language, t } from "../i18n";
import type { CommandCall } from "../ipc/bridge";
import { errorText } from "../app/errorText";
import { AGENT_MEMORY_CHANGED_EVENT, listen, raise } from "../app/pageEvents";

export interface MemoryEntry {
  id: string;
  scope: "account" | "workspace";
  title: string;
  content: string;
  enabled: boolean;
  revision: number;
  createdAt: string;
  updatedAt: string;
}

interface MemoryPage {
  entries: MemoryEntry[];
  total: number;
  nextOffset: number | null;
}

interface Draft {
  id?: string;
  expectedRevision?: number;
  scope: "account" | "workspace";
  title: string;
  content: string;
  enabled: boolean;
}

const EMPTY: Draft = { scope: "workspace", title: "", content: "", enabled: true };

interface Props {
  language: Language;
  call: CommandCall;
  conversationId: string;
}

export function MemoryView({ language, call, conversationId }: Props) {
  const [query, setQuery] = useState("");
  const [entries, setEntries] = useState<MemoryEntry[] | null>(null);
  const [total, setTotal] = useState(0);
  const [nextOffset, setNextOffset] = useState<number | null>(null);
  const [draft, setDraft] = useState<Draft | null>(null);
  const [failure, setFailure] = useState<string | null>(null);
  const [busy, setBusy] = useState(false);

  const read = useCallback(
    async (offset: number, search: string) => {
      try {
        const page = await call<MemoryPage>("agent_memory_list", { conversationId, query: search || null, offset });
        setEntries((current) => (offset === 0 || current === null ? page.entries : [...current, ...page.entries]));
        setTotal(page.total);
        setNextOffset(page.nextOffset);
        setFailure(null);
      } catch (error) {
        setFailure(errorText(error, language));
      }
    },
    [call, conversationId, language],
  );

  // The search runs when asked for, not on every key; further pages keep the searched text.
  const [searched, setSearched] = useState("");
  const search = (text: string) => {
    setSearched(text);
    return read(0, text);
  };
  useEffect(() => {
    setSearched("");
    void read(0, "");
  }, [read]);

  // A memory changed here or by the agent's tools: the list is read again.
  const searchedRef = useRef(searched);
  searchedRef.current = searched;
  useEffect(() => listen(AGENT_MEMORY_CHANGED_EVENT, () => void read(0, searchedRef.current)), [read]);

  const act = async (work: () => Promise<unknown>) => {
    setBusy(true);
    try {
      await work();
      setDraft(null);
      raise(AGENT_MEMORY_CHANGED_EVENT, { conversationId });
    } catch (error) {
      setFailure(errorText(error, language));
    } finally {
      setBusy(false);
    }
  };

  const save = (d: Draft) => act(() => call<MemoryEntry>("agent_memory_save", { conversationId, draft: d }));
  const remove = (entry: MemoryEntry) =>
    act(() => call("agent_memory_remove", { conversationId, id: entry.id, expectedRevision: entry.revision }));

  return (
    <div className="memory-view">
      <form
        className="memory-search"
        onSubmit={(e) => {
          e.preventDefault();
          void search(query);
        }}
      >
        <input aria-label={t(language, "memorySearch")} value={query} maxLength={120} onChange={(e) => setQuery(e.target.value)} />
        <button type="submit">{t(language, "extSearch")}</button>
        <button type="button" onClick={() => setDraft({ ...EMPTY })}>
          {t(language, "memoryAdd")}
        </button>
      </form>
      {draft && (
        <form
          className="plan-form memory-form"
          aria-label={t(language, draft.id ? "memoryEdit" : "memoryAdd")}
          onSubmit={(e) => {
            e.preventDefault();
            void save(draft);
          }}
        >
          <label>
            {t(language, "memoryScope")}
            <select value={draft.scope} onChange={(e) => setDraft({ ...draft, scope: e.target.value as Draft["scope"] })}>
              <option value="workspace">{t(language, "memoryScopeWorkspace")}</option>
              <option value="account">{t(language, "memoryScopeAccount")}</option>
            </select>
          </label>
          <label>
            {t(language, "memoryTitle")}
            <input value={draft.title} maxLength={120} onChange={(e) => setDraft({ ...draft, title: e.target.value })} />
          </label>
          <label>
            {t(language, "memoryContent")}
            <textarea value={draft.content} maxLength={4000} onChange={(e) => setDraft({ ...draft, content: e.target.value })} />
          </label>
          <label className="memory-enabled">
            <input type="checkbox" checked={draft.enabled} onChange={(e) => setDraft({ ...draft, enabled: e.target.checked })} />
            {t(language, "memoryEnabled")}
          </label>
          <div className="background-actions">
            <button type="submit" disabled={busy}>
              {t(language, "save")}
            </button>
            <button type="button" onClick={() => setDraft(null)}>
              {t(language, "cancel")}
            </button>
          </div>
        </form>
      )}
      {failure && (
        <p className="background-failure" role="alert">
          {failure}
        </p>
      )}
      {entries !== null && (
        <p className="memory-count" role="status">
          {t(language, "memoryCount")}: {total}
        </p>
      )}
      {entries !== null && entries.length === 0 && <p className="workspace-empty">{t(language, "memoryNone")}</p>}
      <ul className="memory-list">
        {entries?.map((entry) => (
          <li key={entry.id} className={entry.enabled ? "memory-entry" : "memory-entry memory-disabled"}>
            <strong>{entry.title}</strong>
            <span className="memory-scope">
              {t(language, entry.scope === "account" ? "memoryScopeAccount" : "memoryScopeWorkspace")}
              {!entry.enabled && ` · ${t(language, "memoryOff")}`}
            </span>
            <p>{entry.content}</p>
            <div className="background-actions">
              <button
                type="button"
                onClick={() =>
                  setDraft({
                    id: entry.id,
                    expectedRevision: entry.revision,
                    scope: entry.scope,
                    title: entry.title,
                    content: entry.content,
                    enabled: entry.enabled,
                  })
                }
              >
                {t(language, "edit")}
              </button>
              <RemoveButton language={language} label="remove" disabled={busy} onRemove={() => void remove(entry)} />
            </div>
          </li>
        ))}
      </ul>
      {nextOffset !== null && (
        <button type="button" onClick={() => void read(nextOffset, searched)}>
          {t(language, "memoryMore")}
        </button>
      )}
    </div>
  );
}
