// The 3D view of the map column: opens the globe engine's chunk the first time it is shown,
// or says why 3D cannot be drawn here instead of leaving the view blank.
import { useEffect, useRef, useState } from "react";
import { type Language, t } from "../i18n";
import type { CommandCall } from "../ipc/bridge";
import { type Scene3dHost, type SceneModule, loadSceneModule, webglAvailable } from "./scene3d";

interface Scene3dViewProps {
  language: Language;
  desktop: boolean;
  call: CommandCall;
  host: Scene3dHost;
  hidden: boolean;
  // The chunk's loader and the WebGL check; tests hand in their own.
  load?: () => Promise<SceneModule>;
  canDraw?: () => boolean;
}

type ViewState = { state: "loading" } | { state: "ready" } | { state: "unavailable"; reason: string };

export function Scene3dView({ language, desktop, call, host, hidden, load = loadSceneModule, canDraw = webglAvailable }: Scene3dViewProps) {
  const element = useRef<HTMLDivElement>(null);
  const [view, setView] = useState<ViewState>({ state: "loading" });

  useEffect(() => {
    const container = element.current;
    if (!container) return;
    let gone = false;
    let created: { destroy(): void } | null = null;
    const unavailable = (reason: string) => {
      host.attach(new Error(reason));
      setView({ state: "unavailable", reason });
    };
    if (!canDraw()) {
      unavailable(t(language, "scene3dNoWebgl"));
      return;
    }
    load()
      .then((module) => module.createScene(container, { call, desktop }))
      .then(
        (scene) => {
          if (gone) return scene.destroy();
          created = scene;
          host.attach(scene);
          setView({ state: "ready" });
        },
        (error: unknown) => {
          if (!gone) unavailable(`${t(language, "scene3dFailed")}${error instanceof Error ? error.message : String(error)}`);
        },
      );
    return () => {
      gone = true;
      host.detach();
      created?.destroy();
    };
    // The globe is made once per shell and command wrapper.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [desktop, call, host]);

  // The globe engine writes its credits' link and their box (its title, its close button) in
  // English: they read in the page's language, also after the language changes.
  useEffect(() => {
    if (view.state !== "ready") return;
    const text = t(language, "dataAttribution");
    const link = element.current?.querySelector(".cesium-credit-expand-link");
    if (link) link.textContent = text;
    document.querySelector(".cesium-credit-lightbox")?.setAttribute("aria-label", text);
    const title = document.querySelector(".cesium-credit-lightbox-title");
    if (title) title.textContent = t(language, "dataAttributionTitle");
    document.querySelector(".cesium-credit-lightbox-close")?.setAttribute("aria-label", t(language, "dataAttributionClose"));
  }, [view.state, language]);

  return (
    <div className="scene3d-view" hidden={hidden} data-scene-state={view.state}>
      <div ref={element} className="scene3d-canvas" data-testid="scene3d" />
      {view.state === "loading" && (
        <p className="map-notice" role="status">
          {t(language, "scene3dLoading")}
        </p>
      )}
      {view.state === "unavailable" && (
        <p className="scene3d-unavailable" role="alert">
          {view.reason}
        </p>
      )}
    </div>
  );
}
