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

// A refusal of a plan the user asked for in a planner beside the map: where the fault is the
// planner's own form, its text says what to do there (no agent asked anything).
const PLANNER_TEXTS: Record<string, TextKey> = { OUTPUT_CRS_REQUIRED: "plannerCrsRequired" };
export function plannerErrorText(error: unknown, language: Language): string {
  const code = (error as { code?: unknown } | null)?.code;
  if (typeof code === "string" && Object.hasOwn(PLANNER_TEXTS, code)) return `${t(language, PLANNER_TEXTS[code])} (${code})`;
  return errorText(error, language);
}

// A planner's failure as it stands now: the refusal for a missing output CRS no longer holds
// once the plan has one (`crs`: typed in the form, or saved for the conversation).
export function plannerFailureNow(failure: string | null, crs: string, language: Language): string | null {
  return failure !== null && crs.trim() !== "" && failure === plannerErrorText({ code: "OUTPUT_CRS_REQUIRED" }, language) ? null : failure;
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

// A network failure whose cause is known, told by that cause.
const CAUSE_HEADLINE: Record<string, TextKey> = {
  timeout: "networkTimeout",
  tls: "networkTls",
  dns: "networkDns",
  proxy: "networkProxy",
  connect: "networkConnect",
  response_body: "networkResponseBody",
  request: "networkRequest",
};

// A network cause in words.
export function causeText(cause: string, language: Language): string {
  return wordsOf(CAUSE_TEXT, cause, language);
}

// The addresses a download asked, as its task or plan holds them (a tile template, a service
// address), by the position of their sources in its record: the base source first.
export type AskedAddresses = readonly (string | null | undefined)[];

// The host and port an address asks, as its request has them (lower case, a default port left
// out); null where it names no host, or a template whose host each request fills in.
export function askedAddress(address: string | null | undefined): { host: string; text: string } | null {
  const written = /^([a-z][a-z0-9+.-]*:)\/\/([^/?#]*)/i.exec(address ?? "");
  if (!written || written[2].includes("{")) return null;
  try {
    const url = new URL(`${written[1]}//${written[2]}/`);
    const host = url.hostname.replace(/\.+$/, "");
    return host ? { host, text: `${host}${url.port ? `:${url.port}` : ""}` } : null;
  } catch {
    return null;
  }
}

const isIpLiteral = (host: string) => host.startsWith("[") || /^\d+\.\d+\.\d+\.\d+$/.test(host);

// The address a source was asked at, where the record's host label is its host's (an IP address
// reads "loopback" or "private" there); else the label, as a redirect or another host of the
// download may have answered.
function namedAddress(address: string | null | undefined, label: string | null | undefined): string | null {
  const asked = askedAddress(address);
  if (!asked) return label || null;
  if (!label || label === asked.host || ((label === "loopback" || label === "private") && isIpLiteral(asked.host))) return asked.text;
  return label;
}

// A failed try as the user reads it while the download goes on: its number, cause and address.
export function attemptText(attempt: AttemptDiagnostic, language: Language, asked: AskedAddresses = []): string {
  const cause = attempt.cause ? causeText(attempt.cause, language) : attempt.http_status ? `HTTP ${attempt.http_status}` : (attempt.error_code ?? "");
  const host = namedAddress(asked[attempt.source ?? 0], attempt.host) ?? "—";
  return tf(language, "attemptFailed", { attempt: attempt.attempt, attempts: attempt.attempts, cause, host });
}

// What failed, in words: a network failure by its cause when the run knew it, so that the
// headline claims no more than the cause; else the code's text.
export function failureHeadline(code: string, diagnostic: FailureDiagnostic | null | undefined, language: Language): string {
  const cause = networkCause(code, diagnostic);
  return cause && CAUSE_HEADLINE[cause] ? t(language, CAUSE_HEADLINE[cause]) : (codeText(code, language) ?? code);
}

function networkCause(code: string, diagnostic: FailureDiagnostic | null | undefined): string | null {
  if (code !== "SOURCE_NETWORK") return null;
  return diagnostic?.network_cause ?? diagnostic?.last_attempt?.cause ?? null;
}

// The network's cause behind a failure: the record's own (an imagery job's), else that of the
// try the failure ended on, where a data download keeps it.
function failureCause(diagnostic: FailureDiagnostic | null | undefined): string | null {
  const attempt = diagnostic?.last_attempt;
  return diagnostic?.network_cause ?? (attempt && !attempt.retry_at ? attempt.cause : null) ?? null;
}

// What the run recorded beside its failure, in the one order every download's failure reads:
// the HTTP status, the network's cause (where the headline does not already tell it), the
// address asked, the tries and tiles it took, and the phase.
export function failureDetails(code: string, diagnostic: FailureDiagnostic | null | undefined, language: Language, asked: AskedAddresses = []): string[] {
  const parts: string[] = [];
  const status = diagnostic?.error_http_status;
  const cause = failureCause(diagnostic);
  const attempt = diagnostic?.last_attempt ?? null;
  if (status) parts.push(`HTTP ${status}`);
  if (cause && !networkCause(code, diagnostic)) parts.push(tf(language, "failureCause", { cause: causeText(cause, language) }));
  // The address is named where the source's answer, or its silence, is the failure.
  const host = failureAddress(diagnostic, asked);
  if ((status || cause || attempt || code.startsWith("SOURCE_")) && host) parts.push(tf(language, "failureHost", { host }));
  if (attempt && !attempt.retry_at && attempt.attempt > 1)
    parts.push(tf(language, "failureTries", { attempt: attempt.attempt, attempts: attempt.attempts }));
  if (diagnostic?.tiles_tried) parts.push(tf(language, "failureTilesTried", { count: diagnostic.tiles_tried }));
  if (diagnostic?.phase) parts.push(tf(language, "failurePhase", { phase: wordsOf(PHASE_TEXT, diagnostic.phase, language) }));
  return parts;
}

// The address the failed request asked: that of the source its newest failed try, else the
// failure, names.
export function failureAddress(diagnostic: FailureDiagnostic | null | undefined, asked: AskedAddresses = []): string | null {
  const attempt = diagnostic?.last_attempt;
  if (attempt?.host) return namedAddress(asked[attempt.source ?? 0], attempt.host);
  const index = diagnostic?.failed_source ?? 0;
  return namedAddress(asked[index], diagnostic?.sources?.[index]?.host);
}

// A recorded failure as the user reads it: what failed, what was recorded beside it, then the code.
export function diagnosticText(code: string, diagnostic: FailureDiagnostic | null | undefined, language: Language, asked: AskedAddresses = []): string {
  return `${[failureHeadline(code, diagnostic, language), ...failureDetails(code, diagnostic, language, asked)].join(" · ")} (${code})`;
}
