// The conversation's schedules of the three kinds (AI prompts, data downloads, imagery plans)
// with their runs: a schedule is switched on or off (with a new start time when one is
// given), an unfinished run cancelled; an AI run can be retried and its events read. New
// schedules are made below the list.
import { useCallback, useEffect, useRef, useState } from "react";
import { chatHistory, readChat } from "../app/conversationRecords";
import { errorText } from "../app/errorText";
import { type Language, type TextKey, hasText, t, tf } from "../i18n";
import type { CommandCall } from "../ipc/bridge";
import { SCHEDULE_FOCUS_EVENT } from "../agent/toolExecutor";
import { useSectionState } from "./sectionState";
import { ScheduleCreator, type ScheduleTemplate } from "./ScheduleCreator";

export { SCHEDULE_FOCUS_EVENT };

export type ScheduleKind = "ai" | "data" | "imagery";

export interface ScheduleRow {
  kind: ScheduleKind;
  id: string;
  name: string;
  enabled: boolean;
  nextRunAt: string;
  repeatSeconds: number | null;
  // Why the program set the schedule aside (its record cannot be read); such a schedule can
  // only be removed.
  error: string | null;
}

export interface RunRow {
  kind: ScheduleKind;
  id: string;
  scheduleId: string;
  scheduledAt: string;
  state: string;
  attempt: number | null;
  error: string | null;
}

interface KindCommands {
  setEnabled: string;
  cancelRun: string;
  // Run states a cancellation applies to.
  cancellable: readonly string[];
  retryRun?: string;
  retryable?: readonly string[];
  runEvents?: string;
  read(call: CommandCall, conversationId: string): Promise<{ schedules: ScheduleRow[]; runs: RunRow[] }>;
}

type Json = Record<string, unknown>;

// The page's failure for an answer that is not the family's list.
export const UNREADABLE_SCHEDULES = { texts: { "zh-CN": "定时任务记录不可读", en: "The schedule records cannot be read" } };

function records(value: unknown): Json[] {
  if (!Array.isArray(value) || value.some((item) => typeof item !== "object" || item === null)) throw UNREADABLE_SCHEDULES;
  return value as Json[];
}
const text = (value: unknown) => (typeof value === "string" ? value : "");
const number = (value: unknown) => (typeof value === "number" ? value : null);
// A stored error as one line: {code, message} as the records keep it, or the program's text.
function errorLine(value: unknown): string | null {
  if (value === null || value === undefined) return null;
  if (typeof value === "string") return value;
  const { code, message } = value as { code?: unknown; message?: unknown };
  return typeof message === "string" ? (typeof code === "string" ? `${message} (${code})` : message) : JSON.stringify(value);
}

export const KINDS: Record<ScheduleKind, KindCommands> = {
  ai: {
    setEnabled: "ai_schedules_set_enabled",
    cancelRun: "ai_schedules_cancel_run",
    cancellable: ["queued", "running", "waiting_input", "interrupted"],
    retryRun: "ai_schedules_retry_run",
    retryable: ["waiting_input", "interrupted", "failed"],
    runEvents: "ai_schedules_run_events",
    async read(call, conversationId) {
      const answer = await call<{ schedules?: unknown; runs?: unknown } | null>("ai_schedules_list", { conversationId });
      return {
        schedules: records(answer?.schedules).map((s) => ({
          kind: "ai",
          id: text(s.scheduleId),
          name: text(s.name),
          enabled: s.enabled === true,
          nextRunAt: text(s.nextRunAt),
          repeatSeconds: number(s.repeatSeconds),
          error: errorLine(s.error),
        })),
        runs: records(answer?.runs).map((r) => ({
          kind: "ai",
          id: text(r.runId),
          scheduleId: text(r.scheduleId),
          scheduledAt: text(r.scheduledAt),
          state: text(r.state),
          attempt: number(r.attempt),
          error: errorLine(r.error),
        })),
      };
    },
  },
  data: {
    setEnabled: "data_schedules_set_enabled",
    cancelRun: "data_schedules_cancel_run",
    cancellable: ["queued", "waiting_confirmation", "running", "cancelling"],
    async read(call, conversationId) {
      const [schedules, runs] = await Promise.all([
        call<unknown>("data_schedules_list", { conversationId }).then(records),
        call<unknown>("data_schedules_runs", { conversationId }).then(records),
      ]);
      return {
        schedules: schedules.map((s) => ({
          kind: "data",
          id: text(s.id),
          name: text(s.name),
          enabled: s.enabled === true,
          nextRunAt: text(s.nextRunAt),
          repeatSeconds: number(s.repeatSeconds),
          error: null,
        })),
        runs: runs.map((r) => ({
          kind: "data",
          id: text(r.id),
          scheduleId: text(r.scheduleId),
          scheduledAt: text(r.scheduledAt),
          state: text(r.state),
          attempt: null,
          error: errorLine(r.error),
        })),
      };
    },
  },
  imagery: {
    setEnabled: "schedules_set_enabled",
    cancelRun: "schedules_cancel_run",
    cancellable: ["queued", "running", "paused", "retrying", "waiting_confirmation"],
    async read(call, conversationId) {
      const [schedules, runs] = await Promise.all([
        call<unknown>("schedules_list", { conversationId }).then(records),
        call<unknown>("schedules_runs", { conversationId }).then(records),
      ]);
      return {
        schedules: schedules.map((s) => ({
          kind: "imagery",
          id: text(s.scheduleId),
          name: text(s.name),
          enabled: s.enabled === true,
          nextRunAt: text(s.nextRunAt),
          repeatSeconds: number(s.repeatSeconds),
          error: null,
        })),
        runs: runs.map((r) => ({
          kind: "imagery",
          id: text(r.runId),
          scheduleId: text(r.scheduleId),
          scheduledAt: text(r.scheduledAt),
          state: text(r.state),
          attempt: number(r.attempt),
          error: errorLine(r.errorCode),
        })),
      };
    },
  },
};

