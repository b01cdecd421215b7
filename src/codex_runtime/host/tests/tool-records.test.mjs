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
import { RUNTIME_TOOLS } from "../runtime-policy.mjs";
import { PolicyBlockers } from "../runtime-policy-blockers.mjs";
import { TELLAN_POLICY, toolEntry } from "../runtime-policy-tellan.mjs";
import { argumentsHash } from "../runtime-policy-values.mjs";
import { CATALOGUES, PAGE_MODULE, RECORDS, catalogueOf, catalogueText, executorHeader, missingHandlers, pageModule, readRecords,
  recordFaults } from "../../tool-records.mjs";

const TOOLS = readRecords(RECORDS);
const recordedWith = (fact, value) => TOOLS.filter((tool) => tool[fact] === value).map((tool) => tool.name);

// A read that may change while work runs is the policy's waiting read.
const classOf = (entry) => (entry.effect === "read" && entry.waiting ? "waiting-read" : entry.effect);

test("each record names a tool once, its details fit its kind, and a catalogue's tool has its description and schema", () => {
  const names = TOOLS.map((tool) => tool.name);
  assert.equal(new Set(names).size, names.length);
  assert.deepEqual(recordFaults(TOOLS), []);
  for (const tool of TOOLS.filter((t) => CATALOGUES[catalogueOf(t)])) {
    assert.equal(typeof tool.description, "string", tool.name);
    assert.equal(tool.parameters?.type, "object", tool.name);
  }
});

