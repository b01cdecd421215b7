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
  refusalOf,
  refuseQueued,
  setPendingGeneration,
  takeNextTurn,
  writeChat,
  writeQueue,
  type QueuedMessage,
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

  // A follow-up's refusal as the host's event, the store's record or a thrown error carries it.
  const HOST_ENDED = "当前回复已结束，消息将在下一轮发送。";
  const IMAGES = "当前模型不支持读取图片，附件已保留，请选择支持图片的模型后发送";
  it.each([
    { refusal: { type: "commandError", code: "CODEX_TURN_NOT_ACTIVE", message: HOST_ENDED }, now: { nextTurn: true } },
    { refusal: { code: "CODEX_TURN_NOT_ACTIVE", message: "当前回复已结束，消息尚未提交" }, now: { nextTurn: true } },
    { refusal: { code: "CODEX_RUN_NOT_FOUND", message: "本轮对话已结束" }, now: { nextTurn: true } },
    { refusal: { code: "CHANNEL_IMAGE_UNSUPPORTED", message: IMAGES }, now: { error: IMAGES, errorCode: "CHANNEL_IMAGE_UNSUPPORTED" } },
    { refusal: { type: "commandError", code: "CODEX_PROCESS_ERROR", message: "Codex 进程不可用" }, now: { error: "Codex 进程不可用", errorCode: "CODEX_PROCESS_ERROR" } },
    { refusal: new Error("page fault"), now: { error: "page fault" } },
  ])("a follow-up refused as $refusal.code: $now", ({ refusal, now }) => {
    const attachments = [{ kind: "document" as const, id: "d1", name: "a.txt" }];
    const queue: QueuedMessage[] = [
      { clientRequestId: "f1", text: "shown", modelText: "given", attachments, error: "earlier", errorCode: "X" },
      { clientRequestId: "f2", text: "other" },
    ];
    const [refused, other] = refuseQueued(queue, "f1", refusalOf(refusal));
    expect(refused).toEqual({ clientRequestId: "f1", text: "shown", modelText: "given", attachments, ...now });
    expect(other).toBe(queue[1]);
  });

  it.each([
    { name: "the first waiting in the order queued", queue: ["f1 failed", "f2 sending", "f3 waiting", "f4 waiting"], held: [], next: "f3", left: ["f1", "f2", "f4"] },
    { name: "none while none waits", queue: ["f1 failed", "f2 sending"], held: [], next: undefined, left: ["f1", "f2"] },
    { name: "not one the conversation holds as sent", queue: ["f1 waiting", "f2 waiting"], held: ["f1:q"], next: "f2", left: [] },
    { name: "not one whose turn the conversation holds", queue: ["f1 waiting"], held: ["f1"], next: undefined, left: [] },
  ])("the next turn's message: $name", ({ queue, held, next, left }) => {
    const messages = queue.map((entry) => {
      const [clientRequestId, state] = entry.split(" ");
      return { clientRequestId, text: clientRequestId, ...(state === "waiting" ? { nextTurn: true as const } : state === "failed" ? { error: "no" } : {}) };
    });
    const chat = { messages: held.map((id) => ({ id, role: "user" as const, text: "" })) };
    const taken = takeNextTurn(messages, chat);
    expect(taken.next?.clientRequestId).toBe(next);
    expect(taken.queue.map((m) => m.clientRequestId)).toEqual(left);
  });
});
