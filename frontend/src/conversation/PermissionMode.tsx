// The workspace's permission where the agent works: its mode by name, changeable here. Full
// access is asked for first, naming the folder it opens; the agent's next tool call meets the
// new mode.
import { useState } from "react";
import { useAction } from "../app/useAction";
import { t } from "../i18n";
import type { WorkspaceSettings } from "../tasks/useWorkspacePermission";
import { useCards } from "./cardContext";

const MODES: WorkspaceSettings["permission"][] = ["confirmEach", "fullAccess"];
const MODE_TEXT = { confirmEach: "modeConfirmEach", fullAccess: "modeFullAccess" } as const;

interface Props {
  workspace: WorkspaceSettings | null;
  setPermission(permission: WorkspaceSettings["permission"]): Promise<void>;
}

export function PermissionMode({ workspace, setPermission }: Props) {
  const { language } = useCards();
  const [asking, setAsking] = useState(false);
  const { busy, failure, run } = useAction(language);
  if (!workspace) return null;
  const choose = (mode: WorkspaceSettings["permission"]) => {
    if (mode === workspace.permission) return;
    if (mode === "fullAccess") setAsking(true);
    else void run(() => setPermission(mode));
  };
  return (
    <div className="permission-mode" data-testid="permission-mode" data-permission={workspace.permission}>
      <span>{t(language, "permissionMode")}</span>
      <div role="radiogroup" aria-label={t(language, "permissionMode")}>
        {MODES.map((mode) => (
          <button
            key={mode}
            type="button"
            role="radio"
            aria-checked={workspace.permission === mode}
            data-mode={mode}
            disabled={busy}
            onClick={() => choose(mode)}
          >
            {t(language, MODE_TEXT[mode])}
          </button>
        ))}
      </div>
      {asking && (
        <div className="full-access-ask" role="dialog" aria-label={t(language, "fullAccessTitle")}>
          <p>{t(language, "fullAccessAsk")}</p>
          <code>{workspace.directory}</code>
          <div className="panel-actions">
            <button
              type="button"
              className="app-primary"
              onClick={() => {
                setAsking(false);
                void run(() => setPermission("fullAccess"));
              }}
            >
              {t(language, "fullAccessAllow")}
            </button>
            <button type="button" onClick={() => setAsking(false)}>
              {t(language, "cancel")}
            </button>
          </div>
        </div>
      )}
      {failure && (
        <p className="panel-error" role="alert">
          {failure}
        </p>
      )}
    </div>
  );
}
