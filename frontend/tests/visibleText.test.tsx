// What the user approves is what runs: characters that draw nothing or turn the direction of the
// text are shown as escapes, marked, and the command says it holds them.
import { act } from "react";
import { describe, expect, it } from "vitest";
import { useContainer } from "./render";
import { escapeOf, hasHiddenCharacters, visibleSegments } from "../src/app/VisibleText";
import { type BackgroundCommand, CommandFacts } from "../src/tasks/BackgroundCommandsPanel";

const { container, root } = useContainer();

describe("hidden characters", () => {
  it.each([
    ["right-to-left override", "\u202E", "\\u202E"],
    ["left-to-right embedding", "\u202A", "\\u202A"],
    ["pop directional formatting", "\u202C", "\\u202C"],
    ["left-to-right isolate", "\u2066", "\\u2066"],
    ["right-to-left isolate", "\u2067", "\\u2067"],
    ["first strong isolate", "\u2068", "\\u2068"],
    ["pop directional isolate", "\u2069", "\\u2069"],
    ["right-to-left mark", "\u200F", "\\u200F"],
    ["Arabic letter mark", "\u061C", "\\u061C"],
    ["zero-width space", "\u200B", "\\u200B"],
    ["zero-width joiner", "\u200D", "\\u200D"],
    ["word joiner", "\u2060", "\\u2060"],
    ["byte-order mark", "\uFEFF", "\\uFEFF"],
    ["soft hyphen", "\u00AD", "\\u00AD"],
    ["NUL", "\u0000", "\\u0000"],
    ["escape", "\u001B", "\\u001B"],
    ["unit separator", "\u001F", "\\u001F"],
    ["line feed", "\n", "\\n"],
    ["carriage return", "\r", "\\r"],
    ["tab", "\t", "\\t"],
    ["delete", "\u007F", "\\u007F"],
    ["next line (C1)", "\u0085", "\\u0085"],
    ["line separator", "\u2028", "\\u2028"],
    ["tag letter", "\u{E0041}", "\\u{E0041}"],
    // The rest of Unicode's default-ignorable characters.
    ["combining grapheme joiner", "\u034F", "\\u034F"],
    ["variation selector-16", "\uFE0F", "\\uFE0F"],
    ["variation selector-1", "\uFE00", "\\uFE00"],
    ["variation selector-17", "\u{E0100}", "\\u{E0100}"],
    ["variation selector-256", "\u{E01EF}", "\\u{E01EF}"],
    ["Mongolian free variation selector", "\u180B", "\\u180B"],
    ["Khmer inherent vowel", "\u17B4", "\\u17B4"],
    ["reserved default-ignorable U+2065", "\u2065", "\\u2065"],
    ["reserved default-ignorable U+FFF0", "\uFFF0", "\\uFFF0"],
    ["shorthand format letter overlap", "\u{1BCA0}", "\\u{1BCA0}"],
    ["musical symbol begin beam", "\u{1D173}", "\\u{1D173}"],
    ["reserved default-ignorable U+E0FFF", "\u{E0FFF}", "\\u{E0FFF}"],
  ])("%s is shown as %s", (_, char, escape) => {
    expect(escapeOf(char)).toBe(escape);
    expect(visibleSegments(`a${char}b`)).toEqual([
      { text: "a", hidden: false },
      { text: char, hidden: true },
      { text: "b", hidden: false },
    ]);
  });

  it.each(["rm -rf ./out", "ogr2ogr 河流.gpkg rivers.shp", "echo \"a b\" 'c' \\\\ é ü", "echo \\u202E"])("leaves %j as it is", (text) => {
    expect(hasHiddenCharacters(text)).toBe(false);
    expect(visibleSegments(text)).toEqual([{ text, hidden: false }]);
  });
});

const command = (parts: string[]): BackgroundCommand => ({
  id: "c1",
  conversationId: "",
  title: "t",
  command: parts,
  workspace: "/w",
  cwd: "/w",
  timeoutMs: null,
  planHash: "h",
  executionMode: "direct",
  status: "planned",
  createdAt: "",
  startedAt: null,
  finishedAt: null,
  exitCode: null,
  outputTruncated: false,
  error: null,
});

describe("a command the user confirms", () => {
  it.each([
    ["en", "This command holds invisible or direction-changing characters"],
    ["zh-CN", "此命令含有不可见或改变文字方向的字符"],
  ] as const)("shows a reversing override as its escape and says so, in %s", (language, notice) => {
    // On the screen "cat txt.exe" would read, where "cat \u202Eexe.txt" runs.
    act(() => root().render(<CommandFacts language={language} command={command(["cat", "\u202Eexe.txt"])} folder="/w" />));
    const code = container().querySelector("[data-fact=command] code")!;
    expect(code.textContent).toBe("cat \\u202Eexe.txt");
    expect(code.textContent).not.toContain("\u202E");
    expect(code.querySelector("mark.hidden-character")!.getAttribute("data-code-point")).toBe("U+202E");
    expect(container().querySelector("[data-testid=command-hidden-characters]")!.textContent).toContain(notice);
  });

  it("says nothing of a command without them", () => {
    act(() => root().render(<CommandFacts language="en" command={command(["wc", "-l", "河流.csv"])} folder="/w" />));
    expect(container().querySelector("[data-fact=command] code")!.textContent).toBe("wc -l 河流.csv");
    expect(container().querySelector("[data-testid=command-hidden-characters]")).toBeNull();
    expect(container().querySelector("mark")).toBeNull();
  });
});
