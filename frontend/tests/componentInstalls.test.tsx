// The GIS skills' installs and the command-output tool's settings over a stand-in program:
// the state of a build without GIS components, a download followed by its progress and
// cancelled, the states of a skill, and the tool's unsupported, install and switch states.
import { act } from "react";
import { describe, expect, it } from "vitest";
import { CommandOutputPanel, GIS_PROGRESS_EVENT, type GisSkillStatus, RTK_PROGRESS_EVENT, type RtkStatus } from "../src/views/ComponentInstalls";
import { ExtensionsView } from "../src/views/ExtensionsView";
import { buttonIn, settle, typeIn, useContainer } from "./render";

const view = useContainer();
interface Pending {
  requestId: string;
  finish: () => void;
  cancel: () => void;
}
const REQUEST_ID = /^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$/;

interface Component {
  id: string;
  downloadBytes: number;
  installedBytes: number;
}
const SKILLS = [
  { id: "gis-import", name: "多格式范围导入", description: "读取图层", tools: ["vector_info"], components: ["gis-common", "gis-vector"] },
  { id: "gis-raster-inspect", name: "栅格检查", description: "读取影像", tools: ["raster_info", "raster_stats"], components: ["gis-common", "gis-raster"] },
];

// A program with the given catalogue: components become ready when an install ends, and an
// install waits until it is let go or cancelled.
function program(catalog: Component[], installedComponents: string[] = []) {
  const calls: [string, Record<string, unknown>][] = [];
  const handlers = new Map<string, ((payload: unknown) => void)[]>();
  const ready = new Set(installedComponents);
  const registered = new Map<string, boolean>();
  let pending: Pending | null = null;
  const componentsOf = (id: string) => catalog.filter((c) => SKILLS.find((s) => s.id === id)!.components.includes(c.id));
  const status = (skill: (typeof SKILLS)[number]): GisSkillStatus => {
    const needed = componentsOf(skill.id);
    return {
      id: skill.id, name: skill.name, description: skill.description, tools: skill.tools,
      installed: registered.has(skill.id), enabled: registered.get(skill.id) === true,
      ready: needed.every((c) => ready.has(c.id)),
      downloadBytes: needed.filter((c) => !ready.has(c.id)).reduce((sum, c) => sum + c.downloadBytes, 0),
      installedBytes: needed.reduce((sum, c) => sum + c.installedBytes, 0),
    };
  };
  const emit = (event: string, payload: unknown) => act(() => handlers.get(event)?.forEach((h) => h(payload)));
  const call = async <T,>(command: string, args: Record<string, unknown> = {}): Promise<T> => {
    calls.push([command, args]);
    switch (command) {
      case "extensions_list":
        return { skills: [], connectors: [], registeredApps: [] } as T;
      case "rtk_status":
        return { supported: false } as T;
      case "gis_skills_list":
        return SKILLS.map(status) as T;
      case "gis_install_prepare": {
        const components = componentsOf(args.id as string).map((c) => ({
          id: c.id, ready: ready.has(c.id), cached: ready.has(c.id),
          downloadBytes: ready.has(c.id) ? 0 : c.downloadBytes, installedBytes: ready.has(c.id) ? 0 : c.installedBytes,
        }));
        const s = status(SKILLS.find((k) => k.id === args.id)!);
        return { ...s, components, installedBytes: components.reduce((sum, c) => sum + c.installedBytes, 0) } as T;
      }
      case "gis_skill_install": {
        const id = args.id as string;
        if (componentsOf(id).every((c) => ready.has(c.id))) {
          registered.set(id, true);
          return { installed: true, id, requestId: args.requestId } as T;
        }
        return new Promise<T>((resolve, reject) => {
          pending = {
            requestId: args.requestId as string,
            finish: () => {
              componentsOf(id).forEach((c) => ready.add(c.id));
              registered.set(id, true);
              resolve({ installed: true, id, requestId: args.requestId } as T);
            },
            cancel: () => reject({ code: "GIS_INSTALL_CANCELLED", message: "安装已取消，已核验的组件缓存会保留" }),
          };
        });
      }
      case "gis_install_cancel":
      {
        const running = pending as Pending | null;
        if (running?.requestId !== args.requestId) return { cancelled: false } as T;
        running!.cancel();
        return { cancelled: true } as T;
      }
      default:
        throw new Error(command);
    }
  };
  const subscribe = (event: string, handler: (payload: unknown) => void) => {
    handlers.set(event, [...(handlers.get(event) ?? []), handler]);
    return () => handlers.set(event, (handlers.get(event) ?? []).filter((h) => h !== handler));
  };
  return { call, subscribe, calls, emit, pending: () => pending, registered };
}