test("each catalogue is its recorded tools, in the records' order and in the layout of its file", () => {
  for (const catalogue of Object.keys(CATALOGUES)) {
    const text = catalogueText(TOOLS, catalogue);
    const entries = JSON.parse(text);
    assert.deepEqual(entries.map((entry) => entry.function.name), TOOLS.filter((t) => catalogueOf(t) === catalogue).map((t) => t.name), catalogue);
    for (const entry of entries) assert.deepEqual(Object.keys(entry.function), ["name", "description", "parameters"]);
    assert.ok(text.endsWith("]\n") || text.endsWith("]\r\n"), catalogue);
  }
  // The runtime's catalogue keeps the layout it was handed in before it was made.
  const codex = catalogueText(TOOLS, "codex-tools");
  assert.equal(codex, `${JSON.stringify(JSON.parse(codex), null, 2)}\n`);
  assert.match(catalogueText(TOOLS, "worker-tools"), /^\[\r\n  \{"type":"function","function":\{"name":"worker_files_list",/);
  assert.match(catalogueText(TOOLS, "connector-tools"), /^\[\n  \{"type": "function", "function": \{"name": "agent_memory_list", /);
});

// Its search and context tools, and beside the agent's catalogue the runtime's own tools it
// does not declare.
const HOST_DECLARED = [SEARCH_TOOL, CONTEXT_TOOL, ...RUNTIME_TOOLS].map((tool) => tool.function.name)
  .filter((name) => !recordedWith("catalogue", "codex-tools").includes(name));

test("the host declares exactly its recorded tools", () => {
  assert.deepEqual(HOST_DECLARED.toSorted(), recordedWith("catalogue", "host").toSorted());
});

test("every tool a conversation's agent calls has its title in both languages, for the line the page shows of the call", () => {
  const called = [...HOST_DECLARED, ...TOOLS.filter((tool) => catalogueOf(tool) === "codex-tools" || tool.kind === "connector").map((tool) => tool.name)];
  const untitled = called.filter((name) => {
    const titles = TOOLS.find((tool) => tool.name === name)?.titles;
    return !(typeof titles?.["zh-CN"] === "string" && titles["zh-CN"] !== "" && typeof titles.en === "string" && titles.en !== "");
  });
  assert.deepEqual(untitled, []);
  assert.ok(called.includes("runtime_task_report"));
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
    { name: "alpha_get", kind: "native", executor: "table" },
    { name: "alpha_events", kind: "native", executor: "table", handler: "alpha_get" },
    { name: "beta_connect", kind: "desktop" },
    { name: "gamma_list", kind: "native", executor: "window" },
    { name: "delta_note", kind: "catalogue", catalogue: "codex-tools" },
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

test("a record whose details do not fit its kind is refused, naming the tool", () => {
  // [record, the fault's words]
  const cases = [
    [{ name: "a", executor: "table" }, "no kind such as undefined"],
    [{ name: "a", kind: "native" }, "a native tool is in the table or the window's"],
    [{ name: "a", kind: "native", executor: "table", catalogue: "codex-tools" }, "its kind declares it in codex-tools"],
    [{ name: "a", kind: "desktop", executor: "window" }, "a desktop step is in the table"],
    [{ name: "a", kind: "connector", catalogue: "connector-tools" }, "a connector's tool names its connector"],
    [{ name: "a", kind: "connector", connector: "builtin-cache", catalogue: "codex-tools" }, "a connector's tool is described in connector-tools"],
    [{ name: "a", kind: "catalogue" }, "a catalogue tool names its catalogue"],
    [{ name: "a", kind: "catalogue", catalogue: "host", executor: "table" }, "the agent host answers a catalogue tool"],
    [{ name: "a", kind: "connector", connector: "builtin-cache", executor: "desk" }, "no executor such as \"desk\""],
    [{ name: "a", kind: "native", executor: "table", work: "imagery" }, "a delivery proves imagery or data work"],
    [{ name: "a", kind: "native", executor: "table", work: "maps", delivery: "background" }, "a delivery proves imagery or data work"],
    [{ name: "a", kind: "native", executor: "table", reconciles: "jobs" }, "an answer reconciles imagery or data work"],
  ];
  for (const [record, fault] of cases) assert.deepEqual(recordFaults([record]), [`a: ${fault}`], fault);
  assert.deepEqual(recordFaults([{ name: "a", kind: "connector", connector: "builtin-cache" }, { name: "b", kind: "desktop" }]), []);
});

test("a failure holds in the scope the tool's record gives, parted by the arguments it names", () => {
  const blockers = new PolicyBlockers({ store: null, turn: null, onSignal: null });
  const scope = (tool, args) => blockers.conditionScope(tool, args, toolEntry(tool));
  // The source of a data download parts its scope, under the names stored runs hold it by.
  const source = { kind: "online", sourceUrl: "https://example.test/a", connectionId: "c1" };
  assert.equal(scope("data_download_plan", { ...source, title: "A" }),
    `data-source:${argumentsHash({ kind: "online", url: "https://example.test/a", connectionId: "c1", onlineConnectionId: undefined, sourceBoundaryId: undefined })}`);
  assert.equal(scope("data_download_plan", { ...source, title: "B" }), scope("data_download_plan", source));
  assert.notEqual(scope("data_download_plan", { ...source, sourceUrl: "https://example.test/b" }), scope("data_download_plan", source));
  // Every argument parts an imagery plan's, across both planners.
  assert.equal(scope("plan_imagery", { sourceId: "s" }), `imagery-planning:${argumentsHash({ sourceId: "s" })}`);
  assert.equal(scope("plan_imagery_batch", { sourceId: "s" }), scope("plan_imagery", { sourceId: "s" }));
  assert.notEqual(scope("plan_imagery", { sourceId: "t" }), scope("plan_imagery", { sourceId: "s" }));
  assert.equal(scope("data_input_read", { path: "a.csv" }), `data-input:${argumentsHash({ path: "a.csv" })}`);
  // A fixed scope holds for any arguments, and a tool without one holds on itself.
  assert.equal(scope("source_configure", { id: "s" }), "source-credential");
  assert.equal(scope("jobs_get", { jobId: "j" }), "jobs_get");
});

test("every recorded handler is defined by the executor's sources", () => {
  assert.deepEqual(missingHandlers(TOOLS, new URL("../../../headless_tools/", import.meta.url).pathname), []);
});
