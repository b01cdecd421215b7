// Runs one plug-in command hook for Codex: the descriptor names the handler and the package's
// folders; the command runs in a login shell with the folders substituted as quoted words,
// Codex's event on its standard input, and only an allow-listed environment.
import { spawn } from "node:child_process";
import fs from "node:fs";
import { startedAsProgram } from "./codex-home.mjs";

const PACKAGE_NAMES = ["PLUGIN_ROOT", "CODEX_PLUGIN_ROOT", "CLAUDE_PLUGIN_ROOT"];
const DATA_NAMES = ["PLUGIN_DATA", "CODEX_PLUGIN_DATA", "CLAUDE_PLUGIN_DATA"];
// What a hook's shell may see of the runner's environment besides the six folder variables.
const ALLOWED = new Set(["PATH", "HOME", "USER", "LOGNAME", "SHELL", "LANG", "LANGUAGE", "TZ", "TMPDIR", "TERM"]);
const REFERENCE = /\$\{([A-Z_]+)\}/y;

export function hookCommandError(message) {
  return Object.assign(new Error(message), { code: "PLUGIN_HOOK_COMMAND_INVALID" });
}

// A POSIX shell word that stands for `value` exactly.
export function shellQuote(value) {
  return `'${String(value).replaceAll("'", `'"'"'`)}'`;
}

// The command with every folder reference replaced so that the shell reads the folder as it
// is: a quoted word outside quotes, escaped text inside double quotes, and a closed and
// reopened quote inside single quotes.
export function substituteRoots(command, packageRoot, dataRoot) {
  const folder = (name) => (PACKAGE_NAMES.includes(name) ? packageRoot : DATA_NAMES.includes(name) ? dataRoot : null);
  let out = "";
  let quote = null;
  for (let i = 0; i < command.length; ) {
    const c = command[i];
    if (c === "$") {
      REFERENCE.lastIndex = i;
      const match = REFERENCE.exec(command);
      const value = match ? folder(match[1]) : null;
      if (value !== null) {
        if (quote === "'") out += `'${shellQuote(value)}'`;
        else if (quote === '"') out += String(value).replace(/[\\$`"]/g, "\\$&");
        else out += shellQuote(value);
        i += match[0].length;
        continue;
      }
    }
    if (quote === "'") {
      if (c === "'") quote = null;
    } else if (c === "\\" && i + 1 < command.length) {
      out += c + command[i + 1];
      i += 2;
      continue;
    } else if (c === "'" && quote === null) {
      quote = "'";
    } else if (c === '"') {
      quote = quote === '"' ? null : '"';
    }
    out += c;
    i += 1;
  }
  return out;
}

// The hook's environment: the allow-listed variables of the runner and the six folders.
export function hookEnvironment(env, packageRoot, dataRoot) {
  const out = {};
  for (const [name, value] of Object.entries(env)) {
    if (ALLOWED.has(name) || name === "LC_ALL" || name.startsWith("LC_")) out[name] = value;
  }
  for (const name of PACKAGE_NAMES) out[name] = packageRoot;
  for (const name of DATA_NAMES) out[name] = dataRoot;
  return out;
}

// The shell, its arguments and the environment that run a descriptor's handler.
export function hookInvocation(descriptor, env = process.env) {
  const { packageRoot, dataRoot, handler } = descriptor ?? {};
  const command = handler?.command;
  if (typeof command !== "string" || command.trim() === "") throw hookCommandError("PLUGIN_HOOK_COMMAND_INVALID");
  if (typeof packageRoot !== "string" || typeof dataRoot !== "string") throw hookCommandError("PLUGIN_HOOK_COMMAND_INVALID");
  return {
    shell: env.SHELL || "/bin/sh",
    args: ["-lc", substituteRoots(command, packageRoot, dataRoot)],
    env: hookEnvironment(env, packageRoot, dataRoot),
  };
}

// Runs the hook; resolves with the exit code the runner leaves with.
export function runHook(descriptorFile, { stdin = process.stdin, stdout = process.stdout, stderr = process.stderr, env = process.env } = {}) {
  let invocation;
  try {
    invocation = hookInvocation(JSON.parse(fs.readFileSync(descriptorFile, "utf8")), env);
  } catch (error) {
    stderr.write(`${error?.message ?? error}\n`);
    return Promise.resolve(1);
  }
  return new Promise((resolve) => {
    const child = spawn(invocation.shell, invocation.args, { env: invocation.env, stdio: ["pipe", "pipe", "pipe"], windowsHide: true });
    child.stdin.on("error", () => {});
    child.stdout.pipe(stdout, { end: false });
    child.stderr.pipe(stderr, { end: false });
    stdin.pipe(child.stdin);
    let done = false;
    const finish = (code) => {
      if (done) return;
      done = true;
      stdin.unpipe?.(child.stdin);
      resolve(code);
    };
    child.on("error", (error) => {
      stderr.write(`${error?.message ?? error}\n`);
      finish(1);
    });
    child.on("close", (code) => finish(Number.isInteger(code) ? code : 1));
  });
}

if (startedAsProgram(import.meta.url)) {
  runHook(process.argv[2]).then((code) => {
    process.exitCode = code;
    process.stdin.destroy();
  });
}
