// The output CRS a conversation keeps, which its plans take when they name none: typed, saved
// for this conversation only (another conversation in the same folder keeps its own) and said
// back as the program stored it. Shown at the top of the conversation and in the application
// settings beside the conversation's folder.
import { useEffect, useRef, useState } from "react";
import { raise } from "../app/pageEvents";
import { useAction } from "../app/useAction";
import { type Language, t, tf } from "../i18n";
import type { CommandCall } from "../ipc/bridge";
import { WORKSPACE_CHANGED_EVENT, type WorkspaceSettings } from "../tasks/useWorkspacePermission";

interface Props {
  language: Language;
  call: CommandCall;
  conversationId: string;
  // What the program holds for the conversation now.
  saved: string | null;
  onSaved?(settings: WorkspaceSettings): void;
}

export function OutputCrsSetting({ language, call, conversationId, saved, onSaved }: Props) {
  const [crs, setCrs] = useState(saved ?? "");
  const [said, setSaid] = useState<string | null>(null);
  // Typed and not yet saved: a save made elsewhere does not replace it.
  const edited = useRef(false);
  const { busy, failure, run } = useAction(language);
  useEffect(() => {
    if (!edited.current) setCrs(saved ?? "");
  }, [saved]);

  const save = () =>
    run(async () => {
      setSaid(null);
      const stored = await call<WorkspaceSettings>("workspace_set_output_crs", { conversationId, crs: crs.trim() || null });
      edited.current = false;
      // The program's canonical text, as it will be used.
      setCrs(stored.outputCrs ?? "");
      setSaid(stored.outputCrs ? tf(language, "outputCrsSaved", { crs: stored.outputCrs }) : t(language, "outputCrsCleared"));
      onSaved?.(stored);
      raise(WORKSPACE_CHANGED_EVENT, { conversationId });
    });

  return (
    <form
      className="output-crs-setting"
      data-testid="output-crs-setting"
      onSubmit={(e) => {
        e.preventDefault();
        void save();
      }}
    >
      <label>
        {t(language, "conversationCrs")}
        <input
          value={crs}
          data-field="conversation-output-crs"
          placeholder={t(language, "outputCrsNone")}
          onChange={(e) => {
            edited.current = true;
            setCrs(e.target.value);
            setSaid(null);
          }}
        />
      </label>
      <button type="submit" disabled={busy}>
        {t(language, "saveCrs")}
      </button>
      {said && (
        <p className="workspace-saved" role="status" data-testid="output-crs-saved">
          {said}
        </p>
      )}
      {failure && (
        <p className="panel-error" role="alert">
          {failure}
        </p>
      )}
    </form>
  );
}
