// The host's side of the line protocol against its one declaration (host-lines.json): every
// line type a host module writes or reads is declared there and named through codex-lines.mjs,
// never spelled as a string of its own. The program's side is checked in its own tests.
import assert from "node:assert/strict";
import fs from "node:fs";
import { test } from "node:test";

import { HOST_LINE, PROGRAM_LINE } from "../codex-lines.mjs";
import { createProgramRequests } from "../codex-requests.mjs";

const folder = new URL("../", import.meta.url);
const declared = JSON.parse(fs.readFileSync(new URL("host-lines.json", folder), "utf8"));
const modules = fs
  .readdirSync(folder)
  .filter((name) => name.endsWith(".mjs"))
  .map((name) => [name, fs.readFileSync(new URL(name, folder), "utf8")]);
const lineNames = new Set([...Object.keys(declared.host), ...Object.keys(declared.program)]);

test("each declared line has its members and the names module gives every declared type", () => {
  for (const side of ["host", "program"])
    for (const [type, line] of Object.entries(declared[side])) assert.ok(Array.isArray(line.members), `${side} ${type}`);
  const serving = ["end", "answered", "noted", "stored", "forwarded"];
  for (const [type, line] of Object.entries(declared.host)) assert.ok(serving.includes(line.served), `host ${type}`);
  assert.deepEqual(Object.keys(HOST_LINE), Object.keys(declared.host));
  assert.deepEqual(Object.keys(PROGRAM_LINE), Object.keys(declared.program));
  assert.ok(Object.isFrozen(HOST_LINE) && Object.isFrozen(PROGRAM_LINE));
});

test("the host modules name only declared lines, and spell none of them out", () => {
  const named = { HOST_LINE: declared.host, PROGRAM_LINE: declared.program };
  const spelled = [
    // ask("x", ...), send({ type: "x" ...}), a multi-line line's `type: "x",`, message.type === "x"
    /\bask\(\s*"(\w+)"/g,
    /\b(?:send|emit|out)\(\{\s*type:\s*"(\w+)"/g,
    /^\s+type:\s*"(\w+)",$/gm,
    /\.type\s*[!=]==?\s*"(\w+)"/g,
  ];
  for (const [name, text] of modules) {
    for (const [, side, type] of text.matchAll(/\b(HOST_LINE|PROGRAM_LINE)\.(\w+)/g))
      assert.ok(Object.hasOwn(named[side], type), `${name}: ${side}.${type} is not declared`);
    for (const pattern of spelled)
      for (const [, type] of text.matchAll(pattern))
        assert.ok(!lineNames.has(type), `${name} spells the line type "${type}" instead of naming it`);
  }
});

test("a request to the program goes out under its declared type with the declared members", () => {
  const sent = [];
  const requests = createProgramRequests({ send: (line) => sent.push(line), requestDeadline: () => ({ close() {}, pause() {} }) });
  requests.ask(HOST_LINE.socketInode, { localAddress: "127.0.0.1", localPort: 1, remoteAddress: "127.0.0.1", remotePort: 2 }, 0);
  assert.equal(sent[0].type, "socketInode");
  for (const member of Object.keys(sent[0]).filter((key) => key !== "type"))
    assert.ok(declared.host.socketInode.members.includes(member), member);
  assert.equal(requests.answer({ type: PROGRAM_LINE.response, requestId: sent[0].requestId, value: { inode: null } }), true);
});

// The members an object literal names at its top level (`key: value` or a shorthand `key`),
// read from just past its opening brace; a spread names none.
function literalKeys(text, at) {
  const keys = [];
  let depth = 0;
  let member = "";
  const end = () => {
    const name = /^\s*"?(\w+)"?\s*(?::|$)/.exec(member);
    if (name && !member.trim().startsWith("...")) keys.push(name[1]);
    member = "";
  };
  for (let i = at; i < text.length; i += 1) {
    const c = text[i];
    if (c === '"' || c === "'" || c === "`") {
      // A string, a template's `${...}` parts skipped whole.
      let j = i + 1;
      for (let nested = 0; j < text.length && (text[j] !== c || nested > 0); j += 1) {
        if (text[j] === "\\") j += 1;
        else if (c === "`" && text[j] === "$" && text[j + 1] === "{") (nested += 1), (j += 1);
        else if (nested > 0 && text[j] === "}") nested -= 1;
      }
      if (depth === 0) member += text.slice(i, j + 1);
      i = j;
    } else if ("({[".includes(c)) {
      depth += 1;
      if (depth === 1) member += c;
    } else if (")}]".includes(c) && depth > 0) {
      depth -= 1;
    } else if (c === "}" || (c === "," && depth === 0)) {
      end();
      if (c === "}") return keys;
    } else if (depth === 0) {
      member += c;
    }
  }
  return keys;
}

// Each line a module spells out for the program, as `{ type: HOST_LINE.x, ... }` or
// `ask(HOST_LINE.x, { ... })`, with the members it names that its type does not declare.
function spelledUndeclared(text) {
  const found = [];
  for (const pattern of [/\{\s*type:\s*HOST_LINE\.(\w+)\s*,?/g, /\bask\(\s*HOST_LINE\.(\w+)\s*,\s*\{/g])
    for (const match of text.matchAll(pattern)) {
      const start = pattern.source.startsWith("\\{") ? match.index + 1 : match.index + match[0].length;
      const keys = literalKeys(text, start).filter((key) => key !== "type");
      found.push([match[1], keys.filter((key) => !declared.host[match[1]]?.members.includes(key))]);
    }
  return found;
}

test("the lines the host modules spell out name only their type's declared members", () => {
  const fixture = 'send({ type: HOST_LINE.heartbeat, at: `${t}:${{ a: 1 }.a}`, note: { runId: 1 }, ...rest });\n' +
    'ask(HOST_LINE.workflowVerify, { check, "verdict": x ? [1, 2] : f(a, b) }, 0);';
  assert.deepEqual(spelledUndeclared(fixture), [["heartbeat", ["at", "note"]], ["workflowVerify", ["verdict"]]]);
  const lines = modules.flatMap(([name, text]) => spelledUndeclared(text).map(([type, extra]) => [name, type, extra]));
  assert.ok(lines.length >= 20, `${lines.length} lines found`);
  for (const [name, type, extra] of lines) assert.deepEqual(extra, [], `${name}: ${type}`);
});
