// The background-command panel over a stand-in for the background runtime's commands, which
// keeps the program's rules: a start needs the plan hash and the user's confirmation, input
// reaches only a running command, a planned command's stop cancels it, and a start of one that
// no longer waits answers it as it is.
import { act } from "react";
import { describe, expect, it } from "vitest";
import {
  BACKGROUND_COMMAND_CHANGED_EVENT,
  BACKGROUND_COMMAND_FOCUS_EVENT,
  type BackgroundCommand,
  BackgroundCommandsPanel,
  commandLine,
} from "../src/tasks/BackgroundCommandsPanel";
import { buttonIn, settle, typeIn, useContainer, waitFor } from "./render";

const view = useContainer();

function planned(id: string, extra: Partial<BackgroundCommand> = {}): BackgroundCommand {
  return {
    id,
    conversationId: "conv-0001",
    title: `Command ${id}`,
    command: ["python3", "-c", "print('hi there')"],
    workspace: "/w",
    cwd: "/w/scripts",
    timeoutMs: 60_000,
    planHash: `hash-${id}`,
    executionMode: "windowsUser",
    status: "planned",
    createdAt: `2026-12-19T08:00:${id.padStart(2, "0").slice(-2)}Z`,
    startedAt: null,
    finishedAt: null,
    exitCode: null,
    outputTruncated: false,
    error: null,
    ...extra,
  };
}

function fakeRuntime(initial: BackgroundCommand[]) {
  const calls: [string, Record<string, unknown>][] = [];
  const records = new Map(initial.map((c) => [c.id, { ...c }]));
  const output = new Map<string, { stdout: string; stderr: string }>();
  const received: string[] = [];
  const fail = (code: string, message: string) => {
    throw { code, message };
  };
  const find = (args: Record<string, unknown>) => {
    const record = records.get(String(args.commandId));
    if (!record || args.conversationId !== record.conversationId) fail("COMMAND_NOT_FOUND", "此会话中不存在该后台命令");
    return record!;
  };
  const call = async <T,>(command: string, args: Record<string, unknown> = {}): Promise<T> => {
    calls.push([command, args]);
    switch (command) {
      case "background_command_list": {
        // A queued command has started by the next read.
        for (const r of records.values()) if (r.status === "queued") r.status = "running";
        const all = [...records.values()].filter((r) => r.conversationId === args.conversationId).reverse();
        const offset = Number(args.offset ?? 0);
        const page = all.slice(offset, offset + 50).map((r) => ({ ...r }));
        return { commands: page, total: all.length, nextOffset: offset + page.length < all.length ? offset + page.length : null } as T;
      }
      case "background_command_get": {
        const r = find(args);
        const o = output.get(r.id);
        return { ...r, ...(o?.stdout ? { stdout: o.stdout } : {}), ...(o?.stderr ? { stderr: o.stderr } : {}) } as T;
      }
      case "background_command_start": {
        const r = find(args);
        if (args.planHash !== r.planHash) fail("COMMAND_PLAN_CHANGED", "命令参数与确认记录不一致，请重新准备");
        if (r.status !== "planned") return { ...r } as T;
        if (args.confirmed !== true) fail("USER_CONFIRMATION_REQUIRED", "请在右侧后台命令中确认这条命令");
        r.status = "queued";
        r.startedAt = "2026-12-19T08:01:00Z";
        return { ...r } as T;
      }
      case "background_command_stop": {
        const r = find(args);
        if (r.status === "planned") r.status = "cancelled";
        else if (r.status === "running" || r.status === "queued") r.status = "stopping";
        return { ...r } as T;
      }
      case "background_command_write": {
        const r = find(args);
        if (r.status !== "running") fail("COMMAND_NOT_RUNNING", "命令尚未运行或已结束，请刷新状态");
        if (typeof args.input === "string") {
          received.push(args.input);
          output.set(r.id, { stdout: `got ${args.input}\n`, stderr: "" });
        }
        if (args.closeStdin === true) {
          r.status = "completed";
          r.exitCode = 0;
          r.finishedAt = "2026-12-19T08:02:00Z";
        }
        return { accepted: true, commandId: r.id, stdinClosed: args.closeStdin } as T;
      }
      default:
        throw new Error(command);
    }
  };
  return { call, calls, records, received };
}

const row = (id: string) => view.container().querySelector<HTMLElement>(`[data-command-id="${id}"]`);
const fact = (id: string, name: string) => row(id)!.querySelector(`[data-fact="${name}"]`)!.textContent;
const click = (id: string, text: string) => act(async () => buttonIn(row(id)!, text).click());

