// The execution policy under Node's test runner: the gate's edge cases over real checkpoint files.
import assert from "node:assert/strict";
import fs from "node:fs";
import os from "node:os";
import path from "node:path";
import { test } from "node:test";

import { RuntimePolicy, argumentsHash, failureOf, hash, operationKey, unsupportedKeywords, validate } from "../runtime-policy.mjs";
import { ERROR_CLASSES, completionEvidence, errorClass } from "../runtime-policy-tellan.mjs";
import { undeclaredPart } from "./declared-lines.mjs";

const DECLARED = [
  { function: { name: "jobs_start", parameters: { type: "object", properties: { planId: { type: "string" } }, required: ["planId"] } } },
  { function: { name: "jobs_get", parameters: { type: "object", properties: { jobId: { type: "string" } } } } },
  { function: { name: "plans_get", parameters: { type: "object", properties: { planId: { type: "string" }, requestId: { type: "string" } } } } },
  { function: { name: "sources_list", parameters: { type: "object" } } },
  { function: { name: "odd_tool", parameters: { type: "object", propertyNames: { pattern: "^a" } } } },
  { function: { name: "schedules_create", parameters: { type: "object" } } },
  { function: { name: "ask_user", parameters: { type: "object" } } },
];

function home() {
  return fs.mkdtempSync(path.join(os.tmpdir(), "tellan-policy-"));
}

function policyAt(dir, clock = { now: 1_000_000 }) {
  const waits = [];
  const policy = new RuntimePolicy(dir, DECLARED, { now: () => clock.now, sleeper: async (ms) => waits.push(ms) });
  policy.waits = waits;
  policy.begin({ conversationId: "c1", runId: "r1", input: "download the plan" }, { model: "m" });
  return policy;
}

test("hashes drop time and request keys outside a tool's arguments only", () => {
  assert.equal(hash({ a: 1, createdAt: 5, nested: { callId: "x", b: [1, { readAt: 2 }] } }), hash({ nested: { b: [1, {}] }, a: 1 }));
  assert.equal(hash({ v: undefined }), hash({ v: null }));
  // Two calls whose arguments differ only in such a key are two operations.
  assert.notEqual(argumentsHash({ planId: "p", requestId: "1" }), argumentsHash({ planId: "p", requestId: "2" }));
  assert.notEqual(operationKey("g", 1, "plans_get", { requestId: "1" }), operationKey("g", 1, "plans_get", { requestId: "2" }));
  assert.equal(operationKey("g", 1, "t", { b: 1, a: 2 }), operationKey("g", 1, "t", { a: 2, b: 1 }));
});

test("two side effects differing only in a request-like argument are both dispatched", async () => {
  const policy = policyAt(home());
  const sent = [];
  const dispatch = async (args) => (sent.push(args), { ok: true, n: sent.length });
  await policy.execute("schedules_create", { requestId: "1" }, "c1", dispatch);
  await policy.execute("schedules_create", { requestId: "2" }, "c2", dispatch);
  const again = await policy.execute("schedules_create", { requestId: "1" }, "c3", dispatch);
  assert.equal(sent.length, 2);
  assert.equal(again.reusedOperation, true);
  assert.equal(again.n, 1);
});

test("reads reach the disk together once their wait is over, a side effect at once after them; a restart knows them", async () => {
  const dir = home();
  const policy = new RuntimePolicy(dir, DECLARED, { now: () => 1_000_000, queuedWriteMs: 20 });
  policy.begin({ conversationId: "c1", runId: "r1", input: "download the plan" }, { model: "m" });
  const file = path.join(dir, "execution-checkpoint.json");
  const onDisk = () => JSON.parse(fs.readFileSync(file, "utf8"));
  const decisions = () => fs.readFileSync(path.join(dir, "execution-decisions.jsonl"), "utf8").trim().split("\n").map((line) => JSON.parse(line));
  const results = await Promise.all(["p1", "p2", "p3"].map((planId, i) =>
    policy.execute("plans_get", { planId }, `call-${i}`, async () => ({ plan: { id: planId } }))));
  assert.deepEqual(results.map((r) => r.plan.id), ["p1", "p2", "p3"]);
  // Answered, not yet written: the run's start is all the disk has.
  assert.equal(onDisk().metrics.executed, 0);
  assert.deepEqual(decisions().map((d) => d.kind), ["run-start"]);
  await new Promise((resolve) => setTimeout(resolve, 60));
  assert.equal(onDisk().metrics.executed, 3);
  assert.equal(onDisk().lastDecision.kind, "result");
  assert.deepEqual(decisions().map((d) => d.kind), ["run-start", "dispatch", "dispatch", "dispatch", "result", "result", "result"]);
  const restarted = new RuntimePolicy(dir, DECLARED);
  assert.equal(Object.keys(restarted.view().evidence).length, 3);
  // A side effect's dispatch is on disk before it is sent, with the reads queued before it.
  await policy.execute("plans_get", { planId: "p4" }, "call-4", async () => ({ plan: { id: "p4" } }));
  await policy.execute("jobs_start", { planId: "p1" }, "call-5", async () => {
    assert.deepEqual(Object.values(onDisk().operations).map((op) => [op.tool, op.state]), [["jobs_start", "pending"]]);
    assert.equal(onDisk().metrics.executed, 4);
    assert.deepEqual(decisions().slice(-3).map((d) => [d.kind, d.tool]), [["dispatch", "plans_get"], ["result", "plans_get"], ["dispatch", "jobs_start"]]);
    return { jobId: "j1" };
  });
  // What is queued goes at once when asked.
  await policy.execute("plans_get", { planId: "p5" }, "call-6", async () => ({ plan: { id: "p5" } }));
  policy.flush();
  assert.equal(onDisk().metrics.executed, 6);
  assert.equal(decisions().at(-1).kind, "result");
  // A run's end writes what its reads queued: nothing lands after it.
  await policy.execute("plans_get", { planId: "p6" }, "call-7", async () => ({ plan: { id: "p6" } }));
  policy.finish("completed");
  const ended = [fs.readFileSync(file, "utf8"), decisions()];
  assert.equal(onDisk().metrics.executed, 7);
  assert.equal(decisions().at(-1).kind, "run-finish");
  await new Promise((resolve) => setTimeout(resolve, 60));
  assert.deepEqual([fs.readFileSync(file, "utf8"), decisions()], ended);
});

