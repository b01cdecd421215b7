// The failure codes the page can receive, read from the sources: every code the desktop
// program's own sources fail with (its subsystems, the engines, the platform layer and base),
// the codes the page makes itself, and the agent runtime's refusals of a call.
import { readFileSync, readdirSync, statSync } from "node:fs";
import { join, relative } from "node:path";

const FRONTEND = join(__dirname, "..");
const REPO = join(FRONTEND, "..");

// The desktop program's sources. The PostgreSQL MCP server is a program of its own whose
// codes reach the page only inside a connector's answer.
const PROGRAM = ["src", "platform", "base/src", "base/include"];
const ENGINE = /^tellan-/;

const CODE = "[A-Z][A-Z0-9]*(?:_[A-Z0-9]+)+";
const CODE_OR_NAME = `(?:"(${CODE})"|(k[A-Z]\\w*))`;
// The forms a coded failure takes in C++:
// a call or braced value: fail("CODE", …), core_fail(…), CommandError{"CODE", …}, a named
// CoreError e(…), error_value(…), refuse(…), a helper returned with its code, a braced pair;
// either code of a choice; the code may be a named constant;
const CALL = new RegExp(
  `(?:\\b\\w*fail\\w*|\\bCommandError|\\bCoreError|\\berror_value|\\brefuse|\\berror_answer|\\berror|\\breturn)\\s*(?:\\w+\\s*)?[({]\\s*(?:\\d+\\s*,\\s*)?(?:[^;"]*?\\?\\s*)?(?:std::string\\s*\\(\\s*)?${CODE_OR_NAME}\\)?(?:\\s*:\\s*"(${CODE})")?\\s*[,)]`,
  "g",
);
// a code paired with its message in a table: {"CODE", "消息"} or {"IN", "CODE", kMessage};
const PAIR = new RegExp(`"(${CODE})"\\s*,\\s*(?:"(?:[^"\\\\\\n]|\\\\.)*[\\u4e00-\\u9fff](?:[^"\\\\\\n]|\\\\.)*"|k[A-Z]\\w*)\\s*[})]`, "g");
// a failure kept in a record: {"code", "CODE"}, {"error", json::Value("CODE")}, ["errorCode"] = "CODE".
const RECORD = new RegExp(
  `(?:\\{\\s*"(?:code|error|errorCode)"\\s*,\\s*(?:json::Value\\s*\\(\\s*)?|\\["(?:code|errorCode)"\\]\\s*=\\s*)"(${CODE})"`,
  "g",
);
// A named constant that holds a code.
const CONSTANT = new RegExp(`\\b(k[A-Z]\\w*)\\s*=\\s*"(${CODE})"`, "g");
// A coded failure the page makes: { code: "CODE", … }.
const PAGE_FAILURE = new RegExp(`\\bcode:\\s*"(${CODE})"`, "g");
// A refusal the agent runtime's host answers a call with: refusal("CODE", …), blocked("CODE", …).
const HOST_REFUSAL = new RegExp(`\\b(?:refusal|blocked)\\(\\s*"(${CODE})"`, "g");
const HOST = join(REPO, "src", "codex_runtime", "host");

function walk(path: string, keep: (file: string) => boolean): string[] {
  if (statSync(path).isFile()) return keep(path) ? [path] : [];
  const files: string[] = [];
  for (const name of readdirSync(path)) {
    const child = join(path, name);
    if (statSync(child).isDirectory()) {
      if (name !== "tests" && name !== "node_modules") files.push(...walk(child, keep));
    } else if (keep(child)) files.push(child);
  }
  return files;
}

const isCpp = (file: string) => /\.(cpp|hpp)$/.test(file);
const isPage = (file: string) => /\.tsx?$/.test(file);
const read = (file: string) => readFileSync(file, "utf8");

// The local account service is a program of its own too: the desktop program reads its
// refusals as the gateway's and answers the page with codes of its own.
const OTHER_PROGRAMS = [join(REPO, "src", "local_account")];

export function programFiles(): string[] {
  const roots = [...PROGRAM, ...readdirSync(REPO).filter((name) => ENGINE.test(name))];
  return roots
    .flatMap((root) => walk(join(REPO, root), isCpp))
    .filter((file) => !OTHER_PROGRAMS.some((folder) => file.startsWith(folder + "/")));
}

// The failure forms' matches in a text: [code, index] for the literal codes and
// [constant name, index] for the named ones.
function failures(text: string): { code?: string; name?: string; index: number }[] {
  const found: { code?: string; name?: string; index: number }[] = [];
  for (const m of text.matchAll(CALL)) {
    if (m[1]) found.push({ code: m[1], index: m.index! });
    if (m[2]) found.push({ name: m[2], index: m.index! });
    if (m[3]) found.push({ code: m[3], index: m.index! });
  }
  // A pair or record inside a call already read is the same failure.
  const calls = [...text.matchAll(CALL)].map((m) => [m.index!, m.index! + m[0].length]);
  for (const pattern of [PAIR, RECORD]) {
    for (const m of text.matchAll(pattern)) {
      if (!calls.some(([start, end]) => m.index! >= start && m.index! < end)) found.push({ code: m[1], index: m.index! });
    }
  }
  return found;
}

// Each code with the files that fail with it.
export function programCodes(): Map<string, string[]> {
  const codes = new Map<string, string[]>();
  const add = (code: string, file: string) => {
    const files = codes.get(code) ?? [];
    const path = relative(REPO, file);
    if (!files.includes(path)) codes.set(code, [...files, path]);
  };
  const files = programFiles();
  const constants = new Map<string, string>();
  for (const file of files) for (const m of read(file).matchAll(CONSTANT)) constants.set(m[1], m[2]);
  for (const file of files) {
    for (const { code, name } of failures(read(file))) {
      const named = name === undefined ? code : constants.get(name);
      if (named !== undefined) add(named, file);
    }
  }
  for (const file of walk(join(FRONTEND, "src"), isPage)) {
    if (file.endsWith("errorTexts.ts")) continue;
    for (const m of read(file).matchAll(PAGE_FAILURE)) add(m[1], file);
  }
  for (const file of walk(HOST, (f) => f.endsWith(".mjs"))) for (const m of read(file).matchAll(HOST_REFUSAL)) add(m[1], file);
  return codes;
}

// The messages the files give a code where they fail with it: the literal text that follows
// the code, or null where the message is made otherwise (a helper, a joined text).
export function failureMessages(code: string, files: string[]): (string | null)[] {
  const message = new RegExp(`"${code}"\\s*,\\s*("(?:[^"\\\\]|\\\\.)*")\\s*[)}]`);
  return [...new Set(files)].flatMap((file) => {
    const text = read(join(REPO, file));
    return failures(text)
      .filter((f) => f.code === code)
      .map((f) => {
        const found = message.exec(text.slice(f.index, f.index + 600));
        return found ? (JSON.parse(found[1]) as string) : null;
      });
  });
}
