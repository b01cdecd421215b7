// What the execution policy learns from results and facts: reconciled submissions, confirmed
// answers, discovered contracts, registered resources and failed deliveries.
import assert from "node:assert/strict";
import fs from "node:fs";
import os from "node:os";
import path from "node:path";
import { test } from "node:test";

import { RuntimePolicy } from "../runtime-policy.mjs";

const TOOLS = ["jobs_start", "jobs_get", "jobs_list", "data_download_start", "data_download_get", "ask_user", "extensions_list", "data_input_read",
  "mcp_call", "artifacts_inspect", "runtime_task_report"];
const DECLARED = TOOLS.map((name) => ({ function: { name, parameters: { type: "object" } } }));
const SHA = "a".repeat(64);
const home = () => fs.mkdtempSync(path.join(os.tmpdir(), "tellan-learning-"));

function policyAt(dir, params = {}, clock = { now: 1_000_000 }) {
  const policy = new RuntimePolicy(dir, DECLARED, { now: () => clock.now, sleeper: async () => {} });
  policy.begin({ conversationId: "c1", runId: "r1", input: "download the plan", ...params }, { model: "m" });
  return policy;
}

// A policy whose host died while `tool` was being submitted: the call's outcome is unknown.
async function crashedDuring(tool, args) {
  const dir = home();
  const first = policyAt(dir);
  first.execute(tool, args, "call-1", () => new Promise(() => {}));
  await new Promise((resolve) => setImmediate(resolve));
  const second = new RuntimePolicy(dir, DECLARED, { sleeper: async () => {} });
  second.begin({ conversationId: "c1", runId: "r2", input: "again" });
  return second;
}

const counting = (answer) => {
  const fn = async () => (fn.calls += 1, typeof answer === "function" ? answer() : answer);
  fn.calls = 0;
  return fn;
};

test("a job read or the ledger showing a job for the plan settles a crashed jobs_start", async () => {
  for (const route of ["read", "facts"]) {
    const policy = await crashedDuring("jobs_start", { planId: "p1" });
    const submit = counting({ jobId: "other" });
    assert.equal((await policy.execute("jobs_start", { planId: "p1" }, "a", submit)).error, "OPERATION_RECONCILIATION_REQUIRED", route);
    if (route === "read") {
      await policy.execute("jobs_list", {}, "b", async () => ({ jobs: [{ jobId: "j9", planId: "p0", state: "queued" }, { jobId: "j1", planId: "p1", state: "downloading" }] }));
    } else {
      policy.setFacts({ imagery: { available: true, tasks: [{ jobId: "j1", planId: "p1", state: "downloading" }] } });
    }
    const again = await policy.execute("jobs_start", { planId: "p1" }, "c", submit);
    assert.deepEqual([again.jobId, again.planId, again.reconciled, again.reusedOperation], ["j1", "p1", true, true], route);
    assert.equal(submit.calls, 0, route);
  }
  // A job that has not started proves nothing.
  const policy = await crashedDuring("jobs_start", { planId: "p1" });
  await policy.execute("jobs_get", {}, "b", async () => ({ jobId: "j1", planId: "p1", state: "not_started" }));
  assert.equal((await policy.execute("jobs_start", { planId: "p1" }, "c", async () => ({}))).error, "OPERATION_RECONCILIATION_REQUIRED");
});

