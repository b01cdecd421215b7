// A long text's blocks: whole, cut at line breaks or spaces, and unchanged while the text grows.
import { describe, expect, it } from "vitest";
import { textBlocks } from "../src/app/TextBlocks";

describe("textBlocks", () => {
  const words = Array.from({ length: 3000 }, (_, i) => `w${i} `).join("");

  it.each([
    ["short", "a few words", 4096],
    ["words", words, 4096],
    ["paragraphs", "line one\n\nline two ".repeat(400), 512],
    ["no space", "x".repeat(10_000), 4096],
  ])("%s: the blocks make the text, none past the size, each cut after a break where there is one", (_, text, size) => {
    const blocks = textBlocks(text, size);
    expect(blocks.join("")).toBe(text);
    for (const block of blocks) expect(block.length).toBeLessThanOrEqual(size);
    for (const block of blocks.slice(0, -1)) if (/[ \n]/.test(block)) expect(block).toMatch(/[ \n]$/);
  });

  it("prefers a line break to a space", () => {
    const text = `${"a".repeat(100)}\n${"b ".repeat(200)}`;
    expect(textBlocks(text, 300)[0]).toBe(`${"a".repeat(100)}\n`);
  });

  it("keeps the blocks already cut while the text grows", () => {
    const whole = textBlocks(words);
    for (const length of [5000, 9000, 14_000, words.length - 1]) {
      const part = textBlocks(words.slice(0, length));
      expect(part.slice(0, -1)).toEqual(whole.slice(0, part.length - 1));
    }
  });
});
