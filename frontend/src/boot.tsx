// The main bundle's start: open the local state store, render the application (or the
// recovery screen) into #root, and retire the start-up screen.
import { createRoot, type Root } from "react-dom/client";
import { App } from "./app/App";
import { RecoveryScreen } from "./app/RecoveryScreen";
import type { Language } from "./i18n";
import type { StartupState } from "./ipc/bridge";
import type { LocalStateStore } from "./state/localStateStore";
import { keepStartupScreen } from "./startup/startup";

export interface BootOptions {
  root: HTMLElement;
  language: Language;
  desktop: boolean;
  startup: StartupState;
  openStore(): Promise<LocalStateStore>;
}

// Resolves, with the React root, once the application or the recovery screen has been handed
// to React.
export async function mountApplication(options: BootOptions): Promise<Root> {
  const root = createRoot(options.root);
  let failures = 0;
  const attempt = async (): Promise<void> => {
    try {
      const store = await options.openStore();
      root.render(<App store={store} language={options.language} desktop={options.desktop} />);
    } catch (error) {
      root.render(<RecoveryScreen key={++failures} error={error} onRetry={attempt} />);
    }
  };
  await attempt();
  return root;
}

export async function boot(options: BootOptions): Promise<void> {
  void keepStartupScreen(options.startup);
  await mountApplication(options);
}
