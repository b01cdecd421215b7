// The model's Markdown: what it renders, that hostile input runs and fetches nothing, that links
// go through the program's opener, and how a long text is cut.
import { act } from "react";
import { describe, expect, it, vi } from "vitest";
import { ModelText, markdownBlocks, markdownHtml } from "../src/app/ModelText";
import type { CommandCall } from "../src/ipc/bridge";
import { useContainer } from "./render";

function rendered(text: string): HTMLElement {
  const host = document.createElement("div");
  host.innerHTML = markdownHtml(text);
  return host;
}

describe("markdownHtml", () => {
  it.each([
    ["a fenced code block", "```js\nconst a = 1 < 2;\n```", "pre > code", "const a = 1 < 2;\n"],
    ["inline code", "run `ls -la` now", "p > code", "ls -la"],
    ["a table", "| a | b |\n|---|--:|\n| 1 | 2 |", "table tbody td:last-child", "2"],
    ["a bullet list", "- one\n- two", "ul > li:last-child", "two"],
    ["a numbered list", "3. three\n4. four", "ol[start='3'] > li:first-child", "three"],
    ["emphasis", "**bold** and *it*", "p > strong", "bold"],
    ["a heading", "## Result", "h2", "Result"],
    ["a quote", "> said", "blockquote > p", "said"],
    ["a bare address", "see https://example.org/a", "a[href='https://example.org/a']", "https://example.org/a"],
  ])("renders %s", (_, text, selector, content) => {
    expect(rendered(text).querySelector(selector)?.textContent).toBe(content);
  });

  const hostile = [
    ["a script tag", "<script>window.ran = 1</script>"],
    ["a script in a paragraph", "text <script>window.ran = 1</script> more"],
    ["an event attribute", '<div onclick="window.ran = 1">x</div>'],
    ["an image with onerror", '<img src="x" onerror="window.ran = 1">'],
    ["an outside image", "![map](https://tracker.example/pixel.png)"],
    ["an outside image by reference", "![map][p]\n\n[p]: https://tracker.example/pixel.png"],
    ["a data image", "![x](data:image/png;base64,iVBORw0KGgo=)"],
    ["a javascript link", "[click](javascript:window.ran=1)"],
    ["a javascript link in capitals", "[click](JaVaScRiPt:window.ran=1)"],
    ["an encoded javascript link", "[click](java&#115;cript:window.ran=1)"],
    ["a data link", "[click](data:text/html;base64,PHNjcmlwdD5hbGVydCgxKTwvc2NyaXB0Pg==)"],
    ["a vbscript link", "[click](vbscript:msgbox)"],
    ["a plain http link", "[click](http://example.org/)"],
    ["a link with a password", "[click](https://user:secret@example.org/)"],
    ["an iframe", '<iframe src="https://example.org/"></iframe>'],
    ["an svg", '<svg onload="window.ran = 1"><circle r="1"/></svg>'],
    ["a style tag", "<style>body { background: url(https://tracker.example/b.png) }</style>"],
    ["a link element", '<link rel="stylesheet" href="https://tracker.example/s.css">'],
    ["a form", '<form action="https://example.org/"><input name="q"></form>'],
    ["a link title with a quote", '[x](https://example.org/ "a\\" onmouseover=\\"window.ran=1")'],
    ["an autolink to javascript", "<javascript:window.ran=1>"],
    ["raw HTML in a table", "| a |\n|---|\n| <img src=x onerror=alert(1)> |"],
  ];

  it.each(hostile)("%s neither runs nor fetches", async (_, text) => {
    const win = window as unknown as { ran?: number };
    delete win.ran;
    const fetched = vi.spyOn(window, "fetch");
    const host = document.createElement("div");
    document.body.append(host);
    host.innerHTML = markdownHtml(text);
    for (const el of host.querySelectorAll("*")) {
      (el as HTMLElement).click?.();
      el.dispatchEvent(new Event("mouseover"));
    }
    await new Promise((resolve) => setTimeout(resolve, 0));
    host.remove();

    expect(win.ran).toBeUndefined();
    expect(fetched).not.toHaveBeenCalled();
    fetched.mockRestore();
    const tags = [...host.querySelectorAll("*")].map((el) => el.tagName.toLowerCase());
    for (const tag of ["script", "img", "iframe", "svg", "style", "link", "form", "input", "div"]) expect(tags).not.toContain(tag);
    for (const el of host.querySelectorAll("*")) {
      for (const attr of el.getAttributeNames()) expect(["href", "start"]).toContain(attr);
      const href = el.getAttribute("href");
      if (href !== null) expect(href).toMatch(/^https:\/\/(?![^/]*@)/);
    }
  });

  it("makes no link of a file name or a mail address", () => {
    const host = rendered("edit main.py, then write to a@b.io or www.example.org");
    expect(host.querySelector("a")).toBeNull();
    expect(host.textContent).toBe("edit main.py, then write to a@b.io or www.example.org");
  });

  it("shows raw HTML as its text", () => {
    expect(rendered("<b>not bold</b>").textContent).toBe("<b>not bold</b>");
  });
});

