// Interface language: the saved preference, else the web view's own language.
import type { Language } from "./startup/screen";

export type { Language };

export const LANGUAGE_KEY = "tellan-agent-language-v1";

export type LanguagePreference = "auto" | "zh-CN" | "en";

interface StoredLanguage {
  language?: unknown;
}

// Same rule as the start-up script: English for "en", or for anything but "zh-CN" on a web
// view whose language is not Chinese.
export function chooseLanguage(saved: string | null, viewLanguage: string): Language {
  let language: unknown;
  try {
    const parsed: unknown = saved ? JSON.parse(saved) : null;
    if (parsed && typeof parsed === "object") language = (parsed as StoredLanguage).language;
  } catch {
    language = undefined;
  }
  if (language === "en") return "en";
  if (language === "zh-CN") return "zh-CN";
  return viewLanguage.toLowerCase().startsWith("zh") ? "zh-CN" : "en";
}

// Writes the interface language, keeping the reply language stored beside it.
export function saveLanguage(storage: Pick<Storage, "getItem" | "setItem">, preference: LanguagePreference): void {
  let stored: Record<string, unknown> = {};
  try {
    const parsed: unknown = JSON.parse(storage.getItem(LANGUAGE_KEY) ?? "null");
    if (parsed && typeof parsed === "object") stored = parsed as Record<string, unknown>;
  } catch {
    stored = {};
  }
  storage.setItem(LANGUAGE_KEY, JSON.stringify({ ...stored, language: preference }));
}

export function languagePreference(saved: string | null): LanguagePreference {
  try {
    const language: unknown = saved ? (JSON.parse(saved) as StoredLanguage).language : undefined;
    return language === "en" || language === "zh-CN" ? language : "auto";
  } catch {
    return "auto";
  }
}

export function currentLanguage(storage: Storage = localStorage, viewLanguage = navigator.language ?? ""): Language {
  let saved: string | null = null;
  try {
    saved = storage.getItem(LANGUAGE_KEY);
  } catch {
    saved = null;
  }
  return chooseLanguage(saved, viewLanguage);
}

const TEXTS = {
  preview: { "zh-CN": "界面预览", en: "界面预览" },
  minimize: { "zh-CN": "最小化", en: "Minimize" },
  maximize: { "zh-CN": "最大化", en: "Maximize" },
  restore: { "zh-CN": "还原", en: "Restore" },
  closeToTray: { "zh-CN": "关闭到托盘", en: "Close to tray" },
  toggleSidebar: { "zh-CN": "收起或展开侧栏", en: "Collapse or expand the sidebar" },
  toggleTasks: { "zh-CN": "收起或展开任务与成果", en: "Collapse or expand tasks and results" },
  navigation: { "zh-CN": "导航", en: "Navigation" },
  conversation: { "zh-CN": "对话", en: "Conversation" },
  sources: { "zh-CN": "影像源", en: "Sources" },
  models: { "zh-CN": "模型", en: "Models" },
  noConversations: { "zh-CN": "还没有会话。", en: "No conversations yet." },
  noSources: { "zh-CN": "还没有影像源。", en: "No imagery sources yet." },
  noModels: { "zh-CN": "还没有模型渠道。", en: "No model channels yet." },
  settings: { "zh-CN": "设置", en: "Settings" },
  backgroundRuntime: { "zh-CN": "本机后台", en: "Background runtime" },
  backgroundChecking: { "zh-CN": "正在读取后台状态…", en: "Reading the background status…" },
  backgroundRunning: { "zh-CN": "后台运行中", en: "The background runtime is running" },
  backgroundStopped: { "zh-CN": "后台已停止", en: "The background runtime is stopped" },
  backgroundDownloads: { "zh-CN": "下载", en: "Downloads" },
  backgroundCommands: { "zh-CN": "后台命令", en: "Background commands" },
  backgroundAiTurns: { "zh-CN": "AI 执行", en: "AI runs" },
  backgroundStart: { "zh-CN": "启动后台", en: "Start" },
  backgroundStop: { "zh-CN": "停止后台", en: "Stop" },
  map: { "zh-CN": "地图", en: "Map" },
  tasksAndResults: { "zh-CN": "任务与成果", en: "Tasks and results" },
  noTasks: { "zh-CN": "还没有任务。", en: "No tasks yet." },
  resizeColumn: { "zh-CN": "调整栏宽", en: "Resize column" },
  storageError: {
    "zh-CN": "本机记录保存失败，当前内容仍在使用中。",
    en: "Local records could not be saved; the current content stays in use.",
  },
  signInTitle: { "zh-CN": "登录 Tellan Agent", en: "Sign in to Tellan Agent" },
  signInLead: { "zh-CN": "使用 Tellan 账号登录后开始工作。", en: "Sign in with your Tellan account to start." },
  signIn: { "zh-CN": "登录", en: "Sign in" },
  signInWaiting: {
    "zh-CN": "已在浏览器中打开授权页面，完成授权后会自动进入。",
    en: "The sign-in page is open in your browser; the workspace opens once you approve.",
  },
  signInReopen: { "zh-CN": "重新打开授权页面", en: "Open the sign-in page again" },
  signInUnconfigured: {
    "zh-CN": "尚未配置 Tellan 账号服务，暂时无法登录。",
    en: "The Tellan account service is not configured, so signing in is not possible.",
  },
  signInChecking: { "zh-CN": "正在读取登录状态…", en: "Reading the sign-in state…" },
  retry: { "zh-CN": "重试", en: "Retry" },
  account: { "zh-CN": "账号", en: "Account" },
  signOut: { "zh-CN": "退出登录", en: "Sign out" },
  theme: { "zh-CN": "主题", en: "Theme" },
  themeLight: { "zh-CN": "浅色", en: "Light" },
  themeDark: { "zh-CN": "深色", en: "Dark" },
  language: { "zh-CN": "语言", en: "Language" },
  languageAuto: { "zh-CN": "跟随系统", en: "System" },
  mapTools: { "zh-CN": "地图工具", en: "Map tools" },
  drawRectangle: { "zh-CN": "矩形", en: "Rectangle" },
  drawPolygon: { "zh-CN": "多边形", en: "Polygon" },
  clearArea: { "zh-CN": "清除范围", en: "Clear area" },
  area: { "zh-CN": "范围", en: "Area" },
  noArea: { "zh-CN": "在地图上绘制范围，或导入 GeoJSON。", en: "Draw an area on the map or import GeoJSON." },
  importGeoJson: { "zh-CN": "导入 GeoJSON", en: "Import GeoJSON" },
  rangeName: { "zh-CN": "范围名称", en: "Range name" },
  saveRange: { "zh-CN": "保存范围", en: "Save range" },
  savedRanges: { "zh-CN": "已保存的范围", en: "Saved ranges" },
} as const;

export type TextKey = keyof typeof TEXTS;

export function t(language: Language, key: TextKey): string {
  return TEXTS[key][language];
}
