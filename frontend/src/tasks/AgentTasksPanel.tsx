// The conversation's agent tasks: started from a draft, each with its status, cancelled while it runs, its detail
// (result, files of its workspace, recent events), a file of it read, its run's receipt and its
// own spending; and the conversation's spending, with the reconciliation of unknown charges.
import { type FormEvent, useCallback, useEffect, useRef, useState } from "react";
import { errorText } from "../app/errorText";
import { useAction } from "../app/useAction";
import { type Language, type TextKey, hasText, t, tf } from "../i18n";
import { stateCounts, useSectionState } from "./sectionState";
import type { CommandCall } from "../ipc/bridge";
import { AGENT_TASK_FOCUS_EVENT, SPENDING_CHANGED_EVENT } from "../agent/toolExecutor";
import { CONTEXT_SETTINGS_CHANGED_EVENT } from "../app/pageEvents";

export { AGENT_TASK_FOCUS_EVENT, SPENDING_CHANGED_EVENT };

export interface AgentTask {
  id: string;
  conversationId: string;
  name: string;
  readOnly: boolean;
  status: string;
  createdAt: string;
  updatedAt: string;
  runId: string;
  threadId: string | null;
  result: string | null;
  error: string | null;
  cancelRequested: boolean;
}

interface TaskDetail {
  task: AgentTask;
  files: { path: string; bytes: number }[];
  events: unknown[];
}

export interface Spending {
  budgetCredits: number | null;
  spentCredits: number;
  unknownRequests: number;
  recordedRequests: number;
}

interface Generation {
  generationId?: unknown;
  state?: unknown;
  model?: unknown;
  inputTokens?: unknown;
  outputTokens?: unknown;
}

interface LinkedObject {
  kind: string;
  id?: string;
  planId?: string;
  status: string;
  verified: boolean;
}

interface Receipt {
  status: string;
  createdAt: string;
  finishedAt: string | null;
  generations: Generation[];
  tasks: LinkedObject[];
  usageResolved: boolean;
  refundEligible: boolean;
  chargesEnabled: boolean;
}

// The page's failure for an answer that is not the task list.
export const UNREADABLE_TASKS = { texts: { "zh-CN": "子任务列表不可读", en: "The list of agent tasks cannot be read" } };
export const UNREADABLE_SPENDING = { texts: { "zh-CN": "会话费用记录不可读", en: "The spending records cannot be read" } };

export const TASK_POLL_MS = 2_000;
const ACTIVE = ["queued", "running"];

function readTasks(answer: unknown): AgentTask[] {
  const tasks = (answer as { tasks?: unknown } | null)?.tasks;
  if (!Array.isArray(tasks) || tasks.some((task) => typeof task?.id !== "string" || typeof task?.status !== "string"))
    throw UNREADABLE_TASKS;
  return tasks as AgentTask[];
}

export function readSpending(answer: unknown): Spending {
  const s = answer as Partial<Spending> | null;
  if (!s || typeof s.spentCredits !== "number" || typeof s.unknownRequests !== "number" || typeof s.recordedRequests !== "number")
    throw UNREADABLE_SPENDING;
  return { budgetCredits: typeof s.budgetCredits === "number" ? s.budgetCredits : null, spentCredits: s.spentCredits,
    unknownRequests: s.unknownRequests, recordedRequests: s.recordedRequests };
}

function statusText(status: string, language: Language): string {
  const key = `agentTaskStatus_${status}`;
  return hasText(key) ? t(language, key as TextKey) : status;
}

function when(value: string | null, language: Language): string {
  if (!value) return "";
  const date = new Date(value);
  return Number.isNaN(date.getTime()) ? value : date.toLocaleString(language);
}

const credits = (value: number, language: Language) =>
  value.toLocaleString(language, { minimumFractionDigits: 0, maximumFractionDigits: 6 });

// One stored event of a task's run as a line: its type, then what it says.
function eventLine(event: unknown): string {
  if (typeof event !== "object" || event === null) return JSON.stringify(event);
  const { type, ...rest } = event as Record<string, unknown>;
  return typeof type === "string" ? `${type} ${JSON.stringify(rest)}` : JSON.stringify(event);
}

interface SpendingProps {
  language: Language;
  call: CommandCall;
  accountId: string;
  // The conversation whose requests are booked: the open conversation, or a task's own run.
  conversationId: string;
  label: string;
}

