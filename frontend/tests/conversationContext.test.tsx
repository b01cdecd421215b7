// What the page shows of a conversation's context: its context settings with spending, the
// recovery of history tasks from upgrade backups, the memories, and the export through the
// save dialog; each over a stand-in that answers as the program does.
import { act } from "react";
import { describe, expect, it } from "vitest";
import { ConversationHistory } from "../src/app/ConversationHistory";
import { Dialogs, HISTORY_RECOVERY_OPEN_EVENT } from "../src/app/Dialogs";
import { CHAT_PREFIX } from "../src/app/conversationRecords";
import { CONVERSATIONS_KEY } from "../src/app/conversations";
import { referencedPlanIds } from "../src/app/HistoryRecovery";
import { type MemoryEntry, MemoryView } from "../src/views/MemoryView";
import { buttonIn, settle, typeIn, useContainer } from "./render";

const view = useContainer();
const planA = `tool-${"a".repeat(64)}`;
const planB = `tool-${"b".repeat(64)}`;

function memoryStore(entries: [string, string][] = []) {
  const stored = new Map<string, string>(entries);
  return {
    getItem: (k: string) => stored.get(k) ?? null,
    setItem: (k: string, v: string) => void stored.set(k, v),
    removeItem: (k: string) => void stored.delete(k),
  };
}

function dialogs(call: <T>(command: string, args?: Record<string, unknown>) => Promise<T>, store = memoryStore()) {
  return (
    <Dialogs
      language="en"
      languagePreference="en"
      storage={store}
      call={call}
      desktop={true}
      conversationId="conv-0001"
      userId="alice"
      onLanguage={() => undefined}
      requested={null}
      onRequestedClose={() => undefined}
    />
  );
}

const dialog = () => view.container().querySelector<HTMLElement>("[role=dialog]");
const text = (selector: string) => [...view.container().querySelectorAll(selector)].map((e) => e.textContent);

describe("context settings", () => {
  it("shows the model's figures and spending, saves through the program and shows its refusal", async () => {
    const calls: [string, unknown][] = [];
    let report = {
      preferences: { contextWindowTokens: null as number | null, autoCompactPercent: 90 },
      model: "gpt-test",
      modelContextWindow: 200000,
      maxOutputTokens: 8000,
      spending: { budgetCredits: null as number | null, spentCredits: 12.5, unknownRequests: 1, recordedRequests: 7 },
      effectiveContextWindow: 200000,
      autoCompactTokenLimit: 180000,
    };
    const call = async <T,>(command: string, args?: Record<string, unknown>): Promise<T> => {
      calls.push([command, args]);
      if (command === "context_settings_set") {
        const p = args!.preferences as { contextWindowTokens: number | null; autoCompactPercent: number };
        if (p.autoCompactPercent > 95)
          throw { code: "CONTEXT_SETTINGS", message: "上下文预算需为 16,000–4,000,000 Token，压缩阈值需为 50–95%。" };
        report = {
          ...report,
          preferences: p,
          spending: { ...report.spending, budgetCredits: args!.budgetCredits as number | null },
          effectiveContextWindow: p.contextWindowTokens ?? 200000,
          autoCompactTokenLimit: ((p.contextWindowTokens ?? 200000) * p.autoCompactPercent) / 100,
        };
      }
      return report as T;
    };
    await act(async () => view.root().render(dialogs(call)));
    await act(async () => window.dispatchEvent(new Event("tellan:context-settings-open")));
    await settle();
    expect(dialog()!.getAttribute("aria-label")).toBe("Context settings");
    expect(calls[0]).toEqual(["context_settings_get", { conversationId: "conv-0001", accountId: "alice" }]);
    expect(text("dd")).toEqual(["gpt-test", "200,000", "8,000", "200,000", "180,000", "12.5", "7", "1"]);

    await act(async () => typeIn(dialog()!, "Compaction threshold", "99"));
    await act(async () => buttonIn(dialog()!, "Save").click());
    expect(dialog()!.querySelector("[role=alert]")!.textContent).toContain("(CONTEXT_SETTINGS)");

    await act(async () => typeIn(dialog()!, "Compaction threshold", "80"));
    await act(async () => typeIn(dialog()!, "Context budget", "100000"));
    await act(async () => typeIn(dialog()!, "Credit budget", "50"));
    await act(async () => buttonIn(dialog()!, "Save").click());
    expect(calls.at(-1)).toEqual([
      "context_settings_set",
      {
        conversationId: "conv-0001",
        accountId: "alice",
        preferences: { contextWindowTokens: 100000, autoCompactPercent: 80 },
        budgetCredits: 50,
      },
    ]);
    expect(dialog()!.querySelector("[role=alert]")).toBeNull();
    expect(text("dd")).toEqual(["gpt-test", "200,000", "8,000", "100,000", "80,000", "12.5 / 50", "7", "1"]);

    // A field that is not a whole number never reaches the program as "none".
    const sent = calls.length;
    await act(async () => typeIn(dialog()!, "Credit budget", "5x"));
    await act(async () => buttonIn(dialog()!, "Save").click());
    expect(calls.length).toBe(sent);
    expect(dialog()!.querySelector("[role=alert]")!.textContent).toBe("Enter whole numbers.");
  });
});

