// Sign-in screen against workspace, and the account menu, over a stand-in for the program.
import { IDBFactory } from "fake-indexeddb";
import { act } from "react";
import { createRoot } from "react-dom/client";
import { afterEach, beforeEach, describe, expect, it } from "vitest";
import { App } from "../src/app/App";
import { THEME_KEY } from "../src/app/layout";
import { LANGUAGE_KEY } from "../src/i18n";
import { callCommand } from "../src/ipc/bridge";
import { LocalStateStore } from "../src/state/localStateStore";
import { MODELS_OPEN_EVENT } from "../src/views/hostedModels";

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;

// Answers like the account commands: sign-in goes from disconnected through waiting to
// connected as the browser's approval arrives.
function accountProgram() {
  const calls: [string, Record<string, unknown>][] = [];
  let state = "disconnected";
  let error: string | undefined;
  let beginRefusal: { code: string; message: string } | null = null;
  const program = {
    calls,
    // The account service the installation names does not answer the probe.
    unreachable(message = "Tellan 账号授权服务暂时不可达") {
      beginRefusal = { code: "IDENTITY_UNAVAILABLE", message };
    },
    // The identity page answered the callback without a code (the user cancelled there).
    cancelAtIdentityPage() {
      state = "disconnected";
      error = "授权码无效";
    },
    approve() {
      state = "connected";
    },
    async invoke(command: string, args: Record<string, unknown> = {}): Promise<unknown> {
      calls.push([command, args]);
      switch (command) {
        case "auth_status":
          return state === "connected" ? { state, userId: "user-7" } : { state, error };
        case "auth_begin":
          if (beginRefusal) {
            error = beginRefusal.message;
            throw JSON.stringify(beginRefusal);
          }
          state = "waiting";
          return { state };
        case "auth_logout":
          state = "disconnected";
          return { state };
        case "account_profile":
          return { accountId: "user-7", email: "ada@example.test", nickname: "Ada" };
        case "boundaries_list":
        case "sources_list":
        case "jobs_list":
        case "data_download_list":
          return [];
        case "network_get":
          throw JSON.stringify({ code: "AUTH_EXPIRED", message: "登录已过期" });
        default:
          return null;
      }
    },
  };
  return program;
}

let container: HTMLDivElement;
let root: ReturnType<typeof createRoot>;
let program: ReturnType<typeof accountProgram>;

async function settle() {
  await act(async () => {
    for (let i = 0; i < 10; i++) await Promise.resolve();
  });
}

async function mount(language: "en" | "zh-CN" = "en") {
  const store = await LocalStateStore.open({ indexedDB: new IDBFactory(), storage: localStorage });
  container = document.createElement("div");
  document.body.append(container);
  root = createRoot(container);
  await act(async () => root.render(<App store={store} language={language} desktop={true} />));
  await settle();
}

function button(text: string): HTMLButtonElement {
  const found = [...container.querySelectorAll("button")].find((b) => b.textContent?.includes(text));
  if (!found) throw new Error(`no button ${text}`);
  return found;
}

beforeEach(() => {
  localStorage.clear();
  program = accountProgram();
  window.__TELLAN_DESKTOP__ = true;
  window.__TELLAN_IPC__ = { invoke: program.invoke } as unknown as Window["__TELLAN_IPC__"];
});

afterEach(() => {
  act(() => root.unmount());
  container.remove();
  delete window.__TELLAN_IPC__;
  delete window.__TELLAN_DESKTOP__;
});

