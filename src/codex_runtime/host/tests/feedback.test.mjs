// The closing note of a reply that ends on verified blockers.
import assert from "node:assert/strict";
import { test } from "node:test";

import { buildTaskFeedback, taskFeedbackText, taskReason } from "../task-feedback.mjs";

test("codes find the first matching row, in order", () => {
  const cases = [
    ["SOURCE_CREDENTIAL_REQUIRED", "waiting", "所选图源缺少可用的本机认证，暂时不能取得要求的数据。"],
    ["MCP_AUTH_REQUIRED", "waiting", "连接尚未获得有效授权，当前操作无法继续。"],
    ["HTTP_503", "blocked", "数据服务、网络或本机下载后台暂时不可用。"],
    ["HTTP_5X", "unknown", "这一轮已结束，尚未取得可确认的最终结果。"],
    ["BACKGROUND_OFFLINE", "blocked", "本机下载后台没有就绪，任务尚不能继续执行；已有计划和成果保留。"],
    ["MODEL_OUTPUT_LIMIT", "incomplete", "模型没有给出完整的最终答复，这一轮已结束。"],
    ["OPERATION_RESULT_UNKNOWN", "unknown", "部分执行结果尚未核实，不能认定成功或失败。"],
  ];
  for (const [code, status, reason] of cases) assert.deepEqual([taskReason(code).status, taskReason(code).reason], [status, reason], code);
  assert.equal(taskReason("MODEL_OUTPUT_LIMIT").canContinue, true);
  assert.equal(taskReason("PERMISSION_DENIED", true).reason, "This operation still requires permission.");
});