test("data tasks settle a crashed data_download_start by their state and plan hash", async () => {
  const cases = [
    [{ taskId: "t1", status: "pending", planHash: "h1" }, "not-submitted"],
    [{ taskId: "t1", status: "downloading", planHash: "h1" }, "succeeded"],
    [{ taskId: "t1", status: "downloading", planHash: "h2" }, "unknown"],
    [{ taskId: "t2", status: "completed", planHash: "h1" }, "unknown"],
  ];
  for (const [task, state] of cases) {
    const policy = await crashedDuring("data_download_start", { taskId: "t1", planHash: "h1" });
    policy.setFacts({ imagery: { available: true, tasks: [], data: { available: true, tasks: [task] } } });
    const ops = Object.values(policy.view().operations);
    assert.deepEqual(ops.map((op) => op.state), [state], JSON.stringify(task));
  }
  // A data read settles it too; a never-submitted start is dispatched again.
  const policy = await crashedDuring("data_download_start", { taskId: "t1", planHash: "h1" });
  await policy.execute("data_download_get", { taskId: "t1" }, "g", async () => ({ taskId: "t1", status: "pending", planHash: "h1" }));
  const submit = counting({ taskId: "t1", status: "queued" });
  assert.equal((await policy.execute("data_download_start", { taskId: "t1", planHash: "h1" }, "s", submit)).status, "queued");
  assert.equal(submit.calls, 1);
});

test("confirmed answers are reused for the same questions of the same goal only", async () => {
  const policy = policyAt(home());
  const question = { id: "crs", question: "Which CRS?", options: [{ label: "EPSG:4326", description: "" }, { label: "EPSG:3857", description: "" }] };
  const ask = counting({ answers: [{ id: "crs", answer: "EPSG:4326" }], answeredBy: "user" });
  await policy.execute("ask_user", { questions: [question] }, "q1", ask);
  const requirement = policy.view().requirements["question:crs"];
  assert.deepEqual([requirement.value, requirement.source, requirement.confirmed], [{ answer: "EPSG:4326" }, "native-user-answer", true]);
  const reused = await policy.execute("ask_user", { questions: [question] }, "q2", ask);
  assert.deepEqual(reused, { answers: [{ id: "crs", answer: "EPSG:4326" }], answeredBy: "user", reusedPreviousAnswer: true });
  assert.equal(ask.calls, 1);
  // Another wording is another question; a changed answer moves the revision.
  await policy.execute("ask_user", { questions: [{ ...question, question: "Which output CRS?" }] }, "q3",
    async () => ({ answers: [{ id: "crs", answer: "EPSG:3857" }] }));
  const revision = policy.view().revision;
  assert.equal(policy.view().requirements["question:crs"].value.answer, "EPSG:3857");
  assert.equal(revision > requirement.revision, true);
  // A new goal does not inherit the answers.
  policy.updateGoal({ expectedRevision: revision, action: "start", objective: "new work" });
  await policy.execute("ask_user", { questions: [{ ...question, question: "Which output CRS?" }] }, "q4", ask);
  assert.equal(ask.calls, 2);
});

test("discovered connector contracts are learnt and forgotten when the connections change", async () => {
  const policy = policyAt(home());
  const schema = { type: "object", properties: { q: { type: "string" } } };
  await policy.execute("extensions_list", { query: "weather" }, "e", async () => ({
    connectors: [{ connectorId: "weather-mcp", tools: [{ name: "forecast", inputSchema: schema, annotations: { readOnlyHint: true } }, "bare-name"] }],
  }));
  const view = policy.view();
  assert.deepEqual(view.discovered["weather-mcp/forecast"], { connectorId: "weather-mcp", toolName: "forecast", inputSchema: schema, annotations: { readOnlyHint: true } });
  assert.match(view.discoveryRevision, /^[0-9a-f]{64}$/);
  policy.setFacts({ connectionsRevision: "r1" });
  assert.deepEqual([policy.view().discovered, policy.view().discoveryRevision], [{}, null]);
});

const delivered = (id, state = "completed") => ({
  jobId: id, state: "queued",
  backgroundResult: { jobId: id, state, verified: state === "completed", artifact: { assets: [{ bytes: 10, sha256: SHA }] } },
});

