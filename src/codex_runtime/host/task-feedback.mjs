// The factual closing note of a reply that ends on verified blockers: a status, a title and
// four short statements, in Chinese or English, made only of fixed texts and counts.

const exactly = (...codes) => (code) => codes.includes(code);
const contains = (...parts) => (code) => parts.some((part) => code.includes(part));

// [test, status, Chinese reason, Chinese next step, English reason, English next step]
const ROWS = [
  [exactly("OUTPUT_CRS_FORMAT_CONFLICT"), "waiting",
    "已确认的输出格式与坐标系不能同时成立，本次未继续规划或下载。", "请回答已保存的规划条件卡，或明确说明新的格式、坐标系。未改变条件时复用此冲突，图源、范围、级别和其余参数保留。",
    "The confirmed output format and CRS conflict. No further planning or download was started.", "Answer the saved planning decision or explicitly change the format or CRS. Unchanged conditions reuse this conflict while source, area, zoom and other settings remain retained."],
  [exactly("JOB_NOT_FOUND_IN_AGENT"), "waiting",
    "当前账号与会话的 Agent 任务库未找到这个标识，不能据此认定已有任务或成果丢失。", "在 Tellan Agent 的“任务与成果”核对账号、原会话和工作区，恢复原记录后继续；标识或记录未核实前不要重复创建下载。",
    "The task ID was not found in this account and conversation; existing Agent tasks and files are not proven lost.", "Check the account, original conversation and workspace in Tellan Agent Tasks and Results. Restore the original record before resuming; do not create a duplicate download from an unverified ID."],
  [exactly("RASTER_ANALYSIS_UNSUPPORTED"), "blocked",
    "当前影像下载链路保留的是渲染后的颜色，不能交付所需的原始数值波段。", "使用可获取原始科学栅格的数据连接，或导入提供方的原始文件后处理；如果只需地图展示，请明确选择渲染预览，不能把它用于原始辐亮度统计。",
    "This imagery pipeline preserves rendered colors, not the required original numeric bands.", "Use a raw scientific raster connection or import the provider original files for processing. Explicitly choose rendered output only for visualization, not original radiance analysis."],
  [exactly("BACKGROUND_START", "BACKGROUND_STOPPED", "BACKGROUND_OFFLINE", "BACKGROUND_VERSION", "BACKGROUND_CREDENTIAL", "BACKGROUND_AUTH"), "blocked",
    "本机下载后台没有就绪，任务尚不能继续执行；已有计划和成果保留。", "打开账号菜单中的“后台运行”，查看启动诊断并点击“恢复后台”；恢复后继续原任务，不必重新创建计划。",
    "The local download service is not ready. Existing plans and outputs are retained.", "Open Background in the account menu, inspect startup diagnostics and choose Restore. Then resume the original task without rebuilding its plans."],
  [exactly("BATCH_DISK_INSUFFICIENT"), "waiting",
    "完整分片计划已保留，但当前磁盘不足以同时容纳全部成果，尚未开始下载。", "查看分片回执中的整体空间预算与本机可用空间；选择容量足够的工作区，或明确采用分批下载并迁出成果后再执行。",
    "All partition plans are retained, but the current disk cannot hold the complete delivery; downloading has not started.", "Compare aggregate required and available space in the partition receipt. Select sufficient storage, or explicitly arrange staged download and migration before execution."],
  [exactly("HISTORY_CONTEXT_UNAVAILABLE"), "waiting",
    "所选历史版本的本机目录记录当前不可用，暂时不能继续取图。", "重新查询原目标时期并恢复历史版本；保留已有成果，不会自动换成最新影像。",
    "The selected historical snapshot is unavailable on this device.", "Query the original period and restore its historical snapshot. Existing results are retained; current imagery is not substituted."],
  [exactly("SOURCE_PROTOCOL"), "blocked",
    "图源返回的数据格式当前无法解析，暂时不能完成这一步。", "检查图源服务是否变更；保留原任务和成果，待适配或恢复服务后继续。",
    "The current source response format cannot be decoded.", "Check whether the source service changed. Retain the task and results, then resume after compatibility or service recovery."],
  [exactly("CODEX_CONNECTION_UNKNOWN", "CODEX_TOOL_OUTCOME_UNKNOWN"), "unknown",
    "与原执行的连接已中断，提交结果尚未核实，不能判断成功或失败。", "使用“重新连接”查看原执行；若无法恢复，先停止原执行并核对“任务与成果”，再继续，避免重复提交。",
    "The connection to the original run was lost; submitted operation outcomes are unverified.", "Reconnect to the original run. If recovery fails, stop it and inspect Tasks and Results before resuming."],
  [exactly("IDENTITY_UNAVAILABLE"), "blocked",
    "身份服务暂时无法连接，当前不能核对账号授权与任务状态。", "恢复服务或网络连接后再核对原任务；不要反复登录或重复提交下载。",
    "The identity service is unreachable, so account and task state cannot be checked.", "Restore the service or network connection, then check the existing task before submitting anything again."],
  [exactly("USER_INPUT_PENDING", "USER_INPUT_REQUIRED", "USER_INPUT_SAVED"), "waiting",
    "这一步还需要你回答已保存的问题，本轮没有替你选择。", "打开会话中的待回答问题，提交后继续原任务。",
    "A saved question still needs your answer; no choice was made for you.", "Open the pending question in this conversation and submit your answer to resume."],
  [exactly("PARTIAL_DELIVERY"), "partial",
    "任务仅完成了一部分，尚未满足完整交付要求。", "查看任务中的缺失项，保留已有成果，从未完成部分继续。",
    "Only part of the task completed; full delivery is not verified.", "Review missing items and resume the unfinished work while retaining existing results."],
  [contains("TASK_EXECUTION_FAILED", "ARTIFACT_VERIFICATION_FAILED"), "blocked",
    "本机执行或成果核验未通过，具体错误保存在任务记录中。", "打开对应任务的关键记录，修复原因后从失败步骤继续。",
    "Local execution or artifact verification failed; details are retained in the task record.", "Open the task log, resolve the cause, and resume the failed step."],
  [(code) => code.startsWith("SOURCE_CREDENTIAL_"), "waiting",
    "所选图源缺少可用的本机认证，暂时不能取得要求的数据。", "在图源管理中补全认证，或明确选择其他图源后再继续。",
    "The selected source has no usable local credentials, so its data cannot be fetched.", "Add credentials in source settings, or explicitly choose another source before continuing."],
  [contains("AUTH", "CREDENTIAL", "UNAUTHORIZED", "HTTP_401"), "waiting",
    "连接尚未获得有效授权，当前操作无法继续。", "在对应的本机连接或登录入口完成授权后，再继续原任务。",
    "The connection is not authorized, so this operation cannot continue.", "Authorize the local connection or sign in, then resume the existing task."],
  [contains("APPROVAL", "PERMISSION", "WRITE_REQUIRED"), "waiting",
    "这一步尚未获得所需授权。", "在原任务的确认入口授予所需权限；已批准的其他任务不需要重复确认。",
    "This operation still requires permission.", "Approve the required operation in its original task; other approvals remain unchanged."],
  [contains("COVERAGE", "PERIOD_UNAVAILABLE", "TIME_UNAVAILABLE", "NO_IMAGERY"), "blocked",
    "当前图源没有提供符合指定范围或时期的数据。", "确认改用有覆盖的来源，或调整范围、时期；不会自行替换要求。",
    "The source does not provide data for the requested area or period.", "Choose a source with coverage, or approve a change to the area or period."],
  [contains("NOT_FOUND", "NOT_SUPPORTED", "UNSUPPORTED", "TOOL_NOT_ALLOWED"), "blocked",
    "当前可用的工具或数据无法完成这一步。", "补充对应数据或连接器，或选择当前支持的交付方式后再继续。",
    "The currently available tools or data cannot perform this step.", "Provide the required data or connector, or choose a supported delivery format."],
  [contains("DISK", "SPACE", "OUTPUT_DIRECTORY", "WORKSPACE_INVALID"), "waiting",
    "保存位置不可用或可用空间不足，未能完成交付。", "检查保存位置与磁盘空间，再恢复原任务。",
    "The output location is unavailable or has insufficient space.", "Check the output location and free space, then resume the task."],
  [(code) => contains("NETWORK", "TIMEOUT", "RATE_LIMIT", "HTTP_429", "CONNECTOR_UNAVAILABLE", "BACKGROUND_")(code) || /HTTP_5\d\d/.test(code), "blocked",
    "数据服务、网络或本机下载后台暂时不可用。", "检查服务状态及网络与代理；恢复后继续原任务或补齐缺失部分。",
    "The data service, network or local download service is unavailable.", "Check the service and network/proxy settings, then resume or fill missing results."],
  [contains("MODEL_OUTPUT_LIMIT", "MODEL_EMPTY_RESPONSE", "MODEL_CONTENT_FILTERED"), "incomplete",
    "模型没有给出完整的最终答复，这一轮已结束。", "可继续原任务；已提交的下载请先以任务面板的实际状态为准。",
    "The model did not provide a complete final reply; this turn has ended.", "Resume the existing task; check submitted downloads in Tasks and Results first."],
  [contains("UPSTREAM", "PROVIDER", "HTTP_402", "CREDIT", "QUOTA"), "blocked",
    "模型渠道未能完成本次请求，具体原因以渠道诊断为准。", "先检查渠道状态或额度，再继续原任务；已启动的下载不依赖后续模型调用。",
    "The model channel did not complete this request; consult its recorded diagnostics.", "Check the channel status or quota before resuming. Existing downloads do not require more model calls."],
  [contains("UNKNOWN", "UNAVAILABLE_RESULT", "CONNECTION_UNKNOWN"), "unknown",
    "部分执行结果尚未核实，不能认定成功或失败。", "先检查任务状态和已有成果，再恢复未完成步骤，避免重复下载或写入。",
    "Some operation outcomes are unverified; success or failure is unknown.", "Check task status and existing results before resuming to avoid duplicate effects."],
];

