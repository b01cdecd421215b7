// The window made whole, as far as commands go: every command the page calls is one of the
// program's vocabulary (src/app/command_vocabulary.cpp, with the routed commands' parameters
// in src/background_runtime/routed_commands.cpp), every key a call passes is a parameter of
// that command and every parameter the command needs is passed; and which of the program's
// names no view calls yet.
import { readFileSync, readdirSync, statSync } from "node:fs";
import { join, relative } from "node:path";
import { describe, expect, it } from "vitest";
import { DESKTOP_TOOLS, PAGE_CONNECTORS } from "../src/agent/toolDeclarations";
import { KINDS } from "../src/tasks/SchedulesPanel";

const FRONTEND = join(__dirname, "..");
const REPO = join(FRONTEND, "..");
const read = (path: string) => readFileSync(path, "utf8");

interface Param {
  key: string;
  required: boolean;
}

// name -> its parameters as the page passes them (null: declared by the serving subsystem).
function vocabulary(): Map<string, Param[] | null> {
  const names = new Map<string, Param[] | null>();
  const source = read(join(REPO, "src/app/command_vocabulary.cpp"));
  for (const m of source.matchAll(/\{"([a-z0-9_]+)", CommandKind::\w+, (?:true|false), (nullptr|"([^"]*)")/g)) {
    const params =
      m[2] === "nullptr"
        ? null
        : (m[3] ?? "")
            .split("; ")
            .filter(Boolean)
            .map((item) => {
              const [key, type] = item.split(": ");
              return { key, type };
            })
            // The program's own state and the calling window are handed in by the command layer.
            .filter(({ type }) => !type.startsWith("state ") && type !== "window")
            .map(({ key, type }) => ({ key, required: !type.endsWith(" or null") }));
    names.set(m[1], params);
  }
  // The routed commands declare their parameters in the background runtime's table.
  const routed = read(join(REPO, "src/background_runtime/routed_commands.cpp"));
  for (const m of routed.matchAll(/\{"([a-z0-9_]+)",\s*\{((?:\s*\{"\w+", T::\w+\},?)*)\s*\}/g)) {
    if (!names.has(m[1]) || names.get(m[1]) !== null) continue;
    names.set(
      m[1],
      [...m[2].matchAll(/\{"(\w+)", T::(\w+)\}/g)].map(([, key, type]) => ({ key, required: !type.startsWith("optional_") })),
    );
  }
  return names;
}

function pageFiles(): string[] {
  const walk = (dir: string): string[] =>
    readdirSync(dir).flatMap((name) => {
      const path = join(dir, name);
      return statSync(path).isDirectory() ? walk(path) : /\.(tsx?|js)$/.test(name) ? [path] : [];
    });
  return [...walk(join(FRONTEND, "src")), join(FRONTEND, "public/startup-boot.js")];
}

// The text of the balanced braces that open at `start`.
function braced(text: string, start: number): string {
  let depth = 0;
  let quote: string | null = null;
  for (let i = start; i < text.length; i++) {
    const c = text[i];
    if (quote) {
      if (c === "\\") i++;
      else if (c === quote) quote = null;
    } else if (c === '"' || c === "'" || c === "`") quote = c;
    else if (c === "{" || c === "(" || c === "[") depth++;
    else if (c === "}" || c === ")" || c === "]") {
      depth--;
      if (depth === 0) return text.slice(start + 1, i);
    }
  }
  throw new Error(`unbalanced braces at ${start}`);
}

// The top-level keys of an object literal's text, and whether it spreads another object in.
export function literalKeys(body: string): { keys: string[]; spread: boolean } {
  const parts: string[] = [];
  let depth = 0;
  let quote: string | null = null;
  let from = 0;
  for (let i = 0; i < body.length; i++) {
    const c = body[i];
    if (quote) {
      if (c === "\\") i++;
      else if (c === quote) quote = null;
    } else if (c === '"' || c === "'" || c === "`") quote = c;
    else if ("{([".includes(c)) depth++;
    else if ("})]".includes(c)) depth--;
    else if (c === "," && depth === 0) {
      parts.push(body.slice(from, i));
      from = i + 1;
    }
  }
  parts.push(body.slice(from));
  const items = parts.map((p) => p.trim()).filter(Boolean);
  return {
    spread: items.some((p) => p.startsWith("...")),
    keys: items.filter((p) => !p.startsWith("...")).map((p) => /^"?([A-Za-z_$][\w$]*)"?/.exec(p)![1]),
  };
}

interface CallSite {
  name: string;
  where: string;
  // Absent when the arguments are not written out at the call.
  args?: { keys: string[]; spread: boolean };
}

// Calls of the command wrapper or the bridge with the command named in place.
function callSites(): CallSite[] {
  const sites: CallSite[] = [];
  for (const file of pageFiles()) {
    const text = read(file);
    for (const m of text.matchAll(/(?<![\w.]this\.|\bthis\.)\b(?:call|invoke)(?:<[^()]*?>)?\(\s*"([^"]+)"\s*([,)])/g)) {
      const line = text.slice(0, m.index).split("\n").length;
      const site: CallSite = { name: m[1], where: `${relative(FRONTEND, file)}:${line}` };
      if (m[2] === ")") site.args = { keys: [], spread: false };
      else {
        const after = m.index! + m[0].length;
        const open = text.slice(after).search(/\S/) + after;
        if (text[open] === "{") site.args = literalKeys(braced(text, open));
      }
      sites.push(site);
    }
  }
  return sites;
}

// The commands the page names through its tables rather than at a call. (The agent's tools
// run in the program's executor, not as the page's commands.)
function tableNames(): string[] {
  const kinds = Object.values(KINDS).flatMap((k) => [k.setEnabled, k.cancelRun, k.retryRun, k.runEvents]);
  return kinds.filter((n): n is string => typeof n === "string");
}

// Names of the program's vocabulary that no view calls yet. A name leaves the list when a view
// comes to call it; no other name may be left uncalled.
// billing_runs_list and desktop_quit are never called by the page; native_tool_run is the
// program's own route of a window tool call to its background runtime (the page calls
// native_tool_call).
// agent_events: nothing names the events the page would collect, their form or when they go out.
// agent_generate, agent_generate_stream: the agent runtime makes its own model requests, and no
// view makes a model generation of its own.
// document_attachments_list answers the documents that conversation_attachments_list answers
// with the images, which the conversation's attachments dialog reads instead.
const NOT_CALLED_YET = [
  "agent_events", "agent_generate", "agent_generate_stream", "document_attachments_list",
];

describe("the page's commands against the program's vocabulary", () => {
  const names = vocabulary();
  const sites = callSites();

  it("reads the vocabulary and the page's calls", () => {
    // The reading reaches both tables and every form of call.
    expect(names.size).toBeGreaterThan(250);
    expect(names.get("background_command_start")).toEqual([
      { key: "conversationId", required: true },
      { key: "commandId", required: true },
      { key: "planHash", required: true },
      { key: "confirmed", required: true },
    ]);
    expect(names.get("agent_credit_history_export")).toEqual([
      { key: "query", required: true },
      { key: "path", required: true },
    ]);
    expect(sites.map((s) => s.name)).toEqual(expect.arrayContaining(["desktop_boot_ready", "auth_status", "codex_turn", "plugin:dialog|save"]));
    expect(literalKeys(' a: 1, "b": f(x, y), c, ...rest ')).toEqual({ keys: ["a", "b", "c"], spread: true });
  });

  it("calls only commands the program has, with the keys each takes and needs", () => {
    const faults: string[] = [];
    for (const site of sites) {
      if (site.name.startsWith("plugin:")) continue;
      if (!names.has(site.name)) {
        faults.push(`${site.where}: ${site.name} is no command of the program`);
        continue;
      }
      const params = names.get(site.name);
      if (!params || !site.args) continue;
      const known = params.map((p) => p.key);
      for (const key of site.args.keys) if (!known.includes(key)) faults.push(`${site.where}: ${site.name} takes no ${key}`);
      if (!site.args.spread)
        for (const p of params) if (p.required && !site.args.keys.includes(p.key)) faults.push(`${site.where}: ${site.name} needs ${p.key}`);
    }
    for (const name of tableNames()) if (!names.has(name)) faults.push(`table: ${name} is no command of the program`);
    expect(faults).toEqual([]);
    // The schedules panel calls its families through a table, with these keys.
    const keys = (name: string | undefined) => names.get(name ?? "")?.map((p) => p.key);
    for (const kind of Object.values(KINDS)) {
      expect(keys(kind.setEnabled)).toEqual(["scheduleId", "enabled", "nextRunAt"]);
      for (const run of [kind.cancelRun, kind.retryRun, kind.runEvents].filter(Boolean)) expect(keys(run)).toEqual(["runId"]);
    }
  });

  it("leaves no name of the program uncalled but those not come to yet", () => {
    const named = new Set([...sites.map((s) => s.name), ...tableNames()]);
    // A name the page holds in a list of its own (a union of names handed to a helper, or the
    // agent's tools it takes from their declaration) counts.
    const held = [...Object.values(PAGE_CONNECTORS).flat(), ...DESKTOP_TOOLS];
    const quoted = pageFiles().flatMap((file) => [...read(file).matchAll(/"([a-z0-9]+(?:_[a-z0-9]+)+)"/g)].map((m) => m[1]));
    const literals = new Set([...quoted, ...held]);
    const uncalled = [...names.keys()].filter((n) => !named.has(n) && !literals.has(n) && !["billing_runs_list", "desktop_quit", "native_tool_run"].includes(n));
    expect(uncalled.filter((n) => !NOT_CALLED_YET.includes(n))).toEqual([]);
    // The list names only commands of the program, and none a view calls.
    expect(NOT_CALLED_YET.filter((n) => !names.has(n))).toEqual([]);
    expect(NOT_CALLED_YET.filter((n) => named.has(n) || literals.has(n))).toEqual([]);
  });
});
