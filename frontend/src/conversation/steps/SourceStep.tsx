// The source form of the window, opened with the agent's parameters: source_configure saves the
// source, source_registration_prepare shows the address and hands the parameters back unsaved.
import { SourceEditor } from "../../views/SourceEditor";
import { useCards } from "../cardContext";
import type { StepProps } from "./StepProps";
import { sourceFormOf, sourcePreparedAnswer, sourceSavedAnswer } from "./stepForms";

export function SourceStep({ step, onDone, onCancel }: StepProps) {
  const { language, call } = useCards();
  const initial = sourceFormOf(step.args);
  return (
    <SourceEditor
      language={language}
      call={call}
      initial={initial}
      onSaved={(saved) => onDone(sourceSavedAnswer(saved, initial))}
      onCancel={onCancel}
      onPrepared={step.tool === "source_registration_prepare" ? (form) => onDone(sourcePreparedAnswer(form)) : undefined}
    />
  );
}
