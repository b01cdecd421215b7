// The runtime workflow under Node's test runner: planning, receipts, checks and recovery over
// real checkpoint files, alone and through the execution policy's gate.
import assert from "node:assert/strict";
import { createHash } from "node:crypto";
import fs from "node:fs";
import os from "node:os";
import path from "node:path";
import { test } from "node:test";

import { RUNTIME_TOOLS, RuntimePolicy } from "../runtime-policy.mjs";
import { RuntimeWorkflow, normalise } from "../runtime-workflow.mjs";

const temp = (name) => fs.mkdtempSync(path.join(os.tmpdir(), `tellan-workflow-${name}-`));

// The program's side of an artifact check: the file under the workspace, by content.
function fileVerifier(workspace, asked = []) {
  return async (check) => {
    asked.push(check);
    try {
      const bytes = fs.readFileSync(path.join(workspace, check.path));
      return { verified: true, sha256: createHash("sha256").update(bytes).digest("hex"), bytes: bytes.length };
    } catch {
      return { verified: false, error: "WORKFLOW_ARTIFACT_UNAVAILABLE" };
    }
  };
}

const READS = new Set(["sources_list", "plans_get", "workspace_status"]);
function workflowAt(home, verify = null) {
  return new RuntimeWorkflow(home, {
    verify,
    descriptor: (tool) => ({ effect: READS.has(tool) ? "read" : "external" }),
    knownTool: (tool) => ["download_file", "convert", "sources_list", "plans_get", "data_download_start"].includes(tool),
  });
}

const download = (acceptance = [{ kind: "file", path: "a.tif" }]) =>
  ({ id: "get", title: "download", tool: "download_file", arguments: { output: "a.tif" }, acceptance });
const convert = { id: "conv", title: "convert", dependsOn: ["get"], tool: "convert", arguments: { source: { $step: "get", pointer: "/output" }, output: "b.gpkg" },
  acceptance: [{ kind: "vector", path: "b.gpkg" }] };

// A dispatcher that writes each step's output into the workspace and counts its calls.
function writer(workspace, calls = []) {
  return async (tool, args, stepId) => {
    calls.push({ tool, args, stepId });
    fs.writeFileSync(path.join(workspace, args.output), `${tool}:${JSON.stringify(args)}`);
    return { output: args.output };
  };
}

test("planning refuses bad graphs and leaves the stored workflow as it was", () => {
  const home = temp("plan");
  const w = workflowAt(home);
  assert.equal(w.plan({ expectedRevision: 0, title: "t", steps: [download()] }).revision, 1);
  const stored = fs.readFileSync(path.join(home, "workflow-checkpoint.json"), "utf8");
  const step = (fields) => ({ ...download(), ...fields });
  const cases = [
    [{ expectedRevision: 1, title: "t", steps: [step({ id: "a", dependsOn: ["b"] }), step({ id: "b", dependsOn: ["a"] })] }, "WORKFLOW_GRAPH_INVALID", "Cyclic step dependency"],
    [{ expectedRevision: 1, title: "t", steps: [step({}), step({})] }, "WORKFLOW_GRAPH_INVALID", "Duplicate step identifiers."],
    [{ expectedRevision: 1, title: "t", steps: [step({ dependsOn: ["nope"] })] }, "WORKFLOW_GRAPH_INVALID", "Missing or self dependency."],
    [{ expectedRevision: 1, title: "t", steps: [step({ dependsOn: ["get"] })] }, "WORKFLOW_GRAPH_INVALID", "Missing or self dependency."],
    [{ expectedRevision: 1, title: "t", steps: [step({ tool: "runtime_workflow_run" })] }, "WORKFLOW_TOOL_UNAVAILABLE"],
    [{ expectedRevision: 1, title: "t", steps: [step({ tool: "rm_rf" })] }, "WORKFLOW_TOOL_UNAVAILABLE"],
    [{ expectedRevision: 1, title: "t", steps: [step({ tool: "plans_get", arguments: {}, acceptance: [{ kind: "result", pointer: "/plan" }] })] }, "WORKFLOW_RESULT_CONDITION_REQUIRED"],
    [{ expectedRevision: 1, title: "t", steps: [step({ arguments: { arguments: { output: "x" } }, acceptance: [{ kind: "result", equals: true }] })] }, "WORKFLOW_ARTIFACT_CHECK_REQUIRED"],
    [{ expectedRevision: 0, title: "t", steps: [step({})] }, "WORKFLOW_REVISION_CONFLICT"],
    [{ expectedRevision: 1, steps: [step({})] }, "WORKFLOW_GRAPH_REQUIRED"],
    [{ expectedRevision: 1, append: [step({ id: "more" })], steps: [step({})] }, "WORKFLOW_APPEND_CONFLICT"],
    [{ expectedRevision: 1, append: [step({})] }, "WORKFLOW_STEP_EXISTS"],
    [{ expectedRevision: 1, repair: { stepId: "get", arguments: {} }, title: "t" }, "WORKFLOW_REPAIR_CONFLICT"],
    [{ expectedRevision: 1, repair: { stepId: "nope", arguments: {} } }, "WORKFLOW_STEP_NOT_FOUND"],
    [{ expectedRevision: 1, repair: { stepId: "get" } }, "WORKFLOW_REPAIR_EMPTY"],
  ];
  for (const [args, code, message] of cases) {
    const answer = w.plan(args);
    assert.equal(answer.error, code, JSON.stringify(args));
    assert.equal(answer.runtimePolicy, true);
    if (message) assert.equal(answer.message, message);
  }
  assert.equal(w.plan(cases[6][0]).stepId, "get");
  assert.equal(fs.readFileSync(path.join(home, "workflow-checkpoint.json"), "utf8"), stored);
  // Appending keeps the title and the existing step's record.
  const appended = w.plan({ expectedRevision: 1, append: [{ ...convert }] });
  assert.deepEqual([appended.revision, appended.title, appended.steps.map((s) => s.id), appended.ready], [2, "t", ["get", "conv"], ["get"]]);
  assert.throws(() => { fs.writeFileSync(path.join(home, "workflow-checkpoint.json"), '{"version":2}'); workflowAt(home); }, /Unsupported workflow checkpoint/);
});

