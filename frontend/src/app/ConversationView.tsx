// The conversation column: its model, messages, the composer, stop, and the questions a turn
// puts to the user. A turn left running by an earlier page load resumes after its last stored
// number.
import { type KeyboardEvent, type SetStateAction, useEffect, useId, useLayoutEffect, useMemo, useRef, useState } from "react";
import { SPENDING_CHANGED_EVENT } from "../agent/toolExecutor";
import { isAskUser, isShownRequest, TurnStream, type TurnError, type TurnEvent } from "../agent/turnStream";
import { answerText, applyTurnEvent, EMPTY_TURN_VIEW, stageText, type TurnView } from "../agent/turnView";
import { t, type Language, type TextKey } from "../i18n";
import type { CommandCall } from "../ipc/bridge";
import type { LocalStateStore } from "../state/localStateStore";
import { attachmentIds, ComposerAttachments, type DraftAttachment } from "./ComposerAttachments";
import { changeComposer, type OpeningConversation, readComposer, useComposerHeld, type ComposerDraft } from "./composerDraft";
import { errorText } from "./errorText";
import { ModelPicker } from "./ModelPicker";
import { ConversationWork, usePresentation } from "./ConversationWork";
import { type CardContext, type CardMap, Cards } from "../conversation/cardContext";
import { DesktopStepCard } from "../conversation/DesktopStepCard";
import { useDesktopSteps } from "../conversation/desktopSteps";
import { PermissionMode } from "../conversation/PermissionMode";
import { OutputCrsSetting } from "../conversation/OutputCrsSetting";
import { applyToolEvent, keptLines, type ToolLine } from "../conversation/toolLines";
import { ToolLines } from "../conversation/ToolLines";
import { useOpensAtLatest } from "./openAtLatest";
import { type CardKind, workKey } from "../conversation/workStates";
import { useWorkspace } from "../tasks/useWorkspacePermission";
import { PAYMENT_OPEN_EVENT } from "../views/AccountPages";
import { raise } from "./pageEvents";
import { QueuedMessages, useQueue } from "./QueuedMessages";
import { ModelText } from "./ModelText";
import { TextBlocks } from "./TextBlocks";
import { TURN_LIMIT, TurnLimitNotice, turnLimitOf } from "./TurnLimitNotice";
import { hasHiddenCharacters, VisibleText } from "./VisibleText";
import { askUserQuestions, askUserResult, ElicitationForm, UserInputForm } from "./TurnRequestForms";
import { useConversationChecks } from "./conversationChecks";
import {
  presentWork,
  chatHistory,
  readChat,
  workOfRefusal,
  readPendingGeneration,
  readQueue,
  refusalOf,
  refuseQueued,
  setPendingGeneration,
  takeNextTurn,
  waitsForNextTurn,
  workOfTool,
  writeChat,
  writeQueue,
  type ChatMessage,
  type QueuedMessage,
  type Refusal,
} from "./conversationRecords";

export { SPENDING_CHANGED_EVENT as SPENDING_EVENT };

// How often a resumed turn's column is drawn while its replay catches up.
export const CATCH_UP_DRAW_MS = 250;

const GENERATION_RUNNING = new Set(["pending", "queued", "running", "streaming"]);

// What a turn shows, wherever its column is: a turn keeps running while another conversation
// is open, and the column shown again for it takes the turn over rather than starting a second
// stream (which would claim the turn's callbacks again).
// A turn as the column shows it: its text and stage, and its tool calls.
type ShownTurn = TurnView & { tools: ToolLine[] };
const EMPTY_TURN: ShownTurn = { ...EMPTY_TURN_VIEW, tools: [] };

interface Sink {
  setTurn(view: ShownTurn | null): void;
  setRequests(requests: TurnEvent[]): void;
  setMessages(messages: ChatMessage[]): void;
  setAttachments(change: (list: DraftAttachment[]) => DraftAttachment[]): void;
  setDraft(change: (draft: string) => string): void;
  setRefusal(error: TurnError | null): void;
  // The turn `runId` has ended: the column that shows it no longer runs it.
  turnEnded(runId: string): void;
}

interface LiveTurn {
  stream: TurnStream;
  runId: string;
  view: ShownTurn;
  requests: TurnEvent[];
  sink: Sink;
}

const liveTurns = new Map<string, LiveTurn>();

