// A turn refused at the bound of turns running at once: the notice says why in the page's
// language and names the conversations that wait on a card as the conversation list shows them,
// in its order and under its titles, with what the user wrote in them, each
// opening that conversation.
import { act } from "react";
import { describe, expect, it } from "vitest";
import { memoryStore } from "./memoryStore";
import { useContainer } from "./render";
import { addConversation, newConversation } from "../src/app/conversations";
import { writeChat } from "../src/app/conversationRecords";
import { TurnLimitNotice, turnLimitOf } from "../src/app/TurnLimitNotice";

const view = useContainer();

describe("the bound of turns running at once", () => {
  it.each([
    ["同时运行的会话已达上限（2 个）。等待卡片回答的会话：a-1、b-2。请先回答或停止其中一个会话，再发送。", { limit: 2, waiting: ["a-1", "b-2"] }],
    ["同时运行的会话已达上限（8 个）。请等其中一个会话结束或停止它，再发送。", { limit: 8, waiting: [] }],
    ["另一种说明", null],
  ])("reads the program's message %s", (message, read) => {
    expect(turnLimitOf({ code: "CODEX_TURN_LIMIT", message })).toEqual(read);
    expect(turnLimitOf({ code: "CODEX_BUSY", message })).toBeNull();
  });

  it.each([
    ["en", "2 conversations are running, as many as can run at once, so this message was not sent. These wait for your answer on a card and hold their places: answer or stop one of them, then send this message again.", "New conversation"],
    ["zh-CN", "已有 2 个会话在运行，达到可同时运行的上限，这条消息没有发送。下列会话在等待你在卡片上回答，占着运行的位置：回答或停止其中一个，再发送这条消息。", "新会话"],
  ] as const)("in %s names the waiting conversations in the list's order under its titles, by their first message, each opening it", async (language, said, title) => {
    const store = memoryStore();
    // Made on pages of either language, the older first; the program names them in another order.
    const older = { ...newConversation("New conversation"), createdAt: "2026-12-01T08:00:00.000Z" };
    const newer = { ...newConversation("新会话"), createdAt: "2026-12-02T08:00:00.000Z" };
    const named = { ...newConversation("Survey of the north field"), createdAt: "2026-12-03T08:00:00.000Z" };
    for (const [c, text] of [[older, "Keep a connection to the city's 3D tiles, the one the surveyors use every week."], [newer, "Use gdal_connect"], [named, "Plan it"]] as const) {
      addConversation(store, c);
      writeChat(store, c.id, { messages: [{ id: `${c.id}:q`, role: "user", text }] });
    }
    const opened: string[] = [];
    const limit = turnLimitOf({ code: "CODEX_TURN_LIMIT", message: `同时运行的会话已达上限（2 个）。等待卡片回答的会话：${older.id}、unknown-id、${named.id}、${newer.id}。请先回答或停止其中一个会话，再发送。` })!;
    await act(async () => view.root().render(<TurnLimitNotice language={language} store={store} limit={limit} onOpen={(id) => opened.push(id)} />));
    const notice = view.container().querySelector("[data-testid=turn-limit]")!;
    expect(notice.querySelector("p")!.textContent).toBe(said);
    const buttons = [...notice.querySelectorAll("button")];
    expect(buttons.map((b) => b.textContent)).toEqual([
      "Survey of the north field · Plan it",
      `${title} · Use gdal_connect`,
      `${title} · Keep a connection to the city's 3D tiles…`,
      "unknown-",
    ]);
    await act(async () => buttons[1].click());
    expect(opened).toEqual([newer.id]);
  });

  it("with none waiting, says to wait for a conversation to end", async () => {
    await act(async () => view.root().render(<TurnLimitNotice language="en" store={memoryStore()} limit={{ limit: 8, waiting: [] }} />));
    expect(view.container().textContent).toBe(
      "8 conversations are running, as many as can run at once, so this message was not sent. Wait for one of them to end, or stop it, then send this message again.",
    );
    expect(view.container().querySelectorAll("button")).toHaveLength(0);
  });
});
