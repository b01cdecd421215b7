// A step of the desktop's own that the agent asked for, as a card where the conversation is:
// what the agent asks (the tool and its arguments), opening the window's own dialog with them,
// or cancelling, which answers the agent with the user's refusal. Closing the dialog leaves the
// step waiting.
import { type ReactElement, useState } from "react";
import { Dialog } from "../app/Dialogs";
import { t } from "../i18n";
import { useCards } from "./cardContext";
import { cancelDesktopStep, completeDesktopStep, type DesktopStep } from "./desktopSteps";
import { ConnectorStep } from "./steps/ConnectorStep";
import { PreviewStep } from "./steps/PreviewStep";
import { SkillStep } from "./steps/SkillStep";
import { SourceStep } from "./steps/SourceStep";
import type { StepProps } from "./steps/StepProps";
import { Tiles3dStep } from "./steps/Tiles3dStep";
import { toolName } from "./toolNames";

const DIALOGS: Record<DesktopStep["tool"], (props: StepProps) => ReactElement> = {
  source_configure: SourceStep,
  source_registration_prepare: SourceStep,
  mcp_connect: ConnectorStep,
  gdal_connect: ConnectorStep,
  skill_connect: SkillStep,
  workspace_skill_import: SkillStep,
  tiles3d_connection_prepare: Tiles3dStep,
  data_download_load: PreviewStep,
};

// The agent's arguments as the card lists them; a list shows its items.
const shown = (value: unknown) => (Array.isArray(value) ? value.join(", ") : typeof value === "object" && value !== null ? JSON.stringify(value) : String(value));

export function DesktopStepCard({ step }: { step: DesktopStep }) {
  const { language } = useCards();
  const [open, setOpen] = useState(false);
  const StepDialog = DIALOGS[step.tool];
  const name = toolName(step.tool, language);
  const done = (answer: unknown) => {
    setOpen(false);
    completeDesktopStep(step.id, answer);
  };
  const cancel = () => {
    setOpen(false);
    cancelDesktopStep(step.id);
  };
  const args = Object.entries(step.args);
  return (
    <section className="work-card step-card" data-testid="desktop-step" data-tool={step.tool} data-step-id={step.id} aria-label={name}>
      <h4>{name}</h4>
      <p className="card-note">{t(language, "stepAsks")}</p>
      {args.length > 0 && (
        <dl className="approval-facts">
          {args.map(([key, value]) => (
            <div key={key} data-arg={key}>
              <dt>{key}</dt>
              <dd>{shown(value)}</dd>
            </div>
          ))}
        </dl>
      )}
      <div className="panel-actions">
        <button type="button" className="app-primary" data-testid="desktop-step-open" onClick={() => setOpen(true)}>
          {t(language, "stepOpen")}
        </button>
        <button type="button" data-testid="desktop-step-cancel" onClick={cancel}>
          {t(language, "stepCancel")}
        </button>
      </div>
      {open && (
        <Dialog title={name} onClose={() => setOpen(false)} closeLabel={t(language, "close")}>
          <div data-testid="desktop-step-dialog" data-tool={step.tool}>
            <StepDialog step={step} onDone={done} onCancel={cancel} />
          </div>
        </Dialog>
      )}
    </section>
  );
}
