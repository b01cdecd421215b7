// Projection of model requests: tool groups, greetings, archived history, skills and rules.
import assert from "node:assert/strict";
import fs from "node:fs";
import os from "node:os";
import path from "node:path";
import { test } from "node:test";

import {
  CONTEXT_TOOL,
  HISTORY_PREFIX,
  ModelToolCatalog,
  PRODUCT_IDENTITY,
  SEARCH_TOOL,
  conversationalOnly,
  historyFacts,
  modelInputAudit,
  projectModelInput,
  userRequestText,
} from "../model-input-context.mjs";
import { developerInstructions } from "../codex-host.mjs";

const fn = (name, description = `${name} tool`) => ({ type: "function", function: { name, description, parameters: { type: "object", properties: {} } } });
const NAMES = ["ask_user", "workspace_status", "extensions_list", "mcp_call", "plan_imagery", "jobs_start", "jobs_get", "sources_list", "source_configure",
  "sql_query", "data_download_plan", "cache_inventory", "background_command_start", "runtime_task_report"];
const DECLARED = [...NAMES.map((n) => fn(n)), SEARCH_TOOL, CONTEXT_TOOL];
const requestTools = (extra = []) => [...DECLARED.map(({ function: f }) => ({ type: "function", name: f.name, description: "old", parameters: {} })), ...extra];
const home = () => fs.mkdtempSync(path.join(os.tmpdir(), "tellan-projection-"));
const user = (text) => ({ type: "message", role: "user", content: [{ type: "input_text", text }] });
const assistant = (text, extra = {}) => ({ type: "message", role: "assistant", content: [{ type: "output_text", text }], ...extra });
const developer = (text) => ({ type: "message", role: "developer", content: [{ type: "input_text", text }] });
const call = (id, name, args = {}) => ({ type: "function_call", call_id: id, name, arguments: JSON.stringify(args) });
const output = (id, text) => ({ type: "function_call_output", call_id: id, output: text });
const names = (tools) => tools.map((t) => t.name).sort();

test("request texts, greetings and acknowledgements", () => {
  assert.equal(userRequestText("请全程使用中文，包括执行前的说明和最终答复。我的请求： 下载影像 "), "下载影像");
  assert.equal(userRequestText("Use English for your commentary and final answer. My request: hi"), "hi");
  const cases = [
    ["你好", true], ["你好，请简短回复。", true], ["Thank you!", true], ["hello no tools", true], ["好", false], ["确认", false],
    ["你好，帮我下载影像", false],
  ];
  for (const [input, chat] of cases) assert.equal(conversationalOnly({ input }), chat, input);
  assert.equal(conversationalOnly({ input: "你好", background: true }), false);
  assert.equal(conversationalOnly({ input: "hi", images: ["data:x"] }), false);
});

test("a greeting asking for brevity sends no tools and only the last user message with system and developer items", () => {
  const params = { input: "你好，请简短回复" };
  const catalog = new ModelToolCatalog(DECLARED, params, { home: home() });
  const request = {
    tools: requestTools([{ type: "web_search" }]),
    input: [
      { type: "message", role: "system", content: "sys" },
      developer("other developer text"),
      developer("[Tellan execution checkpoint]\n{}"),
      user("<environment_context>cwd</environment_context>"),
      user("earlier"),
      assistant("earlier answer"),
      user("你好，请简短回复"),
    ],
  };
  const out = projectModelInput(request, { catalog, developerInstructions: "", protocol: "chat" });
  assert.equal(catalog.profile, "conversation");
  assert.deepEqual(out.tools, []);
  assert.deepEqual(out.input.map((i) => i.role), ["system", "developer", "user", "user"]);
  assert.equal(out.input[3], request.input[6]);
});

test("a request Codex makes for itself passes unchanged", () => {
  const catalog = new ModelToolCatalog(DECLARED, { input: "下载影像" }, { home: home() });
  const request = { tools: requestTools(), input: [user("下载影像"), assistant("x".repeat(2000)), user("Summarise the conversation so far.")] };
  assert.equal(projectModelInput(request, { catalog }), request);
  assert.equal(catalog.profile, "core-internal");
});

