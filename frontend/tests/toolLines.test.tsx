// The tool calls under an agent's message: one line per call from the runtime's own items, in
// the user's language, with its state, a refusal's or failure's text and code, the answer's key
// figures, and the details on a click; kept with the message when the turn ends.
import { act } from "react";
import { describe, expect, it } from "vitest";
import { memoryStore } from "./memoryStore";
import { settle, useContainer } from "./render";
import { ConversationView } from "../src/app/ConversationView";
import { readChat } from "../src/app/conversationRecords";
import type { TurnEvent } from "../src/agent/turnStream";
import { applyToolEvent, KEPT_DETAIL_CHARS, keptLines, type ToolLine } from "../src/conversation/toolLines";
import { ToolLines } from "../src/conversation/ToolLines";
import { publishWorkState } from "../src/conversation/workStates";

const { container, root } = useContainer();

const item = (method: "item/started" | "item/completed", fields: Record<string, unknown>): TurnEvent => ({
  type: "event",
  method,
  params: { item: { type: "dynamicToolCall", id: "call-1", tool: "jobs_start", arguments: { planId: "tool-1" }, status: "inProgress", ...fields } },
});
const answered = (answer: unknown, success = true) =>
  item("item/completed", { status: success ? "completed" : "failed", success, contentItems: [{ type: "inputText", text: typeof answer === "string" ? answer : JSON.stringify(answer) }] });

const lineAfter = (...events: TurnEvent[]) => events.reduce<ToolLine[]>(applyToolEvent, [])[0];

