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
  noSources: { "zh-CN": "还没有影像源。", en: "No imagery sources yet." },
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
  signInStopWaiting: { "zh-CN": "不再等待", en: "Stop waiting" },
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
  close: { "zh-CN": "关闭", en: "Close" },
  interfaceLanguage: { "zh-CN": "界面语言", en: "Interface language" },
  replyLanguage: { "zh-CN": "回复语言", en: "Reply language" },
  replyAsInterface: { "zh-CN": "与界面相同", en: "Same as the interface" },
  openBackground: { "zh-CN": "本机后台…", en: "Background runtime…" },
  openLanguage: { "zh-CN": "语言…", en: "Language…" },
  openApplicationSettings: { "zh-CN": "应用设置…", en: "Application settings…" },
  openNetwork: { "zh-CN": "网络与代理…", en: "Network and proxy…" },
  applicationSettings: { "zh-CN": "应用设置", en: "Application settings" },
  approval: { "zh-CN": "确认下载", en: "Approve the download" },
  source: { "zh-CN": "图源", en: "Source" },
  attribution: { "zh-CN": "署名", en: "Attribution" },
  licence: { "zh-CN": "许可", en: "Licence" },
  tiles: { "zh-CN": "瓦片数", en: "Tiles" },
  zoomLevels: { "zh-CN": "缩放级别", en: "Zoom levels" },
  minZoom: { "zh-CN": "最小级别", en: "Lowest level" },
  maxZoom: { "zh-CN": "最大级别", en: "Highest level" },
  diskBudget: { "zh-CN": "所需磁盘空间", en: "Disk space needed" },
  outputFormats: { "zh-CN": "输出格式", en: "Output formats" },
  outputDirectory: { "zh-CN": "输出目录", en: "Output folder" },
  outputCrs: { "zh-CN": "成果坐标系", en: "Output CRS" },
  approveAndStart: { "zh-CN": "批准并开始", en: "Approve and start" },
  discardPlan: { "zh-CN": "放弃", en: "Discard" },
  imageryDownload: { "zh-CN": "影像下载", en: "Imagery download" },
  planDownload: { "zh-CN": "生成下载计划", en: "Plan the download" },
  planEstimate: {
    "zh-CN": "预计最多 {tiles} 个瓦片，解码后约 {size}",
    en: "Up to {tiles} tiles, about {size} decoded",
  },
  jobs: { "zh-CN": "下载任务", en: "Downloads" },
  jobQueued: { "zh-CN": "排队中", en: "Queued" },
  jobDownloading: { "zh-CN": "下载中", en: "Downloading" },
  jobPaused: { "zh-CN": "已暂停", en: "Paused" },
  jobProcessing: { "zh-CN": "处理中", en: "Processing" },
  jobVerifying: { "zh-CN": "校验中", en: "Verifying" },
  jobCompleted: { "zh-CN": "已完成", en: "Completed" },
  jobPartial: { "zh-CN": "部分完成", en: "Partly completed" },
  jobFailed: { "zh-CN": "失败", en: "Failed" },
  jobCancelled: { "zh-CN": "已取消", en: "Cancelled" },
  pause: { "zh-CN": "暂停", en: "Pause" },
  resume: { "zh-CN": "继续", en: "Resume" },
  cancel: { "zh-CN": "取消", en: "Cancel" },
  showOnMap: { "zh-CN": "在地图上显示", en: "Show on map" },
  shownResults: { "zh-CN": "地图上的成果", en: "Results on the map" },
  hideResult: { "zh-CN": "隐藏", en: "Hide" },
  basemapFailing: {
    "zh-CN": "底图瓦片无法加载（离线、被拦截或代理问题），地图暂无底图。",
    en: "Basemap tiles cannot be loaded (offline, blocked or a proxy problem); the map has no basemap for now.",
  },
  openFolder: { "zh-CN": "打开文件夹", en: "Open folder" },
  events: { "zh-CN": "事件", en: "Events" },
  resultPreview: { "zh-CN": "预览图", en: "preview picture" },
  failureCause: { "zh-CN": "原因：{cause}", en: "cause: {cause}" },
  failurePhase: { "zh-CN": "阶段：{phase}", en: "phase: {phase}" },
  noResultPreview: { "zh-CN": "此任务没有可显示的成果", en: "This job has no result to show" },
  credentialStored: { "zh-CN": "已保存凭据", en: "credential stored" },
  sourceId: { "zh-CN": "图源标识", en: "Source id" },
  sourceName: { "zh-CN": "图源名称", en: "Source name" },
  urlTemplate: { "zh-CN": "瓦片地址模板", en: "Tile URL template" },
  trustedHttp: { "zh-CN": "允许此图源使用 HTTP", en: "Allow HTTP for this source" },
  tokenParameter: { "zh-CN": "令牌参数名", en: "Token parameter" },
  token: { "zh-CN": "访问令牌", en: "Access token" },
  save: { "zh-CN": "保存", en: "Save" },
  addSource: { "zh-CN": "添加图源", en: "Add a source" },
  network: { "zh-CN": "网络与代理", en: "Network and proxy" },
  proxyMode: { "zh-CN": "代理方式", en: "Proxy" },
  proxyAuto: { "zh-CN": "跟随系统", en: "System" },
  proxyManual: { "zh-CN": "手动", en: "Manual" },
  proxyDirect: { "zh-CN": "不使用代理", en: "None" },
  proxyAddress: { "zh-CN": "代理地址", en: "Proxy address" },
  proxyInUse: { "zh-CN": "当前代理", en: "Proxy in use" },
  proxyNone: { "zh-CN": "直连", en: "direct" },
  networkTest: { "zh-CN": "测试连接", en: "Test" },
  networkTestPassed: { "zh-CN": "连接正常", en: "Connection works" },
  workspaceFolder: { "zh-CN": "工作区", en: "Workspace" },
  fullAccess: { "zh-CN": "允许完全访问工作区（不再逐次确认）", en: "Full workspace access (no confirmation each time)" },
  saveCrs: { "zh-CN": "保存成果坐标系", en: "Save output CRS" },
  dataDownloads: { "zh-CN": "数据下载", en: "Data downloads" },
  inspect: { "zh-CN": "检查", en: "Inspect" },
  newConversation: { "zh-CN": "新会话", en: "New conversation" },
  askPlaceholder: { "zh-CN": "输入问题…", en: "Ask a question…" },
  sendMessage: { "zh-CN": "发送", en: "Send" },
  stopTurn: { "zh-CN": "停止", en: "Stop" },
  approveRequest: { "zh-CN": "允许", en: "Approve" },
  declineRequest: { "zh-CN": "拒绝", en: "Decline" },
  waitingForModel: { "zh-CN": "等待模型回复…", en: "Waiting for the model…" },
  conversationHistory: { "zh-CN": "会话历史", en: "Conversation history" },
  forkConversation: { "zh-CN": "分叉", en: "Fork" },
  deleteConversation: { "zh-CN": "删除会话", en: "Delete conversation" },
  queuedMessages: { "zh-CN": "排队的消息", en: "Queued messages" },
  removeQueued: { "zh-CN": "移除", en: "Remove" },
  mapTools: { "zh-CN": "地图工具", en: "Map tools" },
  drawRectangle: { "zh-CN": "矩形", en: "Rectangle" },
  drawPolygon: { "zh-CN": "多边形", en: "Polygon" },
  clearArea: { "zh-CN": "清除范围", en: "Clear area" },
  mapSource: { "zh-CN": "地图图源", en: "Map imagery" },
  mapUnavailable: { "zh-CN": "地图尚未就绪", en: "The map is not ready" },
  preview3dUnavailable: { "zh-CN": "三维数据需要三维预览，当前版本未提供", en: "3D data needs the 3D preview, which this build does not have" },
  previewLoadFailed: { "zh-CN": "预览加载失败", en: "The preview could not be loaded" },
  showPreview: { "zh-CN": "预览", en: "Preview" },
  discardAsk: { "zh-CN": "丢弃此任务及其记录？", en: "Discard this task and its record?" },
  discardJobAsk: {
    "zh-CN": "从此会话中丢弃这个任务？已下载的文件会保留。",
    en: "Discard this job from the conversation? Files already downloaded are kept.",
  },
  discardConfirm: { "zh-CN": "确认丢弃", en: "Discard it" },
  keep: { "zh-CN": "保留", en: "Keep" },
  rasterOpenInGis: {
    "zh-CN": "原始数值栅格请从成果目录在 QGIS 等栅格软件中打开 GeoTIFF。",
    en: "Open the numeric raster's GeoTIFF from its folder in a raster program such as QGIS.",
  },
  dataPhase_pending: { "zh-CN": "待开始", en: "Pending" },
  dataPhase_queued: { "zh-CN": "排队中", en: "Queued" },
  dataPhase_download: { "zh-CN": "下载中", en: "Downloading" },
  dataPhase_packaging: { "zh-CN": "打包中", en: "Packaging" },
  dataPhase_reprojecting: { "zh-CN": "重投影中", en: "Reprojecting" },
  dataPhase_downloading: { "zh-CN": "下载中", en: "Downloading" },
  dataPhase_processing: { "zh-CN": "处理中", en: "Processing" },
  dataPhase_verifying: { "zh-CN": "校验中", en: "Verifying" },
  dataPhase_done: { "zh-CN": "已完成", en: "Done" },
  dataPhase_completed: { "zh-CN": "已完成", en: "Completed" },
  rasterDownload: { "zh-CN": "数值栅格下载", en: "Numeric raster download" },
  taskTitle: { "zh-CN": "任务名称", en: "Task title" },
  serviceUrl: { "zh-CN": "影像服务地址", en: "Image service address" },
  serviceUrlNeeded: { "zh-CN": "请填写影像服务地址", en: "Enter the image service address" },
  rasterFunction: { "zh-CN": "栅格函数", en: "Raster function" },
  bandIds: { "zh-CN": "波段（从 0 起编号，逗号分隔，留空为全部）", en: "Bands (numbered from 0, comma-separated, empty for all)" },
  bandsInvalid: { "zh-CN": "波段须为从 0 起的整数", en: "Bands must be whole numbers from 0" },
  planDataDownload: { "zh-CN": "生成数据下载计划", en: "Plan the data download" },
  basemapOnly: { "zh-CN": "仅底图", en: "Basemap only" },
  area: { "zh-CN": "范围", en: "Area" },
  noArea: { "zh-CN": "在地图上绘制范围，或导入 GeoJSON。", en: "Draw an area on the map or import GeoJSON." },
  importGeoJson: { "zh-CN": "导入 GeoJSON", en: "Import GeoJSON" },
  rangeName: { "zh-CN": "范围名称", en: "Range name" },
  saveRange: { "zh-CN": "保存范围", en: "Save range" },
  savedRanges: { "zh-CN": "已保存的范围", en: "Saved ranges" },
  downloadCache: { "zh-CN": "下载缓存", en: "Download cache" },
  openDownloadCache: { "zh-CN": "下载缓存…", en: "Download cache…" },
  cacheReading: { "zh-CN": "正在读取缓存…", en: "Reading the cache…" },
  cacheDirectory: { "zh-CN": "缓存目录", en: "Cache folder" },
  cacheTotal: { "zh-CN": "总大小", en: "Total size" },
  cacheUnreadable: { "zh-CN": "无法读取的条目", en: "Unreadable entries" },
  cacheActiveJobs: { "zh-CN": "运行中的影像下载", en: "Imagery downloads running" },
  cacheJobCaches: { "zh-CN": "历史任务缓存", en: "Per-job caches" },
  cacheSharedCaches: { "zh-CN": "共享缓存版本", en: "Shared cache revisions" },
  cacheNone: { "zh-CN": "无", en: "None" },
  cacheTiles: { "zh-CN": "瓦片", en: "Tiles" },
  cacheSize: { "zh-CN": "大小", en: "Size" },
  cacheExpired: { "zh-CN": "过期瓦片", en: "Expired tiles" },
  cacheJob: { "zh-CN": "任务", en: "Job" },
  cacheRevision: { "zh-CN": "版本", en: "Revision" },
  cacheBinding: { "zh-CN": "绑定图源", en: "Source binding" },
  cacheRefresh: { "zh-CN": "刷新", en: "Refresh" },
  cacheVerify: { "zh-CN": "校验缓存", en: "Verify the cache" },
  cacheMigrate: { "zh-CN": "迁入共享缓存", en: "Migrate into the shared cache" },
  cacheRelocation: { "zh-CN": "更改缓存位置", en: "Move the cache" },
  cacheTarget: { "zh-CN": "新的缓存目录", en: "New cache folder" },
  cacheChooseFolder: { "zh-CN": "选择文件夹…", en: "Choose a folder…" },
  cacheChooseTitle: { "zh-CN": "选择放置缓存的文件夹", en: "Choose the folder to hold the cache" },
  cachePreflight: { "zh-CN": "检查目标", en: "Check the target" },
  cacheRelocate: { "zh-CN": "开始迁移", en: "Start the move" },
  cacheSource: { "zh-CN": "当前目录", en: "Current folder" },
  cacheFiles: { "zh-CN": "文件数", en: "Files" },
  cacheAvailable: { "zh-CN": "目标可用空间", en: "Free space at the target" },
  cacheBlockers: { "zh-CN": "不能迁移的原因", en: "Why the move cannot start" },
  cacheOperation: { "zh-CN": "维护操作", en: "Maintenance" },
  cacheActionVerify: { "zh-CN": "校验", en: "Verification" },
  cacheActionMigrate: { "zh-CN": "迁移历史缓存", en: "Migration of per-job caches" },
  cacheActionRelocate: { "zh-CN": "更改位置", en: "Move" },
  cacheRunning: { "zh-CN": "进行中", en: "Running" },
  cacheCompleted: { "zh-CN": "已完成", en: "Completed" },
  cacheFailed: { "zh-CN": "失败", en: "Failed" },
  cacheCancelled: { "zh-CN": "已取消", en: "Cancelled" },
  cachePhasePreparing: { "zh-CN": "准备中", en: "Preparing" },
  cachePhaseVerifying: { "zh-CN": "校验中", en: "Verifying" },
  cachePhaseMigrating: { "zh-CN": "迁移中", en: "Migrating" },
  cachePhaseRelocating: { "zh-CN": "复制中", en: "Copying" },
  cachePhaseSwitching: { "zh-CN": "切换位置", en: "Switching" },
  cachePhaseCompleted: { "zh-CN": "已完成", en: "Completed" },
  cacheChecked: { "zh-CN": "已检查", en: "Checked" },
  cacheMigrated: { "zh-CN": "已迁移", en: "Migrated" },
  cacheSkipped: { "zh-CN": "已跳过", en: "Skipped" },
  cacheInvalid: { "zh-CN": "无效", en: "Invalid" },
  cacheBytes: { "zh-CN": "已处理", en: "Processed" },
  cacheCurrentJob: { "zh-CN": "当前任务", en: "Current job" },
  cacheWarnings: { "zh-CN": "提示", en: "Warnings" },
  channelName: { "zh-CN": "渠道名称", en: "Channel name" },
  channelBaseUrl: { "zh-CN": "API 基础地址", en: "API base URL" },
  channelProtocol: { "zh-CN": "接口类型", en: "Protocol" },
  channelKey: { "zh-CN": "API Key", en: "API key" },
  channelKeyKept: { "zh-CN": "已保存，留空则不变", en: "Stored; leave empty to keep it" },
  channelEnabled: { "zh-CN": "启用", en: "Enabled" },
  readModelList: { "zh-CN": "读取模型列表", en: "Read model list" },
  modelCatalogue: { "zh-CN": "服务方模型", en: "Provider models" },
  noModels: { "zh-CN": "服务方没有列出可用模型", en: "The provider lists no usable model" },
  modelId: { "zh-CN": "模型 ID", en: "Model id" },
  modelName: { "zh-CN": "显示名称", en: "Display name" },
  contextWindow: { "zh-CN": "上下文", en: "Context window" },
  maxOutputTokens: { "zh-CN": "输出上限", en: "Output limit" },
  imageInput: { "zh-CN": "图片输入", en: "Image input" },
  addModel: { "zh-CN": "添加模型", en: "Add a model" },
  remove: { "zh-CN": "删除", en: "Remove" },
  edit: { "zh-CN": "编辑", en: "Edit" },
  defaultModel: { "zh-CN": "默认模型", en: "Default model" },
  myChannels: { "zh-CN": "我的渠道", en: "My channels" },
  noChannels: { "zh-CN": "还没有自己的模型渠道。", en: "No channels of your own yet." },
  channelUnreadable: { "zh-CN": "渠道配置不可读", en: "Unreadable channel" },
  requests: { "zh-CN": "次请求", en: "requests" },
  addChannel: { "zh-CN": "添加渠道", en: "Add a channel" },
  sponsoredChannels: { "zh-CN": "赞助渠道", en: "Sponsored channels" },
  noSponsors: { "zh-CN": "暂无赞助渠道。", en: "No sponsored channels." },
  sponsorWebsite: { "zh-CN": "供应方网站", en: "Website" },
  refreshSponsors: { "zh-CN": "刷新赞助渠道", en: "Refresh sponsors" },
  mcpRequests: { "zh-CN": "连接器请求", en: "Connector requests" },
  mcpSubmit: { "zh-CN": "提交", en: "Submit" },
  mcpDecline: { "zh-CN": "拒绝", en: "Decline" },
  mcpCancel: { "zh-CN": "取消", en: "Cancel" },
  mcpCancelAll: { "zh-CN": "全部取消", en: "Cancel all" },
  mcpOpenPage: { "zh-CN": "在浏览器中打开", en: "Open in browser" },
  mcpPageDone: { "zh-CN": "已在浏览器中完成", en: "Done in the browser" },
  mcpSignIn: { "zh-CN": "浏览器授权", en: "Browser sign-in" },
  mcpSignInStart: { "zh-CN": "开始授权", en: "Sign in" },
  mcpSignInOpen: { "zh-CN": "打开浏览器", en: "Open browser" },
  mcpSignInCancel: { "zh-CN": "取消授权", en: "Cancel sign-in" },
  mcpDisconnect: { "zh-CN": "断开授权", en: "Disconnect" },
  mcpSignInIdle: { "zh-CN": "没有进行中的授权", en: "No sign-in in progress" },
} as const;

export type TextKey = keyof typeof TEXTS;

export function hasText(key: string): key is TextKey {
  return key in TEXTS;
}

export function t(language: Language, key: TextKey): string {
  return TEXTS[key][language];
}
