// The page's TypeScript sources, each with its path below src/, for the tests that read them.
import { readFileSync, readdirSync, statSync } from "node:fs";
import { join, relative } from "node:path";

export const SRC = join(__dirname, "..", "src");

export function pageSources(): { file: string; text: string }[] {
  const walk = (dir: string): string[] =>
    readdirSync(dir).flatMap((name) => {
      const path = join(dir, name);
      return statSync(path).isDirectory() ? walk(path) : /\.tsx?$/.test(name) ? [path] : [];
    });
  return walk(SRC).map((file) => ({ file: relative(SRC, file), text: readFileSync(file, "utf8") }));
}
