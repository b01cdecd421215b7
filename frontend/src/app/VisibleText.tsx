// Text the user approves as it will run: characters that draw nothing or turn the direction of
// what follows (bidi overrides and isolates, zero-width marks, control characters) would let the
// text on the screen read otherwise than the text that runs, so each is shown as its escape.

// C0 and C1 controls, line and paragraph separators, interlinear annotation marks, and every
// character Unicode says to draw as nothing where it is not supported (Default_Ignorable_Code_Point:
// the soft hyphen, the combining grapheme joiner, the Arabic letter mark, the Hangul fillers, the
// Mongolian and other variation selectors, zero-width and direction marks, embeddings, overrides
// and isolates, invisible operators, the byte-order mark, the tag characters, and the code points
// kept for more of them).
const HIDDEN = /[\p{Cc}\u2028\u2029\uFFF9-\uFFFB\p{Default_Ignorable_Code_Point}]/gu;

const SHORT: Record<string, string> = { "\t": "\\t", "\n": "\\n", "\r": "\\r" };

// The escape a hidden character is shown as.
export function escapeOf(char: string): string {
  const code = char.codePointAt(0)!;
  return SHORT[char] ?? (code > 0xffff ? `\\u{${code.toString(16).toUpperCase()}}` : `\\u${code.toString(16).toUpperCase().padStart(4, "0")}`);
}

export type Segment = { text: string; hidden: boolean };

// The text in runs of plain text and of single hidden characters.
export function visibleSegments(text: string): Segment[] {
  const segments: Segment[] = [];
  let at = 0;
  for (const match of text.matchAll(HIDDEN)) {
    if (match.index > at) segments.push({ text: text.slice(at, match.index), hidden: false });
    segments.push({ text: match[0], hidden: true });
    at = match.index + match[0].length;
  }
  if (at < text.length) segments.push({ text: text.slice(at), hidden: false });
  return segments;
}

export const hasHiddenCharacters = (text: string) => visibleSegments(text).some((s) => s.hidden);

// The text with each hidden character as its escape, marked apart from text that merely reads so.
export function VisibleText({ text }: { text: string }) {
  return (
    <>
      {visibleSegments(text).map((segment, i) =>
        segment.hidden ? (
          <mark key={i} className="hidden-character" data-code-point={`U+${segment.text.codePointAt(0)!.toString(16).toUpperCase().padStart(4, "0")}`}>
            {escapeOf(segment.text)}
          </mark>
        ) : (
          segment.text
        ),
      )}
    </>
  );
}