const skillRow = (id: string) => view.container().querySelector(`[data-gis-skill=${id}]`)!;

describe("the GIS skills' installs", () => {
  it("says truthfully that a build without components downloads nothing, and registers the skill", async () => {
    const p = program([]);
    await act(async () => view.root().render(<ExtensionsView language="en" call={p.call} conversationId="c1" subscribe={p.subscribe} />));
    await settle();
    expect(view.container().querySelector(".gis-no-components")!.textContent).toBe(
      "This build packs no GIS components: nothing is downloaded, and installing only registers the skill for this account.",
    );
    for (const { id } of SKILLS) expect(skillRow(id).querySelector(".gis-state")!.textContent).toBe("Components in place; not yet installed for this account");
    expect(skillRow("gis-raster-inspect").textContent).toContain("raster_info raster_stats");

    await act(async () => buttonIn(skillRow("gis-import"), "Install").click());
    await settle();
    expect(skillRow("gis-import").querySelector(".gis-components")!.children).toHaveLength(0);
    expect(skillRow("gis-import").querySelector("label")).toBeNull();
    const listed = p.calls.filter(([c]) => c === "extensions_list").length;
    await act(async () => buttonIn(skillRow("gis-import"), "Start install").click());
    await settle();
    const [, args] = p.calls.find(([c]) => c === "gis_skill_install")!;
    expect(args).toEqual({ id: "gis-import", directory: null, requestId: expect.stringMatching(REQUEST_ID) });
    expect(skillRow("gis-import").querySelector(".gis-state")!.textContent).toBe("Installed and enabled");
    expect(skillRow("gis-import").querySelector("button")).toBeNull();
    // The skills list above shows the new record.
    expect(p.calls.filter(([c]) => c === "extensions_list").length).toBe(listed + 1);
  });

  it("shows what a download needs, follows its own progress and cancels it", async () => {
    const catalog = [
      { id: "gis-common", downloadBytes: 1024, installedBytes: 4096 },
      { id: "gis-vector", downloadBytes: 2048, installedBytes: 8192 },
      { id: "gis-raster", downloadBytes: 3072, installedBytes: 9216 },
    ];
    const p = program(catalog, ["gis-common"]);
    await act(async () => view.root().render(<ExtensionsView language="en" call={p.call} conversationId="c1" subscribe={p.subscribe} />));
    await settle();
    expect(view.container().querySelector(".gis-no-components")).toBeNull();
    expect(skillRow("gis-import").querySelector(".gis-state")!.textContent).toBe("2.0 KiB to download");

    await act(async () => buttonIn(skillRow("gis-import"), "Install").click());
    await settle();
    expect([...skillRow("gis-import").querySelectorAll("[data-component]")].map((li) => li.textContent)).toEqual([
      "gis-common: installed",
      "gis-vector: 2.0 KiB to download, 8.0 KiB to unpack",
    ]);
    await act(async () => typeIn(skillRow("gis-import"), "Folder holding", " /media/usb/gis "));
    await act(async () => buttonIn(skillRow("gis-import"), "Start install").click());
    await settle();
    const requestId = p.pending()!.requestId;
    expect(p.calls.at(-1)).toEqual(["gis_skill_install", { id: "gis-import", directory: "/media/usb/gis", requestId }]);

    await p.emit(GIS_PROGRESS_EVENT, { featureId: "gis-import", requestId, phase: "downloading", bytes: 1024, total: 2048, component: "gis-vector" });
    await p.emit(GIS_PROGRESS_EVENT, { featureId: "gis-raster-inspect", requestId: "someone-else", phase: "installing", bytes: 0, total: 0, component: "gis-raster" });
    const line = skillRow("gis-import").querySelector(".install-progress")!;
    expect(line.textContent).toBe("Downloading · gis-vector · 1.0 KiB / 2.0 KiB");
    expect(line.querySelector("progress")!.value).toBe(1024);

    await act(async () => buttonIn(skillRow("gis-import"), "Cancel install").click());
    await settle();
    expect(p.calls.find(([c]) => c === "gis_install_cancel")).toEqual(["gis_install_cancel", { requestId }]);
    expect(view.container().querySelector(".gis-installs [role=alert]")!.textContent).toBe(
      "The installation was cancelled; the checked components are kept. (GIS_INSTALL_CANCELLED)",
    );
    expect(p.registered.size).toBe(0);
    expect(skillRow("gis-import").querySelector(".gis-state")!.textContent).toBe("2.0 KiB to download");
    // The install may be started again.
    expect(buttonIn(skillRow("gis-import"), "Start install").disabled).toBe(false);
  });

  it.each([
    { installed: true, enabled: true, ready: true, state: "已安装，已启用", action: null },
    { installed: true, enabled: false, ready: true, state: "已安装，已停用", action: null },
    { installed: true, enabled: true, ready: false, state: "组件缺失或损坏，请修复", action: "修复" },
    { installed: false, enabled: false, ready: false, state: "需下载 5.0 KiB", action: "安装" },
  ])("reads a skill that is installed $installed, enabled $enabled, ready $ready", async ({ installed, enabled, ready, state, action }) => {
    const skill: GisSkillStatus = { id: "gis-raster-inspect", name: "栅格检查", description: "", tools: [], installed, enabled, ready, downloadBytes: ready ? 0 : 5120, installedBytes: 100 };
    const call = async <T,>(command: string): Promise<T> => (command === "gis_skills_list" ? [skill] : command === "rtk_status" ? { supported: false } : { skills: [], connectors: [], registeredApps: [] }) as T;
    await act(async () => view.root().render(<ExtensionsView language="zh-CN" call={call} conversationId="c1" subscribe={() => () => undefined} />));
    await settle();
    expect(skillRow("gis-raster-inspect").querySelector(".gis-state")!.textContent).toBe(state);
    expect([...skillRow("gis-raster-inspect").querySelectorAll("button")].map((b) => b.textContent)).toEqual(action ? [action] : []);
  });
});

