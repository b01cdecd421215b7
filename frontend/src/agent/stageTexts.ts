// The stages of an agent turn the runtime reports, in both languages; part of the page's one
// text table (i18n.ts).
export const STAGE_TEXTS = {
  stage_preparing: { "zh-CN": "正在检查本机连接…", en: "Checking the local connection…" },
  stage_starting: { "zh-CN": "正在连接智能体引擎…", en: "Connecting to the agent runtime…" },
  stage_restoring: { "zh-CN": "正在准备会话上下文…", en: "Preparing the conversation's context…" },
  stage_backgroundWaiting: { "zh-CN": "正在等待本机任务完成…", en: "Waiting for the local work to finish…" },
  stageWorking: { "zh-CN": "正在处理…", en: "Working…" },
} as const;
