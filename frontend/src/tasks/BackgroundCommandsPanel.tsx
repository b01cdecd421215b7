// The conversation's background commands: a planned command is shown as prepared (program,
// arguments, folder, time limit) and runs only once the user confirms it here; a running one
// takes input and can be stopped; every command's output can be read.
import { useCallback, useEffect, useRef, useState } from "react";
import { errorText } from "../app/errorText";
import { raise } from "../app/pageEvents";
import { hasHiddenCharacters, VisibleText } from "../app/VisibleText";
import { type Language, type TextKey, hasText, t, tf } from "../i18n";
import type { CommandCall } from "../ipc/bridge";
import { BACKGROUND_COMMAND_CHANGED_EVENT, BACKGROUND_COMMAND_FOCUS_EVENT } from "../agent/toolExecutor";
import { stateCounts, useSectionState } from "./sectionState";

export { BACKGROUND_COMMAND_CHANGED_EVENT, BACKGROUND_COMMAND_FOCUS_EVENT };

export interface BackgroundCommand {
  id: string;
  conversationId: string;
  title: string;
  command: string[];
  workspace: string;
  cwd: string;
  timeoutMs: number | null;
  planHash: string;
  executionMode: string;
  status: string;
  createdAt: string;
  startedAt: string | null;
  finishedAt: string | null;
  exitCode: number | null;
  outputTruncated: boolean;
  error: unknown;
  stdout?: string;
  stderr?: string;
}

interface CommandPage {
  commands: BackgroundCommand[];
  total: number;
  nextOffset: number | null;
}

// The page's failure for an answer that is not a command page.
export const UNREADABLE_PAGE = {
  texts: { "zh-CN": "后台命令列表不可读", en: "The list of background commands cannot be read" },
};

function readPage(answer: unknown): CommandPage {
  const page = answer as CommandPage | null;
  if (!page || !Array.isArray(page.commands) || typeof page.total !== "number") throw UNREADABLE_PAGE;
  return page;
}

export const COMMAND_POLL_MS = 1_500;
const ACTIVE = ["queued", "running", "stopping"];