test("the checkpoint message shows the goal's resources and the run's registration", async () => {
  const policy = policyAt(home());
  const message = () => policy.compactView();
  assert.deepEqual([message().resources, message().completionRegistration],
    [[], { automatic: true, scope: "submitted-native-resources", complete: false, ids: [] }]);
  await policy.execute("jobs_start", { planId: "p1" }, "s1", async () => delivered("j1"));
  await policy.execute("jobs_start", { planId: "p2" }, "s2", async () => ({ jobId: "j2", state: "queued" }));
  const view = message();
  assert.deepEqual(view.resources.map(({ id, kind, state, verified }) => [id, kind, state, verified]),
    [["j1", "imagery", "completed", true], ["j2", "imagery", "queued", false]]);
  assert.match(view.resources[0].evidenceId, /^[0-9a-f]{16}$/);
  assert.equal(view.resources[1].evidenceId, null);
  assert.deepEqual(view.completionRegistration, { automatic: true, scope: "submitted-native-resources", complete: false, ids: ["j1", "j2"] });
  // The model reads the same members from its request, in this order.
  const text = policy.context({ input: [] }).input.at(-1).content[0].text.split("\n")[1];
  assert.deepEqual(Object.keys(JSON.parse(text)), ["version", "revision", "goal", "requirements", "unresolved", "workflow", "failures",
    "resources", "completionRegistration", "evidence", "blockers", "detailsTool"]);
  // Another goal's resources leave the message; only this run's count for its registration.
  const next = policyAt(home());
  await next.execute("jobs_start", { planId: "p1" }, "s1", async () => delivered("j1"));
  assert.deepEqual(next.compactView().completionRegistration.complete, true);
  next.updateGoal({ expectedRevision: next.view().revision, action: "start", objective: "something else" });
  assert.deepEqual(next.compactView().resources, []);
});

test("a verified submission registers its resource, completes the goal on its evidence and the run's registration", async () => {
  const policy = policyAt(home());
  const started = await policy.execute("jobs_start", { planId: "p1" }, "s", async () => delivered("j1"));
  assert.equal(started.executionBlocker, undefined);
  const view = policy.view();
  assert.deepEqual(view.nativeResources.j1.kind, "imagery");
  assert.deepEqual([view.nativeResources.j1.state, view.nativeResources.j1.verified], ["completed", true]);
  assert.deepEqual(view.run.resourceIds, ["j1"]);
  assert.deepEqual(view.goal.nativeDeliverables, ["j1"]);
  const evidence = Object.values(view.evidence).find((e) => e.verified);
  assert.ok(evidence.resourceIds.includes("j1"));
  policy.updateGoal({ expectedRevision: view.revision, action: "amend", deliverables: ["j1"] });
  const done = policy.updateGoal({ expectedRevision: view.revision + 1, action: "complete", evidenceIds: [evidence.id] });
  assert.equal(done.goal.state, "complete");
  policy.finish("completed");
  assert.deepEqual(policy.view().run.completionRegistration, { scope: "submitted-native-resources", resourceIds: ["j1"], complete: true });
  // An inspection registers nothing that was not submitted for the goal.
  const other = policyAt(home());
  await other.execute("artifacts_inspect", { jobId: "jx" }, "i", async () => ({ jobId: "jx", quality: { status: "complete", missingTiles: 0 } }));
  assert.deepEqual(other.view().nativeResources, {});
});

test("a submission whose background result failed or is partial is a reportable blocker", async () => {
  for (const [state, code] of [["failed", "TASK_EXECUTION_FAILED"], ["partial", "PARTIAL_DELIVERY"]]) {
    const policy = policyAt(home());
    const result = await policy.execute("jobs_start", { planId: "p1" }, "s", async () => delivered("j1", state));
    assert.equal(result.executionBlocker.code, code, state);
    assert.equal(policy.view().nativeResources.j1.verified, false);
    const report = await policy.execute("runtime_task_report", { blockerIds: [result.executionBlocker.id] }, "r", async () => ({}));
    assert.equal(report.reported, true, state);
  }
  const recorded = policyAt(home());
  const failed = delivered("j2", "failed");
  failed.backgroundResult.errorCode = "DISK_INSUFFICIENT";
  assert.equal((await recorded.execute("jobs_start", { planId: "p2" }, "s", async () => failed)).executionBlocker.code, "DISK_INSUFFICIENT");
});

