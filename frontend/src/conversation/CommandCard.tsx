// A background command the agent prepared, as a card under its message: the command and its
// folder, confirm and run or decline while it is planned, then its state, its exit code and
// stop while it runs. A decline stops the command first, so that its record, the tasks panel
// and the tool line read it cancelled as the card does; an approval given meanwhile in the
// panel wins or loses whole.
import { useCallback, useEffect, useRef, useState } from "react";
import type { PresentedWork } from "../app/conversationRecords";
import { raise } from "../app/pageEvents";
import { useAction } from "../app/useAction";
import { errorText } from "../app/errorText";
import { BACKGROUND_COMMAND_CHANGED_EVENT } from "../agent/toolExecutor";
import { t } from "../i18n";
import { type BackgroundCommand, CANCELLED_NOT_RUN, CommandFacts, commandStatusText, confirmCommand, isCommandActive } from "../tasks/BackgroundCommandsPanel";
import { useCards } from "./cardContext";
import { CardDecision } from "./CardDecision";
import { useDecision } from "./decisions";
import { readAgainOnFailure, useFollowWork, useStartOnce } from "./followWork";
import { publishWorkState } from "./workStates";

export function CommandCard({ work }: { work: PresentedWork & { kind: "command" } }) {
  const { language, call, conversationId } = useCards();
  const [command, setCommand] = useState<BackgroundCommand | null>(null);
  const { busy, failure, run } = useAction(language);
  const { decision, decide, tellAgain, telling } = useDecision(work);

  // The status the card last showed: a read that finds another (a cancel or start the page
  // did not hear of) has the tasks panel read the command too.
  const shown = useRef<string | null>(null);
  const show = useCallback((record: BackgroundCommand) => {
    shown.current = record.status;
    setCommand(record);
  }, []);
  const current = useCallback(async () => {
    const read = await call<BackgroundCommand>("background_command_get", { conversationId, commandId: work.id });
    const moved = shown.current !== null && shown.current !== read.status;
    show(read);
    if (moved) raise(BACKGROUND_COMMAND_CHANGED_EVENT);
    return read;
  }, [call, conversationId, work.id, show]);
  const read = useCallback(async () => void (await current()), [current]);
  useEffect(() => void run(read), [run, read]);
  useEffect(() => publishWorkState({ kind: "command", id: work.id }, command?.status ?? null), [work.id, command?.status]);
  useFollowWork("command", read, !command || decision?.answer === "declined" ? "still" : command.status === "planned" ? "waiting" : isCommandActive(command) ? "moving" : "still");
  const startOnce = useStartOnce();

  const act = (work: () => Promise<BackgroundCommand>) =>
    run(async () => {
      show(await work());
      raise(BACKGROUND_COMMAND_CHANGED_EVENT);
    });
  // The command as it is now while it still waits; null once it was started or ended elsewhere.
  const stillPlanned = async () => {
    const fresh = await current();
    return fresh.status === "planned" ? fresh : null;
  };
  const approve = () =>
    run(() =>
      startOnce(async () => {
        const fresh = await current();
        // One cancelled meanwhile where the card did not see it will not run: the card says so.
        if (fresh.status === "cancelled") throw CANCELLED_NOT_RUN;
        return fresh.status === "planned" ? fresh : null;
      }, async (planned) => {
        // One declined meanwhile is refused; the card then reads it again.
        const started = await readAgainOnFailure(confirmCommand(call, conversationId, planned), current);
        show(started);
        raise(BACKGROUND_COMMAND_CHANGED_EVENT);
        await decide("approved", started.id);
      }),
    );
  // The program stops only a command that still waits, in the step a start also takes: one
  // started meanwhile is refused as no longer waiting, read again and left to its stop.
  const decline = () =>
    run(() =>
      startOnce(stillPlanned, async (planned) => {
        show(await readAgainOnFailure(call<BackgroundCommand>("background_command_stop", { conversationId, commandId: planned.id, expectedStatus: "planned" }), current));
        raise(BACKGROUND_COMMAND_CHANGED_EVENT);
        await decide("declined");
      }),
    );

  const waiting = command?.status === "planned" && !decision;
  const state = decision?.answer === "declined" ? "declined" : waiting && work.approval ? "waiting" : (command?.status ?? "reading");
  return (
    <section className="work-card command-card" data-testid="command-card" data-card-command-id={work.id} data-state={state} aria-label={t(language, "cardCommand")}>
      <h4>
        {t(language, "cardCommand")}
        {command && ` · ${command.title}`}
      </h4>
      {command && <CommandFacts language={language} command={command} folder={command.cwd} />}
      {command && !waiting && <p className="card-note" data-fact="status">{commandStatusText(command.status, language)}</p>}
      {waiting && work.approval && <p className="card-note">{t(language, "cardWaitsForYou")}</p>}
      {command?.error ? <p className="panel-error">{t(language, "commandFailedLead") + errorText(command.error, language)}</p> : null}
      {failure && (
        <p className="panel-error" role="alert">
          {failure}
        </p>
      )}
      <div className="panel-actions">
        {waiting && (
          <>
            <button type="button" className="app-primary" data-testid="command-card-approve" disabled={busy} onClick={() => void approve()}>
              {t(language, "commandConfirmAndRun")}
            </button>
            <button type="button" data-testid="command-card-decline" disabled={busy} onClick={() => void decline()}>
              {t(language, "cardDecline")}
            </button>
          </>
        )}
        {command && (command.status === "queued" || command.status === "running") && (
          <button type="button" disabled={busy} onClick={() => void act(() => call<BackgroundCommand>("background_command_stop", { conversationId, commandId: work.id }))}>
            {t(language, "commandStop")}
          </button>
        )}
      </div>
      <CardDecision decision={decision} declinedText="cardCommandDeclined" onTellAgain={tellAgain} telling={telling} />
    </section>
  );
}
