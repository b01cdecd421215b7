// Codex's home as every runtime of the program prepares it: the folder, and the parts of
// config.toml that keep what Codex runs confined and away from the bridge token.
import fs from "node:fs";
import path from "node:path";
import { fileURLToPath } from "node:url";

export const BRIDGE_TOKEN_VARIABLE = "TELLAN_CODEX_BRIDGE_TOKEN";
// The argument that makes this module, run as a program, Codex's provider auth command.
export const BRIDGE_TOKEN_COMMAND = "bridge-token";
// The command profile's private temporary folder inside the home ("tmp" is Codex's own).
export const COMMAND_TEMP_FOLDER = "command-tmp";

export function tomlString(value) {
  return JSON.stringify(String(value));
}

// Random bytes read from the kernel: node:crypto takes several milliseconds to load, which the
// preload would spend before Codex starts.
export function randomBytes(size) {
  const bytes = Buffer.alloc(size);
  try {
    const fd = fs.openSync("/dev/urandom", "r");
    try {
      if (fs.readSync(fd, bytes, 0, size, null) === size) return bytes;
    } finally {
      fs.closeSync(fd);
    }
  } catch {}
  return process.getBuiltinModule("node:crypto").randomBytes(size);
}

// A random (version 4) UUID over randomBytes.
export function randomUuid() {
  const bytes = randomBytes(16);
  bytes[6] = (bytes[6] & 0x0f) | 0x40;
  bytes[8] = (bytes[8] & 0x3f) | 0x80;
  const hex = bytes.toString("hex");
  return `${hex.slice(0, 8)}-${hex.slice(8, 12)}-${hex.slice(12, 16)}-${hex.slice(16, 20)}-${hex.slice(20)}`;
}

export function writeFileReplacing(file, text) {
  const temporary = `${file}.tmp`;
  fs.writeFileSync(temporary, text, { mode: 0o600 });
  fs.renameSync(temporary, file);
}

// A file that already holds the text stays as it is: a pooled host writes its files at every turn.
export function writeFileUnlessSame(file, text) {
  let current = null;
  try {
    current = fs.readFileSync(file, "utf8");
  } catch {}
  if (current !== text) writeFileReplacing(file, text);
}

// The folder of the Codex program, whose helpers the sandbox must reach.
export function codexFolder(codex) {
  try {
    return path.dirname(fs.realpathSync(codex));
  } catch {
    return path.dirname(codex);
  }
}

// The sandbox profile of a permission: commands read only the workspace, the runtime's own
// home and programs, and the system's minimal folders; "fullAccess" may also write the workspace.
export function permissionProfile(permission) {
  return permission === "fullAccess" ? "tellan-write" : "tellan-read";
}

// The sandbox profiles and the environment policy. `reads` are further folders commands may
// read (the turn's skill roots and the folders its skills point at). With `workspace` (a
// background command) the "tellan-command" profile writes the whole workspace and its own
// temporary folder and reaches the network; ":project_roots" would be only the command's
// working folder.
export function confinementLines({ home, codexDir, workspace = null, reads = [] }) {
  const own = [home, codexDir, ...reads].filter(Boolean).map((folder) => `${tomlString(folder)} = "read"`);
  const lines = ["tellan-read", "tellan-write"].flatMap((profile) => [
    `[permissions.${profile}.filesystem]`,
    `":minimal" = "read"`,
    `":project_roots" = "${profile === "tellan-write" ? "write" : "read"}"`,
    ...own,
    "",
  ]);
  if (workspace) {
    lines.push(
      "[permissions.tellan-command.filesystem]",
      `":minimal" = "read"`,
      `${tomlString(workspace)} = "write"`,
      ...own,
      `${tomlString(path.join(home, COMMAND_TEMP_FOLDER))} = "write"`,
      "",
      "[permissions.tellan-command.network]",
      "enabled = true",
      "",
    );
  }
  lines.push("[shell_environment_policy]", `exclude = [${tomlString(BRIDGE_TOKEN_VARIABLE)}]`);
  return lines;
}

// config.toml of a background command's runtime: no model, no approvals, the command profile.
export function commandConfig({ home, codexDir, workspace }) {
  const lines = [
    `approval_policy = "never"`,
    `default_permissions = "tellan-command"`,
    `web_search = "disabled"`,
    "",
    ...confinementLines({ home, codexDir, workspace }),
  ];
  return lines.join("\n") + "\n";
}

// Creates the home (0700) and writes its config.toml.
export function prepareCodexHome(home, configText) {
  fs.mkdirSync(home, { recursive: true, mode: 0o700 });
  writeFileReplacing(path.join(home, "config.toml"), configText);
}

// Whether the module at `moduleUrl` is the program Node.js was started with.
export function startedAsProgram(moduleUrl) {
  try {
    return fs.realpathSync(process.argv[1] ?? "") === fs.realpathSync(fileURLToPath(moduleUrl));
  } catch {
    return false;
  }
}

// The bridge token reaches Codex through a file of its home that Codex's provider auth command
// reads once and removes: it is never in Codex's environment, where every process of the user
// could read it for as long as Codex runs. A fresh file for each start of Codex.
export function writeBridgeTokenFile(home, secret) {
  const file = path.join(home, `bridge-token-${randomUuid()}`);
  fs.writeFileSync(file, secret, { mode: 0o600, flag: "wx" });
  return file;
}

// Codex's provider auth command for the token in `tokenFile`, as {command, args}: where
// there is a POSIX shell, the shell prints the file and removes it (a Node.js start would
// stand between Codex and its first model request); elsewhere this module does.
export function bridgeTokenCommand({ home, tokenFile, node = process.execPath }) {
  if (process.platform !== "win32" && fs.existsSync("/bin/sh"))
    return { command: "/bin/sh", args: ["-c", 'cat -- "$0" && rm -f -- "$0"', tokenFile ?? ""] };
  return { command: node, args: [path.join(home, "codex-home.mjs"), BRIDGE_TOKEN_COMMAND, tokenFile ?? ""] };
}

// The provider auth command: prints the token and removes its file.
export function takeBridgeToken(file) {
  const token = fs.readFileSync(file, "utf8");
  fs.rmSync(file, { force: true });
  return token;
}

if (startedAsProgram(import.meta.url) && process.argv[2] === BRIDGE_TOKEN_COMMAND) {
  try {
    process.stdout.write(takeBridgeToken(process.argv[3] ?? ""));
  } catch {
    process.exitCode = 1;
  }
}
