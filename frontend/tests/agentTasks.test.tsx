// The agent tasks of the tasks panel over a stand-in of the task, receipt and spending
// commands, answering in their record forms and with their refusals.
import { act } from "react";
import { describe, expect, it } from "vitest";
import { AGENT_TASK_FOCUS_EVENT, AgentTasksPanel, SPENDING_CHANGED_EVENT } from "../src/tasks/AgentTasksPanel";
import { CONTEXT_SETTINGS_CHANGED_EVENT } from "../src/app/pageEvents";
import { buttonIn, typeIn, useContainer, waitFor } from "./render";

const view = useContainer();

const record = (id: string, name: string, status: string, extra: Record<string, unknown> = {}) => ({
  id, conversationId: "c-1", name, readOnly: true, status, createdAt: "2026-12-19T08:00:00+00:00",
  updatedAt: "2026-12-19T08:00:00+00:00", runId: `run-${id}`, threadId: null, result: null, error: null,
  cancelRequested: false, modelRoute: null, ...extra,
});

function fakeProgram() {
  const calls: [string, Record<string, unknown>][] = [];
  const tasks = [
    record("t-run", "Count the fields", "running"),
    record("t-done", "Summarise the plots", "completed", { result: "Three plots." }),
    record("t-failed", "Read the survey", "failed", { error: "子任务执行中断" }),
  ];
  const spending: Record<string, { budgetCredits: number | null; spentCredits: number; unknownRequests: number; recordedRequests: number }> = {
    "c-1": { budgetCredits: 20, spentCredits: 1.5, unknownRequests: 2, recordedRequests: 5 },
    "t-done": { budgetCredits: null, spentCredits: 0, unknownRequests: 0, recordedRequests: 1 },
  };
  const state = { signedIn: "u-1", reconcileFails: false, spawnLost: false };
  const spawned = new Map<string, string>();
  const fail = (code: string, message: string) => {
    throw { code, message };
  };
  const call = async <T,>(command: string, args: Record<string, unknown> = {}): Promise<T> => {
    calls.push([command, args]);
    const task = tasks.find((t) => t.id === args.taskId);
    switch (command) {
      case "agent_tasks_list":
        return { tasks: structuredClone(tasks), maximumConcurrent: 3, background: true } as T;
      case "agent_tasks_spawn": {
        const draft = args.draft as { name: string; prompt: string; inputFiles: string[]; readOnly: boolean };
        if (draft.inputFiles.length > 16) return fail("AGENT_INPUT", "子任务名称、指令或输入无效");
        if (!draft.readOnly) return fail("AGENT_PERMISSION", "写入子任务需要当前工作区完全访问权限");
        const key = args.idempotencyKey as string;
        const same = spawned.get(key);
        if (same !== undefined && same !== JSON.stringify(draft)) return fail("AGENT_CONFLICT", "同一执行编号已用于不同子任务");
        if (same === undefined) {
          spawned.set(key, JSON.stringify(draft));
          tasks.unshift(record(`t-${spawned.size}`, draft.name, "queued"));
        }
        // The task is stored, but the answer does not reach the page.
        if (state.spawnLost) return fail("BACKGROUND_UNAVAILABLE", "后台运行时不可用");
        return structuredClone(tasks.find((t) => t.name === draft.name)) as T;
      }
      case "agent_tasks_cancel":
        if (task!.status === "running") task!.cancelRequested = true;
        return structuredClone(task) as T;
      case "agent_tasks_get":
        return {
          task: structuredClone(task),
          files: [{ path: "input/plots.csv", bytes: 1200 }, { path: "notes.bin", bytes: 4 }],
          events: [{ type: "thread", threadId: "th-1" }, { type: "toolResult", tool: "worker_file_write", path: "summary.md" }],
          execution: "isolated-workspace-file-tools",
        } as T;
      case "agent_tasks_read_file":
        if (args.path === "notes.bin") return fail("AGENT_FILE_FORMAT", "文件不是可读取的 UTF-8 文本");
        return { path: args.path, text: "plot,area\nnorth,12" } as T;
      case "billing_run_snapshot":
        return {
          runId: args.runId, conversationId: "t-done", status: "completed", createdAt: "2026-12-19T08:00:00+00:00",
          finishedAt: "2026-12-19T08:01:00+00:00", mode: "preview", chargesEnabled: false, usageResolved: true, refundEligible: false,
          generations: [{ generationId: "gen-0001-abcdef", state: "settled", model: "window-model", inputTokens: 120, outputTokens: 30 }],
          links: [{ kind: "data", id: "d-1" }],
          tasks: [{ kind: "data", id: "d-1aaaaaaa", status: "unavailable", verified: false }],
        } as T;
      case "execution_spending_get":
        if (args.accountId !== state.signedIn) return fail("EXECUTION_SAFETY", "账号已切换，请重新读取会话费用。");
        return structuredClone(spending[args.conversationId as string]) as T;
      case "execution_spending_reconcile": {
        if (state.reconcileFails) return fail("EXECUTION_SAFETY", "费用核对中断，请重试。");
        const s = spending[args.conversationId as string];
        s.spentCredits += 0.25;
        s.unknownRequests = 0;
        return structuredClone(s) as T;
      }
      default:
        throw new Error(command);
    }
  };
  return { call, calls, tasks, spending, state };
}

