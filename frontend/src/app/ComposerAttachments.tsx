// The attachments of the message being composed: documents (asking for the password of an
// encrypted one), images and recordings (transcribed on this machine, cancellable, their
// transcript read and corrected before sending), added as drafts of the conversation, shown,
// and discarded. The list itself is the conversation's composer draft, kept by the caller.
import { useEffect, useRef, useState, type Dispatch, type SetStateAction } from "react";
import { t, tf, type Language } from "../i18n";
import type { CommandCall } from "../ipc/bridge";
import { errorText } from "./errorText";

export type DraftAttachment =
  | { kind: "document"; id: string; name: string }
  | { kind: "image"; id: string; name: string; preview?: string }
  | { kind: "audio"; id: string; name: string; edited?: boolean };

const IMAGE_EXTENSIONS = new Set(["png", "jpg", "jpeg", "gif", "webp"]);
const DOCUMENT_EXTENSIONS = ["pdf", "docx", "xlsx", "pptx", "txt", "md", "csv", "json", "xml", "log"];
const AUDIO_EXTENSIONS = new Set(["wav", "mp3", "m4a", "ogg", "aac", "flac", "webm", "opus"]);
export const ATTACHMENT_ACCEPT = [...DOCUMENT_EXTENSIONS, ...IMAGE_EXTENSIONS, ...AUDIO_EXTENSIONS].map((e) => `.${e}`).join(",");

const PASSWORD_CODES = new Set(["ATTACHMENT_PASSWORD_REQUIRED", "ATTACHMENT_PASSWORD_INCORRECT"]);
// A discard the program refuses because the draft is no longer one: it leaves the composer.
const GONE_CODES = new Set(["ATTACHMENT_ALREADY_SENT", "ATTACHMENT_NOT_FOUND"]);

export function isImageFile(name: string): boolean {
  const dot = name.lastIndexOf(".");
  return dot >= 0 && IMAGE_EXTENSIONS.has(name.slice(dot + 1).toLowerCase());
}

export function isAudioFile(name: string): boolean {
  const dot = name.lastIndexOf(".");
  return dot >= 0 && AUDIO_EXTENSIONS.has(name.slice(dot + 1).toLowerCase());
}

const WAV_RATE = 16000;

// The recording as the transcription wants it: 16 kHz mono 16-bit PCM WAV, decoded and
// resampled by the page's audio engine.
export async function transcriptionWav(file: Blob): Promise<Uint8Array> {
  const bytes = await fileBytes(file);
  const decoder = new AudioContext();
  let decoded: AudioBuffer;
  try {
    decoded = await decoder.decodeAudioData(bytes.slice().buffer);
  } finally {
    void decoder.close();
  }
  const frames = Math.max(1, Math.ceil(decoded.duration * WAV_RATE));
  const offline = new OfflineAudioContext(1, frames, WAV_RATE);
  const source = offline.createBufferSource();
  source.buffer = decoded;
  source.connect(offline.destination);
  source.start();
  const samples = (await offline.startRendering()).getChannelData(0);
  const wav = new DataView(new ArrayBuffer(44 + samples.length * 2));
  const text = (at: number, value: string) => [...value].forEach((c, i) => wav.setUint8(at + i, c.charCodeAt(0)));
  text(0, "RIFF");
  wav.setUint32(4, 36 + samples.length * 2, true);
  text(8, "WAVE");
  text(12, "fmt ");
  wav.setUint32(16, 16, true);
  wav.setUint16(20, 1, true);
  wav.setUint16(22, 1, true);
  wav.setUint32(24, WAV_RATE, true);
  wav.setUint32(28, WAV_RATE * 2, true);
  wav.setUint16(32, 2, true);
  wav.setUint16(34, 16, true);
  text(36, "data");
  wav.setUint32(40, samples.length * 2, true);
  samples.forEach((v, i) => wav.setInt16(44 + i * 2, Math.round(Math.max(-1, Math.min(1, v)) * 0x7fff), true));
  return new Uint8Array(wav.buffer);
}

function bytesBase64(bytes: Uint8Array): string {
  let text = "";
  for (let i = 0; i < bytes.length; i += 0x8000) text += String.fromCharCode(...bytes.subarray(i, i + 0x8000));
  return btoa(text);
}

