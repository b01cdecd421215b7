import { IDBFactory } from "fake-indexeddb";
import { act } from "react";
import type { Root } from "react-dom/client";
import { afterEach, beforeEach, expect, it } from "vitest";
import { mountApplication } from "../src/boot";
import { PANEL_WIDTHS_KEY, SIDEBAR_COLLAPSED_KEY, readPanelWidths, readTheme } from "../src/app/layout";
import { LocalStateStore } from "../src/state/localStateStore";

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;

// The applications a test mounted, unmounted before the next DOM replaces theirs and at its
// end, so that none of their work outlives the test's environment.
const mounted: Root[] = [];
const unmountAll = () => act(() => mounted.splice(0).forEach((root) => root.unmount()));

beforeEach(() => {
  document.body.innerHTML = '<div id="root"></div>';
  localStorage.clear();
});

afterEach(unmountAll);

it.each([
  [null, { sidebar: 440, tasks: 340 }],
  ["not json", { sidebar: 440, tasks: 340 }],
  ['{"sidebar": 100, "tasks": 9999}', { sidebar: 320, tasks: 520 }],
  ['{"sidebar": 333.4, "tasks": "wide"}', { sidebar: 333, tasks: 340 }],
])("panel widths from %s", (text, expected) => {
  expect(readPanelWidths(text)).toEqual(expected);
});

it("reads the theme, light unless dark", () => {
  expect(readTheme("dark")).toBe("dark");
  expect(readTheme(null)).toBe("light");
  expect(readTheme("blue")).toBe("light");
});

it("keeps the layout in local state across starts", async () => {
  const start = async () => {
    const root = document.getElementById("root")!;
    await act(async () => {
      mounted.push(
        await mountApplication({
          root,
          language: "zh-CN",
          desktop: false,
          startup: { ready: Promise.resolve(), startedAt: 0, finish: () => Promise.resolve() },
          openStore: () => LocalStateStore.open({ indexedDB: new IDBFactory(), storage: localStorage }),
        }),
      );
    });
    return root;
  };
  let root = await start();
  const separator = root.querySelector<HTMLElement>(".workspace-sidebar + .workspace-resizer")!;
  await act(async () => separator.dispatchEvent(new KeyboardEvent("keydown", { key: "ArrowRight", bubbles: true })));
  expect(JSON.parse(localStorage.getItem(PANEL_WIDTHS_KEY)!)).toEqual({ sidebar: 456, tasks: 340 });
  const toggle = root.querySelector<HTMLButtonElement>(".app-titlebar-layout button")!;
  await act(async () => toggle.click());
  expect(root.querySelector(".workspace-sidebar")).toBeNull();
  expect(localStorage.getItem(SIDEBAR_COLLAPSED_KEY)).toBe("true");

  unmountAll();
  document.body.innerHTML = '<div id="root"></div>';
  root = await start();
  expect(root.querySelector(".workspace-sidebar")).toBeNull();
  await act(async () => root.querySelector<HTMLButtonElement>(".app-titlebar-layout button")!.click());
  expect(root.querySelector<HTMLElement>(".workspace")!.style.gridTemplateColumns).toBe("456px 4px minmax(0, 1fr) 4px 340px");
});
