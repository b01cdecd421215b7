// The composer's attachments over a program stand-in: documents (an encrypted one with its
// password) and images added, shown, discarded, and sent with a turn or a follow-up.
import "fake-indexeddb/auto";
import { IDBFactory } from "fake-indexeddb";
import { act } from "react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { memoryStore } from "./memoryStore";
import { ConversationView } from "../src/app/ConversationView";
import { fileBase64, transcriptionWav } from "../src/app/ComposerAttachments";
import { deleteConversationRecords, readChat, writeChat } from "../src/app/conversationRecords";
import { LocalStateStore } from "../src/state/localStateStore";
import type { TurnEvent } from "../src/agent/turnStream";
import { settle, useContainer } from "./render";

const { container, root } = useContainer();

let cid = "";
beforeEach(() => {
  cid = crypto.randomUUID();
});

const PREVIEW = "data:image/png;base64,iVBORw0KGgo=";
const SECRET = "s3cret";

interface Options {
  // Holds each recording's transcription until its cancel arrives.
  holdTranscription?: boolean;
  turnFails?: { code: string; message: string };
  discardFails?: { code: string; message: string };
  draftFails?: { code: string; message: string };
  editFails?: { code: string; message: string };
}

function program(options: Options = {}) {
  const calls: { command: string; args: Record<string, unknown> }[] = [];
  let finishTurn: (value: unknown) => void = () => undefined;
  let refuseTurn: (error: unknown) => void = () => undefined;
  let release: () => void = () => undefined;
  let held: Promise<void> | null = null;
  let next = 0;
  const cancelled: Record<string, () => void> = {};
  const transcripts: Record<string, string> = {};
  const call = (async (command: string, args: Record<string, unknown> = {}) => {
    calls.push({ command, args });
    if (command === "desktop_runtime_capabilities") return { conversationReconnect: false, conversationExecution: false };
    if (command === "document_attachment_add") {
      if (held) await held;
      if (String(args.name).startsWith("locked")) {
        if (args.password === null) throw { code: "ATTACHMENT_PASSWORD_REQUIRED", message: "请输入文档密码以继续读取" };
        if (args.password !== SECRET) throw { code: "ATTACHMENT_PASSWORD_INCORRECT", message: "文档密码不正确，请重试" };
      }
      if (String(args.name).endsWith(".doc")) throw { code: "ATTACHMENT_LEGACY_REMOVED", message: "旧版 Office 解析已移除，请另存为 DOCX、XLSX 或 PPTX 后添加" };
      return { id: `doc-${++next}`, conversationId: cid, name: args.name, kind: "text" };
    }
    if (command === "audio_attachment_add") {
      if (options.holdTranscription)
        await new Promise<void>((resolve) => (cancelled[String(args.requestId)] = resolve));
      if (options.holdTranscription) throw { code: "AUDIO_CANCELLED", message: "音频转写已取消" };
      return { id: `aud-${++next}`, conversationId: cid, name: args.name, kind: "audio" };
    }
    if (command === "audio_attachment_draft") {
      if (options.draftFails) throw options.draftFails;
      return { attachment: { id: args.id, kind: "audio" }, text: transcripts[String(args.id)] ?? "tellan tellan", untrustedContent: true };
    }
    if (command === "audio_attachment_edit") {
      if (options.editFails) throw options.editFails;
      transcripts[String(args.id)] = String(args.text);
      return { id: args.id, kind: "audio", transcriptEdited: true };
    }
    if (command === "audio_transcription_cancel") {
      cancelled[String(args.requestId)]?.();
      return null;
    }
    if (command === "image_attachment_add") return { id: `img-${++next}`, conversationId: cid, name: args.name, mimeType: "image/png" };
    if (command === "image_attachment_preview") return PREVIEW;
    if (command === "document_attachment_discard" && options.discardFails) throw options.discardFails;
    // Refused as the store records it: the model cannot read images.
    if (command === "codex_followup_send" && args.text === "fail")
      return { state: "failed", clientRequestId: args.clientRequestId, result: { code: "CHANNEL_IMAGE_UNSUPPORTED", message: "当前模型不支持读取图片，附件已保留，请选择支持图片的模型后发送" } };
    if (command === "codex_turn") {
      if (options.turnFails) throw options.turnFails;
      return new Promise((resolve, reject) => ((finishTurn = resolve), (refuseTurn = reject)));
    }
    return null;
  }) as never;
  const channel = (_onMessage: (event: TurnEvent) => void) => ({ id: 1 });
  return {
    calls,
    call,
    channel,
    finish: (v: unknown) => finishTurn(v),
    refuse: (error: unknown) => refuseTurn(error),
    // Holds the next document additions until `release`.
    hold: () => (held = new Promise<void>((r) => (release = () => ((held = null), r())))),
    release: () => release(),
    of: (command: string) => calls.filter((c) => c.command === command).map((c) => c.args),
  };
}