test("tools follow the groups the request triggers; continuation takes the last real request's groups", () => {
  const imagery = new ModelToolCatalog(DECLARED, { input: "下载这个范围的卫星影像" });
  const projected = imagery.project(requestTools([{ type: "web_search" }]), []);
  assert.deepEqual(names(projected.filter((t) => t.type === "function")),
    ["ask_user", "extensions_list", "jobs_get", "jobs_start", "mcp_call", "plan_imagery", "runtime_context_read", "runtime_tools_search", "sources_list", "workspace_status"]);
  assert.ok(projected.some((t) => t.type === "web_search"));
  assert.equal(projected.find((t) => t.name === "jobs_start").description, "jobs_start tool");
  // "继续" re-enables the imagery request's groups, not the tools used later in the thread.
  const history = [{ role: "user", content: "下载卫星影像" }, { role: "assistant", content: "ok" }, { role: "user", content: "你好" }];
  const resumed = new ModelToolCatalog(DECLARED, { input: "继续", history });
  const input = [call("old", "sql_query"), output("old", "{}")];
  const tools = names(resumed.project(requestTools(), input));
  assert.ok(tools.includes("plan_imagery"));
  assert.ok(!tools.includes("sql_query"));
  assert.ok(!tools.includes("cache_inventory"));
  // An unanswered call keeps its tool's declaration.
  assert.ok(names(resumed.project(requestTools(), [call("open", "cache_inventory")])).includes("cache_inventory"));
  // A namespace keeps only enabled or undeclared members and disappears when none remain.
  const ns = imagery.project([{ type: "namespace", name: "n", tools: [{ type: "function", name: "sql_query" }] },
    { type: "namespace", name: "m", tools: [{ type: "function", name: "jobs_get" }, { type: "function", name: "outside" }] }], []);
  assert.deepEqual(ns.map((t) => [t.name, t.tools.map((m) => m.name)]), [["m", ["jobs_get", "outside"]]]);
});

test("an older output of 699 characters stays, one of 700 is archived and read back exactly", () => {
  const dir = home();
  const catalog = new ModelToolCatalog(DECLARED, { input: "查看任务" }, { home: dir });
  const text699 = JSON.stringify({ jobId: "j1", state: "completed", pad: "x".repeat(699 - 43) });
  const text700 = JSON.stringify({ jobId: "j2", state: "failed", pad: "y".repeat(700 - 40) });
  assert.deepEqual([text699.length, text700.length], [699, 700]);
  const recent = Array.from({ length: 8 }, (_, i) => [call(`r${i}`, "jobs_get"), output(`r${i}`, "x".repeat(900))]).flat();
  const request = { input: [user("查看任务"), call("a", "jobs_get"), output("a", text699), call("b", "jobs_get"), output("b", text700), ...recent] };
  const out = projectModelInput(request, { catalog });
  assert.equal(out.input[2].output, text699);
  const summary = JSON.parse(out.input[4].output);
  assert.deepEqual(summary.facts, { jobId: "j2", state: "failed" });
  assert.equal(summary.archivedHistory.tool, "jobs_get");
  assert.deepEqual(out.input.slice(5), recent);
  // Read back from the persisted archive by a later turn.
  const later = new ModelToolCatalog(DECLARED, { input: "再看" }, { home: dir });
  const read = later.context({ section: "history", recordId: summary.archivedHistory.recordId });
  assert.equal(read.entries[0].item.output, text700);
  assert.equal(later.context({ section: "history", recordId: summary.archivedHistory.recordId }).reusedContext, true);
});