const TITLES = {
  unknown: ["执行结果待核对", "Outcome needs verification"],
  background: ["部分操作尚未完成，后台任务仍在执行", "Some work remains; background tasks are running"],
  partial: ["已完成一部分，其余暂时无法继续", "Partly completed; remaining work is blocked"],
  waiting: ["需要补充条件后才能继续", "A prerequisite is needed to continue"],
  blocked: ["当前要求暂时无法完成", "The request cannot currently be completed"],
  incomplete: ["本轮回复未完成", "This reply is incomplete"],
};

export function taskReason(code, english = false) {
  const text = String(code ?? "");
  const row = ROWS.find(([test]) => test(text));
  if (!row) {
    return english
      ? { reason: "The turn ended without a verified final result.", next: "Inspect Tasks and Results, then decide which unfinished step to resume.", status: "unknown", canContinue: false }
      : { reason: "这一轮已结束，尚未取得可确认的最终结果。", next: "查看任务与成果，核对已有结果后再恢复未完成步骤。", status: "unknown", canContinue: false };
  }
  const [, status, zhReason, zhNext, enReason, enNext] = row;
  return { reason: english ? enReason : zhReason, next: english ? enNext : zhNext, status, canContinue: status === "incomplete" };
}

const PENDING = new Set(["pending", "not_started", "approved_not_started"]);
const ACTIVE = new Set(["queued", "downloading", "processing", "verifying", "running"]);

