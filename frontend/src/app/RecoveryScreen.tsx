// Shown in place of the application when the local state store cannot be opened.
import { useState } from "react";

export const RECOVERY_TITLE = "本机记录暂时无法打开";
export const RECOVERY_FALLBACK = "请检查磁盘后重试。";

function messageOf(error: unknown): string {
  if (error instanceof Error && error.message) return error.message;
  if (typeof error === "string" && error) return error;
  return RECOVERY_FALLBACK;
}

export function RecoveryScreen(props: { error: unknown; onRetry(): Promise<void> }) {
  const [busy, setBusy] = useState(false);
  const retry = () => {
    setBusy(true);
    props.onRetry().finally(() => setBusy(false));
  };
  return (
    <main className="local-state-recovery" role="alert">
      <h1>{RECOVERY_TITLE}</h1>
      <p>{messageOf(props.error)}</p>
      <button type="button" onClick={retry} disabled={busy}>
        重试
      </button>
    </main>
  );
}