const ORDER: ScheduleKind[] = ["ai", "data", "imagery"];
// The answers of a program without a family's commands.
const NOT_OFFERED = ["BACKGROUND_COMMAND", "COMMAND_NOT_FOUND"];
// Runs still moving: the panel reads again while one is.
const MOVING = ["queued", "running", "cancelling", "retrying", "start"];
export const SCHEDULE_POLL_MS = 3_000;
// The longest single wait for a schedule to come due; longer waits are taken in steps.
const MAX_WAIT_MS = 3_600_000;
// How long a schedule that came due is followed for the run it should get.
export const DUE_FOLLOW_MS = 120_000;

function runStateText(state: string, language: Language): string {
  const key = `runState_${state}`;
  return hasText(key) ? t(language, key as TextKey) : state;
}

function when(value: string, language: Language): string {
  const date = new Date(value);
  return Number.isNaN(date.getTime()) ? value : date.toLocaleString(language);
}

interface Props {
  language: Language;
  call: CommandCall;
  conversationId: string;
  // The local records, where the conversation's messages are: an AI schedule takes them along.
  store?: Pick<Storage, "getItem" | "setItem" | "removeItem"> | null;
  // Told the one line the collapsed section shows.
  onState?(state: string | null): void;
}

interface KindState {
  schedules: ScheduleRow[];
  runs: RunRow[];
  failure: string | null;
  // False when this program has no commands of the family.
  offered: boolean;
}

const EMPTY: KindState = { schedules: [], runs: [], failure: null, offered: false };

type Templates = Record<Exclude<ScheduleKind, "ai">, ScheduleTemplate[]>;
const FINISHED_DOWNLOADS = ["completed", "partial"];

// What a data or imagery schedule can repeat: the conversation's finished data downloads and
// its stored imagery plans still shown. A list that cannot be read offers nothing.
async function readTemplates(call: CommandCall, conversationId: string): Promise<Templates> {
  const list = <T,>(command: string) =>
    call<T[] | null>(command, { conversationId }).then(
      (answer) => (Array.isArray(answer) ? answer : []),
      () => [] as T[],
    );
  const [downloads, plans] = await Promise.all([
    list<{ id: string; title?: string; status: string }>("data_download_list"),
    list<{ stored: { planId: string; plan?: { sourceName?: string } }; recordState: string }>("imagery_tasks_list"),
  ]);
  return {
    data: downloads
      .filter((task) => FINISHED_DOWNLOADS.includes(task.status))
      .map((task) => ({ id: task.id, label: `${task.title || task.id} · ${task.id.slice(0, 8)}` })),
    imagery: plans
      .filter((entry) => entry.recordState === "visible")
      .map(({ stored }) => ({ id: stored.planId, label: `${stored.plan?.sourceName ?? ""} · ${stored.planId.slice(0, 8)}` })),
  };
}

