// The conversation's actions in one menu, and the deletion that asks first.
// @vitest-environment jsdom
import { act } from "react";
import { expect, it } from "vitest";
import { ConversationHistory } from "../src/app/ConversationHistory";
import { CHAT_PREFIX } from "../src/app/conversationRecords";
import { type Conversation, CONVERSATIONS_KEY, listConversations } from "../src/app/conversations";
import { memoryStore } from "./memoryStore";
import { buttonIn, useContainer } from "./render";

const view = useContainer();
const kept: Conversation = { id: "conv-kept", title: "Roads: Beijing", createdAt: "2026-01-01T00:00:00.000Z" };
const other: Conversation = { id: "conv-other", title: "Rivers", createdAt: "2026-01-02T00:00:00.000Z" };

function seeded() {
  const store = memoryStore();
  store.setItem(CONVERSATIONS_KEY, JSON.stringify({ conversations: [kept, other], activeId: kept.id }));
  store.setItem(CHAT_PREFIX + kept.id, JSON.stringify({ messages: [{ id: "1", role: "user", text: "Roads please" }] }));
  return store;
}

async function shown(store: ReturnType<typeof memoryStore>, opened: Conversation[]) {
  await act(async () =>
    view.root().render(<ConversationHistory language="en" call={async () => undefined as never} store={store} current={kept} onOpen={(c) => opened.push(c)} />),
  );
  return view.container();
}

it("holds every action of the conversation in one menu", async () => {
  const scope = await shown(seeded(), []);
  const menu = scope.querySelector("details.conversation-actions")!;
  expect(menu.querySelector("summary")!.textContent).toBe("Conversation actions");
  const outside = [...scope.querySelectorAll("button")].filter((b) => !menu.contains(b));
  expect(outside).toEqual([]);
  expect([...menu.querySelectorAll(".conversation-actions-menu > button")].map((b) => b.textContent)).toEqual([
    "Conversation history…",
    "New conversation",
    "Fork",
    "Export…",
    "Conversation attachments…",
    "Context…",
    "Recover history tasks…",
    "Delete conversation…",
  ]);
});

it.each([
  ["Cancel", true],
  ["Close", true],
  ["Delete", false],
])("asks before deleting: %s keeps the conversation %s", async (answer, stays) => {
  const store = seeded();
  const opened: Conversation[] = [];
  const scope = await shown(store, opened);
  await act(async () => buttonIn(scope, "Delete conversation…").click());
  // Asked, nothing is gone yet.
  const dialog = scope.querySelector('[role=dialog][aria-label="Delete conversation"]')!;
  expect(dialog.textContent).toContain("Delete “Roads: Beijing”?");
  expect(listConversations(store).map((c) => c.id)).toContain(kept.id);
  expect(store.getItem(CHAT_PREFIX + kept.id)).not.toBeNull();

  const button = answer === "Close" ? dialog.querySelector<HTMLButtonElement>('button[aria-label="Close"]')! : buttonIn(dialog, answer);
  await act(async () => button.click());
  expect(scope.querySelector("[role=dialog]")).toBeNull();
  expect(listConversations(store).some((c) => c.id === kept.id)).toBe(stays);
  expect(store.getItem(CHAT_PREFIX + kept.id) !== null).toBe(stays);
  expect(opened.map((c) => c.id)).toEqual(stays ? [] : [other.id]);
});

it.each([
  ["Escape", () => document.dispatchEvent(new KeyboardEvent("keydown", { key: "Escape", bubbles: true })), false],
  ["a press outside it", () => document.body.dispatchEvent(new MouseEvent("mousedown", { bubbles: true })), false],
  ["a press inside it", () => buttonIn(view.container(), "Fork").dispatchEvent(new MouseEvent("mousedown", { bubbles: true })), true],
  ["another key", () => document.dispatchEvent(new KeyboardEvent("keydown", { key: "a", bubbles: true })), true],
] as const)("closes the open menu as menus close, or keeps it open: %s", async (_, act_on, stays) => {
  const scope = await shown(seeded(), []);
  const menu = scope.querySelector<HTMLDetailsElement>("details.conversation-actions")!;
  await act(async () => {
    menu.querySelector("summary")!.click();
    // The details' toggle event comes after the click.
    await new Promise((resolve) => setTimeout(resolve, 0));
  });
  expect(menu.open).toBe(true);
  await act(async () => act_on());
  expect(menu.open).toBe(stays);
});

// A default title was written in the page's language of its day: it reads in today's, as does a
// fork's mark, while a title of the user's own stays as written and the stored titles are kept.
it.each([
  ["zh-CN", ["新会话", "新会话 · 分叉", "Roads: Beijing", "新会话"]],
  ["en", ["New conversation", "New conversation · Fork", "Roads: Beijing", "New conversation"]],
] as const)("shows the default titles in %s, and the user's own as written", async (language, titles) => {
  const stored: Conversation[] = [
    { id: "c-en", title: "New conversation", createdAt: "2026-01-04T00:00:00.000Z" },
    { id: "c-fork", title: "新会话 · Fork", createdAt: "2026-01-03T00:00:00.000Z" },
    { ...kept, createdAt: "2026-01-02T00:00:00.000Z" },
    { id: "c-zh", title: "新会话", createdAt: "2026-01-01T00:00:00.000Z" },
  ];
  const store = memoryStore();
  store.setItem(CONVERSATIONS_KEY, JSON.stringify({ conversations: stored, activeId: "c-en" }));
  await act(async () =>
    view.root().render(<ConversationHistory language={language} call={async () => undefined as never} store={store} current={stored[0]} onOpen={() => undefined} />),
  );
  await act(async () => view.container().querySelector<HTMLButtonElement>(".conversation-history-open")!.click());
  expect([...view.container().querySelectorAll(".conversation-list button")].map((b) => b.textContent)).toEqual(titles);
  expect(listConversations(store).map((c) => c.title)).toEqual(stored.map((c) => c.title));
});
