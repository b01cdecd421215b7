// Imagery tasks a conversation refers to that the program's task records no longer hold:
// which of them an upgrade backup can bring back, and restoring them. The program answers
// plan by plan what it restored, what it refused and why, and what no backup holds. Once the
// conversation's own workspace is back, the plans its records name can be taken over by it
// (`imagery_plans_claim`), each bound or refused with its reason.
import { useEffect, useState } from "react";
import { type Language, t, tf } from "../i18n";
import type { CommandCall } from "../ipc/bridge";
import type { LocalStateStore } from "../state/localStateStore";
import { CHAT_PREFIX, PLAN_ID, PLAN_PRESENTATION_PREFIX } from "./conversationRecords";
import { errorText } from "./errorText";

export interface HistoryInspection {
  workspaceBound: boolean;
  workspaceDirectory: string | null;
  workspaceAvailable: boolean;
  databasePath: string;
  actualDatabasePath: string;
  dataDirectoryRedirected: boolean;
  recoverablePlanIds: string[];
}

export interface HistoryRestore {
  restored: string[];
  rejected?: { planId: string; code: string; message: string }[];
  notFound: string[];
  snapshotPath: string | null;
}

export interface PlanClaim {
  bound: string[];
  rejected: { planId: string; code: string; message: string }[];
}

const MAX_PLAN_IDS = 1000;

// The imagery plans the conversation's records name, in the order they first appear.
export function referencedPlanIds(store: Pick<LocalStateStore, "getItem">, conversationId: string): string[] {
  const ids = new Set<string>();
  for (const key of [CHAT_PREFIX + conversationId, PLAN_PRESENTATION_PREFIX + conversationId])
    for (const found of (store.getItem(key) ?? "").matchAll(PLAN_ID)) ids.add(found[0]);
  return [...ids].slice(0, MAX_PLAN_IDS);
}

interface Props {
  language: Language;
  call: CommandCall;
  conversationId: string;
  planIds: string[];
}

export function HistoryRecovery({ language, call, conversationId, planIds }: Props) {
  const [inspection, setInspection] = useState<HistoryInspection | null>(null);
  const [result, setResult] = useState<HistoryRestore | null>(null);
  const [failure, setFailure] = useState<string | null>(null);
  const [busy, setBusy] = useState(false);
  const [round, setRound] = useState(0);
  const [claim, setClaim] = useState<PlanClaim | null>(null);

  useEffect(() => {
    let live = true;
    setInspection(null);
    call<HistoryInspection>("imagery_history_inspect", { conversationId, planIds }).then(
      (answer) => {
        if (!live) return;
        setInspection(answer);
        setFailure(null);
      },
      (error) => live && setFailure(errorText(error, language)),
    );
    return () => {
      live = false;
    };
  }, [call, conversationId, planIds, language, round]);

  const restore = async () => {
    if (!inspection) return;
    setBusy(true);
    try {
      setResult(await call<HistoryRestore>("imagery_history_restore", { conversationId, planIds: inspection.recoverablePlanIds }));
      setFailure(null);
      setRound((n) => n + 1);
    } catch (error) {
      setFailure(errorText(error, language));
    } finally {
      setBusy(false);
    }
  };

  const takeOver = async () => {
    setBusy(true);
    try {
      setClaim(await call<PlanClaim>("imagery_plans_claim", { conversationId, planIds }));
      setFailure(null);
    } catch (error) {
      setFailure(errorText(error, language));
    } finally {
      setBusy(false);
    }
  };

  const recoverable = inspection?.recoverablePlanIds ?? [];
  // Only a conversation whose own workspace is there can take plans over.
  const claimable = inspection !== null && inspection.workspaceBound && inspection.workspaceAvailable && planIds.length > 0;
  return (
    <section className="history-recovery" aria-label={t(language, "historyRecovery")}>
      {inspection === null && failure === null && <p className="workspace-empty">{t(language, "historyChecking")}</p>}
      {inspection && (
        <dl className="cache-facts">
          <dt>{t(language, "historyWorkspace")}</dt>
          <dd className="cache-path">
            {inspection.workspaceDirectory ?? t(language, "historyNoWorkspace")}
            {inspection.workspaceBound && !inspection.workspaceAvailable && ` · ${t(language, "historyWorkspaceMissing")}`}
          </dd>
          <dt>{t(language, "historyLedger")}</dt>
          <dd className="cache-path">{inspection.actualDatabasePath}</dd>
          <dt>{t(language, "historyReferenced")}</dt>
          <dd>{planIds.length}</dd>
        </dl>
      )}
      {inspection?.dataDirectoryRedirected && <p role="note">{t(language, "historyRedirected")}</p>}
      {inspection && (
        <>
          <h3>{t(language, "historyRecoverable")}</h3>
          {recoverable.length === 0 ? (
            <p className="workspace-empty">{t(language, "historyNothing")}</p>
          ) : (
            <ul className="history-plans">
              {recoverable.map((id) => (
                <li key={id} className="cache-path">
                  {id}
                </li>
              ))}
            </ul>
          )}
        </>
      )}
      {result && (
        <div className="history-result" role="status">
          <p>
            {t(language, "historyRestored")}: {result.restored.length}
            {result.notFound.length > 0 && ` · ${t(language, "historyNotFound")}: ${result.notFound.length}`}
          </p>
          {result.rejected?.map((r) => (
            <p key={r.planId} className="background-failure">
              <span className="cache-path">{r.planId}</span>: {errorText(r, language)}
            </p>
          ))}
          {result.snapshotPath && (
            <p className="cache-path">
              {t(language, "historySnapshot")}: {result.snapshotPath}
            </p>
          )}
        </div>
      )}
      {claim && (
        <div className="history-claim" role="status">
          <p>{tf(language, "historyClaimed", { bound: claim.bound.length, rejected: claim.rejected.length })}</p>
          {claim.rejected.map((r) => (
            <p key={r.planId} className="background-failure">
              <span className="cache-path">{r.planId}</span>: {errorText(r, language)}
            </p>
          ))}
        </div>
      )}
      {failure && (
        <p className="background-failure" role="alert">
          {failure}
        </p>
      )}
      <div className="background-actions">
        <button type="button" disabled={busy || recoverable.length === 0} onClick={() => void restore()}>
          {t(language, "historyRestore")}
        </button>
        {claimable && (
          <button type="button" disabled={busy} onClick={() => void takeOver()}>
            {t(language, "historyClaim")}
          </button>
        )}
      </div>
    </section>
  );
}