// A command-output tool whose release is pinned.
function tool(initial: Partial<RtkStatus>) {
  const calls: [string, Record<string, unknown>][] = [];
  const handlers: ((payload: unknown) => void)[] = [];
  let status: RtkStatus = {
    supported: true, version: "0.40.0", installed: false, ready: false, enabled: false, downloadBytes: 3 * 1024 * 1024,
    installedBytes: 9_000_000, activeRequestId: null, sourceUrl: "https://github.com/rtk-ai/rtk/releases/tag/v0.40.0", ...initial,
  };
  let pending: Pending | null = null;
  const call = async <T,>(command: string, args: Record<string, unknown> = {}): Promise<T> => {
    calls.push([command, args]);
    switch (command) {
      case "rtk_status":
        return status as T;
      case "rtk_install":
        return new Promise<T>((resolve, reject) => {
          pending = {
            requestId: args.requestId as string,
            finish: () => {
              status = { ...status, installed: true, ready: true, enabled: true, downloadBytes: 0 };
              resolve(status as T);
            },
            cancel: () => reject({ code: "RTK_INSTALL_CANCELLED", message: "安装已取消，可稍后重试" }),
          };
        });
      case "rtk_install_cancel":
        if ((pending as Pending | null)?.requestId === args.requestId) pending!.cancel();
        else status = { ...status, activeRequestId: null };
        return { cancelled: true } as T;
      case "rtk_set_enabled":
        status = { ...status, enabled: args.value as boolean };
        return status as T;
      default:
        throw new Error(command);
    }
  };
  const subscribe = (event: string, handler: (payload: unknown) => void) => {
    if (event === RTK_PROGRESS_EVENT) handlers.push(handler);
    return () => undefined;
  };
  const emit = (payload: unknown) => act(() => handlers.forEach((h) => h(payload)));
  return { call, subscribe, calls, emit, pending: () => pending };
}

const section = () => view.container().querySelector(".rtk-settings")!;

