// The texts of imagery recovery plans, planning conflicts, boundary bookmarks, source previews
// and the map's own notices, in both languages; part of the page's one text table (i18n.ts).
export const WORK_TEXTS = {
  terrainConnectionRemoved: {
    "zh-CN": "地形所用的 Cesium ion 连接已移除，地形已关闭。",
    en: "The Cesium ion connection of the terrain was removed; the terrain is off.",
  },
  recoveryRetryMissing: { "zh-CN": "补下缺失瓦片", en: "Fetch the missing tiles" },
  recoveryExportAvailable: { "zh-CN": "仅导出已缓存瓦片", en: "Export the cached tiles only" },
  recoveryOf: { "zh-CN": "恢复任务", en: "Recovers job" },
  recoveryMode_retryMissing: { "zh-CN": "补下缺失瓦片", en: "fetch the missing tiles" },
  // Said within brackets ("recoveryPlanned"): no brackets of its own.
  recoveryMode_exportAvailable: { "zh-CN": "仅导出已缓存瓦片，不联网", en: "export the cached tiles only, offline" },
  // A plan that exports the cached tiles only: what the cache holds, the rest left empty.
  planCachedTiles: { "zh-CN": "已缓存 {cached} 个（共 {total} 个，其余留空）", en: "{cached} cached (of {total}; the rest stays empty)" },
  planCachedBudget: { "zh-CN": "（按整个范围预留）", en: "(kept free for the whole area)" },
  recoveryPlanned: {
    "zh-CN": "恢复计划（{mode}）已在“影像下载”中等待：请在那里开始。",
    en: "The recovery plan ({mode}) waits in Imagery download: start it there.",
  },
  planningConflict: { "zh-CN": "规划条件冲突", en: "Planning conditions conflict" },
  planningConflictText: {
    "zh-CN": "坐标系 {crs} 与输出格式 {formats} 不能同时成立：MBTiles、瓦片 GeoPackage 和原始瓦片固定使用 EPSG:3857。",
    en: "The CRS {crs} and the output formats {formats} cannot both hold: MBTiles, tile GeoPackage and raw tiles are always EPSG:3857.",
  },
  planningKeepTiles: { "zh-CN": "保留瓦片格式，改用 EPSG:3857", en: "Keep the tile formats, use EPSG:3857" },
  planningKeepCrs: { "zh-CN": "保留坐标系 {crs}，改用 {formats}", en: "Keep {crs}, produce {formats}" },
  planningDismiss: { "zh-CN": "暂不处理", en: "Not now" },
  planningOrigin: { "zh-CN": "影像下载表单：{choice}", en: "Imagery download form: {choice}" },
  boundaryBookmarks: { "zh-CN": "收藏的范围", en: "Bookmarked ranges" },
  bookmarkRange: { "zh-CN": "收藏", en: "Bookmark" },
  bookmarkRemove: { "zh-CN": "取消收藏", en: "Remove bookmark" },
  bookmarkTooLarge: {
    "zh-CN": "范围过于复杂，无法收藏（上限 {size}）。",
    en: "The range is too detailed to bookmark (at most {size}).",
  },
  sourcePreview: { "zh-CN": "影像源预览", en: "Source preview" },
  sourcePreviewShow: { "zh-CN": "预览", en: "Preview" },
  schedulesOn: { "zh-CN": "已启用 {on} / 共 {total}", en: "{on} of {total} on" },
  sectionOlder: { "zh-CN": "另有 {count} 条较早的", en: "{count} older" },
} as const;