test("a report is uncertain unless both the imagery and the data facts could be read", async () => {
  const cases = [
    [{ available: true, tasks: [], data: { available: true, tasks: [] } }, false],
    [{ available: true, tasks: [], data: { available: false } }, true],
    [{ available: false }, true],
    [undefined, true],
  ];
  for (const [imagery, uncertain] of cases) {
    const policy = policyAt(home());
    if (imagery) policy.setFacts({ imagery });
    const denied = await policy.execute("data_input_read", { path: "a.csv" }, "a", async () => ({ error: "PERMISSION_DENIED" }));
    const report = await policy.execute("runtime_task_report", { blockerIds: [denied.executionBlocker.id] }, "r", async () => ({}));
    assert.equal(report.reported, true, JSON.stringify(imagery));
    assert.equal(report.feedback.status === "unknown", uncertain, JSON.stringify(imagery));
  }
});

test("a completed imagery task the goal delivers becomes verified ledger evidence", () => {
  const policy = policyAt(home());
  const revision = policy.view().revision;
  policy.updateGoal({ expectedRevision: revision, action: "amend", deliverables: ["j5"] });
  policy.setFacts({ imagery: { available: true, tasks: [{ jobId: "j5", planId: "p5", state: "completed" }, { jobId: "j6", planId: "p6", state: "completed" }] } });
  const evidence = Object.values(policy.view().evidence).filter((e) => e.source === "native-ledger");
  assert.deepEqual(evidence.map((e) => [e.resourceIds, e.verified]), [[["j5"], true]]);
});

test("a changed export CRS moves the revision mid-run; the run's own CRS does not", async () => {
  const policy = policyAt(home(), { outputCrs: "EPSG:4326" });
  assert.equal(policy.view().requirements["conversation.outputCrs"].value, "EPSG:4326");
  policy.bindCall("c1");
  policy.setFacts({ outputCrs: "EPSG:4326" });
  assert.equal((await policy.execute("jobs_get", { jobId: "j" }, "c1", async () => ({ jobId: "j" }))).jobId, "j");
  policy.bindCall("c2");
  policy.setFacts({ outputCrs: "EPSG:3857" });
  assert.equal((await policy.execute("jobs_get", { jobId: "j" }, "c2", async () => ({}))).error, "TASK_REVISION_CHANGED");
  policy.setFacts({ outputCrs: null });
  assert.equal(policy.view().requirements["conversation.outputCrs"], undefined);
});

test("a failure condition binds the whole arguments: a request-like argument makes another call", async () => {
  const clock = { now: 1_000_000 };
  const policy = policyAt(home(), {}, clock);
  const read = counting({ error: "NETWORK_TIMEOUT", retryAfterMs: 20000 });
  await policy.execute("data_input_read", { path: "a.shp", requestId: "1" }, "r1", read);
  assert.equal(read.calls, 1);
  const same = await policy.execute("data_input_read", { path: "a.shp", requestId: "1" }, "r2", read);
  assert.equal(same.error, "RECOVERY_CONDITION_UNCHANGED");
  const other = counting({ rows: 3 });
  assert.equal((await policy.execute("data_input_read", { path: "a.shp", requestId: "2" }, "r3", other)).rows, 3);
  assert.equal(other.calls, 1);
});

test("native connector tools called through mcp_call learn as the tool itself", async () => {
  const policy = await crashedDuring("data_download_start", { taskId: "t1", planHash: "h1" });
  await policy.execute("mcp_call", { connectorId: "builtin-data-downloads", toolName: "data_download_get", arguments: { taskId: "t1" } }, "m",
    async () => ({ connectorId: "builtin-data-downloads", toolName: "data_download_get", result: { taskId: "t1", status: "completed", planHash: "h1" } }));
  assert.deepEqual(Object.values(policy.view().operations).filter((op) => op.tool === "data_download_start").map((op) => op.state), ["succeeded"]);
});

