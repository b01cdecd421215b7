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