const item = (id: string) => view.container().querySelector<HTMLElement>(`[data-task-id="${id}"]`)!;
const press = (scope: HTMLElement, text: string) => act(async () => buttonIn(scope, text).click());
const facts = (scope: Element) =>
  Object.fromEntries([...scope.querySelectorAll("[data-fact]")].map((e) => [(e as HTMLElement).dataset.fact, e.textContent]));
const spendingOf = (id: string) => view.container().querySelector<HTMLElement>(`[data-spending-of="${id}"]`)!;

async function shown(language: "en" | "zh-CN" = "en", accountId: string | null = "u-1") {
  const program = fakeProgram();
  await act(async () => view.root().render(<AgentTasksPanel language={language} call={program.call} conversationId="c-1" accountId={accountId} />));
  await waitFor(() => view.container().querySelector("[data-task-id]") !== null);
  return program;
}

describe("agent tasks", () => {
  it("lists the conversation's tasks with what each status allows", async () => {
    const program = await shown();
    expect([...view.container().querySelectorAll("[data-task-id]")].map((e) => [(e as HTMLElement).dataset.taskId, facts(e).status])).toEqual([
      ["t-run", "Running"],
      ["t-done", "Completed"],
      ["t-failed", "Failed"],
    ]);
    const buttons = (id: string) => [...item(id).querySelectorAll(":scope > .panel-actions button")].map((b) => b.textContent);
    expect(buttons("t-run")).toEqual(["Cancel the task", "Details", "Receipt"]);
    expect(buttons("t-done")).toEqual(["Details", "Receipt"]);
    expect(item("t-failed").querySelector(".panel-error")!.textContent).toBe("The task did not succeed: 子任务执行中断");
    expect(program.calls).toContainEqual(["agent_tasks_list", { conversationId: "c-1" }]);
  });

  it("asks a running task to stop, and follows it until it ends", async () => {
    const program = await shown();
    await press(item("t-run"), "Cancel the task");
    expect(program.calls).toContainEqual(["agent_tasks_cancel", { conversationId: "c-1", taskId: "t-run" }]);
    expect(item("t-run").textContent).toContain("Cancellation asked for");
    expect(item("t-run").textContent).not.toContain("Cancel the task");
    // The worker ends the run; the list, read again while a task runs, shows it.
    program.tasks[0].status = "cancelled";
    await waitFor(() => item("t-run").dataset.status === "cancelled");
    expect(facts(item("t-run")).status).toBe("Cancelled");
    expect(item("t-run").textContent).not.toContain("Cancellation asked for");
  });

  it("shows a task's result, files and events, and reads a file; a refused read in the page's language", async () => {
    const program = await shown("zh-CN");
    await press(item("t-done"), "详情");
    expect(item("t-done").querySelector(".agent-task-result")!.textContent).toBe("Three plots.");
    expect([...item("t-done").querySelectorAll(".agent-task-files [data-path]")].map((e) => (e as HTMLElement).dataset.path)).toEqual([
      "input/plots.csv",
      "notes.bin",
    ]);
    expect([...item("t-done").querySelectorAll(".schedule-events code")].map((e) => e.textContent)).toEqual([
      'thread {"threadId":"th-1"}',
      'toolResult {"tool":"worker_file_write","path":"summary.md"}',
    ]);
    await press(item("t-done").querySelector<HTMLElement>('[data-path="input/plots.csv"]')!, "读取");
    expect(program.calls).toContainEqual(["agent_tasks_read_file", { conversationId: "c-1", taskId: "t-done", path: "input/plots.csv" }]);
    expect(item("t-done").querySelector("pre.agent-task-file")!.textContent).toBe("plot,area\nnorth,12");
    await press(item("t-done").querySelector<HTMLElement>('[data-path="notes.bin"]')!, "读取");
    expect(item("t-done").querySelector('[role="alert"]')!.textContent).toBe("文件不是可读取的 UTF-8 文本 (AGENT_FILE_FORMAT)");
    await press(item("t-done"), "收起详情");
    expect(item("t-done").querySelector(".agent-task-detail")).toBeNull();
  });

  it("shows the run's receipt and the task's own spending", async () => {
    const program = await shown();
    await press(item("t-done"), "Receipt");
    expect(program.calls).toContainEqual(["billing_run_snapshot", { runId: "run-t-done" }]);
    const receipt = item("t-done").querySelector(".agent-task-receipt")!;
    expect(facts(receipt)).toMatchObject({ "run-status": "Completed", usage: "Settled", refund: "Not eligible", state: "settled" });
    expect(receipt.textContent).toContain("Preview: nothing is charged.");
    expect(receipt.querySelector("[data-generation-id]")!.textContent).toBe("gen-0001-abcsettledwindow-model120 / 30");
    expect(receipt.querySelector('[data-kind="data"]')!.textContent).toBe("Data download d-1aaaaa · cannot be confirmed");
    // Booked under the task's own run, not the conversation's.
    await waitFor(() => spendingOf("t-done")?.querySelector('[data-fact="spent"]') != null);
    expect(program.calls).toContainEqual(["execution_spending_get", { accountId: "u-1", conversationId: "t-done" }]);
    expect(facts(spendingOf("t-done"))).toEqual({ budget: "None", spent: "0", recorded: "1", unknown: "0" });
    expect(spendingOf("t-done").querySelector("button")).toBeNull();
  });
});

