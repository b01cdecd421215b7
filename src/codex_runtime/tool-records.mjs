// Makes what the runtime, the executor and the page read from the one record of every agent
// tool (host/tool-records.json): the catalogues the agent runtime is given, byte for byte in
// their own layouts, the executor's tables with their handlers' declarations, and the page's
// module of tool facts.
//
//   node tool-records.mjs <records> <out-dir> <handler-sources-dir>
//
// writes the catalogues, tool_table.hpp and tool_receipts.hpp into <out-dir>, and fails naming every record
// whose kind its details do not fit and every tool whose handler no source of <handler-sources-dir> defines.
import fs from "node:fs";
import path from "node:path";
import { fileURLToPath } from "node:url";

// One-line JSON with a space after every colon and comma.
const spaced = (v) => Array.isArray(v) ? `[${v.map(spaced).join(", ")}]`
  : v && typeof v === "object" ? `{${Object.entries(v).map(([k, x]) => `${JSON.stringify(k)}: ${spaced(x)}`).join(", ")}}`
    : JSON.stringify(v);
const lines = (format, eol = "\n") => (entries) => `[${eol}${entries.map((e) => `  ${format(e)}`).join(`,${eol}`)}${eol}]${eol}`;

// Each catalogue with the file it is written to and the layout that file keeps.
export const CATALOGUES = {
  "codex-tools": { file: "codex-tools.json", layout: (entries) => `${JSON.stringify(entries, null, 2)}\n` },
  "worker-tools": { file: "worker-tools.json", layout: lines((e) => JSON.stringify(e), "\r\n") },
  "connector-tools": { file: "connector-tools.json", layout: lines(spaced) },
};

export function readRecords(file) {
  return JSON.parse(fs.readFileSync(file, "utf8")).tools;
}

// The catalogue that declares a tool: the agent's for the tools the program runs for it, else
// the one its record names.
export function catalogueOf(record) {
  return record.kind === "native" || record.kind === "desktop" ? "codex-tools" : record.catalogue;
}

// The executor's table that holds a tool, if any: a desktop step is in the one of every run.
export function executorOf(record) {
  return record.kind === "desktop" ? "table" : record.executor;
}

// What is wrong with each record whose details do not fit its kind.
export function recordFaults(records) {
  const faults = [];
  const fault = (r, text) => faults.push(`${r.name}: ${text}`);
  for (const r of records) {
    if (!["native", "desktop", "connector", "catalogue"].includes(r.kind)) fault(r, `no kind such as ${JSON.stringify(r.kind)}`);
    if ((r.kind === "native" || r.kind === "desktop") && r.catalogue !== undefined) fault(r, "its kind declares it in codex-tools");
    if (r.kind === "native" && !["table", "window"].includes(r.executor)) fault(r, "a native tool is in the table or the window's");
    if (r.kind === "desktop" && r.executor !== undefined) fault(r, "a desktop step is in the table");
    if (r.kind === "connector" && !r.connector) fault(r, "a connector's tool names its connector");
    if (r.kind === "connector" && ![undefined, "connector-tools"].includes(r.catalogue)) fault(r, "a connector's tool is described in connector-tools");
    if (r.kind === "catalogue" && !["codex-tools", "worker-tools", "host"].includes(r.catalogue)) fault(r, "a catalogue tool names its catalogue");
    if (r.kind === "catalogue" && (r.executor !== undefined || r.connector !== undefined)) fault(r, "the agent host answers a catalogue tool");
    if (executorOf(r) !== undefined && !["table", "window"].includes(executorOf(r))) fault(r, `no executor such as ${JSON.stringify(r.executor)}`);
    if (r.delivery !== undefined && !["background", "artifacts", "manifest"].includes(r.delivery)) fault(r, `no delivery such as ${JSON.stringify(r.delivery)}`);
    if ((r.delivery === undefined) !== (r.work === undefined) || ![undefined, "imagery", "data"].includes(r.work)) fault(r, "a delivery proves imagery or data work");
    if (![undefined, "imagery", "data"].includes(r.reconciles)) fault(r, "an answer reconciles imagery or data work");
  }
  return faults;
}

// The catalogue's text: its tools in the records' order, as the runtime reads them.
export function catalogueText(records, catalogue) {
  const entries = records.filter((r) => catalogueOf(r) === catalogue)
    .map((r) => ({ type: "function", function: { name: r.name, description: r.description, parameters: r.parameters } }));
  return CATALOGUES[catalogue].layout(entries);
}

// The handler of a tool the executor runs: a desktop step is refused by the one handler of
// those, any other tool has its own unless its record names another.
export function handlerOf(record) {
  return record.kind === "desktop" ? "desktop_only" : (record.handler ?? record.name);
}

export function executorHeader(records) {
  const run = records.filter(executorOf);
  const own = [...new Set(run.map(handlerOf))].filter((h) => h !== "desktop_only");
  const table = (executor) => run.filter((r) => executorOf(r) === executor)
    .map((r) => `    {"${r.name}", tool_${handlerOf(r)}},`).join("\n");
  return `// Generated from tool-records.json by tool-records.mjs. Do not edit.
#pragma once

#include <array>

#include "headless_tools/executor.hpp"

namespace tellan::headless_tools {

${own.map((h) => `Result<json::Value> tool_${h}(const ToolCall&);`).join("\n")}
Result<json::Value> tool_desktop_only(const ToolCall&);

// The tools the executor runs in every run.
inline constexpr auto kRecordedTable = std::to_array<ToolEntry>({
${table("table")}
});

// The tools only a window turn runs.
inline constexpr auto kRecordedWindowTable = std::to_array<ToolEntry>({
${table("window")}
});

}  // namespace tellan::headless_tools
`;
}