test("an acceptance change rechecks the stored receipt; an argument change resets the step and its dependants", async () => {
  const home = temp("repair");
  const workspace = temp("repair-ws");
  const w = workflowAt(home, fileVerifier(workspace));
  w.plan({ expectedRevision: 0, title: "t", steps: [download(), convert] });
  const calls = [];
  assert.equal((await w.run("get", writer(workspace, calls))).state, "completed");
  const converted = await w.run("conv", writer(workspace, calls));
  assert.equal(converted.state, "completed");
  // The reference resolved to the download's normalised receipt.
  assert.equal(calls[1].args.source, "a.tif");

  const repaired = w.repair({ stepId: "conv", expectedRevision: 1, acceptance: [{ kind: "file", path: "b.gpkg" }, { kind: "result", pointer: "/output", equals: "b.gpkg" }] });
  assert.deepEqual(repaired.steps.map((s) => [s.id, s.state]), [["get", "completed"], ["conv", "failed"]]);
  assert.equal(repaired.steps[1].recovery.action, "verify");
  const rechecked = await w.run("conv", writer(workspace, calls));
  assert.deepEqual([rechecked.state, rechecked.reconciled, calls.length], ["completed", true, 2]);

  const reset = w.plan({ expectedRevision: 2, repair: { stepId: "get", arguments: { output: "a.tif", quality: "high" } } });
  assert.deepEqual(reset.steps.map((s) => [s.id, s.state, s.attempts]), [["get", "pending", 0], ["conv", "pending", 0]]);
});

test("a changed download output fails its dependant and asks for the download's repair", async () => {
  const home = temp("changed");
  const workspace = temp("changed-ws");
  const asked = [];
  const w = workflowAt(home, fileVerifier(workspace, asked));
  w.plan({ expectedRevision: 0, title: "t", steps: [download(), { ...convert, arguments: { source: "a.tif", output: "b.gpkg" } }] });
  const calls = [];
  await w.run("get", writer(workspace, calls));
  fs.writeFileSync(path.join(workspace, "a.tif"), "someone else's bytes");
  const answer = await w.run("conv", writer(workspace, calls));
  assert.deepEqual([answer.error, answer.stepId, answer.checks[0].error], ["WORKFLOW_DEPENDENCY_CHANGED", "get", "WORKFLOW_ARTIFACT_CHANGED"]);
  assert.deepEqual(w.view().steps.map((s) => [s.id, s.state, s.recovery?.action ?? null]), [["get", "failed", "repair"], ["conv", "pending", null]]);
  assert.equal(calls.length, 1);
  assert.deepEqual(asked.map((c) => c.path), ["a.tif", "a.tif"]);
});

