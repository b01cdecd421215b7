// A user's decision on a card: kept in the conversation's presentation record, and told to the
// agent as a message of the user's naming the work and what started, so that the agent can go
// on from it, now or in a later turn.
import { useState } from "react";
import { type Language, tf } from "../i18n";
import { type PresentedWork, type WorkDecision, decideWork } from "../app/conversationRecords";
import { useCards } from "./cardContext";

const TEXTS = {
  plan: { approved: "decisionPlanApproved", declined: "decisionPlanDeclined" },
  dataDownload: { approved: "decisionDataApproved", declined: "decisionDataDeclined" },
  command: { approved: "decisionCommandApproved", declined: "decisionCommandDeclined" },
} as const;

export type DecidedKind = keyof typeof TEXTS;

// The message that tells the agent what the user decided.
export function decisionText(kind: DecidedKind, id: string, decision: Pick<WorkDecision, "answer" | "startedId">, language: Language): string {
  return tf(language, TEXTS[kind][decision.answer], { id, started: decision.startedId ?? "" });
}

export function useDecision(work: PresentedWork & { kind: DecidedKind }) {
  const { store, conversationId, tellAgent, language } = useCards();
  const [telling, setTelling] = useState(false);
  const tell = async (decision: WorkDecision) => {
    setTelling(true);
    try {
      if (await tellAgent(decisionText(work.kind, work.id, decision, language).trim()))
        decideWork(store, conversationId, work, { ...decision, told: true });
    } finally {
      setTelling(false);
    }
  };
  const decide = async (answer: WorkDecision["answer"], startedId?: string) => {
    const decision: WorkDecision = { answer, at: new Date().toISOString(), ...(startedId ? { startedId } : {}), told: false };
    decideWork(store, conversationId, work, decision);
    await tell(decision);
  };
  return {
    decision: work.decision,
    decide,
    // The agent has not heard of the decision yet (it could not be handed over): try again.
    tellAgain: work.decision && !work.decision.told ? () => void tell(work.decision!) : null,
    telling,
  };
}
