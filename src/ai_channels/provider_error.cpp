// The one table of provider failures: the status first, then the code, then the fallbacks.
#include "ai_channels/provider_error.hpp"

#include <string>

namespace tellan::ai_channels {
namespace {

// Turns an internal failure code and an optional HTTP status into the error code and message for
// the caller. provider_error first tests the statuses that settle the cause alone, then looks the
// code up in kCodes, and last falls back to a general error with or without the status. Several
// internal codes share one outward code, while their messages can still differ.
struct Rule {
    std::string_view in, code, message;
};

constexpr std::string_view kFormatContent = "服务返回了当前接口不支持的内容格式，请检查模型或接口类型";
constexpr std::string_view kArguments = "模型返回的工具参数格式无效，操作未执行";
constexpr std::string_view kIncomplete = "模型响应未完整结束，未确认工具执行";

// The search stops at the first match, so a second row with the same first column would never be
// reached.
constexpr Rule kCodes[] = {
    {"PROVIDER_TIMEOUT", "PROVIDER_TIMEOUT", "模型服务响应超时，请重试"},
    {"PROVIDER_CANCELLED", "PROVIDER_CANCELLED", "模型请求已停止；服务方可能仍记录已处理用量"},
    {"CHANNEL_THINKING_BUDGET", "AI_MODEL_INVALID", "此接口的思考模式需要输出上限大于 1024，请调整模型配置"},
    {"PROVIDER_CONTENT_BLOCKED", "AI_PROVIDER_BLOCKED", "服务方未返回可用回答，请调整请求或选择其他模型"},
    {"PROVIDER_RESPONSE_FAILED", "PROVIDER_STREAM_INCOMPLETE", kIncomplete},
    {"PROVIDER_STREAM_INCOMPLETE", "PROVIDER_STREAM_INCOMPLETE", kIncomplete},
    {"CODEX_TOOL_NOT_IN_REQUEST", "AI_PROVIDER_FORMAT", "模型调用了本轮未提供的工具，操作未执行"},
    {"CODEX_TOOL_CALL_ID_INVALID", "AI_PROVIDER_FORMAT", "模型返回的工具调用缺少有效编号，操作未执行"},
    {"CODEX_TOOL_ARGUMENTS_TYPE_INVALID", "AI_PROVIDER_FORMAT", kArguments},
    {"CODEX_TOOL_ARGUMENTS_JSON_INVALID", "AI_PROVIDER_FORMAT", kArguments},
    {"CODEX_CUSTOM_INPUT_INVALID", "AI_PROVIDER_FORMAT", kArguments},
    {"PROVIDER_CONTENT_UNSUPPORTED", "AI_PROVIDER_FORMAT", kFormatContent},
    {"PROVIDER_TOOL_STREAM_INVALID", "AI_PROVIDER_FORMAT", kFormatContent},
    {"CHANNEL_IMAGE_UNSUPPORTED", "CHANNEL_IMAGE_UNSUPPORTED", "此模型未配置图片输入能力，请换用支持图片的模型"},
    {"PROVIDER_OUTPUT_TRUNCATED", "PROVIDER_OUTPUT_TRUNCATED", "输出达到此模型的上限，请提高输出上限或缩小任务"},
    {"CHANNEL_THOUGHT_STATE_INVALID", "AI_HISTORY_INVALID", "模型历史签名记录不可读，请从新会话重试"},
};

}  // namespace

// With PROVIDER_TIMEOUT, status 401 gives AI_KEY_REJECTED, but 500 gives PROVIDER_TIMEOUT.
CommandError provider_error(std::string_view code, std::optional<unsigned> status) {
    if (status) {
        if (*status == 401 || *status == 403)
            return {"AI_KEY_REJECTED", "服务拒绝认证，请检查此渠道的 API Key 和访问权限"};
        if (*status == 404) return {"AI_ENDPOINT_NOT_FOUND", "接口不存在，请检查基础地址和接口类型"};
        if (*status == 429) return {"AI_PROVIDER_LIMIT", "服务方限流或额度不足，请检查该渠道账户"};
    }
    for (const auto& rule : kCodes)
        if (rule.in == code) return {std::string(rule.code), std::string(rule.message)};
    // Reached only with a code not in the table: status 500 then gives PROVIDER_HTTP_ERROR with
    // "HTTP 500" in the message.
    if (status) return {"PROVIDER_HTTP_ERROR", "模型服务返回 HTTP " + std::to_string(*status) + "，请核对配置"};
    return {"PROVIDER_UNAVAILABLE", "模型服务暂不可用，请核对连接、接口类型和模型配置"};
}

}  // namespace tellan::ai_channels
