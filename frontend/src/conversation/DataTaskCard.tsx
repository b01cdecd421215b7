// A data download the agent planned, as a card under its message: its kind, source, area,
// estimate and formats, approve or decline while it waits, then its progress, cancel, and at
// the end its folder with open folder and show on the map. A decline cancels the task first,
// so that no other view offers it for approval.
import { useCallback, useEffect, useState } from "react";
import type { PresentedWork } from "../app/conversationRecords";
import { raise } from "../app/pageEvents";
import { useAction } from "../app/useAction";
import { t, tf } from "../i18n";
import { schemeAddress } from "../ipc/bridge";
import { DATA_DOWNLOAD_CHANGED_EVENT } from "../tasks/dataPlanSubmit";
import {
  type DataTask,
  DataTaskFacts,
  DataTaskProgress,
  PREVIEWED_KINDS,
  isDataTaskActive,
  isDataTaskFinished,
  showDataPreview,
  startDataTask,
  taskErrorText,
} from "../tasks/DataDownloadsPanel";
import { FolderPath } from "../tasks/FolderPath";
import { useCards } from "./cardContext";
import { CardDecision } from "./CardDecision";
import { useDecision } from "./decisions";
import { readAgainOnFailure, useFollowWork, useStartOnce } from "./followWork";
import { publishWorkState } from "./workStates";

export function DataTaskCard({ work }: { work: PresentedWork & { kind: "dataDownload" } }) {
  const { language, call, conversationId, permission, convert = schemeAddress } = useCards();
  const [task, setTask] = useState<DataTask | null | undefined>(undefined);
  const { busy, failure, run } = useAction(language);
  const { decision, decide, tellAgain, telling } = useDecision(work);

  const current = useCallback(async (): Promise<DataTask | null> => {
    try {
      const read = await call<DataTask>("data_download_get", { conversationId, taskId: work.id });
      setTask(read);
      return read;
    } catch (error) {
      if ((error as { code?: unknown })?.code !== "DATA_TASK_NOT_FOUND") throw error;
      setTask(null);
      return null;
    }
  }, [call, conversationId, work.id]);
  const read = useCallback(async () => void (await current()), [current]);
  useEffect(() => void run(read), [run, read]);
  useEffect(() => publishWorkState({ kind: "dataDownload", id: work.id }, task?.status ?? null), [work.id, task?.status]);
  useFollowWork("dataDownload", read, !task || decision?.answer === "declined" ? "still" : task.status === "pending" ? "waiting" : isDataTaskActive(task) ? "moving" : "still");
  const startOnce = useStartOnce();

  const act = (work: () => Promise<unknown>) =>
    run(async () => {
      await work();
      raise(DATA_DOWNLOAD_CHANGED_EVENT, { conversationId });
      await read();
    });
  // The task as it is now while it still waits; null once it was started or ended elsewhere.
  const stillPending = async () => {
    const fresh = await current();
    return fresh?.status === "pending" ? fresh : null;
  };
  const approve = () =>
    run(() =>
      startOnce(stillPending, async (pending) => {
        // One declined meanwhile is refused; the card then reads it again.
        const started = await readAgainOnFailure(startDataTask(call, conversationId, pending, permission === "fullAccess"), current);
        setTask(started);
        raise(DATA_DOWNLOAD_CHANGED_EVENT, { conversationId });
        await decide("approved", started.id);
      }),
    );
  // The program cancels only a task that still waits, under the lock a start also takes: one
  // started meanwhile is refused as no longer waiting, read again and left to its cancel.
  const decline = () =>
    run(() =>
      startOnce(stillPending, async (pending) => {
        setTask(await readAgainOnFailure(call<DataTask>("data_download_cancel", { conversationId, taskId: pending.id, expectedStatus: "pending" }), current));
        raise(DATA_DOWNLOAD_CHANGED_EVENT, { conversationId });
        await decide("declined");
      }),
    );

  const waiting = task?.status === "pending" && !decision;
  const state = task === null ? "missing" : decision?.answer === "declined" ? "declined" : waiting && work.approval ? "waiting" : (task?.status ?? "reading");
  return (
    <section className="work-card data-card" data-testid="data-card" data-card-task-id={work.id} data-state={state} aria-label={t(language, "cardDataDownload")}>
      <h4>
        {t(language, "cardDataDownload")}
        {task && ` · ${task.title}`}
      </h4>
      {task === null && <p className="workspace-empty">{tf(language, "cardTaskMissing", { id: work.id })}</p>}
      {task && <DataTaskFacts language={language} task={task} folder={task.outputDir} />}
      {waiting && work.approval && <p className="card-note">{t(language, "cardWaitsForYou")}</p>}
      {task && <DataTaskProgress language={language} task={task} />}
      {task?.error && <p className="panel-error">{taskErrorText(task, language)}</p>}
      {failure && (
        <p className="panel-error" role="alert">
          {failure}
        </p>
      )}
      <div className="panel-actions">
        {waiting && (
          <>
            <button type="button" className="app-primary" data-testid="data-card-approve" disabled={busy} onClick={() => void approve()}>
              {t(language, permission === "fullAccess" ? "startFullAccess" : "approveAndStart")}
            </button>
            {work.approval && (
              <button type="button" data-testid="data-card-decline" disabled={busy} onClick={() => void decline()}>
                {t(language, "cardDecline")}
              </button>
            )}
          </>
        )}
        {task && isDataTaskActive(task) && task.status !== "cancelling" && (
          <button type="button" disabled={busy} onClick={() => void act(() => call("data_download_cancel", { conversationId, taskId: task.id }))}>
            {t(language, "cancel")}
          </button>
        )}
        {task && isDataTaskFinished(task) && (
          <>
            <button type="button" data-testid="data-card-open-folder" disabled={busy} onClick={() => void act(() => call("data_download_open_directory", { conversationId, taskId: task.id }))}>
              {t(language, "openFolder")}
            </button>
            {PREVIEWED_KINDS.includes(task.kind) && (
              <button type="button" data-testid="data-card-show" disabled={busy} onClick={() => void run(async () => void (await showDataPreview(call, conversationId, task.id, convert)))}>
                {t(language, "showOnMap")}
              </button>
            )}
          </>
        )}
      </div>
      <CardDecision decision={decision} declinedText="cardDataDeclined" onTellAgain={tellAgain} telling={telling} />
      {task && isDataTaskFinished(task) && (
        <FolderPath language={language} path={task.outputDir} testId="data-card-folder" />
      )}
    </section>
  );
}
