// The agent's view of a data-download task: no request, diagnostic or conversation, the
// output folder named only by its path inside the workspace, and the output manifest cut
// down to a bounded summary.
#pragma once

#include <string>
#include <string_view>

#include "tellan/base/json/value.hpp"
#include "tellan/records/download_task.hpp"

namespace tellan::headless_tools {

inline constexpr std::string_view kDataOutputLocation = "当前工作区中的新目录";

// `outputFolder` is the task's folder inside `workspace_directory`, or null.
json::Value tool_data_task_view(const records::DataDownloadTask& task, const std::string& workspace_directory);

}  // namespace tellan::headless_tools