// Budget, spent credits and request counts of one conversation, with the reconciliation of
// the requests whose charge is still unknown.
export function SpendingFacts({ language, call, accountId, conversationId, label }: SpendingProps) {
  const [spending, setSpending] = useState<Spending | null>(null);
  const [failure, setFailure] = useState<string | null>(null);
  const [busy, setBusy] = useState(false);

  const read = useCallback(async () => {
    try {
      setSpending(readSpending(await call("execution_spending_get", { accountId, conversationId })));
      setFailure(null);
    } catch (error) {
      setFailure(errorText(error, language));
    }
  }, [call, accountId, conversationId, language]);

  useEffect(() => {
    void read();
    const changed = () => void read();
    // The context settings hold the conversation's budget.
    const settingsSaved = (event: Event) => {
      if ((event as CustomEvent<{ conversationId?: string }>).detail?.conversationId === conversationId) void read();
    };
    window.addEventListener(SPENDING_CHANGED_EVENT, changed);
    window.addEventListener(CONTEXT_SETTINGS_CHANGED_EVENT, settingsSaved);
    return () => {
      window.removeEventListener(SPENDING_CHANGED_EVENT, changed);
      window.removeEventListener(CONTEXT_SETTINGS_CHANGED_EVENT, settingsSaved);
    };
  }, [read, conversationId]);

  const reconcile = async () => {
    setBusy(true);
    try {
      setSpending(readSpending(await call("execution_spending_reconcile", { conversationId })));
      setFailure(null);
    } catch (error) {
      setFailure(errorText(error, language));
    } finally {
      setBusy(false);
    }
  };

  return (
    <div className="spending" data-spending-of={conversationId} aria-label={label}>
      <h4>{label}</h4>
      {spending && (
        <dl className="approval-facts">
          <dt>{t(language, "spendingBudget")}</dt>
          <dd data-fact="budget">
            {spending.budgetCredits === null ? t(language, "spendingNoBudget") : credits(spending.budgetCredits, language)}
          </dd>
          <dt>{t(language, "spendingSpent")}</dt>
          <dd data-fact="spent">{credits(spending.spentCredits, language)}</dd>
          <dt>{t(language, "spendingRecorded")}</dt>
          <dd data-fact="recorded">{spending.recordedRequests}</dd>
          <dt>{t(language, "spendingUnknown")}</dt>
          <dd data-fact="unknown">{spending.unknownRequests}</dd>
        </dl>
      )}
      {failure && <p className="panel-error">{failure}</p>}
      {spending && spending.unknownRequests > 0 && (
        <div className="panel-actions">
          <button type="button" disabled={busy} onClick={() => void reconcile()}>
            {t(language, busy ? "spendingReconciling" : "spendingReconcile")}
          </button>
        </div>
      )}
    </div>
  );
}

function ReceiptView({ language, receipt }: { language: Language; receipt: Receipt }) {
  return (
    <div className="agent-task-receipt" data-run-status={receipt.status}>
      <dl className="approval-facts">
        <dt>{t(language, "receiptRunStatus")}</dt>
        <dd data-fact="run-status">{statusText(receipt.status, language)}</dd>
        <dt>{t(language, "receiptFinished")}</dt>
        <dd>{receipt.finishedAt ? when(receipt.finishedAt, language) : t(language, "receiptNotFinished")}</dd>
        <dt>{t(language, "receiptUsage")}</dt>
        <dd data-fact="usage">{t(language, receipt.usageResolved ? "receiptUsageResolved" : "receiptUsageOpen")}</dd>
        <dt>{t(language, "receiptRefund")}</dt>
        <dd data-fact="refund">{t(language, receipt.refundEligible ? "receiptRefundEligible" : "receiptRefundNot")}</dd>
      </dl>
      {!receipt.chargesEnabled && <p className="workspace-empty">{t(language, "receiptPreview")}</p>}
      <h5>{t(language, "receiptRequests")}</h5>
      {receipt.generations.length === 0 ? (
        <p className="workspace-empty">{t(language, "receiptNoRequests")}</p>
      ) : (
        <table className="receipt-requests">
          <thead>
            <tr>
              <th>{t(language, "receiptGeneration")}</th>
              <th>{t(language, "receiptState")}</th>
              <th>{t(language, "receiptModel")}</th>
              <th>{t(language, "receiptTokens")}</th>
            </tr>
          </thead>
          <tbody>
            {receipt.generations.map((g, i) => (
              <tr key={i} data-generation-id={String(g.generationId ?? "")}>
                <td title={String(g.generationId ?? "")}>{String(g.generationId ?? "").slice(0, 12)}</td>
                <td data-fact="state">{String(g.state ?? "")}</td>
                <td>{typeof g.model === "string" ? g.model : ""}</td>
                <td>
                  {typeof g.inputTokens === "number" || typeof g.outputTokens === "number"
                    ? `${g.inputTokens ?? "?"} / ${g.outputTokens ?? "?"}`
                    : ""}
                </td>
              </tr>
            ))}
          </tbody>
        </table>
      )}
      {receipt.tasks.length > 0 && (
        <>
          <h5>{t(language, "receiptCreated")}</h5>
          <ul className="receipt-objects">
            {receipt.tasks.map((o, i) => (
              <li key={i} data-kind={o.kind} data-verified={String(o.verified)}>
                {t(language, o.kind === "data" ? "receiptKind_data" : "receiptKind_imagery")} {(o.id ?? o.planId ?? "").slice(0, 8)} ·{" "}
                {o.status === "unavailable" ? t(language, "receiptUnavailable") : o.status}
              </li>
            ))}
          </ul>
        </>
      )}
    </div>
  );
}

