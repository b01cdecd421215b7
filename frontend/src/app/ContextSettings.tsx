// The conversation's context settings: the largest context window a turn may use, when the
// conversation is compacted, and its spending budget with what has been spent. The program
// checks every value against the conversation's model and answers the figures shown.
import { useEffect, useState } from "react";
import { type Language, t } from "../i18n";
import type { CommandCall } from "../ipc/bridge";
import { errorText } from "./errorText";
import { CONTEXT_SETTINGS_CHANGED_EVENT, raise } from "./pageEvents";

export interface ContextSettingsReport {
  preferences: { contextWindowTokens: number | null; autoCompactPercent: number };
  model: unknown;
  modelContextWindow: unknown;
  maxOutputTokens: unknown;
  spending?: { budgetCredits: number | null; spentCredits: number; unknownRequests: number; recordedRequests: number };
  effectiveContextWindow?: number;
  autoCompactTokenLimit?: number;
  configurationError?: string;
}

interface Props {
  language: Language;
  call: CommandCall;
  conversationId: string;
  accountId: string | null;
}

interface Form {
  window: string;
  percent: string;
  budget: string;
}

function formOf(report: ContextSettingsReport): Form {
  return {
    window: report.preferences.contextWindowTokens?.toString() ?? "",
    percent: String(report.preferences.autoCompactPercent),
    budget: report.spending?.budgetCredits?.toString() ?? "",
  };
}

// An empty field is "none"; a whole number goes to the program, which checks its range.
function whole(text: string): number | null | undefined {
  const value = text.trim();
  if (value === "") return null;
  return /^\d+$/.test(value) ? Number(value) : undefined;
}

const shown = (value: unknown) => (typeof value === "number" || typeof value === "string" ? value.toLocaleString() : "—");

export function ContextSettings({ language, call, conversationId, accountId }: Props) {
  const [report, setReport] = useState<ContextSettingsReport | null>(null);
  const [form, setForm] = useState<Form>({ window: "", percent: "90", budget: "" });
  const [failure, setFailure] = useState<string | null>(null);
  const [saved, setSaved] = useState(false);
  const [busy, setBusy] = useState(false);

  useEffect(() => {
    if (!accountId) return;
    let live = true;
    call<ContextSettingsReport>("context_settings_get", { conversationId, accountId }).then(
      (answer) => {
        if (!live) return;
        setReport(answer);
        setForm(formOf(answer));
      },
      (error) => live && setFailure(errorText(error, language)),
    );
    return () => {
      live = false;
    };
  }, [call, conversationId, accountId, language]);

  const save = async () => {
    setSaved(false);
    const [window, percent, budget] = [whole(form.window), whole(form.percent), whole(form.budget)];
    if (window === undefined || percent === undefined || percent === null || budget === undefined) {
      setFailure(t(language, "contextWholeNumbers"));
      return;
    }
    setBusy(true);
    try {
      const answer = await call<ContextSettingsReport>("context_settings_set", {
        conversationId,
        accountId,
        preferences: { contextWindowTokens: window, autoCompactPercent: percent },
        budgetCredits: budget,
      });
      setReport(answer);
      setForm(formOf(answer));
      setFailure(null);
      setSaved(true);
      raise(CONTEXT_SETTINGS_CHANGED_EVENT, { conversationId });
    } catch (error) {
      setFailure(errorText(error, language));
    } finally {
      setBusy(false);
    }
  };

  const field = (key: keyof Form, label: string, hint: string) => (
    <label>
      {label}
      <input
        inputMode="numeric"
        value={form[key]}
        placeholder={hint}
        onChange={(e) => {
          const value = e.target.value;
          setForm((current) => ({ ...current, [key]: value }));
          setSaved(false);
        }}
      />
    </label>
  );

  const spending = report?.spending;
  return (
    <section className="context-settings" aria-label={t(language, "contextSettings")}>
      {report === null && failure === null && <p className="workspace-empty">{t(language, "contextReading")}</p>}
      {report && (
        <dl className="cache-facts">
          <dt>{t(language, "contextModel")}</dt>
          <dd translate="no">{shown(report.model)}</dd>
          <dt>{t(language, "contextModelWindow")}</dt>
          <dd>{shown(report.modelContextWindow)}</dd>
          <dt>{t(language, "maxOutputTokens")}</dt>
          <dd>{shown(report.maxOutputTokens)}</dd>
          <dt>{t(language, "contextEffective")}</dt>
          <dd>{shown(report.effectiveContextWindow)}</dd>
          <dt>{t(language, "contextCompactAt")}</dt>
          <dd>{shown(report.autoCompactTokenLimit)}</dd>
        </dl>
      )}
      {report?.configurationError && (
        <p className="background-failure" role="alert">
          {report.configurationError}
        </p>
      )}
      {report && (
        <div className="plan-form">
          {field("window", t(language, "contextWindowField"), t(language, "contextWindowHint"))}
          {field("percent", t(language, "contextCompactField"), "50–95")}
          {spending !== undefined && field("budget", t(language, "contextBudgetField"), t(language, "contextBudgetHint"))}
        </div>
      )}
      {spending && (
        <dl className="cache-facts" aria-label={t(language, "contextSpending")}>
          <dt>{t(language, "contextSpent")}</dt>
          <dd>
            {spending.spentCredits.toLocaleString()}
            {spending.budgetCredits !== null && ` / ${spending.budgetCredits.toLocaleString()}`}
          </dd>
          <dt>{t(language, "contextRecorded")}</dt>
          <dd>{spending.recordedRequests}</dd>
          <dt>{t(language, "contextUnknown")}</dt>
          <dd>{spending.unknownRequests}</dd>
        </dl>
      )}
      {failure && (
        <p className="background-failure" role="alert">
          {failure}
        </p>
      )}
      {saved && <p role="status">{t(language, "contextSaved")}</p>}
      {report && (
        <div className="background-actions">
          <button type="button" disabled={busy} onClick={() => void save()}>
            {t(language, "save")}
          </button>
        </div>
      )}
    </section>
  );
}
