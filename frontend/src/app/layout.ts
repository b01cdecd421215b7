// Workspace layout kept in local state: column widths and the collapsed sidebar.
export const PANEL_WIDTHS_KEY = "tellan-agent-panel-widths-v2";
export const SIDEBAR_COLLAPSED_KEY = "tellan-agent-sidebar-collapsed";
export const THEME_KEY = "tellan-agent-theme";

export interface PanelWidths {
  sidebar: number;
  tasks: number;
}

export const PANEL_LIMITS = {
  // The conversation column: wide enough for an answer and its cards.
  sidebar: { min: 320, max: 760, initial: 440 },
  tasks: { min: 280, max: 520, initial: 340 },
} as const;

export function clampWidth(panel: keyof PanelWidths, value: number): number {
  const limits = PANEL_LIMITS[panel];
  if (!Number.isFinite(value)) return limits.initial;
  return Math.round(Math.min(limits.max, Math.max(limits.min, value)));
}

export function readPanelWidths(text: string | null): PanelWidths {
  let stored: Partial<Record<keyof PanelWidths, unknown>> = {};
  try {
    const parsed: unknown = text ? JSON.parse(text) : null;
    if (parsed && typeof parsed === "object") stored = parsed as typeof stored;
  } catch {
    stored = {};
  }
  const pick = (panel: keyof PanelWidths) =>
    typeof stored[panel] === "number" ? clampWidth(panel, stored[panel] as number) : PANEL_LIMITS[panel].initial;
  return { sidebar: pick("sidebar"), tasks: pick("tasks") };
}

export type Theme = "light" | "dark";

export function readTheme(text: string | null): Theme {
  return text === "dark" ? "dark" : "light";
}
