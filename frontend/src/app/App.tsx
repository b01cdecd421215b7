// The application's frame: title bar, then the navigation and conversation column, the map
// column and the tasks and results panel.
import { type KeyboardEvent, type PointerEvent, startTransition, useEffect, useState } from "react";
import { AccountMenu } from "../auth/AccountMenu";
import { SignInScreen } from "../auth/SignInScreen";
import { useAuth } from "../auth/useAuth";
import {
  LANGUAGE_KEY,
  type Language,
  type LanguagePreference,
  chooseLanguage,
  languagePreference,
  saveLanguage,
  t,
} from "../i18n";
import { type CommandCall, callCommand } from "../ipc/bridge";
import { MapView } from "../map/MapView";
import { useAreaRanges } from "../map/rangeSave";
import { type MapOverlays, NO_OVERLAYS } from "../map/overlays";
import { TasksPanel } from "../tasks/TasksPanel";
import { ModelsView } from "../views/ModelsView";
import { type ChannelKind, MODELS_OPEN_EVENT, isChannelKind } from "../views/hostedModels";
import { ExtensionsView } from "../views/ExtensionsView";
import { MemoryView } from "../views/MemoryView";
import { PluginsView } from "../views/PluginsView";
import { ConnectionsView } from "../views/ConnectionsView";
import { SourcesView } from "../views/SourcesView";
import { type LocalStateStore, STORAGE_ERROR_EVENT } from "../state/localStateStore";
import { ThumbnailStore } from "../state/thumbnailStore";
import {
  PANEL_WIDTHS_KEY,
  type PanelWidths,
  SIDEBAR_COLLAPSED_KEY,
  THEME_KEY,
  type Theme,
  clampWidth,
  readPanelWidths,
  readTheme,
} from "./layout";
import { type Conversation, listConversations, openConversation, selectConversation } from "./conversations";
import { ConversationView } from "./ConversationView";
import { openingConversation } from "./composerDraft";
import { ConversationHistory } from "./ConversationHistory";
import { shellChannel, useCesiumMcp, useOpenLayersMcp, usePageTools } from "../agent/pageTools";
import { Scene3dHost } from "../map/scene3d";
import type OlMap from "ol/Map";
import { McpRequestDialog } from "./McpRequestDialog";
import { olCardMap } from "../conversation/olCardMap";
import { desktopStepHook } from "../conversation/desktopSteps";
import { PLAN_EDIT_EVENT } from "../tasks/planEdit";
import { DESKTOP_SETTINGS_OPEN_EVENT, Dialogs, type RequestedDialog } from "./Dialogs";
import { TelemetryNotice } from "./TelemetrySettings";
import { TitleBar } from "./TitleBar";
import { UpdateNotice } from "./UpdateNotice";
import { listen } from "./pageEvents";
import { type ViewDialog, ViewDialogs } from "../views/ViewDialogs";

export const INTERACTIVE_MARK = "tellan-interactive";

type MainView = "conversation" | "memory" | "sources" | "connections" | "models" | "extensions" | "plugins";

// Only the sources view has its commands in the program; the others stay empty until theirs
// are, rather than claiming there is nothing to show.
const VIEWS: MainView[] = ["conversation", "memory", "sources", "connections", "models", "extensions", "plugins"];

interface AppProps {
  store: LocalStateStore;
  language: Language;
  desktop: boolean;
  call?: CommandCall;
}

function ColumnResizer(props: {
  label: string;
  width: number;
  direction: 1 | -1;
  onResize(width: number): void;
}) {
  const onPointerDown = (event: PointerEvent<HTMLDivElement>) => {
    if (event.button !== 0) return;
    const startX = event.clientX;
    const startWidth = props.width;
    const target = event.currentTarget;
    target.setPointerCapture?.(event.pointerId);
    const move = (e: globalThis.PointerEvent) => props.onResize(startWidth + props.direction * (e.clientX - startX));
    const up = () => {
      target.removeEventListener("pointermove", move);
      target.removeEventListener("pointerup", up);
    };
    target.addEventListener("pointermove", move);
    target.addEventListener("pointerup", up);
  };
  const onKeyDown = (event: KeyboardEvent) => {
    const step = event.key === "ArrowRight" ? 16 : event.key === "ArrowLeft" ? -16 : 0;
    if (step !== 0) props.onResize(props.width + props.direction * step);
  };
  return (
    <div
      className="workspace-resizer"
      role="separator"
      aria-orientation="vertical"
      aria-label={props.label}
      aria-valuenow={props.width}
      tabIndex={0}
      onPointerDown={onPointerDown}
      onKeyDown={onKeyDown}
    />
  );
}

