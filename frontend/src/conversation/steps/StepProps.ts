// What every desktop step's dialog is given: the step, and how it ends.
import type { DesktopStep } from "../desktopSteps";

export interface StepProps {
  step: DesktopStep;
  // The tool's answer: what the user's step made.
  onDone(answer: unknown): void;
  // The user's refusal.
  onCancel(): void;
}
