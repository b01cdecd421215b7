#include "data_inputs/data_read.hpp"

#include "data_inputs/boundary_import.hpp"
#include "tellan/base/json/record.hpp"

namespace tellan::data_inputs {

namespace {

// Replaces the answer's `geojson` by the boundary it makes, named after `selectedLayer`.
Result<void> geojson_to_boundary(json::Value& answer, std::string_view default_name) {
    auto& members = answer.as_object();
    auto it = members.find("geojson");
    if (it == members.end()) return {};
    json::Value geojson = std::move(it->second);
    members.erase(it);
    const json::Value* layer = answer.find("selectedLayer");
    std::string name = layer && layer->is_string() ? layer->as_string() : std::string(default_name);
    auto boundary = boundary_import_from_geojson(name + ".geojson", json::to_text(geojson));
    if (!boundary) return std::unexpected(boundary.error());
    members["boundary"] = json::to_value(*boundary);
    return {};
}

}  // namespace

Result<json::Value> read_data_input(const DataReadEnv& env, const records::InputRequest& request,
                                    const std::atomic<bool>* cancel) {
    int sources = request.files.has_value() + request.url.has_value() + request.relativePath.has_value() +
                  request.connectionId.has_value() + request.handle.has_value() + request.onlineConnectionId.has_value();
    if (sources != 1) return fail("INPUT_INVALID", "每次请选择一个文件组、网址或数据库来源");

    if (request.connectionId) {
        auto answer = database_layer_read(env.database, *request.connectionId, request);
        if (!answer) return answer;
        if (!answer->is_object()) return fail("INPUT_READ_FAILED", "数据库读取返回无效结果");
        if (auto made = geojson_to_boundary(*answer, "database"); !made) return std::unexpected(made.error());
        return answer;
    }
    if (request.filters) return fail("INPUT_FILTER_INVALID", "属性筛选当前需要已保存的数据库连接");

    json::Value normaliser_request =
        json::object({{"layer", request.layer ? json::Value(*request.layer) : json::Value()},
                      {"sourceCrs", request.sourceCrs ? json::Value(*request.sourceCrs) : json::Value()}});
    auto staged = stage_data_input(env.staging, request, std::move(normaliser_request));
    if (!staged) return std::unexpected(staged.error());
    auto answer = run_data_input_normaliser(env.normaliser, staged->request, cancel);
    if (!answer) return answer;
    auto& members = answer->as_object();
    if (staged->info) {
        const json::Value* source = staged->info->is_object() ? staged->info->find("sourceLayer") : nullptr;
        const json::Value* remote = staged->info->is_object() ? staged->info->find("remoteLayer") : nullptr;
        if (remote && remote->is_bool() && remote->as_bool() && source && source->is_string()) {
            const json::Value* selected = answer->find("selectedLayer");
            members["storageLayer"] = selected ? *selected : json::Value();
            members["selectedLayer"] = *source;
            json::Value& layers = members["layers"];
            if (layers.is_array() && layers.as_array().size() == 1 && layers.as_array()[0].is_object()) {
                auto& entry = layers.as_array()[0].as_object();
                entry["name"] = *source;
                const json::Value* title = staged->info->find("sourceName");
                entry["title"] = title ? *title : json::Value();
            }
        }
        members["online"] = *staged->info;
    }
    members["handle"] = json::Value(staged->handle);
    if (auto made = geojson_to_boundary(*answer, "boundary"); !made) return std::unexpected(made.error());
    return answer;
}

}  // namespace tellan::data_inputs
