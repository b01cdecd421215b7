// The question asked before an action that cannot be taken back, with its two answers.
import { type Language, type TextKey, t } from "../i18n";

export function ConfirmRow({
  language,
  question,
  onConfirm,
  onKeep,
}: {
  language: Language;
  question: TextKey;
  onConfirm(): void;
  onKeep(): void;
}) {
  return (
    <div className="panel-actions confirm-row" role="group">
      <span>{t(language, question)}</span>
      <button type="button" className="app-danger" onClick={onConfirm}>
        {t(language, "discardConfirm")}
      </button>
      <button type="button" onClick={onKeep}>
        {t(language, "keep")}
      </button>
    </div>
  );
}
