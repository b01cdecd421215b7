// A conversation opened from the history, in the whole window: from the first frame after the
// click, the composer a user can type in is the opened conversation's, with what it keeps, and
// each conversation's composer record stays its own.
import { IDBFactory } from "fake-indexeddb";
import { act, Profiler } from "react";
import { expect, it } from "vitest";
import { buttonIn, settle, useContainer } from "./render";
import { App } from "../src/app/App";
import { COMPOSER_PREFIX } from "../src/app/composerDraft";
import { CONVERSATIONS_KEY } from "../src/app/conversations";
import type { CommandCall } from "../src/ipc/bridge";
import { LocalStateStore } from "../src/state/localStateStore";

const view = useContainer();

const call = (async (command: string) => {
  if (command === "auth_status") return { state: "connected", userId: "u-1" };
  throw { code: "NOT_HERE", message: command };
}) as CommandCall;

const conversation = (id: string, day: number) => ({ id, title: `Title ${id}`, createdAt: `2026-01-0${day}T00:00:00.000Z` });
const KEPT: Record<string, { text: string; attachments: { kind: string; id: string; name: string }[] }> = {
  "conv-a": { text: "先别下载，我再想想范围。", attachments: [] },
  "conv-b": { text: "把这块区域下载成 GeoTIFF。", attachments: [{ kind: "document", id: "doc-b", name: "区域说明.txt" }] },
};

// The composer as each commit leaves it on the screen.
interface Seen {
  column: string | undefined;
  text: string | undefined;
  files: string[];
  typable: boolean;
  sendable: boolean;
}
let commits: Seen[] = [];
const composer = (): Seen => {
  const scope = view.container();
  const textarea = scope.querySelector<HTMLTextAreaElement>(".conversation-composer textarea");
  return {
    column: scope.querySelector<HTMLElement>(".conversation")?.dataset.conversationId,
    text: textarea?.value,
    files: [...scope.querySelectorAll(".composer-attachment-list .composer-attachment-name")].map((e) => e.textContent ?? ""),
    typable: textarea !== null && !textarea.disabled,
    sendable: scope.querySelector<HTMLButtonElement>(".conversation-composer button[type=submit]")?.disabled === false,
  };
};

// The window over a store opened from the storage a page before it left (a reload).
async function mountWindow(indexedDB: IDBFactory) {
  const store = await LocalStateStore.open({ indexedDB, storage: localStorage, events: window });
  await act(async () =>
    view.root().render(
      <Profiler id="window" onRender={() => commits.push(composer())}>
        <App store={store} language="zh-CN" desktop={true} call={call} />
      </Profiler>,
    ),
  );
  await settle();
  return store;
}

// Opens `id` from the history as a user does; answers every commit from the click on.
async function openFromHistory(id: string) {
  await act(async () => buttonIn(view.container(), "会话历史…").click());
  commits = [];
  await act(async () => view.container().querySelector<HTMLButtonElement>(`[role=dialog] li[data-conversation-id="${id}"] button`)!.click());
  await settle();
  return commits;
}

const kept = (id: string) => ({ text: KEPT[id]?.text ?? "", files: KEPT[id]?.attachments.map((a) => a.name) ?? [] });

it.each([
  ["a conversation that keeps text and a file", "conv-b", false],
  ["a conversation that keeps nothing", "conv-c", false],
  ["a conversation that keeps text and a file, after a reload", "conv-b", true],
])("opens %s with its own composer from the first frame", async (_, target, reloaded) => {
  localStorage.clear();
  const indexedDB = new IDBFactory();
  let store = await LocalStateStore.open({ indexedDB, storage: localStorage });
  store.setItem(CONVERSATIONS_KEY, JSON.stringify({ conversations: [conversation("conv-a", 3), conversation("conv-b", 2), conversation("conv-c", 1)], activeId: "conv-a" }));
  for (const [id, draft] of Object.entries(KEPT)) store.setItem(COMPOSER_PREFIX + id, JSON.stringify(draft));
  await store.flush();
  store.close();
  store = await mountWindow(indexedDB);
  if (reloaded) {
    act(() => view.root().render(null));
    store.close();
    commits = [];
    store = await mountWindow(indexedDB);
    // The first frame that shows a column shows the open conversation's composer as it was left.
    expect(commits.find((frame) => frame.column !== undefined)).toMatchObject({ column: "conv-a", ...kept("conv-a"), typable: true });
  }

  const seen = await openFromHistory(target);
  // Until the opened column is drawn, the composer shown is held: nothing typed or sent goes
  // to the conversation the user has left.
  for (const frame of seen) {
    if (frame.typable || frame.sendable) expect(frame).toMatchObject({ column: target, ...kept(target) });
    else expect(frame.column).toBe("conv-a");
  }
  expect(seen.at(-1)).toMatchObject({ column: target, ...kept(target), typable: true });
  store.close();
});

it("keeps each conversation's composer record its own across switches both ways", async () => {
  localStorage.clear();
  const indexedDB = new IDBFactory();
  const seeded = await LocalStateStore.open({ indexedDB, storage: localStorage });
  seeded.setItem(CONVERSATIONS_KEY, JSON.stringify({ conversations: [conversation("conv-a", 2), conversation("conv-b", 1)], activeId: "conv-a" }));
  seeded.setItem(COMPOSER_PREFIX + "conv-b", JSON.stringify(KEPT["conv-b"]));
  await seeded.flush();
  seeded.close();
  const store = await mountWindow(indexedDB);
  const type = (text: string) =>
    act(() => {
      const textarea = view.container().querySelector<HTMLTextAreaElement>(".conversation-composer textarea")!;
      Object.getOwnPropertyDescriptor(HTMLTextAreaElement.prototype, "value")!.set!.call(textarea, text);
      textarea.dispatchEvent(new Event("input", { bubbles: true }));
    });
  const record = (id: string) => JSON.parse(localStorage.getItem(COMPOSER_PREFIX + id) ?? "null");

  type("城北的地块");
  for (const [target, typed] of [
    ["conv-b", "把这块区域下载成 GeoTIFF，用 EPSG:3857。"],
    ["conv-a", "城北的地块，先看看。"],
  ] as const) {
    const left = target === "conv-b" ? "conv-a" : "conv-b";
    const before = record(left);
    const seen = await openFromHistory(target);
    expect(seen.filter((frame) => frame.typable).every((frame) => frame.column === target)).toBe(true);
    // The switch wrote nothing: the one left keeps its record, the one opened shows its own.
    expect(record(left)).toEqual(before);
    expect(composer().text).toBe(record(target)?.text ?? "");
    type(typed);
    expect(record(target).text).toBe(typed);
    expect(record(left)).toEqual(before);
  }
  expect(record("conv-a")).toEqual({ text: "城北的地块，先看看。", attachments: [] });
  expect(record("conv-b")).toEqual({ ...KEPT["conv-b"], text: "把这块区域下载成 GeoTIFF，用 EPSG:3857。" });
  store.close();
});