describe("starting a task", () => {
  const form = () => view.container().querySelector<HTMLFormElement>("form.agent-task-new")!;
  const fill = (name: string, prompt: string, inputs = "") => {
    typeIn(form(), "Task name", name);
    typeIn(form(), "Task instructions", prompt);
    typeIn(form(), "Input files", inputs);
  };
  const start = () => press(form(), "Start the task");
  const spawns = (program: ReturnType<typeof fakeProgram>) => program.calls.filter(([name]) => name === "agent_tasks_spawn").map(([, a]) => a);

  it("sends the draft, then lists and marks the new task", async () => {
    const program = await shown();
    expect(buttonIn(form(), "Start the task").disabled).toBe(true);
    await act(async () => fill("Measure the fields", "Sum the areas.", "fields.csv\n\n  notes/plots.txt  \n"));
    await start();
    const [args] = spawns(program);
    expect(args).toMatchObject({ conversationId: "c-1",
      draft: { name: "Measure the fields", prompt: "Sum the areas.", inputFiles: ["fields.csv", "notes/plots.txt"], readOnly: true } });
    expect(typeof args.idempotencyKey).toBe("string");
    await waitFor(() => item("t-1")?.getAttribute("aria-current") === "true");
    expect(facts(item("t-1")).status).toBe("Queued");
    expect((form().querySelector("input") as HTMLInputElement).value).toBe("");
  });

  it.each([
    ["en", "a writing task without full access", { mayWrite: true }, "A task that writes needs full access to the current workspace. (AGENT_PERMISSION)"],
    ["zh-CN", "seventeen input files", { inputs: 17 }, "子任务名称、指令或输入无效 (AGENT_INPUT)"],
  ] as const)("shows the refusal of %s", async (language, _case, change, text) => {
    const program = await shown(language);
    const texts = language === "en" ? { name: "Task name", prompt: "Task instructions", inputs: "Input files", write: "May write", start: "Start the task" }
      : { name: "子任务名称", prompt: "子任务指令", inputs: "输入文件", write: "允许写入", start: "启动子任务" };
    await act(async () => {
      typeIn(form(), texts.name, "n");
      typeIn(form(), texts.prompt, "p");
      if ("inputs" in change) typeIn(form(), texts.inputs, Array.from({ length: change.inputs }, (_, i) => `f${i}.csv`).join("\n"));
    });
    if ("mayWrite" in change)
      await act(async () => [...form().querySelectorAll("label")].find((l) => l.textContent!.startsWith(texts.write))!.querySelector("input")!.click());
    await press(form(), texts.start);
    expect(form().querySelector('[role="alert"]')!.textContent).toBe(text);
    expect(program.tasks).toHaveLength(3);
  });

  it("sends an unchanged draft again with its execution id, and an edited one with a new id", async () => {
    const program = await shown();
    program.state.spawnLost = true;
    await act(async () => fill("Count", "Count the rows."));
    await start();
    expect(form().querySelector('[role="alert"]')!.textContent).toContain("BACKGROUND_UNAVAILABLE");
    program.state.spawnLost = false;
    await start();
    const [first, again] = spawns(program);
    expect(again.idempotencyKey).toBe(first.idempotencyKey);
    expect(program.tasks.filter((task) => task.name === "Count")).toHaveLength(1);
    await act(async () => fill("Count again", "Count the rows."));
    await start();
    expect(spawns(program)[2].idempotencyKey).not.toBe(first.idempotencyKey);
    expect(program.tasks.filter((task) => ["Count", "Count again"].includes(task.name))).toHaveLength(2);
  });
});