// One argument as a reader of the command line takes it: quoted when it holds blanks or quotes.
export function commandLine(command: string[]): string {
  return command.map((part) => (part === "" || /[\s"'\\]/.test(part) ? JSON.stringify(part) : part)).join(" ");
}

export function commandStatusText(status: string, language: Language): string {
  const key = `commandStatus_${status}`;
  return hasText(key) ? t(language, key as TextKey) : status;
}

// The record's error ({code, message} as the program stores it) as the user reads it.
function commandErrorText(error: unknown, language: Language): string | null {
  if (error === null || error === undefined) return null;
  return t(language, "commandFailedLead") + errorText(error, language);
}

// What a user confirms of a prepared command: the command line (its hidden characters shown as
// escapes, and said to be there), its folder and time limit, and once it has ended its exit code.
export function CommandFacts({ language, command, folder }: { language: Language; command: BackgroundCommand; folder: string }) {
  return (
    <dl className="approval-facts">
      <dt>{t(language, "commandLine")}</dt>
      <dd data-fact="command">
        <code>
          <VisibleText text={commandLine(command.command)} />
        </code>
        {command.command.some(hasHiddenCharacters) && (
          <p className="command-hidden-characters" data-testid="command-hidden-characters">
            {t(language, "commandHiddenCharacters")}
          </p>
        )}
      </dd>
      <dt>{t(language, "commandCwd")}</dt>
      <dd data-fact="cwd">{folder}</dd>
      <dt>{t(language, "commandTimeout")}</dt>
      <dd data-fact="timeout">{command.timeoutMs === null ? t(language, "commandNoTimeout") : `${command.timeoutMs / 1000} s`}</dd>
      {command.exitCode !== null && (
        <>
          <dt>{t(language, "commandExitCode")}</dt>
          <dd data-fact="exit-code">{command.exitCode}</dd>
        </>
      )}
    </dl>
  );
}

// A confirmation that came after the command was cancelled (on its card, by the agent, in a
// view not read again since): the program answers the cancelled record as it is.
export const CANCELLED_NOT_RUN = {
  texts: {
    "zh-CN": "命令已取消，不会运行；如需运行请重新准备。",
    en: "The command was cancelled and will not run; have it prepared again to run it.",
  },
};

// Runs a prepared command as the user's confirmation of this very command. A start answers a
// command that no longer waits as it is: one cancelled meanwhile did not start.
export async function confirmCommand(call: CommandCall, conversationId: string, command: BackgroundCommand): Promise<BackgroundCommand> {
  const answer = await call<BackgroundCommand>("background_command_start", { conversationId, commandId: command.id, planHash: command.planHash, confirmed: true });
  if (answer.status === "cancelled") throw CANCELLED_NOT_RUN;
  return answer;
}

export const isCommandActive = (command: BackgroundCommand) => ACTIVE.includes(command.status);

interface Props {
  language: Language;
  call: CommandCall;
  conversationId: string;
  // Told the one line the collapsed section shows.
  onState?(state: string | null): void;
}

export function BackgroundCommandsPanel({ language, call, conversationId, onState }: Props) {
  const [commands, setCommands] = useState<BackgroundCommand[]>([]);
  const [total, setTotal] = useState(0);
  const [nextOffset, setNextOffset] = useState<number | null>(null);
  // The list's own failure, and that of the user's last action (kept until the next one), which
  // belongs to the conversation it was met in and, where it names one, to the command acted on.
  const [listFailure, setListFailure] = useState<string | null>(null);
  const [failure, setFailureOf] = useState<{ conversationId: string; commandId: string | null; text: string } | null>(null);
  // Commands whose output is shown, with the output last read.
  const [outputs, setOutputs] = useState<Record<string, BackgroundCommand>>({});
  const [inputs, setInputs] = useState<Record<string, string>>({});
  const [notice, setNotice] = useState<Record<string, string>>({});
  const [focused, setFocused] = useState<string | null>(null);
  const list = useRef<HTMLUListElement>(null);

  const readOutput = useCallback(
    async (commandId: string) => {
      const record = await call<BackgroundCommand>("background_command_get", { conversationId, commandId });
      setOutputs((current) => ({ ...current, [commandId]: record }));
    },
    [call, conversationId],
  );

  // The newest page; older pages already shown stay, with their records refreshed.
  const reload = useCallback(async () => {
    try {
      const page = readPage(await call<unknown>("background_command_list", { conversationId, offset: 0 }));
      setCommands((current) => {
        const fresh = new Set(page.commands.map((c) => c.id));
        // Older commands are kept only while the newest page does not reach the end.
        const older = page.nextOffset === null ? [] : current.filter((c) => !fresh.has(c.id));
        const shown = [...page.commands, ...older];
        setNextOffset(page.nextOffset === null || shown.length >= page.total ? null : shown.length);
        return shown;
      });
      setTotal(page.total);
      setListFailure(null);
    } catch (error) {
      setListFailure(errorText(error, language));
    }
  }, [call, conversationId, language]);

  const more = async () => {
    if (nextOffset === null) return;
    try {
      const page = readPage(await call<unknown>("background_command_list", { conversationId, offset: nextOffset }));
      setCommands((current) => [...current, ...page.commands.filter((c) => !current.some((k) => k.id === c.id))]);
      setNextOffset(page.nextOffset);
    } catch (error) {
      setFailure(errorText(error, language));
    }
  };

  // Commands on pages not read yet are told apart, not counted in a state they may not have.
  const counted = stateCounts(commands, (command) => commandStatusText(command.status, language));
  useSectionState(
    counted && total > commands.length ? `${counted} · ${tf(language, "sectionOlder", { count: total - commands.length })}` : counted,
    onState,
  );

  // What the user met in one conversation is not shown in another.
  const setFailure = (text: string | null, commandId: string | null = null) =>
    setFailureOf(text === null ? null : { conversationId, commandId, text });
  const shownFailure = failure?.conversationId === conversationId ? failure : null;
  const failureOf = (commandId: string | null) => (shownFailure?.commandId === commandId ? shownFailure.text : null);
  useEffect(() => {
    setFailureOf(null);
    setListFailure(null);
    setNotice({});
    setInputs({});
    setFocused(null);
  }, [conversationId]);

  useEffect(() => {
    setCommands([]);
    setOutputs({});
    setNextOffset(null);
    void reload();
  }, [reload]);

  useEffect(() => {
    const onChanged = () => void reload();
    const onFocus = (event: Event) => {
      const commandId = (event as CustomEvent<{ commandId?: unknown }>).detail?.commandId;
      void reload().then(() => {
        if (typeof commandId === "string") setFocused(commandId);
      });
    };
    window.addEventListener(BACKGROUND_COMMAND_CHANGED_EVENT, onChanged);
    window.addEventListener(BACKGROUND_COMMAND_FOCUS_EVENT, onFocus);
    return () => {
      window.removeEventListener(BACKGROUND_COMMAND_CHANGED_EVENT, onChanged);
      window.removeEventListener(BACKGROUND_COMMAND_FOCUS_EVENT, onFocus);
    };
  }, [reload]);

  useEffect(() => {
    if (!focused) return;
    const item = [...(list.current?.querySelectorAll<HTMLElement>("[data-command-id]") ?? [])].find((e) => e.dataset.commandId === focused);
    item?.scrollIntoView?.({ block: "nearest" });
  }, [focused, commands]);

  // While a command moves, the list and the shown outputs of moving commands are read again.
  const moving = commands.some((c) => ACTIVE.includes(c.status));
  const shown = Object.keys(outputs).join(",");
  useEffect(() => {
    if (!moving) return;
    const timer = setInterval(() => {
      void reload();
      for (const id of Object.keys(outputs)) {
        const known = commands.find((c) => c.id === id);
        if (known && ACTIVE.includes(known.status)) void readOutput(id).catch(() => undefined);
      }
    }, COMMAND_POLL_MS);
    return () => clearInterval(timer);
    // The outputs' content does not change which are polled.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [moving, reload, readOutput, shown, commands]);

  const act = (command: BackgroundCommand, name: string, extra: Record<string, unknown> = {}) =>
    apply(command, () => call<BackgroundCommand>(name, { conversationId, commandId: command.id, ...extra }));
  const apply = async (command: BackgroundCommand, work: () => Promise<BackgroundCommand>) => {
    try {
      const answer = await work();
      setCommands((current) => current.map((c) => (c.id === answer.id ? answer : c)));
      setFailure(null);
      // The command's card in the conversation reads it again.
      raise(BACKGROUND_COMMAND_CHANGED_EVENT);
      if (outputs[command.id]) await readOutput(command.id);
    } catch (error) {
      setFailure(errorText(error, language), command.id);
      // A command refused as no longer waiting, or found cancelled, shows the state it has now,
      // here and on its card.
      raise(BACKGROUND_COMMAND_CHANGED_EVENT);
    }
  };

  const write = async (command: BackgroundCommand, closeStdin: boolean) => {
    const input = inputs[command.id] ?? "";
    try {
      await call("background_command_write", {
        conversationId,
        commandId: command.id,
        input: closeStdin && input === "" ? null : input,
        closeStdin,
      });
      setInputs((current) => ({ ...current, [command.id]: "" }));
      setNotice((current) => ({ ...current, [command.id]: t(language, "commandInputSent") }));
      setFailure(null);
    } catch (error) {
      setFailure(errorText(error, language), command.id);
    }
  };

  const toggleOutput = async (command: BackgroundCommand) => {
    if (outputs[command.id]) {
      setOutputs(({ [command.id]: _hidden, ...rest }) => rest);
      return;
    }
    try {
      await readOutput(command.id);
      setFailure(null);
    } catch (error) {
      setFailure(errorText(error, language), command.id);
    }
  };

  if (commands.length === 0 && !failureOf(null) && !listFailure) return null;
  return (
    <section className="panel-section background-commands" aria-label={t(language, "backgroundCommands")}>
      <h3>{t(language, "backgroundCommands")}</h3>
      {[listFailure, failureOf(null)].map(
        (text, i) =>
          text && (
            <p key={i} className="panel-error" role="alert">
              {text}
            </p>
          ),
      )}
      <ul className="job-list" ref={list}>
        {commands.map((command) => {
          const output = outputs[command.id];
          const problem = commandErrorText(command.error, language);
          const said = failureOf(command.id);
          return (
            <li
              key={command.id}
              className="job background-command"
              data-command-id={command.id}
              data-state={command.status}
              aria-current={focused === command.id ? "true" : undefined}
            >
              <div className="job-head">
                <span className="job-state">{command.title}</span>
                <span className="job-id" data-fact="status">
                  {commandStatusText(command.status, language)}
                </span>
              </div>
              <CommandFacts language={language} command={command} folder={command.cwd} />
              {problem && <p className="panel-error">{problem}</p>}
              {said && (
                <p className="panel-error" role="alert">
                  {said}
                </p>
              )}
              <div className="panel-actions">
                {command.status === "planned" && (
                  <button
                    type="button"
                    className="app-primary"
                    onClick={() => void apply(command, () => confirmCommand(call, conversationId, command))}
                  >
                    {t(language, "commandConfirmAndRun")}
                  </button>
                )}
                {command.status === "planned" && (
                  <button type="button" onClick={() => void act(command, "background_command_stop")}>
                    {t(language, "cancel")}
                  </button>
                )}
                {(command.status === "queued" || command.status === "running") && (
                  <button type="button" onClick={() => void act(command, "background_command_stop")}>
                    {t(language, "commandStop")}
                  </button>
                )}
                {/* A command that never started (cancelled while it waited) has no output. */}
                {command.status !== "planned" && command.startedAt !== null && (
                  <button type="button" aria-expanded={output !== undefined} onClick={() => void toggleOutput(command)}>
                    {t(language, output ? "commandHideOutput" : "commandOutput")}
                  </button>
                )}
              </div>
              {command.status === "running" && (
                <form
                  className="plan-form command-input"
                  onSubmit={(event) => {
                    event.preventDefault();
                    void write(command, false);
                  }}
                >
                  <label>
                    {t(language, "commandInput")}
                    <input
                      value={inputs[command.id] ?? ""}
                      onChange={(e) => {
                        const value = e.target.value;
                        setInputs((current) => ({ ...current, [command.id]: value }));
                      }}
                    />
                  </label>
                  <div className="panel-actions">
                    <button type="submit">{t(language, "commandSend")}</button>
                    <button type="button" onClick={() => void write(command, true)}>
                      {t(language, "commandCloseInput")}
                    </button>
                  </div>
                  {notice[command.id] && <small role="status">{notice[command.id]}</small>}
                </form>
              )}
              {output && (
                <div className="command-output">
                  {!output.stdout && !output.stderr && <p className="workspace-empty">{t(language, "commandNoOutput")}</p>}
                  {output.stdout ? (
                    <>
                      <h4>{t(language, "commandStdout")}</h4>
                      <pre data-stream="stdout">{output.stdout}</pre>
                    </>
                  ) : null}
                  {output.stderr ? (
                    <>
                      <h4>{t(language, "commandStderr")}</h4>
                      <pre data-stream="stderr">{output.stderr}</pre>
                    </>
                  ) : null}
                  {output.outputTruncated && <p className="workspace-empty">{t(language, "commandTruncated")}</p>}
                </div>
              )}
            </li>
          );
        })}
      </ul>
      {nextOffset !== null && (
        <button type="button" onClick={() => void more()}>
          {t(language, "commandMore")}
        </button>
      )}
    </section>
  );
}
