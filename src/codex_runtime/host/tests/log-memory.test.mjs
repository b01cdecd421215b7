// Codex's log database in memory: where its folder is made, the link in the SQLite home, and
// what a host leaves behind when it ends.
import assert from "node:assert/strict";
import { spawn, spawnSync } from "node:child_process";
import fs from "node:fs";
import os from "node:os";
import path from "node:path";
import { createInterface } from "node:readline";
import { test } from "node:test";
import { fileURLToPath } from "node:url";

import { LOG_DATABASE, createMemoryLog, memoryRoot, processStart, removeStaleFolders } from "../codex-log-memory.mjs";

const here = path.dirname(fileURLToPath(import.meta.url));
const TMPFS = 0x01021994;
const EXT4 = 0xef53;
const scratch = () => fs.mkdtempSync(path.join(os.tmpdir(), "tellan-log-"));
const namespace = /\[(\d+)\]/.exec(fs.readlinkSync("/proc/self/ns/pid"))[1];

// The regular files under `folder` (links not followed) whose bytes hold `text`.
function filesHolding(folder, text) {
  const found = [];
  for (const name of fs.readdirSync(folder, { recursive: true })) {
    const file = path.join(folder, name);
    if (fs.lstatSync(file).isFile() && fs.readFileSync(file).includes(text)) found.push(name);
  }
  return found;
}

test("the memory folder's root: the user's own runtime folder on a tmpfs, else /dev/shm on one, else none", () => {
  const dir = scratch();
  const folder = (name, mode) => {
    const made = path.join(dir, name);
    fs.mkdirSync(made);
    fs.chmodSync(made, mode);
    return made;
  };
  const runtime = folder("run", 0o700);
  const readable = folder("readable", 0o755);
  const shm = folder("shm", 0o1777);
  const open = folder("open", 0o777);
  const missing = path.join(dir, "missing");
  const uid = process.getuid();
  const cases = [
    ["the runtime folder on a tmpfs", { XDG_RUNTIME_DIR: runtime }, uid, shm, [runtime, shm], runtime],
    ["the runtime folder on disk", { XDG_RUNTIME_DIR: runtime }, uid, shm, [shm], shm],
    ["a runtime folder others can read", { XDG_RUNTIME_DIR: readable }, uid, shm, [readable, shm], shm],
    ["a runtime folder of another user", { XDG_RUNTIME_DIR: runtime }, uid + 1, missing, [runtime], null],
    ["a relative runtime path", { XDG_RUNTIME_DIR: "run" }, uid, shm, ["run", shm], shm],
    ["no runtime folder", {}, uid, shm, [shm], shm],
    ["a shared folder anyone may empty (no sticky bit)", {}, uid, open, [open], null],
    ["nothing on a tmpfs", { XDG_RUNTIME_DIR: runtime }, uid, shm, [], null],
  ];
  for (const [name, env, who, shared, tmpfs, expected] of cases) {
    const typeOf = (folder) => (tmpfs.includes(folder) ? TMPFS : EXT4);
    assert.equal(memoryRoot({ env, uid: who, shm: shared, typeOf }), expected, name);
  }
  fs.rmSync(dir, { recursive: true, force: true });
});

// A process that has ended after its parent became one that never reaps it, with its start ticks.
async function zombie() {
  const parent = spawn("/bin/sh", ["-c", "sleep 0.3 & echo $!; exec sleep 30"], { stdio: ["ignore", "pipe", "ignore"] });
  const pid = Number(await new Promise((resolve) => parent.stdout.once("data", resolve)));
  const stat = () => {
    const text = fs.readFileSync(`/proc/${pid}/stat`, "utf8");
    return text.slice(text.lastIndexOf(")") + 2).split(" ");
  };
  while (stat()[0] !== "Z") await new Promise((resolve) => setTimeout(resolve, 10));
  return { pid, ticks: stat()[19], end: () => parent.kill() };
}

