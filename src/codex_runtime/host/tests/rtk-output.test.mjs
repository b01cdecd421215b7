// The command-output summariser: filters, limits, the pinned tool and the request walk.
import assert from "node:assert/strict";
import { createHash } from "node:crypto";
import fs from "node:fs";
import os from "node:os";
import path from "node:path";
import { test } from "node:test";

import { createOutputCompactor, filterFor } from "../rtk-output.mjs";

test("commands find their filter only in the plain forms", () => {
  const cases = [
    ["git status", "git-status"],
    [["git", "-C", "/repo", "--no-pager", "log"], "git-log"],
    ["git --no-pager diff", "git-diff"],
    ["git -c color.ui=never log", null],
    ["git push", null],
    ["rg foo src", "grep"],
    ["rg --json foo", null],
    ["rg foo | head", null],
    ["grep -r x . ; rm -rf /", null],
    ["echo $(whoami)", null],
    ["ls `pwd`", null],
    ["fd pattern", "find"],
    ["find . -name x", process.platform === "win32" ? null : "find"],
    ["cargo test", "cargo-test"],
    ["cargo build", null],
    ["python -m pytest -q", "pytest"],
    ["/usr/bin/pytest", "pytest"],
    ["go test ./...", "go-test"],
    ["go build", "go-build"],
    ["npx tsc --noEmit", "tsc"],
    ["mypy src", "mypy"],
    ["ruff check .", "ruff-check"],
    ["ruff format", "ruff-format"],
    ["npx prettier --check .", "prettier"],
    ['pwsh.exe -NoProfile -NonInteractive -Command "git status"', "git-status"],
    ["cmd.exe /c rg x", "grep"],
    ["C:\\tools\\RG.EXE x", "grep"],
    ["make", null],
  ];
  for (const [command, filter] of cases) assert.equal(filterFor(command), filter, JSON.stringify(command));
});

// A stand-in for the tool: prints a fixed summary, its arguments and its home.
function fakeTool({ body } = {}) {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), "tellan-rtk-"));
  const executable = path.join(dir, "rtk");
  fs.writeFileSync(executable, body ?? '#!/bin/sh\ncat > /dev/null\necho run >> "$HOME/runs"\necho "short summary $1 $2 $3 home=$HOME"\necho "error: disk nearly full"\n', { mode: 0o755 });
  const settingsFile = path.join(dir, "settings.json");
  fs.writeFileSync(settingsFile, JSON.stringify({ enabled: true }));
  const profile = path.join(dir, "profile");
  fs.mkdirSync(profile);
  const sha256 = createHash("sha256").update(fs.readFileSync(executable)).digest("hex");
  return { enabled: true, executable, settingsFile, profile, sha256 };
}

const LONG = Array.from({ length: 40 }, (_, i) => `line ${i} of ordinary output`).join("\n") + "\nerror: disk nearly full\nwarning: slow disk\n";

test("a successful long output is summarised, keeping the diagnostics the summary lacks", async () => {
  const runtime = fakeTool();
  const compactor = createOutputCompactor(runtime);
  const out = await compactor.compact(LONG, "git status", 0);
  assert.equal(
    out,
    `[RTK summary: git-status; original stdout retained in local execution history]\nshort summary pipe --filter git-status home=${runtime.profile}\nerror: disk nearly full\nPreserved diagnostics:\nwarning: slow disk`,
  );
  // A cached summary is reused without running the tool again.
  assert.equal(await compactor.compact(LONG, "git status", 0), out);
  assert.equal(fs.readFileSync(path.join(runtime.profile, "runs"), "utf8"), "run\n");
});

test("outputs outside the limits or the filters stay as they are", async () => {
  const compactor = createOutputCompactor(fakeTool());
  const cases = [
    ["599 characters", "x".repeat(599), "git status", 0],
    ["failed command", LONG, "git status", 1],
    ["no filter", LONG, "make all", 0],
    ["a pipeline", LONG, "rg foo | head", 0],
    ["JSON text", JSON.stringify({ lines: LONG }), "git status", 0],
    ["array text", `[${LONG}`, "git status", 0],
  ];
  for (const [name, stdout, command, code] of cases) assert.equal(await compactor.compact(stdout, command, code), stdout, name);
  assert.notEqual(await compactor.compact("y".repeat(600), "git status", 0), "y".repeat(600));
});

