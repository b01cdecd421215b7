// A conversation's durable records in the local state store (fake IndexedDB), across reopening.
import "fake-indexeddb/auto";
import { IDBFactory } from "fake-indexeddb";
import { describe, expect, it } from "vitest";
import {
  deleteConversationRecords,
  deletedConversations,
  readChat,
  readPendingGeneration,
  readQueue,
  setPendingGeneration,
  writeChat,
  writeQueue,
} from "../src/app/conversationRecords";
import { LocalStateStore } from "../src/state/localStateStore";

describe("conversation records", () => {
  it("keeps messages, the live run, the pending generation and the queue durable, and forgets a deleted conversation", async () => {
    const indexedDB = new IDBFactory();
    const storage = window.localStorage;
    storage.clear();
    let store = await LocalStateStore.open({ indexedDB, storage });
    writeChat(store, "c1", { messages: [{ id: "m1", role: "user", text: "北京在哪" }], run: { runId: "r1", lastSequence: 12 } });
    writeChat(store, "c2", { messages: [{ id: "m2", role: "user", text: "keep" }] });
    setPendingGeneration(store, { engine: "codex", conversationId: "c1", generationId: "g1", userId: "u", messages: [] }, "c1");
    setPendingGeneration(store, { engine: "codex", conversationId: "c2", generationId: "g2", userId: "u", messages: [] }, "c2");
    writeQueue(store, "c1", [{ clientRequestId: "f1", text: "then zoom in" }]);
    await store.flush();
    // Nothing durable went to key-value storage.
    expect(Object.keys(storage).filter((k) => k.startsWith("tellan-agent-"))).toEqual([]);

    store.close();
    store = await LocalStateStore.open({ indexedDB, storage });
    expect(readChat(store, "c1").run).toEqual({ runId: "r1", lastSequence: 12 });
    expect(readPendingGeneration(store, "c1")?.generationId).toBe("g1");
    expect(readQueue(store, "c1")).toEqual([{ clientRequestId: "f1", text: "then zoom in" }]);

    deleteConversationRecords(store, "c1");
    deleteConversationRecords(store, "c1");
    expect(readChat(store, "c1")).toEqual({ messages: [] });
    expect(readPendingGeneration(store, "c1")).toBeUndefined();
    expect(readQueue(store, "c1")).toEqual([]);
    expect(deletedConversations(store)).toEqual(["c1"]);
    expect(readChat(store, "c2").messages[0].text).toBe("keep");
    expect(readPendingGeneration(store, "c2")?.generationId).toBe("g2");
  });

  it.each(["not json", "[1]", '{"messages":"x"}'])("reads a damaged chat record %s as empty", (raw) => {
    const values = new Map([["tellan-agent-chat-0.1:c", raw]]);
    const store = { getItem: (k: string) => values.get(k) ?? null, setItem() {}, removeItem() {} };
    expect(readChat(store, "c")).toEqual({ messages: [] });
  });
});
