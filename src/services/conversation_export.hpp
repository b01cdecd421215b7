// conversation_export_save: an exported conversation written to a file the user chose.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>

#include "app/command_table.hpp"
#include "services/service_state.hpp"

namespace tellan::services {

inline constexpr std::size_t kExportLimit = 16 * 1024 * 1024;

// Every failure is a bare message text. Nothing is written inside `data_dir`.
std::expected<std::uint64_t, std::string> conversation_export_write(const std::string& path, const std::string& content,
                                                                    const std::filesystem::path& data_dir);
std::expected<std::uint64_t, std::string> conversation_export_save(app::CommandContext& ctx, std::string path,
                                                                   std::string content);

}  // namespace tellan::services
