// What the data planners share: filing a data_download_plan request, its failure and busy state,
// and the footer with the failure and the plan button.
import { useEffect, useState } from "react";
import { plannerErrorText, plannerFailureNow } from "../app/errorText";
import { type Language, t } from "../i18n";
import type { CommandCall } from "../ipc/bridge";

export const DATA_DOWNLOAD_CHANGED_EVENT = "tellan-data-download-changed";

// `crs`: the output CRS the plan would take now, "" for a planner without one.
export function useDataPlanSubmit(language: Language, call: CommandCall, conversationId: string, crs = "") {
  const [failure, setFailure] = useState<string | null>(null);
  const [busy, setBusy] = useState(false);
  // A failure is the conversation's it was met in.
  useEffect(() => setFailure(null), [conversationId]);

  const submit = async (title: string, request: unknown) => {
    setBusy(true);
    try {
      await call("data_download_plan", { conversationId, title, idempotencyKey: crypto.randomUUID(), request });
      setFailure(null);
      window.dispatchEvent(new CustomEvent(DATA_DOWNLOAD_CHANGED_EVENT, { detail: { conversationId } }));
    } catch (error) {
      setFailure(plannerErrorText(error, language));
    } finally {
      setBusy(false);
    }
  };

  return { failure: plannerFailureNow(failure, crs, language), setFailure, busy, submit };
}

interface PlanFooterProps {
  language: Language;
  failure: string | null;
  disabled: boolean;
  onPlan: () => void;
}

export function PlanFooter({ language, failure, disabled, onPlan }: PlanFooterProps) {
  return (
    <>
      {failure && (
        <p className="panel-error" role="alert">
          {failure}
        </p>
      )}
      <div className="panel-actions">
        <button type="button" className="app-primary" disabled={disabled} onClick={onPlan}>
          {t(language, "planDataDownload")}
        </button>
      </div>
    </>
  );
}
