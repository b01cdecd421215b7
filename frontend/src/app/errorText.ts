// A command's failure as the user reads it: the page's own text for the code, in the page's
// language, else the program's message; then the code.
import type { Language } from "../startup/screen";
import { codeText } from "./errorTexts";

export function errorText(error: unknown, language: Language): string {
  // A failure of the page's own that carries its texts.
  const texts = (error as { texts?: Record<Language, string> } | null)?.texts;
  if (texts && typeof texts[language] === "string") return texts[language];
  if (error && typeof error === "object" && "message" in error) {
    const { code, message } = error as { code?: unknown; message?: unknown };
    if (typeof code !== "string") return String(message);
    return `${codeText(code, language, typeof message === "string" ? message : undefined) ?? String(message)} (${code})`;
  }
  return String(error);
}