interface Draft {
  name: string;
  prompt: string;
  inputs: string;
  mayWrite: boolean;
}

const EMPTY_DRAFT: Draft = { name: "", prompt: "", inputs: "", mayWrite: false };

// The draft as the spawn command reads it: blank input lines left out.
function draftOf(draft: Draft) {
  const inputFiles = draft.inputs.split("\n").map((line) => line.trim()).filter((line) => line !== "");
  return { name: draft.name, prompt: draft.prompt, inputFiles, readOnly: !draft.mayWrite };
}

interface SpawnProps {
  language: Language;
  call: CommandCall;
  conversationId: string;
  onStarted: (task: AgentTask) => void;
}

// Starts a task of the conversation. A draft sent again unchanged (after a failure) keeps its
// execution id, so that a task started by a call whose answer was lost is answered, not doubled.
function SpawnForm({ language, call, conversationId, onStarted }: SpawnProps) {
  const [draft, setDraft] = useState<Draft>(EMPTY_DRAFT);
  const { busy, failure, run } = useAction(language);
  const key = useRef<string | null>(null);
  const edit = (change: Partial<Draft>) => {
    key.current = null;
    setDraft((current) => ({ ...current, ...change }));
  };
  const submit = (event: FormEvent) => {
    event.preventDefault();
    key.current ??= crypto.randomUUID();
    void run(async () => {
      const task = (await call("agent_tasks_spawn", { conversationId, idempotencyKey: key.current, draft: draftOf(draft) })) as AgentTask;
      key.current = null;
      setDraft(EMPTY_DRAFT);
      onStarted(task);
    });
  };
  return (
    <form className="agent-task-new plan-form" aria-label={t(language, "agentTaskNew")} onSubmit={submit}>
      <h4>{t(language, "agentTaskNew")}</h4>
      <label>
        {t(language, "agentTaskName")}
        <input value={draft.name} onChange={(e) => edit({ name: e.target.value })} />
      </label>
      <label>
        {t(language, "agentTaskPrompt")}
        <textarea rows={3} value={draft.prompt} onChange={(e) => edit({ prompt: e.target.value })} />
      </label>
      <label>
        {t(language, "agentTaskInputs")}
        <textarea rows={2} value={draft.inputs} onChange={(e) => edit({ inputs: e.target.value })} />
      </label>
      <label className="form-check">
        <input type="checkbox" checked={draft.mayWrite} onChange={(e) => edit({ mayWrite: e.target.checked })} />
        {t(language, "agentTaskMayWrite")}
      </label>
      {failure && (
        <p className="panel-error" role="alert">
          {failure}
        </p>
      )}
      <div className="panel-actions">
        <button type="submit" disabled={busy || draft.name.trim() === "" || draft.prompt.trim() === ""}>
          {t(language, busy ? "agentTaskStarting" : "agentTaskStart")}
        </button>
      </div>
    </form>
  );
}