test("a repeated context page or tool page is no progress and the third signals once", async () => {
  const signals = [];
  const declared = [...DECLARED, { function: { name: "runtime_context_read", parameters: { type: "object" } } },
    { function: { name: "runtime_tools_search", parameters: { type: "object" } } }];
  const policy = new RuntimePolicy(home(), declared, { onSignal: (s) => signals.push(s), sleeper: async () => {} });
  policy.begin({ conversationId: "c1", runId: "r1", input: "x" });
  const page = { section: "history", entries: [], retrievalFingerprint: "f1", reusedContext: true };
  const first = await policy.execute("runtime_context_read", { section: "history" }, "a", async () => ({ ...page, reusedContext: false }));
  assert.equal(first.next, undefined);
  for (const id of ["b", "c", "d"]) {
    const again = await policy.execute("runtime_context_read", { section: "history" }, id, async () => page);
    assert.ok(again.next.startsWith("These records were already delivered"));
    assert.deepEqual(again.knownBlockers, []);
  }
  assert.deepEqual(signals.map((s) => [s.reason, s.tool]), [["repeat", "runtime_context_read"]]);
  const tools = { discoveryFingerprint: "t1", newlyActivated: ["jobs_get"], tools: [] };
  assert.equal((await policy.execute("runtime_tools_search", { query: "jobs" }, "e", async () => tools)).reusedDiscovery, undefined);
  const seen = await policy.execute("runtime_tools_search", { query: "jobs" }, "f", async () => ({ ...tools, newlyActivated: [] }));
  assert.equal(seen.reusedDiscovery, true);
});

test("schemas and questions hash whole: a property named like a time key is part of the contract", async () => {
  const dir = home();
  const withField = (name) => [...DECLARED, { function: { name: "plans_get", parameters: { type: "object", properties: { [name]: { type: "string" } } } } }];
  const first = new RuntimePolicy(dir, withField("createdAt"), { sleeper: async () => {} });
  first.begin({ conversationId: "c1", runId: "r1", input: "x" });
  await first.execute("extensions_list", {}, "e", async () => ({ connectors: [{ connectorId: "m", tools: [{ name: "t", inputSchema: { type: "object" } }] }] }));
  assert.equal(Object.keys(first.view().discovered).length, 1);
  const second = new RuntimePolicy(dir, withField("updatedAt"), { sleeper: async () => {} });
  second.begin({ conversationId: "c1", runId: "r2", input: "x" });
  assert.deepEqual(second.view().discovered, {});
  // A question that differs only in such a field is asked again.
  const ask = counting({ answers: [{ id: "q", answer: "a" }] });
  await second.execute("ask_user", { questions: [{ id: "q", question: "?", requestId: "1" }] }, "a1", ask);
  await second.execute("ask_user", { questions: [{ id: "q", question: "?", requestId: "2" }] }, "a2", ask);
  assert.equal(ask.calls, 2);
});

test("a discovery answered within 90 s for the same state is answered again from the memo", async () => {
  const clock = { now: 1_000_000 };
  const policy = policyAt(home(), {}, clock);
  const list = counting(() => ({ connectors: [{ connectorId: "m", tools: [] }] }));
  await policy.execute("extensions_list", { query: "weather" }, "a", list);
  clock.now += 90_000;
  const memo = await policy.execute("extensions_list", { query: "weather" }, "b", list);
  assert.deepEqual([memo.reusedDiscovery, list.calls], [true, 1]);
  // Other arguments, a later time or changed connections ask again.
  await policy.execute("extensions_list", { query: "rain" }, "c", list);
  clock.now += 1;
  await policy.execute("extensions_list", { query: "weather" }, "d", list);
  policy.setFacts({ connectionsRevision: "r2" });
  await policy.execute("extensions_list", { query: "weather" }, "e", list);
  assert.equal(list.calls, 4);
});