describe("ModelText", () => {
  const { container, root } = useContainer();

  function show(text: string, call = vi.fn(async () => null)) {
    act(() => root().render(<ModelText className="conversation-text" text={text} call={call as unknown as CommandCall} language="en" />));
    return call;
  }

  it("opens an https link through the program and nothing else", async () => {
    const call = show("[site](https://example.org/a?b=1) and [bad](javascript:alert(1)) and [plain](http://example.org/)");
    const links = [...container().querySelectorAll("a")];
    expect(links.map((a) => a.textContent)).toEqual(["site", "plain"]);
    expect(container().textContent).toContain("[bad](javascript:alert(1))");
    for (const link of links) {
      const click = new MouseEvent("click", { bubbles: true, cancelable: true });
      act(() => void link.dispatchEvent(click));
      expect(click.defaultPrevented).toBe(true);
    }
    expect(call.mock.calls).toEqual([["agent_message_open_link", { url: "https://example.org/a?b=1" }]]);
  });

  it("shows the opener's refusal in the user's language", async () => {
    const call = vi.fn(async () => {
      throw { code: "MESSAGES_LINK", message: "消息链接不可用。" };
    });
    show("[site](https://example.org/)", call);
    await act(async () => void container().querySelector("a")!.click());
    const alert = container().querySelector("[role=alert]");
    expect(alert?.textContent).toBeTruthy();
    expect(alert?.textContent).not.toBe("消息链接不可用。");
  });
});

describe("markdownBlocks", () => {
  const paragraphs = Array.from({ length: 200 }, (_, i) => `Paragraph ${i} with some words in it.\n\n`).join("");
  const fenced = `intro\n\n\`\`\`\n${"code line\n\n".repeat(300)}\`\`\`\n\nafter\n`;
  const list = `- item\n\n${"  continued under the item\n\n".repeat(200)}end\n`;

  it.each([
    ["paragraphs", paragraphs],
    ["a long fenced block", fenced],
    ["a loose list item", list],
  ])("%s: the pieces make the text and render as the whole does", (_, text) => {
    const blocks = markdownBlocks(text, 512);
    expect(blocks.join("")).toBe(text);
    const apart = blocks.map((b) => rendered(b).innerHTML).join("");
    expect(apart).toBe(rendered(text).innerHTML);
  });

  it("cuts paragraphs but not inside a fence or a list item", () => {
    expect(markdownBlocks(paragraphs, 512).length).toBeGreaterThan(1);
    expect(markdownBlocks(fenced, 512).filter((b) => b.includes("code line")).length).toBe(1);
    expect(markdownBlocks(list, 512)).toEqual([list.slice(0, -"end\n".length), "end\n"]);
  });

  it("keeps the pieces already cut while the text grows", () => {
    const whole = markdownBlocks(paragraphs, 512);
    for (const length of [700, 1900, 4000, paragraphs.length - 1]) {
      const part = markdownBlocks(paragraphs.slice(0, length), 512);
      expect(part.slice(0, -1)).toEqual(whole.slice(0, part.length - 1));
    }
  });
});
