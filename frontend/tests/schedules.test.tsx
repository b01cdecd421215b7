// The schedules section of the tasks panel over stand-ins for the three families of schedule
// commands, answering in their record forms and with their refusals.
import { act } from "react";
import { describe, expect, it } from "vitest";
import { SCHEDULE_FOCUS_EVENT, SchedulesPanel } from "../src/tasks/SchedulesPanel";
import { buttonIn, settle, typeIn, useContainer, waitFor } from "./render";

const view = useContainer();

function fakeSchedules() {
  const calls: [string, Record<string, unknown>][] = [];
  const ai = {
    schedules: [
      { scheduleId: "ai-1", ownerId: "u", conversationId: "c-1", name: "Morning check", prompt: "p", history: [], enabled: true,
        nextRunAt: "2026-12-20T08:00:00Z", repeatSeconds: 86400, createdAt: "2026-12-19T08:00:00Z", modelRoute: null },
      { scheduleId: "ai-2", ownerId: "u", conversationId: "c-1", name: "Once", prompt: "p", history: [], enabled: false,
        nextRunAt: "2026-12-19T07:00:00Z", repeatSeconds: null, createdAt: "2026-12-18T08:00:00Z", modelRoute: null },
    ],
    runs: [
      { runId: "r-failed", scheduleId: "ai-1", ownerId: "u", conversationId: "c-1", name: "Morning check", scheduledAt: "2026-12-19T08:00:00Z",
        state: "failed", attempt: 2, result: null, error: { code: "CODEX_TURN_FAILED", message: "turn failed" }, startedAt: null, finishedAt: null, modelRoute: null },
      { runId: "r-queued", scheduleId: "ai-1", ownerId: "u", conversationId: "c-1", name: "Morning check", scheduledAt: "2026-12-18T08:00:00Z",
        state: "queued", attempt: 1, result: null, error: null, startedAt: null, finishedAt: null, modelRoute: null },
    ],
    windowRequired: false,
  };
  const data = {
    schedules: [{ id: "ds-1", conversationId: "c-1", templateTaskId: "t-1", name: "Daily DEM", enabled: true, nextRunAt: "2026-12-20T00:00:00Z", repeatSeconds: 86400, appMustBeRunning: false }],
    runs: [{ id: "dr-1", scheduleId: "ds-1", conversationId: "c-1", scheduledAt: "2026-12-19T00:00:00Z", state: "waiting_confirmation", taskId: "t-2", error: null, updatedAt: "2026-12-19T00:00:01Z" }],
  };
  const fail = (code: string, message: string) => {
    throw { code, message };
  };
  let dataStoreBroken = false;
  const breakDataStore = () => (dataStoreBroken = true);
  const call = async <T,>(command: string, args: Record<string, unknown> = {}): Promise<T> => {
    calls.push([command, args]);
    if (dataStoreBroken && command.startsWith("data_schedules_")) return fail("DATA_SCHEDULE_STORAGE", "database is locked");
    switch (command) {
      case "ai_schedules_list":
        return structuredClone(ai) as T;
      case "data_schedules_list":
        return structuredClone(data.schedules) as T;
      case "data_schedules_runs":
        return structuredClone(data.runs) as T;
      // The imagery schedules' bodies are not there: the family is not shown.
      case "schedules_list":
      case "schedules_runs":
        return fail("BACKGROUND_COMMAND", "后台操作未开放");

      case "ai_schedules_set_enabled": {
        // A record set aside is removed by switching it off.
        const aside = ai.schedules.findIndex((x) => x.scheduleId === args.scheduleId && "error" in x);
        if (aside >= 0 && args.enabled === false) {
          ai.schedules.splice(aside, 1);
          return { scheduleId: args.scheduleId, enabled: false, removed: true } as T;
        }
        const s = ai.schedules.find((x) => x.scheduleId === args.scheduleId)!;
        if (typeof args.nextRunAt === "string") s.nextRunAt = args.nextRunAt;
        if (args.enabled === true && s.repeatSeconds === null && s.nextRunAt < "2026-12-19T09:00:00Z")
          return fail("AI_SCHEDULE_INVALID", "再次运行需设置新的开始时间");
        s.enabled = args.enabled === true;
        return structuredClone(s) as T;
      }
      case "ai_schedules_retry_run": {
        const r = ai.runs.find((x) => x.runId === args.runId)!;
        r.state = "queued";
        r.error = null;
        return structuredClone(r) as T;
      }
      case "ai_schedules_cancel_run": {
        const r = ai.runs.find((x) => x.runId === args.runId)!;
        r.state = "cancelled";
        return structuredClone(r) as T;
      }
      case "ai_schedules_run_events":
        return { run: ai.runs.find((x) => x.runId === args.runId), events: [{ type: "stage", text: "reading" }] } as T;
      case "data_schedules_set_enabled":
        data.schedules[0].enabled = args.enabled === true;
        return structuredClone(data.schedules[0]) as T;
      case "data_schedules_cancel_run":
        data.runs[0].state = "cancelled";
        return structuredClone(data.runs[0]) as T;
      // Templates of data schedules: only a finished download can be repeated.
      case "data_download_list":
        return [
          { id: "t-1", title: "DEM", status: "completed" },
          { id: "t-3", title: "Roads", status: "downloading" },
        ] as T;
      case "imagery_tasks_list":
        return fail("BACKGROUND_COMMAND", "后台操作未开放");
      case "ai_schedules_create": {
        const repeat = args.repeatSeconds as number | null;
        if (repeat !== null && repeat < 60) return fail("AI_SCHEDULE_INVALID", "请核对名称、指令、开始时间和重复频率");
        const scheduleId = `ai-${args.executionId}`;
        const stored = ai.schedules.find((x) => x.scheduleId === scheduleId);
        if (stored) return structuredClone(stored) as T;
        const made = { ...ai.schedules[0], scheduleId, name: String(args.name), prompt: String(args.prompt), enabled: true,
          nextRunAt: String(args.nextRunAt), repeatSeconds: repeat };
        ai.schedules.push(made);
        // The first creation is stored but its answer is lost on the way.
        if (ai.schedules.length === 3) return fail("IPC_CLOSED", "connection lost");
        return structuredClone(made) as T;
      }
      case "data_schedules_create": {
        const made = { ...data.schedules[0], id: "ds-new", templateTaskId: String(args.taskId), name: String(args.name),
          nextRunAt: String(args.nextRunAt), repeatSeconds: args.repeatSeconds as number };
        data.schedules.push(made);
        return structuredClone(made) as T;
      }
      default:
        throw new Error(command);
    }
  };
  return { call, calls, ai, data, breakDataStore };
}

