// The plug-ins view over a stand-in program: a folder is reviewed (commands with their
// arguments, the environment its servers read, its hooks) before it is imported with the
// reviewed digest, switched, its hooks reviewed and removed; a marketplace entry is
// prepared, reviewed and installed, and an entry that cannot be installed shows its reason.
import { act } from "react";
import { describe, expect, it } from "vitest";
import type { PackagePreview } from "../src/views/PluginPreview";
import { type PluginSummary, PluginsView } from "../src/views/PluginsView";
import { settle, useContainer } from "./render";

const view = useContainer();

function button(text: string, within: ParentNode = view.container()): HTMLButtonElement {
  const found = [...within.querySelectorAll("button")].find((b) => b.textContent === text);
  if (!found) throw new Error(`no button ${text}`);
  return found;
}

function type(input: HTMLInputElement, value: string) {
  const setter = Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, "value")!.set!;
  setter.call(input, value);
  input.dispatchEvent(new Event("input", { bubbles: true }));
}

const preview: PackagePreview = {
  name: "roads",
  displayName: "Roads",
  version: "1.2.0",
  description: "Road tools",
  sha256: "a".repeat(64),
  source: null,
  skills: [{ name: "roads-trace", description: "Does trace." }],
  hooks: [
    { event: "PreToolUse", matcher: "shell", handlers: [{ type: "mcp_tool", server: "everything", tool: "echo" }] },
    { event: "Stop", matcher: null, handlers: [{ type: "command", command: "echo stop" }] },
  ],
  connectors: [
    { name: "Roads · everything", url: "", command: "node", args: ["${PLUGIN_ROOT}/start.mjs", "stdio"], envNames: ["ROADS_TOKEN"], headerNames: [], environmentReads: ["ROADS_HOME"], enabled: true },
  ],
};

function program() {
  const calls: [string, Record<string, unknown>][] = [];
  let plugins: PluginSummary[] = [];
  const summary = (enabled: boolean, hooks: boolean): PluginSummary => ({
    id: "p1", name: "roads", displayName: "Roads", version: "1.2.0", sha256: preview.sha256, skillIds: ["s"], connectorIds: ["c"],
    enabledSkills: enabled ? 1 : 0, enabledConnectors: enabled ? 1 : 0, hooksCount: 2, hooksReviewed: hooks, enabledHooks: enabled && hooks ? 2 : 0,
  });
  const call = async <T,>(command: string, args: Record<string, unknown> = {}): Promise<T> => {
    calls.push([command, args]);
    switch (command) {
      case "plugins_list": return { plugins } as T;
      case "plugin_marketplaces_list":
        return { marketplaces: [{ id: "m1", displayName: "Acme Tools", repository: "acme/tools", builtin: false, commit: "c".repeat(40), entries: [
          { name: "roads", displayName: "Roads", version: "1.2.0", description: "", components: ["skills", "mcp"], unavailableReason: null, fileCount: 6 },
          { name: "far", displayName: "far", version: "", description: "", components: [], unavailableReason: "此条目引用外部来源；请导入对应仓库中的插件包", fileCount: 0 },
        ] }] } as T;
      case "plugin_preview": return preview as T;
      case "plugin_import": plugins = [summary(true, args.hooksApproved === true)]; return plugins[0] as T;
      case "plugin_set_enabled": plugins = [summary(args.enabled as boolean, plugins[0].hooksReviewed)]; return plugins[0] as T;
      case "plugin_hooks_preview": return { id: "p1", displayName: "Roads", sha256: preview.sha256, hooks: preview.hooks, enabled: plugins[0].enabledHooks > 0, reviewed: plugins[0].hooksReviewed } as T;
      case "plugin_hooks_set_enabled": plugins = [summary(true, args.enabled as boolean)]; return plugins[0] as T;
      case "plugin_remove": plugins = []; return { removed: true, id: args.id } as T;
      case "plugin_marketplace_prepare": return { stageId: "st-1", bundle: { ...preview, source: { repository: "acme/tools", commit: "c".repeat(40), path: "plugins/roads", marketplace: "Acme Tools" } } } as T;
      case "plugin_marketplace_install": plugins = [summary(true, false)]; return plugins[0] as T;
      default: throw { code: "COMMAND_NOT_FOUND", message: command };
    }
  };
  return { call, calls };
}

describe("PluginsView", () => {
  it("imports a folder after its review, switches it, reviews its hooks and removes it", async () => {
    const { call, calls } = program();
    act(() => view.root().render(<PluginsView language="en" call={call} />));
    await settle();
    type(view.container().querySelector(".plan-form input") as HTMLInputElement, "/home/u/roads");
    await act(async () => button("Review").click());
    await settle();
    const approval = view.container().querySelector(".plugin-approval")!;
    expect(approval.textContent).toContain("node ${PLUGIN_ROOT}/start.mjs stdio");
    expect(approval.textContent).toContain("ROADS_HOME");
    expect(approval.textContent).toContain("mcp_tool: everything → echo");
    expect(approval.textContent).toContain("command: echo stop");
    (approval.querySelector("input[type=checkbox]") as HTMLInputElement).click();
    await act(async () => button("Install", approval).click());
    await settle();
    expect(calls.find(([c]) => c === "plugin_import")![1]).toEqual({ path: "/home/u/roads", expectedSha256: preview.sha256, enabled: true, hooksApproved: true });
    expect(view.container().querySelector("[data-plugin-id=p1]")!.textContent).toContain("Automations: 2/2");

    await act(async () => button("Review automations").click());
    await settle();
    const dialog = view.container().querySelector("[role=dialog]")!;
    await act(async () => button("Switch automations off", dialog).click());
    await settle();
    expect(calls.find(([c]) => c === "plugin_hooks_set_enabled")![1]).toEqual({ id: "p1", expectedSha256: preview.sha256, enabled: false });
    expect(view.container().querySelector("[data-plugin-id=p1]")!.textContent).toContain("Automations: 0/2");
    await act(async () => button("Disable").click());
    await settle();
    expect(calls.find(([c]) => c === "plugin_set_enabled")![1]).toEqual({ id: "p1", enabled: false });
    await act(async () => button("Remove").click());
    expect(calls.some(([c]) => c === "plugin_remove")).toBe(false);
    await act(async () => button("Remove it").click());
    await settle();
    expect(view.container().querySelector("[data-plugin-id]")).toBeNull();
  });

  it("installs a marketplace entry from its stage and shows why another cannot be installed", async () => {
    const { call, calls } = program();
    act(() => view.root().render(<PluginsView language="en" call={call} />));
    await settle();
    expect(view.container().querySelector("[data-entry=far]")!.textContent).toContain("此条目引用外部来源");
    await act(async () => button("Review", view.container().querySelector("[data-entry=roads]")!).click());
    await settle();
    const approval = view.container().querySelector(".plugin-approval")!;
    expect(approval.textContent).toContain("Acme Tools · acme/tools@cccccccccccc");
    await act(async () => button("Install", approval).click());
    await settle();
    expect(calls.find(([c]) => c === "plugin_marketplace_install")![1]).toEqual({ stageId: "st-1", expectedSha256: preview.sha256, enabled: true, hooksApproved: false });
    expect(view.container().querySelector(".plugin-approval")).toBeNull();
  });
});