export function buildTaskFeedback({ code = null, resources = [], factsKnown = true, unresolved = 0, recordedCompleted = 0, english = false } = {}) {
  const pending = resources.filter((r) => PENDING.has(r?.state)).length;
  const cause = taskReason(code ?? (pending > 0 ? "APPROVAL_REQUIRED" : null), english);
  const completed = resources.filter((r) => r?.verified === true).length;
  const partial = resources.filter((r) => r?.state === "partial").length;
  const running = resources.filter((r) => ACTIVE.has(r?.state) && r?.active === true).length;
  const unconfirmed = resources.some((r) => ACTIVE.has(r?.state) && r?.active !== true);
  const uncertain = unresolved > 0 || !factsKnown || resources.some((r) => r?.state === "unknown") || unconfirmed;
  const status = uncertain ? "unknown" : running > 0 ? "background" : completed > 0 || partial > 0 ? "partial" : cause.status;
  const n = (count) => (english ? String(count) : ` ${count} `);
  let progress;
  if (completed > 0) progress = english ? `${n(completed)} completed result(s) are recorded for this turn. See Tasks and Results.` : `任务记录显示本轮已有${n(completed)}项成果完成，可在“任务与成果”查看。`;
  else if (partial > 0) progress = english ? `${n(partial)} partially completed task(s) are recorded; inspect their available results.` : `已有${n(partial)}项部分完成的任务，可查看已取得的成果与缺失项。`;
  else if (pending > 0) progress = english ? `${n(pending)} saved plan(s) are awaiting execution; inspect and confirm them in Tasks and Results.` : `已有${n(pending)}项计划等待执行，请在“任务与成果”核对并确认。`;
  else if (!factsKnown) progress = english ? "Current task state could not be read; missing data is not a failure." : "当前任务状态未能读取，不能把缺记录当成失败。";
  else if (recordedCompleted > 0) {
    progress = english
      ? `This conversation already has ${n(recordedCompleted)} completed result(s) in the local ledger. An incomplete reply does not make those downloads fail; see Tasks and Results. This does not confirm that the current question was answered.`
      : `本会话任务记录中已有${n(recordedCompleted)}项成果完成，可在“任务与成果”查看。本次回复未完成不代表这些下载失败，也不表示本次问题已得到完整答复。`;
  } else progress = english ? "No new task result was associated with this reply; check existing records in Tasks and Results." : "本次回复未关联到新的任务结果，已有任务请以“任务与成果”的实际记录为准。";
  let retained;
  if (running > 0) retained = english ? `${n(running)} background task(s) remain running; ending this reply does not cancel them.` : `仍有${n(running)}项后台任务在执行，结束本轮回复不会取消下载。`;
  else if (unconfirmed) retained = english ? "Background work has running records but needs a live status check. Ending this reply does not cancel it." : "后台任务仍有执行中记录，实际运行状态待核对；结束本轮回复不会取消任务。";
  else retained = english ? "Confirmed parameters and task records are retained. No automatic cleanup or replay was performed." : "已确认的参数和任务记录保留，未自动清理或重复执行。";
  const rowEight = code === "CODEX_CONNECTION_UNKNOWN" || code === "CODEX_TOOL_OUTCOME_UNKNOWN";
  const next = uncertain && !rowEight
    ? (english ? "Check task status and existing files before resuming; do not repeat an unverified submission." : "先核对任务状态和已有文件，再恢复未完成步骤；不要重复提交结果未知的操作。")
    : cause.next;
  return {
    status, title: TITLES[status][english ? 1 : 0], reason: cause.reason, progress, retained, next,
    canContinue: !uncertain && running === 0 && cause.canContinue, code, source: "native-runtime", completed, running,
  };
}

export function taskFeedbackText(feedback, english = false) {
  const labels = english ? ["Reason: ", "Verified results: ", "Retained work: ", "Next step: "] : ["原因：", "已完成部分：", "保留内容：", "下一步："];
  const parts = [feedback.reason, feedback.progress, feedback.retained, feedback.next].map((text, i) => labels[i] + text);
  return [`**${feedback.title}**`, ...parts].join("\n\n");
}