export function SchedulesPanel({ language, call, conversationId, store = null, onState }: Props) {
  const [kinds, setKinds] = useState<Record<ScheduleKind, KindState>>({ ai: EMPTY, data: EMPTY, imagery: EMPTY });
  const listed = ORDER.flatMap((kind) => kinds[kind].schedules);
  useSectionState(
    listed.length ? tf(language, "schedulesOn", { on: listed.filter((schedule) => schedule.enabled).length, total: listed.length }) : null,
    onState,
  );
  const [failure, setFailure] = useState<string | null>(null);
  const [starts, setStarts] = useState<Record<string, string>>({});
  const [events, setEvents] = useState<Record<string, unknown[]>>({});
  const [focused, setFocused] = useState<string | null>(null);
  const [templates, setTemplates] = useState<Templates>({ data: [], imagery: [] });

  // Reads may end out of order (one started before a schedule was made can end after one
  // started after it): only the newest read's lists are shown.
  const latestRead = useRef(0);
  const reload = useCallback(async () => {
    const readNumber = ++latestRead.current;
    const read = await Promise.all(
      ORDER.map(async (kind): Promise<KindState> => {
        try {
          return { ...(await KINDS[kind].read(call, conversationId)), failure: null, offered: true };
        } catch (error) {
          // A family this build does not offer has nothing to show.
          if (NOT_OFFERED.includes((error as { code?: unknown } | null)?.code as string)) return EMPTY;
          return { ...EMPTY, failure: errorText(error, language), offered: true };
        }
      }),
    );
    if (readNumber !== latestRead.current) return;
    setKinds({ ai: read[0], data: read[1], imagery: read[2] });
    if (!read[1].offered && !read[2].offered) return;
    const templates = await readTemplates(call, conversationId);
    if (readNumber === latestRead.current) setTemplates(templates);
  }, [call, conversationId, language]);

  useEffect(() => {
    setEvents({});
    void reload();
    const onFocus = (event: Event) => {
      const scheduleId = (event as CustomEvent<{ scheduleId?: unknown }>).detail?.scheduleId;
      void reload().then(() => setFocused(typeof scheduleId === "string" ? scheduleId : null));
    };
    window.addEventListener(SCHEDULE_FOCUS_EVENT, onFocus);
    return () => window.removeEventListener(SCHEDULE_FOCUS_EVENT, onFocus);
  }, [reload]);

  // Followed while a run moves, and for a while after an enabled schedule came due: its run is
  // queued by the program's next round (none comes while the background runtime is stopped).
  // The next schedule to come due is waited for, then followed so.
  const [now, setNow] = useState(() => Date.now());
  const firstRuns = ORDER.flatMap((kind) => kinds[kind].schedules)
    .filter((schedule) => schedule.enabled)
    .map((schedule) => new Date(schedule.nextRunAt).getTime())
    .filter((at) => Number.isFinite(at));
  const due = firstRuns.some((at) => at <= now && now - at < DUE_FOLLOW_MS);
  const nextStart = Math.min(...firstRuns.filter((at) => at > now));
  const moving = due || ORDER.some((kind) => kinds[kind].runs.some((run) => MOVING.includes(run.state)));
  useEffect(() => {
    if (!moving) return;
    const timer = setInterval(() => {
      setNow(Date.now());
      void reload();
    }, SCHEDULE_POLL_MS);
    return () => clearInterval(timer);
  }, [moving, reload]);
  useEffect(() => {
    if (!Number.isFinite(nextStart)) return;
    const timer = setTimeout(() => setNow(Date.now()), Math.min(nextStart - Date.now(), MAX_WAIT_MS));
    return () => clearTimeout(timer);
  }, [nextStart]);

  const act = async (work: () => Promise<unknown>) => {
    try {
      await work();
      setFailure(null);
      await reload();
    } catch (error) {
      setFailure(errorText(error, language));
    }
  };

  const setEnabled = (schedule: ScheduleRow, enabled: boolean) =>
    act(async () => {
      const start = starts[`${schedule.kind}:${schedule.id}`];
      const nextRunAt = start ? new Date(start).toISOString() : null;
      await call(KINDS[schedule.kind].setEnabled, { scheduleId: schedule.id, enabled, nextRunAt });
      setStarts(({ [`${schedule.kind}:${schedule.id}`]: _used, ...rest }) => rest);
    });

  const toggleEvents = (run: RunRow) =>
    act(async () => {
      if (events[run.id]) {
        setEvents(({ [run.id]: _hidden, ...rest }) => rest);
        return;
      }
      const answer = await call<{ events: unknown[] }>(KINDS[run.kind].runEvents!, { runId: run.id });
      setEvents((current) => ({ ...current, [run.id]: answer.events }));
    });

  const runItem = (run: RunRow) => {
    const kind = KINDS[run.kind];
    return (
      <li key={run.id} className="schedule-run" data-run-id={run.id} data-state={run.state}>
        <span>{when(run.scheduledAt, language)}</span> <span data-fact="run-state">{runStateText(run.state, language)}</span>
        {run.attempt !== null && run.attempt > 1 && <small> · {tf(language, "scheduleAttempt", { n: run.attempt })}</small>}
        {run.error && <p className="panel-error">{run.error}</p>}
        <div className="panel-actions">
          {kind.cancellable.includes(run.state) && (
            <button type="button" onClick={() => void act(() => call(kind.cancelRun, { runId: run.id }))}>
              {t(language, "scheduleCancelRun")}
            </button>
          )}
          {kind.retryRun && kind.retryable?.includes(run.state) && (
            <button type="button" onClick={() => void act(() => call(kind.retryRun!, { runId: run.id }))}>
              {t(language, "scheduleRetryRun")}
            </button>
          )}
          {kind.runEvents && (
            <button type="button" aria-expanded={events[run.id] !== undefined} onClick={() => void toggleEvents(run)}>
              {t(language, events[run.id] ? "scheduleHideEvents" : "scheduleEvents")}
            </button>
          )}
        </div>
        {events[run.id] &&
          (events[run.id].length === 0 ? (
            <p className="workspace-empty">{t(language, "scheduleNoEvents")}</p>
          ) : (
            <ol className="schedule-events">
              {events[run.id].map((event, i) => (
                <li key={i}>
                  <code>{JSON.stringify(event)}</code>
                </li>
              ))}
            </ol>
          ))}
      </li>
    );
  };

  const shown = ORDER.filter((kind) => kinds[kind].schedules.length > 0 || kinds[kind].runs.length > 0 || kinds[kind].failure);
  const offered = ORDER.filter((kind) => kinds[kind].offered);
  if (shown.length === 0 && offered.length === 0 && !failure) return null;
  return (
    <section className="panel-section schedules" aria-label={t(language, "schedules")}>
      <h3>{t(language, "schedules")}</h3>
      {failure && (
        <p className="panel-error" role="alert">
          {failure}
        </p>
      )}
      {shown.map((kind) => {
        const { schedules, runs, failure: kindFailure } = kinds[kind];
        const orphans = runs.filter((run) => !schedules.some((s) => s.id === run.scheduleId));
        return (
          <div key={kind} className="schedule-kind" data-kind={kind}>
            <h4>{t(language, `scheduleKind_${kind}`)}</h4>
            {kindFailure && <p className="panel-error">{kindFailure}</p>}
            <ul className="job-list">
              {schedules.map((schedule) => {
                const key = `${kind}:${schedule.id}`;
                const own = runs.filter((run) => run.scheduleId === schedule.id);
                return (
                  <li
                    key={schedule.id}
                    className="job schedule"
                    data-schedule-id={schedule.id}
                    data-enabled={String(schedule.enabled)}
                    aria-current={focused === schedule.id ? "true" : undefined}
                  >
                    <div className="job-head">
                      <span className="job-state">{schedule.name}</span>
                      <span className="job-id">{t(language, schedule.enabled ? "scheduleEnabled" : "scheduleDisabled")}</span>
                    </div>
                    <dl className="approval-facts">
                      <dt>{t(language, "scheduleNext")}</dt>
                      <dd data-fact="next">{when(schedule.nextRunAt, language)}</dd>
                      <dt>{t(language, "scheduleRepeat")}</dt>
                      <dd data-fact="repeat">
                        {schedule.repeatSeconds === null
                          ? t(language, "scheduleOnce")
                          : tf(language, "scheduleEverySeconds", { n: schedule.repeatSeconds })}
                      </dd>
                    </dl>
                    <div className="plan-form">
                      <label>
                        {t(language, "scheduleNewStart")}
                        <input
                          type="datetime-local"
                          value={starts[key] ?? ""}
                          onChange={(e) => {
                            const value = e.target.value;
                            setStarts((current) => ({ ...current, [key]: value }));
                          }}
                        />
                      </label>
                    </div>
                    {schedule.error && <p className="panel-error">{schedule.error}</p>}
                    <div className="panel-actions">
                      {schedule.error ? (
                        // Switching off a schedule whose record cannot be read removes it.
                        <button type="button" onClick={() => void setEnabled(schedule, false)}>
                          {t(language, "scheduleRemove")}
                        </button>
                      ) : (
                        <button type="button" onClick={() => void setEnabled(schedule, !schedule.enabled)}>
                          {t(language, schedule.enabled ? "scheduleDisable" : "scheduleEnable")}
                        </button>
                      )}
                    </div>
                    <h5>{t(language, "scheduleRuns")}</h5>
                    {own.length === 0 ? (
                      <p className="workspace-empty">{t(language, "scheduleNoRuns")}</p>
                    ) : (
                      <ul className="schedule-runs">{own.map(runItem)}</ul>
                    )}
                  </li>
                );
              })}
            </ul>
            {orphans.length > 0 && <ul className="schedule-runs">{orphans.map(runItem)}</ul>}
          </div>
        );
      })}
      <ScheduleCreator
        language={language}
        call={call}
        conversationId={conversationId}
        kinds={offered}
        templates={templates}
        history={() => (store ? chatHistory(readChat(store, conversationId)) : [])}
        onCreated={reload}
      />
    </section>
  );
}