test("long arguments move the call into the archive; long old assistant texts are archived unless pinned", () => {
  const catalog = new ModelToolCatalog(DECLARED, { input: "继续处理" }, { home: home() });
  const bigArgs = { geometry: "z".repeat(1200) };
  const proposal = assistant(`Proposal: ${"p".repeat(500)}`);
  const chatter = assistant(`Old status ${"s".repeat(500)}`);
  const request = {
    input: [
      user("继续处理"), call("a", "mcp_call", bigArgs), output("a", "{\"ok\":true}"), chatter, proposal, user("好的"),
      assistant("a".repeat(500)), assistant("b".repeat(500)), user("继续处理"),
    ],
  };
  // The current user item is the last one matching the turn's input.
  const out = projectModelInput(request, { catalog });
  assert.ok(!out.input.some((i) => i.type === "function_call"));
  const moved = JSON.parse(out.input[1].content[0].text);
  assert.equal(out.input[1].role, "assistant");
  assert.ok(moved.archivedHistory.argumentsRecordId.startsWith("ctx_"));
  assert.ok(out.input[2].content[0].text.startsWith("Earlier assistant text is archived as ctx_"));
  assert.equal(out.input[3], proposal);
  assert.equal(out.input[5], request.input[6]);
  assert.equal(out.input[6], request.input[7]);
});

test("reasoning before the current request is archived, except native items with ids", () => {
  const catalog = new ModelToolCatalog(DECLARED, { input: "下载影像" });
  const plain = { type: "reasoning", summary: [{ type: "summary_text", text: "thinking" }] };
  const native = { type: "reasoning", id: "rs_1", encrypted_content: "e" };
  const request = { input: [user("old"), plain, native, user("下载影像"), { type: "reasoning", summary: [] }] };
  const out = projectModelInput(request, { catalog, protocol: "responses" });
  assert.deepEqual(out.input.map((i) => i.type), ["message", "reasoning", "message", "reasoning"]);
  assert.equal(out.input[1], native);
  assert.deepEqual(catalog.context({ section: "reasoning" }).entries.map((e) => e.item), [plain]);
  const chat = new ModelToolCatalog(DECLARED, { input: "下载影像" });
  assert.equal(projectModelInput(request, { catalog: chat, protocol: "chat" }).input.filter((i) => i.type === "reasoning").length, 1);
});

test("the host's instructions become the product policy with the sections of the active groups", () => {
  const params = { input: "导出这个数据库表", permission: "confirmEach", memory: { entries: [] } };
  const instructions = developerInstructions(params, {});
  const catalog = new ModelToolCatalog(DECLARED, params);
  const skills = "<skills_instructions>\n## Skills\n- gdal-tools: GDAL helpers (file: /s/gdal/SKILL.md)\n- tools: generic (file: /s/t/SKILL.md)\n</skills_instructions>";
  const request = { input: [developer(`${instructions}\n${skills}`), user(params.input)] };
  const out = projectModelInput(request, { catalog, developerInstructions: instructions });
  const text = out.input[0].content[0].text;
  assert.ok(text.startsWith(PRODUCT_IDENTITY));
  assert.deepEqual(catalog.ruleSections, ["identity", "data", "sql", "permissions", "workflow", "export_requirements", "intent", "geometry", "crs_default"]);
  assert.ok(text.includes("Use data_connection_connect"));
  assert.ok(!text.includes("For a 2D map,"));
  assert.ok(text.includes("Change memories only when the user explicitly asks."));
  // Neither skill is named as a whole word; both stay readable in the archive.
  assert.ok(!text.includes("- gdal-tools:") && !text.includes("- tools:"));
  assert.ok(text.includes("runtime_context_read(section:skills"));
  assert.deepEqual(catalog.context({ section: "skills" }).entries.map((e) => e.name), ["gdal-tools", "tools"]);
  assert.equal(catalog.context({ section: "rules", recordId: "rule_map" }).entries[0].text.startsWith("For a 2D map,"), true);
  const audit = modelInputAudit(request, out, catalog);
  assert.equal(audit.version, 2);
  assert.equal(audit.profile, "task");
  assert.deepEqual(audit.input.map((i) => i.role), ["developer", "user"]);
});

