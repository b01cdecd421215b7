// The failure codes the imagery and data road of the page can receive, read from the sources:
// the codes the program's command families behind the road's commands fail with, and the
// codes the page makes itself.
import { readFileSync, readdirSync, statSync } from "node:fs";
import { join, relative } from "node:path";

const FRONTEND = join(__dirname, "..");
const REPO = join(FRONTEND, "..");

// The page's views of the road: sources, areas, the map, plans, jobs, data downloads and the
// cache dialog.
const ROAD_VIEWS = ["src/tasks", "src/map", "src/views/SourcesView.tsx", "src/app/CacheSettings.tsx"];
// The engines the road's command bodies run in, read whole.
const ENGINES = ["tellan-core/src", "tellan-task-engine/src"];

const CODE = "[A-Z][A-Z0-9]*(?:_[A-Z0-9]+)+";
// A coded failure made in C++: fail("CODE", …), core_fail(…), CommandError{"CODE", …}, a named
// CoreError e(…), a helper returned with its code, or a braced pair; either code of a choice.
const CPP_FAILURE = new RegExp(
  `(?:\\b\\w*fail\\w*|\\bCommandError|\\bCoreError|\\breturn)\\s*(?:\\w+\\s*)?[({]\\s*(?:[^;"]*?\\?\\s*)?"(${CODE})"(?:\\s*:\\s*"(${CODE})")?\\s*,`,
  "g",
);
// A coded failure the page makes: { code: "CODE", … }.
const PAGE_FAILURE = new RegExp(`\\bcode:\\s*"(${CODE})"`, "g");

function walk(path: string, recurse: boolean, keep: (file: string) => boolean): string[] {
  if (statSync(path).isFile()) return keep(path) ? [path] : [];
  const files: string[] = [];
  for (const name of readdirSync(path)) {
    const child = join(path, name);
    if (statSync(child).isDirectory()) {
      if (recurse && name !== "tests" && name !== "node_modules") files.push(...walk(child, true, keep));
    } else if (keep(child)) files.push(child);
  }
  return files;
}

const isCpp = (file: string) => /\.(cpp|hpp)$/.test(file);
const isPage = (file: string) => /\.tsx?$/.test(file);
const read = (file: string) => readFileSync(file, "utf8");

function matches(text: string, pattern: RegExp): string[] {
  return [...text.matchAll(pattern)].flatMap((m) => m.slice(1).filter((code) => code !== undefined));
}

// The commands of the program's vocabulary that the road's views call.
export function roadCommands(): string[] {
  const vocabulary = read(join(REPO, "src/app/command_vocabulary.cpp"));
  const names = matches(vocabulary, /\{"([a-z0-9_]+)", CommandKind::/g);
  const views = ROAD_VIEWS.flatMap((view) => walk(join(FRONTEND, view), true, isPage)).map(read).join("\n");
  return names.filter((name) => views.includes(`"${name}"`));
}

// Where the road's command bodies are: the folders that register a road command or a
// data-download kind, the program's files those registrations include (a header and its
// source), and the engines.
export function roadFamilies(): { folders: string[]; files: string[] } {
  const commands = roadCommands();
  const program = walk(join(REPO, "src"), true, isCpp);
  const folders = new Set<string>(ENGINES);
  const files = new Set<string>();
  for (const file of program) {
    const text = read(file);
    if (!text.includes("kinds.add(") && !commands.some((name) => new RegExp(`\\badd\\(\\s*"${name}"`).test(text))) continue;
    folders.add(relative(REPO, join(file, "..")));
    for (const [, header] of text.matchAll(/#include "([^"]+\.hpp)"/g)) {
      const path = join(REPO, "src", header);
      for (const own of [path, path.replace(/\.hpp$/, ".cpp")]) if (program.includes(own)) files.add(relative(REPO, own));
    }
  }
  return { folders: [...folders].sort(), files: [...files].sort() };
}

// Each code with the files that fail with it.
export function roadCodes(): Map<string, string[]> {
  const codes = new Map<string, string[]>();
  const add = (code: string, file: string) => codes.set(code, [...(codes.get(code) ?? []), relative(REPO, file)]);
  const { folders, files } = roadFamilies();
  const sources = new Set(files.map((file) => join(REPO, file)));
  for (const folder of folders) for (const file of walk(join(REPO, folder), ENGINES.includes(folder), isCpp)) sources.add(file);
  for (const file of sources) for (const code of matches(read(file), CPP_FAILURE)) add(code, file);
  for (const file of walk(join(FRONTEND, "src"), true, isPage)) {
    if (file.endsWith("errorTexts.ts")) continue;
    for (const code of matches(read(file), PAGE_FAILURE)) add(code, file);
  }
  return codes;
}

// The messages the files give a code where they fail with it: the literal text that follows
// the code, or null where the message is made otherwise (a helper, a joined text).
export function failureMessages(code: string, files: string[]): (string | null)[] {
  const message = new RegExp(`"${code}"\\s*,\\s*("(?:[^"\\\\]|\\\\.)*")\\s*[)}]`);
  return [...new Set(files)].flatMap((file) => {
    const text = read(join(REPO, file));
    return [...text.matchAll(CPP_FAILURE)]
      .filter((m) => m.slice(1).includes(code))
      .map((m) => {
        const found = message.exec(text.slice(m.index!, m.index! + m[0].length + 400));
        return found ? (JSON.parse(found[1]) as string) : null;
      });
  });
}
