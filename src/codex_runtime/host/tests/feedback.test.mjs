// The closing note of a reply that ends on verified blockers.
import assert from "node:assert/strict";
import { test } from "node:test";

import { buildTaskFeedback, taskFeedbackText, taskReason } from "../task-feedback.mjs";

test("codes find the first matching row, in order", () => {
  const cases = [
    ["SOURCE_CREDENTIAL_REQUIRED", "waiting", "所选影像源缺少可用的本机认证，暂时不能取得要求的数据。"],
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