const schedule = (id: string) => view.container().querySelector<HTMLElement>(`[data-schedule-id="${id}"]`)!;
const run = (id: string) => view.container().querySelector<HTMLElement>(`[data-run-id="${id}"]`)!;
const press = (scope: HTMLElement, text: string) => act(async () => buttonIn(scope, text).click());

describe("schedules", () => {
  it("lists each family's schedules with their runs; a family the program does not offer is not shown", async () => {
    const program = fakeSchedules();
    await act(async () => view.root().render(<SchedulesPanel language="en" call={program.call} conversationId="c-1" />));
    await waitFor(() => view.container().querySelector("[data-schedule-id]") !== null);
    expect([...view.container().querySelectorAll("[data-kind]")].map((e) => (e as HTMLElement).dataset.kind)).toEqual(["ai", "data"]);
    expect(schedule("ai-1").querySelector('[data-fact="repeat"]')!.textContent).toBe("Every 86400 s");
    expect(schedule("ai-2").querySelector('[data-fact="repeat"]')!.textContent).toBe("Once");
    expect([...schedule("ai-1").querySelectorAll("[data-run-id]")].map((e) => (e as HTMLElement).dataset.runId)).toEqual(["r-failed", "r-queued"]);
    expect(run("r-failed").textContent).toContain("Attempt 2");
    expect(run("r-failed").querySelector(".panel-error")!.textContent).toBe("turn failed (CODEX_TURN_FAILED)");
    // What each run's state allows.
    const buttons = (id: string) => [...run(id).querySelectorAll("button")].map((b) => b.textContent);
    expect(buttons("r-failed")).toEqual(["Retry", "Events"]);
    expect(buttons("r-queued")).toEqual(["Cancel the run", "Events"]);
    expect(buttons("dr-1")).toEqual(["Cancel the run"]);
    expect(view.container().querySelector(".schedule-kind > .panel-error")).toBeNull();
    expect(program.calls.map(([name, args]) => `${name} ${JSON.stringify(args)}`).sort()).toEqual(
      ["ai_schedules_list", "data_download_list", "data_schedules_list", "data_schedules_runs", "imagery_tasks_list", "schedules_list", "schedules_runs"].map(
        (n) => `${n} {"conversationId":"c-1"}`,
      ),
    );
  });

  it("tells a family's failure beside the others", async () => {
    const program = fakeSchedules();
    program.breakDataStore();
    await act(async () => view.root().render(<SchedulesPanel language="en" call={program.call} conversationId="c-1" />));
    await waitFor(() => view.container().querySelector('[data-kind="data"]') !== null);
    expect(view.container().querySelector('[data-kind="data"] .panel-error')!.textContent).toBe("The data schedule records could not be read or written. (DATA_SCHEDULE_STORAGE)");
    expect(view.container().querySelector("[data-schedule-id]")!.getAttribute("data-schedule-id")).toBe("ai-1");
  });

  it("switches schedules off and on, asking for a new start for a one-time schedule that has passed", async () => {
    const program = fakeSchedules();
    await act(async () => view.root().render(<SchedulesPanel language="en" call={program.call} conversationId="c-1" />));
    await waitFor(() => view.container().querySelector("[data-schedule-id]") !== null);
    await press(schedule("ai-1"), "Disable");
    expect(program.calls).toContainEqual(["ai_schedules_set_enabled", { scheduleId: "ai-1", enabled: false, nextRunAt: null }]);
    await waitFor(() => schedule("ai-1").dataset.enabled === "false");
    await press(schedule("ds-1"), "Disable");
    expect(program.calls).toContainEqual(["data_schedules_set_enabled", { scheduleId: "ds-1", enabled: false, nextRunAt: null }]);

    await press(schedule("ai-2"), "Enable");
    expect(view.container().querySelector('[role="alert"]')!.textContent).toBe("To run it again, give it a new start time. (AI_SCHEDULE_INVALID)");
    expect(schedule("ai-2").dataset.enabled).toBe("false");
    await act(async () => typeIn(schedule("ai-2"), "New start time", "2026-12-21T09:30"));
    await press(schedule("ai-2"), "Enable");
    const switches = program.calls.filter(([name, args]) => name === "ai_schedules_set_enabled" && args.scheduleId === "ai-2");
    expect(switches.map(([, args]) => args)).toEqual([
      { scheduleId: "ai-2", enabled: true, nextRunAt: null },
      { scheduleId: "ai-2", enabled: true, nextRunAt: new Date("2026-12-21T09:30").toISOString() },
    ]);
    await waitFor(() => schedule("ai-2").dataset.enabled === "true");
    expect(view.container().querySelector('[role="alert"]')).toBeNull();
  });

  it("shows why a schedule was set aside and offers only its removal", async () => {
    const program = fakeSchedules();
    program.ai.schedules.push({ scheduleId: "ai-bad", ownerId: "u", conversationId: "c-1", enabled: false,
      error: { code: "AI_SCHEDULE_STORAGE", message: "任务记录无效" } } as unknown as (typeof program.ai.schedules)[number]);
    await act(async () => view.root().render(<SchedulesPanel language="en" call={program.call} conversationId="c-1" />));
    await waitFor(() => view.container().querySelector('[data-schedule-id="ai-bad"]') !== null);
    expect(schedule("ai-bad").querySelector(":scope > .panel-error")!.textContent).toBe("任务记录无效 (AI_SCHEDULE_STORAGE)");
    expect([...schedule("ai-bad").querySelectorAll(".panel-actions button")].map((b) => b.textContent)).toEqual(["Remove"]);
    await press(schedule("ai-bad"), "Remove");
    expect(program.calls).toContainEqual(["ai_schedules_set_enabled", { scheduleId: "ai-bad", enabled: false, nextRunAt: null }]);
    await waitFor(() => view.container().querySelector('[data-schedule-id="ai-bad"]') === null);
    expect(schedule("ai-1").querySelector(":scope > .panel-error")).toBeNull();
  });

  it("retries and cancels runs, reads an AI run's events, and shows the schedule an agent made", async () => {
    const program = fakeSchedules();
    await act(async () => view.root().render(<SchedulesPanel language="en" call={program.call} conversationId="c-1" />));
    await waitFor(() => view.container().querySelector("[data-run-id]") !== null);
    await press(run("r-failed"), "Events");
    expect(program.calls).toContainEqual(["ai_schedules_run_events", { runId: "r-failed" }]);
    expect(run("r-failed").querySelector(".schedule-events")!.textContent).toBe('{"type":"stage","text":"reading"}');
    await press(run("r-failed"), "Retry");
    await waitFor(() => run("r-failed").dataset.state === "queued");
    await press(run("r-queued"), "Cancel the run");
    await waitFor(() => run("r-queued").dataset.state === "cancelled");
    await press(run("dr-1"), "Cancel the run");
    expect(program.calls).toContainEqual(["data_schedules_cancel_run", { runId: "dr-1" }]);
    await waitFor(() => run("dr-1").dataset.state === "cancelled");

    await act(async () => {
      window.dispatchEvent(new CustomEvent(SCHEDULE_FOCUS_EVENT, { detail: { scheduleId: "ds-1" } }));
    });
    await waitFor(() => schedule("ds-1").getAttribute("aria-current") === "true");
    await settle();
  });

  it("keeps the newest lists when an older read ends after a newer one", async () => {
    const program = fakeSchedules();
    // The first read of the AI schedules takes its answer before the agent's schedule is made
    // and gives it only after the read the focus started has ended.
    let release = () => {};
    const held = new Promise<void>((resolve) => (release = resolve));
    let first = true;
    const call = async <T,>(command: string, args: Record<string, unknown> = {}): Promise<T> => {
      if (command !== "ai_schedules_list" || !first) return program.call<T>(command, args);
      first = false;
      const before = await program.call<T>(command, args);
      await held;
      return before;
    };
    await act(async () => view.root().render(<SchedulesPanel language="en" call={call} conversationId="c-1" />));
    program.ai.schedules.push({ ...program.ai.schedules[0], scheduleId: "ai-agent", name: "Agent's" });
    await act(async () => {
      window.dispatchEvent(new CustomEvent(SCHEDULE_FOCUS_EVENT, { detail: { scheduleId: "ai-agent" } }));
    });
    await waitFor(() => schedule("ai-agent")?.getAttribute("aria-current") === "true");
    await act(async () => release());
    await settle();
    expect(schedule("ai-agent")).not.toBeNull();
    expect(schedule("ai-agent").getAttribute("aria-current")).toBe("true");
  });

  it("makes AI and data schedules, sending a lost creation again under its id and telling a refusal in the user's language", async () => {
    const program = fakeSchedules();
    await act(async () => view.root().render(<SchedulesPanel language="en" call={program.call} conversationId="c-1" />));
    await waitFor(() => view.container().querySelector("[data-schedule-id]") !== null);
    const panel = view.container();
    await press(panel, "New schedule");
    const form = () => panel.querySelector<HTMLElement>("form.schedule-create")!;
    // The families offered, and nothing to send before name, instruction and time are there.
    expect([...form().querySelectorAll("select")[0].options].map((o) => o.value)).toEqual(["ai", "data"]);
    expect(buttonIn(form(), "Create").disabled).toBe(true);
    await act(async () => {
      typeIn(form(), "Name", "Weekly summary");
      typeIn(form(), "Instruction", "Summarise the new imagery");
      typeIn(form(), "First run", "2026-12-21T09:30");
      typeIn(form(), "Repeats", "minutes");
    });
    await act(async () => typeIn(form(), "Interval", "0.5"));
    await press(form(), "Create");
    await settle();
    expect(form().querySelector('[role="alert"]')!.textContent).toBe(
      "Check the name, the instruction, the start time and how often it repeats. (AI_SCHEDULE_INVALID)",
    );

    // A changed form is a new creation; its answer is lost, and sending it again repeats the id.
    await act(async () => {
      typeIn(form(), "Repeats", "days");
      typeIn(form(), "Interval", "7");
    });
    await press(form(), "Create");
    await settle();
    expect(form().querySelector('[role="alert"]')!.textContent).toBe("connection lost (IPC_CLOSED)");
    await press(form(), "Create");
    await settle();
    const creations = program.calls.filter(([name]) => name === "ai_schedules_create").map(([, args]) => args);
    expect(creations.map((a) => a.repeatSeconds)).toEqual([30, 604800, 604800]);
    expect(creations[0].executionId).not.toBe(creations[1].executionId);
    expect(creations[2]).toEqual({
      conversationId: "c-1",
      name: "Weekly summary",
      prompt: "Summarise the new imagery",
      nextRunAt: new Date("2026-12-21T09:30").toISOString(),
      repeatSeconds: 604800,
      executionId: creations[1].executionId,
    });
    expect(program.ai.schedules.filter((x) => x.name === "Weekly summary")).toHaveLength(1);
    await waitFor(() => schedule(`ai-${creations[1].executionId}`)?.getAttribute("aria-current") === "true");
    expect(panel.querySelector("form.schedule-create")).toBeNull();

    // A data schedule repeats a finished download of the conversation.
    await press(panel, "New schedule");
    await act(async () => typeIn(form(), "Kind", "data"));
    expect([...form().querySelectorAll("select")[1].options].map((o) => o.value)).toEqual(["", "t-1"]);
    await act(async () => {
      typeIn(form(), "Name", "DEM again");
      typeIn(form(), "Data download", "t-1");
      typeIn(form(), "First run", "2026-12-22T00:00");
      typeIn(form(), "Repeats", "days");
    });
    await press(form(), "Create");
    await settle();
    const [, made] = program.calls.find(([name]) => name === "data_schedules_create")!;
    expect(made).toMatchObject({ conversationId: "c-1", taskId: "t-1", name: "DEM again", repeatSeconds: 86400 });
    expect(typeof made.executionId).toBe("string");
    await waitFor(() => schedule("ds-new") !== null);
  });
});