// The purpose a run's receipt records of a call of each tool that has one.
export function receiptsHeader(records) {
  const rows = records.filter((r) => r.receipt).map((r) => `    {"${r.name}", "${r.receipt}"},`);
  return `// Generated from tool-records.json by tool-records.mjs. Do not edit.
#pragma once

#include <array>
#include <string_view>
#include <utility>

namespace tellan::execution_receipts {

inline constexpr auto kRecordedReceiptPurposes = std::to_array<std::pair<std::string_view, std::string_view>>({
${rows.join("\n")}
});

}  // namespace tellan::execution_receipts
`;
}

// The handlers that no source defines.
export function missingHandlers(records, sourcesDir) {
  const sources = fs.readdirSync(sourcesDir).filter((f) => f.endsWith(".cpp"))
    .map((f) => fs.readFileSync(path.join(sourcesDir, f), "utf8")).join("\n");
  const handlers = [...new Set(records.filter(executorOf).map(handlerOf))];
  return handlers.filter((h) => !new RegExp(`^Result<json::Value> tool_${h}\\(const ToolCall&`, "m").test(sources));
}

// The page's module: the names a user reads, the desktop's own steps, the tools of plans, the
// plans it outlines, the cards of the work the tools make or are refused, what it brings into
// view after them, and the built-in connectors' tools.
export function pageModule(records) {
  const titles = records.filter((r) => r.titles)
    .map((r) => `  ${r.name}: { "zh-CN": ${JSON.stringify(r.titles["zh-CN"])}, en: ${JSON.stringify(r.titles.en)} },`);
  const names = (list) => list.map((r) => JSON.stringify(r.name)).join(", ");
  const byName = (fact, text = JSON.stringify) => records.filter((r) => r[fact]).map((r) => `  ${r.name}: ${text(r[fact])},`).join("\n");
  const connectors = {};
  for (const r of records) if (r.connector) (connectors[r.connector] ??= []).push(r.name);
  return `// Generated from src/codex_runtime/host/tool-records.json by src/codex_runtime/tool-records.mjs
// (node src/codex_runtime/tool-records.mjs --page); a host test keeps it equal to the records.
import type { Language } from "../i18n";

// The agent's tools by the names a user reads, in both languages.
export const TOOL_TITLES: Readonly<Record<string, Readonly<Record<Language, string>>>> = {
${titles.join("\n")}
};

// The tools whose step only the desktop makes.
export const DESKTOP_TOOLS = [${names(records.filter((r) => r.kind === "desktop"))}] as const;

// The tools that make or start a download plan: the plans they name are shown as cards.
export const PLAN_TOOLS: ReadonlySet<string> = new Set([${names(records.filter((r) => r.plan))}]);

// The tools whose answers give plans whose area the map outlines.
export const OUTLINE_TOOLS: ReadonlySet<string> = new Set([${names(records.filter((r) => r.outline))}]);

// The card each tool's answer makes for the work it names.
export const TOOL_CARDS: Readonly<Record<string, "agentTask" | "dataDownload" | "command">> = {
${byName("card")}
};

// The card of the work a tool's call names when the workspace refuses it until the user approves.
export const APPROVAL_CARDS: Readonly<Record<string, { code: string; argument: string; card: "plan" | "dataDownload" | "command" }>> = {
${byName("approvalCard", (v) => `{ code: ${JSON.stringify(v.code)}, argument: ${JSON.stringify(v.argument)}, card: ${JSON.stringify(v.card)} }`)}
};

// What the page brings into view or refreshes after each tool's answer.
export const TOOL_FOCUS: Readonly<Record<string, "memory" | "job" | "dataDownload" | "command" | "commands" | "schedule" | "agentTask">> = {
${byName("focus")}
};

// The tools of each built-in connector.
export const CONNECTOR_TOOLS: Readonly<Record<string, readonly string[]>> = {
${Object.entries(connectors).map(([id, names]) => `  ${JSON.stringify(id)}: [${names.map((n) => JSON.stringify(n)).join(", ")}],`).join("\n")}
};
`;
}

const here = path.dirname(fileURLToPath(import.meta.url));
export const RECORDS = path.join(here, "host", "tool-records.json");
export const PAGE_MODULE = path.join(here, "..", "..", "frontend", "src", "agent", "toolRecords.ts");

if (process.argv[1] === fileURLToPath(import.meta.url)) {
  const [records, out, sources] = process.argv.slice(2);
  if (records === "--page") {
    fs.writeFileSync(PAGE_MODULE, pageModule(readRecords(RECORDS)));
  } else {
    const tools = readRecords(records);
    const faults = recordFaults(tools);
    if (faults.length) {
      console.error(`tool-records: ${faults.join("; ")}`);
      process.exit(1);
    }
    const missing = missingHandlers(tools, sources);
    if (missing.length) {
      console.error(`tool-records: no handler defines ${missing.map((h) => `tool_${h}`).join(", ")} in ${sources}`);
      process.exit(1);
    }
    fs.mkdirSync(out, { recursive: true });
    const write = (file, text) => {
      const target = path.join(out, file);
      if (!fs.existsSync(target) || fs.readFileSync(target, "utf8") !== text) fs.writeFileSync(target, text);
    };
    for (const [catalogue, { file }] of Object.entries(CATALOGUES)) write(file, catalogueText(tools, catalogue));
    write("tool_table.hpp", executorHeader(tools));
    write("tool_receipts.hpp", receiptsHeader(tools));
  }
}
