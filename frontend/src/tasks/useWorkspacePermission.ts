// The permission of the conversation's workspace ("confirmEach" or "fullAccess"); null until read
// or when it cannot be read, which the views take as asking for each confirmation. Read again
// whenever the workspace's settings are saved from the page.
import { useCallback, useEffect, useState } from "react";
import { listen, raise } from "../app/pageEvents";
import type { CommandCall } from "../ipc/bridge";

// detail {conversationId}: the conversation's workspace settings were saved.
export const WORKSPACE_CHANGED_EVENT = "tellan:workspace-changed";

export interface WorkspaceSettings {
  directory: string;
  permission: "confirmEach" | "fullAccess";
  outputCrs?: string | null;
}

export function useWorkspace(call: CommandCall, conversationId: string) {
  const [workspace, setWorkspace] = useState<WorkspaceSettings | null>(null);
  useEffect(() => {
    let live = true;
    const read = () =>
      call<WorkspaceSettings | null>("workspace_get", { conversationId }).then(
        (settings) => live && setWorkspace(settings ?? null),
        () => undefined,
      );
    setWorkspace(null);
    void read();
    const stop = listen<{ conversationId?: unknown }>(WORKSPACE_CHANGED_EVENT, (detail) => {
      if (detail?.conversationId === conversationId) void read();
    });
    return () => {
      live = false;
      stop();
    };
  }, [call, conversationId]);

  // Saves another permission for the workspace's folder; the agent's next tool call meets it.
  const setPermission = useCallback(
    async (permission: WorkspaceSettings["permission"]) => {
      if (!workspace) return;
      setWorkspace(await call<WorkspaceSettings>("workspace_set", { conversationId, directory: workspace.directory, permission }));
      raise(WORKSPACE_CHANGED_EVENT, { conversationId });
    },
    [call, conversationId, workspace],
  );
  return { workspace, setPermission };
}

export function useWorkspacePermission(call: CommandCall, conversationId: string): string | null {
  return useWorkspace(call, conversationId).workspace?.permission ?? null;
}