describe("history task recovery", () => {
  it("names the plans the conversation's records mention, once each, in order", () => {
    const store = memoryStore([
      [CHAT_PREFIX + "conv-0001", JSON.stringify({ messages: [{ id: "1", role: "assistant", text: `planned ${planB}, then ${planA} and ${planB}` }] })],
      [CHAT_PREFIX + "conv-other", JSON.stringify({ messages: [{ id: "1", role: "user", text: `tool-${"c".repeat(64)}` }] })],
    ]);
    expect(referencedPlanIds(store, "conv-0001")).toEqual([planB, planA]);
  });

  it("inspects, restores what a backup holds and shows each refusal with its code", async () => {
    const calls: [string, unknown][] = [];
    let ledger: string[] = [];
    const call = async <T,>(command: string, args?: Record<string, unknown>): Promise<T> => {
      calls.push([command, args]);
      const ids = args!.planIds as string[];
      if (command === "imagery_history_inspect")
        return {
          workspaceBound: true,
          workspaceDirectory: "/home/ada/maps",
          workspaceAvailable: true,
          databasePath: "/data/agent-tasks.sqlite",
          actualDatabasePath: "/data/agent-tasks.sqlite",
          dataDirectoryRedirected: false,
          recoverablePlanIds: ids.filter((id) => !ledger.includes(id)),
        } as T;
      ledger = [planA];
      return {
        restored: [planA],
        rejected: [{ planId: planB, code: "HISTORY_RECOVERY", message: "备份校验失败，未使用这份备份。" }],
        notFound: [planB],
        snapshotPath: "/data/history-recovery-backups/before-1.sqlite",
      } as T;
    };
    await act(async () => view.root().render(dialogs(call)));
    await act(async () => window.dispatchEvent(new CustomEvent(HISTORY_RECOVERY_OPEN_EVENT, { detail: { planIds: [planA, planB] } })));
    await settle();
    expect(dialog()!.getAttribute("aria-label")).toBe("History task recovery");
    expect(text(".history-plans li")).toEqual([planA, planB]);

    await act(async () => buttonIn(dialog()!, "Restore").click());
    await settle();
    expect(calls.map(([c]) => c)).toEqual(["imagery_history_inspect", "imagery_history_restore", "imagery_history_inspect"]);
    expect(calls[1][1]).toEqual({ conversationId: "conv-0001", planIds: [planA, planB] });
    const result = dialog()!.querySelector(".history-result")!.textContent!;
    expect(result).toContain("Restored: 1 · Not found: 1");
    expect(result).toContain(`${planB}: Checking or restoring the earlier tasks failed. (HISTORY_RECOVERY)`);
    expect(result).toContain("/data/history-recovery-backups/before-1.sqlite");
    expect(text(".history-plans li")).toEqual([planB]);
  });

  it("takes the named plans over into the conversation once its workspace is back, showing each refusal", async () => {
    const calls: [string, unknown][] = [];
    let available = false;
    const call = async <T,>(command: string, args?: Record<string, unknown>): Promise<T> => {
      calls.push([command, args]);
      if (command === "imagery_history_inspect")
        return {
          workspaceBound: true,
          workspaceDirectory: "/home/ada/maps",
          workspaceAvailable: available,
          databasePath: "/data/agent-tasks.sqlite",
          actualDatabasePath: "/data/agent-tasks.sqlite",
          dataDirectoryRedirected: false,
          recoverablePlanIds: [],
        } as T;
      return { bound: [planA], rejected: [{ planId: planB, code: "PLAN_NOT_OWNED", message: "计划已属于其他账号或会话，无法重新绑定" }] } as T;
    };
    const open = async () => {
      await act(async () => view.root().render(dialogs(call)));
      await act(async () => window.dispatchEvent(new CustomEvent(HISTORY_RECOVERY_OPEN_EVENT, { detail: { planIds: [planA, planB] } })));
      await settle();
    };
    await open();
    // A missing workspace cannot take plans over.
    expect([...dialog()!.querySelectorAll("button")].map((b) => b.textContent)).not.toContain("Take the plans over into this conversation");
    await act(async () => document.dispatchEvent(new KeyboardEvent("keydown", { key: "Escape" })));
    available = true;
    await open();
    await act(async () => buttonIn(dialog()!, "Take the plans over into this conversation").click());
    await settle();
    expect(calls.at(-1)).toEqual(["imagery_plans_claim", { conversationId: "conv-0001", planIds: [planA, planB] }]);
    const claimed = dialog()!.querySelector(".history-claim")!.textContent!;
    expect(claimed).toContain("Taken over: 1 · Refused: 1");
    expect(claimed).toContain(`${planB}: `);
    expect(claimed).toContain("(PLAN_NOT_OWNED)");
  });

  it("opens from the conversation history with the plans the open conversation's records name", async () => {
    const conversation = { id: "conv-0001", title: "Roads", createdAt: "2026-01-01T00:00:00.000Z" };
    const store = memoryStore([
      [CONVERSATIONS_KEY, JSON.stringify({ conversations: [conversation], activeId: conversation.id })],
      [CHAT_PREFIX + conversation.id, JSON.stringify({ messages: [{ id: "1", role: "assistant", text: `Planned ${planA}.` }] })],
    ]);
    const calls: [string, unknown][] = [];
    const call = async <T,>(command: string, args?: Record<string, unknown>): Promise<T> => {
      calls.push([command, args]);
      throw { code: "HISTORY_RECOVERY", message: "历史任务检查未完成，请重试。" };
    };
    await act(async () =>
      view.root().render(
        <>
          <ConversationHistory language="en" call={call} store={store} current={conversation} onOpen={() => undefined} />
          {dialogs(call, store)}
        </>,
      ),
    );
    await act(async () => buttonIn(view.container(), "Recover history tasks…").click());
    await settle();
    expect(calls).toEqual([["imagery_history_inspect", { conversationId: "conv-0001", planIds: [planA] }]]);
    expect(dialog()!.querySelector("[role=alert]")!.textContent).toBe("Checking the earlier tasks did not finish; try again. (HISTORY_RECOVERY)");
    await act(async () => document.dispatchEvent(new KeyboardEvent("keydown", { key: "Escape" })));
    await act(async () => buttonIn(view.container(), "Context…").click());
    expect(dialog()!.getAttribute("aria-label")).toBe("Context settings");
  });

  it("shows the program's refusal of the check", async () => {
    const call = async <T,>(): Promise<T> => {
      throw { code: "AUTH_REQUIRED", message: "请先登录 Tellan" };
    };
    await act(async () => view.root().render(dialogs(call)));
    await act(async () => window.dispatchEvent(new Event(HISTORY_RECOVERY_OPEN_EVENT)));
    await settle();
    expect(dialog()!.querySelector("[role=alert]")!.textContent).toContain("(AUTH_REQUIRED)");
    expect(buttonIn(dialog()!, "Restore").disabled).toBe(true);
  });
});