test("a tool that differs from its pinned digest, or unusable settings, is never run", async () => {
  const marker = path.join(fs.mkdtempSync(path.join(os.tmpdir(), "tellan-rtk-ran-")), "ran");
  const cases = [
    ["digest differs", (r) => ({ ...r, sha256: "0".repeat(64) })],
    ["digest not lower case", (r) => ({ ...r, sha256: r.sha256.toUpperCase() })],
    ["settings disabled", (r) => (fs.writeFileSync(r.settingsFile, '{"enabled":false}'), r)],
    ["profile missing", (r) => ({ ...r, profile: undefined })],
    ["linked executable", (r) => {
      const link = path.join(path.dirname(r.executable), "rtk-link");
      fs.symlinkSync(r.executable, link);
      return { ...r, executable: link };
    }],
  ];
  for (const [name, change] of cases) {
    const runtime = change(fakeTool({ body: `#!/bin/sh\ntouch ${marker}\necho s\n` }));
    assert.equal(await createOutputCompactor(runtime).compact(LONG, "git status", 0), LONG, name);
    assert.equal(fs.existsSync(marker), false, name);
  }
});

test("the settings file, not the turn's record, decides whether the tool runs", async () => {
  // Switched on after the turn began: the record still says off.
  const runtime = { ...fakeTool(), enabled: false };
  const compactor = createOutputCompactor(runtime);
  assert.ok((await compactor.compact(LONG, "git status", 0)).startsWith("[RTK summary: git-status;"));
  // Switched off during the turn: the next output stays whole.
  fs.writeFileSync(runtime.settingsFile, '{"enabled":false}');
  assert.equal(await compactor.compact(`${LONG}more\n`, "git status", 0), `${LONG}more\n`);
});

test("a failing tool, or a summary no shorter than the output, gives no summary", async () => {
  const failing = fakeTool({ body: "#!/bin/sh\ncat > /dev/null\necho partial\nexit 3\n" });
  assert.equal(await createOutputCompactor(failing).compact(LONG, "git status", 0), LONG);
  const verbose = fakeTool({ body: `#!/bin/sh\ncat\necho more\n` });
  assert.equal(await createOutputCompactor(verbose).compact(LONG, "git status", 0), LONG);
  const empty = fakeTool({ body: "#!/bin/sh\ncat > /dev/null\n" });
  assert.equal(await createOutputCompactor(empty).compact(LONG, "git status", 0), LONG);
});

test("command records and their result envelope are summarised once", async () => {
  const compactor = createOutputCompactor(fakeTool());
  const record = { command: ["git", "status"], stdout: LONG, exitCode: 0, status: "completed" };
  const done = await compactor.record({ ok: true, result: record });
  assert.equal(done.result.stdoutSummarized, true);
  assert.equal(done.result.stdoutOriginalChars, LONG.length);
  assert.ok(done.result.stdout.startsWith("[RTK summary: git-status;"));
  for (const other of [{ ...record, status: "running" }, { ...record, exitCode: 2 }, { ...record, command: "git status" }, { nested: { result: record } }]) {
    assert.equal(await compactor.record(other), other);
  }
});

test("a request's exec and background outputs are summarised; an unchanged request is the same object", async () => {
  const compactor = createOutputCompactor(fakeTool());
  const request = {
    input: [
      { type: "function_call", call_id: "a", name: "functions.exec_command", arguments: JSON.stringify({ cmd: "git status" }) },
      { type: "function_call_output", call_id: "a", output: "Process running with session ID 7\n" },
      { type: "function_call", call_id: "b", name: "write_stdin", arguments: JSON.stringify({ session_id: 7 }) },
      { type: "function_call_output", call_id: "b", output: `Chunk\nProcess exited with code 0\nOutput:\n${LONG}` },
      { type: "function_call", call_id: "c", name: "mcp_call", arguments: JSON.stringify({ connectorId: "builtin-background-commands", toolName: "background_command_get" }) },
      { type: "function_call_output", call_id: "c", output: JSON.stringify({ command: ["rg", "x"], stdout: LONG, exitCode: 0, status: "succeeded" }) },
      { type: "function_call", call_id: "d", name: "exec_command", arguments: JSON.stringify({ cmd: "git status" }) },
      { type: "function_call_output", call_id: "d", output: `Process exited with code 1\nOutput:\n${LONG}` },
    ],
  };
  const out = await compactor.request(request);
  assert.ok(out.input[3].output.startsWith("Chunk\nProcess exited with code 0\nOutput:\n[RTK summary: git-status;"));
  assert.equal(JSON.parse(out.input[5].output).stdoutSummarized, true);
  assert.equal(out.input[7], request.input[7]);
  assert.equal(out.input[1], request.input[1]);
  const plain = { input: [request.input[6], request.input[7]] };
  assert.equal(await compactor.request(plain), plain);
  assert.equal(await createOutputCompactor(null).request(request), request);
});