test("a file check naming another existing file is an output mismatch", async () => {
  const workspace = temp("mismatch-ws");
  fs.writeFileSync(path.join(workspace, "old.tif"), "old");
  const asked = [];
  const w = workflowAt(temp("mismatch"), fileVerifier(workspace, asked));
  w.plan({ expectedRevision: 0, title: "t", steps: [download([{ kind: "file", path: "old.tif" }])] });
  const answer = await w.run("get", writer(workspace));
  assert.equal(answer.error, "WORKFLOW_ACCEPTANCE_FAILED");
  assert.equal(answer.checks[0].error, "WORKFLOW_OUTPUT_MISMATCH");
  assert.deepEqual(asked, []);
  // Without a verifier an artifact check is never taken as passed.
  const bare = workflowAt(temp("bare"));
  bare.plan({ expectedRevision: 0, title: "t", steps: [download()] });
  const unverified = await bare.run("get", writer(workspace));
  assert.equal(unverified.checks[0].error, "WORKFLOW_VERIFIER_UNAVAILABLE");
  assert.equal(unverified.recovery.action, "verify");
});

test("a step open at a crash is unknown and never resent; only a receipt or a reconciled record closes it", async () => {
  const home = temp("crash");
  const workspace = temp("crash-ws");
  const w = workflowAt(home, fileVerifier(workspace));
  w.plan({ expectedRevision: 0, title: "t", steps: [download()] });
  w.run("get", () => new Promise(() => {}));
  await new Promise((resolve) => setImmediate(resolve));
  assert.equal(w.view().steps[0].state, "running");
  assert.equal((await w.run("get", writer(workspace))).error, "WORKFLOW_STEP_BUSY");
  assert.equal(w.plan({ expectedRevision: 1, title: "t", steps: [download()] }).error, "WORKFLOW_UNRESOLVED");

  const after = workflowAt(home, fileVerifier(workspace));
  assert.deepEqual([after.view().steps[0].state, after.view().steps[0].recovery.action], ["unknown", "reconcile"]);
  const calls = [];
  const refused = await after.run("get", writer(workspace, calls), { reconcile: () => null });
  assert.deepEqual([refused.error, refused.message, calls.length], ["WORKFLOW_RECONCILIATION_REQUIRED", "上次操作结果未知。先核对原操作或实际成果，不自动重发。", 0]);
  // The policy's reconciled record of the operation, with the file really there, completes it.
  fs.writeFileSync(path.join(workspace, "a.tif"), "tiles");
  const reconciled = await after.run("get", writer(workspace, calls), { reconcile: () => ({ output: "a.tif" }) });
  assert.deepEqual([reconciled.state, reconciled.reconciled, calls.length], ["completed", true, 0]);
});

test("a failed dispatch is kept as the step's last error, an uncertain one as unknown", async () => {
  const cases = [
    [{ error: "TOOL_FAILED" }, "failed", "retry"],
    [{ jobId: "j", backgroundResult: { state: "paused" } }, "failed", "retry"],
    [{ isError: true, content: [{ type: "text", text: "MCP_RESULT_UNKNOWN: lost" }] }, "unknown", "reconcile"],
    [{ error: "BACKGROUND_WAIT_DETACHED" }, "unknown", "reconcile"],
  ];
  for (const [result, state, action] of cases) {
    const w = workflowAt(temp("fail"));
    w.plan({ expectedRevision: 0, title: "t", steps: [download()] });
    const answer = await w.run("get", async () => result);
    assert.deepEqual([answer.error, answer.state, answer.recovery.action], ["WORKFLOW_STEP_FAILED", state, action], JSON.stringify(result));
    assert.deepEqual(w.step("get").lastError, result);
  }
  const w = workflowAt(temp("throw"));
  w.plan({ expectedRevision: 0, title: "t", steps: [download()] });
  const thrown = await w.run("get", async () => { throw new Error("gone"); });
  assert.deepEqual([thrown.error, w.step("get").state], ["WORKFLOW_STEP_INTERRUPTED", "unknown"]);
});