test("a crash during jobs_start blocks the same call until reconciled", async () => {
  const dir = home();
  const first = policyAt(dir);
  let release;
  const hanging = first.execute("jobs_start", { planId: "p1" }, "call-1", () => new Promise((r) => (release = r)));
  // The process dies with the submission pending; a new host loads the checkpoint.
  const second = new RuntimePolicy(dir, DECLARED);
  second.begin({ conversationId: "c1", runId: "r2", input: "again" });
  const stored = Object.values(second.view().operations);
  assert.deepEqual(stored.map((op) => [op.tool, op.state, op.recovery]), [["jobs_start", "unknown", "reconcile"]]);
  let dispatched = 0;
  const refused = await second.execute("jobs_start", { planId: "p1" }, "call-2", async () => (dispatched++, {}));
  assert.equal(refused.error, "OPERATION_RECONCILIATION_REQUIRED");
  assert.equal(refused.runtimePolicy, true);
  assert.equal(dispatched, 0);
  // Another plan is another operation.
  assert.equal((await second.execute("jobs_start", { planId: "p2" }, "call-3", async () => ({ jobId: "j2" }))).jobId, "j2");
  release({ jobId: "j1" });
  await hanging;
});

test("the gate refuses cancelled runs, stale calls, unknown tools, unsupported schemas and bad arguments", async () => {
  const policy = policyAt(home());
  let dispatched = 0;
  const dispatch = async () => (dispatched++, { ok: true });
  policy.bindCall("before-steer");
  policy.steer("use the other plan");
  const cases = [
    ["jobs_start", { planId: "p" }, "before-steer", "TASK_REVISION_CHANGED"],
    ["no_such_tool", {}, "c", "TOOL_NOT_ALLOWED"],
    ["odd_tool", {}, "c", "TOOL_SCHEMA_UNSUPPORTED"],
    ["jobs_start", {}, "c", "TOOL_ARGUMENT_INVALID"],
    ["jobs_start", { planId: 7 }, "c", "TOOL_ARGUMENT_INVALID"],
  ];
  for (const [tool, args, callId, code] of cases) {
    const answer = await policy.execute(tool, args, callId, dispatch);
    assert.equal(answer.error, code, `${tool} ${JSON.stringify(args)}`);
  }
  assert.deepEqual((await policy.execute("jobs_start", { planId: 7 }, "c", dispatch)).constraints, ["$.planId: expected string"]);
  assert.deepEqual((await policy.execute("odd_tool", {}, "c", dispatch)).constraints, ["$.propertyNames"]);
  policy.finish("completed");
  assert.equal((await policy.execute("sources_list", {}, "c", dispatch)).error, "EXECUTION_CANCELLED");
  assert.equal(dispatched, 0);
});

test("a transient read is retried with backoff; a long retry-after is not waited and blocks for the cooldown", async () => {
  const clock = { now: 1_000_000 };
  const policy = policyAt(home(), clock);
  let calls = 0;
  const flaky = async () => (++calls < 3 ? { error: "NETWORK_TIMEOUT" } : { sources: [] });
  assert.deepEqual(await policy.execute("sources_list", {}, "a", flaky), { sources: [] });
  assert.deepEqual(policy.waits, [150, 300]);

  calls = 0;
  const slow = async () => (calls++, { error: "RATE_LIMITED", retryAfterMs: 20000 });
  const failed = await policy.execute("plans_get", { planId: "p" }, "b", slow);
  assert.equal(failed.error, "RATE_LIMITED");
  assert.equal(failed.blocker.category, "transient");
  assert.equal(calls, 1);
  const blocked = await policy.execute("plans_get", { planId: "p" }, "c", slow);
  assert.equal(blocked.error, "RECOVERY_CONDITION_UNCHANGED");
  assert.equal(calls, 1);
  clock.now += 30_001;
  await policy.execute("plans_get", { planId: "p" }, "d", slow);
  assert.equal(calls, 2);
});

test("only reads are dispatched again after a transient failure", async () => {
  const cases = [["sources_list", 3], ["ask_user", 1], ["schedules_create", 1], ["jobs_start", 1]];
  for (const [tool, dispatched] of cases) {
    const policy = policyAt(home());
    let calls = 0;
    const answer = await policy.execute(tool, { planId: "p" }, "a", async () => (calls++, { error: "CONNECTOR_UNAVAILABLE" }));
    assert.equal(answer.error, "CONNECTOR_UNAVAILABLE", tool);
    assert.equal(calls, dispatched, tool);
    assert.equal(policy.waits.length, dispatched - 1, tool);
  }
});