describe("a tool call's line", () => {
  it.each([
    ["a call under way", [item("item/started", {})], "running", undefined],
    ["an answer", [item("item/started", {}), answered({ jobId: "job-1", planId: "tool-1", state: "queued", reused: false })], "done", undefined],
    [
      "the workspace's refusal",
      [answered({ error: "APPROVAL_REQUIRED", message: "当前工作区要求确认下载计划", blocker: { code: "APPROVAL_REQUIRED", category: "permission", recovery: "wait" } })],
      "refused",
      "APPROVAL_REQUIRED",
    ],
    ["the policy's own refusal", [answered({ error: "OPERATION_RECONCILIATION_REQUIRED", message: "…", runtimePolicy: true })], "refused", "OPERATION_RECONCILIATION_REQUIRED"],
    ["a tool the run does not allow", [answered("TOOL_NOT_ALLOWED", false)], "refused", "TOOL_NOT_ALLOWED"],
    ["the user's cancel of a desktop step", [answered({ error: { code: "USER_INPUT_CANCELLED", message: "用户在桌面中取消了此步骤" } })], "refused", "USER_INPUT_CANCELLED"],
    [
      "a failure",
      [answered({ error: "DISK_INSUFFICIENT", message: "磁盘空间不足", blocker: { code: "DISK_INSUFFICIENT", category: "business", recovery: "state-or-alternative" } })],
      "failed",
      "DISK_INSUFFICIENT",
    ],
    ["an answer it could not read", [answered("crashed", false)], "failed", "TOOL_FAILED"],
    // A call that reached its database and failed there is no refusal; its arguments refused are.
    ["a database that could not be read", [answered({ error: "INPUT_READ_FAILED", message: "数据库读取失败，请检查地址、数据库、表和账号权限" })], "failed", "INPUT_READ_FAILED"],
    ["a query past its time", [answered({ error: "INPUT_TIMEOUT", message: "数据库查询超时，请缩小查询" })], "failed", "INPUT_TIMEOUT"],
    ["a result over the cap", [answered({ error: "INPUT_TOO_LARGE", message: "数据库结果过大，请减少列、行数或查询范围" })], "failed", "INPUT_TOO_LARGE"],
    ["a certificate the database refused", [answered({ error: "INPUT_TLS_FAILED", message: "数据库加密连接失败，请检查连接方式和证书" })], "failed", "INPUT_TLS_FAILED"],
    ["SQL the program would not send", [answered({ error: "INPUT_INVALID", message: "SQL 为空或过长" })], "refused", "INPUT_INVALID"],
    ["a write the connection does not run", [answered({ error: "INPUT_READ_ONLY", message: "当前数据连接用于读取，不执行写入 SQL" })], "refused", "INPUT_READ_ONLY"],
    ["a password the user is asked for", [answered({ error: "INPUT_AUTH_REQUIRED", message: "数据库需要有效的认证信息，请在本机输入密码" })], "refused", "INPUT_AUTH_REQUIRED"],
  ] as const)("%s", (_, events, state, code) => {
    const line = lineAfter(...events);
    expect(line.state).toBe(state);
    expect(line.error?.code).toBe(code);
  });

  it("names a connector's tool for a connector call, and leaves other items alone", () => {
    const call = item("item/started", { tool: "mcp_call", arguments: { connectorId: "builtin-data-downloads", toolName: "data_download_plan", arguments: {} } });
    expect(lineAfter(call)).toMatchObject({ tool: "data_download_plan", connectorId: "builtin-data-downloads" });
    const lines = [lineAfter(item("item/started", {}))];
    expect(applyToolEvent(lines, { type: "event", method: "item/completed", params: { item: { type: "agentMessage", id: "m", text: "hi" } } })).toBe(lines);
    expect(applyToolEvent(lines, { type: "stage", message: "x" })).toBe(lines);
  });

  it.each([
    ["en", ["Start a download", "done", "imagery download: Queued"], ["Start a download", "refused", "The download plan must be approved first. (APPROVAL_REQUIRED)"], ["Verify the results", "failed"], ["Plan an imagery download", "running"]],
    ["zh-CN", ["开始下载", "完成", "影像下载：排队中"], ["开始下载", "被拒绝", "需要先确认下载计划。 (APPROVAL_REQUIRED)"], ["核验成果", "失败"], ["规划影像下载", "进行中"]],
  ] as const)("reads in %s", async (language, done, refused, failed, running) => {
    const lines: ToolLine[] = [
      { ...lineAfter(answered({ jobId: "job-1", planId: "tool-1", state: "queued" })), id: "a" },
      { ...lineAfter(answered({ error: "APPROVAL_REQUIRED", message: "当前工作区要求确认下载计划", blocker: { category: "permission" } })), id: "b" },
      { ...lineAfter(answered({ error: "ARTIFACT_NOT_READY", message: "x" })), id: "c", tool: "artifacts_inspect" },
      { ...lineAfter(item("item/started", {})), id: "d", tool: "plan_imagery" },
    ];
    act(() => root().render(<ToolLines lines={lines} language={language} />));
    const shown = [...container().querySelectorAll("[data-testid=tool-line]")].map((li) =>
      [...li.querySelectorAll("summary > span")].map((s) => s.textContent),
    );
    expect(shown[0]).toEqual(done);
    expect(shown[1]).toEqual(refused);
    expect(shown[2].slice(0, 2)).toEqual(failed);
    expect(shown[2][2]).toContain("(ARTIFACT_NOT_READY)");
    expect(shown[3]).toEqual(running);
    // The details: the call's arguments and the answer the agent got.
    expect(JSON.parse(container().querySelectorAll("[data-testid=tool-line-details]")[1].textContent!)).toMatchObject({
      tool: "jobs_start",
      arguments: { planId: "tool-1" },
      answer: { error: "APPROVAL_REQUIRED" },
    });
  });

  // A start answers its command's record: it ran the command only when it queued it, at the
  // moment it was called; whatever else it met it left as it was, and its line says so with the
  // command's state.
  const calledAt = Date.parse("2025-03-04T05:06:07.500+00:00");
  const before = "2025-03-04T05:06:07.499+00:00";
  const viaConnector = { tool: "mcp_call", arguments: { connectorId: "builtin-background-commands", toolName: "background_command_start", arguments: { commandId: "cmd-3" } } };
  const notRun = (en: string, zh: string) => [["Run a background command", "not run", `background command: ${en}`], ["运行后台命令", "未运行", `后台命令：${zh}`]] as const;
  it.each([
    ["a start that queued its command", {}, { status: "queued", startedAt: "2025-03-04T05:06:07.512+00:00" }, calledAt, "done", ["Run a background command", "done", "background command: Queued"], ["运行后台命令", "完成", "后台命令：排队中"]],
    // Its time has more digits than the page's clock: the same millisecond is not before it.
    ["a start that queued it in the millisecond it was called", {}, { status: "queued", startedAt: "2025-03-04T05:06:07.500000001+00:00" }, calledAt, "done", ["Run a background command", "done", "background command: Queued"], ["运行后台命令", "完成", "后台命令：排队中"]],
    ["a start of a command another start had queued", {}, { status: "queued", startedAt: before }, calledAt, "notRun", ...notRun("Queued", "排队中")],
    ["a start of a running command", {}, { status: "running", startedAt: before }, calledAt, "notRun", ...notRun("Running", "运行中")],
    ["a start of a command being stopped", {}, { status: "stopping", startedAt: before }, calledAt, "notRun", ...notRun("Stopping", "正在停止")],
    ["a start of a completed command", {}, { status: "completed", startedAt: before, finishedAt: before, exitCode: 0 }, calledAt, "notRun", ...notRun("Completed", "已完成")],
    ["a start of a failed command", {}, { status: "failed", startedAt: before, finishedAt: before, exitCode: 3 }, calledAt, "notRun", ...notRun("Failed", "失败")],
    ["the same through its connector", viaConnector, { status: "failed", startedAt: before, finishedAt: before, exitCode: 3 }, calledAt, "notRun", ...notRun("Failed", "失败")],
    ["a start of a command cancelled meanwhile", {}, { status: "cancelled", startedAt: null }, calledAt, "notRun", ...notRun("Cancelled", "已取消")],
    ["a start of a command a restart interrupted", {}, { status: "interrupted", startedAt: before, finishedAt: before }, calledAt, "notRun", ...notRun("Interrupted", "已中断")],
    // The agent's runtime answers a repeated start with what the first one was answered.
    ["a start answered again from an earlier one", viaConnector, { status: "queued", startedAt: "2025-03-04T05:06:07.512+00:00", reusedOperation: true }, calledAt, "notRun", ...notRun("Queued", "排队中")],
    // Replayed after a reload, the call's beginning was not seen: its queued answer is its own.
    ["a queued answer to a call replayed after a reload", {}, { status: "queued", startedAt: before }, undefined, "done", ["Run a background command", "done", "background command: Queued"], ["运行后台命令", "完成", "后台命令：排队中"]],
    ["a stop of a cancelled command", { tool: "background_command_stop" }, { status: "cancelled", startedAt: null }, calledAt, "done", ["Stop a background command", "done", "background command: Cancelled"], ["停止后台命令", "完成", "后台命令：已取消"]],
  ] as const)("%s reads as the call it was", (_, call, record, seenAt, state, en, zh) => {
    const line = [item("item/started", { tool: "background_command_start", arguments: { commandId: "cmd-3" }, ...call }), answered({ id: "cmd-3", finishedAt: null, exitCode: null, ...record })]
      .reduce<ToolLine[]>((lines, event) => applyToolEvent(lines, event, seenAt), [])[0];
    expect(line.state).toBe(state);
    for (const [language, shown] of [["en", en], ["zh-CN", zh]] as const) {
      act(() => root().render(<ToolLines lines={keptLines([line])} language={language} />));
      expect([...container().querySelectorAll("[data-testid=tool-line] summary > span")].map((s) => s.textContent)).toEqual(shown);
    }
    // The time the call began is not kept with the message.
    expect(keptLines([line])[0]).not.toHaveProperty("calledAt");
  });

  // A start its checks turned down left its command as it was: refused, with why, and the
  // command's state as its card reads it.
  it.each([
    ["USER_CONFIRMATION_REQUIRED", "请在右侧后台命令中确认这条命令", "refused"],
    ["COMMAND_PLAN_CHANGED", "命令参数与确认记录不一致，请重新准备", "refused"],
    ["COMMAND_PLAN_CHANGED", "命令执行方式发生变化，请重新准备命令", "refused"],
    ["BACKGROUND_STOPPING", "后台正在退出", "refused"],
    ["WORKSPACE_READ_FAILED", "工作区不存在", "refused"],
    ["WORKSPACE_READ_FAILED", "命令工作目录不存在", "refused"],
    ["COMMAND_WORKSPACE_CHANGED", "工作区位置发生变化，请重新准备命令", "refused"],
    ["ACCOUNT_CHANGED", "账号已切换，请在当前会话重新操作", "refused"],
    ["AUTH_REQUIRED", "请先登录", "refused"],
    ["COMMAND_NOT_FOUND", "此会话中不存在该后台命令", "refused"],
    // Not turned down: the store could not be read or written.
    ["COMMAND_STORAGE_FAILED", "后台命令记录无法读取或保存", "failed"],
  ] as const)("a start answered %s (%s) reads %s", (code, message, state) => {
    const line = [item("item/started", viaConnector), answered({ error: { code, message } }, false)].reduce<ToolLine[]>((lines, event) => applyToolEvent(lines, event, calledAt), [])[0];
    expect(line.state).toBe(state);
    const shown = (language: "en" | "zh-CN", cards: string[]) => {
      act(() => root().render(<ToolLines lines={keptLines([line])} language={language} cards={new Set(cards)} />));
      return [...container().querySelectorAll("[data-testid=tool-line] summary > span")].map((s) => s.textContent);
    };
    const [en, zh] = [shown("en", []), shown("zh-CN", [])];
    expect([en.slice(0, 2), zh.slice(0, 2)]).toEqual(state === "refused" ? [["Run a background command", "refused"], ["运行后台命令", "被拒绝"]] : [["Run a background command", "failed"], ["运行后台命令", "失败"]]);
    expect([en[2], zh[2]].every((text) => text.endsWith(`(${code})`))).toBe(true);
    act(() => publishWorkState({ kind: "command", id: "cmd-3" }, "planned"));
    expect([shown("en", ["command:cmd-3"])[2], shown("zh-CN", ["command:cmd-3"])[2]]).toEqual([`${en[2]} · background command: Awaiting confirmation`, `${zh[2]} · 后台命令：待确认`]);
    act(() => publishWorkState({ kind: "command", id: "cmd-3" }, null));
  });

  it("opens a refused call on the user's text: the words written for the agent stay the agent's", () => {
    const instruction = "This is a verified blocker, not a tool-call limit. If no valid authorized path remains, report it and finish clearly.";
    const answer = {
      error: "SOURCE_CREDENTIAL_REQUIRED",
      message: "Source credential missing; ask the user to add it.",
      next: "Ask the user, then retry once.",
      blocker: { code: "SOURCE_CREDENTIAL_REQUIRED", category: "authentication" },
      executionBlocker: { id: "blocker-1", code: "SOURCE_CREDENTIAL_REQUIRED", reportTool: "runtime_task_report", instruction },
    };
    const line = lineAfter(answered(answer));
    for (const language of ["en", "zh-CN"] as const) {
      act(() => root().render(<ToolLines lines={[line]} language={language} />));
      const details = container().querySelector("[data-testid=tool-line-details]")!.textContent!;
      expect(JSON.parse(details).answer).toEqual({
        error: "SOURCE_CREDENTIAL_REQUIRED",
        blocker: { code: "SOURCE_CREDENTIAL_REQUIRED", category: "authentication" },
        executionBlocker: { id: "blocker-1", code: "SOURCE_CREDENTIAL_REQUIRED", reportTool: "runtime_task_report" },
      });
      expect(container().querySelector(".tool-line-summary")!.textContent).toContain("(SOURCE_CREDENTIAL_REQUIRED)");
    }
    // What the agent got is kept whole.
    expect(line.result).toEqual(answer);
  });

  it.each([
    ["en", ["Query a database", "failed", "The database could not be read; check the address, the database, the table and the account's permissions. (INPUT_READ_FAILED)"]],
    ["zh-CN", ["查询数据库", "失败", "数据库读取失败，请检查地址、数据库、表和账号权限 (INPUT_READ_FAILED)"]],
  ] as const)("in %s, a query whose database cannot be reached reads as failed, with what to check", (language, expected) => {
    const line = { ...lineAfter(answered({ error: "INPUT_READ_FAILED", message: "数据库读取失败，请检查地址、数据库、表和账号权限" })), tool: "sql_query" };
    act(() => root().render(<ToolLines lines={[line]} language={language} />));
    const shown = [...container().querySelectorAll("[data-testid=tool-line] summary > span")].map((s) => s.textContent);
    expect(shown).toEqual(expected);
  });

  it.each([
    [
      "an imagery plan",
      { planId: `tool-83ad06d6${"b".repeat(56)}`, planHash: "h", totalTiles: 64, bounds: [1, 2, 3, 4], outputFormats: ["geotiff", "mbtiles"] },
      "64 tiles · GeoTIFF, MBTiles",
      "64 个瓦片 · GeoTIFF, MBTiles",
    ],
    ["a data download", { taskId: "d-1", status: "pending", outputs: ["gpkg"], request: { spec: { bounds: [1, 2, 3, 4] } } }, "GeoPackage · Waiting for approval", "GeoPackage · 待批准"],
    ["a prepared command", { command: { id: "cmd-1", status: "planned" }, confirmationRequired: true }, "Awaiting confirmation", "待确认"],
    ["a list of jobs", { jobs: [{ jobId: "a" }, { jobId: "b" }, { jobId: "c" }], nextOffset: null }, "3 jobs", "3 个任务"],
    // A count of one in the noun's form for one.
    ["a list of one skill", { skills: [{ id: "s" }], connectors: [{ id: "c" }, { id: "d" }] }, "2 connectors · 1 skill", "2 个连接器 · 1 个技能"],
    ["an answer with one tile", { jobId: "j", totalTiles: 1 }, "1 tile", "1 个瓦片"],
    ["an answer with a thousand tiles", { jobId: "j", totalTiles: 12_345 }, "12,345 tiles", "12,345 个瓦片"],
    ["an answer with ids only", { planId: "tool-1", jobId: "job-1" }, "", ""],
  ])("shows the figures of %s as a user reads them", (_, answer, en, zh) => {
    const line = lineAfter(answered(answer));
    for (const [language, text] of [["en", en], ["zh-CN", zh]] as const) {
      act(() => root().render(<ToolLines lines={[line]} language={language} />));
      expect(container().querySelector(".tool-line-summary")?.textContent ?? "").toBe(text);
    }
  });

  it("shows the questions of an agent's question that ended, not while its card asks them", () => {
    const asked = { questions: [{ id: "f", question: "这块区域要哪种格式？", options: [] }, { id: "z", question: "Which levels?", options: [] }, { id: "x" }] };
    const line = { id: "c-1", tool: "ask_user", state: "running" as const, arguments: asked };
    const questions = () => [...container().querySelectorAll(".tool-line-questions li")].map((li) => li.textContent);
    act(() => root().render(<ToolLines lines={[line]} language="zh-CN" />));
    expect(questions()).toEqual([]);
    act(() => root().render(<ToolLines lines={keptLines([line], { code: "CODEX_RUN_INTERRUPTED", message: "程序已重新启动，本轮已中断" })} language="zh-CN" />));
    expect(questions()).toEqual(["这块区域要哪种格式？", "Which levels?"]);
    expect(container().querySelector(".tool-line-questions")?.getAttribute("aria-label")).toBe("智能体提出的问题");
  });

  it("reads the state of work shown as a card as the card reads it now, even from a line kept with its answer cut", () => {
    // jobs_start answered the job queued; its plan's card has since seen it fail.
    const started = lineAfter(answered({ jobId: "job-9", planId: "tool-9", state: "queued", totalTiles: 4 }));
    const [kept] = keptLines([{ ...started, result: { jobId: "job-9", planId: "tool-9", state: "queued", totalTiles: 4, rows: Array.from({ length: 3000 }, (_, i) => i) } }]);
    expect(typeof kept.result).toBe("string");
    const shown = (lines: ToolLine[], cards: string[], language: "en" | "zh-CN" = "en") => {
      act(() => root().render(<ToolLines lines={lines} language={language} cards={new Set(cards)} />));
      return [...container().querySelectorAll(".tool-line-summary")].map((e) => e.textContent);
    };
    // No card: the answer's own state. A card that has not read its job yet: no state at all.
    expect(shown([started], [])).toEqual(["4 tiles · imagery download: Queued"]);
    expect(shown([started, { ...kept, id: "k" }], ["plan:tool-9"])).toEqual(["4 tiles", "4 tiles · 3,000 rows"]);
    act(() => publishWorkState({ kind: "plan", id: "tool-9" }, "failed"));
    // The call was done; the download it started failed since: the state is the download's.
    expect(shown([started, { ...kept, id: "k" }], ["plan:tool-9"])).toEqual(["4 tiles · imagery download: Failed", "4 tiles · imagery download: Failed · 3,000 rows"]);
    expect(shown([started], ["plan:tool-9"], "zh-CN")).toEqual(["4 个瓦片 · 影像下载：失败"]);
    // A command's line names its command through the connector's own arguments.
    const stopped = { ...lineAfter(answered({ status: "stopping" })), tool: "background_command_stop", connectorId: "builtin-background-commands", arguments: { toolName: "background_command_stop", arguments: { commandId: "cmd-9" } } };
    act(() => publishWorkState({ kind: "command", id: "cmd-9" }, "cancelled"));
    expect(shown([stopped], ["command:cmd-9"])).toEqual(["background command: Cancelled"]);
  });

  it("reads the figures an earlier version kept without naming keys or the lengths of lists", () => {
    const kept: ToolLine = {
      ...lineAfter(answered({})),
      result: "…",
      facts: [
        { key: "planId", value: "tool-83ad06d6b5c5" },
        { key: "totalTiles", value: "64" },
        { key: "bounds", value: "4" },
        { key: "outputFormats", value: "2" },
      ],
    };
    act(() => root().render(<ToolLines lines={[kept]} language="en" />));
    expect(container().querySelector(".tool-line-summary")!.textContent).toBe("64 tiles · 2 formats");
  });

  const restarted = { code: "CODEX_RUN_INTERRUPTED", message: "程序已重新启动，本轮已中断" };
  it.each([
    ["the turn's failure", "jobs_start", { code: "CODEX_STOPPED", message: "已停止" }, "failed", "CODEX_STOPPED"],
    ["no known cause", "jobs_start", undefined, "failed", "TOOL_FAILED"],
    // What the restart cut short was interrupted with its turn; it did not fail.
    ["a restart", "jobs_start", restarted, "interrupted", "CODEX_RUN_INTERRUPTED"],
    ["a restart, for the agent's question", "ask_user", restarted, "interrupted", "CODEX_RUN_INTERRUPTED"],
    ["a restart, for a desktop step", "desktop_file_pick", restarted, "interrupted", "CODEX_RUN_INTERRUPTED"],
    ["the user's stop, for the agent's question", "ask_user", { code: "CODEX_STOPPED", message: "已停止" }, "failed", "CODEX_STOPPED"],
  ] as const)("keeps a call the turn's end left running with %s", (_, tool, error, state, code) => {
    const [kept, done] = keptLines([{ ...lineAfter(item("item/started", {})), tool }, { ...lineAfter(answered({ jobId: "j" })), id: "b" }], error);
    expect(kept).toMatchObject({ state, error: { code } });
    expect(done.state).toBe("done");
  });

  it("keeps a long answer's start and its figures with the message", () => {
    const big = { planId: "tool-2", totalTiles: 9000, rows: Array.from({ length: 3000 }, (_, i) => i) };
    const [kept] = keptLines([lineAfter(answered(big))]);
    expect(typeof kept.result).toBe("string");
    expect(String(kept.result).length).toBe(KEPT_DETAIL_CHARS + 1);
    expect(kept.facts).toEqual([
      { key: "tiles", value: "9000" },
      { key: "rows", value: "3000" },
    ]);
  });
});

