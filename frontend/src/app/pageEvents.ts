// Page events that tell one view what another changed. They stay inside the page.

// detail {conversationId}: the conversation's queued follow-ups were written.
export const TASK_QUEUE_CHANGE_EVENT = "tellan-task-queue-change";
// detail {conversationId}: the plans presented in the conversation were written.
export const PLAN_PRESENTATION_CHANGE_EVENT = "tellan-plan-presentation-change";
// The agent's tools or the memory view changed a memory.
export const AGENT_MEMORY_CHANGED_EVENT = "tellan-agent-memory-changed";
// A channel of the models view was saved or removed.
export const AI_CHANNELS_CHANGED_EVENT = "tellan:ai-channels-changed";
// detail {conversationId}: the conversation's context settings were saved.
export const CONTEXT_SETTINGS_CHANGED_EVENT = "tellan:context-settings-changed";
// detail {version, notes}: the automatic check found a newer release.
export const DESKTOP_UPDATE_AVAILABLE_EVENT = "tellan:desktop-update-available";
// detail {taskId}: an agent task to bring into view in the tasks panel.
export const AGENT_TASK_FOCUS_EVENT = "tellan-agent-task-focus";
// detail {taskId}: a data download to bring into view in the tasks panel.
export const DATA_DOWNLOAD_FOCUS_EVENT = "tellan-data-download-focus";

// detail {kind, connectionId}: a saved data connection was removed ("database", "sql",
// "online" or "tiles3d"); what still uses it lets it go.
export const DATA_CONNECTION_CLOSED_EVENT = "tellan-data-connection-closed";
// detail {conversationId, recovery}: a recovery plan of an earlier imagery job was made; it
// waits for the user's approval like any plan.
export const IMAGERY_RECOVERY_PLANNED_EVENT = "tellan-imagery-recovery-planned";

export function raise(name: string, detail?: unknown): void {
  window.dispatchEvent(detail === undefined ? new Event(name) : new CustomEvent(name, { detail }));
}

// Listens while the returned function is not called.
export function listen<T = unknown>(name: string, handler: (detail: T | null) => void): () => void {
  const onEvent = (event: Event) => handler(((event as CustomEvent<T>).detail ?? null) as T | null);
  window.addEventListener(name, onEvent);
  return () => window.removeEventListener(name, onEvent);
}
