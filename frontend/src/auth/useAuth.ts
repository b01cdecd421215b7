// The sign-in state as the application sees it, kept current by the monitor.
import { useCallback, useEffect, useRef, useState } from "react";
import { type CommandCall, callCommand } from "../ipc/bridge";
import { AuthMonitor, type AuthStatus } from "./authMonitor";

export interface AuthView {
  status: AuthStatus | null;
  failure: unknown;
  busy: boolean;
  begin(restart: boolean): Promise<void>;
  logout(): Promise<void>;
  retry(): void;
}

export function useAuth(enabled: boolean, call: CommandCall = callCommand): AuthView {
  const [status, setStatus] = useState<AuthStatus | null>(null);
  const [failure, setFailure] = useState<unknown>(null);
  const [busy, setBusy] = useState(false);
  const monitor = useRef<AuthMonitor | null>(null);

  useEffect(() => {
    if (!enabled) return;
    const current = new AuthMonitor({
      call,
      onStatus: (next) => {
        setStatus(next);
        setFailure(null);
      },
      onError: setFailure,
    });
    monitor.current = current;
    current.start();
    return () => {
      current.stop();
      monitor.current = null;
    };
  }, [enabled, call]);

  const act = useCallback(
    async (command: "auth_begin" | "auth_logout", args: Record<string, unknown>) => {
      setBusy(true);
      try {
        const next = await call<AuthStatus>(command, args);
        setFailure(null);
        monitor.current?.accept(next);
      } catch (error) {
        setFailure(error);
        void monitor.current?.refresh();
      } finally {
        setBusy(false);
      }
    },
    [call],
  );

  return {
    status,
    failure,
    busy,
    begin: (restart) => act("auth_begin", { restart }),
    logout: () => act("auth_logout", {}),
    retry: () => void monitor.current?.refresh(),
  };
}
