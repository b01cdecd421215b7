// The dialogs opened from the account menu: language (interface and reply language kept in
// one stored record), the background runtime, the download cache, application settings and
// network and proxy, with the account's command-output tool; Escape closes them.
import { act, useState } from "react";
import { expect, it } from "vitest";
import { Dialogs, type RequestedDialog } from "../src/app/Dialogs";
import { AccountMenu } from "../src/auth/AccountMenu";
import { LANGUAGE_KEY } from "../src/i18n";
import { buttonIn, settle, typeIn, useContainer } from "./render";

const view = useContainer();

it("opens the language and background dialogs from the account menu and keeps both languages", async () => {
  const stored = new Map<string, string>([[LANGUAGE_KEY, JSON.stringify({ language: "en" })]]);
  const storage = {
    getItem: (k: string) => stored.get(k) ?? null,
    setItem: (k: string, v: string) => void stored.set(k, v),
    removeItem: (k: string) => void stored.delete(k),
  };
  const calls: [string, unknown][] = [];
  const call = async <T,>(command: string, args?: unknown): Promise<T> => {
    calls.push([command, args]);
    if (command === "background_status") return { running: true, activeDownloads: 2 } as T;
    if (command === "workspace_get") return { directory: "/home/ada/Tellan Agent", permission: "fullAccess", outputCrs: "EPSG:3857" } as T;
    if (command === "rtk_status") return { supported: false, ready: false, installed: false, enabled: false, activeRequestId: null } as T;
    if (command === "network_get") return { settings: { mode: "direct" }, effectiveProxy: null, source: "direct" } as T;
    if (command === "cache_inventory")
      return {
        directory: "/data/tile-cache",
        inventory: { jobCaches: [], sharedCaches: [], totalBytes: 0, unreadableEntries: 0 },
        activeJobs: [],
        operation: null,
      } as T;
    throw { code: "NOT_HERE", message: command };
  };
  const chosen: string[] = [];
  function Workspace() {
    const [requested, setRequested] = useState<RequestedDialog | null>(null);
    return (
      <>
        <AccountMenu
          language="en"
          languagePreference="en"
          theme="light"
          userId={null}
          desktop={true}
          call={call}
          onTheme={() => undefined}
          onLanguage={() => undefined}
          onSignOut={() => undefined}
          onOpenCache={() => setRequested("cache")}
          onOpenNetwork={() => setRequested("network")}
        />
        <Dialogs
          language="en"
          languagePreference="en"
          storage={storage}
          call={call}
          desktop={true}
          conversationId="c-4"
          userId="u-1"
          onLanguage={(p) => chosen.push(p)}
          requested={requested}
          onRequestedClose={() => setRequested(null)}
        />
      </>
    );
  }
  await act(async () => view.root().render(<Workspace />));
  const scope = view.container();
  const dialog = () => scope.querySelector<HTMLElement>("[role=dialog]");
  const fromMenu = async (item: string) => {
    await act(async () => scope.querySelector<HTMLButtonElement>(".account-menu-button")!.click());
    await act(async () => buttonIn(scope, item).click());
  };

  await fromMenu("Language…");
  expect(dialog()!.getAttribute("aria-label")).toBe("Language");
  await act(async () => typeIn(dialog()!, "Reply language", "interface"));
  await act(async () => typeIn(dialog()!, "Interface language", "zh-CN"));
  expect(JSON.parse(stored.get(LANGUAGE_KEY)!)).toEqual({ language: "en", replyLanguage: "interface" });
  expect(chosen).toEqual(["zh-CN"]);
  await act(async () => document.dispatchEvent(new KeyboardEvent("keydown", { key: "Escape" })));
  expect(dialog()).toBeNull();

  await fromMenu("Background runtime…");
  await settle();
  expect(calls.map(([command]) => command)).toContain("background_status");
  expect(dialog()!.querySelector("[role=status]")!.textContent).toBe("The background runtime is running");
  await act(async () => buttonIn(dialog()!, "×").click());
  expect(dialog()).toBeNull();

  await fromMenu("Download cache…");
  await settle();
  expect(dialog()!.getAttribute("aria-label")).toBe("Download cache");
  expect(dialog()!.querySelector("[data-fact=directory]")!.textContent).toBe("/data/tile-cache");
  await act(async () => document.dispatchEvent(new KeyboardEvent("keydown", { key: "Escape" })));
  expect(dialog()).toBeNull();

  await fromMenu("Application settings…");
  await settle();
  expect(dialog()!.getAttribute("aria-label")).toBe("Application settings");
  expect(calls).toContainEqual(["workspace_get", { conversationId: "c-4" }]);
  const field = (label: string) =>
    [...dialog()!.querySelectorAll("label")].find((l) => l.textContent?.startsWith(label))!.querySelector("input")!;
  expect(field("This conversation's output CRS").value).toBe("EPSG:3857");
  expect(field("Full").checked).toBe(true);
  // The signed-in account's command-output tool.
  expect(dialog()!.querySelector(".rtk-settings .rtk-unsupported")!.textContent).toBe(
    "This build pins no release of the command-output tool (RTK), so it cannot be installed or switched on.",
  );
  await act(async () => document.dispatchEvent(new KeyboardEvent("keydown", { key: "Escape" })));
  expect(dialog()).toBeNull();

  await fromMenu("Network and proxy…");
  await settle();
  expect(dialog()!.getAttribute("aria-label")).toBe("Network and proxy");
  expect(dialog()!.querySelector("[data-testid=network-current]")!.textContent).toBe("Proxy in use: direct (direct)");
  await act(async () => buttonIn(dialog()!, "×").click());
  expect(dialog()).toBeNull();
});