test("a blocker describes its call with the call's own condition scope", async () => {
  const cases = [
    ["jobs_start", { planId: "p" }, "APPROVAL_REQUIRED", { effect: "external", purpose: "imagery-download-submit", resource: "p", conditionScope: "imagery-download-approval" }],
    ["plans_get", { planId: "p" }, "PLAN_EXPIRED", { effect: "read", purpose: "plans_get", resource: "p", conditionScope: "plans_get" }],
  ];
  for (const [tool, args, code, descriptor] of cases) {
    const policy = policyAt(home());
    const failed = await policy.execute(tool, args, "a", async () => ({ error: code }));
    assert.equal(failed.executionBlocker.code, code);
    assert.deepEqual(policy.view().run.blockers[0].descriptor, descriptor, tool);
    // The refusal of the unchanged retry names the same blocker and descriptor.
    const again = await policy.execute(tool, args, "b", async () => assert.fail("dispatched again"));
    assert.equal(again.executionBlocker.id, failed.executionBlocker.id, tool);
    assert.deepEqual(policy.view().run.blockers.map((b) => b.descriptor), [descriptor], tool);
  }
});

test("an expired side-effect result is not reused and identical calls in flight share one dispatch", async () => {
  const clock = { now: Date.parse("2026-01-01T00:00:00Z") };
  const policy = policyAt(home(), clock);
  let calls = 0;
  const dispatch = async () => (calls++, { jobId: `j${calls}`, expiresAt: "2026-01-01T00:01:00Z" });
  await policy.execute("jobs_start", { planId: "p" }, "a", dispatch);
  assert.equal((await policy.execute("jobs_start", { planId: "p" }, "b", dispatch)).reusedOperation, true);
  clock.now += 120_000;
  assert.equal((await policy.execute("jobs_start", { planId: "p" }, "c", dispatch)).jobId, "j2");

  let release;
  const slow = () => new Promise((r) => (release = r));
  const one = policy.execute("plans_get", { planId: "q" }, "x", slow);
  const two = policy.execute("plans_get", { planId: "q" }, "y", slow);
  await new Promise((r) => setImmediate(r));
  release({ plan: "q" });
  assert.deepEqual(await Promise.all([one, two]), [{ plan: "q" }, { plan: "q" }]);
});

test("a stopped side effect is left unknown, a stopped read cancelled", async () => {
  const policy = policyAt(home());
  policy.userStopped();
  const thrown = async () => {
    throw new Error("stopped");
  };
  assert.equal((await policy.execute("jobs_start", { planId: "p" }, "a", thrown)).error, "USER_STOPPED");
  assert.equal((await policy.execute("plans_get", { planId: "p" }, "b", thrown)).error, "USER_STOPPED");
  const states = Object.values(policy.view().operations).map((op) => [op.tool, op.state]);
  assert.deepEqual(states, [["jobs_start", "unknown"]]);
});

test("the checkpoint and its results are private files and another version is refused", () => {
  const dir = home();
  const policy = policyAt(dir);
  assert.equal(fs.statSync(path.join(dir, "execution-checkpoint.json")).mode & 0o777, 0o600);
  assert.equal(fs.statSync(path.join(dir, "execution-results")).mode & 0o777, 0o700);
  assert.ok(fs.readFileSync(path.join(dir, "execution-decisions.jsonl"), "utf8").includes('"kind":"run-start"'));
  assert.throws(() => policy.begin({ conversationId: "other" }), /POLICY_SCOPE_MISMATCH/);
  fs.writeFileSync(path.join(dir, "execution-checkpoint.json"), JSON.stringify({ version: 2 }));
  assert.throws(() => new RuntimePolicy(dir, DECLARED), /Unsupported checkpoint version/);
});

test("schema validation over its keywords", () => {
  const cases = [
    [{ type: "integer" }, 1.5, ["$: expected integer"]],
    [{ type: "string", minLength: 2 }, "é", ["$: shorter than 2"]],
    [{ type: "string", maxLength: 1 }, "😀", []],
    [{ enum: [{ a: 1, b: 2 }] }, { b: 2, a: 1 }, []],
    [{ oneOf: [{ type: "number" }, { type: "integer" }] }, 3, ["$: must match exactly one of oneOf"]],
    [{ type: "number", multipleOf: 0.1 }, 0.3, []],
    [{ type: "array", uniqueItems: true, items: { type: "integer" } }, [1, 1, "x"], ["$: items are not unique", "$[2]: expected integer"]],
    [{ type: "object", properties: { a: { $ref: "#/$defs/s" } }, $defs: { s: { type: "string" } } }, { a: 1 }, ["$.a: expected string"]],
    [{ type: "object", additionalProperties: false }, { x: 1 }, ["$: x is not allowed"]],
    [{ $ref: "http://elsewhere/schema" }, 1, ["$: non-local $ref"]],
    [{ type: "string", pattern: "(" }, "a", ["$: invalid pattern"]],
  ];
  for (const [schema, value, errors] of cases) assert.deepEqual(validate(schema, value), errors, JSON.stringify(schema));
  assert.deepEqual(unsupportedKeywords({ properties: { a: { type: "string", "x-ui": 1, dependentRequired: {} } } }), ["$.properties.a.dependentRequired"]);
  // Positional item schemas are schemas too.
  assert.deepEqual(unsupportedKeywords({ type: "array", items: [{ type: "string" }, { type: "object", patternProperties: {} }], additionalItems: { dependentSchemas: {} } }),
    ["$.items[1].patternProperties", "$.additionalItems.dependentSchemas"]);
  assert.equal(validate({ type: "array", items: { type: "string" } }, Array(20).fill(1)).length, 12);
});