// The program's capabilities do not change while it runs: asked once for each `call`, on the
// column's first showing, so that a turn opened later starts without waiting for them.
const capabilitiesAsked = new WeakMap<CommandCall, Promise<Record<string, unknown>>>();
function runtimeCapabilities(call: CommandCall): Promise<Record<string, unknown>> {
  let asked = capabilitiesAsked.get(call);
  if (!asked) {
    asked = call<Record<string, unknown>>("desktop_runtime_capabilities").catch(() => {
      capabilitiesAsked.delete(call); // asked again next time
      return {} as Record<string, unknown>;
    });
    capabilitiesAsked.set(call, asked);
  }
  return asked;
}

// A turn refused before the agent ran sent none of its attachments: they go back to the
// composer, to be sent again (with another model, for images the model cannot read).
const restored = (sent: DraftAttachment[]) => (list: DraftAttachment[]) => [...sent.filter((a) => !list.some((b) => b.id === a.id)), ...list];
const UNSENT_CODES = new Set([TURN_LIMIT, "CHANNEL_IMAGE_UNSUPPORTED", "IMAGE_LIMIT", "IMAGE_NOT_FOUND", "IMAGE_INVALID", "ATTACHMENT_LIMIT", "ATTACHMENT_NOT_FOUND", "ATTACHMENT_INVALID"]);


const APPROVAL_METHODS = new Set([
  "item/commandExecution/requestApproval",
  "item/fileChange/requestApproval",
  "item/permissions/requestApproval",
]);
// The program's own review before a model request: go on (a reached budget only with credits
// added) or stop.
const REVIEW_METHOD = "tellan/executionReview";
const USER_INPUT_METHOD = "item/tool/requestUserInput";
const ELICITATION_METHOD = "mcpServer/elicitation/request";
const REVIEW_TEXTS: Record<string, TextKey> = { budget: "reviewBudget", unknownCost: "reviewUnknownCost", repeat: "reviewRepeat" };
const MAX_ADDED_CREDITS = 100_000_000;

function addedCredits(text: string | undefined): number | undefined {
  const n = Number(text);
  return text && Number.isInteger(n) && n >= 1 && n <= MAX_ADDED_CREDITS ? n : undefined;
}

interface Props {
  language: Language;
  call: CommandCall;
  store: Pick<LocalStateStore, "getItem" | "setItem" | "removeItem">;
  conversationId: string;
  // A shell channel whose messages go to `onMessage`.
  channel(onMessage: (event: TurnEvent) => void): unknown;
  runTool(event: TurnEvent): Promise<unknown>;
  // The map the cards show their areas and results on.
  map?: CardMap;
  // Opens another conversation (one a refusal names).
  onOpenConversation?(conversationId: string): void;
  // Done before a message the user sends goes to the agent (the area shown saved as a range).
  beforeSend?(): Promise<void>;
  // The conversation the window is opening, when another one is.
  opening?: OpeningConversation;
}

// What is asked, in the request's own terms; the model's justification is kept apart, so the
// view never presents it as the program's words.
const REQUEST_TITLES: Record<string, TextKey> = {
  "item/commandExecution/requestApproval": "requestCommand",
  "item/fileChange/requestApproval": "requestFileChange",
  "item/permissions/requestApproval": "requestPermissions",
  "item/tool/requestUserInput": "requestUserInput",
  "mcpServer/elicitation/request": "requestElicitation",
};

function requestSummary(event: TurnEvent, language: Language): string {
  const params = (event.params ?? {}) as { command?: unknown; message?: unknown };
  const parts = [params.command, params.message].filter((p) => typeof p === "string" || Array.isArray(p));
  const title = REQUEST_TITLES[String(event.method)];
  const asked = parts.map((p) => (Array.isArray(p) ? p.join(" ") : String(p))).join(" — ");
  if (title) return asked ? `${t(language, title)} ${asked}` : t(language, title);
  return asked || String(event.method);
}

function modelReason(event: TurnEvent): string | null {
  const reason = (event.params as { reason?: unknown } | undefined)?.reason;
  return typeof reason === "string" && reason.trim() !== "" ? reason : null;
}

// The tool a call names, inside an mcp_call as well.
function toolNameOf(event: TurnEvent): string {
  const args = event.arguments as { toolName?: unknown } | undefined;
  return event.tool === "mcp_call" && typeof args?.toolName === "string" ? args.toolName : String(event.tool ?? "");
}