test("failure conditions follow what the failure needs: free disk, the source's readiness, the plan's tasks", async () => {
  const cases = [
    {
      name: "disk",
      tool: "data_download_start", args: { taskId: "t1", planHash: "h" },
      failure: { error: "DISK_INSUFFICIENT", partition: { requiredFreeDiskBytes: 1000 } },
      before: { storageCapacity: { identity: "w", availableBytes: 500 } },
      other: null,
      after: { storageCapacity: { identity: "w", availableBytes: 5000 } },
    },
    {
      name: "credential",
      tool: "jobs_start", args: { planId: "p1" },
      failure: { error: "SOURCE_CREDENTIAL_REQUIRED" },
      before: { sourceReadiness: { available: true, plans: { p1: ["s1"], p2: ["s2"] }, sources: { s1: { ready: false }, s2: { ready: true } } } },
      other: { planId: "p2" },
      after: { sourceReadiness: { available: true, plans: { p1: ["s1"], p2: ["s2"] }, sources: { s1: { ready: true }, s2: { ready: true } } } },
    },
    {
      name: "permission",
      tool: "jobs_start", args: { planId: "p1" },
      failure: { error: "APPROVAL_REQUIRED" },
      before: { imagery: { available: true, tasks: [{ jobId: null, planId: "p1", state: "not_started" }] } },
      other: { planId: "p2" },
      after: { imagery: { available: true, tasks: [{ jobId: null, planId: "p1", state: "approved" }] } },
    },
  ];
  for (const { name, tool, args, failure, before, other, after } of cases) {
    const policy = policyAt(home());
    policy.setFacts(before);
    await policy.execute(tool, args, "a", async () => failure);
    const refused = await policy.execute(tool, args, "b", async () => ({ ok: true }));
    assert.equal(refused.error, "RECOVERY_CONDITION_UNCHANGED", name);
    if (other) assert.equal((await policy.execute(tool, other, "c", async () => ({ ok: true }))).ok, true, name);
    policy.setFacts(after);
    assert.equal((await policy.execute(tool, args, "d", async () => ({ ok: true }))).ok, true, name);
  }
});

test("a planning conflict whose question the planner saved for the human ends the reply with the report", async () => {
  const declared = [...DECLARED, { function: { name: "plan_imagery", parameters: { type: "object" } } }];
  const policy = new RuntimePolicy(home(), declared, { sleeper: async () => {} });
  policy.begin({ conversationId: "c1", runId: "r1", input: "Use English. Plan it" });
  const conflict = { conditionFingerprint: "b".repeat(64), source: "resolved-native-planning", questionSaved: true };
  const result = await policy.execute("plan_imagery", { sourceId: "s" }, "p", async () => ({ error: { code: "OUTPUT_CRS_FORMAT_CONFLICT", planningConflict: conflict } }));
  assert.equal(result.executionBlocker.code, "OUTPUT_CRS_FORMAT_CONFLICT");
  assert.equal(policy.view().run.blockers[0].effectiveKey, "b".repeat(64));
  assert.notEqual(policy.reportText(), null);
  assert.equal((await policy.execute("plan_imagery", { sourceId: "t" }, "q", async () => ({}))).error, "TASK_REPORTED_BLOCKED");
  // Without the saved question the model may still ask the user itself.
  const open = new RuntimePolicy(home(), declared, { sleeper: async () => {} });
  open.begin({ conversationId: "c1", runId: "r1", input: "plan" });
  await open.execute("plan_imagery", { sourceId: "s" }, "p", async () => ({ error: { code: "OUTPUT_CRS_FORMAT_CONFLICT", planningConflict: { ...conflict, questionSaved: false } } }));
  assert.equal(open.reportText(), null);
});

