// The skill card of the window, for workspace_skill_import and skill_connect: the skill is
// taken in on the user's click (from the workspace, from a catalogue candidate, or from a link,
// inspected first) and stored disabled, its instructions are shown, and only the user's click
// enables it.
import { useState } from "react";
import { useAction } from "../../app/useAction";
import { t } from "../../i18n";
import type { ExtensionsListing, SkillEntry } from "../../views/ExtensionsView";
import { useCards } from "../cardContext";
import { noteDesktopStepMade } from "../desktopSteps";
import type { StepProps } from "./StepProps";
import { skillAnswer } from "./stepForms";

// A skill a link holds, as skill_source_inspect lists it.
interface Candidate {
  id: string;
  name?: string;
  title?: string;
  source?: string;
}

const text = (v: unknown) => (typeof v === "string" ? v : "");

export function SkillStep({ step, onDone, onCancel }: StepProps) {
  const { language, call, conversationId } = useCards();
  const relativePath = text(step.args.relativePath);
  const url = text(step.args.url);
  const [candidates, setCandidates] = useState<Candidate[] | null>(null);
  const [skill, setSkill] = useState<SkillEntry | null>(null);
  const [instructions, setInstructions] = useState<string | null>(null);
  const { busy, failure, run } = useAction(language);

  // Stored disabled: it stays if the step is cancelled, and the cancel tells it.
  const staged = async (entry: SkillEntry) => {
    noteDesktopStepMade(step.id, { kind: "skill", id: entry.id, name: entry.name, enabled: false });
    setSkill(entry);
    setInstructions(await call<string>("skill_preview", { id: entry.id }));
  };
  const stage = (source: string) => run(async () => staged(await call<SkillEntry>("skill_remote_stage", { source })));

  const take = () =>
    run(async () => {
      if (step.tool === "workspace_skill_import") {
        const before = new Set((await call<ExtensionsListing>("extensions_list")).skills.map((s) => s.id));
        const listing = await call<ExtensionsListing>("workspace_skill_import", { conversationId, relativePath });
        const entry = listing.skills.find((s) => !before.has(s.id));
        return entry ? staged(entry) : undefined;
      }
      const candidate = text(step.args.candidateId);
      if (candidate) return staged(await call<SkillEntry>("skill_remote_stage", { source: candidate }));
      const found = await call<Candidate[]>("skill_source_inspect", { url });
      if (found.length === 1) return staged(await call<SkillEntry>("skill_remote_stage", { source: found[0].id }));
      setCandidates(found);
    });

  const enable = () =>
    run(async () => {
      if (!skill) return;
      await call<ExtensionsListing>("skill_set_enabled", { id: skill.id, enabled: true });
      onDone(skillAnswer(skill));
    });

  return (
    <div className="plan-form skill-step">
      <p data-fact="skill-source">{relativePath || text(step.args.candidateId) || url}</p>
      {candidates && !skill && (
        <ul className="skill-found">
          {candidates.map((c) => (
            <li key={c.id} data-found={c.id}>
              <strong>{c.title ?? c.name ?? c.id}</strong> <small>{c.source}</small>
              <button type="button" disabled={busy} onClick={() => void stage(c.id)}>
                {t(language, "extStage")}
              </button>
            </li>
          ))}
        </ul>
      )}
      {skill && (
        <section className="skill-review" data-testid="skill-review" data-skill-id={skill.id}>
          <h4>{skill.name}</h4>
          <small>{skill.description}</small>
          {instructions !== null && <pre className="skill-preview">{instructions}</pre>}
        </section>
      )}
      {failure && (
        <p className="panel-error" role="alert">
          {failure}
        </p>
      )}
      <div className="panel-actions">
        {!skill && !candidates && (
          <button type="button" className="app-primary" data-testid="skill-step-import" disabled={busy} onClick={() => void take()}>
            {t(language, "extImportSkill")}
          </button>
        )}
        {skill && (
          <button type="button" className="app-primary" data-testid="skill-step-enable" disabled={busy} onClick={() => void enable()}>
            {t(language, "stepSkillEnable")}
          </button>
        )}
        <button type="button" onClick={onCancel}>
          {t(language, "cancel")}
        </button>
      </div>
    </div>
  );
}
