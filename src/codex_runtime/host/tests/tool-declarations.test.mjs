// The host's facts about the agent's tools against their one declaration
// (src/headless_tools/tool-declarations.json): the catalogue that gives each schema, in the
// catalogue's order, the execution policy's class of each tool, and which tools wait for the user.
import assert from "node:assert/strict";
import fs from "node:fs";
import { test } from "node:test";

import { USER_STEP_TOOLS } from "../codex-tool-calls.mjs";
import { CONTEXT_TOOL, SEARCH_TOOL } from "../model-input-context.mjs";
import { TELLAN_POLICY } from "../runtime-policy-tellan.mjs";

const read = (relative) => JSON.parse(fs.readFileSync(new URL(relative, import.meta.url), "utf8"));
const names = (entries) => entries.map((entry) => entry.function.name);
const DECLARED = read("../../../headless_tools/tool-declarations.json").tools;
const declaredWith = (fact, value) => Object.keys(DECLARED).filter((name) => DECLARED[name][fact] === value);

// A read that may change while work runs is the policy's waiting read.
const classOf = (entry) => (entry.effect === "read" && entry.waiting ? "waiting-read" : entry.effect);

test("every catalogue lists exactly its declared tools, in the declaration's order", () => {
  const catalogues = [
    ["codex-tools", names(read("../codex-tools.json"))],
    ["worker-tools", names(read("../worker-tools.json"))],
    ["connector-tools", names(read("../../../headless_tools/connector-tools.json"))],
    ["host", names([SEARCH_TOOL, CONTEXT_TOOL])],
  ];
  for (const [catalogue, listed] of catalogues) assert.deepEqual(listed, declaredWith("catalogue", catalogue), catalogue);
});

test("the policy classes exactly the declared tools, each as declared", () => {
  const classed = Object.keys(TELLAN_POLICY.tools);
  assert.deepEqual(classed.toSorted(), Object.keys(DECLARED).filter((name) => DECLARED[name].policy).toSorted());
  for (const name of classed) assert.equal(classOf(TELLAN_POLICY.tools[name]), DECLARED[name].policy, name);
});

test("the tools that wait for the user are the question and exactly the declared desktop steps", () => {
  assert.deepEqual([...USER_STEP_TOOLS].toSorted(), ["ask_user", ...declaredWith("desktop", true)].toSorted());
});
