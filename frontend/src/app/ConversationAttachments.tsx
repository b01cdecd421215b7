// The attachments sent in the open conversation: its documents (their extracted text read in
// windows, as the agent reads it) and its images, listed from the program's records.
import { useEffect, useState } from "react";
import { t, tf, type Language } from "../i18n";
import type { CommandCall } from "../ipc/bridge";
import { Dialog } from "./Dialogs";
import { errorText } from "./errorText";

interface DocumentRecord {
  id: string;
  name: string;
  kind?: string;
  characters?: number;
  truncated?: boolean;
}
interface ImageRecord {
  id: string;
  name: string;
  width?: number;
  height?: number;
}
interface Listed {
  documents: DocumentRecord[];
  images: ImageRecord[];
}
interface Reading {
  id: string;
  name: string;
  text: string;
  image?: string;
  nextOffset: number | null;
}
interface ReadAnswer {
  text?: unknown;
  imageContent?: unknown;
  nextOffset?: unknown;
}

const list = <T,>(value: unknown): T[] => (Array.isArray(value) ? (value as T[]) : []);

export function ConversationAttachments({ language, call, conversationId }: { language: Language; call: CommandCall; conversationId: string }) {
  const [open, setOpen] = useState(false);
  const [listed, setListed] = useState<Listed | null>(null);
  const [reading, setReading] = useState<Reading | null>(null);
  const [error, setError] = useState<unknown>(null);

  useEffect(() => {
    if (!open) return;
    let live = true;
    setListed(null);
    setReading(null);
    setError(null);
    call<{ documents?: unknown; images?: unknown }>("conversation_attachments_list", { conversationId }).then(
      (answer) => live && setListed({ documents: list<DocumentRecord>(answer?.documents), images: list<ImageRecord>(answer?.images) }),
      (failure) => live && setError(failure),
    );
    return () => {
      live = false;
    };
  }, [open, call, conversationId]);

  const read = (item: { id: string; name: string }, from?: Reading) => {
    setError(null);
    call<ReadAnswer>("document_attachment_read", { conversationId, id: item.id, offset: from?.nextOffset ?? null, limit: null }).then(
      (answer) =>
        setReading({
          id: item.id,
          name: item.name,
          text: (from?.text ?? "") + (typeof answer?.text === "string" ? answer.text : ""),
          image: typeof answer?.imageContent === "string" ? answer.imageContent : undefined,
          nextOffset: typeof answer?.nextOffset === "number" ? answer.nextOffset : null,
        }),
      (failure) => setError(failure),
    );
  };

  const empty = listed !== null && listed.documents.length === 0 && listed.images.length === 0;
  return (
    <>
      <button type="button" aria-haspopup="dialog" onClick={() => setOpen(true)}>
        {t(language, "conversationAttachments")}…
      </button>
      {open && (
        <Dialog title={t(language, "conversationAttachments")} onClose={() => setOpen(false)} closeLabel={t(language, "close")}>
          {listed === null && error === null && <p role="status">{t(language, "conversationAttachmentsLoading")}</p>}
          {empty && <p className="workspace-empty">{t(language, "conversationAttachmentsNone")}</p>}
          {listed !== null && !empty && (
            <ul className="conversation-attachment-records">
              {listed.documents.map((d) => (
                <li key={d.id} data-attachment-id={d.id} data-kind={d.kind === "audio" ? "audio" : "document"}>
                  <span>
                    {d.name} · {t(language, d.kind === "audio" ? "attachmentAudio" : "attachmentDocument")}
                    {typeof d.characters === "number" && ` · ${tf(language, "conversationAttachmentCharacters", { count: d.characters.toLocaleString() })}`}
                  </span>
                  <button type="button" aria-label={tf(language, "conversationAttachmentReadLabel", { name: d.name })} onClick={() => read(d)}>
                    {t(language, "conversationAttachmentRead")}
                  </button>
                </li>
              ))}
              {listed.images.map((i) => (
                <li key={i.id} data-attachment-id={i.id} data-kind="image">
                  <span>
                    {i.name} · {t(language, "attachmentImage")}
                    {i.width && i.height ? ` · ${i.width} × ${i.height}` : ""}
                  </span>
                  <button type="button" aria-label={tf(language, "conversationAttachmentReadLabel", { name: i.name })} onClick={() => read(i)}>
                    {t(language, "conversationAttachmentShow")}
                  </button>
                </li>
              ))}
            </ul>
          )}
          {reading && (
            <section className="conversation-attachment-reading" aria-label={reading.name}>
              {reading.image ? <img src={reading.image} alt={reading.name} /> : <pre>{reading.text}</pre>}
              {reading.nextOffset !== null && (
                <button type="button" onClick={() => read(reading, reading)}>
                  {t(language, "conversationAttachmentMore")}
                </button>
              )}
            </section>
          )}
          {error !== null && <p className="conversation-error" role="alert">{errorText(error, language)}</p>}
        </Dialog>
      )}
    </>
  );
}
