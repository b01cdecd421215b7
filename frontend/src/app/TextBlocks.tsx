// A long text as blocks of a few thousand characters, cut at a line break or a space: a text
// that grows (a streamed answer) changes only its last block, so the page lays out only that
// one again, not the whole text.
export const BLOCK_CHARS = 4096;

// Where each block ends. A block's end depends only on the text up to one block past its
// start, so blocks already cut stay as they are while the text grows.
export function textBlocks(text: string, size = BLOCK_CHARS): string[] {
  const blocks: string[] = [];
  let start = 0;
  while (text.length - start > size) {
    const window = text.slice(start, start + size);
    const line = window.lastIndexOf("\n");
    const space = window.lastIndexOf(" ");
    const cut = line > 0 ? line + 1 : space > 0 ? space + 1 : size;
    blocks.push(window.slice(0, cut));
    start += cut;
  }
  blocks.push(text.slice(start));
  return blocks;
}

export function TextBlocks({ text, className }: { text: string; className: string }) {
  if (text.length <= BLOCK_CHARS) return <p className={className}>{text}</p>;
  return (
    <p className={className}>
      {textBlocks(text).map((block, i) => (
        <span key={i} className="text-block">
          {block}
        </span>
      ))}
    </p>
  );
}
