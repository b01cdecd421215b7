// The desktop's own steps that the agent asks for in a window turn (registering a source,
// adding a connector, a skill or a 3D connection, showing data on the map): each waits as a
// card in its conversation until the user completes it in the window's dialog, which answers
// the tool with what was made (ids and states, never a secret), or cancels it, which answers
// the tool with the user's refusal.
import { useEffect, useState } from "react";
import type { DesktopTool } from "../agent/toolDeclarations";
import { DESKTOP_TOOLS, type DesktopStep as StepHook } from "../agent/toolExecutor";
import type { TurnEvent } from "../agent/turnStream";
import type { CommandCall } from "../ipc/bridge";

export { DESKTOP_TOOLS };
export type { DesktopTool };

export const isDesktopTool = (tool: string): tool is DesktopTool => (DESKTOP_TOOLS as readonly string[]).includes(tool);

// The user's refusal, as the tool answers it.
export const STEP_CANCELLED = { code: "USER_INPUT_CANCELLED", message: "用户在桌面中取消了此步骤，没有做任何更改" } as const;

// What a step's dialog saved before the user cancelled it: that stays, and the refusal says so.
export interface StepMade {
  kind: "connector" | "skill";
  id: string;
  name: string;
  enabled: boolean;
}

// The refusal's text: nothing changed, or what the step saved and its state now.
export function stepCancelledMessage(made?: StepMade): string {
  if (!made) return STEP_CANCELLED.message;
  const noun = made.kind === "skill" ? "技能" : "连接器";
  return `用户在桌面中取消了此步骤；此步骤已保存的${noun}“${made.name}”（${made.id}）仍保留，${made.enabled ? "已启用" : "未启用"}`;
}

export class StepRefusal extends Error {
  readonly code: string = STEP_CANCELLED.code;
  constructor(made?: StepMade) {
    super(stepCancelledMessage(made));
    this.name = "StepRefusal";
  }
}

export interface DesktopStep {
  // The tool call it answers.
  id: string;
  conversationId: string;
  tool: DesktopTool;
  args: Record<string, unknown>;
}

interface Waiting extends DesktopStep {
  // What the step's dialog has saved so far.
  made?: StepMade;
  answer: Promise<unknown>;
  resolve(value: unknown): void;
  reject(error: Error): void;
}

const waiting = new Map<string, Waiting>();
const watchers = new Set<() => void>();
const changed = () => watchers.forEach((watch) => watch());

// Opens the step of one tool call; the same call delivered again waits on the same step.
export function openDesktopStep(step: DesktopStep): Promise<unknown> {
  const known = waiting.get(step.id);
  if (known) return known.answer;
  let resolve!: (value: unknown) => void;
  let reject!: (error: Error) => void;
  const answer = new Promise<unknown>((yes, no) => {
    resolve = yes;
    reject = no;
  });
  waiting.set(step.id, { ...step, answer, resolve, reject });
  changed();
  return answer;
}

function settle(id: string, end: (entry: Waiting) => void): void {
  const entry = waiting.get(id);
  if (!entry) return;
  waiting.delete(id);
  end(entry);
  changed();
}

export const completeDesktopStep = (id: string, answer: unknown) => settle(id, (entry) => entry.resolve(answer));
export const cancelDesktopStep = (id: string) => settle(id, (entry) => entry.reject(new StepRefusal(entry.made)));
// Kept with the step, so that a cancel from its card, after its dialog was closed, tells it too.
export function noteDesktopStepMade(id: string, made: StepMade): void {
  const entry = waiting.get(id);
  if (entry) entry.made = made;
}

export function desktopSteps(conversationId: string): DesktopStep[] {
  return [...waiting.values()].filter((step) => step.conversationId === conversationId).map(({ id, tool, args }) => ({ id, conversationId, tool, args }));
}

export function useDesktopSteps(conversationId: string): DesktopStep[] {
  const [steps, setSteps] = useState(() => desktopSteps(conversationId));
  useEffect(() => {
    const watch = () => setSteps(desktopSteps(conversationId));
    watch();
    watchers.add(watch);
    return () => void watchers.delete(watch);
  }, [conversationId]);
  return steps;
}

// The executor's hook for the desktop's tools of a window turn in `conversationId`. With `call`,
// the run is told that this page holds the step for the user ("userInputState"): the step's
// deadline does not run while a page holds it, and runs again once no page does.
export function desktopStepHook(conversationId: string, call?: CommandCall): StepHook {
  return (event: TurnEvent, tool: string, args: Record<string, unknown>): Promise<unknown> => {
    if (!isDesktopTool(tool)) return Promise.reject(new Error(`${tool} is not a desktop step`));
    const id = `${conversationId}:${String(event.runId ?? "")}:${String(event.callId ?? event.requestId ?? crypto.randomUUID())}`;
    const answer = openDesktopStep({ id, conversationId, tool, args });
    if (call && typeof event.runId === "string" && typeof event.requestId === "string")
      // A run that has ended, or a link that broke, leaves the deadline to the run.
      call("codex_command", { runId: event.runId, command: { type: "userInputState", requestId: event.requestId, waiting: true } }).catch(() => undefined);
    return answer;
  };
}