test("failures are read from plain, MCP and coded results and classed by the adapters", () => {
  const cases = [
    [{ error: "HTTP_503" }, "HTTP_503", "transient"],
    [{ error: { code: "PLAN_EXPIRED" } }, "PLAN_EXPIRED", "business"],
    [{ connectorId: "c", toolName: "t", result: { isError: true, content: [{ type: "text", text: "SOURCE_TOOL_NOT_FOUND: gone" }] } }, "SOURCE_TOOL_NOT_FOUND", "capability"],
    [{ content: [{ type: "text", text: JSON.stringify({ error: "X_LOGIN_REQUIRED" }) }] }, "X_LOGIN_REQUIRED", "authentication"],
    [{ error: "SOMETHING_ODD", recovery: { category: "environment" } }, "SOMETHING_ODD", "environment"],
    [{ error: "BAD_ARGUMENTS" }, "BAD_ARGUMENTS", "parameter"],
  ];
  for (const [result, code, category] of cases) assert.deepEqual([failureOf(result)?.code, failureOf(result)?.category], [code, category]);
  assert.equal(failureOf({ error: "X", runtimePolicy: true }), null);
  assert.equal(failureOf({ ok: true }), null);
  assert.equal(errorClass("JOB_START_UNKNOWN"), "unknownOutcome");
  assert.equal(errorClass("WHATEVER"), "internal");
});

test("each code is classed by who can act on it, a user's decision never as a fault to diagnose", () => {
  const cases = [
    // The user decides or allows.
    ["USER_INPUT_CANCELLED", "permission", "wait"],
    ["USER_INPUT_REQUIRED", "permission", "wait"],
    ["USER_INPUT_PENDING", "permission", "wait"],
    ["USER_INPUT_SAVED", "permission", "wait"],
    ["USER_STOPPED", "permission", "wait"],
    ["EXECUTION_CANCELLED", "permission", "wait"],
    ["APPROVAL_REQUIRED", "permission", "wait"],
    ["OUTPUT_CRS_REQUIRED", "requirements", "ask-user"],
    ["OUTPUT_CRS_FORMAT_CONFLICT", "requirements", "ask-user"],
    ["SOURCE_CREDENTIAL_REQUIRED", "authentication", "wait"],
    ["DISK_INSUFFICIENT", "business", "state-or-alternative"],
    // The model repairs its call, finds another way or reconciles.
    ["TOOL_ARGUMENT_INVALID", "parameter", "repair"],
    ["TOOL_NOT_FOUND", "capability", "discover-or-fallback"],
    ["OPERATION_RESULT_UNKNOWN", "unknownOutcome", "reconcile"],
    ["TOOL_INTERNAL_ERROR", "internal", "diagnose"],
    ["SOMETHING_NEW", "internal", "diagnose"],
    // The program's background runtime; nobody but time.
    ["BACKGROUND_OFFLINE", "environment", "wait-for-runtime"],
    ["HTTP_503", "transient", "backoff"],
  ];
  for (const [code, category, recovery] of cases) {
    assert.deepEqual([errorClass(code), ERROR_CLASSES[errorClass(code)].recovery], [category, recovery], code);
  }
});

test("a step the user cancelled waits for them and a missing output CRS is asked of them", async () => {
  const declared = [
    ...DECLARED,
    { function: { name: "source_configure", parameters: { type: "object", properties: { id: { type: "string" } } } } },
    { function: { name: "data_download_plan", parameters: { type: "object", properties: { kind: { type: "string" }, targetCrs: { type: "string" } } } } },
  ];
  const policy = new RuntimePolicy(home(), declared, { now: () => 1_000_000, sleeper: async () => {} });
  policy.begin({ conversationId: "c1", runId: "r1", input: "register the source" }, { model: "m" });
  let sent = 0;
  const cancelled = async () => {
    sent += 1;
    throw Object.assign(new Error("用户在桌面中取消了此步骤，没有做任何更改"), { code: "USER_INPUT_CANCELLED" });
  };
  const refused = await policy.execute("source_configure", { id: "s1" }, "c1", cancelled);
  assert.equal(refused.error, "USER_INPUT_CANCELLED");
  assert.deepEqual(refused.blocker, { code: "USER_INPUT_CANCELLED", category: "permission", recovery: "wait" });
  assert.equal(refused.executionBlocker, undefined);
  // The same step is not put before the user again until they say more.
  const again = await policy.execute("source_configure", { id: "s1" }, "c2", cancelled);
  assert.equal(again.error, "RECOVERY_CONDITION_UNCHANGED");
  assert.equal(sent, 1);
  policy.steer("open it again please");
  await policy.execute("source_configure", { id: "s1" }, "c3", cancelled);
  assert.equal(sent, 2);

  const plans = [];
  const plan = async (args) => (plans.push(args), args.targetCrs ? { id: "t1", status: "pending" } : { error: "OUTPUT_CRS_REQUIRED", message: "请通过选项卡确认成果坐标系" });
  const asked = await policy.execute("data_download_plan", { kind: "osm" }, "c4", plan);
  assert.deepEqual(asked.blocker, { code: "OUTPUT_CRS_REQUIRED", category: "requirements", recovery: "ask-user" });
  // With the CRS the user chose, the plan is made.
  const made = await policy.execute("data_download_plan", { kind: "osm", targetCrs: "EPSG:4326" }, "c5", plan);
  assert.deepEqual([made.id, plans.length], ["t1", 2]);
});

test("completion evidence needs a verified, hashed, non-empty delivery", () => {
  const asset = { bytes: 10, sha256: "a".repeat(64) };
  const done = { jobId: "j", backgroundResult: { jobId: "j", state: "completed", verified: true, artifact: { assets: [asset] } } };
  assert.equal(completionEvidence("jobs_get", { jobId: "j" }, done), true);
  assert.equal(completionEvidence("jobs_get", { jobId: "k" }, done), false);
  const empty = structuredClone(done);
  empty.backgroundResult.artifact.assets = [{ bytes: 0, sha256: "a".repeat(64) }];
  assert.equal(completionEvidence("jobs_start", {}, empty), false);
  assert.equal(completionEvidence("sources_list", {}, done), false);
  // An inspection proves a delivery only of the id it was asked about.
  const quality = { status: "complete", missingTiles: 0 };
  const manifest = { assets: [asset] };
  const inspections = [
    ["artifacts_inspect", { jobId: "j" }, { jobId: "j", quality, assets: [asset] }, true],
    ["artifacts_inspect", {}, { quality, assets: [asset] }, false],
    ["artifacts_inspect", { jobId: "k" }, { jobId: "j", quality, assets: [asset] }, false],
    ["data_download_inspect", { taskId: "t" }, { taskId: "t", status: "completed", manifest }, true],
    ["data_download_inspect", { taskId: "t" }, { id: "t", status: "completed", manifest: { resources: [{ size: 3, sha256: asset.sha256 }] } }, true],
    ["data_download_inspect", {}, { status: "completed", manifest }, false],
    ["data_download_inspect", { taskId: "" }, { taskId: "", status: "completed", manifest }, false],
  ];
  for (const [tool, args, result, verified] of inspections) assert.equal(completionEvidence(tool, args, result), verified, JSON.stringify([tool, args]));
});

