// What a card says of the user's decision: a decline and that nothing was recorded, and while
// the agent has not heard of the decision, the way to tell it again.
import type { WorkDecision } from "../app/conversationRecords";
import { type TextKey, t } from "../i18n";
import { useCards } from "./cardContext";

interface Props {
  decision?: WorkDecision;
  declinedText: TextKey;
  onTellAgain: (() => void) | null;
  telling: boolean;
}

export function CardDecision({ decision, declinedText, onTellAgain, telling }: Props) {
  const { language } = useCards();
  if (!decision) return null;
  return (
    <>
      {decision.answer === "declined" && (
        <p className="card-note" data-testid="card-declined">
          {t(language, declinedText)}
        </p>
      )}
      {onTellAgain && (
        <p className="card-note" data-testid="card-untold">
          {t(language, "cardAgentNotTold")}{" "}
          <button type="button" data-testid="card-tell-agent" disabled={telling} onClick={onTellAgain}>
            {t(language, "cardTellAgent")}
          </button>
        </p>
      )}
    </>
  );
}