// The code of a refusal the executor threw.
const codeOf = (error: unknown) => (typeof (error as { code?: unknown })?.code === "string" ? String((error as { code: string }).code) : "");

// Ctrl+Enter (Command+Enter on a Mac) sends, as where long text is written (mail, comments);
// Enter alone adds a line, so a request typed over several lines is not sent half-done. A key
// that ends an input method's composition belongs to the method, never to a send.
function sendsOnKey(e: KeyboardEvent<HTMLTextAreaElement>): boolean {
  return e.key === "Enter" && (e.ctrlKey || e.metaKey) && !e.nativeEvent.isComposing && e.keyCode !== 229;
}

interface ComposerFormProps {
  language: Language;
  conversationId: string;
  opening?: OpeningConversation;
  hintId: string;
  draft: string;
  onDraft(text: string): void;
  onSend(): void;
  sendable: boolean;
  // Given while a turn runs.
  onStop?(): void;
}

// The composer's text and its buttons, held while the window opens another conversation: drawn
// apart from the column, only they are drawn again when the opening starts.
function ComposerForm({ language, conversationId, opening, hintId, draft, onDraft, onSend, sendable, onStop }: ComposerFormProps) {
  const held = useComposerHeld(conversationId, opening);
  return (
    <form
      className="conversation-composer"
      onSubmit={(e) => {
        e.preventDefault();
        onSend();
      }}
    >
      <textarea
        value={draft}
        disabled={held}
        placeholder={t(language, "askPlaceholder")}
        aria-label={t(language, "askPlaceholder")}
        aria-describedby={hintId}
        onChange={(e) => onDraft(e.target.value)}
        onKeyDown={(e) => {
          if (!sendsOnKey(e)) return;
          e.preventDefault();
          onSend();
        }}
      />
      <button type="submit" aria-keyshortcuts="Control+Enter" disabled={held || !sendable}>
        {t(language, "sendMessage")}
      </button>
      {onStop && (
        <button type="button" onClick={onStop}>
          {t(language, "stopTurn")}
        </button>
      )}
    </form>
  );
}