// A memory store that keeps revisions as the program does.
function memoryProgram() {
  const entries: MemoryEntry[] = [];
  const calls: [string, Record<string, unknown>][] = [];
  let next = 1;
  const call = async <T,>(command: string, args: Record<string, unknown> = {}): Promise<T> => {
    calls.push([command, args]);
    if (command === "agent_memory_list") {
      const q = ((args.query as string | null) ?? "").toLowerCase();
      const kept = entries.filter((e) => `${e.title}\n${e.content}`.toLowerCase().includes(q));
      const offset = args.offset as number;
      return { entries: kept.slice(offset, offset + 2).map((e) => ({ ...e })), total: kept.length, nextOffset: offset + 2 < kept.length ? offset + 2 : null } as T;
    }
    if (command === "agent_memory_save") {
      const d = args.draft as MemoryEntry & { expectedRevision?: number };
      const found = entries.find((e) => e.id === d.id);
      if (d.id && found?.revision !== d.expectedRevision) throw { code: "MEMORY_CONFLICT", message: "这条记忆已被修改，请重新读取后保存" };
      const saved: MemoryEntry = { ...d, id: d.id ?? `m${next++}`, revision: (found?.revision ?? 0) + 1, createdAt: "t", updatedAt: "t" };
      delete (saved as { expectedRevision?: number }).expectedRevision;
      if (found) entries.splice(entries.indexOf(found), 1, saved);
      else entries.unshift(saved);
      return { ...saved } as T;
    }
    const at = entries.findIndex((e) => e.id === args.id && e.revision === args.expectedRevision);
    if (at < 0) throw { code: "MEMORY_CONFLICT", message: "这条记忆已被修改，请重新读取后删除" };
    entries.splice(at, 1);
    return { removed: true, id: args.id } as T;
  };
  return { call, calls, entries };
}

