// Who is at the other end of a loopback connection: Codex itself, or its run of the policy
// hook, told apart by the kernel's socket tables and process records.
import fs from "node:fs";
import path from "node:path";

import { POLICY_ENDPOINT_FILE, canonicalPath } from "./codex-plugin-hooks.mjs";

// The pids of a process's descendants.
function descendantsOf(root) {
  const children = new Map();
  for (const name of fs.readdirSync("/proc")) {
    if (!/^\d+$/.test(name)) continue;
    try {
      const stat = fs.readFileSync(`/proc/${name}/stat`, "utf8");
      const ppid = Number(stat.slice(stat.lastIndexOf(")") + 2).split(" ")[1]);
      if (!children.has(ppid)) children.set(ppid, []);
      children.get(ppid).push(Number(name));
    } catch {}
  }
  const out = [];
  const queue = [...(children.get(root) ?? [])];
  while (queue.length) {
    const pid = queue.shift();
    out.push(pid);
    queue.push(...(children.get(pid) ?? []));
  }
  return out;
}

// Whether the connecting socket belongs to a process that runs the policy hook as Codex starts
// it: a descendant of Codex whose program is this host's own Node.js and whose whole command
// line is the hook's (program, the home's hook script, the endpoint file). What a name in the
// command line claims is not enough: the program is the kernel's, and a call is granted only
// for a run of the hook that Codex reported (createPolicyHookGate).
export function peerIsPolicyHook(socket, codexPid, home, inode = peerInode(socket), node = process.execPath) {
  if (!codexPid) return false;
  const script = canonicalPath(path.join(home, "runtime-policy-hook.mjs"));
  const endpoint = canonicalPath(path.join(home, POLICY_ENDPOINT_FILE));
  const program = canonicalPath(node);
  for (const pid of descendantsOf(codexPid)) {
    try {
      if (canonicalPath(`/proc/${pid}/exe`) !== program) continue;
      const argv = fs.readFileSync(`/proc/${pid}/cmdline`, "utf8").split("\0");
      if (argv.at(-1) === "") argv.pop();
      if (argv.length !== 3 || canonicalPath(argv[1]) !== script || canonicalPath(argv[2]) !== endpoint) continue;
    } catch {
      continue;
    }
    if (peerIsProcess(socket, pid, inode)) return true;
  }
  return false;
}

const TCP_TABLES = ["/proc/net/tcp", "/proc/net/tcp6"];
const TABLE_CHUNK = 65536;

// Inode of the TCP socket whose local port is `local` and remote port is `remote`. A table is
// read only up to that socket's row (a busy machine lists thousands of sockets), and only rows
// holding the local port's text are split.
export function tcpInode(local, remote, tables = TCP_TABLES) {
  const portText = `:${local.toString(16).toUpperCase().padStart(4, "0")} `;
  const inodeOf = (row) => {
    if (!row.includes(portText)) return null;
    const fields = row.trim().split(/\s+/);
    if (fields.length < 10) return null;
    const localPort = parseInt(fields[1].split(":").pop(), 16);
    const remotePort = parseInt(fields[2].split(":").pop(), 16);
    return localPort === local && remotePort === remote ? fields[9] : null;
  };
  const chunk = Buffer.allocUnsafe(TABLE_CHUNK);
  for (const table of tables) {
    let fd;
    try {
      fd = fs.openSync(table, "r");
    } catch {
      continue;
    }
    try {
      let carry = "";
      for (let read; (read = fs.readSync(fd, chunk, 0, TABLE_CHUNK, null)) > 0; ) {
        const rows = (carry + chunk.toString("latin1", 0, read)).split("\n");
        carry = rows.pop();
        for (const row of rows) {
          const inode = inodeOf(row);
          if (inode) return inode;
        }
      }
      const inode = inodeOf(carry);
      if (inode) return inode;
    } catch {
      // An unreadable table is passed over, as one that cannot be opened.
    } finally {
      fs.closeSync(fd);
    }
  }
  return null;
}

// Inode of the socket at the other end of a loopback connection, or null.
export function peerInode(socket) {
  return tcpInode(socket.remotePort, socket.localPort);
}

// Whether the connecting socket is open in the runtime's own process (not in a command it runs).
export function peerIsProcess(socket, pid, inode = peerInode(socket)) {
  if (!pid) return false;
  if (!inode || inode === "0") return false;
  const wanted = `socket:[${inode}]`;
  try {
    for (const fd of fs.readdirSync(`/proc/${pid}/fd`)) {
      try {
        if (fs.readlinkSync(`/proc/${pid}/fd/${fd}`) === wanted) return true;
      } catch {}
    }
  } catch {}
  return false;
}