test("three unchanged reads in a row signal one strategy review; a fourth does not", async () => {
  const signals = [];
  const policy = new RuntimePolicy(home(), DECLARED, { onSignal: (s) => signals.push(s) });
  policy.begin({ conversationId: "c1", runId: "r1", input: "look" });
  const same = async () => ({ sources: ["a"] });
  for (let i = 0; i < 5; i += 1) await policy.execute("sources_list", {}, `c${i}`, same);
  assert.equal(signals.length, 1);
  assert.deepEqual([signals[0].reason, signals[0].tool], ["repeat", "sources_list"]);
  assert.equal(signals[0].checkpoint.metrics.strategyReviews, 1);
  // The host sends each signal as the members of a "policySignal" line.
  assert.equal(undeclaredPart("host", { type: "policySignal", ...signals[0] }), null);
  // New evidence resets the count.
  await policy.execute("sources_list", {}, "d", async () => ({ sources: ["b"] }));
  assert.equal(policy.view().stagnation, 0);
});

test("only a read answered the same again counts as no progress", async () => {
  const declared = [...DECLARED, { function: { name: "data_download_plan", parameters: { type: "object" } } }];
  // [tool, counted as no progress]: a plan is made again each call, a job read may be waited on.
  const cases = [["sources_list", 2], ["data_download_plan", 0], ["jobs_get", 0]];
  for (const [tool, stalls] of cases) {
    const policy = new RuntimePolicy(home(), declared, { sleeper: async () => {} });
    policy.begin({ conversationId: "c1", runId: "r1", input: "look" });
    for (let i = 0; i < 3; i += 1) await policy.execute(tool, { kind: "boundary", jobId: "j" }, `c${i}`, async () => ({ planId: "p", jobId: "j" }));
    assert.equal(policy.view().stagnation, stalls, tool);
  }
});

test("a failure with an unchanged condition carries one reusable execution blocker", async () => {
  const policy = policyAt(home());
  const denied = async () => ({ error: "PERMISSION_DENIED" });
  const first = await policy.execute("plans_get", { planId: "p" }, "a", denied);
  const again = await policy.execute("plans_get", { planId: "p" }, "b", denied);
  assert.equal(again.error, "RECOVERY_CONDITION_UNCHANGED");
  assert.equal(first.executionBlocker.reportTool, "runtime_task_report");
  assert.equal(again.executionBlocker.id, first.executionBlocker.id);
  // A denied plan does not block another plan; parameter failures are the model's to repair, not blockers.
  const bad = await policy.execute("plans_get", { planId: "q" }, "c", async () => ({ error: "INVALID_PLAN" }));
  assert.equal(bad.error, "INVALID_PLAN");
  assert.equal(bad.executionBlocker, undefined);
});

test("each model request carries one current checkpoint message", () => {
  const policy = policyAt(home());
  const request = { input: [{ role: "user", content: "hi" }] };
  const once = policy.context(request);
  const twice = policy.context(once);
  const marked = twice.input.filter((item) => JSON.stringify(item).includes("[Tellan execution checkpoint]"));
  assert.equal(marked.length, 1);
  assert.equal(twice.input[0].content, "hi");
  const view = JSON.parse(marked[0].content[0].text.split("\n")[1]);
  assert.equal(view.detailsTool, "runtime_task_state");
  assert.equal(view.goal.objective, "download the plan");
});

test("goal updates: the revision must match, and completion needs verified evidence of every deliverable", async () => {
  const tools = [...DECLARED, { function: { name: "runtime_task_update", parameters: { type: "object" } } }];
  const policy = new RuntimePolicy(home(), tools);
  policy.begin({ conversationId: "c1", runId: "r1", input: "fetch job j1" });
  const revision = () => policy.view().revision;
  const update = (args) => policy.execute("runtime_task_update", { expectedRevision: revision(), ...args }, "u", async () => ({}));
  assert.equal((await policy.execute("runtime_task_update", { expectedRevision: 99, action: "amend" }, "u", async () => ({}))).error, "TASK_REVISION_CONFLICT");
  assert.equal((await update({ action: "amend", deliverables: ["j1"] })).goal.deliverables[0], "j1");
  const asset = { bytes: 5, sha256: "b".repeat(64) };
  const done = { jobId: "j1", backgroundResult: { jobId: "j1", state: "completed", verified: true, artifact: { assets: [asset] } } };
  await policy.execute("jobs_get", { jobId: "j1" }, "g", async () => done);
  const evidence = Object.values(policy.view().evidence).find((e) => e.tool === "jobs_get");
  assert.equal(evidence.verified, true);
  // Evidence of a read that proves nothing is not enough.
  await policy.execute("sources_list", {}, "s", async () => ({ sources: [] }));
  const weak = Object.values(policy.view().evidence).find((e) => e.tool === "sources_list");
  assert.equal((await update({ action: "complete", evidenceIds: [weak.id] })).error, "COMPLETION_EVIDENCE_REQUIRED");
  assert.equal((await update({ action: "complete", evidenceIds: [evidence.id] })).goal.state, "complete");
  assert.equal((await policy.execute("sources_list", {}, "t", async () => ({}))).error, "TASK_ALREADY_COMPLETE");
  // A new goal is refused while an effect's outcome is open.
  const open = new RuntimePolicy(home(), tools);
  open.begin({ conversationId: "c1", runId: "r1", input: "go" });
  open.execute("jobs_start", { planId: "p" }, "x", () => new Promise(() => {}));
  await new Promise((r) => setImmediate(r));
  const refused = await open.execute("runtime_task_update", { expectedRevision: open.view().revision, action: "start" }, "y", async () => ({}));
  assert.equal(refused.error, "TASK_UNRESOLVED_OPERATIONS");
});

