// Making a schedule in the conversation: an AI prompt run on a timetable (`ai_schedules_create`),
// a finished data download repeated (`data_schedules_create`) or a stored imagery plan run again
// (`schedules_create`). A creation whose answer was lost is sent again with the same execution
// id, so the program answers the schedule it stored; a changed form gets a new id.
import { useEffect, useRef, useState } from "react";
import { errorText } from "../app/errorText";
import { type Language, t } from "../i18n";
import type { CommandCall } from "../ipc/bridge";
import { SCHEDULE_FOCUS_EVENT } from "../agent/toolExecutor";
import type { ScheduleKind } from "./SchedulesPanel";

export type RepeatUnit = "once" | "minutes" | "hours" | "days";
const UNIT_SECONDS: Record<Exclude<RepeatUnit, "once">, number> = { minutes: 60, hours: 3_600, days: 86_400 };

export interface ScheduleForm {
  kind: ScheduleKind;
  name: string;
  prompt: string;
  // The finished data download (data) or the stored plan (imagery) the schedule repeats.
  template: string;
  // A local date and time, as the date-time input gives it.
  start: string;
  repeatCount: string;
  repeatUnit: RepeatUnit;
}

// A template the user can choose: its id and what the list shows of it.
export interface ScheduleTemplate {
  id: string;
  label: string;
}

export const EMPTY_FORM: ScheduleForm = { kind: "ai", name: "", prompt: "", template: "", start: "", repeatCount: "1", repeatUnit: "once" };

// The repeat interval in seconds, null for one run; the program checks its range.
export function repeatSeconds(form: Pick<ScheduleForm, "repeatCount" | "repeatUnit">): number | null {
  if (form.repeatUnit === "once") return null;
  const count = Number(form.repeatCount);
  return Number.isFinite(count) ? Math.round(count * UNIT_SECONDS[form.repeatUnit]) : NaN;
}

// The command and arguments of a creation; the execution id is given by the caller.
// An AI schedule carries the conversation's history, so its runs start from the same context.
export function creation(
  form: ScheduleForm,
  conversationId: string,
  executionId: string,
  history: unknown[] = [],
): [string, Record<string, unknown>] {
  const common = {
    conversationId,
    name: form.name.trim(),
    nextRunAt: new Date(form.start).toISOString(),
    repeatSeconds: repeatSeconds(form),
    executionId,
  };
  if (form.kind === "ai") return ["ai_schedules_create", { ...common, prompt: form.prompt.trim(), history }];
  if (form.kind === "data") return ["data_schedules_create", { ...common, taskId: form.template }];
  return ["schedules_create", { ...common, planId: form.template }];
}

export function ready(form: ScheduleForm): boolean {
  if (form.name.trim() === "" || Number.isNaN(new Date(form.start).getTime())) return false;
  if (form.repeatUnit !== "once" && !(Number(form.repeatCount) > 0)) return false;
  return form.kind === "ai" ? form.prompt.trim() !== "" : form.template !== "";
}

interface Props {
  language: Language;
  call: CommandCall;
  conversationId: string;
  // The families this program offers, in the panel's order.
  kinds: ScheduleKind[];
  templates: Record<Exclude<ScheduleKind, "ai">, ScheduleTemplate[]>;
  // The conversation's history as it stands when the schedule is made.
  history?: () => unknown[];
  onCreated(): Promise<void>;
}