function fileBytes(file: Blob): Promise<Uint8Array> {
  return new Promise((resolve, reject) => {
    const reader = new FileReader();
    reader.onload = () => resolve(new Uint8Array(reader.result as ArrayBuffer));
    reader.onerror = () => reject(reader.error);
    reader.readAsArrayBuffer(file);
  });
}

export async function fileBase64(file: Blob): Promise<string> {
  return bytesBase64(await fileBytes(file));
}

// The ids a turn or a follow-up carries.
export function attachmentIds(list: DraftAttachment[]): { imageIds: string[]; documentIds: string[] } {
  return {
    imageIds: list.filter((a) => a.kind === "image").map((a) => a.id),
    documentIds: list.filter((a) => a.kind !== "image").map((a) => a.id),
  };
}

const codeOf = (error: unknown) => String((error as { code?: unknown } | null)?.code ?? "");

// Records arrive as objects; their compact JSON text is read as well.
function record(value: unknown): { id?: unknown; name?: unknown } {
  if (typeof value === "string") {
    try {
      return JSON.parse(value) as { id?: unknown; name?: unknown };
    } catch {
      return {};
    }
  }
  return (value ?? {}) as { id?: unknown; name?: unknown };
}

interface Locked {
  key: number;
  name: string;
  base64: string;
  error?: unknown;
}

// The transcript of a draft recording, as the program holds it, and its correction. The text
// goes back exactly as typed.
function TranscriptDialog({ language, call, conversationId, attachment, onSaved, onClose }: {
  language: Language;
  call: CommandCall;
  conversationId: string;
  attachment: { id: string; name: string };
  onSaved(): void;
  onClose(): void;
}) {
  const [text, setText] = useState<string | null>(null);
  const [error, setError] = useState<unknown>(null);
  const [saving, setSaving] = useState(false);
  useEffect(() => {
    let live = true;
    call<{ text?: unknown }>("audio_attachment_draft", { conversationId, id: attachment.id }).then(
      (draft) => live && setText(typeof draft?.text === "string" ? draft.text : ""),
      (failure) => live && setError(failure),
    );
    return () => {
      live = false;
    };
  }, [call, conversationId, attachment.id]);
  const save = () => {
    if (text === null) return;
    setSaving(true);
    setError(null);
    call("audio_attachment_edit", { conversationId, id: attachment.id, text }).then(
      () => {
        setSaving(false);
        onSaved();
      },
      (failure) => {
        setSaving(false);
        setError(failure);
      },
    );
  };
  return (
    <form
      className="composer-transcript"
      role="dialog"
      aria-label={t(language, "transcriptTitle")}
      onSubmit={(e) => {
        e.preventDefault();
        save();
      }}
    >
      <p>{tf(language, "transcriptPrompt", { name: attachment.name })}</p>
      {text === null && error === null && <p role="status">{t(language, "transcriptLoading")}</p>}
      {text !== null && (
        <textarea aria-label={t(language, "transcriptField")} value={text} rows={6} onChange={(e) => setText(e.target.value)} />
      )}
      {error !== null && <p className="conversation-error" role="alert">{errorText(error, language)}</p>}
      <button type="submit" disabled={text === null || saving}>
        {t(language, "transcriptSave")}
      </button>
      <button type="button" onClick={onClose}>
        {t(language, "transcriptClose")}
      </button>
    </form>
  );
}

interface Props {
  language: Language;
  call: CommandCall;
  conversationId: string;
  attachments: DraftAttachment[];
  setAttachments: Dispatch<SetStateAction<DraftAttachment[]>>;
  // Whether an addition is under way (a message sent meanwhile would go without it).
  onBusy(busy: boolean): void;
}

