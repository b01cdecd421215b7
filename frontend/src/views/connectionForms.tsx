// Pieces the connection views share: the client TLS files of a database form, read into
// memory only and handed to the program with the draft; an answer's own error member; the
// field and error lines.
import { type ReactNode, useState } from "react";
import { errorText } from "../app/errorText";
import { type Language, type TextKey, hasText, t, tf } from "../i18n";

// An encryption mode in words; the database's keyword (verify-full) where the page has none.
export function sslModeText(mode: string, language: Language): string {
  const key = `sslMode_${mode}`;
  return hasText(key) ? t(language, key) : mode;
}

export interface ChosenFile {
  name: string;
  content: string;
}

// The TLS material of a database form. Key, bundle and password are secrets: they stay in the
// form's state until it is saved or left, and never reach the page's storage.
export interface TlsInput {
  rootCert: ChosenFile | null;
  clientCert: ChosenFile | null;
  clientKey: ChosenFile | null;
  bundle: ChosenFile | null;
  keyPassword: string;
}

export const NO_TLS: TlsInput = { rootCert: null, clientCert: null, clientKey: null, bundle: null, keyPassword: "" };

// The draft members of the TLS material; a bundle travels as base64 of its bytes.
export function tlsDraft(tls: TlsInput) {
  return {
    sslRootCert: tls.rootCert?.content ?? null,
    sslClientCert: tls.clientCert?.content ?? null,
    sslClientKey: tls.clientKey?.content ?? null,
    sslClientBundle: tls.bundle?.content ?? null,
    sslClientKeyPassword: tls.keyPassword || null,
  };
}

export function hasClientIdentity(tls: TlsInput): boolean {
  return tls.clientCert !== null || tls.clientKey !== null || tls.bundle !== null;
}

function readFile(file: File, as: "text" | "base64"): Promise<string> {
  return new Promise((resolve, reject) => {
    const reader = new FileReader();
    reader.onerror = () => reject(reader.error);
    reader.onload = () => {
      const result = String(reader.result);
      // A data address: the base64 follows the first comma.
      resolve(as === "text" ? result : result.slice(result.indexOf(",") + 1));
    };
    if (as === "text") reader.readAsText(file);
    else reader.readAsDataURL(file);
  });
}

function FileField({
  label,
  language,
  chosen,
  as,
  onChosen,
}: {
  label: string;
  language: Language;
  chosen: ChosenFile | null;
  as: "text" | "base64";
  onChosen(file: ChosenFile | null): void;
}) {
  return (
    <label>
      {label}
      <input
        type="file"
        onChange={(e) => {
          const file = e.target.files?.[0];
          if (!file) return onChosen(null);
          void readFile(file, as).then((content) => onChosen({ name: file.name, content }));
        }}
      />
      {chosen && <small>{tf(language, "tlsFileChosen", { name: chosen.name })}</small>}
    </label>
  );
}

export function TlsFields({
  language,
  value,
  onChange,
  clientIdentity = true,
}: {
  language: Language;
  value: TlsInput;
  onChange(next: TlsInput): void;
  clientIdentity?: boolean;
}) {
  const file = (key: "rootCert" | "clientCert" | "clientKey" | "bundle", label: TextKey, as: "text" | "base64" = "text") => (
    <FileField label={t(language, label)} language={language} chosen={value[key]} as={as} onChosen={(chosen) => onChange({ ...value, [key]: chosen })} />
  );
  return (
    <>
      {file("rootCert", "tlsRootCert")}
      {clientIdentity && (
        <>
          {file("clientCert", "tlsClientCert")}
          {file("clientKey", "tlsClientKey")}
          {file("bundle", "tlsClientBundle", "base64")}
          <label>
            {t(language, "tlsKeyPassword")}
            <input type="password" autoComplete="off" value={value.keyPassword} onChange={(e) => onChange({ ...value, keyPassword: e.target.value })} />
          </label>
        </>
      )}
    </>
  );
}

// A save or connect answer can carry the test's failure in its `error` member while the call
// itself succeeded.
export function answerError(answer: unknown): unknown {
  const error = (answer as { error?: unknown } | null)?.error;
  return error && typeof error === "object" ? error : null;
}

export function Failure({ error, language }: { error: unknown; language: Language }) {
  if (!error) return null;
  return (
    <p className="panel-error" role="alert">
      {errorText(error, language)}
    </p>
  );
}

export function TextField({
  label,
  value,
  onChange,
  type = "text",
  children,
}: {
  label: string;
  value: string;
  onChange(value: string): void;
  type?: "text" | "password" | "number";
  children?: ReactNode;
}) {
  return (
    <label>
      {label}
      <input type={type} autoComplete="off" value={value} onChange={(e) => onChange(e.target.value)} />
      {children}
    </label>
  );
}

// A connection form while adding (its fields, then save and cancel), else the button that opens it.
export function AddingForm({
  language,
  adding,
  busy,
  saveLabel,
  onAdd,
  onSave,
  onCancel,
  children,
}: {
  language: Language;
  adding: boolean;
  busy: boolean;
  saveLabel?: string;
  onAdd(): void;
  onSave(): void;
  onCancel(): void;
  children: ReactNode;
}) {
  if (!adding)
    return (
      <div className="panel-actions">
        <button type="button" onClick={onAdd}>
          {t(language, "addConnection")}
        </button>
      </div>
    );
  return (
    <div className="plan-form">
      {children}
      <div className="panel-actions">
        <button type="button" className="app-primary" disabled={busy} onClick={onSave}>
          {saveLabel ?? t(language, "save")}
        </button>
        <button type="button" onClick={onCancel}>
          {t(language, "cancel")}
        </button>
      </div>
    </div>
  );
}

// A connection from a file of the conversation's workspace that holds the draft with its
// secrets, named by its path inside the workspace.
export function ConnectionFileForm({ language, busy, onConnect }: { language: Language; busy: boolean; onConnect(credentialFile: string, done: () => void): void }) {
  const [path, setPath] = useState("");
  return (
    <details>
      <summary>{t(language, "connectionFromFile")}</summary>
      <div className="plan-form">
        <TextField label={t(language, "connectionFile")} value={path} onChange={setPath} />
        <div className="panel-actions">
          <button type="button" disabled={busy || path.trim() === ""} onClick={() => onConnect(path.trim(), () => setPath(""))}>
            {t(language, "connect")}
          </button>
        </div>
      </div>
    </details>
  );
}

export function Choice({ label, value, options, onChange }: { label: string; value: string; options: [string, string][]; onChange(value: string): void }) {
  return (
    <label>
      {label}
      <select value={value} onChange={(e) => onChange(e.target.value)}>
        {options.map(([option, text]) => (
          <option key={option} value={option}>
            {text}
          </option>
        ))}
      </select>
    </label>
  );
}

// Runs one command of a view at a time: busy while it runs, its failure kept for the view.
export function useCommandRun() {
  const [busy, setBusy] = useState(false);
  const [failure, setFailure] = useState<unknown>(null);
  const run = async (work: () => Promise<void>) => {
    setBusy(true);
    setFailure(null);
    try {
      await work();
    } catch (error) {
      setFailure(error);
    } finally {
      setBusy(false);
    }
  };
  return { busy, failure, setFailure, run };
}
