// The two commands Codex runs as hooks: the plug-in hook runner and the policy hook.
import assert from "node:assert/strict";
import { spawn } from "node:child_process";
import fs from "node:fs";
import { createServer } from "node:http";
import os from "node:os";
import path from "node:path";
import { test } from "node:test";
import { fileURLToPath } from "node:url";

import { hookInvocation, substituteRoots } from "../plugin-hook-runner.mjs";

const here = path.dirname(fileURLToPath(import.meta.url));
const runner = path.join(here, "..", "plugin-hook-runner.mjs");
const policyHook = path.join(here, "..", "runtime-policy-hook.mjs");

function run(script, args, { input = "", env = {} } = {}) {
  return new Promise((resolve) => {
    const child = spawn(process.execPath, [script, ...args], { env, stdio: ["pipe", "pipe", "pipe"] });
    let stdout = "";
    let stderr = "";
    child.stdout.on("data", (d) => (stdout += d));
    child.stderr.on("data", (d) => (stderr += d));
    child.on("close", (code) => resolve({ code, stdout, stderr }));
    child.stdin.on("error", () => {});
    child.stdin.end(input);
  });
}

// A package and data folder whose names hold blanks, quotes and shell metacharacters.
function hostileFolders() {
  const base = fs.mkdtempSync(path.join(os.tmpdir(), "tellan-hook-"));
  const packageRoot = path.join(base, `pkg dir $(touch pwned) 'q' "d" \`x\`;&`);
  const dataRoot = path.join(base, "data $HOME ${PATH}");
  fs.mkdirSync(packageRoot, { recursive: true });
  fs.mkdirSync(dataRoot, { recursive: true });
  fs.writeFileSync(path.join(packageRoot, "note.txt"), "package note");
  return { base, packageRoot, dataRoot };
}

function descriptor(base, handler, roots) {
  const file = path.join(base, "descriptor.json");
  fs.writeFileSync(file, JSON.stringify({ packageRoot: roots.packageRoot, dataRoot: roots.dataRoot, handler }));
  return file;
}

test("folder references reach the shell as the folders themselves, in every quoting context", async () => {
  const roots = hostileFolders();
  const cwd = process.cwd();
  const cases = [
    ["unquoted", 'cat ${PLUGIN_ROOT}/note.txt', "package note"],
    ["double-quoted", 'cat "${CODEX_PLUGIN_ROOT}/note.txt"', "package note"],
    ["single-quoted", "printf %s '${CLAUDE_PLUGIN_ROOT}'", roots.packageRoot],
    ["data root", 'printf %s ${PLUGIN_DATA} "|${CODEX_PLUGIN_DATA}|" \'${CLAUDE_PLUGIN_DATA}\'', `${roots.dataRoot}|${roots.dataRoot}|${roots.dataRoot}`],
    ["escaped reference stays literal", "printf %s \\${PLUGIN_ROOT}", "${PLUGIN_ROOT}"],
    // Substitutions open quoting contexts of their own, however deep.
    ["inside $(…) in double quotes", 'printf %s "$(printf %s ${PLUGIN_ROOT})"', roots.packageRoot],
    ["inside a quoted $(…) in double quotes", 'printf %s "$(cat "${PLUGIN_ROOT}/note.txt")"', "package note"],
    ["inside backticks", "printf %s \"`printf %s ${PLUGIN_ROOT}`\"", roots.packageRoot],
    ["two levels deep", 'printf %s "$(printf %s "$(printf %s ${PLUGIN_DATA})")"', roots.dataRoot],
    ["parentheses inside $(…)", 'printf %s "$( (printf %s ${PLUGIN_ROOT}) )"', roots.packageRoot],
    ["other variables untouched", "printf %s ${OTHER_ROOT}x", "x"],
  ];
  try {
    for (const [name, command, expected] of cases) {
      const file = descriptor(roots.base, { type: "command", command }, roots);
      const out = await run(runner, [file], { env: { PATH: process.env.PATH, SHELL: "/bin/sh" } });
      assert.equal(out.code, 0, `${name}: ${out.stderr}`);
      assert.equal(out.stdout, expected, name);
    }
    assert.equal(fs.existsSync(path.join(cwd, "pwned")), false);
    assert.equal(fs.readdirSync(roots.base).includes("pwned"), false);
  } finally {
    fs.rmSync(roots.base, { recursive: true, force: true });
  }
});

