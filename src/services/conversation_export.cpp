#include "services/conversation_export.hpp"

#include <filesystem>

#include "app/app_state.hpp"
#include "app/managed_state.hpp"
#include "services/account.hpp"
#include "tellan/base/fs/atomic_write.hpp"
#include "tellan/base/fs/path_checks.hpp"

namespace tellan::services {

std::expected<std::uint64_t, std::string> conversation_export_write(const std::string& path, const std::string& content,
                                                                    const std::filesystem::path& data_dir) {
    const std::filesystem::path target(path);
    const auto ext = target.extension().string();
    if (!target.is_absolute() || (ext != ".md" && ext != ".json") || target.filename() == ext)
        return std::unexpected("请选择 JSON 或 Markdown 文件保存位置。");
    if (content.size() > kExportLimit) return std::unexpected("会话导出超过 16 MB，请分批导出。");
    std::error_code ec;
    if (!std::filesystem::is_directory(target.parent_path(), ec)) return std::unexpected("保存目录不存在。");
    // The page names the file, so it must not reach the program's own stores and settings,
    // however the folder is spelt or linked.
    const auto data_root = std::filesystem::weakly_canonical(data_dir, ec);
    if (ec || fs::canonical_within(target.parent_path(), data_root))
        return std::unexpected("不能保存到程序数据目录，请选择其他位置。");
    // A temporary file renamed over the target: an export never leaves a partly written file.
    // The conversation is the user's alone, wherever it is saved.
    if (!fs::atomic_write(target, content)) return std::unexpected("无法保存会话文件，请检查目录和磁盘空间。");
    return content.size();
}

std::expected<std::uint64_t, std::string> conversation_export_save(app::CommandContext& ctx, std::string path,
                                                                   std::string content) {
    try {
        const auto* state = ctx.state.try_get<ServiceState>();
        if (!state) return std::unexpected("请先登录 Tellan");
        if (auto user = current_user_id(*state); !user) return std::unexpected(user.error().message);
        return conversation_export_write(path, content, ctx.state.get<app::AppState>().data_dir);
    } catch (...) {
        return std::unexpected("会话文件保存中断。");
    }
}

}  // namespace tellan::services
