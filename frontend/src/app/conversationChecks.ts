// What the conversation asks the program before it sends: whether the agent runtime can run,
// whether a turn of this conversation runs elsewhere, and what became of the follow-ups an
// earlier page load left queued.
import { useEffect, useState } from "react";
import { type Language, t } from "../i18n";
import type { CommandCall } from "../ipc/bridge";
import type { LocalStateStore } from "../state/localStateStore";
import { readQueue, refusalOf, refuseQueued, waitsForNextTurn, writeQueue } from "./conversationRecords";

type Store = Pick<LocalStateStore, "getItem" | "setItem" | "removeItem">;

const FOLLOWUP_ENDED: Record<string, "followupNotSent" | "followupFailed" | "followupUnknown"> = {
  "not-submitted": "followupNotSent",
  failed: "followupFailed",
  "outcome-unknown": "followupUnknown",
};

export interface ConversationChecks {
  // The runtime's executable is missing: no turn can start.
  unavailable: boolean;
  // A turn of this conversation runs that this page did not start.
  busy: boolean;
  // Both are known: the program has answered what was asked.
  settled: boolean;
}

export function useConversationChecks(call: CommandCall, store: Store, conversationId: string, language: Language, ownRun: boolean): ConversationChecks {
  const [checks, setChecks] = useState<ConversationChecks>({ unavailable: false, busy: false, settled: false });
  useEffect(() => {
    let live = true;
    const asked = [
      call<{ available?: unknown }>("codex_available").then(
        (answer) => live && setChecks((c) => ({ ...c, unavailable: answer?.available === false })),
        () => undefined,
      ),
      ownRun
        ? null
        : call<{ busy?: unknown }>("codex_conversation_status", { conversationId }).then(
            (answer) => live && setChecks((c) => ({ ...c, busy: answer?.busy === true })),
            () => undefined,
          ),
    ];
    void Promise.all(asked).then(() => live && setChecks((c) => ({ ...c, settled: true })));
    // Follow-ups still being sent, without an answer seen by this page; one its turn no longer
    // took waits for the next turn.
    for (const message of readQueue(store, conversationId).filter((m) => !m.error && !m.nextTurn))
      call<{ state?: unknown; result?: unknown }>("codex_followup_status", { conversationId, clientRequestId: message.clientRequestId }).then(
        (answer) => {
          const ended = FOLLOWUP_ENDED[String(answer?.state)];
          if (!ended) return;
          const refusal = answer?.state === "failed" ? refusalOf(answer.result) : null;
          const queue = readQueue(store, conversationId);
          writeQueue(store, conversationId, refusal && waitsForNextTurn(refusal)
            ? refuseQueued(queue, message.clientRequestId, refusal)
            : queue.map((m) => (m.clientRequestId === message.clientRequestId ? { ...m, error: t(language, ended) } : m)));
        },
        () => undefined,
      );
    return () => {
      live = false;
    };
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [call, conversationId]);
  return checks;
}
