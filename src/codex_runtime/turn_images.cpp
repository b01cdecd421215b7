/*
 * Sits between a turn and the image store: it finds the data folder in the app state and hands the
 * image ids on, to be resolved or marked as sent. An empty id list succeeds before the state is
 * read, so a turn without images needs no app state. Whether the model reads images is judged
 * apart from that, from the capabilities alone.
 */
#include "codex_runtime/turn_images.hpp"

#include "app/app_state.hpp"
#include "app/managed_state.hpp"
#include "image_inputs/image_store.hpp"

namespace tellan::codex_runtime {
namespace {

Result<std::filesystem::path> data_dir(const app::ManagedState& state) {
    const auto* app = state.try_get<app::AppState>();
    if (!app) return fail("IMAGE_STORAGE", "无法读取图片保存位置");
    return app->data_dir;
}

}  // namespace

bool image_input_supported(const json::Value& capabilities) {
    const json::Value* modalities = capabilities.is_object() ? capabilities.find("inputModalities") : nullptr;
    // Missing or malformed modalities count as no image support, so a turn with images is refused
    // rather than sent to a model that may not read them.
    if (!modalities || !modalities->is_array()) return false;
    for (const auto& m : modalities->as_array())
        if (m.is_string() && m.as_string() == "image") return true;
    return false;
}

Result<void> image_support_check(const json::Value& capabilities, bool has_images) {
    // Without images the capabilities are not looked at, so a text turn passes with any model.
    if (has_images && !image_input_supported(capabilities))
        return fail("CHANNEL_IMAGE_UNSUPPORTED", "当前模型不支持读取图片，附件已保留，请选择支持图片的模型后发送");
    return {};
}

Result<std::vector<std::string>> turn_images_resolve(const app::ManagedState& state, const std::string& owner,
                                                     const std::string& conversation_id,
                                                     const std::vector<std::string>& image_ids) {
    // Counts the ids as given, repeats included, before the store is touched: nine ids fail even
    // when two are the same.
    if (image_ids.size() > image_inputs::kMaxTurnImages) return fail("IMAGE_LIMIT", "每轮最多附加 8 张图片");
    if (image_ids.empty()) return std::vector<std::string>{};
    TELLAN_TRY(auto dir, data_dir(state));
    return image_inputs::collect_turn_images(dir, owner, conversation_id, image_ids);
}

Result<void> turn_images_mark_sent(const app::ManagedState& state, const std::string& owner,
                                   const std::string& conversation_id, const std::vector<std::string>& image_ids) {
    // This function sets no count limit of its own, unlike resolving, as a history may bring far
    // more ids than one turn attaches.
    if (image_ids.empty()) return {};
    TELLAN_TRY(auto dir, data_dir(state));
    return image_inputs::mark_images_sent(dir, owner, conversation_id, image_ids);
}

}  // namespace tellan::codex_runtime
