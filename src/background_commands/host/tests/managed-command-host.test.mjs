// The host script with the real agent runtime, laid out in a command home as the program does.
import assert from "node:assert/strict";
import { spawn } from "node:child_process";
import fs from "node:fs";
import os from "node:os";
import path from "node:path";
import { createInterface } from "node:readline";
import { test } from "node:test";
import { fileURLToPath } from "node:url";

const here = path.dirname(fileURLToPath(import.meta.url));
const codex = process.env.TELLAN_TEST_CODEX_EXE;
const base = process.env.TELLAN_TEST_DATA_DIR;

// Runs `command` through the host with `env` added to the host's own environment; gives the
// "done" message and the command's standard output.
async function runCommand(name, command, env) {
  const root = path.join(base, `${process.pid}-${name}`);
  fs.rmSync(root, { recursive: true, force: true });
  const home = path.join(root, "home");
  const workspace = path.join(root, "workspace");
  fs.mkdirSync(home, { recursive: true });
  fs.mkdirSync(workspace, { recursive: true });
  fs.copyFileSync(path.join(here, "..", "managed-command-host.mjs"), path.join(home, "managed-command-host.mjs"));
  fs.copyFileSync(path.join(here, "..", "..", "..", "codex_runtime", "host", "codex-home.mjs"), path.join(home, "codex-home.mjs"));
  const host = spawn(process.execPath, [path.join(home, "managed-command-host.mjs")], {
    cwd: workspace,
    env: { ...process.env, ...env },
    stdio: ["pipe", "pipe", "inherit"],
  });
  let stdout = "";
  const done = new Promise((resolve) => {
    createInterface({ input: host.stdout }).on("line", (line) => {
      const message = JSON.parse(line);
      if (message.type === "output" && message.stream === "stdout") stdout += Buffer.from(message.deltaBase64, "base64").toString();
      if (message.type === "done") resolve(message);
    });
  });
  host.stdin.write(JSON.stringify({ type: "start", id: "command-1", command, cwd: workspace, workspace, timeoutMs: null, codex, home }) + "\n");
  const message = await done;
  host.stdin.end();
  return { message, stdout };
}

// The runtime's sandbox mounts an empty temporary folder, hiding homes that lie inside it.
function insideTemporaryFolder(folder) {
  const relative = path.relative(fs.realpathSync(os.tmpdir()), path.resolve(folder));
  return relative === "" || !relative.startsWith("..");
}

const unavailable = !codex || !base
  ? "needs TELLAN_TEST_CODEX_EXE and TELLAN_TEST_DATA_DIR"
  : insideTemporaryFolder(base)
    ? "Codex's sandbox mounts an empty temporary folder, and this build tree lies inside it"
    : false;

// The program never hands the token to this host; the runtime's exclude is the second wall.
test("the runtime keeps the bridge token out of the command's environment", { skip: unavailable }, async () => {
  const { message, stdout } = await runCommand("environment", ["env"], { TELLAN_CODEX_BRIDGE_TOKEN: "bridge-token-value" });
  assert.equal(message.result?.exitCode, 0, JSON.stringify(message));
  assert.match(stdout, /^PATH=/m);
  assert.doesNotMatch(stdout, /TELLAN_CODEX_BRIDGE_TOKEN|bridge-token-value/);
});