test("Codex's own tools: each refusal of the built-in gate, and an allowed call recorded as pending", () => {
  const pre = (tool, input = { command: "ls" }, id = "call-1") => ({ hook_event_name: "PreToolUse", tool_name: tool, tool_input: input, tool_use_id: id });
  const cases = [
    ["cancelled run", (p) => p.cancel(), pre("Bash"), "EXECUTION_CANCELLED"],
    ["call of an earlier revision", (p) => { p.bindCall("call-1"); p.steer("no, other"); }, pre("Bash"), "TASK_REVISION_CHANGED"],
    ["completed goal", (p) => { p.checkpoint.goal.state = "complete"; }, pre("Bash"), "TASK_ALREADY_COMPLETE"],
    ["permission changed since the turn began", (p) => p.setFacts({ permission: "fullAccess" }), pre("Bash"), "WORKSPACE_PERMISSION_CHANGED"],
    ["image view for a text-only model", () => {}, pre("view_image", { path: "a.png" }), "MODEL_IMAGE_UNSUPPORTED"],
    ["namespaced image view", () => {}, pre("functions.view_image", { path: "a.png" }), "MODEL_IMAGE_UNSUPPORTED"],
  ];
  for (const [name, arrange, event, code] of cases) {
    const policy = policyAt(home());
    arrange(policy);
    const refused = policy.builtinPre(event);
    assert.equal(refused?.error, code, name);
    assert.equal(refused.runtimePolicy, true, name);
  }
  const dir = home();
  const policy = policyAt(dir);
  assert.equal(policy.builtinPre(pre("Bash")), null);
  const [op] = Object.values(policy.view().operations);
  assert.deepEqual([op.tool, op.state, op.callId], ["core:Bash", "pending", "call-1"]);
  // An image model may view images.
  const images = new RuntimePolicy(home(), DECLARED);
  images.begin({ conversationId: "c1", runId: "r1" }, { model: "m", inputModalities: ["text", "image"] });
  assert.equal(images.builtinPre(pre("view_image", { path: "a.png" })), null);
});

test("a built-in call pending at a crash must be reconciled before the same input runs again", () => {
  const dir = home();
  const event = { hook_event_name: "PreToolUse", tool_name: "Bash", tool_input: { command: "rm out.tif" }, tool_use_id: "c1" };
  assert.equal(policyAt(dir).builtinPre(event), null);
  const restarted = policyAt(dir);
  assert.equal(restarted.builtinPre(event)?.error, "OPERATION_RECONCILIATION_REQUIRED");
  assert.equal(restarted.builtinPre({ ...event, tool_input: { command: "ls" } }), null);
});

test("a failed built-in tool counts as no progress once, whether the hook or the completed item reports it", () => {
  const policy = policyAt(home());
  const event = (id, command) => ({ hook_event_name: "PreToolUse", tool_name: "Bash", tool_input: { command }, tool_use_id: id });
  assert.equal(policy.builtinPre(event("a", "false")), null);
  policy.builtinPost({ ...event("a", "false"), hook_event_name: "PostToolUse", tool_response: { exit_code: 1 } });
  policy.coreItemCompleted({ type: "commandExecution", id: "a", status: "failed", exitCode: 1 });
  assert.equal(policy.view().stagnation, 1);
  assert.equal(policy.view().stagnationBucket, "core-failure:Bash");
  // Reported by the item alone, the second failure of the bucket follows.
  assert.equal(policy.builtinPre(event("b", "false x")), null);
  policy.coreItemCompleted({ type: "commandExecution", id: "b", status: "completed", exitCode: 2 });
  assert.equal(policy.view().stagnation, 2);
  const states = Object.values(policy.view().operations).map((op) => op.state);
  assert.deepEqual(states, ["reported", "reported"]);
  // A success reports without counting.
  assert.equal(policy.builtinPre(event("c", "true")), null);
  policy.builtinPost({ ...event("c", "true"), hook_event_name: "PostToolUse", tool_response: "" });
  assert.equal(policy.view().stagnation, 2);
});

test("the decision log names a built-in call's preflight, its hook result and its completed item apart", () => {
  const dir = home();
  const policy = policyAt(dir);
  const event = (id, command) => ({ hook_event_name: "PreToolUse", tool_name: "Bash", tool_input: { command }, tool_use_id: id });
  policy.builtinPre(event("a", "ls"));
  policy.builtinPost({ ...event("a", "ls"), hook_event_name: "PostToolUse", tool_response: "" });
  policy.builtinPre(event("b", "pwd"));
  policy.coreItemCompleted({ type: "commandExecution", id: "b", status: "completed", exitCode: 0 });
  policy.flush();
  const kinds = fs.readFileSync(path.join(dir, "execution-decisions.jsonl"), "utf8").trim().split("\n").map((line) => JSON.parse(line))
    .filter((entry) => entry.tool === "Bash").map((entry) => entry.kind);
  assert.deepEqual(kinds, ["core-tool-preflight", "core-tool-result", "core-tool-preflight", "core-item-result"]);
});

