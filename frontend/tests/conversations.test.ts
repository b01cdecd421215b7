// The conversation list: new, open, delete (hidden for good) and fork through the program.
import { describe, expect, it } from "vitest";
import { memoryStore } from "./memoryStore";
import { readChat, writeChat } from "../src/app/conversationRecords";
import {
  addConversation,
  forkConversation,
  listConversations,
  openConversation,
  removeConversation,
  selectConversation,
  CONVERSATIONS_KEY,
} from "../src/app/conversations";


const at = (id: string, createdAt: string) => ({ id, title: id, createdAt });

describe("conversations", () => {
  it("lists newest first, opens the chosen one, and keeps a deleted one hidden when a copy comes back", () => {
    const store = memoryStore();
    addConversation(store, at("a", "2026-01-01T00:00:00Z"));
    addConversation(store, at("b", "2026-01-02T00:00:00Z"));
    selectConversation(store, "a");
    expect(openConversation(store, "new").id).toBe("a");
    expect(listConversations(store).map((c) => c.id)).toEqual(["b", "a"]);

    const copy = store.getItem(CONVERSATIONS_KEY)!;
    writeChat(store, "b", { messages: [{ id: "m", role: "user", text: "x" }] });
    expect(removeConversation(store, "b", "new").id).toBe("a");
    expect(readChat(store, "b").messages).toEqual([]);
    store.setItem(CONVERSATIONS_KEY, copy); // a restored list still names it
    expect(listConversations(store).map((c) => c.id)).toEqual(["a"]);

    const fresh = removeConversation(store, "a", "新会话");
    expect(fresh.title).toBe("新会话");
    expect(listConversations(store).map((c) => c.id)).toEqual([fresh.id]);
  });

  it("forks through the program, carrying the messages; a refused fork writes nothing", async () => {
    const store = memoryStore();
    const source = at("src", "2026-01-01T00:00:00Z");
    addConversation(store, source);
    writeChat(store, "src", { messages: [{ id: "m", role: "user", text: "hello", attachments: ["dot.png"], images: [{ id: "img-1" }] }] });
    const calls: [string, Record<string, unknown>][] = [];
    const ok = (async (command: string, args: Record<string, unknown>) => void calls.push([command, args])) as never;
    const fork = await forkConversation(store, ok, source, "fork");
    expect(calls).toEqual([["codex_fork", { sourceConversationId: "src", conversationId: fork.id, imageIds: null, documentIds: null }]]);
    expect(readChat(store, fork.id).messages).toEqual([{ id: "m", role: "user", text: "hello", attachments: ["dot.png"] }]);
    expect(openConversation(store, "x").id).toBe(fork.id);

    const before = new Map(store.values);
    const refused = (async () => {
      throw { code: "CODEX_THREAD_NOT_FOUND", message: "no" };
    }) as never;
    await expect(forkConversation(store, refused, source, "fork")).rejects.toMatchObject({ code: "CODEX_THREAD_NOT_FOUND" });
    expect(store.values).toEqual(before);
  });
});
