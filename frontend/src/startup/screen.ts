// The start-up screen's markup: written into the entry document at build time, and rendered
// by the bundle itself when a document lacks it. Each text carries its English form in
// `data-en`, which the start-up script swaps in.

export type Language = "zh-CN" | "en";

export const STARTUP_TEXTS = {
  welcome: { "zh-CN": "欢迎使用 Tellan Agent", en: "Welcome to Tellan Agent" },
  description: { "zh-CN": "从对话出发，探索地理数据。", en: "Explore geographic data through conversation." },
  caption: { "zh-CN": "影像 · 矢量 · 三维", en: "Imagery · Vector · 3D" },
} as const;

export const STARTUP_SCREEN_ID = "tellan-startup-boot";
export const STARTUP_LOGO = "/tellan-agent-symbol-blue-violet.png";

function text(key: keyof typeof STARTUP_TEXTS, tag: string, className: string, language: Language): string {
  const entry = STARTUP_TEXTS[key];
  return `<${tag} class="${className}" data-startup-text="${key}" data-en="${entry.en}">${entry[language]}</${tag}>`;
}

const MERIDIANS = [20, 45, 70]
  .map((rx) => `<ellipse cx="100" cy="100" rx="${rx}" ry="90" />`)
  .join("");

export function startupScreenMarkup(language: Language): string {
  return `<div id="${STARTUP_SCREEN_ID}" class="startup-boot" lang="${language}">
  <div class="startup-boot-titlebar">
    <span class="startup-boot-product">Tellan Agent</span>
    <div class="startup-boot-controls">
      <button type="button" class="startup-boot-button" data-boot-window="minimize" aria-label="最小化">−</button>
      <button type="button" class="startup-boot-button" data-boot-window="toggle_maximize" aria-label="最大化">□</button>
      <button type="button" class="startup-boot-button startup-boot-button--close" data-boot-window="close" aria-label="关闭">×</button>
    </div>
  </div>
  <section class="startup-splash" role="status" aria-label="Tellan Agent">
    <div class="startup-splash-grid" aria-hidden="true"></div>
    <div class="startup-splash-stars" aria-hidden="true"></div>
    <div class="startup-splash-globe" aria-hidden="true"><div class="startup-splash-aura"></div></div>
    <svg class="startup-splash-orbit startup-splash-orbit--inner" viewBox="0 0 400 200" aria-hidden="true"><ellipse cx="200" cy="100" rx="190" ry="58" /></svg>
    <svg class="startup-splash-orbit startup-splash-orbit--outer" viewBox="0 0 400 200" aria-hidden="true"><ellipse cx="200" cy="100" rx="196" ry="84" /></svg>
    <div class="startup-splash-satellite" aria-hidden="true"></div>
    <div class="startup-splash-sphere" aria-hidden="true">
      <svg class="startup-splash-meridians" viewBox="0 0 200 200">${MERIDIANS}<line x1="10" y1="100" x2="190" y2="100" /></svg>
      <div class="startup-splash-scan"></div>
    </div>
    <img class="startup-splash-logo" src="${STARTUP_LOGO}" width="72" height="72" alt="" />
  </section>
  <div class="startup-copy">
    ${text("welcome", "h1", "startup-copy-welcome", language)}
    ${text("description", "p", "startup-copy-description", language)}
    <div class="startup-copy-light" aria-hidden="true"></div>
    ${text("caption", "p", "startup-copy-caption", language)}
  </div>
</div>`;
}
