// The interrupt rule: at most one "turn/interrupt" per Codex turn, deferred until the turn id
// is known; a turn that ended meanwhile counts as interrupted.
const NO_ACTIVE_TURN = /^no active turn to interrupt[.!]?$/i;

export function createTurnInterrupt({ getRun, cancel, rpc }) {
  return async function interrupt() {
    const run = getRun();
    if (!run || run.completed) return;
    if (!run.interrupt) {
      run.interrupt = true;
      cancel?.(run);
    }
    if (!run.turnId) return;
    if (!run.interruptRequest) {
      run.interruptRequest = rpc("turn/interrupt", { threadId: run.threadId, turnId: run.turnId }).catch((error) => {
        if (NO_ACTIVE_TURN.test(String(error?.message ?? "").trim())) return null;
        throw error;
      });
    }
    return run.interruptRequest;
  };
}
