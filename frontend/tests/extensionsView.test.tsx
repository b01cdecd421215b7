// The skills and connectors view over a stand-in extension store: import a folder, stage a
// skill found at a link, switch and remove it; add a stdio and an online connector, give the
// online one a header, open its sign-in panel and remove it. Secret values reach the
// commands but never the listing.
import { act } from "react";
import { describe, expect, it } from "vitest";
import { type ConnectorEntry, EMPTY_RUNTIME, type ExtensionsListing, ExtensionsView, type McpServerSettings, type SkillEntry, pairsOf, runtimeOf } from "../src/views/ExtensionsView";
import { settle, useContainer } from "./render";

const view = useContainer();

function within(scope: Element, text: string): HTMLButtonElement {
  const found = [...scope.querySelectorAll("button")].find((b) => b.textContent === text);
  if (!found) throw new Error(`no button ${text}`);
  return found;
}
const button = (text: string) => within(view.container(), text);

function field(label: string): HTMLInputElement | HTMLTextAreaElement {
  const found = [...view.container().querySelectorAll("label")].find((l) => l.textContent?.startsWith(label));
  if (!found) throw new Error(`no field ${label}`);
  return found.querySelector("input, textarea") as HTMLInputElement | HTMLTextAreaElement;
}

function type(input: HTMLInputElement | HTMLTextAreaElement, value: string) {
  const setter = Object.getOwnPropertyDescriptor(Object.getPrototypeOf(input), "value")!.set!;
  setter.call(input, value);
  input.dispatchEvent(new Event("input", { bubbles: true }));
}

// A store that lists names only, as the program does, and keeps the secrets aside.
function store() {
  const calls: [string, Record<string, unknown>][] = [];
  const secrets = new Map<string, unknown>();
  let skills: SkillEntry[] = [{ id: "builtin-source-creator", name: "tellan-source-creator", description: "built in", enabled: true, sourceUrl: null, contentSha256: "x" }];
  let connectors: ConnectorEntry[] = [];
  let next = 1;
  const listing = (): ExtensionsListing => ({ skills, connectors, registeredApps: [] });
  const call = async <T,>(command: string, args: Record<string, unknown> = {}): Promise<T> => {
    calls.push([command, args]);
    switch (command) {
      case "extensions_list":
        return listing() as T;
      case "skill_import":
        skills = [...skills, { id: `s${next++}`, name: "pdf-tools", description: "from a folder", enabled: false, sourceUrl: null, contentSha256: null }];
        return listing() as T;
      case "skill_source_inspect":
        return [{ id: "https://raw.example/acme/geo/c0ffee/skills/geo/SKILL.md", name: "geo", source: "acme/geo" }] as T;
      case "skill_remote_stage":
        skills = [...skills, { id: `s${next++}`, name: "geo", description: "from GitHub", enabled: false, sourceUrl: args.source as string, contentSha256: "d" }];
        return skills.at(-1) as T;
      case "skill_set_enabled":
        skills = skills.map((s) => (s.id === args.id ? { ...s, enabled: args.enabled as boolean } : s));
        return listing() as T;
      case "skill_read": {
        const found = skills.find((x) => x.name === args.name && x.enabled);
        if (!found) throw { code: "SKILL_NOT_ENABLED", message: "此 Skill 未启用" };
        return `# ${found.name}\nRead notes.md in /plugins/${found.id}.` as T;
      }
      case "skill_remove":
        skills = skills.filter((s) => s.id !== args.id);
        return listing() as T;
      case "mcp_add": {
        const runtime = args.runtime as McpServerSettings | null;
        if (runtime && [runtime.startupTimeoutSec, runtime.toolTimeoutSec].some((v) => v !== null && v < 0))
          throw { code: "MCP_CONFIG_INVALID", message: "MCP 超时须为正数秒" };
        const id = `c${next++}`;
        const stdio = args.command !== null;
        secrets.set(id, { args: args.args, env: args.env, headers: args.headers });
        connectors = [...connectors, { id, name: args.name as string, url: args.url as string, enabled: false, transport: stdio ? "stdio" : "http",
          command: args.command as string | null, ...(runtime ? { private: true, runtime } : {}) }];
        return listing() as T;
      }
      case "mcp_header_credentials_set":
        secrets.set(`${args.id}-headers`, args.headers);
        return null as T;
      case "mcp_oauth_pending":
        return null as T;
      case "mcp_remove":
        connectors = connectors.filter((c) => c.id !== args.id);
        return listing() as T;
      default:
        throw new Error(command);
    }
  };
  return { call, calls, secrets };
}