describe("the command-output tool's settings", () => {
  it("says why an unpinned tool cannot be installed and offers nothing", async () => {
    const calls: string[] = [];
    const call = async <T,>(command: string): Promise<T> => {
      calls.push(command);
      return { activeRequestId: null, downloadBytes: 0, enabled: false, installed: false, installedBytes: 0, ready: false, sourceUrl: "", supported: false, version: "" } as T;
    };
    await act(async () => view.root().render(<CommandOutputPanel language="zh-CN" call={call} subscribe={() => () => undefined} />));
    await settle();
    expect(section().querySelector(".rtk-unsupported")!.textContent).toBe("此版本未固定命令输出精简组件（RTK）的发布包，因此无法安装或启用。");
    expect(section().querySelectorAll("button, input, a")).toHaveLength(0);
    expect(calls).toEqual(["rtk_status"]);
  });

  it("downloads with progress, cancels, installs from an archive and switches the tool", async () => {
    const t = tool({});
    await act(async () => view.root().render(<CommandOutputPanel language="en" call={t.call} subscribe={t.subscribe} />));
    await settle();
    expect(section().querySelector(".rtk-status")!.textContent).toContain("Version 0.40.0 · Not installed");
    expect(section().querySelector("a")!.getAttribute("href")).toBe("https://github.com/rtk-ai/rtk/releases/tag/v0.40.0");
    expect(buttonIn(section(), "Install from the archive").disabled).toBe(true);

    await act(async () => buttonIn(section(), "Download and install (3.0 MiB)").click());
    await settle();
    const first = t.pending()!.requestId;
    expect(t.calls.at(-1)).toEqual(["rtk_install", { archivePath: null, requestId: first }]);
    expect(first).toMatch(REQUEST_ID);
    await t.emit({ requestId: first, phase: "downloading", bytes: 1024 * 1024, total: 3 * 1024 * 1024 });
    expect(section().querySelector(".install-progress")!.textContent).toBe("Downloading · 1.0 MiB / 3.0 MiB");
    await act(async () => buttonIn(section(), "Cancel install").click());
    await settle();
    expect(t.calls.find(([c]) => c === "rtk_install_cancel")).toEqual(["rtk_install_cancel", { requestId: first }]);
    expect(section().querySelector("[role=alert]")!.textContent).toBe("The installation was cancelled; it can be tried again later. (RTK_INSTALL_CANCELLED)");

    await act(async () => typeIn(section(), "Local release archive", "/home/me/rtk-x86_64-unknown-linux-musl.tar.gz"));
    await act(async () => buttonIn(section(), "Install from the archive").click());
    await settle();
    const second = t.pending()!.requestId;
    expect(second).not.toBe(first);
    expect(t.calls.at(-1)).toEqual(["rtk_install", { archivePath: "/home/me/rtk-x86_64-unknown-linux-musl.tar.gz", requestId: second }]);
    await act(async () => t.pending()!.finish());
    await settle();
    expect(section().querySelector("[role=alert]")).toBeNull();
    expect(section().querySelector(".rtk-status")!.textContent).toContain("Installed and switched on for this account");

    await act(async () => buttonIn(section(), "Switch off").click());
    await settle();
    expect(t.calls.at(-1)).toEqual(["rtk_set_enabled", { value: false }]);
    expect(section().querySelector(".rtk-status")!.textContent).toContain("Installed, switched off");
    expect(buttonIn(section(), "Switch on")).toBeTruthy();
  });

  it("offers the cancel of an install the account already has running", async () => {
    const t = tool({ activeRequestId: "earlier-request" });
    await act(async () => view.root().render(<CommandOutputPanel language="en" call={t.call} subscribe={t.subscribe} />));
    await settle();
    expect(() => buttonIn(section(), "Download and install (3.0 MiB)")).toThrow();
    await t.emit({ requestId: "earlier-request", phase: "verifying", bytes: 10, total: 10 });
    expect(section().querySelector(".install-progress")!.textContent).toBe("Verifying · 10 B / 10 B");
    await act(async () => buttonIn(section(), "Cancel install").click());
    await settle();
    expect(t.calls.filter(([c]) => c === "rtk_install_cancel")).toEqual([["rtk_install_cancel", { requestId: "earlier-request" }]]);
    expect(buttonIn(section(), "Download and install (3.0 MiB)")).toBeTruthy();
  });
});
