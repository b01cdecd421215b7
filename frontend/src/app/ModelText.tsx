// The model's text as Markdown: markdown-it without raw HTML, then DOMPurify with a short list
// of tags. Images are not rendered (their address shows as a link), so nothing is fetched from
// outside; links keep only https addresses and open through the program's opener.
import DOMPurify from "dompurify";
import MarkdownIt from "markdown-it";
import { memo, useState, type MouseEvent } from "react";
import type { CommandCall } from "../ipc/bridge";
import type { Language } from "../i18n";
import { errorText } from "./errorText";
import { BLOCK_CHARS } from "./TextBlocks";
import "../styles/markdown.css";

const markdown = new MarkdownIt({ html: false, linkify: true, typographer: false }).disable("image");
// Only addresses written with their scheme become links: "main.py" is a file name, not a site.
markdown.linkify.set({ fuzzyLink: false, fuzzyEmail: false });

const ALLOWED_TAGS = [
  "p", "br", "hr", "strong", "em", "s", "code", "pre", "blockquote", "ul", "ol", "li",
  "h1", "h2", "h3", "h4", "h5", "h6", "a", "table", "thead", "tbody", "tr", "th", "td",
];
const ALLOWED_ATTR = ["href", "start"];

const purifier = DOMPurify();
purifier.addHook("afterSanitizeAttributes", (node) => {
  if (node.tagName !== "A") return;
  const href = node.getAttribute("href") ?? "";
  if (!isOpenable(href)) node.removeAttribute("href");
});

function isOpenable(href: string): boolean {
  try {
    const url = new URL(href);
    return url.protocol === "https:" && !url.username && !url.password;
  } catch {
    return false;
  }
}

// The sanitised HTML of a piece of Markdown. The line breaks markdown-it puts between tags are
// dropped (the text's own breaks, inside code, are escaped text and stay).
export function markdownHtml(text: string): string {
  const html = markdown.render(text).replace(/>\n</g, "><").trim();
  return purifier.sanitize(html, { ALLOWED_TAGS, ALLOWED_ATTR, ALLOW_DATA_ATTR: false });
}

// The text cut into pieces that Markdown reads alike whole or apart: each ends after a blank
// line outside a code fence, followed by a line that starts at the margin (so no list item or
// indented code goes on past the cut), once the piece holds `size` characters. A cut depends
// only on the text before it, so pieces already cut stay as they are while the text grows.
export function markdownBlocks(text: string, size = BLOCK_CHARS): string[] {
  const blocks: string[] = [];
  let start = 0;
  let fence: string | null = null;
  let pos = 0;
  while (pos < text.length) {
    const end = text.indexOf("\n", pos);
    if (end < 0) break;
    const line = text.slice(pos, end);
    const marker = /^ {0,3}(`{3,}|~{3,})/.exec(line)?.[1];
    if (marker && (fence === null || (marker[0] === fence[0] && marker.length >= fence.length))) {
      fence = fence === null ? marker : null;
    }
    const next = end + 1;
    if (fence === null && line.trim() === "" && next - start >= size && next < text.length && !/[ \t]/.test(text[next])) {
      blocks.push(text.slice(start, next));
      start = next;
    }
    pos = next;
  }
  blocks.push(text.slice(start));
  return blocks;
}

const MarkdownBlock = memo(function MarkdownBlock({ text }: { text: string }) {
  return <div className="text-block" dangerouslySetInnerHTML={{ __html: markdownHtml(text) }} />;
});

export function ModelText({ text, className, call, language }: { text: string; className: string; call: CommandCall; language: Language }) {
  const [failure, setFailure] = useState<unknown>(null);
  const onClick = (event: MouseEvent<HTMLDivElement>) => {
    const link = (event.target as Element).closest?.("a");
    if (!link) return;
    event.preventDefault();
    const href = link.getAttribute("href");
    if (!href) return;
    setFailure(null);
    call("agent_message_open_link", { url: href }).catch(setFailure);
  };
  return (
    <>
      <div className={`${className} conversation-markdown`} onClick={onClick}>
        {markdownBlocks(text).map((block, i) => (
          <MarkdownBlock key={i} text={block} />
        ))}
      </div>
      {failure !== null && (
        <p className="conversation-error" role="alert">
          {errorText(failure, language)}
        </p>
      )}
    </>
  );
}
