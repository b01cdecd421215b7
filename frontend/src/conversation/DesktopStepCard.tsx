// A step of the desktop's own that the agent asked for, as a card where the conversation is:
// what the agent asks (the tool and its arguments), opening the window's own dialog with them,
// or cancelling, which answers the agent with the user's refusal. Closing the dialog leaves the
// step waiting.
import { type ReactElement, useState } from "react";
import { Dialog } from "../app/Dialogs";
import { type Language, type TextKey, hasText, t } from "../i18n";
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

// The agent's arguments as the card lists them: each by the label its form gives it, a value
// the form names in words by those words; a list shows its items. A key the page does not
// know keeps its name.
const ARG_LABELS: Record<string, TextKey> = {
  id: "sourceId",
  urlTemplate: "urlTemplate",
  attribution: "attribution",
  license: "licence",
  scheme: "sourceScheme",
  tileSize: "sourceTileSize",
  minZoom: "minZoom",
  maxZoom: "maxZoom",
  authenticationMode: "sourceAuthentication",
  kind: "tiles3dKind",
  tilesetUrl: "dataTilesetAddress",
  assetId: "tiles3dAssetId",
  requiredHeaders: "tiles3dRequiredHeaders",
};
const VALUE_WORDS: Record<string, (value: string) => string> = {
  kind: (v) => `tiles3dKind_${v}`,
  authenticationMode: (v) => ({ queryToken: "sourceAuthQuery", bearerToken: "sourceAuthBearer", headerToken: "sourceAuthHeader" })[v] ?? "",
  coordinateSystem: (v) => `stepArgValue_coordinateSystem_${v}`,
};
function argLabel(key: string, language: Language): string {
  const own = `stepArg_${key}`;
  if (hasText(own)) return t(language, own);
  return Object.hasOwn(ARG_LABELS, key) ? t(language, ARG_LABELS[key]) : key;
}
function argValue(key: string, value: unknown, language: Language): string {
  if (Array.isArray(value)) return value.join(", ");
  if (typeof value === "object" && value !== null) return JSON.stringify(value);
  const words = typeof value === "string" && Object.hasOwn(VALUE_WORDS, key) ? VALUE_WORDS[key](value) : "";
  return words && hasText(words) ? t(language, words) : String(value);
}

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
              <dt>{argLabel(key, language)}</dt>
              <dd>{argValue(key, value, language)}</dd>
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
