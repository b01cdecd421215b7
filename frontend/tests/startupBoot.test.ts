// The start-up script, run as the page runs it: against the entry document's start-up screen.
import { readFileSync } from "node:fs";
import { resolve } from "node:path";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { STARTUP_TEXTS, startupScreenMarkup } from "../src/startup/screen";

const script = readFileSync(resolve(__dirname, "../public/startup-boot.js"), "utf8");

interface Call {
  command: string;
  args: unknown;
}

let calls: Call[];
let frames: FrameRequestCallback[];

function runScript() {
  // eslint-disable-next-line @typescript-eslint/no-implied-eval
  new Function(script)();
  return window.__TELLAN_STARTUP__!;
}

function setViewLanguage(language: string) {
  vi.spyOn(window.navigator, "language", "get").mockReturnValue(language);
}

function setReducedMotion(reduce: boolean) {
  window.matchMedia = vi.fn().mockReturnValue({ matches: reduce }) as unknown as typeof window.matchMedia;
}

function texts() {
  return [...document.querySelectorAll("[data-startup-text]")].map((node) => node.textContent);
}

function bootCalls() {
  return calls.filter((call) => call.command === "desktop_boot_ready");
}

beforeEach(() => {
  vi.useFakeTimers({ toFake: ["setTimeout", "clearTimeout", "performance"] });
  document.body.innerHTML = `<div id="root"></div>${startupScreenMarkup("zh-CN")}`;
  localStorage.clear();
  calls = [];
  frames = [];
  window.__TELLAN_IPC__ = {
    invoke: vi.fn(async (command: string, args?: Record<string, unknown>) => {
      calls.push({ command, args });
      return true;
    }),
  } as unknown as Window["__TELLAN_IPC__"];
  window.requestAnimationFrame = (callback: FrameRequestCallback) => {
    frames.push(callback);
    return frames.length;
  };
  setViewLanguage("zh-CN");
  setReducedMotion(false);
});

afterEach(() => {
  vi.useRealTimers();
  vi.restoreAllMocks();
  delete window.__TELLAN_STARTUP__;
  delete window.__TELLAN_IPC__;
});

describe("language", () => {
  const english = Object.values(STARTUP_TEXTS).map((entry) => entry.en);
  const chinese = Object.values(STARTUP_TEXTS).map((entry) => entry["zh-CN"]);
  const cases: { saved: string | null; view: string; expected: "en" | "zh-CN" }[] = [
    { saved: JSON.stringify({ language: "en" }), view: "zh-CN", expected: "en" },
    { saved: JSON.stringify({ language: "zh-CN" }), view: "en-US", expected: "zh-CN" },
    { saved: JSON.stringify({ language: "auto" }), view: "en-US", expected: "en" },
    { saved: JSON.stringify({ language: "auto" }), view: "zh-TW", expected: "zh-CN" },
    { saved: null, view: "de-DE", expected: "en" },
    { saved: null, view: "zh", expected: "zh-CN" },
    { saved: "not json", view: "zh-CN", expected: "zh-CN" },
    // an unreadable preference is an error, and errors leave the Chinese texts
    { saved: "not json", view: "fr", expected: "zh-CN" },
  ];
  it.each(cases)("saved $saved on a $view web view shows $expected", ({ saved, view, expected }) => {
    if (saved !== null) localStorage.setItem("tellan-agent-language-v1", saved);
    setViewLanguage(view);
    runScript();
    const screen = document.getElementById("tellan-startup-boot")!;
    expect(texts()).toEqual(expected === "en" ? english : chinese);
    expect(screen.getAttribute("lang")).toBe(expected);
  });
});

