// What the page's own events carry between views: a memory changed by the agent or the memory
// view, channels saved in the models view, an update the automatic check found, and the work
// of a conversation brought into view in the tasks panel.
import { act } from "react";
import { describe, expect, it } from "vitest";
import { memoryStore } from "./memoryStore";
import { buttonIn, settle, useContainer } from "./render";
import { createToolExecutor } from "../src/agent/toolExecutor";
import { ConversationWork } from "../src/app/ConversationWork";
import { DESKTOP_SETTINGS_OPEN_EVENT } from "../src/app/Dialogs";
import { ModelPicker } from "../src/app/ModelPicker";
import { UpdateNotice } from "../src/app/UpdateNotice";
import { referencedPlanIds } from "../src/app/HistoryRecovery";
import { PLAN_PRESENTATION_PREFIX, presentWork, readPresentation, workOfRefusal, workOfTool, writeQueue } from "../src/app/conversationRecords";
import { AGENT_TASK_FOCUS_EVENT, PLAN_PRESENTATION_CHANGE_EVENT, TASK_QUEUE_CHANGE_EVENT, listen } from "../src/app/pageEvents";
import { DataDownloadsPanel } from "../src/tasks/DataDownloadsPanel";
import { MemoryView } from "../src/views/MemoryView";
import { ModelsView } from "../src/views/ModelsView";
import type { CommandCall } from "../src/ipc/bridge";

const view = useContainer();
const scope = () => view.container();

function recorder(answer: (command: string, args: Record<string, unknown>) => unknown) {
  const calls: [string, Record<string, unknown>][] = [];
  const call = (async (command: string, args: Record<string, unknown> = {}) => {
    calls.push([command, args]);
    return answer(command, args);
  }) as CommandCall;
  const count = (command: string) => calls.filter(([c]) => c === command).length;
  return { calls, call, count };
}

// Events of one name raised while `work` runs, with their details.
async function heard(name: string, work: () => Promise<void> | void): Promise<unknown[]> {
  const seen: unknown[] = [];
  const stop = listen(name, (detail) => seen.push(detail));
  try {
    await work();
  } finally {
    stop();
  }
  return seen;
}

describe("memories and channels", () => {
  it("reads the memories again when the agent's tools or the view itself change one", async () => {
    const entry = { id: "m-1", scope: "workspace", title: "Roads", content: "OSM", enabled: true, revision: 3, createdAt: "", updatedAt: "" };
    const program = recorder((command) => (command === "agent_memory_list" ? { entries: [entry], total: 1, nextOffset: null } : {}));
    await act(async () => view.root().render(<MemoryView language="en" call={program.call} conversationId="c-1" />));
    await settle();
    expect(program.count("agent_memory_list")).toBe(1);

    const execute = createToolExecutor({ call: program.call, conversationId: "c-1", runId: "r-1", desktop: true, inPage: () => undefined });
    await act(async () => void (await execute({ type: "tool", tool: "agent_memory_save", arguments: { draft: { title: "x" } } })));
    await settle();
    expect(program.count("agent_memory_list")).toBe(2);
    // Reading them changes nothing: the view does not read them again.
    await act(async () => void (await execute({ type: "tool", tool: "agent_memory_list", arguments: {} })));
    await settle();
    expect(program.count("agent_memory_list")).toBe(2);

    await act(async () => buttonIn(scope(), "Remove").click());
    await act(async () => buttonIn(scope(), "Remove it").click());
    await settle();
    expect(program.calls.find(([c]) => c === "agent_memory_remove")?.[1]).toEqual({ conversationId: "c-1", id: "m-1", expectedRevision: 3 });
    expect(program.count("agent_memory_list")).toBe(3);
  });

  it("offers the models of a channel saved in the models view in the conversation's picker", async () => {
    const model = { id: "m1", name: "Model one", contextWindow: 1000, maxOutputTokens: 100, inputModalities: ["text"], thinking: null };
    const channel = { id: "c1", name: "Mine", baseUrl: "http://127.0.0.1:9/v1", protocol: "chatCompletions", models: [model], keyConfigured: true, revision: "1" };
    let enabled = false;
    const program = recorder((command, args) => {
      if (command === "ai_channels_list")
        return { channels: [{ ...channel, enabled }], sponsors: [], sponsorsUpdatedAt: null, default: { channelId: "hosted", modelId: "hosted" }, usage: [] };
      if (command === "ai_model_selection") return { channelId: "hosted", modelId: "hosted" };
      if (command === "ai_channel_save") enabled = (args.draft as { enabled: boolean }).enabled;
      return null;
    });
    await act(async () =>
      view.root().render(
        <>
          <ModelPicker language="en" call={program.call} conversationId="c-1" existingConversation={false} />
          <ModelsView language="en" call={program.call} />
        </>,
      ),
    );
    await settle();
    const options = () => [...scope().querySelectorAll(".conversation-model option")].map((o) => o.textContent);
    expect(options().some((o) => o?.includes("Model one"))).toBe(false);
    const checkbox = [...scope().querySelectorAll("label")].find((l) => l.textContent === "Enabled")!.querySelector("input")!;
    await act(async () => checkbox.click());
    await settle();
    expect(enabled).toBe(true);
    expect(options().some((o) => o?.includes("Model one"))).toBe(true);
  });
});