test("result checks read the normalised MCP result; an unreadable pointer says how to repair the check", async () => {
  const envelope = { connectorId: "x", toolName: "y", result: { content: [{ type: "text", text: JSON.stringify({ data: { crs: "EPSG:4326", layers: [1, 2] } }) }] } };
  assert.deepEqual(normalise(envelope), { data: { crs: "EPSG:4326", layers: [1, 2] } });
  const cases = [
    [{ kind: "result", pointer: "/data/crs", equals: "EPSG:4326" }, true],
    [{ kind: "result", pointer: "/data/layers", minItems: 3 }, false],
    [{ kind: "result", pointer: "/data", requiredFields: ["crs"] }, true],
    [{ kind: "result", pointer: "/result/content", minItems: 1 }, false, "WORKFLOW_ACCEPTANCE_FIELD_UNAVAILABLE"],
  ];
  for (const [check, verified, error] of cases) {
    const w = workflowAt(temp("result"));
    w.plan({ expectedRevision: 0, title: "t", steps: [{ id: "q", title: "q", tool: "sources_list", arguments: {}, acceptance: [check] }] });
    const answer = await w.run("q", async () => envelope);
    assert.equal(answer.state, verified ? "completed" : "failed", JSON.stringify(check));
    if (error) assert.deepEqual([answer.checks[0].error, answer.checks[0].resultRootKeys], [error, ["data"]]);
  }
});

test("a write step waits for no other step and none runs beside it", async () => {
  const w = workflowAt(temp("lock"));
  const read = { id: "r", title: "r", tool: "sources_list", arguments: {}, acceptance: [{ kind: "result", equals: [] }] };
  const read2 = { ...read, id: "r2", arguments: { page: 2 } };
  w.plan({ expectedRevision: 0, title: "t", steps: [read, read2, download()] });
  let release;
  const held = w.run("r", () => new Promise((resolve) => (release = resolve)));
  await new Promise((resolve) => setImmediate(resolve));
  assert.equal((await w.run("get", async () => ({ output: "a.tif" }))).error, "WORKFLOW_RESOURCE_BUSY");
  assert.equal((await w.run("r2", async () => [])).state, "completed");
  release([]);
  assert.equal((await held).state, "completed");
});

// The policy with the program's catalogue and the host's own tools.
const CATALOGUE = [
  { function: { name: "sources_list", parameters: { type: "object" } } },
  { function: { name: "data_download_start", parameters: { type: "object", properties: { output: { type: "string" }, planId: { type: "string" } } } } },
  { function: { name: "mcp_call", parameters: { type: "object", properties: { connectorId: { type: "string" }, toolName: { type: "string" }, arguments: { type: "object" } }, required: ["connectorId", "toolName", "arguments"] } } },
];

test("through the policy: workflow tools, the step's own tool, evidence and the goal's completion", async () => {
  const workspace = temp("policy-ws");
  const home = temp("policy");
  const policy = new RuntimePolicy(home, [...CATALOGUE, ...RUNTIME_TOOLS], { verifyArtifact: fileVerifier(workspace) });
  policy.begin({ conversationId: "c1", workspace, runId: "r1", input: "deliver a.gpkg" });
  const dispatched = [];
  const dispatch = async (args, operationId, tool) => {
    dispatched.push(tool);
    fs.writeFileSync(path.join(workspace, args.output), "rows");
    return { taskId: "t1", output: args.output };
  };
  const step = { id: "dl", title: "download", tool: "data_download_start", arguments: { planId: "p", output: "a.gpkg" }, acceptance: [{ kind: "vector", path: "a.gpkg" }] };
  const planned = await policy.execute("mcp_call", { connectorId: "builtin-runtime-workflow", toolName: "runtime_workflow_plan", arguments: { expectedRevision: 0, title: "t", steps: [step] } }, "c1", dispatch);
  assert.deepEqual(planned.ready, ["dl"]);
  assert.equal((await policy.execute("mcp_call", { connectorId: "builtin-runtime-workflow", toolName: "workspace_delete", arguments: {} }, "c2", dispatch)).error, "TOOL_NOT_ALLOWED");
  assert.equal((await policy.execute("runtime_workflow_plan", { expectedRevision: 1, title: "t", steps: [{ ...step, acceptance: [{ kind: "file", path: "a.gpkg", size: 3 }] }] }, "c3", dispatch)).error, "TOOL_ARGUMENT_INVALID");

  const complete = { expectedRevision: policy.checkpoint.revision, action: "complete", evidenceIds: ["x"] };
  assert.equal((await policy.execute("runtime_task_update", complete, "c4", dispatch)).error, "WORKFLOW_ACCEPTANCE_REQUIRED");
  // A direct call equal to the step is run as the step.
  const ran = await policy.execute("data_download_start", { output: "a.gpkg", planId: "p" }, "c5", dispatch);
  assert.deepEqual([ran.stepId, ran.state, dispatched], ["dl", "completed", ["data_download_start"]]);
  const evidence = Object.values(policy.checkpoint.evidence).filter((e) => e.source === "native-workflow-acceptance");
  assert.deepEqual(evidence.map((e) => [e.resourceIds[0], e.verified]), [[`${policy.workflow.state.id}:dl`, true]]);
  assert.equal(policy.compactView().workflow.complete, true);
  // Run again: reused from its receipt, not dispatched; the state shows the normalised result.
  assert.equal((await policy.execute("runtime_workflow_run", { stepId: "dl" }, "c6", dispatch)).reused, true);
  assert.equal(dispatched.length, 1);
  const state = await policy.execute("runtime_workflow_state", { stepId: "dl", includeResult: true }, "c7", dispatch);
  assert.deepEqual([state.state, state.acceptanceResult.output], ["completed", "a.gpkg"]);
  // The step's tool under other arguments is a call of its own.
  const apart = await policy.execute("data_download_start", { output: "b.gpkg", planId: "p" }, "c8", dispatch);
  assert.deepEqual([apart.stepId, apart.output, dispatched.length], [undefined, "b.gpkg", 2]);

  policy.finish("completed");
  const other = new RuntimePolicy(home, [...CATALOGUE, ...RUNTIME_TOOLS]);
  assert.throws(() => other.begin({ conversationId: "c1", workspace: temp("elsewhere") }), /WORKFLOW_SCOPE_MISMATCH/);
});