// Each row's texts are the final reply's, word for word, in both languages: one code of each
// row, its status, then its Chinese and its English reason and next step.
const EVERY_ROW = [
    ["OUTPUT_CRS_FORMAT_CONFLICT", "waiting",
      "已确认的输出格式与坐标系不能同时成立，本次未继续规划或下载。", "请回答已保存的规划条件卡，或明确说明新的格式、坐标系。未改变条件时复用此冲突，图源、范围、级别和其余参数保留。",
      "The confirmed output format and CRS conflict. No further planning or download was started.", "Answer the saved planning decision or explicitly change the format or CRS. Unchanged conditions reuse this conflict while source, area, zoom and other settings remain retained."],
    ["JOB_NOT_FOUND_IN_AGENT", "waiting",
      "当前账号与会话的 Agent 任务库未找到这个标识，不能据此认定已有任务或成果丢失。", "在 Tellan Agent 的“任务与成果”核对账号、原会话和工作区，恢复原记录后继续；标识或记录未核实前不要重复创建下载。",
      "The task ID was not found in this account and conversation; existing Agent tasks and files are not proven lost.", "Check the account, original conversation and workspace in Tellan Agent Tasks and Results. Restore the original record before resuming; do not create a duplicate download from an unverified ID."],
    ["RASTER_ANALYSIS_UNSUPPORTED", "blocked",
      "当前影像下载链路保留的是渲染后的颜色，不能交付所需的原始数值波段。", "使用可获取原始科学栅格的数据连接，或导入提供方的原始文件后处理；如果只需地图展示，请明确选择渲染预览，不能把它用于原始辐亮度统计。",
      "This imagery pipeline preserves rendered colors, not the required original numeric bands.", "Use a raw scientific raster connection or import the provider original files for processing. Explicitly choose rendered output only for visualization, not original radiance analysis."],
    ["BACKGROUND_VERSION", "blocked",
      "本机下载后台没有就绪，任务尚不能继续执行；已有计划和成果保留。", "打开账号菜单中的“后台运行”，查看启动诊断并点击“恢复后台”；恢复后继续原任务，不必重新创建计划。",
      "The local download service is not ready. Existing plans and outputs are retained.", "Open Background in the account menu, inspect startup diagnostics and choose Restore. Then resume the original task without rebuilding its plans."],
    ["BATCH_DISK_INSUFFICIENT", "waiting",
      "完整分片计划已保留，但当前磁盘不足以同时容纳全部成果，尚未开始下载。", "查看分片回执中的整体空间预算与本机可用空间；选择容量足够的工作区，或明确采用分批下载并迁出成果后再执行。",
      "All partition plans are retained, but the current disk cannot hold the complete delivery; downloading has not started.", "Compare aggregate required and available space in the partition receipt. Select sufficient storage, or explicitly arrange staged download and migration before execution."],
    ["HISTORY_CONTEXT_UNAVAILABLE", "waiting",
      "所选历史版本的本机目录记录当前不可用，暂时不能继续取图。", "重新查询原目标时期并恢复历史版本；保留已有成果，不会自动换成最新影像。",
      "The selected historical snapshot is unavailable on this device.", "Query the original period and restore its historical snapshot. Existing results are retained; current imagery is not substituted."],
    ["SOURCE_PROTOCOL", "blocked",
      "图源返回的数据格式当前无法解析，暂时不能完成这一步。", "检查图源服务是否变更；保留原任务和成果，待适配或恢复服务后继续。",
      "The current source response format cannot be decoded.", "Check whether the source service changed. Retain the task and results, then resume after compatibility or service recovery."],
    ["CODEX_TOOL_OUTCOME_UNKNOWN", "unknown",
      "与原执行的连接已中断，提交结果尚未核实，不能判断成功或失败。", "使用“重新连接”查看原执行；若无法恢复，先停止原执行并核对“任务与成果”，再继续，避免重复提交。",
      "The connection to the original run was lost; submitted operation outcomes are unverified.", "Reconnect to the original run. If recovery fails, stop it and inspect Tasks and Results before resuming."],
    ["IDENTITY_UNAVAILABLE", "blocked",
      "身份服务暂时无法连接，当前不能核对账号授权与任务状态。", "恢复服务或网络连接后再核对原任务；不要反复登录或重复提交下载。",
      "The identity service is unreachable, so account and task state cannot be checked.", "Restore the service or network connection, then check the existing task before submitting anything again."],
    ["USER_INPUT_REQUIRED", "waiting",
      "这一步还需要你回答已保存的问题，本轮没有替你选择。", "打开会话中的待回答问题，提交后继续原任务。",
      "A saved question still needs your answer; no choice was made for you.", "Open the pending question in this conversation and submit your answer to resume."],
    ["PARTIAL_DELIVERY", "partial",
      "任务仅完成了一部分，尚未满足完整交付要求。", "查看任务中的缺失项，保留已有成果，从未完成部分继续。",
      "Only part of the task completed; full delivery is not verified.", "Review missing items and resume the unfinished work while retaining existing results."],
    ["ARTIFACT_VERIFICATION_FAILED", "blocked",
      "本机执行或成果核验未通过，具体错误保存在任务记录中。", "打开对应任务的关键记录，修复原因后从失败步骤继续。",
      "Local execution or artifact verification failed; details are retained in the task record.", "Open the task log, resolve the cause, and resume the failed step."],
    ["SOURCE_CREDENTIAL_EXPIRED", "waiting",
      "所选图源缺少可用的本机认证，暂时不能取得要求的数据。", "在图源管理中补全认证，或明确选择其他图源后再继续。",
      "The selected source has no usable local credentials, so its data cannot be fetched.", "Add credentials in source settings, or explicitly choose another source before continuing."],
    ["HTTP_401", "waiting",
      "连接尚未获得有效授权，当前操作无法继续。", "在对应的本机连接或登录入口完成授权后，再继续原任务。",
      "The connection is not authorized, so this operation cannot continue.", "Authorize the local connection or sign in, then resume the existing task."],
    ["WRITE_REQUIRED", "waiting",
      "这一步尚未获得所需授权。", "在原任务的确认入口授予所需权限；已批准的其他任务不需要重复确认。",
      "This operation still requires permission.", "Approve the required operation in its original task; other approvals remain unchanged."],
    ["NO_IMAGERY", "blocked",
      "当前图源没有提供符合指定范围或时期的数据。", "确认改用有覆盖的来源，或调整范围、时期；不会自行替换要求。",
      "The source does not provide data for the requested area or period.", "Choose a source with coverage, or approve a change to the area or period."],
    ["TOOL_NOT_ALLOWED", "blocked",
      "当前可用的工具或数据无法完成这一步。", "补充对应数据或连接器，或选择当前支持的交付方式后再继续。",
      "The currently available tools or data cannot perform this step.", "Provide the required data or connector, or choose a supported delivery format."],
    ["OUTPUT_DIRECTORY_MISSING", "waiting",
      "保存位置不可用或可用空间不足，未能完成交付。", "检查保存位置与磁盘空间，再恢复原任务。",
      "The output location is unavailable or has insufficient space.", "Check the output location and free space, then resume the task."],
    ["RATE_LIMIT", "blocked",
      "数据服务、网络或本机下载后台暂时不可用。", "检查服务状态及网络与代理；恢复后继续原任务或补齐缺失部分。",
      "The data service, network or local download service is unavailable.", "Check the service and network/proxy settings, then resume or fill missing results."],
    ["MODEL_EMPTY_RESPONSE", "incomplete",
      "模型没有给出完整的最终答复，这一轮已结束。", "可继续原任务；已提交的下载请先以任务面板的实际状态为准。",
      "The model did not provide a complete final reply; this turn has ended.", "Resume the existing task; check submitted downloads in Tasks and Results first."],
    ["QUOTA_EXCEEDED", "blocked",
      "模型渠道未能完成本次请求，具体原因以渠道诊断为准。", "先检查渠道状态或额度，再继续原任务；已启动的下载不依赖后续模型调用。",
      "The model channel did not complete this request; consult its recorded diagnostics.", "Check the channel status or quota before resuming. Existing downloads do not require more model calls."],
    ["UNAVAILABLE_RESULT", "unknown",
      "部分执行结果尚未核实，不能认定成功或失败。", "先检查任务状态和已有成果，再恢复未完成步骤，避免重复下载或写入。",
      "Some operation outcomes are unverified; success or failure is unknown.", "Check task status and existing results before resuming to avoid duplicate effects."],
    ["", "unknown",
      "这一轮已结束，尚未取得可确认的最终结果。", "查看任务与成果，核对已有结果后再恢复未完成步骤。",
      "The turn ended without a verified final result.", "Inspect Tasks and Results, then decide which unfinished step to resume."],
];