// The page's audio engine as jsdom lacks it: every recording decodes to half a second of a
// constant level, resampled at the rate asked for.
class FakeAudioContext {
  async decodeAudioData() {
    return { duration: 0.5 } as AudioBuffer;
  }
  async close() {}
}
class FakeOfflineAudioContext {
  destination = {};
  constructor(
    readonly channels: number,
    readonly frames: number,
    readonly rate: number,
  ) {}
  createBufferSource() {
    return { buffer: null, connect() {}, start() {} };
  }
  async startRendering() {
    const data = new Float32Array(this.frames).fill(0.5);
    return { getChannelData: () => data };
  }
}

// The column of a conversation, drawn anew for each one as the workspace draws it.
function mount(p: ReturnType<typeof program>, store: Parameters<typeof ConversationView>[0]["store"] = memoryStore(), conversationId = cid) {
  act(() => root().render(<ConversationView key={conversationId} language="en" call={p.call} store={store} conversationId={conversationId} channel={p.channel} runTool={async () => null} />));
  return store;
}

async function pick(...files: File[]) {
  const input = container().querySelector<HTMLInputElement>("[data-testid=attachment-input]")!;
  Object.defineProperty(input, "files", { value: files, configurable: true });
  await act(async () => {
    input.dispatchEvent(new Event("change", { bubbles: true }));
  });
  // Files are read in turns of the event loop: run it until the additions have ended.
  for (let i = 0; i < 50 && container().querySelector(".composer-attachments-busy"); i++)
    await act(async () => {
      await new Promise((resolve) => setTimeout(resolve, 0));
    });
  await settle();
}

function type(selector: string, text: string) {
  const field = container().querySelector<HTMLInputElement | HTMLTextAreaElement>(selector)!;
  act(() => {
    const proto = field instanceof HTMLTextAreaElement ? HTMLTextAreaElement.prototype : HTMLInputElement.prototype;
    Object.getOwnPropertyDescriptor(proto, "value")!.set!.call(field, text);
    field.dispatchEvent(new Event("input", { bubbles: true }));
  });
}

const button = (text: string) => [...container().querySelectorAll("button")].find((b) => b.textContent === text)!;
const shown = () => [...container().querySelectorAll(".composer-attachment-list li")].map((li) => [li.getAttribute("data-kind"), li.querySelector(".composer-attachment-name")?.textContent]);
const alertText = () => container().querySelector(".composer-attachments [role=alert]")?.textContent;
const file = (name: string, text = "hello") => new File([text], name);