test("a coded refusal is a known outcome that the user's action frees; only a lost answer of a side effect is unknown", async () => {
  const declared = ["jobs_start", "schedules_create", "tiles3d_connection_prepare", "data_download_plan", "plans_get"]
    .map((name) => ({ function: { name, parameters: { type: "object" } } }));
  const coded = (code, message) => async () => {
    throw Object.assign(new Error(message), { code });
  };
  // The program's refusal as the window's page gives it (a coded error) or as the native
  // executor does (the result's coded `error`); answers lost after the request was sent.
  const cases = [
    ["jobs_start", coded("APPROVAL_REQUIRED", "当前工作区要求确认下载计划"), "APPROVAL_REQUIRED", "failed"],
    ["jobs_start", async () => ({ error: { code: "APPROVAL_REQUIRED", message: "当前工作区要求确认下载计划" } }), "APPROVAL_REQUIRED", "failed"],
    ["tiles3d_connection_prepare", coded("USER_INPUT_REQUIRED", "此操作需要桌面中的连接、授权或预览操作"), "USER_INPUT_REQUIRED", "failed"],
    ["schedules_create", coded("VIEW_REQUIRED", "地图操作需要打开桌面窗口；后台没有地图视图"), "VIEW_REQUIRED", "failed"],
    ["schedules_create", coded("INPUT_INVALID", "数据参数无效"), "INPUT_INVALID", "failed"],
    ["schedules_create", coded("INPUT_READ_ONLY", "只允许只读查询"), "INPUT_READ_ONLY", "failed"],
    ["schedules_create", coded("TOOL_INPUT_INVALID", "参数 planId 无效"), "TOOL_INPUT_INVALID", "failed"],
    ["jobs_start", coded("JOB_NOT_FOUND", "任务不存在"), "JOB_NOT_FOUND", "failed"],
    ["jobs_start", coded("PLAN_NOT_FOUND", "计划不存在"), "PLAN_NOT_FOUND", "failed"],
    ["data_download_plan", async () => ({ error: { code: "DATA_PLAN_INVALID", message: "数据下载参数无效" } }), "DATA_PLAN_INVALID", "failed"],
    ["plans_get", coded("RUN_NOT_IN_CONVERSATION", "执行记录不属于当前会话"), "RUN_NOT_IN_CONVERSATION", null],
    ["jobs_start", async () => { throw new Error("Codex host closed"); }, "OPERATION_RESULT_UNKNOWN", "unknown"],
    ["jobs_start", coded(undefined, "工具失败"), "OPERATION_RESULT_UNKNOWN", "unknown"],
    ["jobs_start", async () => { throw Object.assign(new Error("tool timed out"), { code: "REQUEST_TIMEOUT", outcomeUnknown: true }); },
      "OPERATION_RESULT_UNKNOWN", "unknown"],
    ["schedules_create", coded("CODEX_TOOL_OUTCOME_UNKNOWN", "工具执行结果未知，本轮已结束"), "CODEX_TOOL_OUTCOME_UNKNOWN", "unknown"],
    ["jobs_start", async () => ({ error: "JOB_START_UNKNOWN", message: "start not confirmed" }), "JOB_START_UNKNOWN", "unknown"],
  ];
  for (const [tool, answer, code, state] of cases) {
    const name = `${tool} ${code} ${state}`;
    const policy = new RuntimePolicy(home(), declared, { sleeper: async () => {} });
    policy.begin({ conversationId: "c1", runId: "r1", input: "download plan p1" }, { model: "m" });
    const first = await policy.execute(tool, { planId: "p1" }, "call-1", answer);
    const [given, text] = typeof first.error === "string" ? [first.error, first.message] : [first.error.code, first.error.message];
    assert.equal(given, code, name);
    if (state !== "unknown") {
      const refused = await answer().then((value) => value.error.message, (error) => error.message);
      assert.equal(text, refused, name);
    }
    assert.deepEqual(Object.values(policy.view().operations).map((op) => op.state), state ? [state] : [], name);
    // The user acts: switches to full access and sends a message, and the plan is listed now.
    policy.begin({ conversationId: "c1", runId: "r2", input: "I switched to full access", permission: "fullAccess" }, { model: "m" });
    policy.setFacts({ imagery: { available: true, planCount: 1, omitted: 0, tasks: [{ planId: "p1", state: "not_started" }] } });
    let dispatched = 0;
    const again = await policy.execute(tool, { planId: "p1" }, "call-2", async () => (dispatched++, { planId: "p1", ok: true }));
    if (state === "unknown") {
      assert.equal(again.error, "OPERATION_RECONCILIATION_REQUIRED", name);
      assert.equal(dispatched, 0, name);
    } else {
      assert.deepEqual([again.ok, dispatched], [true, 1], name);
    }
  }
});

test("a side effect waiting on the user is refused unchanged until they act, by the permission or by a message", async () => {
  const declared = [{ function: { name: "tiles3d_connection_prepare", parameters: { type: "object" } } }];
  const actions = [
    ["a steer", (p) => p.steer("the connection is ready now")],
    ["a new turn", (p) => p.begin({ conversationId: "c1", runId: "r2", input: "try again" }, { model: "m" })],
    ["full access", (p) => p.setFacts({ permission: "fullAccess" })],
  ];
  for (const [what, act] of actions) {
    const policy = new RuntimePolicy(home(), declared);
    policy.begin({ conversationId: "c1", runId: "r1", input: "connect the tiles" }, { model: "m" });
    const refusal = async () => ({ error: { code: "USER_INPUT_REQUIRED", message: "此操作需要桌面中的连接、授权或预览操作" } });
    await policy.execute("tiles3d_connection_prepare", { url: "u" }, "a", refusal);
    assert.equal((await policy.execute("tiles3d_connection_prepare", { url: "u" }, "b", refusal)).error, "RECOVERY_CONDITION_UNCHANGED", what);
    act(policy);
    assert.deepEqual(await policy.execute("tiles3d_connection_prepare", { url: "u" }, "c", async () => ({ ready: true })), { ready: true }, what);
  }
});