describe("background commands", () => {
  it("shows a prepared command as planned, runs it only once confirmed, takes input and shows its output", { timeout: 30_000 }, async () => {
    const runtime = fakeRuntime([planned("1")]);
    await act(async () => view.root().render(<BackgroundCommandsPanel language="en" call={runtime.call} conversationId="conv-0001" />));
    await waitFor(() => row("1") !== null);
    expect(fact("1", "status")).toBe("Awaiting confirmation");
    expect(fact("1", "command")).toBe(`python3 -c "print('hi there')"`);
    expect(fact("1", "cwd")).toBe("/w/scripts");
    expect(fact("1", "timeout")).toBe("60 s");
    // Nothing but the confirmation starts it, with the plan the user sees.
    expect(runtime.calls.map(([name]) => name)).toEqual(["background_command_list"]);

    await click("1", "Confirm and run");
    expect(runtime.calls).toContainEqual([
      "background_command_start",
      { conversationId: "conv-0001", commandId: "1", planHash: "hash-1", confirmed: true },
    ]);
    await waitFor(() => row("1")!.dataset.state === "running");

    await act(async () => typeIn(row("1")!, "Input for the command", "abc"));
    await click("1", "Send");
    expect(runtime.received).toEqual(["abc"]);
    expect(row("1")!.querySelector('[role="status"]')!.textContent).toBe("The input was delivered");
    await click("1", "Output");
    await waitFor(() => row("1")!.querySelector('[data-stream="stdout"]') !== null);
    expect(row("1")!.querySelector('[data-stream="stdout"]')!.textContent).toBe("got abc\n");

    await click("1", "Close input");
    expect(runtime.calls.at(-1)).toEqual([
      "background_command_write",
      { conversationId: "conv-0001", commandId: "1", input: null, closeStdin: true },
    ]);
    await waitFor(() => row("1")!.dataset.state === "completed");
    expect(fact("1", "exit-code")).toBe("0");
    expect(buttonIn(row("1")!, "Hide output")).toBeTruthy();
  });

  it("cancels a planned command, stops a running one, and shows a refusal with the program's code", { timeout: 30_000 }, async () => {
    const runtime = fakeRuntime([planned("1"), planned("2", { status: "running", startedAt: "2026-12-19T08:01:00Z" })]);
    await act(async () => view.root().render(<BackgroundCommandsPanel language="zh-CN" call={runtime.call} conversationId="conv-0001" />));
    await waitFor(() => row("1") !== null && row("2") !== null);
    await click("1", "取消");
    expect(row("1")!.dataset.state).toBe("cancelled");
    // It never ran: there is no output to offer.
    expect(row("1")!.querySelector("button")).toBeNull();
    await click("2", "停止");
    expect(row("2")!.dataset.state).toBe("stopping");
    expect(fact("2", "status")).toBe("正在停止");

    // The record changed since it was shown: the program's refusal is told, the record stays.
    runtime.records.get("1")!.status = "planned";
    runtime.records.get("1")!.planHash = "hash-new";
    await act(async () => {
      window.dispatchEvent(new Event(BACKGROUND_COMMAND_CHANGED_EVENT));
    });
    await waitFor(() => row("1")!.dataset.state === "planned");
    runtime.records.get("1")!.planHash = "hash-newer";
    await click("1", "确认并运行");
    expect(view.container().querySelector('[role="alert"]')!.textContent).toMatch(/COMMAND_PLAN_CHANGED/);
    expect(row("1")!.dataset.state).toBe("planned");
  });

  // Cancelled elsewhere (on its card, by the agent) while the panel still showed it waiting: the
  // program answers the record unchanged, and the panel reads its status instead of taking it
  // for a start. One started and ended elsewhere is shown as it is, with nothing to say.
  it.each([
    ["en", "cancelled", "Cancelled", "The command was cancelled and will not run; have it prepared again to run it."],
    ["zh-CN", "cancelled", "已取消", "命令已取消，不会运行；如需运行请重新准备。"],
    ["en", "completed", "Completed", null],
  ] as const)("%s: a confirmation answered with a %s record says what became of the command", { timeout: 30_000 }, async (language, status, shown, said) => {
    const runtime = fakeRuntime([planned("1"), planned("2")]);
    await act(async () => view.root().render(<BackgroundCommandsPanel language={language} call={runtime.call} conversationId="conv-0001" />));
    await waitFor(() => row("1") !== null);
    runtime.records.get("1")!.status = status;
    await click("1", language === "en" ? "Confirm and run" : "确认并运行");
    await settle();
    expect(runtime.calls.filter(([name]) => name === "background_command_start")).toHaveLength(1);
    expect(row("1")!.dataset.state).toBe(status);
    expect(fact("1", "status")).toBe(shown);
    // Said at the command it was pressed on.
    expect(row("1")!.querySelector('[role="alert"]')?.textContent ?? null).toBe(said);
    expect(view.container().querySelectorAll('[role="alert"]')).toHaveLength(said === null ? 0 : 1);
  });

  // The panel stays while the user opens another conversation: what it said of one
  // conversation's command, even an answer that comes after the switch, is not shown there.
  it.each([
    ["answered before the switch", false],
    ["answered after it", true],
  ])("a failure stays with its conversation: %s", { timeout: 30_000 }, async (_, late) => {
    const runtime = fakeRuntime([planned("1"), planned("9", { conversationId: "conv-0002" })]);
    let answer: (() => void) | null = null;
    const call = async <T,>(command: string, args: Record<string, unknown> = {}): Promise<T> => {
      if (late && command === "background_command_start") await new Promise<void>((resolve) => (answer = resolve));
      return runtime.call<T>(command, args);
    };
    const panel = (conversationId: string) => act(async () => view.root().render(<BackgroundCommandsPanel language="zh-CN" call={call} conversationId={conversationId} />));
    const alerts = () => [...view.container().querySelectorAll('[role="alert"]')].map((e) => e.textContent);
    await panel("conv-0001");
    await waitFor(() => row("1") !== null);
    runtime.records.get("1")!.status = "cancelled";
    await click("1", "确认并运行");
    if (!late) {
      await waitFor(() => alerts().length > 0);
      expect(alerts()).toEqual(["命令已取消，不会运行；如需运行请重新准备。"]);
    }
    await panel("conv-0002");
    await waitFor(() => row("9") !== null);
    await act(async () => answer?.());
    await settle();
    expect(alerts()).toEqual([]);
    // A new conversation without commands shows no section at all.
    await panel("conv-0003");
    await settle();
    expect(view.container().querySelector("section")).toBeNull();
    // Nor does the conversation it was met in show it again once opened anew.
    await panel("conv-0001");
    await waitFor(() => row("1")?.dataset.state === "cancelled");
    expect(alerts()).toEqual([]);
  });

  it("shows a failed command's error and pages back through older commands", { timeout: 30_000 }, async () => {
    const many = Array.from({ length: 55 }, (_, i) => planned(String(i + 1), { status: "completed", exitCode: 0 }));
    many[54] = planned("55", { status: "failed", exitCode: 2, error: { code: "COMMAND_INTERRUPTED", message: "后台已退出，命令中断。请核对已有文件后重新运行。" } });
    const runtime = fakeRuntime(many);
    await act(async () => view.root().render(<BackgroundCommandsPanel language="en" call={runtime.call} conversationId="conv-0001" />));
    await waitFor(() => row("55") !== null);
    expect(view.container().querySelectorAll("[data-command-id]")).toHaveLength(50);
    expect(row("55")!.querySelector(".panel-error")!.textContent).toMatch(/^The command did not succeed: .*COMMAND_INTERRUPTED/);
    await act(async () => buttonIn(view.container(), "Older commands").click());
    await settle();
    expect(view.container().querySelectorAll("[data-command-id]")).toHaveLength(55);
    expect(runtime.calls.at(-1)).toEqual(["background_command_list", { conversationId: "conv-0001", offset: 50 }]);
    expect([...view.container().querySelectorAll("button")].some((b) => b.textContent === "Older commands")).toBe(false);
  });

  it("reads the list again when the agent prepares a command and marks the one asked for", async () => {
    const runtime = fakeRuntime([]);
    await act(async () => view.root().render(<BackgroundCommandsPanel language="en" call={runtime.call} conversationId="conv-0001" />));
    await settle();
    expect(view.container().querySelector("section")).toBeNull();
    runtime.records.set("7", planned("7"));
    await act(async () => {
      window.dispatchEvent(new CustomEvent(BACKGROUND_COMMAND_FOCUS_EVENT, { detail: { commandId: "7" } }));
    });
    await waitFor(() => row("7")?.getAttribute("aria-current") === "true");
  });

  it.each([
    [["node", "run.js"], "node run.js"],
    [["C:\\Program Files\\x.exe", ""], '"C:\\\\Program Files\\\\x.exe" ""'],
    [["echo", "a b", "it's"], `echo "a b" "it's"`],
  ])("writes %j as %s", (command, text) => {
    expect(commandLine(command)).toBe(text);
  });
});
