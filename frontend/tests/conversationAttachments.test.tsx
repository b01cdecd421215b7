// The conversation's sent attachments over a program stand-in: listed, a document read window
// by window, an image shown, and the program's refusals told.
import { act } from "react";
import { describe, expect, it } from "vitest";
import { ConversationAttachments } from "../src/app/ConversationAttachments";
import type { CommandCall } from "../src/ipc/bridge";
import { buttonIn, settle, useContainer } from "./render";

const view = useContainer();
const DOT = "data:image/png;base64,iVBORw0KGgo=";
const TEXT = "Field notes: the north plot measures 12 hectares.";

function program(listed: unknown, readFails?: { code: string; message: string }) {
  const calls: { command: string; args: Record<string, unknown> }[] = [];
  const call = (async (command: string, args: Record<string, unknown> = {}) => {
    calls.push({ command, args });
    if (command === "conversation_attachments_list") return listed;
    if (command === "document_attachment_read") {
      if (readFails) throw readFails;
      if (args.id === "img-1") return { attachment: { id: "img-1" }, imageContent: DOT, untrustedContent: true };
      // Twenty characters at a time.
      const offset = Number(args.offset ?? 0);
      const end = Math.min(TEXT.length, offset + 20);
      return { text: TEXT.slice(offset, end), offset, complete: end >= TEXT.length, nextOffset: end < TEXT.length ? end : null, available: true, untrustedContent: true };
    }
    throw { code: "NOT_HERE", message: command };
  }) as CommandCall;
  return { call, of: (name: string) => calls.filter((c) => c.command === name).map((c) => c.args) };
}

async function openDialog(p: ReturnType<typeof program>) {
  await act(async () => view.root().render(<ConversationAttachments language="en" call={p.call} conversationId="c-1" />));
  await act(async () => buttonIn(view.container(), "Conversation attachments…").click());
  await settle();
}
const dialog = () => view.container().querySelector<HTMLElement>("[role=dialog][aria-label='Conversation attachments']")!;
const rows = () => [...dialog().querySelectorAll("li")].map((li) => [li.dataset.kind, li.querySelector("span")!.textContent]);
const openItem = async (name: string) => {
  await act(async () => dialog().querySelector<HTMLButtonElement>(`button[aria-label='Open ${name}']`)!.click());
  await settle();
};

describe("conversation attachments", () => {
  it("lists the sent documents and images, reads a document window by window and shows an image", async () => {
    const p = program({
      documents: [
        { id: "doc-1", name: "notes.txt", kind: "text", characters: TEXT.length },
        { id: "aud-1", name: "visit.wav", kind: "audio", characters: 13 },
      ],
      images: [{ id: "img-1", name: "dot.png", width: 1, height: 1 }],
      imageReadTool: "attachment_read",
    });
    await openDialog(p);
    expect(p.of("conversation_attachments_list")).toEqual([{ conversationId: "c-1" }]);
    expect(rows()).toEqual([
      ["document", `notes.txt · Document · ${TEXT.length} characters`],
      ["audio", "visit.wav · Recording transcript · 13 characters"],
      ["image", "dot.png · Image · 1 × 1"],
    ]);
    await openItem("notes.txt");
    const shown = () => dialog().querySelector("pre")?.textContent;
    expect(shown()).toBe(TEXT.slice(0, 20));
    await act(async () => buttonIn(dialog(), "Read on").click());
    await settle();
    await act(async () => buttonIn(dialog(), "Read on").click());
    await settle();
    expect(shown()).toBe(TEXT);
    expect(() => buttonIn(dialog(), "Read on")).toThrow();
    expect(p.of("document_attachment_read").map((a) => a.offset)).toEqual([null, 20, 40]);
    await openItem("dot.png");
    expect(dialog().querySelector("img")?.getAttribute("src")).toBe(DOT);
  });

  it("says so when nothing was sent, and tells a refused reading", async () => {
    const empty = program({ documents: [], images: [] });
    await openDialog(empty);
    expect(dialog().textContent).toContain("No attachment has been sent in this conversation yet.");
    act(() => view.root().render(<></>));

    const refused = program({ documents: [{ id: "doc-1", name: "notes.txt", kind: "text" }], images: [] }, { code: "ATTACHMENT_INVALID", message: "解析内容已变化，请重新添加附件" });
    await openDialog(refused);
    await openItem("notes.txt");
    expect(dialog().querySelector("[role=alert]")?.textContent).toContain("ATTACHMENT_INVALID");
    expect(dialog().querySelector("pre")).toBeNull();
  });
});