test("a folder's text never reaches the shell's parser: references become expansions of its variables", () => {
  const command = substituteRoots("ls ${PLUGIN_ROOT} \"${CODEX_PLUGIN_DATA}\" '${CLAUDE_PLUGIN_ROOT}' \"$(echo ${PLUGIN_ROOT})\"");
  assert.equal(command, `ls "\${PLUGIN_ROOT}" "\${CODEX_PLUGIN_DATA}" ''"\${CLAUDE_PLUGIN_ROOT}"'' "$(echo "\${PLUGIN_ROOT}")"`);
});

test("the hook's shell sees only allow-listed variables and the six folders", async () => {
  const roots = hostileFolders();
  const env = {
    PATH: process.env.PATH,
    HOME: "/home/someone",
    LANG: "C.UTF-8",
    LC_CTYPE: "C.UTF-8",
    SHELL: "/bin/sh",
    TELLAN_CODEX_BRIDGE_TOKEN: "bridge-secret",
    CODEX_HOME: "/codex/home",
    AWS_SECRET_ACCESS_KEY: "cloud-secret",
    DATABASE_URL: "postgres://u:p@h/db",
  };
  try {
    const file = descriptor(roots.base, { type: "command", command: "env" }, roots);
    const out = await run(runner, [file], { env });
    assert.equal(out.code, 0, out.stderr);
    const seen = Object.fromEntries(out.stdout.trim().split("\n").map((line) => [line.slice(0, line.indexOf("=")), line.slice(line.indexOf("=") + 1)]));
    for (const name of ["TELLAN_CODEX_BRIDGE_TOKEN", "CODEX_HOME", "AWS_SECRET_ACCESS_KEY", "DATABASE_URL"]) assert.equal(seen[name], undefined, name);
    for (const name of ["PLUGIN_ROOT", "CODEX_PLUGIN_ROOT", "CLAUDE_PLUGIN_ROOT"]) assert.equal(seen[name], roots.packageRoot, name);
    for (const name of ["PLUGIN_DATA", "CODEX_PLUGIN_DATA", "CLAUDE_PLUGIN_DATA"]) assert.equal(seen[name], roots.dataRoot, name);
    assert.equal(seen.HOME, "/home/someone");
    assert.equal(seen.LC_CTYPE, "C.UTF-8");
  } finally {
    fs.rmSync(roots.base, { recursive: true, force: true });
  }
});

test("the runner passes the event in, the output out and the exit code back; a bad handler exits 1", async () => {
  const roots = hostileFolders();
  const env = { PATH: process.env.PATH, SHELL: "/bin/sh" };
  try {
    const echo = descriptor(roots.base, { type: "command", command: "cat; echo oops >&2; exit 7" }, roots);
    const out = await run(runner, [echo], { input: '{"hook_event_name":"PreToolUse"}', env });
    assert.deepEqual([out.code, out.stdout, out.stderr], [7, '{"hook_event_name":"PreToolUse"}', "oops\n"]);
    const ignores = descriptor(roots.base, { type: "command", command: "exit 0" }, roots);
    assert.equal((await run(runner, [ignores], { input: "x".repeat(1 << 20), env })).code, 0);
    for (const handler of [{ type: "command", command: "   " }, { type: "command" }]) {
      const file = descriptor(roots.base, handler, roots);
      const bad = await run(runner, [file], { env });
      assert.equal(bad.code, 1);
      assert.match(bad.stderr, /PLUGIN_HOOK_COMMAND_INVALID/);
    }
    assert.equal((await run(runner, [path.join(roots.base, "missing.json")], { env })).code, 1);
    assert.throws(() => hookInvocation({ packageRoot: 1, dataRoot: "/d", handler: { command: "true" } }), /PLUGIN_HOOK_COMMAND_INVALID/);
  } finally {
    fs.rmSync(roots.base, { recursive: true, force: true });
  }
});

