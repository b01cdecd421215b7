// Read-only views of the registered imagery sources with their credential states: the agent's
// source catalogue and the source readiness a turn's context carries. No key or token is ever
// part of an answer.
#pragma once

#include "source_auth/source_credentials.hpp"
#include "tellan/base/command_error.hpp"
#include "tellan/base/json/value.hpp"

namespace tellan::source_creator {

inline constexpr std::string_view kCatalogNext =
    "没有已登记图源不代表没有下载能力。availablePresets 已含真实完整技术参数，可直接用 source_configure "
    "配置匹配的栅格预设；无需猜测地址或反复探索。ready=false 时使用返回的本机认证入口；不要降低缩放或索要聊天中的密钥。"
    "需要其他科学影像时发现对应连接，不能把普通底图宣称为某年原始影像。";

// {availablePresets, catalogScope, next, onlineSearchScope, sources}: every registered source in
// ascending id order with its credential state, and the raster presets.
Result<json::Value> build_sources_model_catalog(const source_auth::SourceSecrets& secrets);

// {available, plans, sources} for the task state of a turn (its `tasks` elements' `planId`s):
// every registered source's status, and each named plan's source then annotation sources.
// Any failure answers `available` false with both maps empty.
json::Value collect_task_source_credentials(const source_auth::SourceSecrets& secrets, const json::Value& task_state);

}  // namespace tellan::source_creator
