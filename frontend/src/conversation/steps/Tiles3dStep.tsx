// The 3D data connection form of the window, opened with the agent's draft; the user adds the
// credential the connection needs and saves it.
import { Tiles3dConnections } from "../../views/Tiles3dConnections";
import { useCards } from "../cardContext";
import type { StepProps } from "./StepProps";
import { tiles3dAnswer, tiles3dFormOf } from "./stepForms";

export function Tiles3dStep({ step, onDone, onCancel }: StepProps) {
  const { language, call } = useCards();
  return <Tiles3dConnections language={language} call={call} initial={tiles3dFormOf(step.args)} onSaved={(connection) => onDone(tiles3dAnswer(connection))} onCancel={onCancel} />;
}