export function ScheduleCreator({ language, call, conversationId, kinds, templates, history = () => [], onCreated }: Props) {
  const [open, setOpen] = useState(false);
  const [form, setForm] = useState<ScheduleForm>(EMPTY_FORM);
  const [busy, setBusy] = useState(false);
  const [failure, setFailure] = useState<string | null>(null);
  // The last sent creation: its content and id, reused only for the same content.
  const sent = useRef<{ content: string; executionId: string } | null>(null);

  useEffect(() => {
    if (!kinds.includes(form.kind) && kinds.length > 0) setForm((f) => ({ ...f, kind: kinds[0], template: "" }));
  }, [kinds, form.kind]);

  const submit = async () => {
    const context = form.kind === "ai" ? history() : [];
    const content = JSON.stringify(creation(form, conversationId, "", context));
    const executionId = sent.current?.content === content ? sent.current.executionId : crypto.randomUUID();
    sent.current = { content, executionId };
    setBusy(true);
    try {
      const [command, args] = creation(form, conversationId, executionId, context);
      const created = await call<{ scheduleId?: unknown; id?: unknown }>(command, args);
      sent.current = null;
      setFailure(null);
      setForm({ ...EMPTY_FORM, kind: form.kind });
      setOpen(false);
      await onCreated();
      window.dispatchEvent(new CustomEvent(SCHEDULE_FOCUS_EVENT, { detail: { scheduleId: created?.scheduleId ?? created?.id } }));
    } catch (error) {
      setFailure(errorText(error, language));
    } finally {
      setBusy(false);
    }
  };

  if (kinds.length === 0) return null;
  if (!open)
    return (
      <div className="panel-actions">
        <button type="button" onClick={() => setOpen(true)}>
          {t(language, "scheduleCreate")}
        </button>
      </div>
    );
  const set = (change: Partial<ScheduleForm>) => setForm((f) => ({ ...f, ...change }));
  const choices = form.kind === "ai" ? [] : templates[form.kind];
  return (
    <form
      className="plan-form schedule-create"
      aria-label={t(language, "scheduleCreate")}
      // The program checks the timetable and says what is wrong in its own words.
      noValidate
      onSubmit={(e) => {
        e.preventDefault();
        void submit();
      }}
    >
      <label>
        {t(language, "scheduleCreateKind")}
        <select value={form.kind} onChange={(e) => set({ kind: e.target.value as ScheduleKind, template: "" })}>
          {kinds.map((kind) => (
            <option key={kind} value={kind}>
              {t(language, `scheduleKind_${kind}`)}
            </option>
          ))}
        </select>
      </label>
      <label>
        {t(language, "scheduleCreateName")}
        <input value={form.name} onChange={(e) => set({ name: e.target.value })} />
      </label>
      {form.kind === "ai" ? (
        <label>
          {t(language, "scheduleCreatePrompt")}
          <textarea value={form.prompt} onChange={(e) => set({ prompt: e.target.value })} />
        </label>
      ) : choices.length === 0 ? (
        <p className="workspace-empty">{t(language, form.kind === "data" ? "scheduleNoDataTemplate" : "scheduleNoPlanTemplate")}</p>
      ) : (
        <label>
          {t(language, form.kind === "data" ? "scheduleDataTemplate" : "schedulePlanTemplate")}
          <select value={form.template} onChange={(e) => set({ template: e.target.value })}>
            <option value="">—</option>
            {choices.map((choice) => (
              <option key={choice.id} value={choice.id}>
                {choice.label}
              </option>
            ))}
          </select>
        </label>
      )}
      <label>
        {t(language, "scheduleCreateStart")}
        <input type="datetime-local" value={form.start} onChange={(e) => set({ start: e.target.value })} />
      </label>
      <label>
        {t(language, "scheduleRepeat")}
        <select value={form.repeatUnit} onChange={(e) => set({ repeatUnit: e.target.value as RepeatUnit })}>
          <option value="once">{t(language, "scheduleOnce")}</option>
          <option value="minutes">{t(language, "scheduleEveryMinutes")}</option>
          <option value="hours">{t(language, "scheduleEveryHours")}</option>
          <option value="days">{t(language, "scheduleEveryDays")}</option>
        </select>
      </label>
      {form.repeatUnit !== "once" && (
        <label>
          {t(language, "scheduleRepeatCount")}
          <input type="number" min={1} value={form.repeatCount} onChange={(e) => set({ repeatCount: e.target.value })} />
        </label>
      )}
      {failure && (
        <p className="panel-error" role="alert">
          {failure}
        </p>
      )}
      <div className="panel-actions">
        <button type="submit" className="app-primary" disabled={busy || !ready(form)}>
          {t(language, "scheduleCreateSubmit")}
        </button>
        <button type="button" disabled={busy} onClick={() => setOpen(false)}>
          {t(language, "cancel")}
        </button>
      </div>
    </form>
  );
}