describe("the skills and connectors view", () => {
  it("imports, stages, switches and removes skills", async () => {
    const s = store();
    await act(async () => view.root().render(<ExtensionsView language="en" call={s.call} conversationId="conv-1" />));
    await settle();
    await act(async () => type(field("Skill folder or SKILL.md"), "/home/me/pdf-tools"));
    await act(async () => button("Import folder").click());
    await settle();
    expect(s.calls.at(-1)).toEqual(["skill_import", { path: "/home/me/pdf-tools" }]);
    expect(view.container().querySelector("[data-skill-id=s1]")!.textContent).toContain("pdf-tools");

    await act(async () => type(field("Skill link or catalogue id"), "https://github.com/acme/geo"));
    await act(async () => button("Inspect").click());
    await settle();
    await act(async () => button("Add").click());
    await settle();
    expect(s.calls.find(([c]) => c === "skill_remote_stage")![1]).toEqual({ source: "https://raw.example/acme/geo/c0ffee/skills/geo/SKILL.md" });
    const staged = view.container().querySelector("[data-skill-id=s2]")!;
    expect(staged.textContent).toContain("geo");

    await act(async () => within(staged, "Enable").click());
    await settle();
    expect(within(view.container().querySelector("[data-skill-id=s2]")!, "Disable")).toBeTruthy();
    await act(async () => within(view.container().querySelector("[data-skill-id=s2]")!, "Remove").click());
    expect(view.container().querySelector("[data-skill-id=s2]")).not.toBeNull();
    await act(async () => within(view.container().querySelector("[data-skill-id=s2]")!, "Remove it").click());
    await settle();
    expect(view.container().querySelector("[data-skill-id=s2]")).toBeNull();
    // The built-in skill can be switched off but offers no removal.
    expect(() => within(view.container().querySelector("[data-skill-id=builtin-source-creator]")!, "Remove")).toThrow();
  });

  it("shows an enabled skill as the agent reads it, and offers it for no disabled one", async () => {
    const s = store();
    await act(async () => view.root().render(<ExtensionsView language="en" call={s.call} conversationId="conv-1" />));
    await settle();
    await act(async () => type(field("Skill folder or SKILL.md"), "/home/me/pdf-tools"));
    await act(async () => button("Import folder").click());
    await settle();
    const skill = (id: string) => view.container().querySelector<HTMLElement>(`[data-skill-id=${id}]`)!;
    expect(() => within(skill("s1"), "As the agent reads it")).toThrow();
    await act(async () => within(skill("builtin-source-creator"), "As the agent reads it").click());
    await settle();
    expect(s.calls.at(-1)).toEqual(["skill_read", { name: "tellan-source-creator" }]);
    expect(view.container().querySelector(".skill-preview pre")!.textContent).toBe("# tellan-source-creator\nRead notes.md in /plugins/builtin-source-creator.");
    // A skill switched off meanwhile answers the program's refusal.
    await act(async () => within(skill("builtin-source-creator"), "Disable").click());
    await settle();
    await act(async () => within(skill("s1"), "Enable").click());
    await settle();
    await s.call("skill_set_enabled", { id: "s1", enabled: false });
    await act(async () => within(skill("s1"), "As the agent reads it").click());
    await settle();
    expect(view.container().querySelector("[role=alert]")!.textContent).toContain("(SKILL_NOT_ENABLED)");
  });

  it("adds stdio and online connectors with their secrets, signs in and removes", async () => {
    const s = store();
    await act(async () => view.root().render(<ExtensionsView language="en" call={s.call} conversationId="conv-1" />));
    await settle();
    await act(async () => type(field("Name"), "Everything"));
    await act(async () => type(field("Local program"), "npx"));
    await act(async () => type(field("Arguments (one per line)"), "-y\n@modelcontextprotocol/server-everything"));
    await act(async () => type(field("Environment (name=value per line)"), "API_TOKEN=secret-env"));
    await act(async () => button("Add local MCP").click());
    await settle();
    expect(s.calls.at(-1)).toEqual(["mcp_add", { name: "Everything", url: "", command: "npx", args: ["-y", "@modelcontextprotocol/server-everything"], env: { API_TOKEN: "secret-env" }, headers: null, query: null, runtime: null }]);

    await act(async () => type(field("Name"), "Online"));
    await act(async () => type(field("Server address"), "https://mcp.example.com/mcp"));
    await act(async () => button("Add online MCP").click());
    await settle();
    const online = view.container().querySelector("[data-connector-id=c2]")!;
    const headers = [...online.querySelectorAll("label")].find((l) => l.textContent?.startsWith("Headers"))!.querySelector("textarea")!;
    await act(async () => type(headers, "Authorization=Bearer secret-token"));
    await act(async () => within(online, "Save credentials").click());
    await settle();
    expect(s.secrets.get("c2-headers")).toEqual({ Authorization: "Bearer secret-token" });
    expect(view.container().textContent).not.toContain("secret-token");

    await act(async () => within(view.container().querySelector("[data-connector-id=c2]")!, "Browser sign-in").click());
    await settle();
    expect(s.calls.some(([c, a]) => c === "mcp_oauth_pending" && a.id === "c2")).toBe(true);
    await act(async () => within(view.container().querySelector("[data-connector-id=c2]")!, "Remove").click());
    expect(s.calls.some(([c]) => c === "mcp_remove")).toBe(false);
    await act(async () => within(view.container().querySelector("[data-connector-id=c2]")!, "Remove it").click());
    await settle();
    expect(view.container().querySelector("[data-connector-id=c2]")).toBeNull();
    expect(view.container().querySelector("[data-connector-id=c1]")).not.toBeNull();
  });

  it("adds connectors with the runtime settings of their transport and shows them", async () => {
    const s = store();
    await act(async () => view.root().render(<ExtensionsView language="en" call={s.call} conversationId="conv-1" />));
    await settle();
    const fill = async (values: [string, string][]) => {
      for (const [label, value] of values) await act(async () => type(field(label), value));
    };
    await fill([["Name", "Files"], ["Local program", "npx"], ["Working folder", "data"], ["Passed-through variables", "GDAL_DATA\n\n PROJ_LIB \n"],
      ["Start-up time limit", "2.5"], ["Only these tools", "read_file\nlist_directory"], ["Never these tools", "write_file"],
      // Settings of online connectors are not sent for a local one.
      ["Variable headers", "X-Key=KEY_VAR"], ["Bearer token variable", "TOKEN"]]);
    await act(async () => button("Add local MCP").click());
    await settle();
    expect(s.calls.at(-1)![1].runtime).toEqual({ cwd: "data", envVars: ["GDAL_DATA", "PROJ_LIB"], envHttpHeaders: {}, bearerTokenEnvVar: null,
      startupTimeoutSec: 2.5, toolTimeoutSec: null, enabledTools: ["read_file", "list_directory"], disabledTools: ["write_file"] });
    const facts = (id: string) => Object.fromEntries([...view.container().querySelectorAll(`[data-connector-id=${id}] [data-runtime]`)]
      .map((e) => [(e as HTMLElement).dataset.runtime, e.querySelector("dd")!.textContent]));
    expect(facts("c1")).toEqual({ cwd: "data", envVars: "GDAL_DATA, PROJ_LIB", startupTimeoutSec: "2.5",
      enabledTools: "read_file, list_directory", disabledTools: "write_file" });
    // The form is emptied once the connector is added.
    expect(field("Working folder").value).toBe("");

    await fill([["Name", "Online"], ["Server address", "https://mcp.example.com/mcp"], ["Tool call time limit", "30"],
      ["Variable headers", "X-Key = KEY_VAR \nX-Org=ORG"], ["Bearer token variable", " TOKEN "], ["Working folder", "ignored"]]);
    await act(async () => button("Add online MCP").click());
    await settle();
    expect(s.calls.at(-1)![1].runtime).toEqual({ cwd: null, envVars: [], envHttpHeaders: { "X-Key": "KEY_VAR", "X-Org": "ORG" },
      bearerTokenEnvVar: "TOKEN", startupTimeoutSec: null, toolTimeoutSec: 30, enabledTools: null, disabledTools: [] });
    expect(facts("c2")).toEqual({ envHttpHeaders: "X-Key=KEY_VAR, X-Org=ORG", bearerTokenEnvVar: "TOKEN", toolTimeoutSec: "30" });
  });

  it.each([
    ["en", "-1", true, "A time limit must be a positive number of seconds. (MCP_CONFIG_INVALID)"],
    ["zh-CN", "-1", true, "MCP 超时须为正数秒 (MCP_CONFIG_INVALID)"],
    ["en", "soon", false, "A time limit must be a positive number of seconds."],
  ] as const)("in %s, a start-up limit of %s is refused (sent: %s)", async (language, value, sent, text) => {
    const s = store();
    await act(async () => view.root().render(<ExtensionsView language={language} call={s.call} conversationId="conv-1" />));
    await settle();
    await act(async () => type(field(language === "en" ? "Name" : "名称"), "Slow"));
    await act(async () => type(field(language === "en" ? "Local program" : "本机程序"), "slow-server"));
    await act(async () => type(field(language === "en" ? "Start-up time limit" : "启动超时"), value));
    await act(async () => button(language === "en" ? "Add local MCP" : "添加本机 MCP").click());
    await settle();
    expect(view.container().querySelector('[role="alert"]')!.textContent).toBe(text);
    expect(s.calls.some(([c]) => c === "mcp_add")).toBe(sent);
    // The settings stay for correcting.
    expect(field(language === "en" ? "Start-up time limit" : "启动超时").value).toBe(value);
  });

  it("sends no runtime settings when none is set", () => {
    expect(runtimeOf(EMPTY_RUNTIME, true)).toBeNull();
    expect(runtimeOf({ ...EMPTY_RUNTIME, cwd: "x", envVars: "A" }, false)).toBeNull();
  });

  it("reads name=value lines", () => {
    expect(pairsOf("A=1\n\nB = x=y\nC")).toEqual({ A: "1", B: " x=y", C: "" });
  });
});
