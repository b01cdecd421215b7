// The host's requests to the program: each settles with the program's answer, its error, or
// its deadline, and the program's deltas and waits reach the request they belong to.
import { randomUUID } from "node:crypto";

import { codedError } from "./codex-messages.mjs";
import { HOST_LINE, PROGRAM_LINE } from "./codex-lines.mjs";

export function createProgramRequests({ send, requestDeadline }) {
  const callbacks = new Map();

  // A request to the program; settles with its answer, its error, or the deadline (whose
  // message `handlers.expired` may give).
  function ask(type, fields, timeoutMs, handlers = {}) {
    const requestId = randomUUID();
    return new Promise((resolve, reject) => {
      const entry = { type, resolve, reject, handlers };
      entry.deadline = requestDeadline(timeoutMs, () => {
        callbacks.delete(requestId);
        handlers.onClose?.();
        // Sent and never answered: whatever it asked for may have been done.
        reject(codedError("REQUEST_TIMEOUT", handlers.expired ?? (type === HOST_LINE.model ? "Tellan gateway timed out" : `${type} timed out`), { outcomeUnknown: true }));
      });
      callbacks.set(requestId, entry);
      handlers.onRegister?.(requestId);
      send({ type, requestId, ...fields });
    });
  }

  function settleAll(message) {
    for (const [id, entry] of callbacks) {
      entry.deadline.close();
      entry.handlers.onClose?.();
      entry.reject(new Error(message));
      callbacks.delete(id);
    }
  }

  // A message about a request: its answer, its wait for the user, or a part of the model's
  // stream. False for any other message.
  function answer(message) {
    const entry = callbacks.get(message.requestId);
    if (message.type === PROGRAM_LINE.response) {
      if (!entry) return true;
      callbacks.delete(message.requestId);
      entry.deadline.close();
      entry.handlers.onClose?.();
      if (message.error !== undefined) entry.reject(codedError(message.errorCode, String(message.error)));
      else entry.resolve(message.value);
    } else if (message.type === PROGRAM_LINE.userInputState) {
      if (!entry) return true;
      entry.deadline.pause(message.waiting === true);
      entry.handlers.onWaiting?.(message.waiting === true);
    } else if (message.type === PROGRAM_LINE.delta) {
      entry?.handlers.onDelta?.(message.part ?? "content", message.text);
    } else if (message.type === PROGRAM_LINE.deltas) {
      // The deltas of one part the program read together, in order.
      if (entry && Array.isArray(message.texts)) for (const text of message.texts) entry.handlers.onDelta?.(message.part ?? "content", text);
    } else if (message.type === PROGRAM_LINE.wire) {
      entry?.handlers.onWire?.(message.event, message.value ?? message.data);
    } else return false;
    return true;
  }

  return { callbacks, ask, settleAll, answer };
}

// The program's commands: what concerns a request goes to it (`answer`); then an interrupt, a
// steer, a human review's resume or a background wait's progress. A command for a run that
// has ended is dropped; a steer for one is refused.
export function createCommandHandler({ getRun, emit, send, answer, detachWaits, policy, interrupt, steer }) {
  function reportCommandError(commandType, message, error) {
    const code = error?.code ?? "CODEX_COMMAND_FAILED";
    send({
      type: HOST_LINE.commandError,
      commandType,
      requestId: message.requestId ?? null,
      outcomeUnknown: code === "CODEX_RPC_TIMEOUT" || code === "CODEX_PROCESS_ERROR",
      code,
      message: String(error?.message ?? error),
    });
  }

  return function onCommand(message) {
    const run = getRun();
    if (message.runId !== undefined && (!run || message.runId !== run.runId)) {
      if (message.type === PROGRAM_LINE.steer) {
        emit({ type: HOST_LINE.commandError, runId: message.runId, commandType: "steer", requestId: message.requestId, outcomeUnknown: false, code: "CODEX_TURN_NOT_ACTIVE", message: "原回复已结束，消息尚未提交。" });
      }
      return;
    }
    if (answer(message)) return;
    if (message.type === PROGRAM_LINE.interrupt) {
      detachWaits();
      policy.userStopped();
      interrupt().catch((error) => reportCommandError("interrupt", message, error));
    } else if (message.type === PROGRAM_LINE.steer) {
      detachWaits();
      steer(message).catch((error) => reportCommandError("steer", message, error));
    } else if (message.type === PROGRAM_LINE.policyResume) {
      policy.resume();
    } else if (message.type === PROGRAM_LINE.backgroundProgress) {
      send({ type: HOST_LINE.stage, stage: "backgroundWaiting", message: message.message ?? "正在等待本机任务完成…" });
    }
  };
}