test("a connector's tool is called only under its discovered contract", async () => {
  const policy = policyAt(home());
  const call = (toolName, args) => policy.execute("mcp_call", { connectorId: "weather-mcp", toolName, arguments: args }, `c-${toolName}`,
    counting({ content: [{ type: "text", text: "ok" }] }));
  assert.equal((await call("forecast", { q: "Beijing" })).error, "TOOL_DISCOVERY_REQUIRED");
  await policy.execute("extensions_list", { query: "weather" }, "e", async () => ({
    connectors: [{ connectorId: "weather-mcp", tools: [
      { name: "forecast", inputSchema: { type: "object", properties: { q: { type: "string" } }, required: ["q"] } },
      { name: "radar", inputSchema: { type: "object", propertyNames: { pattern: "^[a-z]+$" } } },
    ] }],
  }));
  const cases = [
    ["forecast", { q: "Beijing" }, undefined],
    ["forecast", { q: 3 }, "TOOL_ARGUMENT_INVALID"],
    ["forecast", {}, "TOOL_ARGUMENT_INVALID"],
    ["radar", {}, "TOOL_SCHEMA_UNSUPPORTED"],
    ["alerts", {}, "TOOL_DISCOVERY_REQUIRED"],
  ];
  for (const [tool, args, code] of cases) assert.equal((await call(tool, args)).error, code, `${tool} ${JSON.stringify(args)}`);
  // The program's own connectors are their tools, with no discovery of their own.
  const native = await policy.execute("mcp_call", { connectorId: "builtin-data-downloads", toolName: "data_download_get", arguments: { taskId: "t9" } },
    "n", async () => ({ connectorId: "builtin-data-downloads", toolName: "data_download_get", result: { taskId: "t9", status: "queued" } }));
  assert.equal(native.error, undefined);
});

test("a program connector's tool called through mcp_call is gated as that tool", async () => {
  const via = (toolName, args) => ({ connectorId: "builtin-data-downloads", toolName, arguments: args });
  const answer = (toolName, result) => ({ connectorId: "builtin-data-downloads", toolName, result });
  // [inner tool, its arguments, dispatches of two identical calls, the second answer reused]
  const cases = [
    ["data_download_get", { taskId: "t1" }, 2, false],
    ["data_download_start", { planId: "p1" }, 1, true],
    // A plan is made again each time, through the connector too.
    ["data_download_plan", { kind: "boundary", name: "b" }, 2, false],
  ];
  for (const [toolName, args, dispatched, reused] of cases) {
    const policy = policyAt(home());
    const run = counting(() => answer(toolName, { taskId: "t1", status: "queued", n: run.calls }));
    await policy.execute("mcp_call", via(toolName, args), "a", run);
    const second = await policy.execute("mcp_call", via(toolName, args), "b", run);
    assert.equal(run.calls, dispatched, toolName);
    assert.equal(second.reusedOperation === true, reused, toolName);
  }
  // A transient failure of the read is retried as the read's own would be, and a lasting
  // failure holds on the read's own scope and resource.
  const policy = policyAt(home());
  const flaky = counting(() => (flaky.calls < 3 ? answer("data_download_get", { error: "NETWORK_TIMEOUT" }) : answer("data_download_get", { taskId: "t2" })));
  assert.equal((await policy.execute("mcp_call", via("data_download_get", { taskId: "t2" }), "c", flaky)).error, undefined);
  assert.equal(flaky.calls, 3);
  const denied = await policy.execute("mcp_call", via("data_download_get", { taskId: "t3" }), "d",
    async () => answer("data_download_get", { error: "PERMISSION_DENIED" }));
  assert.equal(denied.executionBlocker.code, "PERMISSION_DENIED");
  assert.deepEqual(policy.view().run.blockers[0].descriptor,
    { effect: "read", purpose: "data_download_get", resource: "t3", conditionScope: "data_download_get" });
});