describe("reveal", () => {
  it("sends desktop_boot_ready once after 80 ms when no frames arrive", async () => {
    const startup = runScript();
    await vi.advanceTimersByTimeAsync(79);
    expect(bootCalls()).toHaveLength(0);
    expect(startup.startedAt).toBe(0);
    await vi.advanceTimersByTimeAsync(1);
    expect(bootCalls()).toEqual([{ command: "desktop_boot_ready", args: {} }]);
    await startup.ready;
    expect(startup.startedAt).toBeGreaterThan(0);
    await vi.advanceTimersByTimeAsync(1000);
    expect(bootCalls()).toHaveLength(1);
  });

  it("reveals on the second animation frame, and not again at 80 ms", async () => {
    const startup = runScript();
    frames.shift()!(0);
    expect(bootCalls()).toHaveLength(0);
    frames.shift()!(16);
    expect(bootCalls()).toHaveLength(1);
    await startup.ready;
    await vi.advanceTimersByTimeAsync(100);
    expect(bootCalls()).toHaveLength(1);
  });

  it("settles ready when the call fails or there is no shell", async () => {
    window.__TELLAN_IPC__!.invoke = vi.fn().mockRejectedValue({ code: "X", message: "failed" });
    const startup = runScript();
    await vi.advanceTimersByTimeAsync(80);
    await expect(startup.ready).resolves.toBeUndefined();

    delete window.__TELLAN_IPC__;
    const preview = runScript();
    await vi.advanceTimersByTimeAsync(80);
    await expect(preview.ready).resolves.toBeUndefined();
  });
});

describe("finish", () => {
  it("removes the screen once, after the fade, and returns the same promise", async () => {
    const startup = runScript();
    const first = startup.finish();
    const second = startup.finish();
    expect(second).toBe(first);
    const screen = document.getElementById("tellan-startup-boot")!;
    expect(screen.classList.contains("startup-boot--leaving")).toBe(true);
    await vi.advanceTimersByTimeAsync(179);
    expect(document.getElementById("tellan-startup-boot")).not.toBeNull();
    await vi.advanceTimersByTimeAsync(1);
    await first;
    expect(document.getElementById("tellan-startup-boot")).toBeNull();
    expect(startup.finish()).toBe(first);
  });

  it("skips the fade when the user prefers reduced motion", async () => {
    setReducedMotion(true);
    const startup = runScript();
    const done = startup.finish();
    await vi.advanceTimersByTimeAsync(0);
    await done;
    expect(document.getElementById("tellan-startup-boot")).toBeNull();
  });

  it("runs when the recovery screen appears inside the root", async () => {
    runScript();
    const wrapper = document.createElement("div");
    wrapper.innerHTML = '<main class="local-state-recovery" role="alert"></main>';
    document.getElementById("root")!.appendChild(wrapper);
    await vi.advanceTimersByTimeAsync(200);
    expect(document.getElementById("tellan-startup-boot")).toBeNull();
  });

  it("ignores other content added to the root", async () => {
    runScript();
    document.getElementById("root")!.innerHTML = '<div class="app-shell"></div>';
    await vi.advanceTimersByTimeAsync(200);
    expect(document.getElementById("tellan-startup-boot")).not.toBeNull();
  });
});

describe("title bar", () => {
  it("calls the window operation of each button on the main window", () => {
    runScript();
    for (const button of document.querySelectorAll<HTMLButtonElement>("[data-boot-window]")) button.click();
    expect(calls).toEqual([
      { command: "plugin:window|minimize", args: { label: "main" } },
      { command: "plugin:window|toggle_maximize", args: { label: "main" } },
      { command: "plugin:window|close", args: { label: "main" } },
    ]);
  });

  it("starts dragging on a primary press outside the buttons only", () => {
    runScript();
    const bar = document.querySelector(".startup-boot-titlebar")!;
    const press = (target: Element, button: number) =>
      target.dispatchEvent(new MouseEvent("mousedown", { bubbles: true, button }));
    press(bar.querySelector(".startup-boot-product")!, 0);
    press(bar, 2);
    press(bar.querySelector("[data-boot-window]")!, 0);
    expect(calls).toEqual([{ command: "plugin:window|start_dragging", args: { label: "main" } }]);
  });
});

it("does nothing without the start-up screen", async () => {
  document.body.innerHTML = '<div id="root"></div>';
  new Function(script)();
  expect(window.__TELLAN_STARTUP__).toBeUndefined();
  await vi.advanceTimersByTimeAsync(100);
  expect(calls).toHaveLength(0);
});
