// Value checks of channel, agent, memory, context, planning and history arguments.
#include "tellan/records/channel_records.hpp"

#include <algorithm>
#include <array>
#include <set>

#include "tellan/base/http/url.hpp"
#include "tellan/base/text.hpp"

namespace tellan::records {
namespace {

constexpr std::array<std::string_view, 4> kProtocols = {"chatCompletions", "responses", "anthropic", "gemini"};
// Endings of full request addresses rather than base addresses; the last two start with a colon
// because they follow a model name, not a slash.
constexpr std::array<std::string_view, 5> kEndpointSuffixes = {"/chat/completions", "/responses", "/messages",
                                                               ":generateContent", ":streamGenerateContent"};
constexpr std::size_t kMaxBaseUrlBytes = 2048;
constexpr std::size_t kMaxApiKeyBytes = 16384;

bool known_protocol(std::string_view p) { return std::find(kProtocols.begin(), kProtocols.end(), p) != kProtocols.end(); }

// Not blank, at most `max_bytes` and free of control characters.
bool plain_label(std::string_view s, std::size_t max_bytes) {
    // Blankness is judged on the trimmed text, but the size counts the bytes as given, outer
    // spaces included.
    return !text::trim(s).empty() && s.size() <= max_bytes && !text::has_control_char(s);
}

CommandError url_error(std::string message) { return {"AI_CHANNEL_URL", std::move(message)}; }

// Takes the protocol because the rules for `thinking` depend on it; the rest of the checks do not.
bool valid_model(const ChannelModel& m, std::string_view protocol) {
    if (!plain_label(m.id, 160) || !plain_label(m.name, 160)) return false;
    if (m.contextWindow < 16000 || m.contextWindow > 4000000) return false;
    // Output must stay below the whole window: a window of 16000 allows at most 15999, and a very
    // large one is still capped at 131072.
    if (m.maxOutputTokens < 128 || m.maxOutputTokens > 131072 || m.maxOutputTokens >= m.contextWindow) return false;
    const auto& mods = m.inputModalities;
    // "text" is required and "image" is optional, in either order.
    if (mods.size() > 2 || std::find(mods.begin(), mods.end(), "text") == mods.end()) return false;
    for (const auto& mod : mods)
        if (mod != "text" && mod != "image") return false;
    if (m.thinking) {
        const std::string& t = *m.thinking;
        if (t != "enabled" && t != "disabled" && t != "adaptive") return false;
        if (t == "adaptive" && protocol != "anthropic") return false;
        // For anthropic, enabled thinking needs more than 1024 output tokens: 1024 is refused and
        // 1025 passes. Other protocols keep the general minimum of 128.
        if (t == "enabled" && protocol == "anthropic" && m.maxOutputTokens <= 1024) return false;
    }
    return true;
}

}  // namespace

// Returns the address in the serialised form of the parsed URL, not as typed; callers that store
// or compare it should use the result. Each refusal carries the code AI_CHANNEL_URL with its own
// message.
Result<std::string> normalize_channel_base_url(std::string_view text) {
    const std::string_view trimmed = text::trim(text);
    auto url = http::parse_url(trimmed);
    if (!url) return std::unexpected(url_error("请输入完整的 API 基础地址"));
    // Password, query and fragment are refused for being present, whatever they contain; the
    // username is refused when not empty.
    if (!url->username.empty() || url->password || url->query || url->fragment)
        return std::unexpected(url_error("基础地址不能包含密钥、查询参数或账号密码"));
    if (url->scheme != "https" && !(url->scheme == "http" && http::is_direct_local_host(url->host)))
        return std::unexpected(url_error("在线服务使用 HTTPS；本机服务可使用 HTTP"));
    std::string written = http::url_serialize(*url);
    while (written.ends_with('/')) written.pop_back();
    const bool endpoint = std::any_of(kEndpointSuffixes.begin(), kEndpointSuffixes.end(),
                                      [&](std::string_view s) { return url->path.ends_with(s); });
    // The size limit applies to the trimmed input, not to the serialised result.
    if (url->host.empty() || endpoint || trimmed.size() > kMaxBaseUrlBytes)
        return std::unexpected(url_error("请填写 API 基础地址，例如 https://api.example.com/v1"));
    return written;
}

// Has three outcomes: an error for a malformed key, none for a missing or blank one, and otherwise
// the key exactly as given, untrimmed.
Result<std::optional<std::string>> usable_api_key(const std::optional<std::string>& key) {
    if (!key) return std::nullopt;
    // The explicit length 3 keeps the NUL in the search set; a plain literal would end before it.
    // As this runs before the blank test, a lone line break is an error while spaces alone count
    // as no key.
    if (key->size() > kMaxApiKeyBytes || key->find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos)
        return fail("AI_KEY_INVALID", "密钥格式无效");
    if (text::trim(*key).empty()) return std::nullopt;
    return key;
}

// The first failing check decides the error: general fields, then models, address and key.
Result<void> check_channel_draft(const ChannelDraft& draft) {
    if (!plain_label(draft.name, 120) || !known_protocol(draft.protocol) || draft.models.empty() ||
        draft.models.size() > 100)
        return fail("AI_CHANNEL_INVALID", "请填写渠道名称、接口类型和至少一个模型");
    // The views point into draft.models, which outlives the set. Ids are compared exactly, so a
    // difference in letter case makes two ids.
    std::set<std::string_view> ids;
    for (const auto& m : draft.models)
        if (!valid_model(m, draft.protocol) || !ids.insert(m.id).second)
            return fail("AI_MODEL_INVALID", "请核对模型 ID、上下文、输出上限和输入能力");
    // The normalised address is discarded; this function checks and leaves the draft as it was, so
    // the caller must normalise again to get the stored form.
    if (auto url = normalize_channel_base_url(draft.baseUrl); !url) return std::unexpected(url.error());
    if (auto key = usable_api_key(draft.apiKey); !key) return std::unexpected(key.error());
    return {};
}

// Checks the address before the protocol, the reverse of check_channel_draft, so a probe wrong in
// both reports the address. A missing protocol counts as chatCompletions.
Result<void> check_probe(const Probe& probe) {
    if (auto url = normalize_channel_base_url(probe.baseUrl); !url) return std::unexpected(url.error());
    if (!known_protocol(probe.protocol.value_or("chatCompletions"))) return fail("AI_CHANNEL_INVALID", "接口类型无效");
    if (auto key = usable_api_key(probe.apiKey); !key) return std::unexpected(key.error());
    return {};
}

Result<void> check_agent_task_draft(std::string_view name, std::string_view prompt, std::size_t input_files,
                                    std::string_view idempotency_key) {
    // Limits are bytes, not characters: 160 bytes hold 53 Chinese characters at three bytes each
    // in UTF-8. The idempotency key just has to be non-empty, without trimming.
    if (text::trim(name).empty() || name.size() > 160 || text::trim(prompt).empty() || prompt.size() > 50000 ||
        input_files > 16 || idempotency_key.empty() || idempotency_key.size() > 256)
        return fail("AGENT_INPUT", "子任务名称、指令或输入无效");
    return {};
}

Result<void> check_memory_draft(std::string_view scope, std::string_view title, std::string_view content) {
    if (scope != "account" && scope != "workspace") return fail("MEMORY_INVALID", "请选择账号或工作区范围");
    // Lengths are taken by char_count after trimming, unlike the byte limits of the agent task
    // draft, so outer spaces do not use up the 120 or 4000.
    const std::string_view t = text::trim(title), c = text::trim(content);
    if (t.empty() || text::char_count(t) > 120 || c.empty() || text::char_count(c) > 4000 ||
        content.find('\0') != std::string_view::npos)
        return fail("MEMORY_INVALID", "标题限 120 字，内容限 4000 字，均不能为空");
    return {};
}

Result<void> check_context_preferences(const ContextPreferences& p, std::optional<std::uint32_t> budget_credits) {
    // An unset window passes, as does an unset budget below; the bounds themselves are allowed
    // values.
    const bool window_ok = !p.contextWindowTokens || (*p.contextWindowTokens >= 16000 && *p.contextWindowTokens <= 4000000);
    if (!window_ok || p.autoCompactPercent < 50 || p.autoCompactPercent > 95)
        return fail("CONTEXT_SETTINGS", "上下文预算需为 16,000–4,000,000 Token，压缩阈值需为 50–95%。");
    if (budget_credits && (*budget_credits < 1 || *budget_credits > 100000000))
        return fail("CONTEXT_SETTINGS", "会话预算需为 1–100,000,000 Credits，或留空。");
    return {};
}

// Takes its argument by value and returns the changed copy, so the caller's object stays as it was
// unless moved in.
Result<Conditions> normalize_conditions(Conditions conditions) {
    if (conditions.taskOrigin.empty() || conditions.taskOrigin.size() > 200)
        return fail("INVALID_PLANNING_CONDITIONS", "缺少实际用户要求的归属");
    if (auto& formats = conditions.outputFormats) {
        // Sorting must precede unique, which removes only adjacent repeats: B, A, B becomes A, B,
        // B and then A, B.
        std::sort(formats->begin(), formats->end());
        formats->erase(std::unique(formats->begin(), formats->end()), formats->end());
        // Removing repeats cannot empty a list, so this catches one that arrived empty; unset
        // formats are accepted.
        if (formats->empty()) return fail("INVALID_PLANNING_CONDITIONS", "输出格式条件无效");
    }
    return conditions;
}

Result<void> check_credit_history_query(const CreditHistoryQuery& q, bool for_export) {
    constexpr std::int64_t kMaxMillis = 8640000000000000;
    auto in_range = [](const std::optional<std::int64_t>& t) { return !t || (*t >= 0 && *t <= kMaxMillis); };
    const bool kind_ok = q.kind == "usage" || q.kind == "orders" || q.kind == "refunds" || q.kind == "reservations";
    // Unset filters pass. When both ends are given, `from` must be strictly earlier, so equal
    // times are refused. An export may carry neither cursor nor limit, even valid ones.
    const bool ok = kind_ok && in_range(q.from) && in_range(q.to) && (!q.from || !q.to || *q.from < *q.to) &&
                    (!q.limit || (*q.limit >= 1 && *q.limit <= 200)) &&
                    (!q.cursor || (!q.cursor->empty() && q.cursor->size() <= 2048)) &&
                    !(for_export && (q.cursor || q.limit));
    if (!ok) return fail("PAYMENT_HISTORY_INVALID", "记录筛选无效，请重新查询");
    return {};
}

}  // namespace tellan::records
