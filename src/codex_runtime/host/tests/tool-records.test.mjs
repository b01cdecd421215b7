// The host's facts about the agent's tools against their records (host/tool-records.json):
// the catalogues made from them in the runtime's layouts, the host's own catalogue, the
// execution policy's class of each tool, which tools wait for the user, and the page's module
// made from them.
import assert from "node:assert/strict";
import fs from "node:fs";
import os from "node:os";
import path from "node:path";
import { test } from "node:test";

import { USER_STEP_TOOLS } from "../codex-tool-calls.mjs";
import { CONTEXT_TOOL, SEARCH_TOOL } from "../model-input-context.mjs";
import { TELLAN_POLICY } from "../runtime-policy-tellan.mjs";
import { CATALOGUES, PAGE_MODULE, RECORDS, catalogueText, executorHeader, missingHandlers, pageModule, readRecords }
  from "../../tool-records.mjs";

const TOOLS = readRecords(RECORDS);
const recordedWith = (fact, value) => TOOLS.filter((tool) => tool[fact] === value).map((tool) => tool.name);

// A read that may change while work runs is the policy's waiting read.
const classOf = (entry) => (entry.effect === "read" && entry.waiting ? "waiting-read" : entry.effect);

test("each record names a tool once, and a catalogue's tool has its description and schema", () => {
  const names = TOOLS.map((tool) => tool.name);
  assert.equal(new Set(names).size, names.length);
  for (const tool of TOOLS.filter((t) => CATALOGUES[t.catalogue])) {
    assert.equal(typeof tool.description, "string", tool.name);
    assert.equal(tool.parameters?.type, "object", tool.name);
  }
});

test("each catalogue is its recorded tools, in the records' order and in the layout of its file", () => {
  for (const catalogue of Object.keys(CATALOGUES)) {
    const text = catalogueText(TOOLS, catalogue);
    const entries = JSON.parse(text);
    assert.deepEqual(entries.map((entry) => entry.function.name), recordedWith("catalogue", catalogue), catalogue);
    for (const entry of entries) assert.deepEqual(Object.keys(entry.function), ["name", "description", "parameters"]);
    assert.ok(text.endsWith("]\n") || text.endsWith("]\r\n"), catalogue);
  }
  // The runtime's catalogue keeps the layout it was handed in before it was made.
  const codex = catalogueText(TOOLS, "codex-tools");
  assert.equal(codex, `${JSON.stringify(JSON.parse(codex), null, 2)}\n`);
  assert.match(catalogueText(TOOLS, "worker-tools"), /^\[\r\n  \{"type":"function","function":\{"name":"worker_files_list",/);
  assert.match(catalogueText(TOOLS, "connector-tools"), /^\[\n  \{"type": "function", "function": \{"name": "agent_memory_list", /);
});

test("the host declares exactly its recorded tools", () => {
  assert.deepEqual([SEARCH_TOOL, CONTEXT_TOOL].map((tool) => tool.function.name), recordedWith("catalogue", "host"));
});

test("the policy classes exactly the recorded tools, each as recorded", () => {
  const classed = Object.keys(TELLAN_POLICY.tools);
  const byName = new Map(TOOLS.map((tool) => [tool.name, tool]));
  assert.deepEqual(classed.toSorted(), TOOLS.filter((tool) => tool.policy).map((tool) => tool.name).toSorted());
  for (const name of classed) assert.equal(classOf(TELLAN_POLICY.tools[name]), byName.get(name).policy, name);
});

test("the tools that wait for the user are the question and exactly the desktop steps", () => {
  assert.deepEqual([...USER_STEP_TOOLS].toSorted(), ["ask_user", "data_download_load", "gdal_connect", "mcp_connect", "skill_connect",
    "source_configure", "source_registration_prepare", "tiles3d_connection_prepare", "workspace_skill_import"]);
  assert.deepEqual(recordedWith("policy", "interactive"), ["ask_user"]);
});

test("the page's module is the one the records make", () => {
  assert.equal(fs.readFileSync(PAGE_MODULE, "utf8"), pageModule(TOOLS), "run node src/codex_runtime/tool-records.mjs --page");
});

test("the executor runs a recorded tool by its own handler, another's it names, or the desktop steps' refusal", () => {
  const records = [
    { name: "alpha_get", executor: "table" },
    { name: "alpha_events", executor: "table", handler: "alpha_get" },
    { name: "beta_connect", executor: "table", desktop: true },
    { name: "gamma_list", executor: "window" },
    { name: "delta_note" },
  ];
  const header = executorHeader(records);
  assert.match(header, /\{"alpha_get", tool_alpha_get\},\n    \{"alpha_events", tool_alpha_get\},\n    \{"beta_connect", tool_desktop_only\},\n\}\);/);
  assert.match(header, /kRecordedWindowTable = std::to_array<ToolEntry>\(\{\n    \{"gamma_list", tool_gamma_list\},\n\}\);/);
  assert.doesNotMatch(header, /delta_note/);

  const sources = fs.mkdtempSync(path.join(os.tmpdir(), "tool-handlers-"));
  try {
    fs.writeFileSync(path.join(sources, "alpha.cpp"), "Result<json::Value> tool_alpha_get(const ToolCall& c) {\n    return {};\n}\n");
    fs.writeFileSync(path.join(sources, "notes.hpp"), "Result<json::Value> tool_gamma_list(const ToolCall& c) {\n");
    assert.deepEqual(missingHandlers(records, sources), ["desktop_only", "gamma_list"]);
  } finally {
    fs.rmSync(sources, { recursive: true, force: true });
  }
});

test("every recorded handler is defined by the executor's sources", () => {
  assert.deepEqual(missingHandlers(TOOLS, new URL("../../../headless_tools/", import.meta.url).pathname), []);
});