export function ComposerAttachments({ language, call, conversationId, attachments, setAttachments, onBusy }: Props) {
  const [error, setError] = useState<unknown>(null);
  // Encrypted documents waiting for their password, asked for one at a time.
  const [lockedQueue, setLockedQueue] = useState<Locked[]>([]);
  const locked = lockedQueue[0] ?? null;
  const lockedKey = useRef(0);
  const [password, setPassword] = useState("");
  const [adding, setAdding] = useState(0);
  // Recordings being transcribed, by their request id.
  const [transcribing, setTranscribing] = useState<{ requestId: string; name: string }[]>([]);
  // The draft recording whose transcript is open.
  const [transcript, setTranscript] = useState<{ id: string; name: string } | null>(null);
  const input = useRef<HTMLInputElement>(null);
  const busy = adding > 0;
  useEffect(() => onBusy(busy), [busy, onBusy]);

  // An image's preview, asked for once: for one just added, and for one the composer kept from
  // before a reload, whose preview the page no longer holds.
  const previewAsked = useRef(new Set<string>());
  useEffect(() => {
    for (const a of attachments) {
      if (a.kind !== "image" || a.preview !== undefined || previewAsked.current.has(a.id)) continue;
      previewAsked.current.add(a.id);
      call<string>("image_attachment_preview", { conversationId, id: a.id }).then(
        (preview) => {
          if (typeof preview === "string") setAttachments((list) => list.map((b) => (b.id === a.id && b.kind === "image" ? { ...b, preview } : b)));
        },
        () => undefined,
      );
    }
  }, [attachments, call, conversationId, setAttachments]);

  const track = async (work: () => Promise<void>) => {
    setAdding((n) => n + 1);
    try {
      await work();
    } finally {
      setAdding((n) => n - 1);
    }
  };

  const settleLocked = (key: number, change?: Partial<Locked>) =>
    setLockedQueue((queue) => (change ? queue.map((l) => (l.key === key ? { ...l, ...change } : l)) : queue.filter((l) => l.key !== key)));

  // `retry`: the waiting document whose password is given.
  const addDocument = async (name: string, base64: string, retry?: { key: number; password: string }) => {
    try {
      const added = record(await call("document_attachment_add", { conversationId, name, base64, password: retry?.password ?? null }));
      setAttachments((list) => [...list, { kind: "document", id: String(added.id), name: String(added.name ?? name) }]);
      if (retry) settleLocked(retry.key);
    } catch (failure) {
      if (!PASSWORD_CODES.has(codeOf(failure))) {
        if (retry) settleLocked(retry.key);
        setError(failure);
      } else if (retry) settleLocked(retry.key, { error: failure });
      else setLockedQueue((queue) => [...queue, { key: ++lockedKey.current, name, base64 }]);
    }
  };

  const addImage = async (name: string, base64: string) => {
    try {
      const added = record(await call("image_attachment_add", { conversationId, name, base64 }));
      setAttachments((list) => [...list, { kind: "image", id: String(added.id), name: String(added.name ?? name) }]);
    } catch (failure) {
      setError(failure);
    }
  };

  const addAudio = async (file: File, base64: string) => {
    const requestId = crypto.randomUUID();
    setTranscribing((list) => [...list, { requestId, name: file.name }]);
    try {
      const wavBase64 = bytesBase64(await transcriptionWav(file));
      const added = record(await call("audio_attachment_add", { conversationId, requestId, name: file.name, base64, wavBase64 }));
      setAttachments((list) => [...list, { kind: "audio", id: String(added.id), name: String(added.name ?? file.name) }]);
    } catch (failure) {
      // A recording the page cannot decode never reaches the program; a cancelled one leaves quietly.
      if (codeOf(failure) !== "AUDIO_CANCELLED")
        setError(failure instanceof Error ? t(language, "audioUnreadable") : failure);
    } finally {
      setTranscribing((list) => list.filter((r) => r.requestId !== requestId));
    }
  };

  const cancelTranscription = (requestId: string) => {
    call("audio_transcription_cancel", { conversationId, requestId }).catch((failure) => setError(failure));
  };

  const pick = (files: File[]) => {
    setError(null);
    void track(async () => {
      for (const file of files) {
        const base64 = await fileBase64(file);
        if (isImageFile(file.name)) await addImage(file.name, base64);
        else if (isAudioFile(file.name)) await addAudio(file, base64);
        else await addDocument(file.name, base64);
      }
    });
  };

  const unlock = () => {
    if (!locked) return;
    const retry = { key: locked.key, password };
    setPassword("");
    void track(() => addDocument(locked.name, locked.base64, retry));
  };

  const discard = (attachment: DraftAttachment) => {
    setError(null);
    // Images have no discard: a stored image nobody sends stays an unlisted draft.
    if (attachment.kind === "image") {
      setAttachments((list) => list.filter((a) => a.id !== attachment.id));
      return;
    }
    call("document_attachment_discard", { conversationId, id: attachment.id }).then(
      () => setAttachments((list) => list.filter((a) => a.id !== attachment.id)),
      (failure) => {
        if (GONE_CODES.has(codeOf(failure))) setAttachments((list) => list.filter((a) => a.id !== attachment.id));
        setError(failure);
      },
    );
  };

  return (
    <div className="composer-attachments">
      <input
        ref={input}
        type="file"
        multiple
        hidden
        accept={ATTACHMENT_ACCEPT}
        data-testid="attachment-input"
        onChange={(e) => {
          const files = [...(e.target.files ?? [])];
          e.target.value = "";
          if (files.length) pick(files);
        }}
      />
      <button type="button" onClick={() => input.current?.click()} disabled={lockedQueue.length > 0}>
        {t(language, "attachFiles")}
      </button>
      {adding > 0 && <span className="composer-attachments-busy">{t(language, "attachmentAdding")}</span>}
      {transcribing.map((r) => (
        <span key={r.requestId} className="composer-transcribing" data-request-id={r.requestId}>
          {tf(language, "audioTranscribing", { name: r.name })}
          <button type="button" onClick={() => cancelTranscription(r.requestId)}>
            {t(language, "audioTranscriptionCancel")}
          </button>
        </span>
      ))}
      {attachments.length > 0 && (
        <ul className="composer-attachment-list" aria-label={t(language, "attachmentsLabel")}>
          {attachments.map((a) => (
            <li key={a.id} data-attachment-id={a.id} data-kind={a.kind}>
              {a.kind === "image" && a.preview && <img src={a.preview} alt={a.name} width={48} height={48} />}
              <span className="composer-attachment-name">{a.name}</span>
              <span className="composer-attachment-kind">{t(language, a.kind === "image" ? "attachmentImage" : a.kind === "audio" ? "attachmentAudio" : "attachmentDocument")}</span>
              {a.kind === "audio" && a.edited && <span className="composer-attachment-edited">{t(language, "transcriptEdited")}</span>}
              {a.kind === "audio" && (
                <button type="button" aria-label={tf(language, "transcriptOpenLabel", { name: a.name })} onClick={() => setTranscript({ id: a.id, name: a.name })}>
                  {t(language, "transcriptOpen")}
                </button>
              )}
              <button type="button" aria-label={tf(language, "discardAttachment", { name: a.name })} onClick={() => discard(a)}>
                {t(language, "removeQueued")}
              </button>
            </li>
          ))}
        </ul>
      )}
      {locked && (
        <form
          key={locked.key}
          className="composer-password"
          role="dialog"
          aria-label={t(language, "attachmentPasswordTitle")}
          onSubmit={(e) => {
            e.preventDefault();
            unlock();
          }}
        >
          <p>{tf(language, "attachmentPasswordPrompt", { name: locked.name })}</p>
          {locked.error !== undefined && <p className="conversation-error" role="alert">{errorText(locked.error, language)}</p>}
          <input
            type="password"
            autoComplete="off"
            aria-label={t(language, "attachmentPassword")}
            value={password}
            onChange={(e) => setPassword(e.target.value)}
          />
          <button type="submit" disabled={!password || adding > 0}>
            {t(language, "attachmentPasswordOpen")}
          </button>
          <button
            type="button"
            onClick={() => {
              setPassword("");
              settleLocked(locked.key);
            }}
          >
            {t(language, "attachmentPasswordCancel")}
          </button>
        </form>
      )}
      {transcript && attachments.some((a) => a.id === transcript.id) && (
        <TranscriptDialog
          key={transcript.id}
          language={language}
          call={call}
          conversationId={conversationId}
          attachment={transcript}
          onClose={() => setTranscript(null)}
          onSaved={() => {
            setAttachments((list) => list.map((a) => (a.id === transcript.id && a.kind === "audio" ? { ...a, edited: true } : a)));
            setTranscript(null);
          }}
        />
      )}
      {error !== null && <p className="conversation-error" role="alert">{errorText(error, language)}</p>}
    </div>
  );
}