test("a stored side-effect answer is given again only under the permission, CRS and planning conditions it was made under", async () => {
  const declared = [{ function: { name: "plan_imagery", parameters: { type: "object" } } }];
  const policy = new RuntimePolicy(home(), declared);
  policy.begin({ conversationId: "c1", runId: "r1", input: "plan the area" }, { model: "m" });
  let calls = 0;
  const plan = async () => (calls++, { planId: "p1", permission: policy.facts.permission, requiresPlanConfirmation: policy.facts.permission !== "fullAccess" });
  const args = { sourceId: "s", zoom: 12 };
  assert.equal((await policy.execute("plan_imagery", args, "a", plan)).requiresPlanConfirmation, true);
  assert.equal((await policy.execute("plan_imagery", args, "b", plan)).reusedOperation, true);
  policy.setFacts({ permission: "fullAccess" });
  const replanned = await policy.execute("plan_imagery", args, "c", plan);
  assert.deepEqual([replanned.permission, replanned.requiresPlanConfirmation, replanned.reusedOperation, calls], ["fullAccess", false, undefined, 2]);
  const reused = await policy.execute("plan_imagery", args, "d", plan);
  assert.deepEqual([reused.permission, reused.reusedOperation, calls], ["fullAccess", true, 2]);
  // Planning conditions chosen by the human make the answer again too.
  policy.setFacts({ planningOutput: { available: true, revision: "o1", conditions: null } });
  policy.setFacts({ planningOutput: { available: true, revision: "o2", conditions: { format: "gtiff" } } });
  assert.equal((await policy.execute("plan_imagery", args, "e", plan)).reusedOperation, undefined);
  assert.equal(calls, 3);
});

test("a thousand built-in calls keep the checkpoint bounded and append only their changes; a restart knows each", () => {
  const dir = home();
  const policy = policyAt(dir);
  const file = path.join(dir, "execution-checkpoint.json");
  const event = (i, name) => ({ hook_event_name: name, tool_name: "Bash", tool_input: { command: `echo ${i}` }, tool_use_id: `call-${i}` });
  // The first call never reports: it stays open whatever follows.
  assert.equal(policy.builtinPre(event(0, "PreToolUse")), null);
  let inode = fs.statSync(file).ino;
  let rewrites = 0;
  const calls = 1000;
  for (let i = 1; i <= calls; i += 1) {
    assert.equal(policy.builtinPre(event(i, "PreToolUse")), null);
    policy.builtinPost({ ...event(i, "PostToolUse"), tool_response: "" });
    policy.coreItemCompleted({ type: "commandExecution", id: `call-${i}`, status: "completed", exitCode: 0 });
    const now = fs.statSync(file).ino;
    if (now !== inode) rewrites += 1;
    inode = now;
  }
  assert.ok(fs.statSync(file).size < 100 * 1024, `${fs.statSync(file).size} bytes`);
  assert.ok(rewrites <= calls / 20, `${rewrites} whole rewrites`);
  const kept = policy.view().operations;
  const restarted = new RuntimePolicy(dir, DECLARED);
  assert.deepEqual(Object.keys(restarted.view().operations), Object.keys(kept));
  const last = Object.values(restarted.view().operations).find((op) => op.callId === `call-${calls}`);
  assert.deepEqual([last.state, last.status], ["reported", "completed"]);
  restarted.begin({ conversationId: "c1", runId: "r2", input: "again" });
  assert.equal(restarted.builtinPre(event(0, "PreToolUse"))?.error, "OPERATION_RECONCILIATION_REQUIRED");
  const decisions = fs.readFileSync(path.join(dir, "execution-decisions.jsonl"), "utf8").trim().split("\n").map((line) => JSON.parse(line));
  assert.equal(decisions.filter((d) => d.kind === "core-tool-preflight").length, calls + 1);
});

test("the oldest evidence leaves the checkpoint; the goal's verified evidence stays", async () => {
  const policy = policyAt(home());
  const asset = { bytes: 5, sha256: "b".repeat(64) };
  const done = { jobId: "j1", backgroundResult: { jobId: "j1", state: "completed", verified: true, artifact: { assets: [asset] } } };
  await policy.execute("jobs_get", { jobId: "j1" }, "g", async () => done);
  const reads = 300;
  for (let i = 0; i < reads; i += 1) await policy.execute("sources_list", {}, `s${i}`, async () => ({ sources: [`source-${i}`] }));
  policy.flush();
  const evidence = Object.values(policy.view().evidence);
  assert.ok(evidence.length < reads, `${evidence.length} kept`);
  assert.ok(evidence.some((e) => e.tool === "jobs_get" && e.verified));
  const listed = evidence.filter((e) => e.tool === "sources_list").map((e) => e.summary.sources[0]);
  assert.equal(listed.at(-1), `source-${reads - 1}`);
  assert.ok(!listed.includes("source-0"));
  // The stored results of dropped side effects go with them.
  const effects = 270;
  for (let i = 0; i < effects; i += 1) await policy.execute("schedules_create", { n: i }, `c${i}`, async () => ({ scheduleId: `s${i}` }));
  const results = fs.readdirSync(path.join(policy.home, "execution-results"));
  assert.equal(results.length, Object.values(policy.view().operations).filter((op) => op.resultRef).length);
  assert.ok(results.length < effects, `${results.length} results`);
});