test("an extension listing about boundaries, vectors or exports names the native export tools and route", async () => {
  const declared = [...DECLARED, ...["boundaries_list", "data_download_plan"].map((name) => ({ function: { name, parameters: { type: "object", properties: { n: { const: name } } } } }))];
  const cases = [["导出行政区", true], ["GeoJSON layers", true], ["weather", false], [undefined, false]];
  for (const [query, routed] of cases) {
    const policy = new RuntimePolicy(home(), declared, { sleeper: async () => {} });
    policy.begin({ conversationId: "c1", runId: "r1", input: "export" }, { model: "m" });
    const listing = await policy.execute("extensions_list", query === undefined ? {} : { query }, "e", async () => ({ connectors: [] }));
    if (!routed) {
      assert.deepEqual([listing.nativeCapabilities, listing.nativeExportRoute], [undefined, undefined], String(query));
      continue;
    }
    // Only the declared ones, in their order, with their parameters.
    assert.deepEqual(listing.nativeCapabilities, [
      { name: "boundaries_list", parameters: { type: "object", properties: { n: { const: "boundaries_list" } } } },
      { name: "data_download_plan", parameters: { type: "object", properties: { n: { const: "data_download_plan" } } } },
      { name: "data_download_start", parameters: { type: "object" } },
    ], query);
    assert.equal(listing.nativeExportRoute.tool, "data_download_plan");
    assert.deepEqual(listing.nativeExportRoute.arguments, { kind: "boundary", outputFormats: ["gpkg"], dissolve: true });
  }
});

test("planning waits while the program cannot read the confirmed planning conditions", async () => {
  const declared = [...DECLARED, { function: { name: "plan_imagery", parameters: { type: "object" } } }];
  const policy = new RuntimePolicy(home(), declared, { sleeper: async () => {} });
  policy.begin({ conversationId: "c1", runId: "r1", input: "plan it" }, { model: "m" });
  const plan = counting({ planId: "p1" });
  policy.setFacts({ planningOutput: { available: false } });
  const refused = await policy.execute("plan_imagery", { sourceId: "s" }, "a", plan);
  assert.deepEqual([refused.error, plan.calls], ["PLANNING_STATE_UNAVAILABLE", 0]);
  // Through the data connector too; other tools go on.
  const viaConnector = await policy.execute("mcp_call", { connectorId: "builtin-data-downloads", toolName: "data_download_plan", arguments: {} }, "b", plan);
  assert.equal(viaConnector.error, "PLANNING_STATE_UNAVAILABLE");
  assert.equal((await policy.execute("jobs_list", {}, "c", async () => ({ jobs: [] }))).error, undefined);
  policy.setFacts({ planningOutput: { available: true, revision: null, conditions: null } });
  assert.equal((await policy.execute("plan_imagery", { sourceId: "s" }, "d", plan)).planId, "p1");
  assert.equal(plan.calls, 1);
});

test("a discovered tool's annotations decide whether its answer is reused", async () => {
  const policy = policyAt(home());
  const tools = [["look", { readOnlyHint: true }], ["put", { idempotentHint: true }], ["draw", null]];
  await policy.execute("extensions_list", { query: "map" }, "e", async () => ({
    connectors: [{ connectorId: "map-mcp", tools: tools.map(([name, annotations]) => ({ name, inputSchema: { type: "object" }, annotations })) }],
  }));
  // A read is asked again, an idempotent effect answered from its stored result, an opaque
  // one carried out each time.
  const cases = [["look", 2], ["put", 1], ["draw", 2]];
  for (const [name, calls] of cases) {
    const server = counting({ content: [{ type: "text", text: name }] });
    for (const id of ["1", "2"]) await policy.execute("mcp_call", { connectorId: "map-mcp", toolName: name, arguments: {} }, `${name}-${id}`, server);
    assert.equal(server.calls, calls, name);
  }
  // Only the effects are kept as operations.
  assert.equal(Object.values(policy.view().operations).filter((op) => op.tool === "mcp_call").length, 2);
});