describe("composer attachments", () => {
  beforeEach(() => {
    vi.stubGlobal("AudioContext", FakeAudioContext);
    vi.stubGlobal("OfflineAudioContext", FakeOfflineAudioContext);
  });
  afterEach(() => vi.unstubAllGlobals());

  it("turns a recording into the transcription WAV: 16 kHz mono 16-bit PCM", async () => {
    const wav = new DataView((await transcriptionWav(file("a.ogg"))).buffer);
    const text = (at: number) => String.fromCharCode(...new Uint8Array(wav.buffer, at, 4));
    expect([text(0), text(8), text(12), text(36)]).toEqual(["RIFF", "WAVE", "fmt ", "data"]);
    expect(wav.byteLength).toBe(44 + 8000 * 2);
    expect([wav.getUint32(4, true), wav.getUint32(16, true), wav.getUint16(20, true), wav.getUint16(22, true)]).toEqual([36 + 16000, 16, 1, 1]);
    expect([wav.getUint32(24, true), wav.getUint32(28, true), wav.getUint16(32, true), wav.getUint16(34, true)]).toEqual([16000, 32000, 2, 16]);
    expect([wav.getUint32(40, true), wav.getInt16(44, true)]).toEqual([16000, 16384]);
  });

  it("transcribes a recording, shows it and sends it among the documents", async () => {
    const p = program();
    mount(p);
    await pick(file("Interview.MP3", "mp3"));
    const [added] = p.of("audio_attachment_add");
    expect(added).toMatchObject({ conversationId: cid, name: "Interview.MP3", base64: "bXAz" });
    expect(String(added.requestId)).toMatch(/^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$/);
    expect(atob(String(added.wavBase64)).length).toBe(44 + 8000 * 2);
    expect(shown()).toEqual([["audio", "Interview.MP3"]]);
    expect(container().querySelector(".composer-attachment-kind")?.textContent).toBe("Recording transcript");
    type("textarea", "what was said");
    act(() => button("Send").click());
    await settle();
    expect(p.of("codex_turn")[0]).toMatchObject({ images: [], documentIds: ["aud-1"] });
  });

  it("reads a recording's transcript and sends the correction exactly as typed", async () => {
    const p = program();
    mount(p);
    await pick(file("site.wav", "wav"));
    await act(async () => container().querySelector<HTMLButtonElement>("button[aria-label='Read and correct the transcript of site.wav']")!.click());
    await settle();
    const dialog = () => container().querySelector<HTMLElement>("[role=dialog][aria-label='Local audio transcription']");
    const field = () => dialog()!.querySelector("textarea")!;
    expect(p.of("audio_attachment_draft")).toEqual([{ conversationId: cid, id: "aud-1" }]);
    expect(field().value).toBe("tellan tellan");
    type(".composer-transcript textarea", "  Tellan, twice.\n");
    await act(async () => button("Save the correction").click());
    await settle();
    expect(p.of("audio_attachment_edit")).toEqual([{ conversationId: cid, id: "aud-1", text: "  Tellan, twice.\n" }]);
    expect(dialog()).toBeNull();
    expect(container().querySelector(".composer-attachment-edited")?.textContent).toBe("corrected");
    // Opened again, it shows what the program now holds.
    await act(async () => container().querySelector<HTMLButtonElement>("button[aria-label='Read and correct the transcript of site.wav']")!.click());
    await settle();
    expect(field().value).toBe("  Tellan, twice.\n");
    act(() => button("Close").click());
    expect(dialog()).toBeNull();
    expect(p.of("audio_attachment_edit")).toHaveLength(1);
  });

  it.each([
    ["reading", { draftFails: { code: "ATTACHMENT_INVALID", message: "转写内容已丢失" } }],
    ["saving", { editFails: { code: "ATTACHMENT_ALREADY_SENT", message: "此音频已发送，不能修改原转写" } }],
  ] as const)("tells a failure while %s the transcript and keeps the dialog", async (_when, options) => {
    const p = program(options);
    mount(p);
    await pick(file("site.wav", "wav"));
    await act(async () => container().querySelector<HTMLButtonElement>("button[aria-label='Read and correct the transcript of site.wav']")!.click());
    await settle();
    if ("editFails" in options) {
      await act(async () => button("Save the correction").click());
      await settle();
    }
    const dialog = container().querySelector<HTMLElement>("[role=dialog][aria-label='Local audio transcription']")!;
    const code = "draftFails" in options ? options.draftFails.code : options.editFails.code;
    expect(dialog.querySelector("[role=alert]")?.textContent).toContain(code);
    expect(container().querySelector(".composer-attachment-edited")).toBeNull();
  });

  it("cancels a transcription under way by its request id, quietly", async () => {
    const p = program({ holdTranscription: true });
    mount(p);
    const input = container().querySelector<HTMLInputElement>("[data-testid=attachment-input]")!;
    Object.defineProperty(input, "files", { value: [file("voice.wav")], configurable: true });
    await act(async () => {
      input.dispatchEvent(new Event("change", { bubbles: true }));
    });
    for (let i = 0; i < 50 && p.of("audio_attachment_add").length === 0; i++)
      await act(async () => {
        await new Promise((resolve) => setTimeout(resolve, 0));
      });
    expect(container().querySelector(".composer-transcribing")?.textContent).toContain("Transcribing “voice.wav”");
    await act(async () => button("Cancel the transcription").click());
    await settle();
    const requestId = p.of("audio_attachment_add")[0].requestId;
    expect(p.of("audio_transcription_cancel")).toEqual([{ conversationId: cid, requestId }]);
    expect(container().querySelector(".composer-transcribing")).toBeNull();
    expect(shown()).toEqual([]);
    expect(alertText()).toBeUndefined();
  });

  it("tells a recording the page cannot decode without calling the program", async () => {
    vi.stubGlobal("AudioContext", class extends FakeAudioContext {
      async decodeAudioData(): Promise<AudioBuffer> {
        throw new Error("EncodingError");
      }
    });
    const p = program();
    mount(p);
    await pick(file("broken.flac"));
    expect(p.of("audio_attachment_add")).toEqual([]);
    expect(alertText()).toContain("This recording cannot be read");
  });

  it("reads a file as standard Base64, also past one chunk of characters", async () => {
    expect(await fileBase64(file("a.txt", "hello"))).toBe("aGVsbG8=");
    const bytes = new Uint8Array(0x8000 * 2 + 5).map((_, i) => i % 256);
    expect(await fileBase64(new Blob([bytes]))).toBe(Buffer.from(bytes).toString("base64"));
  });

  it("adds a document and an image, shows them, and sends their ids with the turn", async () => {
    const p = program();
    const store = mount(p);
    await pick(file("notes.txt"), file("photo.PNG", "png"));
    expect(p.of("document_attachment_add")).toEqual([{ conversationId: cid, name: "notes.txt", base64: "aGVsbG8=", password: null }]);
    expect(p.of("image_attachment_add")).toEqual([{ conversationId: cid, name: "photo.PNG", base64: "cG5n" }]);
    expect(p.of("image_attachment_preview")).toEqual([{ conversationId: cid, id: "img-2" }]);
    expect(shown()).toEqual([
      ["document", "notes.txt"],
      ["image", "photo.PNG"],
    ]);
    expect(container().querySelector<HTMLImageElement>(".composer-attachment-list img")?.src).toBe(PREVIEW);

    type("textarea", "read these");
    act(() => button("Send").click());
    await settle();
    expect(p.of("codex_turn")[0]).toMatchObject({ input: "read these", images: ["img-2"], documentIds: ["doc-1"] });
    expect(shown()).toEqual([]);
    expect(readChat(store, cid).messages[0]).toMatchObject({ role: "user", text: "read these", attachments: ["notes.txt", "photo.PNG"], images: [{ id: "img-2" }] });
    expect(container().querySelector(".conversation-attachments")?.textContent).toBe("notes.txtphoto.PNG");

    // A follow-up carries the attachments added meanwhile, by their own keys.
    await pick(file("more.csv"));
    type("textarea", "and this");
    act(() => button("Send").click());
    await settle();
    expect(p.of("codex_followup_send")[0]).toMatchObject({ text: "and this", imageIds: [], documentIds: ["doc-3"] });
    expect(shown()).toEqual([]);

    // A follow-up the program refuses gives its attachments back.
    await pick(file("back.jpg"));
    type("textarea", "fail");
    act(() => button("Send").click());
    await settle();
    expect(p.of("codex_followup_send")[1]).toMatchObject({ text: "fail", imageIds: ["img-4"], documentIds: [] });
    expect(shown()).toEqual([["image", "back.jpg"]]);

    // The next turn names the first message's image in its history.
    await act(async () => p.finish({ text: "read" }));
    await settle();
    type("textarea", "and again");
    act(() => button("Send").click());
    await settle();
    expect(p.of("codex_turn")[1].history).toEqual([
      { role: "user", content: "read these", images: [{ id: "img-2" }] },
      { role: "assistant", content: "read" },
    ]);
  });

  it("asks for the password of an encrypted document, tells a wrong one, and adds it with the right one", async () => {
    const p = program();
    mount(p);
    await pick(file("locked.pdf"));
    const dialog = () => container().querySelector("[role=dialog]");
    expect(dialog()?.textContent).toContain("“locked.pdf” is encrypted; enter its password.");
    expect(dialog()?.querySelector("[role=alert]")).toBeNull();
    expect(shown()).toEqual([]);

    type("input[type=password]", "wrong");
    act(() => button("Read").click());
    await settle();
    expect(dialog()?.querySelector("[role=alert]")?.textContent).toBe("The document password is wrong; try again. (ATTACHMENT_PASSWORD_INCORRECT)");
    // The field is emptied after each try.
    expect(container().querySelector<HTMLInputElement>("input[type=password]")?.value).toBe("");

    type("input[type=password]", SECRET);
    act(() => button("Read").click());
    await settle();
    expect(p.of("document_attachment_add").map((a) => a.password)).toEqual([null, "wrong", SECRET]);
    expect(dialog()).toBeNull();
    expect(shown()).toEqual([["document", "locked.pdf"]]);
    // The password is kept nowhere the page stores.
    expect(container().innerHTML).not.toContain(SECRET);

    // Two in one pick are asked for one after the other; a cancelled one adds nothing.
    await pick(file("locked2.pdf"), file("locked3.pdf"));
    expect(container().querySelectorAll("[role=dialog]")).toHaveLength(1);
    expect(dialog()?.textContent).toContain("locked2.pdf");
    act(() => button("Cancel").click());
    expect(dialog()?.textContent).toContain("locked3.pdf");
    type("input[type=password]", SECRET);
    act(() => button("Read").click());
    await settle();
    expect(dialog()).toBeNull();
    expect(shown().map(([, name]) => name)).toEqual(["locked.pdf", "locked3.pdf"]);
  });

  it("tells a refused file in the page's language and adds the others", async () => {
    const p = program();
    mount(p);
    await pick(file("old.doc"), file("fine.md"));
    expect(alertText()).toBe("Old Office files are no longer read; save it as DOCX, XLSX or PPTX and add that. (ATTACHMENT_LEGACY_REMOVED)");
    expect(shown()).toEqual([["document", "fine.md"]]);
  });

  it.each([
    { failure: undefined, left: [] as string[], alert: undefined },
    { failure: { code: "ATTACHMENT_ALREADY_SENT", message: "此附件已发送，不能删除原文件" }, left: [], alert: "This attachment was sent; its file cannot be removed. (ATTACHMENT_ALREADY_SENT)" },
    { failure: { code: "ATTACHMENT_STORAGE", message: "无法清理附件草稿" }, left: ["notes.txt"], alert: "The attachment could not be removed completely. (ATTACHMENT_STORAGE)" },
  ])("discards a document draft through the program; failing with $failure.code", async ({ failure, left, alert }) => {
    const p = program({ discardFails: failure });
    mount(p);
    await pick(file("notes.txt"));
    act(() => container().querySelector<HTMLButtonElement>("[aria-label='Remove the attachment notes.txt']")!.click());
    await settle();
    expect(p.of("document_attachment_discard")).toEqual([{ conversationId: cid, id: "doc-1" }]);
    expect(shown().map(([, name]) => name)).toEqual(left);
    expect(alertText()).toBe(alert);
  });

  it("drops an image from the message without a program command", async () => {
    const p = program();
    mount(p);
    await pick(file("photo.jpg"));
    act(() => container().querySelector<HTMLButtonElement>("[aria-label='Remove the attachment photo.jpg']")!.click());
    await settle();
    expect(shown()).toEqual([]);
    expect(p.calls.map((c) => c.command)).not.toContain("document_attachment_discard");
  });

  it("keeps the attachments in the composer when the model cannot read the images", async () => {
    const p = program({ turnFails: { code: "CHANNEL_IMAGE_UNSUPPORTED", message: "当前模型不支持读取图片，附件已保留，请选择支持图片的模型后发送" } });
    mount(p);
    await pick(file("photo.webp"), file("notes.txt"));
    type("textarea", "what is this?");
    act(() => button("Send").click());
    await settle();
    expect(p.of("codex_turn")[0]).toMatchObject({ images: ["img-1"], documentIds: ["doc-2"] });
    expect(shown()).toEqual([
      ["image", "photo.webp"],
      ["document", "notes.txt"],
    ]);
    expect(container().querySelector(".conversation-message--assistant .conversation-error")?.textContent).toBe(
      "The current model cannot read images; the attachments were kept. Choose a model that reads images and send again. (CHANNEL_IMAGE_UNSUPPORTED)",
    );
  });

  it("keeps a message refused at the bound in the composer with its attachments, drawn nowhere as sent", async () => {
    const refusal = "同时运行的会话已达上限（2 个）。等待卡片回答的会话：c-1、c-2。请先回答或停止其中一个会话，再发送。";
    const options: Options = { turnFails: { code: "CODEX_TURN_LIMIT", message: refusal } };
    const p = program(options);
    const store = mount(p);
    await pick(file("photo.webp"), file("notes.txt"));
    type("textarea", "  download my area  ");
    act(() => button("Send").click());
    await settle();
    expect(p.of("codex_turn")[0]).toMatchObject({ input: "download my area", images: ["img-1"], documentIds: ["doc-2"] });
    expect(container().querySelector<HTMLTextAreaElement>("textarea")!.value).toBe("download my area");
    expect(shown()).toEqual([
      ["image", "photo.webp"],
      ["document", "notes.txt"],
    ]);
    expect(container().querySelectorAll(".conversation-messages > li")).toHaveLength(0);
    expect(readChat(store, cid)).toEqual({ messages: [] });
    const notice = container().querySelector("[data-testid=turn-limit]")!;
    expect([...notice.querySelectorAll("li")].map((li) => li.getAttribute("data-conversation-id"))).toEqual(["c-1", "c-2"]);
    // Sent again once a place is free, the refusal gives way to the turn.
    delete options.turnFails;
    act(() => button("Send").click());
    await settle();
    expect(p.of("codex_turn")).toHaveLength(2);
    expect(container().querySelectorAll("[data-testid=turn-limit]")).toHaveLength(0);
    expect([...container().querySelectorAll(".conversation-message--user .conversation-text")].map((m) => m.textContent)).toEqual(["download my area"]);
  });

  it("keeps a message refused at the bound with its conversation while the user works in another, the refusal coming after it was left", async () => {
    const p = program();
    const store = mount(p);
    await pick(file("photo.webp"), file("notes.txt"));
    type("textarea", "download my area");
    act(() => button("Send").click());
    await settle();
    // The user opens another conversation before the program answers; its composer is its own.
    const other = crypto.randomUUID();
    mount(p, store, other);
    expect(container().querySelector("textarea")!.value).toBe("");
    expect(shown()).toEqual([]);
    await act(async () => p.refuse({ code: "CODEX_TURN_LIMIT", message: "同时运行的会话已达上限（2 个）。等待卡片回答的会话：c-1。请先回答或停止其中一个会话，再发送。" }));
    await settle();
    expect(container().querySelector("textarea")!.value).toBe("");
    type("textarea", "elsewhere");
    // Back: the refused message, its files and the image's preview, which is not asked for again.
    mount(p, store, cid);
    expect(container().querySelector("textarea")!.value).toBe("download my area");
    expect(shown()).toEqual([
      ["image", "photo.webp"],
      ["document", "notes.txt"],
    ]);
    expect(container().querySelector<HTMLImageElement>(".composer-attachment-list img")?.src).toBe(PREVIEW);
    expect(p.of("image_attachment_preview")).toHaveLength(1);
    mount(p, store, other);
    expect(container().querySelector("textarea")!.value).toBe("elsewhere");
    // Sent from its own conversation, with its files, and gone from the composer.
    mount(p, store, cid);
    act(() => button("Send").click());
    await settle();
    expect(p.of("codex_turn")[1]).toMatchObject({ conversationId: cid, input: "download my area", images: ["img-1"], documentIds: ["doc-2"] });
    mount(p, store, other);
    mount(p, store, cid);
    expect(container().querySelector("textarea")!.value).toBe("");
    expect(shown()).toEqual([]);
  });

  it("keeps the composer's text and attachments across a reload and a restart, in key-value storage, and asks for an image's preview again", async () => {
    localStorage.clear();
    const indexedDB = new IDBFactory();
    let store = await LocalStateStore.open({ indexedDB, storage: localStorage });
    const p = program();
    mount(p, store);
    await pick(file("notes.txt"));
    type("textarea", "城北的地块");
    // The page goes (a reload, or the program closed), and the next one opens the store again.
    act(() => root().render(null));
    store.close();
    const key = `tellan-agent-composer-1:${cid}`;
    expect(JSON.parse(localStorage.getItem(key)!)).toEqual({ text: "城北的地块", attachments: [{ kind: "document", id: "doc-1", name: "notes.txt" }] });
    // An image an earlier page staged: the page holds no preview of it.
    localStorage.setItem(key, JSON.stringify({ text: "城北的地块", attachments: [{ kind: "document", id: "doc-1", name: "notes.txt" }, { kind: "image", id: "img-kept", name: "map.png" }] }));
    store = await LocalStateStore.open({ indexedDB, storage: localStorage });
    mount(p, store);
    await settle();
    expect(container().querySelector("textarea")!.value).toBe("城北的地块");
    expect(shown()).toEqual([
      ["document", "notes.txt"],
      ["image", "map.png"],
    ]);
    expect(p.of("image_attachment_preview")).toEqual([{ conversationId: cid, id: "img-kept" }]);
    expect(container().querySelector<HTMLImageElement>(".composer-attachment-list img")?.src).toBe(PREVIEW);
    // The preview stays out of storage; a deleted conversation's draft goes with it.
    expect(localStorage.getItem(key)).not.toContain("data:");
    deleteConversationRecords(store, cid);
    expect(localStorage.getItem(key)).toBeNull();
    store.close();
  });

  it.each(["not json", "[1]", '{"text":7,"attachments":[{"kind":"video","id":"v","name":"v.mp4"},{"kind":"document","id":"d"}]}'])("reads a damaged composer draft %s as empty", (raw) => {
    const store = memoryStore();
    store.setItem(`tellan-agent-composer-1:${cid}`, raw);
    mount(program(), store);
    expect(container().querySelector("textarea")!.value).toBe("");
    expect(shown()).toEqual([]);
  });

  it("does not send while an attachment is still being added", async () => {
    const p = program();
    mount(p);
    p.hold();
    await pick(file("big.pdf"));
    type("textarea", "summarise");
    expect(container().textContent).toContain("Adding attachments…");
    expect(button("Send").disabled).toBe(true);
    p.release();
    await settle();
    expect(button("Send").disabled).toBe(false);
    act(() => button("Send").click());
    await settle();
    expect(p.of("codex_turn")[0]).toMatchObject({ documentIds: ["doc-1"] });
  });

  it("shows the names a stored message carried", () => {
    const store = memoryStore();
    writeChat(store, cid, { messages: [{ id: "q", role: "user", text: "hi", attachments: ["a.pdf"] }] });
    mount(program(), store);
    expect(container().querySelector(".conversation-attachments")?.textContent).toBe("a.pdf");
  });
});