describe("sign-in", () => {
  it("shows the sign-in screen until the program reports a signed-in account", async () => {
    await mount();
    expect(container.querySelector(".workspace")).toBeNull();
    expect(container.querySelector(".sign-in")!.getAttribute("data-auth-state")).toBe("disconnected");
    await act(async () => button("Sign in").click());
    await settle();
    expect(program.calls).toContainEqual(["auth_begin", { restart: false }]);
    expect(container.querySelector(".sign-in [role=status]")!.textContent).toContain("browser");
    program.approve();
    await act(async () => window.dispatchEvent(new Event("focus")));
    await settle();
    expect(container.querySelector(".sign-in")).toBeNull();
    expect(container.querySelector(".workspace")).not.toBeNull();
    expect(container.querySelector(".account-menu-name")!.textContent).toBe("Ada");
    expect(program.calls).toContainEqual(["account_profile", { accountId: "user-7" }]);
  });

  it("lets the user stop waiting, says in the page's language that the sign-in was not completed, and starts afresh", async () => {
    await mount();
    await act(async () => button("Sign in").click());
    await settle();
    expect(container.querySelector(".sign-in")!.getAttribute("data-auth-state")).toBe("waiting");
    await act(async () => button("Stop waiting").click());
    expect(container.querySelector(".sign-in")!.getAttribute("data-auth-state")).toBe("disconnected");
    await act(async () => button("Sign in").click());
    await settle();
    expect(program.calls.filter(([c]) => c === "auth_begin").map(([, a]) => a)).toEqual([{ restart: false }, { restart: true }]);

    program.cancelAtIdentityPage();
    await act(async () => window.dispatchEvent(new Event("focus")));
    await settle();
    expect(container.querySelector(".sign-in [role=alert]")!.textContent).toBe(
      "The sign-in was not completed (cancelled on the sign-in page, or no valid code came back).",
    );
  });

  it.each([
    ["en", "Tellan 账号授权服务暂时不可达", "Sign in", "cannot be reached. Check this computer's network and proxy, then press Sign in again. An installation without the maker's service is started with scripts/run"],
    ["zh-CN", "Tellan 账号授权服务暂时不可达", "登录", "请检查本机的网络与代理，然后重新点击“登录”。未使用官方服务的安装请用 scripts/run 启动"],
    ["en", "Tellan 账号授权接口尚未上线", "Sign in", "offers no Tellan sign-in. Check the service addresses (agent-services.json in the data folder"],
  ] as const)("says in %s what to do when the named account service fails the sign-in with %s", async (language, message, signIn, advice) => {
    program.unreachable(message);
    await mount(language);
    await act(async () => button(signIn).click());
    await settle();
    const alert = () => container.querySelector(".sign-in [role=alert]")?.textContent ?? "";
    expect(alert()).toContain(advice);
    // Read again, the program's status keeps the message: the same advice, still in the page's language.
    await act(async () => window.dispatchEvent(new Event("focus")));
    await settle();
    expect(alert()).toContain(advice);
    expect(alert()).not.toContain(message);
    expect(container.querySelector(".sign-in")!.getAttribute("data-auth-state")).toBe("disconnected");
  });

  it("opens the models view with a new channel of the kind a conversation asked for", async () => {
    program.approve();
    await mount();
    await act(async () => window.dispatchEvent(new CustomEvent(MODELS_OPEN_EVENT, { detail: { kind: "ollama" } })));
    await settle();
    const baseUrl = [...container.querySelectorAll("label")].find((l) => l.textContent?.startsWith("API base URL"))!.querySelector("input")!;
    expect(baseUrl.value).toBe("http://127.0.0.1:11434/v1");
    expect(container.querySelector(".workspace-nav-item[aria-current=page]")!.textContent).toBe("Models");
  });

  it("returns to the sign-in screen when another command finds the sign-in expired", async () => {
    program.approve();
    await mount();
    expect(container.querySelector(".workspace")).not.toBeNull();
    await program.invoke("auth_logout"); // the credential lapses behind the page's back
    await act(async () => {
      await expect(callCommand("network_get")).rejects.toMatchObject({ code: "AUTH_EXPIRED" });
    });
    await settle();
    expect(container.querySelector(".workspace")).toBeNull();
    expect(container.querySelector(".sign-in")).not.toBeNull();
  });

  it.each(["en", "zh-CN"] as const)("the account menu on the %s page names the language in both and shows 中文 unopened", async (language) => {
    program.approve();
    await mount(language);
    await act(async () => container.querySelector<HTMLButtonElement>(".account-menu-button")!.click());
    const item = container.querySelector<HTMLLabelElement>(".account-menu-language")!;
    expect(item.firstChild!.textContent).toBe("Language / 语言");
    // A list box draws its choices in the page; a drop-down shows only the chosen one.
    const select = item.querySelector("select")!;
    expect(select.size).toBe(select.options.length);
    expect([...select.options].map((option) => option.text)).toEqual([language === "en" ? "System" : "跟随系统", "中文", "English"]);
  });

  it("signs out from the account menu, and keeps theme and language in local state", async () => {
    program.approve();
    await mount();
    await act(async () => container.querySelector<HTMLButtonElement>(".account-menu-button")!.click());
    const [theme, language] = [...container.querySelectorAll<HTMLSelectElement>(".account-menu-panel select")];
    await act(async () => {
      theme.value = "dark";
      theme.dispatchEvent(new Event("change", { bubbles: true }));
    });
    expect(localStorage.getItem(THEME_KEY)).toBe("dark");
    expect(document.documentElement.dataset.theme).toBe("dark");
    await act(async () => {
      language.value = "zh-CN";
      language.dispatchEvent(new Event("change", { bubbles: true }));
    });
    expect(JSON.parse(localStorage.getItem(LANGUAGE_KEY)!)).toEqual({ language: "zh-CN" });
    expect(document.documentElement.lang).toBe("zh-CN");
    expect(program.calls).toContainEqual(["desktop_tray_locale_set", { locale: "zh-CN" }]);
    await act(async () => button("退出登录").click());
    await settle();
    expect(program.calls.map(([c]) => c)).toContain("auth_logout");
    expect(container.querySelector(".sign-in")).not.toBeNull();
  });
});
