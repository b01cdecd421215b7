// The 3D data connection form of the window, opened with the agent's draft; the user adds the
// credential the connection needs and saves it.
import { Tiles3dConnections } from "../../views/Tiles3dConnections";
import { useCards } from "../cardContext";
import type { StepProps } from "./StepProps";
import { tiles3dAnswer, tiles3dFormOf } from "./stepForms";

export function Tiles3dStep({ step, onDone, onCancel }: StepProps) {
  const { language, call } = useCards();
  // Prepared under the step's id: the step offered again after a reload saves its one connection.
  return <Tiles3dConnections language={language} call={call} initial={tiles3dFormOf(step.args)} stepId={step.id} onSaved={(connection) => onDone(tiles3dAnswer(connection))} onCancel={onCancel} />;
}