test("a start removes the folders this user's hosts left once they are gone, and no other", async () => {
  const root = scratch();
  const gone = spawnSync(process.execPath, ["-e", ""]).pid;
  const ended = await zombie();
  const started = processStart(process.pid);
  const names = {
    gone: `tellan-codex-log-${namespace}-${gone}-123-aaaaaa`,
    ended: `tellan-codex-log-${namespace}-${ended.pid}-${ended.ticks}-zzzzzz`,
    reused: `tellan-codex-log-${namespace}-${process.pid}-${Number(started) + 1}-bbbbbb`,
    alive: `tellan-codex-log-${namespace}-${process.pid}-${started}-cccccc`,
    otherNamespace: `tellan-codex-log-${Number(namespace) + 1}-${gone}-123-dddddd`,
    otherName: `tellan-codex-logs-${namespace}-${gone}-123-eeeeee`,
  };
  for (const name of Object.values(names)) {
    fs.mkdirSync(path.join(root, name));
    fs.writeFileSync(path.join(root, name, LOG_DATABASE), "answer");
  }
  // A link named as a host's folder is not followed.
  const outside = scratch();
  fs.writeFileSync(path.join(outside, "kept"), "x");
  const link = `tellan-codex-log-${namespace}-${gone}-123-ffffff`;
  fs.symlinkSync(outside, path.join(root, link));

  assert.deepEqual(removeStaleFolders(root, { uid: process.getuid() + 1 }), [], "another user's folders stay");
  assert.deepEqual(removeStaleFolders(root).sort(), [names.gone, names.ended, names.reused].sort());
  ended.end();
  assert.deepEqual(fs.readdirSync(root).sort(), [names.alive, names.otherNamespace, names.otherName, link].sort());
  assert.ok(fs.existsSync(path.join(outside, "kept")));
  fs.rmSync(root, { recursive: true, force: true });
  fs.rmSync(outside, { recursive: true, force: true });
});

test("the link replaces logs kept on disk and a stale link; the private folder goes on release, the link once Codex is gone", () => {
  const root = scratch();
  const db = scratch();
  const home = scratch();
  for (const name of [LOG_DATABASE, `${LOG_DATABASE}-wal`, `${LOG_DATABASE}-shm`, "logs_1.sqlite"]) fs.writeFileSync(path.join(db, name), "old-answer");
  fs.writeFileSync(path.join(home, LOG_DATABASE), "old-answer");
  fs.writeFileSync(path.join(db, "state_5.sqlite"), "threads");

  const log = createMemoryLog(db, { home, root });
  const target = log.link();
  const folder = log.folder;
  assert.equal(path.dirname(folder), root);
  assert.match(path.basename(folder), new RegExp(`^tellan-codex-log-${namespace}-${process.pid}-${processStart(process.pid)}-`));
  assert.equal(fs.statSync(folder).mode & 0o777, 0o700);
  assert.equal(fs.readlinkSync(path.join(db, LOG_DATABASE)), path.join(folder, LOG_DATABASE));
  assert.equal(target, path.join(folder, LOG_DATABASE));
  // Codex's state stays on disk; its old logs, also in the home, are gone.
  assert.deepEqual(fs.readdirSync(db).sort(), [LOG_DATABASE, "state_5.sqlite"]);
  assert.deepEqual(fs.readdirSync(home), []);
  fs.writeFileSync(path.join(db, LOG_DATABASE), "new-answer");
  assert.deepEqual(filesHolding(db, "answer"), []);
  assert.equal(fs.readFileSync(target, "utf8"), "new-answer");
  // Codex started again by the same host keeps its folder.
  assert.equal(log.link(), target);

  log.release({ codexRunning: true });
  assert.equal(fs.existsSync(folder), false);
  assert.equal(fs.readlinkSync(path.join(db, LOG_DATABASE)), target, "dangling while Codex may still open it");
  log.release();
  assert.deepEqual(fs.readdirSync(db), ["state_5.sqlite"]);
  assert.throws(() => log.link(), { code: "CODEX_STORAGE_ERROR" });

  // A link a killed host left, pointing anywhere, is replaced.
  fs.symlinkSync(path.join(home, "elsewhere.sqlite"), path.join(db, LOG_DATABASE));
  const next = createMemoryLog(db, { root });
  assert.equal(next.link(), path.join(next.folder, LOG_DATABASE));
  assert.equal(fs.readlinkSync(path.join(db, LOG_DATABASE)), path.join(next.folder, LOG_DATABASE));
  next.release();
  // Without a memory file system Codex does not start.
  assert.throws(() => createMemoryLog(db, { root: null }).link(), { code: "CODEX_STORAGE_ERROR" });
  assert.deepEqual(fs.readdirSync(db), ["state_5.sqlite"]);
  for (const dir of [root, db, home]) fs.rmSync(dir, { recursive: true, force: true });
});

