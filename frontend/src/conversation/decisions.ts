// A user's decision on a card: kept in the conversation's presentation record, and told to the
// agent as a message of the user's: the agent reads the ids of the work and of what started, so
// that it can go on from it, now or in a later turn; the conversation shows the user a sentence.
import { useState } from "react";
import { type Language, t, tf } from "../i18n";
import { type PresentedWork, type WorkDecision, decideWork } from "../app/conversationRecords";
import { useCards } from "./cardContext";

const TEXTS = {
  plan: { approved: "decisionPlanApproved", declined: "decisionPlanDeclined" },
  dataDownload: { approved: "decisionDataApproved", declined: "decisionDataDeclined" },
  command: { approved: "decisionCommandApproved", declined: "decisionCommandDeclined" },
} as const;
const SHOWN_TEXTS = {
  plan: { approved: "shownPlanApproved", declined: "shownPlanDeclined" },
  dataDownload: { approved: "shownDataApproved", declined: "shownDataDeclined" },
  command: { approved: "shownCommandApproved", declined: "shownCommandDeclined" },
} as const;

export type DecidedKind = keyof typeof TEXTS;

// The message that tells the agent what the user decided, and the sentence the user reads of it.
export function decisionText(kind: DecidedKind, id: string, decision: Pick<WorkDecision, "answer" | "startedId">, language: Language): { text: string; shown: string } {
  return { text: tf(language, TEXTS[kind][decision.answer], { id, started: decision.startedId ?? "" }).trim(), shown: t(language, SHOWN_TEXTS[kind][decision.answer]) };
}

export function useDecision(work: PresentedWork & { kind: DecidedKind }) {
  const { store, conversationId, tellAgent, language } = useCards();
  const [telling, setTelling] = useState(false);
  const tell = async (decision: WorkDecision) => {
    setTelling(true);
    try {
      const { text, shown } = decisionText(work.kind, work.id, decision, language);
      if (await tellAgent(text, shown))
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
