// The main bundle's start: the store, the recovery screen and how long the start-up screen stays.
import { IDBFactory } from "fake-indexeddb";
import { act } from "react";
import type { Root } from "react-dom/client";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { BACKGROUND_OPEN_EVENT, DESKTOP_SETTINGS_OPEN_EVENT, LANGUAGE_OPEN_EVENT } from "../src/app/Dialogs";
import { mountApplication } from "../src/boot";
import { AUTH_INVALIDATED_EVENT, type StartupState, callCommand } from "../src/ipc/bridge";
import { LocalStateStore } from "../src/state/localStateStore";
import { STARTUP_SCREEN_ID } from "../src/startup/screen";
import { MIN_STARTUP_MS, fallbackStartup, keepStartupScreen } from "../src/startup/startup";

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;

function startupStub(): StartupState & { finished: number } {
  const state = {
    ready: Promise.resolve(),
    startedAt: 0,
    finished: 0,
    finish: () => {
      state.finished++;
      return Promise.resolve();
    },
  };
  return state;
}

// The applications a test mounted, unmounted at its end so that none of their work outlives
// the test's environment.
const mounted: Root[] = [];

// Mounts the application over a fresh local state store.
async function mountFresh(language: "zh-CN" | "en", desktop: boolean): Promise<HTMLElement> {
  const root = document.getElementById("root")!;
  const factory = new IDBFactory();
  await act(async () => {
    mounted.push(
      await mountApplication({
        root,
        language,
        desktop,
        startup: startupStub(),
        openStore: () => LocalStateStore.open({ indexedDB: factory, storage: localStorage }),
      }),
    );
  });
  return root;
}

// A window of the given outer size on a screen whose work area is 1920 x 1040.
function windowSize(width: number, height: number) {
  const set = (target: object, key: string, value: number) =>
    Object.defineProperty(target, key, { configurable: true, get: () => value });
  set(window.screen, "availWidth", 1920);
  set(window.screen, "availHeight", 1040);
  set(window, "outerWidth", width);
  set(window, "outerHeight", height);
}

beforeEach(() => {
  document.body.innerHTML = '<div id="root"></div>';
  localStorage.clear();
});

afterEach(() => {
  act(() => mounted.splice(0).forEach((root) => root.unmount()));
  vi.useRealTimers();
  delete window.__TELLAN_IPC__;
  delete window.__TELLAN_DESKTOP__;
});

describe("mountApplication", () => {
  it("shows the recovery screen until a retry opens the store", async () => {
    const root = document.getElementById("root")!;
    const store = await LocalStateStore.open({ indexedDB: new IDBFactory(), storage: localStorage });
    const openStore = vi
      .fn<() => Promise<LocalStateStore>>()
      .mockRejectedValueOnce(new Error("磁盘已满"))
      .mockRejectedValueOnce({})
      .mockResolvedValue(store);

    await act(async () => {
      mounted.push(await mountApplication({ root, language: "zh-CN", desktop: false, startup: startupStub(), openStore }));
    });
    const recovery = root.querySelector(".local-state-recovery")!;
    expect(recovery.getAttribute("role")).toBe("alert");
    expect(recovery.querySelector("h1")!.textContent).toBe("本机记录暂时无法打开");
    expect(recovery.querySelector("p")!.textContent).toBe("磁盘已满");

    await act(async () => {
      root.querySelector("button")!.click();
      await new Promise((resolve) => setTimeout(resolve, 0));
    });
    expect(root.querySelector(".local-state-recovery p")!.textContent).toBe("请检查磁盘后重试。");

    await act(async () => {
      root.querySelector("button")!.click();
      await new Promise((resolve) => setTimeout(resolve, 0));
    });
    expect(root.querySelector(".local-state-recovery")).toBeNull();
    expect(root.querySelector(".app-shell")).not.toBeNull();
    expect(openStore).toHaveBeenCalledTimes(3);
  });

  it("renders the frame as the preview without the shell", async () => {
    const root = await mountFresh("zh-CN", false);
    expect(root.querySelector(".app-preview-badge")!.textContent).toBe("界面预览");
    expect(root.querySelector(".app-window-controls")).toBeNull();
    expect(root.querySelector(".workspace-sidebar")).not.toBeNull();
    expect(root.querySelector(".workspace-map")).not.toBeNull();
    expect(root.querySelector(".workspace-tasks h2")!.textContent).toBe("任务与成果");

    // Only what works without the program is offered.
    const labels = (selector: string) => [...root.querySelectorAll(selector)].map((element) => element.textContent);
    expect(labels(".workspace-nav-item")).toEqual(["对话", "记忆", "影像源", "数据连接", "模型", "技能与连接器", "插件"]);
    // No view claims there is nothing to show when nothing was read.
    for (const item of root.querySelectorAll<HTMLButtonElement>(".workspace-nav-item")) {
      await act(async () => item.click());
      expect(root.querySelector(".workspace-view")!.textContent).toBe("");
    }
    await act(async () => root.querySelector<HTMLButtonElement>(".account-menu-button")!.click());
    expect(labels("[role=menuitem]")).toEqual(["语言…"]);
    await act(async () => {
      window.dispatchEvent(new Event(BACKGROUND_OPEN_EVENT));
      window.dispatchEvent(new Event(DESKTOP_SETTINGS_OPEN_EVENT));
    });
    expect(root.querySelector("[role=dialog]")).toBeNull();
    await act(async () => window.dispatchEvent(new Event(LANGUAGE_OPEN_EVENT)));
    expect(root.querySelector("[role=dialog]")!.getAttribute("aria-label")).toBe("语言");
  });

  it("drives the window from its own title bar inside the shell", async () => {
    const calls: [string, unknown][] = [];
    window.__TELLAN_DESKTOP__ = true;
    window.__TELLAN_IPC__ = {
      invoke: async (command: string, args: unknown) => {
        calls.push([command, args]);
        return false;
      },
    } as unknown as Window["__TELLAN_IPC__"];
    windowSize(1200, 800);
    const root = await mountFresh("en", true);
    expect(root.querySelector(".app-preview-badge")).toBeNull();
    const buttons = root.querySelectorAll<HTMLButtonElement>(".app-window-controls button");
    const glyph = () => [buttons[1].textContent, buttons[1].getAttribute("aria-label")];
    expect(glyph()).toEqual(["□", "Maximize"]);
    // The glyph follows the window's size against the screen's work area.
    await act(async () => {
      windowSize(1920, 1040);
      window.dispatchEvent(new Event("resize"));
    });
    expect(glyph()).toEqual(["❐", "Restore"]);
    await act(async () => {
      windowSize(1919, 1040);
      window.dispatchEvent(new Event("resize"));
    });
    expect(glyph()).toEqual(["□", "Maximize"]);
    await act(async () => buttons.forEach((button) => button.click()));
    const bar = root.querySelector(".app-titlebar")!;
    await act(async () => {
      bar.dispatchEvent(new MouseEvent("mousedown", { bubbles: true, button: 0, detail: 1 }));
      bar.dispatchEvent(new MouseEvent("dblclick", { bubbles: true, button: 0, detail: 2 }));
    });
    expect(calls).toContainEqual(["desktop_tray_locale_set", { locale: "en" }]);
    const windowCalls = calls.filter(([command]) => command.startsWith("plugin:window|"));
    expect(windowCalls.map(([command]) => command)).toEqual([
      "plugin:window|minimize",
      "plugin:window|toggle_maximize",
      "plugin:window|close",
      "plugin:window|start_dragging",
      "plugin:window|toggle_maximize",
    ]);
    expect(windowCalls.every(([, args]) => JSON.stringify(args) === '{"label":"main"}')).toBe(true);
  });
});

