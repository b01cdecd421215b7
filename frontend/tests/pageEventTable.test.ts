// Every page event of the window is raised by some view and listened to by another, read from
// the page's sources: a name bound to a constant (or re-exported under another name) counts
// where the constant is dispatched or listened to.
import { describe, expect, it } from "vitest";
import { pageSources as sources } from "./pageSources";

const escape = (text: string) => text.replace(/[.*+?^${}()|[\]\\]/g, "\\$&");

// Where each event is raised and where it is listened to.
export function eventSites(name: string, files = sources()): { raised: string[]; listened: string[] } {
  const ids = new Set<string>();
  for (const { text } of files) for (const m of text.matchAll(new RegExp(`\\bconst (\\w+) = "${escape(name)}"`, "g"))) ids.add(m[1]);
  // Re-exports and renamed imports of those constants.
  for (let grown = true; grown; ) {
    grown = false;
    for (const { text } of files)
      for (const m of text.matchAll(/\b(\w+) as (\w+)\b/g))
        if (ids.has(m[1]) && !ids.has(m[2])) {
          ids.add(m[2]);
          grown = true;
        }
  }
  const target = [`"${escape(name)}"`, ...[...ids].map((id) => `${id}\\b`)].join("|");
  const raise = new RegExp(`(?:\\braise\\(\\s*|dispatchEvent\\(\\s*new (?:Custom)?Event(?:<[^>]*>)?\\(\\s*)(?:${target})`);
  const listen = new RegExp(`(?:\\blisten(?:<[^>]*>)?\\(\\s*|addEventListener\\(\\s*)(?:${target})`);
  return {
    raised: files.filter(({ text }) => raise.test(text)).map(({ file }) => file),
    listened: files.filter(({ text }) => listen.test(text)).map(({ file }) => file),
  };
}

// The program's events the page listens to (shell events, not page events).
const PROGRAM_EVENTS = ["tellan:gis-install-progress", "tellan:rtk-install-progress", "tellan:mcp-requests-changed"];

// The window's page events. `raised`/`listened` false: the side no view has yet, and why.
const EVENTS: { name: string; raised: true | string; listened: true | string }[] = [
  { name: "tellan-task-queue-change", raised: true, listened: true },
  { name: "tellan-plan-presentation-change", raised: true, listened: true },
  { name: "tellan-auth-invalidated", raised: true, listened: true },
  { name: "tellan-state-storage-error", raised: true, listened: true },
  { name: "tellan-data-connection-closed", raised: true, listened: true },
  { name: "tellan-tiles3d-connection-open", raised: true, listened: true },
  { name: "tellan-data-download-changed", raised: true, listened: true },
  { name: "tellan-data-download-focus", raised: true, listened: true },
  { name: "tellan-data-download-preview", raised: true, listened: true },
  { name: "tellan-imagery-recovery-planned", raised: true, listened: true },
  { name: "tellan-agent-task-focus", raised: true, listened: true },
  { name: "tellan-agent-memory-changed", raised: true, listened: true },
  { name: "tellan-language-open", raised: true, listened: true },
  { name: "tellan:ai-channels-changed", raised: true, listened: true },
  { name: "tellan:background-command-changed", raised: true, listened: true },
  { name: "tellan:background-command-focus", raised: true, listened: true },
  { name: "tellan:background-open", raised: true, listened: true },
  { name: "tellan:context-settings-changed", raised: true, listened: true },
  { name: "tellan:credits-changed", raised: true, listened: true },
  { name: "tellan:desktop-settings-open", raised: true, listened: true },
  { name: "tellan:desktop-update-available", raised: true, listened: true },
  { name: "tellan:execution-spending-changed", raised: true, listened: true },
  { name: "tellan:payment-open", raised: true, listened: true },
  { name: "tellan:schedule-focus", raised: true, listened: true },
  { name: "tellan:plan-edit", raised: true, listened: true },
  { name: "tellan:workspace-changed", raised: true, listened: true },
  { name: "tellan-job-focus", raised: true, listened: true },
  { name: "tellan-plan-outline", raised: true, listened: true },
  { name: "tellan-map-source-change", raised: true, listened: true },
];

describe("the window's page events", () => {
  const files = sources();

  it("reads raising and listening in every form the page writes them", () => {
    const fixture = [
      { file: "a.ts", text: 'export const A_EVENT = "x-a";\nwindow.dispatchEvent(new CustomEvent(A_EVENT, { detail }));' },
      { file: "b.ts", text: 'import { A_EVENT as OTHER } from "./a";\nexport { OTHER as AGAIN };' },
      { file: "c.ts", text: 'import { AGAIN } from "./b";\nuseEffect(() => listen<{ id: string }>(AGAIN, onA), []);' },
      { file: "d.ts", text: 'window.addEventListener("x-a", onA);\nraise(A_EVENTS);' },
    ];
    expect(eventSites("x-a", fixture)).toEqual({ raised: ["a.ts"], listened: ["c.ts", "d.ts"] });
    expect(eventSites("x-b", fixture)).toEqual({ raised: [], listened: [] });
  });

  it.each(EVENTS)("$name", ({ name, raised, listened }) => {
    const sites = eventSites(name, files);
    // A side not come to yet is absent; once a view has it, the table says so.
    expect(sites.raised.length > 0 ? true : `not raised: ${raised}`).toBe(raised === true ? true : `not raised: ${raised}`);
    expect(sites.listened.length > 0 ? true : `not listened to: ${listened}`).toBe(listened === true ? true : `not listened to: ${listened}`);
  });

  it("names every page event the page raises", () => {
    const listed = new Set(EVENTS.map((e) => e.name));
    const raisedNames = new Set<string>();
    for (const { text } of files)
      for (const m of text.matchAll(/const \w+_EVENT = "(tellan[-:][\w-]+)"/g)) raisedNames.add(m[1]);
    // Opening events of the page's own dialogs are not in the window's list; the program's
    // events come from the shell.
    const own = ["tellan:context-settings-open", "tellan:history-recovery-open", "tellan:models-open"];
    expect([...raisedNames].filter((n) => !listed.has(n) && !own.includes(n) && !PROGRAM_EVENTS.includes(n))).toEqual([]);
  });

  it("listens to each of the program's events through the shell", () => {
    for (const name of PROGRAM_EVENTS) {
      const ids = files.flatMap(({ text }) => [...text.matchAll(new RegExp(`\\bconst (\\w+) = "${escape(name)}"`, "g"))].map((m) => m[1]));
      const target = [`"${escape(name)}"`, ...ids.map((id) => `${id}\\b`)].join("|");
      const listened = files.filter(({ text }) => new RegExp(`\\b(?:listenEvent|useProgress|subscribe|listen)\\([^)]*?(?:${target})`).test(text));
      expect(listened.length, name).toBeGreaterThan(0);
    }
  });
});
