// A command's failure as the user reads it: the page's own text for the code, in the page's
// language, else the program's message; then the code.
import { type TextKey, t, tf } from "../i18n";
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

// A failed try of a tile request, as the run recorded it while the download went on.
export interface AttemptDiagnostic {
  source?: number;
  host: string;
  error_code?: string;
  cause?: string | null;
  http_status?: number | null;
  attempt: number;
  attempts: number;
  // When the next try goes out; absent once the tile gave up.
  retry_at?: string | null;
}

// What a download's run recorded of its failure.
export interface FailureDiagnostic {
  phase?: string;
  error_code?: string | null;
  error_http_status?: number | null;
  network_cause?: string | null;
  sources?: readonly { host?: string | null }[];
  failed_source?: number | null;
  last_attempt?: AttemptDiagnostic | null;
  tiles_tried?: number | null;
}

const CAUSE_TEXT: Record<string, TextKey> = {
  timeout: "causeTimeout",
  tls: "causeTls",
  dns: "causeDns",
  proxy: "causeProxy",
  connect: "causeConnect",
  response_body: "causeResponseBody",
  request: "causeRequest",
};

// The stages a download's record names.
const PHASE_TEXT: Record<string, TextKey> = {
  prepare: "phasePrepare",
  storage_preflight: "phaseStoragePreflight",
  cache: "phaseCache",
  base_download: "phaseBaseDownload",
  overlay_download: "phaseOverlayDownload",
  reproject: "phaseReproject",
  export: "phaseExport",
  verify: "phaseVerify",
  completed: "phaseCompleted",
};

// A recorded name in words; one the page does not know as it is.
function wordsOf(table: Record<string, TextKey>, name: string, language: Language): string {
  const key = table[name];
  return key ? t(language, key) : name;
}

// A network cause in words.
export function causeText(cause: string, language: Language): string {
  return wordsOf(CAUSE_TEXT, cause, language);
}

// A failed try as the user reads it while the download goes on: its number, cause and host.
export function attemptText(attempt: AttemptDiagnostic, language: Language): string {
  const cause = attempt.cause ? causeText(attempt.cause, language) : attempt.http_status ? `HTTP ${attempt.http_status}` : (attempt.error_code ?? "");
  return tf(language, "attemptFailed", { attempt: attempt.attempt, attempts: attempt.attempts, cause, host: attempt.host || "—" });
}

// A recorded failure as the user reads it: the code's text, the HTTP status, the network's
// cause, the host asked, the tries and tiles it took, and the phase, then the code.
export function diagnosticText(code: string, diagnostic: FailureDiagnostic | null | undefined, language: Language): string {
  const parts = [codeText(code, language) ?? code];
  const status = diagnostic?.error_http_status;
  const cause = diagnostic?.network_cause;
  const attempt = diagnostic?.last_attempt ?? null;
  if (status) parts.push(`HTTP ${status}`);
  if (cause) parts.push(tf(language, "failureCause", { cause: causeText(cause, language) }));
  // The host is named where the source's answer, or its silence, is the failure.
  const host = attempt?.host ?? diagnostic?.sources?.[diagnostic.failed_source ?? 0]?.host;
  if ((status || cause || attempt || code === "SOURCE_NETWORK") && host) parts.push(tf(language, "failureHost", { host }));
  if (attempt && !attempt.retry_at && attempt.attempt > 1)
    parts.push(tf(language, "failureTries", { attempt: attempt.attempt, attempts: attempt.attempts }));
  if (diagnostic?.tiles_tried) parts.push(tf(language, "failureTilesTried", { count: diagnostic.tiles_tried }));
  if (diagnostic?.phase) parts.push(tf(language, "failurePhase", { phase: wordsOf(PHASE_TEXT, diagnostic.phase, language) }));
  return `${parts.join(" · ")} (${code})`;
}
