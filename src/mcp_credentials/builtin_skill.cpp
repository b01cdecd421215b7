// The skill every account has: configuring imagery sources and planning downloads with the
// program's own tools.
#include <string>

#include "mcp_credentials/connector_store.hpp"
#include "tellan/base/digest.hpp"

namespace tellan::mcp_credentials {
namespace {

// This name goes into the front matter and the `name` field, but the store loader finds the skill
// by its id, `builtin-source-creator`. Changing the text here therefore does not leave a second
// copy in existing stores.
constexpr std::string_view kName = "tellan-source-creator";
constexpr std::string_view kDescription =
    "配置网络影像图源；查询 Google Earth 谷歌历史影像日期、Esri 历史版本及中国行政区边界，生成真实下载裁剪计划。";

// The raw string begins with a line break right after its opening parenthesis. builtin_skill()
// relies on it: that break ends the closing `---` line of the front matter.
constexpr std::string_view kBody = R"(
# 图源 Creator

凡是会改变结果的不确定之处（图源、同名地区、时间段、分辨率、输出格式、是否合并、容量不足时的替代方案），先用 `ask_user` 询问用户，除非用户已把选择交给你。
用 `source_configure` 配置影像图源，再用 `sources_list` 核对。通过 `extensions_list` 找到内置连接器 `builtin-source-creator`，经 `mcp_call` 调用它的 `search_sources` 与 `inspect_source` 工具。
泛指的 ArcGIS 世界影像请求，从 Esri World Imagery 开始。

## 服务参数

- XYZ/TMS：使用 `{z}`、`{x}`、`{y}` 模板。
- 缓存的 ArcGIS MapServer：读取 `tileInfo`，须为 Web Mercator 网格，瓦片地址为 `/tile/{z}/{y}/{x}`。
- ArcGIS ImageServer：使用 `/ImageServer/exportImage`，256 px，默认 Z0–18，间隔 0 ms，默认 30 个并行请求；`minIntervalMs` 作用于每条请求流。
- 天地图预设：使用 `_w`（Web Mercator）模板，`authenticationMode` 为 `queryToken`，`authenticationParameter` 为 `tk`；不支持 `_c` 网格。
- 认证方式：`queryToken`、`bearerToken`、`headerToken`。密钥由用户在系统凭据库中填写，绝不写进对话或网址。
- 署名和说明可选，可从检查结果中复制。配置时不要求用户证明使用权。
- 相同配置直接复用；不要用不同配置覆盖已有 id。
- 报告保存的名称、接口类型和缩放范围。配置请求绝不变成下载。

## 按中国行政区下载和裁剪

用 `builtin-source-creator` 的 `lookup_boundary`（例如带 `query` 和 `parent`）查找行政区，取得 `boundaryId` 与 `attachedToDesktopPlan`，再用该 `boundaryId` 调用 `plan_imagery` 规划。边界几何始终留在本机。

## 多地区与周边区域

- 多个地区用 `lookup_boundaries`（`queries`）；周边地区用 `lookup_neighbors`（只含共享边界段）。
- 用 `plan_imagery_batch`（`boundaryIds`，`mode` 为 `merge` 或 `split`）规划，必要时用 `boundaries_combine`。
- 仅在用户交由你决定时，默认 Z12 与 GeoTIFF；GeoTIFF 默认不压缩（`exportOptions.compression` 为 `none`）且不建金字塔，除非用户要求。
- 权限模式：完全访问时调用 `jobs_start` 并检查任务；逐项确认时由用户在任务面板确认；只要求规划时不启动任何任务。
- 用中文回答中文问题；最终报告一到两句话。

## Historical imagery requires the user's period / 历史影像需要用户给出时间段

Call `google_history_dates`, then `google_history_source` with the returned `catalogId` and the user's cut-off date, then `source_configure`, `plan_imagery` and `jobs_start`. Keep the `google-earth-history-*.json` evidence file.
Wayback：使用 `wayback_versions` 与 `wayback_metadata`；发布日期不是拍摄日期。
用户未给出时间段时，用 `ask_user` 提一到三个简短问题，绝不替用户选默认值。
)";

// The text with CR LF line ends, as it is stored.
std::string crlf(std::string_view text) {
    std::string out;
    for (char c : text) {
        // Expects input with bare LF line ends. Text that already had CR LF would come out as CR
        // CR LF.
        if (c == '\n') out += '\r';
        out += c;
    }
    return out;
}

}  // namespace

records::Skill builtin_skill() {
    // Nothing quotes or escapes the two values, so each must stay on one line or the front matter
    // would break.
    std::string text = "---\nname: " + std::string(kName) + "\ndescription: " + std::string(kDescription) + "\n---" +
                       std::string(kBody);
    records::Skill skill;
    skill.id = std::string(kBuiltinSkillId);
    skill.name = std::string(kName);
    skill.description = std::string(kDescription);
    skill.content = crlf(text);
    // Holds for a store that lacks this skill; otherwise extension_store_load replaces it with the
    // stored choice.
    skill.enabled = true;
    // Taken over the converted text, so the digest matches the bytes in `content`; hashing `text`
    // would give another value.
    skill.contentSha256 = sha256_hex(skill.content);
    return skill;
}

}  // namespace tellan::mcp_credentials