describe("memory view", () => {
  it("adds, searches, pages, edits with the revision read and removes", async () => {
    const program = memoryProgram();
    await act(async () => view.root().render(<MemoryView language="en" call={program.call} conversationId="conv-0001" />));
    await settle();
    expect(text(".workspace-empty")).toEqual(["No memories."]);
    const scope = view.container();
    for (const [title, content] of [
      ["Units", "Metres"],
      ["CRS", "EPSG:4490"],
      ["Format", "GeoTIFF"],
    ]) {
      await act(async () => buttonIn(scope, "New memory").click());
      await act(async () => typeIn(scope, "Title", title));
      await act(async () => typeIn(scope, "Content", content));
      await act(async () => buttonIn(scope.querySelector("form.memory-form")!, "Save").click());
      await settle();
    }
    expect(program.calls.find(([c]) => c === "agent_memory_save")![1]).toEqual({
      conversationId: "conv-0001",
      draft: { scope: "workspace", title: "Units", content: "Metres", enabled: true },
    });
    expect(text(".memory-entry strong")).toEqual(["Format", "CRS"]);
    await act(async () => buttonIn(scope, "More").click());
    expect(text(".memory-entry strong")).toEqual(["Format", "CRS", "Units"]);

    await act(async () => {
      const search = scope.querySelector<HTMLInputElement>("input[aria-label='Search memories']")!;
      Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, "value")!.set!.call(search, "epsg");
      search.dispatchEvent(new Event("input", { bubbles: true }));
    });
    await act(async () => buttonIn(scope, "Search").click());
    expect(text(".memory-entry strong")).toEqual(["CRS"]);
    expect(program.calls.at(-1)).toEqual(["agent_memory_list", { conversationId: "conv-0001", query: "epsg", offset: 0 }]);

    await act(async () => buttonIn(scope.querySelector(".memory-entry")!, "Edit").click());
    await act(async () => typeIn(scope, "Scope", "account"));
    await act(async () => typeIn(scope, "Content", "EPSG:4326"));
    await act(async () => buttonIn(scope.querySelector("form.memory-form")!, "Save").click());
    await settle();
    expect(program.calls.filter(([c]) => c === "agent_memory_save").at(-1)![1].draft).toMatchObject({ expectedRevision: 1, scope: "account" });
    expect(text(".memory-entry p")).toEqual(["EPSG:4326"]);
    expect(text(".memory-scope")).toEqual(["Whole account"]);

    // A copy changed elsewhere is refused, shown, and the list read again.
    program.entries[program.entries.findIndex((e) => e.title === "CRS")].revision = 5;
    // Asked first: nothing is removed until confirmed.
    await act(async () => buttonIn(scope.querySelector(".memory-entry")!, "Remove").click());
    expect(program.calls.some(([c]) => c === "agent_memory_remove")).toBe(false);
    await act(async () => buttonIn(scope.querySelector(".memory-entry")!, "Remove it").click());
    await settle();
    expect(scope.querySelector("[role=alert]")!.textContent).toContain("(MEMORY_CONFLICT)");
    await act(async () => buttonIn(scope, "Search").click());
    await act(async () => buttonIn(scope.querySelector(".memory-entry")!, "Remove").click());
    await act(async () => buttonIn(scope.querySelector(".memory-entry")!, "Remove it").click());
    await settle();
    expect(program.calls.at(-2)).toEqual(["agent_memory_remove", { conversationId: "conv-0001", id: "m2", expectedRevision: 5 }]);
    expect(text(".memory-entry strong")).toEqual([]);
  });
});