test("a skill stays when its name stands alone in the request, not inside a longer word", () => {
  const block = "<skills_instructions>\n- tiles: tile helpers (file: /s/tiles/SKILL.md)\n</skills_instructions>";
  for (const [input, kept] of [
    ["use tiles for this", true], ["use mytiles-pack", false], ["tiles_x please", false],
    // Any case; a later occurrence counts when an earlier one is inside a word; letters of any
    // script are word characters, punctuation is not.
    ["Use TILES", true], ["mytiles, then tiles", true], ["用tiles工具", false], ["(tiles)", true], ["tiles-", false],
  ]) {
    const catalog = new ModelToolCatalog(DECLARED, { input });
    assert.equal(catalog.projectSkills(block).includes("- tiles:"), kept, input);
  }
  const chat = new ModelToolCatalog(DECLARED, { input: "hi" });
  assert.equal(chat.projectSkills(`a ${block} b`), "a  b");
});

test("tool search ranks named tools first and enables the page", () => {
  const catalog = new ModelToolCatalog(DECLARED, { input: "x" });
  const answer = catalog.search({ query: "jobs start plan", names: ["cache_inventory"] });
  assert.equal(answer.tools[0].name, "cache_inventory");
  assert.ok(answer.newlyActivated.includes("cache_inventory") && answer.newlyActivated.includes("jobs_start"));
  assert.ok(!answer.tools.some((t) => t.name === "runtime_tools_search"));
  assert.ok(catalog.enabled.has("jobs_start"));
  assert.deepEqual(catalog.search({ query: "jobs start plan", names: ["cache_inventory"] }).newlyActivated, []);
  const exported = catalog.search({ query: "导出 gpkg" });
  assert.equal(exported.tools[0].name, "data_download_plan");
  assert.equal(exported.capabilityRoutes.length, 1);
  // The answer's members in their documented order, the route right after the new tools.
  const order = ["newlyActivated", "capabilityRoutes", "discoveryFingerprint", "tools", "total", "nextOffset", "groups", "scope", "exhausted",
    "discoveryOnly", "note", "permissionsUnchanged"];
  assert.deepEqual(Object.keys(exported), order);
  assert.deepEqual(Object.keys(answer), order.filter((k) => k !== "capabilityRoutes"));
});

test("context pages split large records within the budget", () => {
  const catalog = new ModelToolCatalog(DECLARED, { input: "x" });
  const id = catalog.archive({ type: "function_call_output", call_id: "a", output: "q".repeat(1000) });
  catalog.archive({ type: "function_call_output", call_id: "b", output: "small" });
  const first = catalog.context({ section: "history", recordId: id, maxChars: 300 });
  assert.equal(first.entries[0].text.length, 300);
  assert.equal(first.entries[0].complete, false);
  const second = catalog.context({ section: "history", recordId: id, maxChars: 24000, textOffset: first.entries[0].nextTextOffset });
  assert.equal(first.entries[0].text + second.entries[0].text, JSON.stringify(catalog.history.get(id)));
  assert.equal(second.entries[0].complete, true);
  assert.equal(catalog.context({ section: "history", query: "SMALL" }).total, 1);
});

test("key facts keep the listed keys and the first list entries, reduced when large", () => {
  const facts = historyFacts(JSON.stringify({ planId: "p", pixels: [1, 2], plan: { planHash: "h", tiles: [] }, jobs: Array.from({ length: 20 }, (_, i) => ({ jobId: `j${i}`, log: "x" })) }));
  assert.deepEqual(facts.plan, { planHash: "h" });
  assert.equal(facts.jobs.length, 16);
  assert.equal(facts.jobsOmitted, 4);
  assert.equal(facts.pixels, undefined);
  const large = historyFacts(JSON.stringify({ id: "a", name: "n".repeat(4000), tasks: Array.from({ length: 12 }, (_, i) => ({ taskId: `t${i}` })) }));
  assert.deepEqual([large.id, large.name, large.tasks.length, large.tasksOmitted, large.recordHasTechnicalFacts], ["a", undefined, 8, 4, true]);
  assert.equal(historyFacts("not json"), undefined);
});

