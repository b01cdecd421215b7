// The permission of the conversation's workspace ("confirmEach" or "fullAccess"); null until read
// or when it cannot be read, which the views take as asking for each confirmation.
import { useEffect, useState } from "react";
import type { CommandCall } from "../ipc/bridge";

export function useWorkspacePermission(call: CommandCall, conversationId: string): string | null {
  const [permission, setPermission] = useState<string | null>(null);
  useEffect(() => {
    let live = true;
    setPermission(null);
    call<{ permission?: string } | null>("workspace_get", { conversationId }).then(
      (workspace) => live && setPermission(workspace?.permission ?? null),
      () => undefined,
    );
    return () => {
      live = false;
    };
  }, [call, conversationId]);
  return permission;
}