// The view tabs stay over the top of their column: what the column brings into view (a form it
// opens, a field it focuses) comes below them, however many lines the tabs take.
function keepClearOfTabs(tabs: HTMLElement | null) {
  const column = tabs?.parentElement;
  if (!tabs || !column || typeof ResizeObserver === "undefined") return;
  const observer = new ResizeObserver(() => column.style.setProperty("--workspace-tabs-height", `${tabs.offsetHeight}px`));
  observer.observe(tabs);
  return () => observer.disconnect();
}

export function App({ store, language: initialLanguage, desktop, call = callCommand }: AppProps) {
  const [language, setLanguage] = useState(initialLanguage);
  const [preference, setPreference] = useState(() => languagePreference(store.getItem(LANGUAGE_KEY)));
  const [theme, setTheme] = useState<Theme>(() => readTheme(store.getItem(THEME_KEY)));
  const auth = useAuth(desktop, call);
  // Without the shell there is no program to ask: the preview shows the workspace.
  const signedIn = !desktop || auth.status?.state === "connected";
  const [conversation, setConversation] = useState(() => openConversation(store, t(initialLanguage, "newConversation")));
  // The whole window follows the conversation opened: drawn as a transition, the page keeps
  // drawing frames while it renders. The column still shown meanwhile holds its composer.
  const [opening] = useState(openingConversation);
  const openFromHistory = (next: Conversation) => {
    opening.open(next.id);
    startTransition(() => setConversation(next));
  };
  const openById = (id: string) => {
    const next = listConversations(store).find((c) => c.id === id);
    if (!next) return;
    selectConversation(store, id);
    openFromHistory(next);
  };
  const { area, setArea, keep: keepArea, keepForMessage, keeping } = useAreaRanges(call, conversation.id, language);
  const [olMap, setOlMap] = useState<OlMap | null>(null);
  const openLayersMcp = useOpenLayersMcp(olMap, (key) => store.getItem(key));
  const [scene3d] = useState(() => new Scene3dHost());
  const cesiumMcp = useCesiumMcp(scene3d, call, conversation.id, (key) => store.getItem(key));
  const runTool = usePageTools(call, conversation.id, desktop, openLayersMcp, cesiumMcp, desktopStepHook(conversation.id, call));
  const [overlays, setOverlays] = useState<MapOverlays>(NO_OVERLAYS);
  const [requested, setRequested] = useState<RequestedDialog | null>(null);
  const [viewDialog, setViewDialog] = useState<ViewDialog | null>(null);
  const [view, setView] = useState<MainView>("conversation");
  // A kind of channel asked for where a model is chosen, for the models view's editor.
  const [modelsStart, setModelsStart] = useState<ChannelKind | null>(null);
  useEffect(
    () =>
      listen<{ kind?: unknown }>(MODELS_OPEN_EVENT, (detail) => {
        setView("models");
        setModelsStart(isChannelKind(detail?.kind) ? detail.kind : null);
      }),
    [],
  );
  const [collapsed, setCollapsed] = useState(() => store.getItem(SIDEBAR_COLLAPSED_KEY) === "true");
  const [tasksOpen, setTasksOpen] = useState(true);
  const [widths, setWidths] = useState<PanelWidths>(() => readPanelWidths(store.getItem(PANEL_WIDTHS_KEY)));
  const [storageFailed, setStorageFailed] = useState(false);
  // Opened when the sources view first asks for it; a store that cannot open keeps nothing.
  const [thumbnails, setThumbnails] = useState<Promise<ThumbnailStore> | null>(null);
  useEffect(() => {
    if (view === "sources" && desktop && !thumbnails && typeof indexedDB !== "undefined") setThumbnails(ThumbnailStore.open());
  }, [view, desktop, thumbnails]);
  // Bumped when a source is saved: the planner and the map read the sources again.
  const [sourcesRevision, setSourcesRevision] = useState(0);

  // Marked once, when the page first shows the sign-in screen or the workspace (benchmarks).
  const interactive = !desktop || auth.status !== null;
  useEffect(() => {
    if (interactive && performance.getEntriesByName(INTERACTIVE_MARK).length === 0) performance.mark(INTERACTIVE_MARK);
  }, [interactive]);

  useEffect(() => {
    document.documentElement.dataset.theme = theme;
    document.documentElement.lang = language;
  }, [theme, language]);

  // The tray menu speaks the interface's language.
  useEffect(() => {
    if (desktop) call("desktop_tray_locale_set", { locale: language }).catch(() => undefined);
  }, [desktop, language, call]);

  const chooseTheme = (next: Theme) => {
    store.setItem(THEME_KEY, next);
    setTheme(next);
  };

  const chooseLanguagePreference = (next: LanguagePreference) => {
    saveLanguage(store, next);
    setPreference(next);
    setLanguage(chooseLanguage(store.getItem(LANGUAGE_KEY), navigator.language ?? ""));
  };

  // A plan opened for editing needs the planner of the tasks panel.
  useEffect(() => listen(PLAN_EDIT_EVENT, () => setTasksOpen(true)), []);

  useEffect(() => {
    const onError = () => setStorageFailed(true);
    window.addEventListener(STORAGE_ERROR_EVENT, onError);
    return () => window.removeEventListener(STORAGE_ERROR_EVENT, onError);
  }, []);

  const toggleSidebar = () => {
    setCollapsed((value) => {
      store.setItem(SIDEBAR_COLLAPSED_KEY, String(!value));
      return !value;
    });
  };

  const resize = (panel: keyof PanelWidths) => (width: number) => {
    setWidths((current) => {
      const next = { ...current, [panel]: clampWidth(panel, width) };
      store.setItem(PANEL_WIDTHS_KEY, JSON.stringify(next));
      return next;
    });
  };

  const columns = [
    collapsed ? null : `${widths.sidebar}px`,
    collapsed ? null : "4px",
    "minmax(0, 1fr)",
    tasksOpen ? "4px" : null,
    tasksOpen ? `${widths.tasks}px` : null,
  ].filter(Boolean);
  const current = VIEWS.includes(view) ? view : VIEWS[0];

  return (
    <div className="app-shell">
      <TitleBar
        language={language}
        desktop={desktop}
        sidebarCollapsed={collapsed}
        tasksOpen={tasksOpen}
        onToggleSidebar={toggleSidebar}
        onToggleTasks={() => setTasksOpen((open) => !open)}
        accountMenu={
          signedIn && (
            <AccountMenu
              language={language}
              languagePreference={preference}
              theme={theme}
              userId={auth.status?.userId ?? null}
              desktop={desktop}
              call={call}
              onTheme={chooseTheme}
              onLanguage={chooseLanguagePreference}
              onSignOut={() => void auth.logout()}
              onOpenCache={() => setRequested("cache")}
              onOpenNetwork={() => setRequested("network")}
              onOpenView={setViewDialog}
            />
          )
        }
      />
      {storageFailed && (
        <div className="app-notice" role="alert">
          {t(language, "storageError")}
        </div>
      )}
      {signedIn && desktop && auth.status?.userId && (
        <TelemetryNotice
          language={language}
          call={call}
          store={store}
          accountId={auth.status.userId}
          onOpenSettings={() => window.dispatchEvent(new Event(DESKTOP_SETTINGS_OPEN_EVENT))}
        />
      )}
      {signedIn && desktop && <UpdateNotice language={language} call={call} />}
      {signedIn && (
        <Dialogs
          language={language}
          languagePreference={preference}
          storage={store}
          call={call}
          desktop={desktop}
          conversationId={conversation.id}
          userId={auth.status?.userId ?? null}
          onLanguage={chooseLanguagePreference}
          requested={requested}
          onRequestedClose={() => setRequested(null)}
        />
      )}
      {signedIn && desktop && (
        <ViewDialogs
          language={language}
          call={call}
          store={store}
          accountId={auth.status?.userId ?? null}
          conversationId={conversation.id}
          open={viewDialog}
          onOpen={setViewDialog}
        />
      )}
      {signedIn && desktop && <McpRequestDialog language={language} conversationId={conversation.id} call={call} />}
      {!signedIn ? (
        <SignInScreen auth={auth} language={language} />
      ) : (
        <div className="workspace" style={{ gridTemplateColumns: columns.join(" ") }}>
          {!collapsed && (
            <>
              <aside className="workspace-sidebar" aria-label={t(language, "navigation")}>
                <nav className="workspace-nav" ref={keepClearOfTabs}>
                  {VIEWS.map((entry) => (
                    <button
                      key={entry}
                      type="button"
                      className="workspace-nav-item"
                      aria-current={entry === view ? "page" : undefined}
                      onClick={() => setView(entry)}
                    >
                      {t(language, entry)}
                    </button>
                  ))}
                </nav>
                <section className="workspace-view" aria-label={t(language, current)}>
                  {current === "conversation" && desktop ? (
                    <ConversationHistory language={language} call={call} store={store} current={conversation} onOpen={openFromHistory} />
                  ) : null}
                  {current === "conversation" && desktop ? (
                    <ConversationView
                      key={conversation.id}
                      language={language}
                      call={call}
                      store={store}
                      conversationId={conversation.id}
                      channel={shellChannel}
                      runTool={runTool}
                      map={olCardMap(setOverlays, olMap)}
                      onOpenConversation={openById}
                      beforeSend={() => keepForMessage(conversation.id)}
                      opening={opening}
                    />
                  ) : null}
                  {current === "memory" && desktop ? <MemoryView language={language} call={call} conversationId={conversation.id} /> : null}
                  {current === "sources" && desktop ? <SourcesView language={language} call={call} thumbnails={thumbnails} onSaved={() => setSourcesRevision((n) => n + 1)} /> : null}
                  {current === "connections" && desktop ? <ConnectionsView language={language} call={call} conversationId={conversation.id} /> : null}
                  {current === "models" && desktop ? (
                    <ModelsView language={language} call={call} start={modelsStart} onStarted={() => setModelsStart(null)} />
                  ) : null}
                  {current === "extensions" && desktop ? <ExtensionsView language={language} call={call} conversationId={conversation.id} /> : null}
                  {current === "plugins" && desktop ? <PluginsView language={language} call={call} /> : null}
                </section>
              </aside>
              <ColumnResizer
                label={t(language, "resizeColumn")}
                width={widths.sidebar}
                direction={1}
                onResize={resize("sidebar")}
              />
            </>
          )}
          <main className="workspace-map" aria-label={t(language, "map")}>
            <div className="workspace-map-canvas">
              <MapView
                language={language}
                desktop={desktop}
                call={call}
                area={area}
                onArea={setArea}
                onNewArea={desktop ? keepArea : undefined}
                overlays={overlays}
                onOverlays={setOverlays}
                sourcesRevision={sourcesRevision}
                onMap={setOlMap}
                scene3d={scene3d}
                conversationId={conversation.id}
                store={store}
              />
            </div>
          </main>
          {tasksOpen && (
            <>
              <ColumnResizer
                label={t(language, "resizeColumn")}
                width={widths.tasks}
                direction={-1}
                onResize={resize("tasks")}
              />
              <aside className="workspace-tasks" aria-label={t(language, "tasksAndResults")}>
                <h2 className="workspace-panel-title">{t(language, "tasksAndResults")}</h2>
                {desktop ? (
                  <TasksPanel
                    language={language}
                    call={call}
                    conversationId={conversation.id}
                    accountId={auth.status?.userId ?? null}
                    area={area}
                    onArea={setArea}
                    onNewArea={keepArea}
                    keeping={keeping}
                    onOverlays={setOverlays}
                    sourcesRevision={sourcesRevision}
                    store={store}
                  />
                ) : (
                  <p className="workspace-empty">{t(language, "noTasks")}</p>
                )}
              </aside>
            </>
          )}
        </div>
      )}
    </div>
  );
}