interface Props {
  language: Language;
  call: CommandCall;
  conversationId: string;
  // The signed-in account, which the spending reads are checked against.
  accountId: string | null;
  // Told the one line the collapsed section shows.
  onState?(state: string | null): void;
}

export function AgentTasksPanel({ language, call, conversationId, accountId, onState }: Props) {
  const [tasks, setTasks] = useState<AgentTask[]>([]);
  useSectionState(stateCounts(tasks, (task) => statusText(task.status, language)), onState);
  const [listFailure, setListFailure] = useState<string | null>(null);
  const [failures, setFailures] = useState<Record<string, string>>({});
  const [details, setDetails] = useState<Record<string, TaskDetail>>({});
  const [files, setFiles] = useState<Record<string, { path: string; text: string }>>({});
  const [receipts, setReceipts] = useState<Record<string, Receipt>>({});
  const [focused, setFocused] = useState<string | null>(null);

  const reload = useCallback(async () => {
    try {
      const listed = readTasks(await call("agent_tasks_list", { conversationId }));
      setTasks(listed);
      setListFailure(null);
      return listed;
    } catch (error) {
      setListFailure(errorText(error, language));
      return null;
    }
  }, [call, conversationId, language]);

  useEffect(() => {
    setDetails({});
    setFiles({});
    setReceipts({});
    void reload();
    const onFocus = (event: Event) => {
      const taskId = (event as CustomEvent<{ taskId?: unknown }>).detail?.taskId;
      void reload().then(() => setFocused(typeof taskId === "string" ? taskId : null));
    };
    window.addEventListener(AGENT_TASK_FOCUS_EVENT, onFocus);
    return () => window.removeEventListener(AGENT_TASK_FOCUS_EVENT, onFocus);
  }, [reload]);

  // A shown detail follows its task while the list does.
  const shown = useRef(details);
  shown.current = details;
  const readDetail = useCallback(
    async (taskId: string) => {
      const detail = (await call("agent_tasks_get", { conversationId, taskId })) as TaskDetail;
      setDetails((current) => ({ ...current, [taskId]: detail }));
    },
    [call, conversationId],
  );

  const active = tasks.some((task) => ACTIVE.includes(task.status));
  useEffect(() => {
    if (!active) return;
    const timer = setInterval(() => {
      void reload().then((listed) => {
        for (const task of listed ?? []) if (shown.current[task.id]) void readDetail(task.id).catch(() => undefined);
      });
    }, TASK_POLL_MS);
    return () => clearInterval(timer);
  }, [active, reload, readDetail]);

  const act = async (taskId: string, work: () => Promise<unknown>) => {
    try {
      await work();
      setFailures(({ [taskId]: _done, ...rest }) => rest);
    } catch (error) {
      setFailures((current) => ({ ...current, [taskId]: errorText(error, language) }));
    }
  };

  const cancel = (task: AgentTask) =>
    act(task.id, async () => {
      const saved = (await call("agent_tasks_cancel", { conversationId, taskId: task.id })) as AgentTask;
      setTasks((current) => current.map((t) => (t.id === saved.id ? saved : t)));
    });

  const toggleDetail = (task: AgentTask) =>
    act(task.id, async () => {
      if (details[task.id]) {
        setDetails(({ [task.id]: _hidden, ...rest }) => rest);
        setFiles(({ [task.id]: _file, ...rest }) => rest);
        return;
      }
      await readDetail(task.id);
    });

  const readFile = (task: AgentTask, path: string) =>
    act(task.id, async () => {
      const read = (await call("agent_tasks_read_file", { conversationId, taskId: task.id, path })) as { path: string; text: string };
      setFiles((current) => ({ ...current, [task.id]: read }));
    });

  const toggleReceipt = (task: AgentTask) =>
    act(task.id, async () => {
      if (receipts[task.id]) {
        setReceipts(({ [task.id]: _hidden, ...rest }) => rest);
        return;
      }
      const receipt = (await call("billing_run_snapshot", { runId: task.runId })) as Receipt;
      setReceipts((current) => ({ ...current, [task.id]: receipt }));
    });

  return (
    <section className="panel-section agent-tasks" aria-label={t(language, "agentTasks")}>
      {accountId && (
        <SpendingFacts
          language={language}
          call={call}
          accountId={accountId}
          conversationId={conversationId}
          label={t(language, "conversationSpending")}
        />
      )}
      <h3>{t(language, "agentTasks")}</h3>
      <SpawnForm
        language={language}
        call={call}
        conversationId={conversationId}
        onStarted={(task) => {
          window.dispatchEvent(new CustomEvent(AGENT_TASK_FOCUS_EVENT, { detail: { taskId: task.id } }));
        }}
      />
      {listFailure && (
        <p className="panel-error" role="alert">
          {listFailure}
        </p>
      )}
      {tasks.length === 0 && !listFailure && <p className="workspace-empty">{t(language, "agentTasksNone")}</p>}
      <ul className="job-list">
        {tasks.map((task) => {
          const detail = details[task.id];
          const file = files[task.id];
          const receipt = receipts[task.id];
          const running = ACTIVE.includes(task.status);
          return (
            <li
              key={task.id}
              className="job agent-task"
              data-task-id={task.id}
              data-status={task.status}
              aria-current={focused === task.id ? "true" : undefined}
            >
              <div className="job-head">
                <span className="job-state">{task.name}</span>
                <span className="job-id" data-fact="status">
                  {statusText(task.status, language)}
                </span>
              </div>
              <dl className="approval-facts">
                <dt>{t(language, "agentTaskAccess")}</dt>
                <dd>{t(language, task.readOnly ? "agentTaskReadOnly" : "agentTaskWritable")}</dd>
                <dt>{t(language, "agentTaskCreated")}</dt>
                <dd>{when(task.createdAt, language)}</dd>
              </dl>
              {running && task.cancelRequested && <p className="workspace-empty">{t(language, "agentTaskCancelRequested")}</p>}
              {task.error && <p className="panel-error">{tf(language, "agentTaskErrorLead", { error: task.error })}</p>}
              {failures[task.id] && (
                <p className="panel-error" role="alert">
                  {failures[task.id]}
                </p>
              )}
              <div className="panel-actions">
                {running && !task.cancelRequested && (
                  <button type="button" onClick={() => void cancel(task)}>
                    {t(language, "agentTaskCancel")}
                  </button>
                )}
                <button type="button" aria-expanded={detail !== undefined} onClick={() => void toggleDetail(task)}>
                  {t(language, detail ? "agentTaskHideDetail" : "agentTaskDetail")}
                </button>
                <button type="button" aria-expanded={receipt !== undefined} onClick={() => void toggleReceipt(task)}>
                  {t(language, receipt ? "agentTaskHideReceipt" : "agentTaskReceipt")}
                </button>
              </div>
              {detail && (
                <div className="agent-task-detail">
                  {detail.task.result && (
                    <>
                      <h5>{t(language, "agentTaskResult")}</h5>
                      <pre className="agent-task-result">{detail.task.result}</pre>
                    </>
                  )}
                  <h5>{t(language, "agentTaskFiles")}</h5>
                  {detail.files.length === 0 ? (
                    <p className="workspace-empty">{t(language, "agentTaskNoFiles")}</p>
                  ) : (
                    <ul className="agent-task-files">
                      {detail.files.map((f) => (
                        <li key={f.path} data-path={f.path}>
                          <code>{f.path}</code> <small>{tf(language, "agentTaskBytes", { n: f.bytes.toLocaleString(language) })}</small>{" "}
                          <button type="button" onClick={() => void readFile(task, f.path)}>
                            {t(language, "agentTaskReadFile")}
                          </button>
                        </li>
                      ))}
                    </ul>
                  )}
                  {file && (
                    <pre className="agent-task-file" data-path={file.path}>
                      {file.text}
                    </pre>
                  )}
                  <h5>{t(language, "agentTaskEvents")}</h5>
                  {detail.events.length === 0 ? (
                    <p className="workspace-empty">{t(language, "agentTaskNoEvents")}</p>
                  ) : (
                    <ol className="schedule-events">
                      {detail.events.map((event, i) => (
                        <li key={i}>
                          <code>{eventLine(event)}</code>
                        </li>
                      ))}
                    </ol>
                  )}
                </div>
              )}
              {receipt && (
                <>
                  <ReceiptView language={language} receipt={receipt} />
                  {accountId && (
                    <SpendingFacts
                      language={language}
                      call={call}
                      accountId={accountId}
                      conversationId={task.id}
                      label={t(language, "agentTaskSpending")}
                    />
                  )}
                </>
              )}
            </li>
          );
        })}
      </ul>
    </section>
  );
}