// A policy endpoint that records what reached it and answers with `answer(body)`.
async function policyEndpoint(answer) {
  const seen = [];
  const server = createServer((req, res) => {
    let body = "";
    req.on("data", (d) => (body += d));
    req.on("end", () => {
      seen.push({ url: req.url, authorization: req.headers.authorization, type: req.headers["content-type"], body });
      const [status, text] = answer(body);
      if (status === null) return; // never answers
      res.writeHead(status, { "content-type": "application/json" }).end(text);
    });
  });
  await new Promise((resolve) => server.listen(0, "127.0.0.1", resolve));
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), "tellan-policy-hook-"));
  const file = path.join(dir, "runtime-policy-endpoint.json");
  fs.writeFileSync(file, JSON.stringify({ url: `http://127.0.0.1:${server.address().port}/runtime-policy` }));
  return { seen, file, close: () => { server.closeAllConnections(); server.close(); fs.rmSync(dir, { recursive: true, force: true }); } };
}

test("the policy hook posts the event, with no secret even when its environment holds one, and writes the decision", async () => {
  const deny = { hookSpecificOutput: { hookEventName: "PreToolUse", permissionDecision: "deny", permissionDecisionReason: "X: no" } };
  const endpoint = await policyEndpoint(() => [200, JSON.stringify(deny)]);
  try {
    const event = '{"hook_event_name":"PreToolUse","tool_name":"Bash"}';
    const out = await run(policyHook, [endpoint.file], { input: event, env: { TELLAN_CODEX_BRIDGE_TOKEN: "tok" } });
    assert.equal(out.code, 0, out.stderr);
    assert.deepEqual(JSON.parse(out.stdout), deny);
    assert.deepEqual(endpoint.seen, [{ url: "/runtime-policy", authorization: undefined, type: "application/json", body: event }]);
  } finally {
    endpoint.close();
  }
});

test("the policy hook fails closed: every failure blocks with exit code 2", async () => {
  const cases = [
    ["refused by the host", () => [409, ""], {}, "Execution policy unavailable"],
    ["an error answer", () => [400, '{"error":{"message":"bad"}}'], {}, "Execution policy unavailable"],
    ["an answer that is not an object", () => [200, "[1]"], {}, "Execution policy answer invalid"],
    ["an answer that is not JSON", () => [200, "{"], {}, "Execution policy answer invalid"],
    ["refused for want of a reported run of the hook", () => [403, ""], {}, "Execution policy unavailable"],
    ["no endpoint file", () => [200, "{}"], { missingFile: true }, "Execution policy unavailable"],
    ["no host listening", () => [200, "{}"], { closed: true }, "Execution policy unavailable"],
  ];
  for (const [name, answer, how, message] of cases) {
    const endpoint = await policyEndpoint(answer);
    if (how.closed) endpoint.close();
    try {
      const file = how.missingFile ? `${endpoint.file}.gone` : endpoint.file;
      const out = await run(policyHook, [file], { input: "{}", env: {} });
      assert.equal(out.code, 2, name);
      assert.equal(out.stdout, "", name);
      assert.equal(out.stderr, `Tellan execution preflight failed: ${message}\n`, name);
    } finally {
      if (!how.closed) endpoint.close();
    }
  }
});

test("a host that never answers blocks the tool at the hook's limit", async () => {
  const { policyDecision } = await import("../runtime-policy-hook.mjs");
  const endpoint = await policyEndpoint(() => [null]);
  try {
    await assert.rejects(policyDecision("{}", endpoint.file, { limitMs: 50 }), /Execution policy unavailable/);
  } finally {
    endpoint.close();
  }
});
