// Where a bundle was saved, as its whole path with a Copy button: the user reaches the folder by
// the path even where no file manager opens it.
import { useState } from "react";
import { type Language, t } from "../i18n";

// Puts `text` on the clipboard: through the clipboard interface where the page may use it, else
// through a selected text field, as a web view without it still copies that.
export async function copyText(text: string): Promise<void> {
  if (navigator.clipboard?.writeText) {
    try {
      await navigator.clipboard.writeText(text);
      return;
    } catch {
      // Refused outside a secure context: the selection below still copies.
    }
  }
  const field = document.createElement("textarea");
  field.value = text;
  field.setAttribute("readonly", "");
  field.style.position = "fixed";
  field.style.opacity = "0";
  document.body.append(field);
  field.select();
  try {
    if (!document.execCommand?.("copy")) throw new Error("copy refused");
  } finally {
    field.remove();
  }
}

interface Props {
  language: Language;
  path: string;
  testId?: string;
}

export function FolderPath({ language, path, testId = "folder-path" }: Props) {
  const [copied, setCopied] = useState<"copied" | "failed" | null>(null);
  const copy = () =>
    void copyText(path).then(
      () => setCopied("copied"),
      () => setCopied("failed"),
    );
  return (
    <p className="card-note folder-path" data-testid={testId} data-path={path}>
      {t(language, "resultsFolder")} <code>{path}</code>{" "}
      <button type="button" data-testid="copy-path" onClick={copy}>
        {t(language, "copyPath")}
      </button>
      {copied === "copied" && <span role="status"> {t(language, "pathCopied")}</span>}
      {copied === "failed" && <span role="alert"> {t(language, "pathNotCopied")}</span>}
    </p>
  );
}
