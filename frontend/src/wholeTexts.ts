// The texts of the area panel's other sources, the jobs panel's details, source readiness and
// creators, channel models, skill reading, saved tool results and account generation, in both
// languages; part of the page's one text table (i18n.ts).
export const WHOLE_TEXTS = {
  countyBoundary: { "zh-CN": "美国县界", en: "US county boundary" },
  countyStateFips: { "zh-CN": "州 FIPS 代码（两位）", en: "State FIPS code (two digits)" },
  countyName: { "zh-CN": "县名", en: "County name" },
  countyFetch: { "zh-CN": "获取县界", en: "Fetch the county" },
  countyFetching: { "zh-CN": "正在获取县界…", en: "Fetching the county…" },
  countyFipsInvalid: { "zh-CN": "州 FIPS 代码须为两位数字", en: "The state FIPS code must be two digits" },
  workspaceBoundaries: { "zh-CN": "工作区边界文件", en: "Workspace boundary files" },
  workspaceBoundariesShow: { "zh-CN": "工作区边界…", en: "Workspace boundaries…" },
  workspaceBoundariesNone: { "zh-CN": "工作区中没有 GeoJSON 边界文件。", en: "The workspace holds no GeoJSON boundary file." },
  combineRanges: { "zh-CN": "合并所选范围", en: "Combine the selected ranges" },
  combineSelect: { "zh-CN": "选择以合并", en: "Select to combine" },
  workspaceGisFiles: { "zh-CN": "GIS 文件", en: "GIS files" },
  workspaceGisFilesShow: { "zh-CN": "列出 GIS 文件", en: "List the GIS files" },
  workspaceGisFilesNone: { "zh-CN": "工作区中没有 GIS 文件。", en: "The workspace holds no GIS file." },
  planInParts: { "zh-CN": "分片规划", en: "Plan in parts" },
  planParts: { "zh-CN": "分片计划", en: "Partition plans" },
  planPartsSummary: {
    "zh-CN": "共 {parts} 个分片，{tiles} 个瓦片；需要磁盘 {disk}，可用 {free}",
    en: "{parts} parts, {tiles} tiles; {disk} of disk needed, {free} free",
  },
  planPartReview: { "zh-CN": "分片 {n}（{tiles} 个瓦片）", en: "Part {n} ({tiles} tiles)" },
  planHasJob: { "zh-CN": "此计划已有任务 {job}，见任务列表。", en: "This plan already has job {job}; see the jobs list." },
  planFullAccess: {
    "zh-CN": "工作区为完全访问：开始时由程序确认计划。",
    en: "The workspace has full access: the program approves the plan when it starts.",
  },
  startFullAccess: { "zh-CN": "开始", en: "Start" },
  jobRunningNow: { "zh-CN": "正在运行", en: "Running now" },
  jobRecord: { "zh-CN": "记录：{state} · 创建于 {created} · 版本 {version}", en: "Record: {state} · created {created} · version {version}" },
  jobRecordMissing: { "zh-CN": "任务记录中已没有此任务。", en: "The job records no longer hold this job." },
  historyClaim: { "zh-CN": "将计划归入本会话", en: "Take the plans over into this conversation" },
  historyClaimed: { "zh-CN": "已归入：{bound} · 被拒绝：{rejected}", en: "Taken over: {bound} · Refused: {rejected}" },
} as const;
