// The output CRS of the planners beside the map: the field shows the conversation's own output
// CRS, the one a plan takes when the field is left empty (and the one the agent's plans take),
// and says whose it is, until the user types another for the plan at hand. Without one the
// field is empty and says where the conversation's is set.
import { useEffect, useRef } from "react";
import { type Language, t } from "../i18n";
import type { CommandCall } from "../ipc/bridge";
import { useWorkspace } from "./useWorkspacePermission";

// `show` puts a CRS into the planner's form. `edit` is the user's own CRS for the plan, which
// the conversation's no longer replaces; `keep` marks a CRS the form took from elsewhere (a plan
// opened for editing, a conflict answered) the same way.
export function useWorkspaceCrs(call: CommandCall, conversationId: string, show: (crs: string) => void) {
  const { workspace } = useWorkspace(call, conversationId);
  const typed = useRef(false);
  const saved = workspace?.outputCrs ?? "";
  useEffect(() => {
    typed.current = false;
  }, [conversationId]);
  useEffect(() => {
    if (!typed.current) show(saved);
    // Follows the saved value only.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [saved, conversationId]);
  const keep = () => {
    typed.current = true;
  };
  const edit = (crs: string) => {
    keep();
    show(crs);
  };
  return { workspace, saved, edit, keep };
}

export function OutputCrsField({
  language,
  label,
  value,
  saved,
  onEdit,
}: {
  language: Language;
  label: string;
  value: string;
  // The conversation's own output CRS, "" when it has none.
  saved: string;
  onEdit(crs: string): void;
}) {
  return (
    <label>
      {label}
      <input value={value} data-field="output-crs" placeholder={t(language, "outputCrsUnset")} onChange={(e) => onEdit(e.target.value)} />
      {saved !== "" && value.trim() === saved && <small data-testid="output-crs-whose">{t(language, "conversationCrs")}</small>}
    </label>
  );
}