test("every row gives its reason and next step word for word, and the final reply carries them", () => {
  for (const [code, status, zhReason, zhNext, enReason, enNext] of EVERY_ROW) {
    assert.deepEqual(taskReason(code), { reason: zhReason, next: zhNext, status, canContinue: status === "incomplete" }, code);
    assert.deepEqual(taskReason(code, true), { reason: enReason, next: enNext, status, canContinue: status === "incomplete" }, code);
    const zh = taskFeedbackText(buildTaskFeedback({ code }));
    const en = taskFeedbackText(buildTaskFeedback({ code, english: true }), true);
    assert.ok(zh.includes(`\n\n原因：${zhReason}\n\n`) && zh.endsWith(`\n\n下一步：${zhNext}`), zh);
    assert.ok(en.includes(`\n\nReason: ${enReason}\n\n`) && en.endsWith(`\n\nNext step: ${enNext}`), en);
  }
});

test("feedback follows the resources: unconfirmed running, pending plans, completions", () => {
  const unconfirmed = buildTaskFeedback({ code: "PERMISSION_DENIED", resources: [{ state: "downloading" }] });
  assert.equal(unconfirmed.status, "unknown");
  assert.equal(unconfirmed.retained, "后台任务仍有执行中记录，实际运行状态待核对；结束本轮回复不会取消任务。");
  assert.equal(unconfirmed.next, "先核对任务状态和已有文件，再恢复未完成步骤；不要重复提交结果未知的操作。");
  const pending = buildTaskFeedback({ resources: [{ state: "pending" }] });
  assert.equal(pending.reason, "这一步尚未获得所需授权。");
  assert.equal(pending.progress, "已有 1 项计划等待执行，请在“任务与成果”核对并确认。");
  const running = buildTaskFeedback({ code: "HTTP_503", resources: [{ state: "running", active: true }, { state: "completed", verified: true }], english: true });
  assert.deepEqual([running.status, running.completed, running.running, running.canContinue], ["background", 1, 1, false]);
  assert.equal(running.progress, "1 completed result(s) are recorded for this turn. See Tasks and Results.");
  const text = taskFeedbackText(running, true);
  assert.ok(text.startsWith("**Some work remains; background tasks are running**\n\nReason: "));
  assert.equal(text.split("\n\n").length, 5);
  assert.ok(taskFeedbackText(pending).includes("\n\n下一步："));
});
