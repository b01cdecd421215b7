// Runs one plug-in command hook for Codex: the descriptor names the handler and the package's
// folders; the command runs in a login shell with the folders read from its environment,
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

// The command with every folder reference turned into an expansion of the variable of that
// name, which the hook's environment sets to the folder: the folder's text never reaches the
// shell's parser, so no nesting of quotes and substitutions can make it code. The expansion is
// quoted as its context needs (inside single quotes the quote is closed and reopened), so the
// folder stays one word; the contexts are followed through nested $(…) and `…`.
export function substituteRoots(command) {
  const contexts = [{ kind: "plain", parens: 0 }];
  let out = "";
  for (let i = 0; i < command.length; ) {
    const context = contexts[contexts.length - 1];
    const c = command[i];
    if (c === "$") {
      REFERENCE.lastIndex = i;
      const match = REFERENCE.exec(command);
      if (match && (PACKAGE_NAMES.includes(match[1]) || DATA_NAMES.includes(match[1]))) {
        const expansion = "${" + match[1] + "}";
        out += context.kind === '"' ? expansion : context.kind === "'" ? `'"${expansion}"'` : `"${expansion}"`;
        i += match[0].length;
        continue;
      }
    }
    out += c;
    i += 1;
    if (context.kind === "'") {
      if (c === "'") contexts.pop();
      continue;
    }
    if (c === "\\" && i < command.length) {
      out += command[i];
      i += 1;
    } else if (c === "$" && command[i] === "(") {
      out += "(";
      i += 1;
      contexts.push({ kind: "$(", parens: 0 });
    } else if (c === "`") {
      if (context.kind === "`") contexts.pop();
      else contexts.push({ kind: "`", parens: 0 });
    } else if (c === '"') {
      if (context.kind === '"') contexts.pop();
      else contexts.push({ kind: '"', parens: 0 });
    } else if (context.kind !== '"') {
      if (c === "'") contexts.push({ kind: "'", parens: 0 });
      else if (context.kind === "$(" && c === "(") context.parens += 1;
      else if (context.kind === "$(" && c === ")") {
        if (context.parens === 0) contexts.pop();
        else context.parens -= 1;
      }
    }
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
    args: ["-lc", substituteRoots(command)],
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