// A host over the stand-in Codex, which writes `secret` into its log database at its start and
// completes the turn at once; resolves once the turn is done.
async function startedHost(dir, secret, memory) {
  fs.mkdirSync(path.join(dir, "home"), { recursive: true });
  fs.writeFileSync(path.join(dir, "tools.json"), "[]");
  const host = spawn(process.execPath, [path.join(here, "..", "codex-host.mjs")], {
    stdio: ["pipe", "pipe", "inherit"],
    env: { ...process.env, FAKE_CODEX_LOG: secret, FAKE_CODEX_TOOL_CALLS: "[]", ...(memory ? { XDG_RUNTIME_DIR: memory } : {}) },
  });
  const exited = new Promise((resolve) => host.once("exit", (code, signal) => resolve(code ?? signal)));
  const end = await new Promise((resolve) => {
    createInterface({ input: host.stdout }).on("line", (line) => {
      const message = JSON.parse(line);
      if (message.type === "done" || message.type === "failed") resolve(message);
    });
    host.stdin.write(JSON.stringify({
      type: "start",
      runId: "r1",
      options: { codex: path.join(here, "fake-codex.mjs"), home: path.join(dir, "home"), sqliteHome: path.join(dir, "db"), toolsFile: path.join(dir, "tools.json") },
      params: { conversationId: "c1", workspace: dir, input: "hi" },
    }) + "\n");
  });
  assert.equal(end.type, "done", JSON.stringify(end));
  return { host, exited };
}

test("a host's log is in its memory folder while it runs; the folder goes when it ends or is asked to stop, and the next start clears one a killed host left", async () => {
  const dir = scratch();
  const db = path.join(dir, "db");
  const link = path.join(db, LOG_DATABASE);
  const secret = "form-answer-4471";
  // A memory root of the test's own: any other host starting meanwhile sweeps the shared one of
  // the folder the killed host leaves.
  const memory = fs.mkdtempSync("/dev/shm/tellan-log-root-");
  const running = async () => {
    const started = await startedHost(dir, secret, memory);
    const folder = path.dirname(fs.readlinkSync(link));
    assert.match(path.basename(folder), new RegExp(`^tellan-codex-log-${namespace}-${started.host.pid}-`));
    assert.equal(fs.statfsSync(folder).type, TMPFS);
    assert.equal(fs.readFileSync(path.join(folder, LOG_DATABASE), "utf8"), secret);
    assert.deepEqual(filesHolding(dir, secret), []);
    return { ...started, folder };
  };
  const ends = [
    ["its input ends", (host) => host.stdin.end()],
    ["SIGTERM", (host) => host.kill("SIGTERM")],
    ["SIGHUP", (host) => host.kill("SIGHUP")],
  ];
  for (const [name, end] of ends) {
    const { host, exited, folder } = await running();
    end(host);
    await exited;
    assert.equal(fs.existsSync(folder), false, name);
    assert.equal(fs.existsSync(link), false, `${name}: no log is left, at most a dangling link`);
  }
  // Killed, a host leaves its folder: the next host's start removes it and links its own.
  const killed = await running();
  killed.host.kill("SIGKILL");
  await killed.exited;
  assert.ok(fs.existsSync(killed.folder));
  const next = await running();
  assert.equal(fs.existsSync(killed.folder), false);
  assert.notEqual(next.folder, killed.folder);
  next.host.stdin.end();
  await next.exited;
  assert.equal(fs.existsSync(next.folder), false);
  assert.equal(path.dirname(next.folder), memory);
  assert.deepEqual(filesHolding(dir, secret), []);
  fs.rmSync(dir, { recursive: true, force: true });
  fs.rmSync(memory, { recursive: true, force: true });
});
