// Shared helpers of the view tests: a container with a React root per test, and waiting.
import { act } from "react";
import { type Root, createRoot } from "react-dom/client";
import { afterEach, beforeEach } from "vitest";

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;

// A fresh container and root for each test of the file, unmounted after it.
export function useContainer(): { container(): HTMLDivElement; root(): Root } {
  let container: HTMLDivElement;
  let root: Root;
  beforeEach(() => {
    container = document.createElement("div");
    document.body.append(container);
    root = createRoot(container);
  });
  afterEach(() => {
    act(() => root.unmount());
    container.remove();
  });
  return { container: () => container, root: () => root };
}

// Lets pending promise callbacks run inside act().
export async function settle(rounds = 20) {
  await act(async () => {
    for (let i = 0; i < rounds; i++) await Promise.resolve();
  });
}

// Waits for a condition that the views reach on their own (polling), without a fixed sleep.
export async function waitFor(condition: () => boolean, limit = 20_000) {
  const start = Date.now();
  while (!condition()) {
    if (Date.now() - start > limit) throw new Error("condition not reached");
    await act(async () => new Promise((resolve) => setTimeout(resolve, 50)));
  }
}

// The button of `scope` whose text is `text`.
export function buttonIn(scope: ParentNode, text: string): HTMLButtonElement {
  const found = [...scope.querySelectorAll("button")].find((b) => b.textContent === text);
  if (!found) throw new Error(`no button ${text}`);
  return found;
}

// Types into the input, select or text area of the label of `scope` whose text begins with `label`.
export function typeIn(scope: ParentNode, label: string, value: string) {
  const input = [...scope.querySelectorAll("label")].find((l) => l.textContent?.startsWith(label))!.querySelector(
    "input, select, textarea",
  ) as HTMLInputElement | HTMLSelectElement | HTMLTextAreaElement;
  const setter = Object.getOwnPropertyDescriptor(Object.getPrototypeOf(input), "value")!.set!;
  setter.call(input, value);
  input.dispatchEvent(new Event(input instanceof HTMLSelectElement ? "change" : "input", { bubbles: true }));
}
