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
} as const;