describe("conversation export", () => {
  it("asks where to save, writes Markdown or JSON by the chosen name, and shows the refusal", async () => {
    const conversation = { id: "conv-0001", title: "Roads: Beijing", createdAt: "2026-01-01T00:00:00.000Z" };
    const store = memoryStore([
      [CONVERSATIONS_KEY, JSON.stringify({ conversations: [conversation], activeId: conversation.id })],
      [CHAT_PREFIX + conversation.id, JSON.stringify({ messages: [{ id: "1", role: "user", text: "Roads please" }, { id: "2", role: "assistant", text: "Planned." }] })],
    ]);
    const calls: [string, Record<string, unknown>][] = [];
    let chosen: string | null = "/home/ada/chat.md";
    const call = async <T,>(command: string, args: Record<string, unknown> = {}): Promise<T> => {
      calls.push([command, args]);
      if (command === "plugin:dialog|save") return chosen as T;
      const path = args.path as string;
      if (path.startsWith("/data/")) throw "不能保存到程序数据目录，请选择其他位置。";
      return new TextEncoder().encode(args.content as string).length as T;
    };
    await act(async () =>
      view.root().render(<ConversationHistory language="en" call={call} store={store} current={conversation} onOpen={() => undefined} />),
    );
    const scope = view.container();
    await act(async () => buttonIn(scope, "Export…").click());
    await settle();
    expect(calls[0]).toEqual([
      "plugin:dialog|save",
      {
        options: {
          title: "Export the conversation",
          defaultPath: "Roads_ Beijing.md",
          filters: [
            { name: "Markdown", extensions: ["md"] },
            { name: "JSON", extensions: ["json"] },
          ],
        },
      },
    ]);
    const markdown = "# Roads: Beijing\n\n## User\n\nRoads please\n\n## Agent\n\nPlanned.\n";
    expect(calls[1]).toEqual(["conversation_export_save", { path: "/home/ada/chat.md", content: markdown }]);
    expect(scope.querySelector(".conversation-exported")!.textContent).toBe(`Conversation exported (${markdown.length} B)`);

    chosen = "/home/ada/chat.json";
    await act(async () => buttonIn(scope, "Export…").click());
    await settle();
    expect(JSON.parse(calls[3][1].content as string)).toEqual({ ...conversation, messages: JSON.parse(store.getItem(CHAT_PREFIX + conversation.id)!).messages });

    chosen = null;
    await act(async () => buttonIn(scope, "Export…").click());
    await settle();
    expect(calls.length).toBe(5);

    chosen = "/data/agent-services.json";
    await act(async () => buttonIn(scope, "Export…").click());
    await settle();
    expect(scope.querySelector("[role=alert]")!.textContent).toBe("不能保存到程序数据目录，请选择其他位置。");
  });
});