describe("the automatic update check", () => {
  it.each([
    { case: "finds a release", automatic: true, configured: true, state: "available", checks: 1, notice: "Version 2.0.0 is available" },
    { case: "finds none", automatic: true, configured: true, state: "upToDate", checks: 1, notice: null },
    { case: "is switched off", automatic: false, configured: true, state: "available", checks: 0, notice: null },
    { case: "has no update channel", automatic: true, configured: false, state: "available", checks: 0, notice: null },
  ])("$case", async ({ automatic, configured, state, checks, notice }) => {
    const program = recorder((command) => {
      if (command === "desktop_settings_get")
        return { automaticUpdateChecks: automatic, autostart: false, lastUpdateCheck: null, updateConfigured: configured, version: "1.0.0" };
      if (command === "desktop_update_check") return { state, currentVersion: "1.0.0", version: "2.0.0", notes: null, publishedAt: null };
      return null;
    });
    await act(async () => view.root().render(<UpdateNotice language="en" call={program.call} />));
    await settle();
    expect(program.count("desktop_update_check")).toBe(checks);
    const shown = scope().querySelector("[data-testid=update-notice]");
    expect(shown?.firstChild?.textContent ?? null).toBe(notice);
    if (!shown) return;
    // The notice leads to the application settings, where the update is downloaded.
    const opened = await heard(DESKTOP_SETTINGS_OPEN_EVENT, () => act(async () => buttonIn(shown, "View the update").click()));
    expect(opened).toHaveLength(1);
    expect(scope().querySelector("[data-testid=update-notice]")).toBeNull();
  });

  it.each([
    ["en", {}, "The installed update 2.0.0 did not start (it ended before its window opened), so Tellan Agent went back to 1.0.0. Check for updates again later in the application settings; if it happens again, use the full installer."],
    ["zh-CN", {}, "已安装的更新 2.0.0 未能启动（窗口打开前就退出了），Tellan Agent 已回到 1.0.0。可稍后在应用设置中重新检查更新；如仍如此，请使用完整安装包。"],
    ["en", { updateNotStartedCause: "hung", updateStartLimitSeconds: 90 }, "The installed update 2.0.0 did not start (it opened no window within 90 seconds and was ended), so Tellan Agent went back to 1.0.0. Check for updates again later in the application settings; if it happens again, use the full installer."],
    ["zh-CN", { updateNotStartedCause: "hung", updateStartLimitSeconds: 90 }, "已安装的更新 2.0.0 未能启动（90 秒内没有打开窗口，已被结束），Tellan Agent 已回到 1.0.0。可稍后在应用设置中重新检查更新；如仍如此，请使用完整安装包。"],
    ["en", { updateNotStartedCause: "endedAfterWindow" }, "The installed update 2.0.0 ended unexpectedly after its window opened, so Tellan Agent went back to 1.0.0. Check for updates again later in the application settings; if it happens again, use the full installer."],
    ["zh-CN", { updateNotStartedCause: "endedAfterWindow" }, "已安装的更新 2.0.0 打开窗口后意外退出，Tellan Agent 已回到 1.0.0。可稍后在应用设置中重新检查更新；如仍如此，请使用完整安装包。"],
  ] as const)("after going back from an update that did not prove itself, says why in %s until dismissed (%j)", async (language, cause, text) => {
    const program = recorder((command) =>
      command === "desktop_settings_get"
        ? { automaticUpdateChecks: false, autostart: false, lastUpdateCheck: null, updateConfigured: true, updateNotStarted: "2.0.0", ...cause, version: "1.0.0" }
        : null,
    );
    await act(async () => view.root().render(<UpdateNotice language={language} call={program.call} />));
    await settle();
    const shown = scope().querySelector("[data-testid=update-not-started]")!;
    expect(shown.getAttribute("role")).toBe("alert");
    expect(shown.firstChild?.textContent).toBe(text);
    await act(async () => buttonIn(shown, language === "en" ? "Dismiss" : "知道了").click());
    expect(scope().querySelector("[data-testid=update-not-started]")).toBeNull();
  });
});

