// A finished data download shown in the map (3D Tiles in the 3D view), as its task's preview.
import { useEffect, useState } from "react";
import { useAction } from "../../app/useAction";
import { t } from "../../i18n";
import { schemeAddress } from "../../ipc/bridge";
import { type DataTask, dataKindText, dataStatusText, showDataPreview } from "../../tasks/DataDownloadsPanel";
import { useCards } from "../cardContext";
import type { StepProps } from "./StepProps";
import { previewAnswer } from "./stepForms";

export function PreviewStep({ step, onDone, onCancel }: StepProps) {
  const { language, call, conversationId, convert = schemeAddress } = useCards();
  const taskId = typeof step.args.taskId === "string" ? step.args.taskId : "";
  const [task, setTask] = useState<DataTask | null>(null);
  const { busy, failure, run } = useAction(language);
  useEffect(() => void run(async () => setTask(await call<DataTask>("data_download_get", { conversationId, taskId }))), [run, call, conversationId, taskId]);
  const show = () => run(async () => onDone(previewAnswer(taskId, await showDataPreview(call, conversationId, taskId, convert))));
  return (
    <div className="plan-form">
      <p data-fact="task">{task ? `${task.title} · ${dataKindText(task.kind, language)} · ${dataStatusText(task.status, language)}` : taskId}</p>
      {failure && (
        <p className="panel-error" role="alert">
          {failure}
        </p>
      )}
      <div className="panel-actions">
        <button type="button" className="app-primary" data-testid="preview-step-show" disabled={busy || !taskId} onClick={() => void show()}>
          {t(language, "showOnMap")}
        </button>
        <button type="button" onClick={onCancel}>
          {t(language, "cancel")}
        </button>
      </div>
    </div>
  );
}
