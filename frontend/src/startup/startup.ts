// The bundle's side of the start-up screen: the state published by the start-up script, or
// one of its own when that script did not run, and how long the screen stays.
import type { StartupState } from "../ipc/bridge";
import { type Language, STARTUP_SCREEN_ID, startupScreenMarkup } from "./screen";

export const MIN_STARTUP_MS = 2000;
const LEAVE_MS = 180;

function prefersReducedMotion(): boolean {
  try {
    return window.matchMedia?.("(prefers-reduced-motion: reduce)").matches ?? false;
  } catch {
    return false;
  }
}

// Without the start-up script the bundle keeps the screen 2 s from its own start, and
// draws the screen itself when the entry document has none.
export function fallbackStartup(doc: Document, language: Language, now: number): StartupState {
  let screen = doc.getElementById(STARTUP_SCREEN_ID);
  if (!screen) {
    const holder = doc.createElement("div");
    holder.innerHTML = startupScreenMarkup(language);
    screen = holder.firstElementChild as HTMLElement;
    doc.body.appendChild(screen);
  }
  const element = screen;
  let leaving: Promise<void> | null = null;
  return {
    ready: Promise.resolve(),
    startedAt: now,
    finish() {
      leaving ??= new Promise<void>((resolve) => {
        element.classList.add("startup-boot--leaving");
        window.setTimeout(
          () => {
            element.remove();
            resolve();
          },
          prefersReducedMotion() ? 0 : LEAVE_MS,
        );
      });
      return leaving;
    },
  };
}

export function currentStartup(doc: Document, language: Language): StartupState {
  return window.__TELLAN_STARTUP__ ?? fallbackStartup(doc, language, performance.now());
}

// Keeps the screen until the window has been revealed and 2 s have passed since then.
export async function keepStartupScreen(startup: StartupState, now: () => number = () => performance.now()) {
  await startup.ready;
  const wait = startup.startedAt + MIN_STARTUP_MS - now();
  if (wait > 0) await new Promise((resolve) => window.setTimeout(resolve, wait));
  await startup.finish();
}
