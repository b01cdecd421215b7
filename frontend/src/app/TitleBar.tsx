// The application's own title bar: the window has no system decorations.
import { type MouseEvent, type ReactNode, useEffect, useState } from "react";
import { type Language, t } from "../i18n";
import { windowOperation } from "../ipc/bridge";

interface TitleBarProps {
  language: Language;
  desktop: boolean;
  sidebarCollapsed: boolean;
  tasksOpen: boolean;
  onToggleSidebar(): void;
  onToggleTasks(): void;
  accountMenu?: ReactNode;
}

const ignore = () => undefined;

function isControl(target: EventTarget | null): boolean {
  return target instanceof Element && target.closest("button, a, input, [data-no-drag]") !== null;
}

// The window is taken as maximized when it covers the screen's work area; the page does not
// ask the shell.
export function fillsScreen(): boolean {
  const { availWidth, availHeight } = window.screen;
  return availWidth > 0 && availHeight > 0 && window.outerWidth >= availWidth && window.outerHeight >= availHeight;
}

export function TitleBar(props: TitleBarProps) {
  const { language, desktop } = props;
  const [maximized, setMaximized] = useState(fillsScreen);

  useEffect(() => {
    const measure = () => setMaximized(fillsScreen());
    measure();
    window.addEventListener("resize", measure);
    return () => window.removeEventListener("resize", measure);
  }, []);

  const toggleMaximize = () => {
    windowOperation("toggle_maximize").catch(ignore);
  };

  const onMouseDown = (event: MouseEvent) => {
    if (!desktop || event.button !== 0 || event.detail > 1 || isControl(event.target)) return;
    windowOperation("start_dragging").catch(ignore);
  };

  const onDoubleClick = (event: MouseEvent) => {
    if (!desktop || isControl(event.target)) return;
    toggleMaximize();
  };

  return (
    <header className="app-titlebar" onMouseDown={onMouseDown} onDoubleClick={onDoubleClick}>
      <div className="app-titlebar-mark">
        <img src="/tellan-agent-symbol-blue-violet.png" width={20} height={20} alt="" />
        <span>Tellan Agent</span>
        {!desktop && <span className="app-preview-badge">{t(language, "preview")}</span>}
      </div>
      <div className="app-titlebar-layout">
        <button
          type="button"
          className="app-icon-button"
          aria-pressed={!props.sidebarCollapsed}
          aria-label={t(language, "toggleSidebar")}
          title={t(language, "toggleSidebar")}
          onClick={props.onToggleSidebar}
        >
          <span className="app-layout-glyph app-layout-glyph--left" aria-hidden="true" />
        </button>
        <button
          type="button"
          className="app-icon-button"
          aria-pressed={props.tasksOpen}
          aria-label={t(language, "toggleTasks")}
          title={t(language, "toggleTasks")}
          onClick={props.onToggleTasks}
        >
          <span className="app-layout-glyph app-layout-glyph--right" aria-hidden="true" />
        </button>
      </div>
      {props.accountMenu}
      {desktop && (
        <div className="app-window-controls">
          <button
            type="button"
            aria-label={t(language, "minimize")}
            title={t(language, "minimize")}
            onClick={() => windowOperation("minimize").catch(ignore)}
          >
            −
          </button>
          <button
            type="button"
            aria-label={t(language, maximized ? "restore" : "maximize")}
            title={t(language, maximized ? "restore" : "maximize")}
            onClick={toggleMaximize}
          >
            {maximized ? "❐" : "□"}
          </button>
          <button
            type="button"
            className="app-window-close"
            aria-label={t(language, "closeToTray")}
            title={t(language, "closeToTray")}
            onClick={() => windowOperation("close").catch(ignore)}
          >
            ×
          </button>
        </div>
      )}
    </header>
  );
}