describe("a conversation's work", () => {
  const planId = `tool-${"ab".repeat(32)}`;

  it("reads the work a tool's answer made", () => {
    expect(workOfTool("agent_tasks_spawn", { id: "t-1", status: "queued" })).toEqual([{ kind: "agentTask", id: "t-1", tool: "agent_tasks_spawn" }]);
    expect(workOfTool("data_download_plan", { id: "d-1", status: "pending" })).toEqual([{ kind: "dataDownload", id: "d-1", tool: "data_download_plan" }]);
    expect(workOfTool("plan_imagery", { content: [{ type: "text", text: `{"planId":"${planId}","again":"${planId}"}` }] })).toEqual([
      { kind: "plan", id: planId, tool: "plan_imagery" },
    ]);
    expect(workOfTool("agent_tasks_spawn", { status: "queued" })).toEqual([]);
    expect(workOfTool("jobs_list", [])).toEqual([]);
    expect(workOfTool("query_features", { bulkData: true, executionId: "codex:c-1:call-7", bytes: 90_000 })).toEqual([
      { kind: "savedResult", id: "codex:c-1:call-7", tool: "query_features" },
    ]);
    expect(workOfTool("background_command_prepare", { command: { id: "cmd-1" }, confirmationRequired: true })).toEqual([
      { kind: "command", id: "cmd-1", tool: "background_command_prepare", approval: true },
    ]);
    expect(workOfTool("data_download_plan", { taskId: "d-2", requiresPlanConfirmation: true })).toEqual([
      { kind: "dataDownload", id: "d-2", tool: "data_download_plan", approval: true },
    ]);
  });

  it("reads the work a refusal holds for the user's approval, only under the tool's own code", () => {
    // [tool, arguments, refusal code, the work]
    const cases: [string, unknown, string, unknown[]][] = [
      ["jobs_start", { planId }, "APPROVAL_REQUIRED", [{ kind: "plan", id: planId, tool: "jobs_start", approval: true }]],
      ["data_download_start", { taskId: "d-1" }, "APPROVAL_REQUIRED", [{ kind: "dataDownload", id: "d-1", tool: "data_download_start", approval: true }]],
      ["background_command_start", { commandId: "cmd-1" }, "USER_CONFIRMATION_REQUIRED",
        [{ kind: "command", id: "cmd-1", tool: "background_command_start", approval: true }]],
      ["background_command_start", { commandId: "cmd-1" }, "APPROVAL_REQUIRED", []],
      ["jobs_start", { planId: 7 }, "APPROVAL_REQUIRED", []],
      ["jobs_get", { jobId: "j-1" }, "APPROVAL_REQUIRED", []],
      ["constructor", {}, "APPROVAL_REQUIRED", []],
    ];
    for (const [tool, args, code, work] of cases) expect(workOfRefusal(tool, args, code), `${tool} ${code}`).toEqual(work);
  });

  it("reads a saved tool result page by page and writes it into the workspace, showing each refusal", async () => {
    const store = memoryStore();
    const whole = "x".repeat(9000);
    let fullAccess = false;
    const program = recorder((command, args) => {
      if (command === "mcp_result_read") {
        const offset = args.offset as number;
        const content = whole.slice(offset, offset + 7000);
        return { page: true, executionId: args.executionId, offset, totalChars: whole.length, content, nextOffset: offset + content.length, complete: offset + content.length >= whole.length };
      }
      if (command === "mcp_result_export") {
        if (!fullAccess) throw { code: "MCP_APPROVAL_REQUIRED", message: "保存完整数据文件需要当前工作区完全访问权限" };
        return { saved: true, executionId: args.executionId, jsonPointer: "", relativePath: "tellan-local-data/mcp-result-1.json", bytes: 9002, sha256: "ab", reused: false, format: "json" };
      }
      return null;
    });
    presentWork(store, "c-1", workOfTool("query_features", { bulkData: true, executionId: "codex:c-1:call-7" }));
    await act(async () => view.root().render(<ConversationWork language="en" store={store} conversationId="c-1" call={program.call} />));
    const item = scope().querySelector<HTMLElement>('.conversation-work li[data-kind="savedResult"]')!;
    expect(item.textContent).toContain("Saved tool result");
    await act(async () => buttonIn(item, "Read").click());
    expect(program.calls.at(-1)).toEqual(["mcp_result_read", { executionId: "codex:c-1:call-7", offset: 0 }]);
    expect(item.querySelector("pre")!.textContent).toHaveLength(7000);
    await act(async () => buttonIn(item, "Read on").click());
    expect(program.calls.at(-1)).toEqual(["mcp_result_read", { executionId: "codex:c-1:call-7", offset: 7000 }]);
    expect(item.querySelector("pre")!.textContent).toBe(whole);
    expect([...item.querySelectorAll("button")].map((b) => b.textContent)).not.toContain("Read on");

    await act(async () => buttonIn(item, "Save to the workspace").click());
    expect(program.calls.at(-1)).toEqual(["mcp_result_export", { executionId: "codex:c-1:call-7", conversationId: "c-1", jsonPointer: null }]);
    expect(item.querySelector("[role=alert]")!.textContent).toContain("(MCP_APPROVAL_REQUIRED)");
    fullAccess = true;
    await act(async () => buttonIn(item, "Save to the workspace").click());
    expect(item.querySelector("[role=alert]")).toBeNull();
    expect(item.querySelector(".saved-result-file")!.textContent).toBe("Saved as tellan-local-data/mcp-result-1.json (9,002 bytes)");
  });

  it("shows the work, follows its record and brings a task into view in the tasks panel", async () => {
    const store = memoryStore();
    const tasks = [{ id: "d-1", title: "Roads", kind: "vector", status: "pending", progress: { completed: 0, total: 0 } }];
    const program = recorder((command) => (command === "data_download_list" ? tasks : null));
    await act(async () =>
      view.root().render(
        <>
          <ConversationWork language="en" store={store} conversationId="c-1" />
          <DataDownloadsPanel language="en" call={program.call} conversationId="c-1" />
        </>,
      ),
    );
    await settle();
    expect(scope().querySelector(".conversation-work")).toBeNull();

    const changes = await heard(PLAN_PRESENTATION_CHANGE_EVENT, () =>
      act(async () => {
        presentWork(store, "c-1", [...workOfTool("agent_tasks_spawn", { id: "t-1" }), ...workOfTool("data_download_plan", { id: "d-1" })]);
        presentWork(store, "c-1", workOfTool("plan_imagery", { planId }));
        // Work already presented is not written again; another conversation's is not shown here.
        presentWork(store, "c-1", workOfTool("agent_tasks_spawn", { id: "t-1" }));
        presentWork(store, "c-2", workOfTool("agent_tasks_spawn", { id: "t-9" }));
      }),
    );
    expect(changes).toEqual([{ conversationId: "c-1" }, { conversationId: "c-1" }, { conversationId: "c-2" }]);
    const shown = [...scope().querySelectorAll<HTMLElement>(".conversation-work li")].map((li) => [li.dataset.kind, li.dataset.workId]);
    expect(shown).toEqual([
      ["agentTask", "t-1"],
      ["dataDownload", "d-1"],
      ["plan", planId],
    ]);
    // The history task recovery looks for the plans the record names.
    expect(referencedPlanIds(store, "c-1")).toEqual([planId]);
    expect(readPresentation(store, "c-2").map((w) => w.id)).toEqual(["t-9"]);

    const item = (id: string) => [...scope().querySelectorAll<HTMLElement>(".conversation-work li")].find((li) => li.dataset.workId === id)!;
    const focused = await heard(AGENT_TASK_FOCUS_EVENT, () => act(async () => buttonIn(item("t-1"), "Show in the tasks panel").click()));
    expect(focused).toEqual([{ taskId: "t-1" }]);
    const listed = program.count("data_download_list");
    await act(async () => buttonIn(item("d-1"), "Show in the tasks panel").click());
    await settle();
    expect(program.count("data_download_list")).toBe(listed + 1);
    const task = scope().querySelector<HTMLElement>('[data-task-id="d-1"]')!;
    expect(task.getAttribute("aria-current")).toBe("true");
  });

  it("reads an unreadable record as no work, and announces a queue only when it changes", async () => {
    const store = memoryStore();
    store.setItem(`${PLAN_PRESENTATION_PREFIX}c-1`, "{not json");
    expect(readPresentation(store, "c-1")).toEqual([]);
    store.setItem(`${PLAN_PRESENTATION_PREFIX}c-1`, JSON.stringify({ items: [{ kind: "other", id: "x", tool: "t" }, { kind: "plan", id: planId, tool: "t" }] }));
    expect(readPresentation(store, "c-1").map((w) => w.id)).toEqual([planId]);

    const queued = await heard(TASK_QUEUE_CHANGE_EVENT, () => {
      writeQueue(store, "c-1", [{ clientRequestId: "q-1", text: "zoom" }]);
      writeQueue(store, "c-1", [{ clientRequestId: "q-1", text: "zoom" }]);
      writeQueue(store, "c-1", []);
      writeQueue(store, "c-1", []);
    });
    expect(queued).toEqual([{ conversationId: "c-1" }, { conversationId: "c-1" }]);
  });
});