test("an extension listing names the workflow's connector when unqueried or asked about workflows", async () => {
  const policy = new RuntimePolicy(temp("extensions"), [{ function: { name: "extensions_list", parameters: { type: "object" } } }, ...RUNTIME_TOOLS]);
  policy.begin({ conversationId: "c1", runId: "r1", input: "what can you do" });
  const listing = async () => ({ connectors: [{ connectorId: "maps", enabled: true }] });
  const cases = [
    [{}, ["runtime_workflow_plan", "runtime_workflow_run", "runtime_workflow_state", "runtime_workflow_repair"]],
    [{ query: "交付 a GeoPackage" }, ["runtime_workflow_plan", "runtime_workflow_run", "runtime_workflow_state", "runtime_workflow_repair"], true],
    [{ query: "weather" }, null],
  ];
  for (const [args, names, schemas] of cases) {
    const answer = await policy.execute("extensions_list", args, null, listing);
    const connector = answer.connectors.find((c) => c.connectorId === "builtin-runtime-workflow");
    assert.equal(answer.connectors[0].connectorId, "maps");
    if (!names) {
      assert.equal(connector, undefined, JSON.stringify(args));
      continue;
    }
    assert.deepEqual([connector.name, connector.enabled], ["任务步骤与验收", true]);
    assert.deepEqual(connector.tools.map((t) => (schemas ? t.name : t)), names);
    if (schemas) assert.equal(connector.tools[0].inputSchema.required[0], "expectedRevision");
  }
});

test("a native check holds by the completion rule and is asked of the program again on a recheck", async () => {
  for (const [result, resourceKind, resourceId] of [[{ taskId: "t1" }, "data", "t1"], [{ jobId: "j1" }, "imagery", "j1"]]) {
    const asked = [];
    const w = new RuntimeWorkflow(temp("native"), {
      verify: async (check) => (asked.push(check), { verified: false, state: "failed" }),
      nativeEvidence: (tool, args, r) => tool === "data_download_start" && (r?.taskId ?? r?.jobId) === resourceId,
      knownTool: () => true,
    });
    const fetch = { id: "fetch", title: "fetch", tool: "data_download_start", arguments: { planId: "p" }, acceptance: [{ kind: "native" }] };
    const use = { id: "use", title: "use", dependsOn: ["fetch"], tool: "sources_list", arguments: {}, acceptance: [{ kind: "result", equals: [] }] };
    w.plan({ expectedRevision: 0, title: "t", steps: [fetch, use] });
    assert.equal((await w.run("fetch", async () => result)).state, "completed");
    assert.deepEqual(asked, []);
    const answer = await w.run("use", async () => []);
    assert.equal(answer.error, "WORKFLOW_DEPENDENCY_CHANGED");
    assert.deepEqual(asked, [{ kind: "native", resourceKind, resourceId }]);
    assert.equal(w.step("fetch").checks[0].state, "failed");
  }
});
