// A command's failure as the user reads it: the page's own text for the code, in the page's
// language, else the program's message; then the code.
import { t } from "../i18n";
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

// What a download's run recorded of its failure.
export interface FailureDiagnostic {
  phase?: string;
  error_code?: string | null;
  error_http_status?: number | null;
  network_cause?: string | null;
}

// A recorded failure as the user reads it: the code's text, the HTTP status, the network's
// cause and the phase, then the code.
export function diagnosticText(code: string, diagnostic: FailureDiagnostic | null | undefined, language: Language): string {
  const parts = [codeText(code, language) ?? code];
  if (diagnostic?.error_http_status) parts.push(`HTTP ${diagnostic.error_http_status}`);
  if (diagnostic?.network_cause) parts.push(t(language, "failureCause").replace("{cause}", diagnostic.network_cause));
  if (diagnostic?.phase) parts.push(t(language, "failurePhase").replace("{phase}", diagnostic.phase));
  return `${parts.join(" · ")} (${code})`;
}
