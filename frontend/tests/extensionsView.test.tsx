// The skills and connectors view over a stand-in extension store: import a folder, stage a
// skill found at a link, switch and remove it; add a stdio and an online connector, give the
// online one a header, open its sign-in panel and remove it. Secret values reach the
// commands but never the listing.
import { act } from "react";
import { describe, expect, it } from "vitest";
import { type ConnectorEntry, type ExtensionsListing, ExtensionsView, type SkillEntry, pairsOf } from "../src/views/ExtensionsView";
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
      case "skill_remove":
        skills = skills.filter((s) => s.id !== args.id);
        return listing() as T;
      case "mcp_add": {
        const id = `c${next++}`;
        const stdio = args.command !== null;
        secrets.set(id, { args: args.args, env: args.env, headers: args.headers });
        connectors = [...connectors, { id, name: args.name as string, url: args.url as string, enabled: false, transport: stdio ? "stdio" : "http", command: args.command as string | null }];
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
    await settle();
    expect(view.container().querySelector("[data-skill-id=s2]")).toBeNull();
    // The built-in skill can be switched off but offers no removal.
    expect(() => within(view.container().querySelector("[data-skill-id=builtin-source-creator]")!, "Remove")).toThrow();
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
    await settle();
    expect(view.container().querySelector("[data-connector-id=c2]")).toBeNull();
    expect(view.container().querySelector("[data-connector-id=c1]")).not.toBeNull();
  });

  it("reads name=value lines", () => {
    expect(pairsOf("A=1\n\nB = x=y\nC")).toEqual({ A: "1", B: " x=y", C: "" });
  });
});