export function ConversationView({ language, call, store, conversationId, channel, runTool, map, onOpenConversation, beforeSend, opening }: Props) {
  const hintId = useId();
  const [messages, setMessages] = useState<ChatMessage[]>(() => readChat(store, conversationId).messages);
  // The composer as the conversation keeps it: changed there first, so that what a turn ending
  // after the column was left gives back (a refused message) stays with the conversation.
  const [composer, setComposer] = useState(() => readComposer(store, conversationId));
  const changeDraft = (change: (draft: ComposerDraft) => ComposerDraft) => setComposer(changeComposer(store, conversationId, change));
  const draft = composer.text;
  const attachments = composer.attachments;
  const setDraft = (change: SetStateAction<string>) =>
    changeDraft((d) => ({ ...d, text: typeof change === "function" ? change(d.text) : change }));
  const setAttachments = (change: SetStateAction<DraftAttachment[]>) =>
    changeDraft((d) => ({ ...d, attachments: typeof change === "function" ? change(d.attachments) : change }));
  const [turn, setTurn] = useState<ShownTurn | null>(null);
  const [requests, setRequests] = useState<TurnEvent[]>([]);
  const [attaching, setAttaching] = useState(false);
  // A message the program refused to send (the bound of turns running at once): it stays in the
  // composer, and the refusal is shown until the next send.
  const [refusal, setRefusal] = useState<TurnError | null>(null);
  const [credits, setCredits] = useState<Record<string, string>>({});
  const runIdRef = useRef<string | null>(null);
  // Read once: the messages a turn adds later do not make the conversation an earlier one.
  const [existingConversation] = useState(() => messages.length > 0);
  const [ownRun] = useState(() => liveTurns.has(conversationId) || readChat(store, conversationId).run !== undefined);
  const checks = useConversationChecks(call, store, conversationId, language, ownRun);

  const turnEnded = (runId: string) => {
    if (runIdRef.current === runId) {
      stream.current = null;
      runIdRef.current = null;
    }
    sendWaiting();
  };
  const ownSink: Sink = { setTurn, setRequests, setMessages, setAttachments, setDraft, setRefusal, turnEnded };
  const sinkOf = () => liveTurns.get(conversationId)?.sink ?? ownSink;

  // The queue's readers follow the record.
  const updateQueue = (change: (queue: QueuedMessage[]) => QueuedMessage[]) =>
    writeQueue(store, conversationId, change(readQueue(store, conversationId)));

  const appendMessage = (message: ChatMessage) => {
    const chat = readChat(store, conversationId);
    if (chat.messages.some((m) => m.id === message.id)) return;
    const next = { ...chat, messages: [...chat.messages, message] };
    writeChat(store, conversationId, next);
    sinkOf().setMessages(next.messages);
  };
  const stream = useRef<TurnStream | null>(null);

  // A new turn (`turnArgs`), or one resumed: its stored events are replayed from the first, the
  // ones up to `shownThrough` only into the view. `typed`: the composer's text the turn sends.
  const begin = (runId: string, turnArgs?: Record<string, unknown>, shownThrough = 0, sent: DraftAttachment[] = [], typed?: string) => {
    let view: ShownTurn = EMPTY_TURN;
    let entry: LiveTurn | undefined;
    // A resumed turn's replay goes into the view as it comes but is drawn only every
    // CATCH_UP_DRAW_MS until the turn has caught up: drawing a changed column costs far more
    // than the events that changed it.
    let catchingUp = !turnArgs;
    let drawTimer: ReturnType<typeof setTimeout> | undefined;
    const draw = () => {
      if (drawTimer !== undefined) clearTimeout(drawTimer);
      drawTimer = undefined;
      (entry?.sink ?? ownSink).setTurn(view);
    };
    const show = (next: ShownTurn, now = !catchingUp) => {
      view = next;
      if (entry) entry.view = next;
      if (now) draw();
      else drawTimer ??= setTimeout(draw, CATCH_UP_DRAW_MS);
    };
    show(view, true);
    // After a reload the model generation the run waited for is asked for again: while it runs
    // the column shows the wait; one that has ended is forgotten.
    const pending = turnArgs ? undefined : readPendingGeneration(store, conversationId);
    if (pending) {
      show({ ...view, waitingForModel: true }, true);
      call<{ state?: unknown; status?: unknown }>("agent_generation_get", { generationId: pending.generationId }).then(
        (generation) => {
          if (!GENERATION_RUNNING.has(String(generation?.state ?? generation?.status ?? ""))) {
            if (readPendingGeneration(store, conversationId)?.generationId === pending.generationId)
              setPendingGeneration(store, undefined, conversationId);
            if (!entry?.stream.done) show({ ...view, waitingForModel: false }, true);
          }
        },
        () => undefined,
      );
    }
    void runtimeCapabilities(call).then((caps) => {
      let current: TurnStream;
      // The number last stored: a replay's events, each up to it, read no record.
      let saved: number | undefined;
      const save = () => {
        const lastSequence = Math.max(current.lastSequence, shownThrough);
        if (lastSequence === saved) return;
        saved = lastSequence;
        const chat = readChat(store, conversationId);
        if (chat.run?.runId === runId && chat.run.lastSequence !== lastSequence)
          writeChat(store, conversationId, { ...chat, run: { runId, lastSequence } });
      };
      current = new TurnStream({
        call,
        runId,
        conversationId,
        shownThrough,
        reconnect: caps.conversationReconnect === true,
        execution: caps.conversationExecution === true,
        channel: () => channel((event) => current.receive(event)),
        handlers: {
          onEvent: (event, replayed) => {
            show({ ...applyTurnEvent(view, event), tools: applyToolEvent(view.tools, event, replayed ? undefined : Date.now()) });
            if (replayed) return;
            if (event.type === "model" && typeof event.generationId === "string")
              setPendingGeneration(
                store,
                {
                  engine: "codex",
                  conversationId,
                  generationId: event.generationId,
                  userId: String(event.userId ?? ""),
                  messages: Array.isArray(event.messages) ? event.messages : [],
                },
                conversationId,
              );
            if (event.type === "generationResult") setPendingGeneration(store, undefined, conversationId);
            if (event.type === "steered") {
              const id = String(event.clientRequestId ?? event.requestId ?? "");
              const queued = readQueue(store, conversationId).find((m) => m.clientRequestId === id);
              const text = typeof event.text === "string" ? event.text : queued?.text;
              // The agent's text of a message shown otherwise (a card's decision).
              const given = typeof event.input === "string" && event.input !== text ? { modelText: event.input } : {};
              const images = Array.isArray(event.imageIds) ? event.imageIds.filter((i): i is string => typeof i === "string").map((i) => ({ id: i })) : [];
              if (text !== undefined) appendMessage({ id: `${id}:q`, role: "user", text, ...given, ...(images.length ? { images } : {}) });
              updateQueue((list) => list.filter((m) => m.clientRequestId !== id));
            }
            if (event.type === "commandError") {
              const id = String(event.clientRequestId ?? event.requestId ?? "");
              updateQueue((list) => refuseQueued(list, id, refusalOf(event)));
            }
            if (event.type === "spending") window.dispatchEvent(new CustomEvent(SPENDING_CHANGED_EVENT, { detail: event }));
            if (typeof event.sequence === "number") save();
          },
          onRequest: (event) => {
            if (!entry) return;
            entry.requests = [...entry.requests, event];
            entry.sink.setRequests(entry.requests);
          },
          runTool: async (event) => {
            const tool = toolNameOf(event);
            let value: unknown;
            try {
              value = await runTool(event);
            } catch (error) {
              // A plan, task or command the workspace holds for the user becomes its card.
              const args = event.tool === "mcp_call" ? (event.arguments as { arguments?: unknown } | undefined)?.arguments : event.arguments;
              presentWork(store, conversationId, workOfRefusal(tool, args, codeOf(error)), runId);
              throw error;
            }
            presentWork(store, conversationId, workOfTool(tool, value), runId);
            return { value };
          },
          onCaughtUp: () => {
            catchingUp = false;
            draw();
          },
          onEnd: (end) => {
            catchingUp = false;
            if (drawTimer !== undefined) clearTimeout(drawTimer);
            drawTimer = undefined;
            const chat = readChat(store, conversationId);
            const sink = entry?.sink ?? ownSink;
            // Refused at the bound, the typed message was not sent: it goes back to the composer
            // and is not drawn as sent.
            const unsent = !end.ok && typed !== undefined && end.error.code === TURN_LIMIT;
            let next: { messages: ChatMessage[] };
            if (unsent) {
              next = { messages: chat.messages.filter((m) => m.id !== `${runId}:q` && m.id !== runId) };
              sink.setDraft((now) => (now.trim() ? `${typed}\n${now}` : typed));
              sink.setRefusal(end.error);
            } else {
              const text = end.ok && typeof (end.result as { text?: unknown })?.text === "string" ? String((end.result as { text: string }).text) : answerText(view);
              const tools = view.tools.length ? { tools: keptLines(view.tools, end.ok ? undefined : end.error) } : {};
              const answer: ChatMessage = { id: runId, role: "assistant", text, ...tools, ...(end.ok ? {} : { error: end.error }) };
              next = { messages: [...chat.messages.filter((m) => m.id !== runId), answer] };
            }
            writeChat(store, conversationId, next);
            setPendingGeneration(store, undefined, conversationId);
            if (liveTurns.get(conversationId) === entry) liveTurns.delete(conversationId);
            sink.setMessages(next.messages);
            if (!end.ok && sent.length && UNSENT_CODES.has(end.error.code))
              sink.setAttachments(restored(sent));
            sink.setRequests([]);
            sink.setTurn(null);
            if (runIdRef.current === runId) {
              stream.current = null;
              runIdRef.current = null;
            }
            sink.turnEnded(runId);
          },
        },
      });
      entry = { stream: current, runId, view, requests: [], sink: sinkOf() };
      liveTurns.set(conversationId, entry);
      stream.current = current;
      runIdRef.current = runId;
      current.start(turnArgs);
    });
  };

  // A turn still running in this page is taken over; one an earlier page load left running
  // resumes. In the commit, so that its replay is asked for before the calls of the views the
  // same switch draws.
  useLayoutEffect(() => {
    void runtimeCapabilities(call);
    const live = liveTurns.get(conversationId);
    if (live && !live.stream.done) {
      live.sink = ownSink;
      stream.current = live.stream;
      runIdRef.current = live.runId;
      setTurn(live.view);
      setRequests(live.requests);
      return;
    }
    const run = readChat(store, conversationId).run;
    if (run) begin(run.runId, undefined, run.lastSequence);
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [conversationId]);

  // A message typed while a turn runs joins it as a follow-up; it stays queued until the run
  // has taken it (a `steered` event) and keeps the error when it could not be sent. One its turn
  // no longer took (it was ending) waits, with its attachments, for the next turn. True once the
  // program has taken it, or it waits.
  const followUp = async (text: string, sent: DraftAttachment[] = [], shown = text): Promise<boolean> => {
    const runId = runIdRef.current;
    if (!runId) return false;
    const clientRequestId = crypto.randomUUID();
    const attachments = sent.map(({ kind, id, name }) => ({ kind, id, name }));
    updateQueue((list) => [...list, { clientRequestId, text: shown, ...(text !== shown ? { modelText: text } : {}), ...(attachments.length ? { attachments } : {}) }]);
    let refusal: Refusal;
    try {
      const status = await call<{ state?: unknown; result?: unknown }>("codex_followup_send", { runId, conversationId, clientRequestId, text, displayText: shown, ...attachmentIds(sent) });
      // The delivery failed: the status carries the refusal the store recorded.
      if (status?.state !== "failed") return true;
      refusal = refusalOf(status.result);
    } catch (e) {
      refusal = refusalOf(e);
    }
    updateQueue((list) => refuseQueued(list, clientRequestId, refusal));
    if (waitsForNextTurn(refusal)) {
      sendWaiting();
      return true;
    }
    // Refused, the follow-up's attachments go back to the composer.
    if (sent.length) sinkOf().setAttachments(restored(sent));
    return false;
  };

  // A new turn with the user's message and the attachments it carries; `shown` is what the
  // conversation shows of a message the agent reads otherwise; `typed` when the user wrote it in
  // the composer.
  const startTurn = (input: string, sent: DraftAttachment[], shown = input, typed = false, runId: string = crypto.randomUUID()) => {
    const chat = readChat(store, conversationId);
    const history = chatHistory(chat);
    const { imageIds, documentIds } = attachmentIds(sent);
    const names = sent.length ? { attachments: sent.map((a) => a.name) } : {};
    const images = imageIds.length ? { images: imageIds.map((id) => ({ id })) } : {};
    const next = {
      messages: [...chat.messages, { id: `${runId}:q`, role: "user" as const, text: shown, ...(shown !== input ? { modelText: input } : {}), ...names, ...images }],
      run: { runId, lastSequence: 0 },
    };
    writeChat(store, conversationId, next);
    sinkOf().setMessages(next.messages);
    setRefusal(null);
    begin(runId, { input, history, images: imageIds, documentIds }, 0, sent, typed ? input : undefined);
  };

  // A follow-up its turn no longer took goes as the message of the next turn, once no turn of
  // the conversation runs. Its client request id is the turn's run id: a start made again (a
  // page whose record of the first was lost) meets the run the first one made and resumes it.
  const sendWaiting = () => {
    if (!checks.settled || checks.unavailable || checks.busy) return;
    const live = liveTurns.get(conversationId);
    const chat = readChat(store, conversationId);
    if (runIdRef.current || (live && !live.stream.done) || chat.run) return;
    const { next, queue } = takeNextTurn(readQueue(store, conversationId), chat);
    if (next) startTurn(next.modelText ?? next.text, next.attachments ?? [], next.text, false, next.clientRequestId);
    writeQueue(store, conversationId, queue);
  };
  const queue = useQueue(store, conversationId);
  useEffect(() => {
    if (!turn) sendWaiting();
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [turn, queue, checks.settled, checks.unavailable, checks.busy]);

  // Set while a message waits for `beforeSend`: another one stays in the composer until it has gone.
  const sending = useRef(false);
  const send = () => {
    const input = draft.trim();
    if (!input || attaching || sending.current) return;
    if (!turn && checks.unavailable) return;
    const sent = attachments;
    changeDraft(() => ({ text: "", attachments: [] }));
    const go = () => (turn ? void followUp(input, sent) : startTurn(input, sent, input, true));
    if (!beforeSend) return go();
    sending.current = true;
    void beforeSend().then(() => {
      sending.current = false;
      go();
    });
  };

  // A card's decision goes to the agent as the user's message: into the running turn, else as
  // the next turn, which starts from it.
  const tellAgent = async (text: string, shown = text): Promise<boolean> => {
    if (runIdRef.current) return followUp(text, [], shown);
    if (checks.unavailable) return false;
    startTurn(text, [], shown);
    return true;
  };

  const reply = (event: TurnEvent, value: unknown) => {
    const live = liveTurns.get(conversationId);
    if (live) live.requests = live.requests.filter((r) => r.requestId !== event.requestId);
    setRequests((list) => list.filter((r) => r.requestId !== event.requestId));
    void stream.current?.answer(String(event.requestId), { value });
  };
  const answer = (event: TurnEvent, decision: "accept" | "decline") =>
    reply(event, APPROVAL_METHODS.has(String(event.method)) ? { decision } : { action: decision });
  const review = (event: TurnEvent, decision: "continue" | "stop") => {
    const added = decision === "continue" ? addedCredits(credits[String(event.requestId)]) : undefined;
    reply(event, added === undefined ? { decision } : { decision, additionalCredits: added });
  };

  const { workspace, setPermission } = useWorkspace(call, conversationId);
  const permission = workspace?.permission ?? null;
  const work = usePresentation(store, conversationId);
  const steps = useDesktopSteps(conversationId);
  const liveRun = turn ? runIdRef.current : null;
  const shownRuns = new Set([...messages.filter((m) => m.role === "assistant").map((m) => m.id), ...(liveRun ? [liveRun] : [])]);
  const workOf = (runId: string) => work.filter((w) => w.runId === runId);
  const conversationElement = useRef<HTMLDivElement>(null);
  useOpensAtLatest(conversationElement, conversationId);
  const shownCards = useMemo(() => new Set(work.map((w) => workKey({ kind: w.kind as CardKind, id: w.id }))), [work]);
  const cards: CardContext = { language, call, store, conversationId, permission, map, tellAgent };
  const underMessage = (runId: string, tools: ToolLine[] | undefined, ended?: TurnError) => (
    <>
      <ToolLines lines={tools ?? []} language={language} cards={shownCards} ended={ended} />
      {workOf(runId).length > 0 && <ConversationWork language={language} store={store} conversationId={conversationId} call={call} items={workOf(runId)} />}
    </>
  );

  // A turn's failure; one refused at the bound names the conversations that hold the places.
  const failure = (error: TurnError) => {
    const limit = turnLimitOf(error);
    return limit ? (
      <TurnLimitNotice language={language} store={store} limit={limit} onOpen={onOpenConversation} />
    ) : (
      <p className="conversation-error" role="alert">{errorText(error, language)}</p>
    );
  };

  return (
    <Cards.Provider value={cards}>
    <div className="conversation" data-conversation-id={conversationId} ref={conversationElement}>
      <ModelPicker language={language} call={call} conversationId={conversationId} existingConversation={existingConversation} />
      <PermissionMode workspace={workspace} setPermission={setPermission} />
      {workspace && <OutputCrsSetting language={language} call={call} conversationId={conversationId} saved={workspace.outputCrs ?? null} />}
      <ol className="conversation-messages" aria-live="polite">
        {messages.map((m) => (
          <li key={m.id} className={`conversation-message conversation-message--${m.role}`} data-role={m.role} data-message-id={m.id}>
            {m.role === "assistant" ? <ModelText className="conversation-text" text={m.text} call={call} language={language} /> : <TextBlocks className="conversation-text" text={m.text} />}
            {m.attachments && m.attachments.length > 0 && (
              <ul className="conversation-attachments" aria-label={t(language, "attachmentsLabel")}>
                {m.attachments.map((name, i) => (
                  <li key={i}>{name}</li>
                ))}
              </ul>
            )}
            {m.error && failure(m.error)}
            {m.error?.code === "QUOTA_EXCEEDED" && (
              <button type="button" onClick={() => raise(PAYMENT_OPEN_EVENT)}>
                {t(language, "openPayments")}
              </button>
            )}
            {m.role === "assistant" && underMessage(m.id, m.tools, m.error)}
          </li>
        ))}
        {turn && (
          <li className="conversation-message conversation-message--assistant" data-role="assistant" data-live="true">
            {turn.stage && <p className="conversation-stage">{stageText(turn.stage, language)}</p>}
            <ModelText className="conversation-text" text={answerText(turn) || (turn.waitingForModel ? t(language, "waitingForModel") : "")} call={call} language={language} />
            {liveRun && underMessage(liveRun, turn.tools)}
            {steps.map((step) => (
              <DesktopStepCard key={step.id} step={step} />
            ))}
          </li>
        )}
      </ol>
      {refusal && failure(refusal)}
      {!turn &&
        steps.map((step) => (
          <DesktopStepCard key={step.id} step={step} />
        ))}
      {requests.filter((r) => isShownRequest(r.method) || isAskUser(r)).map((r) => {
        const id = String(r.requestId);
        if (isAskUser(r))
          return (
            <div key={id} className="conversation-request" role="group" data-request-id={id} data-tool="ask_user">
              <p className="conversation-text">{t(language, "requestUserInput")}</p>
              <UserInputForm
                event={askUserQuestions(r)}
                language={language}
                onAnswer={(value) => reply(r, askUserResult(r, value))}
                onDecline={() => reply(r, { answers: [], answeredBy: "user", declined: true })}
              />
            </div>
          );
        if (r.method === REVIEW_METHOD) {
          const reason = String((r.params as { reason?: unknown } | undefined)?.reason ?? "");
          const budget = reason === "budget";
          return (
            <div key={id} className="conversation-request conversation-review" role="group" data-request-id={id} data-review-reason={reason}>
              <p className="conversation-text">{t(language, REVIEW_TEXTS[reason] ?? "reviewRepeat")}</p>
              <label>
                {t(language, "reviewAddedCredits")}
                <input
                  type="number"
                  min={1}
                  max={MAX_ADDED_CREDITS}
                  step={1}
                  value={credits[id] ?? ""}
                  onChange={(e) => setCredits((all) => ({ ...all, [id]: e.target.value }))}
                />
              </label>
              <button type="button" disabled={budget && addedCredits(credits[id]) === undefined} onClick={() => review(r, "continue")}>
                {t(language, "reviewContinue")}
              </button>
              <button type="button" onClick={() => review(r, "stop")}>
                {t(language, "reviewStop")}
              </button>
            </div>
          );
        }
        return (
          <div key={id} className="conversation-request" role="group" data-request-id={id}>
            <p className="conversation-text" data-testid="request-summary">
              <VisibleText text={requestSummary(r, language)} />
            </p>
            {hasHiddenCharacters(requestSummary(r, language)) && (
              <p className="command-hidden-characters" data-testid="command-hidden-characters">
                {t(language, "commandHiddenCharacters")}
              </p>
            )}
            {modelReason(r) !== null && (
              <p className="conversation-request-reason" data-source="model">
                {t(language, "modelReason")} <q><VisibleText text={modelReason(r)!} /></q>
              </p>
            )}
            {r.method === USER_INPUT_METHOD ? (
              <UserInputForm event={r} language={language} onAnswer={(value) => reply(r, value)} onDecline={() => answer(r, "decline")} />
            ) : r.method === ELICITATION_METHOD ? (
              <ElicitationForm event={r} language={language} call={call} onAnswer={(value) => reply(r, value)} />
            ) : (
              <>
                {APPROVAL_METHODS.has(String(r.method)) && (
                  <button type="button" onClick={() => answer(r, "accept")}>
                    {t(language, "approveRequest")}
                  </button>
                )}
                <button type="button" onClick={() => answer(r, "decline")}>
                  {t(language, "declineRequest")}
                </button>
              </>
            )}
          </div>
        );
      })}
      {checks.unavailable && !turn && (
        <p className="conversation-error" role="alert">
          {t(language, "agentUnavailable")}
        </p>
      )}
      {checks.busy && !turn && (
        <p className="conversation-stage" role="status">
          {t(language, "conversationBusy")}
        </p>
      )}
      <ConversationWork language={language} store={store} conversationId={conversationId} call={call} items={work.filter((w) => !w.runId || !shownRuns.has(w.runId))} />
      <QueuedMessages language={language} store={store} conversationId={conversationId} />
      {/* Kept at the column's foot while the conversation scrolls. */}
      <div className="conversation-foot">
        <ComposerAttachments
          language={language}
          call={call}
          conversationId={conversationId}
          attachments={attachments}
          setAttachments={setAttachments}
          onBusy={setAttaching}
        />
        <ComposerForm
          language={language}
          conversationId={conversationId}
          opening={opening}
          hintId={hintId}
          draft={draft}
          onDraft={setDraft}
          onSend={send}
          sendable={!!draft.trim() && !attaching && (!!turn || !checks.unavailable)}
          onStop={turn ? () => void stream.current?.stop() : undefined}
        />
        <p id={hintId} className="composer-hint" data-testid="composer-hint">
          {t(language, "composerHint")}
        </p>
      </div>
    </div>
    </Cards.Provider>
  );
}