test("imported history keeps pinned assistant texts and archives long tool messages", () => {
  const input = "继续";
  const messages = [
    { role: "user", content: "下载影像" },
    { role: "assistant", content: `plan ${"p".repeat(500)}` },
    { role: "user", content: "确认" },
    { role: "assistant", content: `old ${"o".repeat(500)}`, tool_calls: [{ id: "t1", function: { name: "jobs_get" } }] },
    { role: "tool", tool_call_id: "t1", content: JSON.stringify({ jobId: "j", pad: "x".repeat(800) }) },
    { role: "assistant", content: "short" },
    { role: "assistant", content: "last" },
  ];
  const text = `${HISTORY_PREFIX}\n${JSON.stringify(messages)}\n\n${input}`;
  const catalog = new ModelToolCatalog(DECLARED, { input, history: messages });
  const out = projectModelInput({ input: [user(text)] }, { catalog });
  const projected = JSON.parse(out.input[0].content[0].text.slice(HISTORY_PREFIX.length + 1, -(input.length + 2)));
  assert.equal(projected[1].content, messages[1].content);
  assert.ok(projected[3].content.startsWith("Earlier assistant text archived as ctx_"));
  assert.deepEqual(JSON.parse(projected[4].content).facts, { jobId: "j" });
  assert.equal(projected[6].content, "last");
});

test("a corrupt archive fails the catalog", () => {
  const dir = home();
  fs.writeFileSync(path.join(dir, "model-context-archive.json"), JSON.stringify({ version: 2, entries: [] }));
  assert.throws(() => new ModelToolCatalog(DECLARED, { input: "x" }, { home: dir }), /Unsupported model context archive/);
});

test("the archive appends what a request adds and keeps across turns only the records the thread still holds", () => {
  const dir = home();
  const file = path.join(dir, "model-context-archive.json");
  const long = (id) => [call(id, "jobs_get"), output(id, JSON.stringify({ jobId: id, pad: id.repeat(800) }))];
  const recent = Array.from({ length: 8 }, (_, i) => long(`r${i}`)).flat();
  const ids = (request) => JSON.stringify(request.input).match(/ctx_[0-9a-f]+/g) ?? [];
  const turn = new ModelToolCatalog(DECLARED, { input: "查看任务" }, { home: dir });
  const first = projectModelInput({ input: [user("查看任务"), ...long("a"), ...long("b"), ...recent] }, { catalog: turn });
  const before = fs.readFileSync(file, "utf8");
  const inode = fs.statSync(file).ino;
  // The next request of the turn holds one more old output: only that record is written.
  const second = projectModelInput({ input: [user("查看任务"), ...long("a"), ...long("b"), ...long("c"), ...recent] }, { catalog: turn });
  const after = fs.readFileSync(file, "utf8");
  assert.equal(fs.statSync(file).ino, inode);
  assert.ok(after.startsWith(before));
  assert.equal(after.slice(before.length).trim().split("\n").length, 1);
  const [a, b] = ids(first);
  const c = ids(second).find((id) => id !== a && id !== b);
  // A later turn whose thread no longer holds "a" keeps "b" and "c" and adds "d".
  const later = new ModelToolCatalog(DECLARED, { input: "继续查看" }, { home: dir });
  const third = projectModelInput({ input: [user("继续查看"), ...long("b"), ...long("c"), ...long("d"), ...recent] }, { catalog: later });
  const d = ids(third).find((id) => id !== b && id !== c);
  const reread = new ModelToolCatalog(DECLARED, { input: "x" }, { home: dir });
  assert.deepEqual(reread.entries("history").map((e) => e.recordId).sort(), [b, c, d].sort());
  assert.equal(JSON.parse(reread.context({ section: "history", recordId: d }).entries[0].item.output).jobId, "d");
  assert.ok(!fs.readFileSync(file, "utf8").includes(a));
});
