// Chinese text in fixed-width places (a tool's details, a command, a path) is drawn, not shown as
// empty boxes: every monospace stack of the page's styles falls through to the Chinese face the
// page carries, and preformatted text takes such a stack rather than the web view's own face.
import { readdirSync, readFileSync } from "node:fs";
import { join } from "node:path";
import { describe, expect, it } from "vitest";

const STYLES = join(__dirname, "../src/styles");
const sheets = readdirSync(STYLES)
  .filter((f) => f.endsWith(".css"))
  .map((file) => ({ file, text: readFileSync(join(STYLES, file), "utf8").replace(/\/\*[\s\S]*?\*\//g, "") }));

// Each rule as its selectors and its declarations.
const rules = sheets.flatMap(({ file, text }) => [...text.matchAll(/([^{}]+)\{([^{}]*)\}/g)].map((m) => ({ file, selectors: m[1].split(",").map((s) => s.trim()), body: m[2] })));
const stacks = rules.flatMap((r) => [...r.body.matchAll(/font(?:-family)?\s*:\s*([^;]+);/g)].map((m) => ({ ...r, stack: m[1] })));

describe("fixed-width text in Chinese", () => {
  it("finds the page's monospace stacks", () => {
    expect(stacks.filter((s) => /monospace/.test(s.stack)).length).toBeGreaterThan(3);
  });

  it.each(stacks.filter((s) => /monospace/.test(s.stack)).map((s) => [`${s.file} ${s.selectors.join(", ")}`, s.stack]))("%s names the Chinese face", (_, stack) => {
    expect(stack).toMatch(/"Tellan Noto Sans SC".*monospace/);
  });

  it.each(["pre", "code"])("%s takes a stack with the Chinese face", (element) => {
    const own = stacks.filter((s) => s.selectors.includes(element));
    expect(own.length).toBe(1);
    expect(own[0].stack).toContain('"Tellan Noto Sans SC"');
  });
});
