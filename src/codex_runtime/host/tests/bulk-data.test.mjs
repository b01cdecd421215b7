// Bulk geometry kept out of the model's context: coordinate pages and inline map results.
import assert from "node:assert/strict";
import { test } from "node:test";

import {
  compactGeometryHistory,
  compactGeometryRequest,
  compactGeometryToolOutput,
  hasBulkGeometry,
  persistEmbeddedGeometryHistory,
  persistEmbeddedGeometryRequest,
} from "../codex-bulk-data.mjs";

const pairs = (n, sep = " ") => Array.from({ length: n }, (_, i) => `${i}.5, -${i}e1`).join(sep);
const page = (n, sep) => ({ paged: true, executionId: "exec-1", content: `[${pairs(n, sep)}]` });

test("a coordinate page becomes the summary from 64 pairs on", () => {
  assert.equal(compactGeometryToolOutput(JSON.stringify(page(63))), JSON.stringify(page(63)));
  const summary = JSON.parse(compactGeometryToolOutput(JSON.stringify(page(64))));
  assert.deepEqual(
    { ...summary, notice: undefined },
    { bulkData: true, legacyGeometryPage: true, executionId: "exec-1", totalChars: page(64).content.length, retainedLocally: true,
      requiresLocalProcessing: true, exportTool: "mcp_result_export", notice: undefined },
  );
  assert.ok(summary.notice.startsWith("This historical coordinate page is omitted from model context."));
  // Polylines of web-map services count too; the page inside `result` keeps its envelope.
  const wrapped = JSON.parse(compactGeometryToolOutput(JSON.stringify({ connectorId: "x", result: page(64, ";") })));
  assert.equal(wrapped.connectorId, "x");
  assert.equal(wrapped.result.bulkData, true);
  for (const other of ["not json", JSON.stringify({ ...page(80), paged: false }), JSON.stringify({ ...page(80), executionId: 5 }), JSON.stringify({ bbox: "1,2,3,4" })]) {
    assert.equal(compactGeometryToolOutput(other), other);
  }
});

test("requests and history compact their tool outputs and keep the rest the same object", () => {
  const big = JSON.stringify(page(64));
  const request = {
    input: [
      { type: "message", role: "user", content: [{ type: "input_text", text: big }] },
      { type: "function_call_output", call_id: "a", output: big },
      { type: "custom_tool_call_output", call_id: "b", output: [{ type: "input_text", text: big }, { type: "input_image", image_url: "x" }] },
    ],
  };
  const out = compactGeometryRequest(request);
  assert.equal(out.input[0], request.input[0]);
  assert.equal(JSON.parse(out.input[1].output).bulkData, true);
  assert.equal(JSON.parse(out.input[2].output[0].text).bulkData, true);
  assert.equal(out.input[2].output[1], request.input[2].output[1]);
  const small = { input: [{ type: "function_call_output", call_id: "a", output: JSON.stringify(page(2)) }] };
  assert.equal(compactGeometryRequest(small), small);
  const history = [{ role: "user", content: big }, { role: "tool", tool_call_id: "a", content: big }];
  const compacted = compactGeometryHistory(history);
  assert.equal(compacted[0], history[0]);
  assert.equal(JSON.parse(compacted[1].content).bulkData, true);
  assert.equal(compactGeometryHistory(history.slice(0, 1))[0], history[0]);
});

const feature = (n) => ({ type: "Feature", geometry: { type: "LineString", coordinates: Array.from({ length: n }, (_, i) => [i, i / 2]) } });

test("bulk geometry counts coordinate tuples, also inside text fields", () => {
  assert.equal(hasBulkGeometry(feature(63)), false);
  assert.equal(hasBulkGeometry(feature(64)), true);
  assert.equal(hasBulkGeometry({ content: [{ type: "text", text: JSON.stringify({ positions: feature(64).geometry.coordinates }) }] }), true);
  assert.equal(hasBulkGeometry({ values: feature(100).geometry.coordinates }), false);
  assert.equal(hasBulkGeometry({ coordinates: Array.from({ length: 80 }, () => [1, "2"]) }), false);
});

const mapCall = (id, connectorId = "builtin-openlayers-mcp") => ({
  type: "function_call", call_id: id, name: "mcp_call", arguments: JSON.stringify({ connectorId, toolName: "addLayer", arguments: { z: 3 } }),
});

test("inline map geometry is saved before a reference reaches the model", async () => {
  const saved = [];
  const save = async (entry) => (saved.push(entry), { bulkData: true, executionId: `codex:c1:${entry.callId}` });
  const result = { result: feature(64), ok: true };
  const request = {
    input: [
      mapCall("a"), { type: "function_call_output", call_id: "a", output: JSON.stringify(result) },
      mapCall("b", "other-mcp"), { type: "function_call_output", call_id: "b", output: JSON.stringify(result) },
      mapCall("c"), { type: "function_call_output", call_id: "c", output: JSON.stringify({ result: { bulkData: true, executionId: "old", ...feature(64) } }) },
    ],
  };
  const out = await persistEmbeddedGeometryRequest(request, save);
  assert.deepEqual(saved, [{ connectorId: "builtin-openlayers-mcp", toolName: "addLayer", arguments: { z: 3 }, callId: "a", result }]);
  assert.deepEqual(JSON.parse(out.input[1].output), { ok: true, result: { bulkData: true, executionId: "codex:c1:a" } });
  assert.equal(out.input[3], request.input[3]);
  assert.equal(out.input[5], request.input[5]);
  const unchanged = { input: request.input.slice(2) };
  assert.equal(await persistEmbeddedGeometryRequest(unchanged, save), unchanged);
  // An answer without a reference, or a failed save, fails the request.
  for (const bad of [async () => ({ bulkData: true }), async () => ({ executionId: "x" }), async () => { throw new Error("offline"); }]) {
    await assert.rejects(persistEmbeddedGeometryRequest(request, bad), { code: "LOCAL_GEOMETRY_NOT_SAVED" });
  }
});

test("imported history pairs each tool call with its tool message", async () => {
  const save = async (entry) => ({ bulkData: true, executionId: `codex:c1:${entry.callId}` });
  const call = (id, connectorId) => ({ id, function: { name: "mcp_call", arguments: JSON.stringify({ connectorId, toolName: "fly" }) } });
  const messages = [
    { role: "assistant", content: "", tool_calls: [call("t1", "builtin-cesium-mcp"), call("t2", "other")] },
    { role: "tool", tool_call_id: "t1", content: JSON.stringify(feature(70)) },
    { role: "tool", tool_call_id: "t2", content: JSON.stringify(feature(70)) },
  ];
  const out = await persistEmbeddedGeometryHistory(messages, save);
  assert.deepEqual(JSON.parse(out[1].content), { bulkData: true, executionId: "codex:c1:t1" });
  assert.equal(out[2], messages[2]);
  const untouched = messages.slice(0, 1);
  assert.equal(await persistEmbeddedGeometryHistory(untouched, save), untouched);
});
