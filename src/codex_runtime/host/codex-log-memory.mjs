// Codex's log database kept in memory. Codex logs what passes through it, the answers to
// servers' forms included, into logs_2.sqlite in its SQLite home, and no setting of it turns
// that off. Before Codex starts, that name becomes a link into a private folder on a memory
// file system; SQLite opens the link's target and keeps its -wal and -shm files beside it. The
// host removes the folder when it ends; a folder a killed host left is removed by the next
// start that can tell it belonged to a host of this user that is gone.
import fs from "node:fs";
import path from "node:path";

import { randomBytes } from "./codex-home.mjs";

export const LOG_DATABASE = "logs_2.sqlite";
const TMPFS_MAGIC = 0x01021994;
const FOLDER_PREFIX = "tellan-codex-log-";
// tellan-codex-log-<pid namespace>-<pid>-<start ticks>-<random>
const FOLDER_NAME = /^tellan-codex-log-(\d+)-(\d+)-(\d+)-[A-Za-z0-9]{6}$/;
// Codex's log files of this and earlier versions, with their journals.
const DISK_LOG = /^logs_\d+\.sqlite(-wal|-shm|-journal)?$/;

function fileSystemType(folder) {
  return fs.statfsSync(folder).type;
}

// A folder nobody else can put things into, or only beside others' (the sticky bit).
function closedFolder(stat, uid) {
  return stat.isDirectory() && (stat.uid === uid || stat.uid === 0) && ((stat.mode & 0o022) === 0 || (stat.mode & 0o1000) !== 0);
}

// $XDG_RUNTIME_DIR when it is the user's own folder on a tmpfs, else /dev/shm when it is one;
// null when neither is.
export function memoryRoot({ env = process.env, uid = process.getuid(), shm = "/dev/shm", typeOf = fileSystemType } = {}) {
  const onTmpfs = (folder) => {
    try {
      return typeOf(folder) === TMPFS_MAGIC;
    } catch {
      return false;
    }
  };
  const runtime = env.XDG_RUNTIME_DIR;
  if (runtime && path.isAbsolute(runtime)) {
    try {
      const stat = fs.statSync(runtime);
      if (stat.isDirectory() && stat.uid === uid && (stat.mode & 0o077) === 0 && onTmpfs(runtime)) return runtime;
    } catch {}
  }
  try {
    if (closedFolder(fs.statSync(shm), uid) && onTmpfs(shm)) return shm;
  } catch {}
  return null;
}

// The start time of a process in clock ticks since boot, as /proc gives it; null when it is
// gone or has ended (a zombie its parent has not reaped yet).
export function processStart(pid) {
  try {
    const text = fs.readFileSync(`/proc/${pid}/stat`, "utf8");
    const fields = text.slice(text.lastIndexOf(")") + 2).split(" ");
    return fields[0] === "Z" || fields[0] === "X" ? null : (fields[19] ?? null);
  } catch {
    return null;
  }
}

function pidNamespace() {
  const link = fs.readlinkSync("/proc/self/ns/pid");
  const match = /\[(\d+)\]/.exec(link);
  if (!match) throw new Error(`unreadable pid namespace ${link}`);
  return match[1];
}

// Removes the folders under `root` that hosts of this user in this pid namespace left and whose
// process is gone (or is another one now under the same id). Gives the names removed.
export function removeStaleFolders(root, { uid = process.getuid(), namespace = pidNamespace(), startOf = processStart } = {}) {
  const removed = [];
  let names = [];
  try {
    names = fs.readdirSync(root);
  } catch {
    return removed;
  }
  for (const name of names) {
    const match = FOLDER_NAME.exec(name);
    if (!match || match[1] !== namespace) continue;
    const folder = path.join(root, name);
    let stat;
    try {
      stat = fs.lstatSync(folder);
    } catch {
      continue;
    }
    if (!stat.isDirectory() || stat.uid !== uid) continue;
    if (startOf(Number(match[2])) === match[3]) continue;
    fs.rmSync(folder, { recursive: true, force: true });
    removed.push(name);
  }
  return removed;
}

// Removes Codex's log files kept on disk in `folder` (links, and what is not a file, stay).
export function removeDiskLogs(folder) {
  let names = [];
  try {
    names = fs.readdirSync(folder);
  } catch {
    return;
  }
  for (const name of names) {
    if (!DISK_LOG.test(name)) continue;
    const file = path.join(folder, name);
    if (fs.lstatSync(file).isFile()) fs.rmSync(file, { force: true });
  }
}

function storageError(message) {
  const error = new Error(message);
  error.code = "CODEX_STORAGE_ERROR";
  return error;
}

// The log of one host. `link()` makes logs_2.sqlite in the SQLite home (and the home itself,
// when they differ, loses its own old logs) point into the host's memory folder, made on first
// use; `release()` removes the folder, and the link too once Codex no longer runs.
export function createMemoryLog(sqliteHome, { home = sqliteHome, root = undefined, uid = process.getuid() } = {}) {
  let folder = null;
  let released = null;
  let closed = false;
  const linkPath = path.join(sqliteHome, LOG_DATABASE);

  function makeFolder() {
    const base = root === undefined ? memoryRoot({ uid }) : root;
    if (!base) throw storageError("没有可用的内存目录（XDG_RUNTIME_DIR 或 /dev/shm）存放 Codex 日志");
    removeStaleFolders(base, { uid });
    const made = fs.mkdtempSync(path.join(base, `${FOLDER_PREFIX}${pidNamespace()}-${process.pid}-${processStart(process.pid)}-`));
    const stat = fs.lstatSync(made);
    if (!stat.isDirectory() || stat.uid !== uid || (stat.mode & 0o777) !== 0o700) {
      fs.rmSync(made, { recursive: true, force: true });
      throw storageError("Codex 日志的内存目录不属于当前用户");
    }
    return made;
  }

  return {
    get folder() {
      return folder;
    },
    link() {
      if (closed) throw storageError("Codex 日志的内存目录已释放");
      folder ??= makeFolder();
      const target = path.join(folder, LOG_DATABASE);
      let current = null;
      try {
        current = fs.readlinkSync(linkPath);
      } catch {}
      for (const dir of new Set([path.resolve(sqliteHome), path.resolve(home)])) removeDiskLogs(dir);
      if (current === target) return target;
      const temporary = `${linkPath}.${randomBytes(6).toString("hex")}`;
      fs.symlinkSync(target, temporary);
      try {
        fs.renameSync(temporary, linkPath);
      } catch (error) {
        fs.rmSync(temporary, { force: true });
        throw storageError(`无法为 Codex 日志建立内存链接：${error.message}`);
      }
      return target;
    },
    // The folder goes at once. The link stays while Codex may still open it (dangling, it leads
    // nowhere); a later call without `codexRunning` removes it.
    release({ codexRunning = false } = {}) {
      closed = true;
      if (folder) {
        released = path.join(folder, LOG_DATABASE);
        fs.rmSync(folder, { recursive: true, force: true });
        folder = null;
      }
      if (codexRunning || !released) return;
      try {
        if (fs.readlinkSync(linkPath) === released) fs.rmSync(linkPath, { force: true });
      } catch {}
      released = null;
    },
  };
}