describe("keepStartupScreen", () => {
  it("finishes 2 s after the reveal, not before", async () => {
    vi.useFakeTimers();
    const startup = startupStub();
    let clock = 500;
    let settle!: () => void;
    startup.ready = new Promise<void>((resolve) => (settle = resolve));
    const kept = keepStartupScreen(startup, () => clock);

    await vi.advanceTimersByTimeAsync(5000);
    expect(startup.finished).toBe(0);
    startup.startedAt = 600;
    clock = 700;
    settle();
    await vi.advanceTimersByTimeAsync(MIN_STARTUP_MS - 101);
    expect(startup.finished).toBe(0);
    await vi.advanceTimersByTimeAsync(1);
    await kept;
    expect(startup.finished).toBe(1);
  });

  it("draws the screen itself when the entry document has none, and removes it after 2 s", async () => {
    vi.useFakeTimers({ toFake: ["setTimeout", "performance"] });
    const startup = fallbackStartup(document, "en", performance.now());
    const screen = document.getElementById(STARTUP_SCREEN_ID)!;
    expect(screen.querySelector("[data-startup-text=welcome]")!.textContent).toBe("Welcome to Tellan Agent");
    expect(screen.getAttribute("lang")).toBe("en");

    const kept = keepStartupScreen(startup);
    await vi.advanceTimersByTimeAsync(MIN_STARTUP_MS);
    expect(document.getElementById(STARTUP_SCREEN_ID)).not.toBeNull();
    await vi.advanceTimersByTimeAsync(180);
    await kept;
    expect(document.getElementById(STARTUP_SCREEN_ID)).toBeNull();
    expect(startup.finish()).toBe(startup.finish());
  });
});

describe("callCommand", () => {
  function shellFailing(error: unknown) {
    window.__TELLAN_DESKTOP__ = true;
    window.__TELLAN_IPC__ = { invoke: () => Promise.reject(error) } as unknown as Window["__TELLAN_IPC__"];
  }

  const cases: { command: string; error: unknown; invalidates: boolean }[] = [
    { command: "jobs_list", error: { code: "AUTH_EXPIRED", message: "expired" }, invalidates: true },
    { command: "jobs_list", error: '{"code":"AUTH_REQUIRED","message":"sign in"}', invalidates: true },
    { command: "auth_status", error: { code: "AUTH_EXPIRED", message: "expired" }, invalidates: false },
    { command: "jobs_list", error: { code: "JOB_NOT_FOUND", message: "no" }, invalidates: false },
    { command: "jobs_list", error: "plain failure", invalidates: false },
  ];
  it.each(cases)("$command failing with $error", async ({ command, error, invalidates }) => {
    shellFailing(error);
    const seen = vi.fn();
    window.addEventListener(AUTH_INVALIDATED_EVENT, seen);
    const expected = typeof error === "string" && error.startsWith("{") ? JSON.parse(error) : error;
    await expect(callCommand(command)).rejects.toEqual(expected);
    window.removeEventListener(AUTH_INVALIDATED_EVENT, seen);
    expect(seen).toHaveBeenCalledTimes(invalidates ? 1 : 0);
  });

  it("refuses without the shell", async () => {
    await expect(callCommand("jobs_list")).rejects.toThrow("desktop shell is not available");
  });
});
