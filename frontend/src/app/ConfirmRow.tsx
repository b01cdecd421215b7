// The question asked before an action that cannot be taken back, with its two answers.
import { useState } from "react";
import { type Language, type TextKey, t } from "../i18n";

export function ConfirmRow({
  language,
  question,
  confirm = "discardConfirm",
  onConfirm,
  onKeep,
}: {
  language: Language;
  question: TextKey;
  confirm?: TextKey;
  onConfirm(): void;
  onKeep(): void;
}) {
  return (
    <div className="panel-actions confirm-row" role="group">
      <span>{t(language, question)}</span>
      <button type="button" className="app-danger" onClick={onConfirm}>
        {t(language, confirm)}
      </button>
      <button type="button" onClick={onKeep}>
        {t(language, "keep")}
      </button>
    </div>
  );
}

// A button that removes what the user keeps: it asks in its place first.
export function RemoveButton({ language, label = "extRemove", disabled, onRemove }: { language: Language; label?: TextKey; disabled?: boolean; onRemove(): void }) {
  const [asking, setAsking] = useState(false);
  if (asking)
    return (
      <ConfirmRow
        language={language}
        question="removeAsk"
        confirm="removeConfirm"
        onConfirm={() => {
          setAsking(false);
          onRemove();
        }}
        onKeep={() => setAsking(false)}
      />
    );
  return (
    <button type="button" disabled={disabled} onClick={() => setAsking(true)}>
      {t(language, label)}
    </button>
  );
}