describe("the lines of a turn", () => {
  // A conversation whose turn the test drives: `emit` gives it an event as it happens.
  async function liveTurn() {
    const store = memoryStore();
    const cid = crypto.randomUUID();
    let emit: (event: TurnEvent) => void = () => undefined;
    let finish: (value: unknown) => void = () => undefined;
    const call = (async (command: string) => {
      if (command === "desktop_runtime_capabilities") return { conversationReconnect: true };
      if (command === "codex_turn") return new Promise((resolve) => (finish = resolve));
      if (command === "codex_run_reconnect") return { status: "running", pendingCallbacks: [] };
      return null;
    }) as never;
    act(() =>
      root().render(
        <ConversationView language="en" call={call} store={store} conversationId={cid} channel={(m) => ((emit = m), { id: 1 })} runTool={async () => null} />,
      ),
    );
    const textarea = container().querySelector("textarea")!;
    act(() => {
      Object.getOwnPropertyDescriptor(HTMLTextAreaElement.prototype, "value")!.set!.call(textarea, "Start it");
      textarea.dispatchEvent(new Event("input", { bubbles: true }));
    });
    act(() => container().querySelector<HTMLButtonElement>("button[type=submit]")!.click());
    await settle();
    const state = () => [...container().querySelectorAll<HTMLElement>("[data-testid=tool-line]")].map((li) => li.dataset.state);
    return { store, cid, emit: (event: TurnEvent) => act(() => emit(event)), finish: (value: unknown) => finish(value), state };
  }

  it("shows them under the live message and keeps them with the answer when the turn ends", async () => {
    const { store, cid, emit, finish, state } = await liveTurn();
    emit({ ...item("item/started", {}), sequence: 1 });
    expect(container().querySelector("[data-live] [data-testid=tool-line]")).not.toBeNull();
    expect(state()).toEqual(["running"]);
    emit({ ...answered({ error: "APPROVAL_REQUIRED", message: "…", blocker: { category: "permission" } }), sequence: 2 });
    expect(state()).toEqual(["refused"]);
    await act(async () => finish({ text: "The plan waits for your approval." }));
    await settle();
    expect(readChat(store, cid).messages.at(-1)?.tools?.map((l) => [l.tool, l.state, l.error?.code])).toEqual([["jobs_start", "refused", "APPROVAL_REQUIRED"]]);
    const answer = readChat(store, cid).messages.at(-1)!.id;
    expect(container().querySelector(`[data-message-id="${answer}"] [data-testid=tool-line]`)!.getAttribute("data-code")).toBe("APPROVAL_REQUIRED");
  });

  it("reads a command's start by the time its call began as the page saw it", async () => {
    const { emit, state } = await liveTurn();
    const call = { tool: "background_command_start", arguments: { commandId: "cmd-3" } };
    const start = (id: string, sequence: number) => ({ ...item("item/started", { ...call, id }), sequence });
    const queued = (id: string, startedAt: string, sequence: number) => ({
      ...item("item/completed", { ...call, id, status: "completed", success: true, contentItems: [{ type: "inputText", text: JSON.stringify({ id: "cmd-3", status: "queued", startedAt }) }] }),
      sequence,
    });
    // One queued a minute before its call began, by another start; one queued by this call.
    emit(start("cmd-a", 1));
    emit(queued("cmd-a", new Date(Date.now() - 60_000).toISOString(), 2));
    emit(start("cmd-b", 3));
    emit(queued("cmd-b", new Date(Date.now() + 5).toISOString(), 4));
    expect(state()).toEqual(["notRun", "done"]);
  });
});