describe("conversation spending", () => {
  it("shows the figures and reconciles the requests of unknown cost", async () => {
    const program = await shown();
    await waitFor(() => spendingOf("c-1")?.querySelector('[data-fact="spent"]') != null);
    expect(facts(spendingOf("c-1"))).toEqual({ budget: "20", spent: "1.5", recorded: "5", unknown: "2" });
    await press(spendingOf("c-1"), "Reconcile costs");
    expect(program.calls).toContainEqual(["execution_spending_reconcile", { conversationId: "c-1" }]);
    expect(facts(spendingOf("c-1"))).toEqual({ budget: "20", spent: "1.75", recorded: "5", unknown: "0" });
    expect(spendingOf("c-1").querySelector("button")).toBeNull();
  });

  it("reads again when a turn reports spending; refusals in the page's language", async () => {
    const program = await shown("zh-CN");
    await waitFor(() => spendingOf("c-1")?.querySelector('[data-fact="spent"]') != null);
    program.state.reconcileFails = true;
    await press(spendingOf("c-1"), "核对费用");
    expect(spendingOf("c-1").querySelector(".panel-error")!.textContent).toBe("费用核对中断，请重试。 (EXECUTION_SAFETY)");
    program.spending["c-1"].unknownRequests = 3;
    await act(async () => window.dispatchEvent(new CustomEvent(SPENDING_CHANGED_EVENT, { detail: { type: "spending" } })));
    await waitFor(() => facts(spendingOf("c-1")).unknown === "3");
    // Another account signed in meanwhile: the figures of the old one are refused.
    program.state.signedIn = "u-2";
    await act(async () => window.dispatchEvent(new CustomEvent(SPENDING_CHANGED_EVENT)));
    await waitFor(() => spendingOf("c-1").querySelector(".panel-error")?.textContent?.includes("账号已切换") === true);
    expect(spendingOf("c-1").querySelector(".panel-error")!.textContent).toBe("账号已切换，请重新读取会话费用。 (EXECUTION_SAFETY)");
  });

  it("reads the budget again when the conversation's context settings are saved, not another's", async () => {
    const program = await shown();
    await waitFor(() => facts(spendingOf("c-1")).budget === "20");
    program.spending["c-1"].budgetCredits = 35;
    const reads = () => program.calls.filter(([name, args]) => name === "execution_spending_get" && args.conversationId === "c-1").length;
    const before = reads();
    await act(async () => window.dispatchEvent(new CustomEvent(CONTEXT_SETTINGS_CHANGED_EVENT, { detail: { conversationId: "c-2" } })));
    expect(reads()).toBe(before);
    await act(async () => window.dispatchEvent(new CustomEvent(CONTEXT_SETTINGS_CHANGED_EVENT, { detail: { conversationId: "c-1" } })));
    await waitFor(() => facts(spendingOf("c-1")).budget === "35");
  });

  it("is not shown without a signed-in account, and a task the agent started is shown and marked", async () => {
    const program = await shown("en", null);
    expect(view.container().querySelector("[data-spending-of]")).toBeNull();
    expect(program.calls.some(([name]) => name.startsWith("execution_spending"))).toBe(false);
    program.tasks.unshift(record("t-new", "Check the new area", "queued"));
    await act(async () => window.dispatchEvent(new CustomEvent(AGENT_TASK_FOCUS_EVENT, { detail: { taskId: "t-new" } })));
    await waitFor(() => item("t-new")?.getAttribute("aria-current") === "true");
    expect(facts(item("t-new")).status).toBe("Queued");
  });
});
