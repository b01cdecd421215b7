// The agent's view of a data-download task: no output path, request, diagnostic or
// conversation, and the output manifest cut down to a bounded summary.
#pragma once

#include <string_view>

#include "tellan/base/json/value.hpp"
#include "tellan/records/download_task.hpp"

namespace tellan::headless_tools {

inline constexpr std::string_view kDataOutputLocation = "当前工作区中的新目录";

json::Value tool_data_task_view(const records::DataDownloadTask& task);

}  // namespace tellan::headless_tools
