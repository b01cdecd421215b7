import "@fontsource-variable/noto-sans-sc/wght.css";
import "./styles/fonts.css";
import "./styles/startup.css";
import "./styles/app.css";
import { boot } from "./boot";
import { currentLanguage } from "./i18n";
import { isDesktop } from "./ipc/bridge";
import { LocalStateStore } from "./state/localStateStore";
import { currentStartup } from "./startup/startup";

const language = currentLanguage();
const root = document.getElementById("root");
if (root) {
  void boot({
    root,
    language,
    desktop: isDesktop(),
    startup: currentStartup(document, language),
    openStore: () => LocalStateStore.open(),
  });
}
