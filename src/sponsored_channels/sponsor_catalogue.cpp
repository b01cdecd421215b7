// Sponsor catalogue checks, the cached copy, and the refresh and website commands.
#include "sponsored_channels/sponsor_catalogue.hpp"

#include <algorithm>
#include <chrono>
#include <set>

#include "app/account.hpp"
#include "services/uploads.hpp"
#include "tellan/base/http/url.hpp"
#include "tellan/base/json/reader.hpp"
#include "tellan/base/text.hpp"

namespace tellan::sponsored_channels {
namespace {

using records::Sponsor;

// sponsors_refresh uses this code to tell bad cached content, which it replaces, from a storage
// failure, which it reports. A content check failing with another code would stop the refresh from
// repairing the cache.
std::unexpected<CommandError> invalid(std::string message) { return fail("SPONSOR_CATALOG_INVALID", std::move(message)); }

// The limit counts bytes, not characters: 120 bytes of UTF-8 hold 40 Chinese characters of three
// bytes each. Trimming serves only to refuse blank text; the label itself is not changed.
bool plain_label(std::string_view s, std::size_t max_bytes) {
    return s.size() <= max_bytes && !text::trim(s).empty() && !text::has_control_char(s);
}

// No website at all is fine. One that is given must be https with a host, and have no user name,
// password, query or fragment.
bool website_ok(const std::optional<std::string>& website) {
    if (!website) return true;
    auto url = http::parse_url(*website);
    return url && url->scheme == "https" && !url->host.empty() && url->username.empty() && !url->password &&
           !url->query && !url->fragment;
}

bool id_ok(std::string_view id) {
    // Empty is tested separately because all_of is true for an empty range.
    return !id.empty() && id.size() <= 40 && std::all_of(id.begin(), id.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-';
    });
}

bool revision_ok(std::string_view r) {
    // Either letter case passes. The cast is needed because std::isxdigit is undefined for
    // negative char values.
    return r.size() == 64 && std::all_of(r.begin(), r.end(), [](char c) { return std::isxdigit(static_cast<unsigned char>(c)); });
}

bool known_protocol(std::string_view p) {
    return p == "chatCompletions" || p == "responses" || p == "anthropic" || p == "gemini";
}

bool model_ok(const records::ChannelModel& m, std::string_view protocol) {
    if (!plain_label(m.id, 120) || !plain_label(m.name, 120)) return false;
    if (m.contextWindow < 16000 || m.contextWindow > 1000000) return false;
    // The comparison with the context window matters only for windows up to 32768, as larger ones
    // already exceed the output cap. With a window of 16000, an output of 15999 passes and 16000
    // does not.
    if (m.maxOutputTokens < 256 || m.maxOutputTokens > 32768 || m.maxOutputTokens >= m.contextWindow) return false;
    const auto& mods = m.inputModalities;
    if (std::find(mods.begin(), mods.end(), "text") == mods.end()) return false;
    // Repeats are refused, so with `text` required the list is either text alone or text and image
    // in either order.
    std::set<std::string_view> seen;
    for (const auto& mod : mods)
        if ((mod != "text" && mod != "image") || !seen.insert(mod).second) return false;
    if (m.thinking) {
        const auto& t = *m.thinking;
        if (t != "enabled" && t != "disabled" && t != "adaptive") return false;
        // The mode rules depend on the protocol: adaptive is for anthropic only, and enabled under
        // anthropic needs at least 1025 output tokens. An output of 1024 with enabled therefore
        // passes for the other protocols.
        if (t == "adaptive" && protocol != "anthropic") return false;
        if (t == "enabled" && protocol == "anthropic" && m.maxOutputTokens < 1025) return false;
    }
    return true;
}

// Looks only at how the offset is written, so parsing must still prove the rest is a time.
// 2024-05-01T08:00:00+08:00 is midnight UTC but is refused here.
bool zero_offset(std::string_view t) {
    return t.ends_with('Z') || t.ends_with('z') || t.ends_with("+00:00") || t.ends_with("-00:00");
}

// Midnight of the first day of a month, and the same a month later.
bool month_start(UtcTime t, std::chrono::year_month& ym) {
    using namespace std::chrono;
    // A whole multiple of 86400 seconds since 1970 is a UTC midnight, and the division below is
    // then exact for earlier dates too. For example 1714521600 is day 19844, which is 2024-05-01.
    // `ym` is written only on success.
    if (t.nanos != 0 || t.seconds % 86400 != 0) return false;
    const year_month_day day{sys_days{days{t.seconds / 86400}}};
    if (day.day() != std::chrono::day{1}) return false;
    ym = day.year() / day.month();
    return true;
}

bool budget_ok(const records::Usage& u) {
    // The budget members come all together or not at all: without a period, a stray start, end or
    // reserved count is an error.
    if (!u.budgetPeriod) return !u.periodStart && !u.periodEnd && !u.priorReservedTokens;
    if (*u.budgetPeriod != "month" || !u.periodStart || !u.periodEnd || !u.priorReservedTokens) return false;
    if (!zero_offset(*u.periodStart) || !zero_offset(*u.periodEnd)) return false;
    auto start = parse_rfc3339(*u.periodStart);
    auto end = parse_rfc3339(*u.periodEnd);
    if (!start || !end) return false;
    std::chrono::year_month from, to;
    if (!month_start(*start, from) || !month_start(*end, to)) return false;
    // Year and month arithmetic carries over the year, so a period from 2024-12 must end at
    // 2025-01. The end is the first instant after the period, which is how sponsors_refresh reads
    // it.
    return to == from + std::chrono::months{1};
}

}  // namespace

// One broken rule rejects the whole catalogue; sponsors are not dropped one by one. An empty list
// passes.
Result<std::vector<Sponsor>> sponsor_catalogue_validate(const json::Value& value) {
    auto catalogue = json::from_value<records::Catalogue>(value);
    if (!catalogue || catalogue->sponsors.size() > 20) return invalid("赞助渠道目录格式无效");
    std::set<std::string> ids;
    for (const auto& s : catalogue->sponsors) {
        const bool website = website_ok(s.website);
        // insert reports false for an id already seen, so a duplicate is caught in the same step.
        if (!id_ok(s.id) || !ids.insert(s.id).second) return invalid("赞助渠道目录格式无效");
        if (!plain_label(s.name, 120)) return invalid("赞助渠道目录格式无效");
        // Unlike the name, the description may be empty.
        if (s.description.size() > 1024 || text::has_control_char(s.description)) return invalid("赞助渠道目录格式无效");
        if (!revision_ok(s.revision)) return invalid("赞助渠道目录格式无效");
        if (s.billingScope != "sponsored" || !website) return invalid("赞助渠道目录格式无效");
        if (s.models.empty() || s.models.size() > 20) return invalid("赞助渠道目录格式无效");
        // Has to come before the model checks, which depend on the protocol.
        if (!known_protocol(s.protocol)) return invalid("赞助渠道接口格式无效");
        std::optional<UtcTime> starts, ends;
        if (s.startsAt) {
            auto t = parse_rfc3339(*s.startsAt);
            if (!t) return invalid("赞助活动时间格式无效");
            starts = *t;
        }
        if (s.endsAt) {
            auto t = parse_rfc3339(*s.endsAt);
            if (!t) return invalid("赞助活动时间格式无效");
            ends = *t;
        }
        // Either end may be absent. Equal times are refused, but nothing is compared with the
        // current time, so a campaign that has ended still passes.
        if (starts && ends && !(*starts < *ends)) return invalid("赞助活动时间格式无效");
        // Starts afresh for each sponsor, so two sponsors may offer the same model id but one may
        // not list it twice.
        std::set<std::string_view> model_ids;
        for (const auto& m : s.models)
            if (!model_ok(m, s.protocol) || !model_ids.insert(m.id).second) return invalid("赞助模型能力格式无效");
        const auto& u = s.usage;
        // An enforced quota needs all three figures; without enforcement any of them may be
        // missing.
        if (u.quotaEnforced && (!u.limitTokens || !u.totalLimitTokens || !u.remainingTokens))
            return invalid("赞助额度格式无效");
        if (!budget_ok(u)) return invalid("赞助预算周期格式无效");
    }
    return std::move(catalogue->sponsors);
}

json::Value sponsor_to_json(const Sponsor& sponsor) { return json::to_value(sponsor); }

Result<CachedCatalogue> sponsor_catalogue_read(sqlite::Database& db, const std::string& owner) {
    auto st = db.cached("SELECT body,updated_at FROM sponsored_catalog WHERE owner=?");
    if (!st) return std::unexpected(ai_channels::channel_storage_error());
    st->bind(1, owner);
    auto row = st->step();
    if (!row) return std::unexpected(ai_channels::channel_storage_error());
    // No row is a success without `updated_at`, which sponsors_refresh takes as stale.
    if (!*row) return CachedCatalogue{};
    if (st->column_type(0) != sqlite::ColumnType::text || st->column_type(1) != sqlite::ColumnType::text)
        return std::unexpected(ai_channels::channel_storage_error());
    auto body = json::parse(st->column_text(0));
    // Broken JSON counts as bad content and not as a storage error, so a refresh can overwrite it.
    if (!body) return invalid("赞助渠道缓存不可读");
    auto sponsors = sponsor_catalogue_validate(*body);
    if (!sponsors) return std::unexpected(sponsors.error());
    CachedCatalogue out;
    // The output is rebuilt from the checked records instead of handing on the stored JSON.
    for (const auto& s : *sponsors) out.sponsors.push_back(sponsor_to_json(s));
    out.updated_at = st->column_text(1);
    return out;
}

Result<json::Value> sponsors_refresh(const ai_channels::AiChannels& channels,
                                     const std::function<Result<std::string>()>& owner_now,
                                     const CatalogueFetch& fetch, bool force, UtcTime now) {
    // Kept for the whole refresh: it selects the cached row, is compared again after the fetch and
    // keys the new row.
    auto owner = owner_now();
    if (!owner) return std::unexpected(owner.error());
    std::optional<CachedCatalogue> cached;
    {
        // The inner block ends this database handle's life before the fetch, so the store is not
        // held open while waiting; it is opened again for the write.
        auto db = ai_channels::channels_store_open(channels);
        if (!db) return std::unexpected(db.error());
        auto read = sponsor_catalogue_read(*db, *owner);
        // A cached copy that no longer passes the checks is stale: the fetch replaces it.
        if (!read && read.error().code != "SPONSOR_CATALOG_INVALID") return std::unexpected(read.error());
        if (read) cached = std::move(*read);
    }
    bool stale = !cached || !cached->updated_at || force;
    if (cached) {
        // One sponsor whose monthly period has ended makes the whole copy stale, even a recent
        // one, because its usage figures belong to the old period. The end instant itself already
        // counts as over.
        for (const auto& s : cached->sponsors) {
            const auto* usage = s.find("usage");
            const auto* period = usage ? usage->find("budgetPeriod") : nullptr;
            const auto* end = usage ? usage->find("periodEnd") : nullptr;
            if (period && period->is_string() && period->as_string() == "month" && end && end->is_string())
                if (auto t = parse_rfc3339(end->as_string()); t && now >= *t) stale = true;
        }
        if (cached->updated_at) {
            auto at = parse_rfc3339(*cached->updated_at);
            if (!at) stale = true;
            else {
                // Whole seconds truncated toward zero; a copy from the future is fresh.
                const std::int64_t nanos = (now.seconds - at->seconds) * 1'000'000'000 +
                                           (static_cast<std::int64_t>(now.nanos) - at->nanos);
                // An age of 299.9 seconds truncates to 299 and stays fresh, while 300 seconds is
                // stale.
                if (nanos / 1'000'000'000 > 299) stale = true;
            }
        }
    }
    // Both dereferences hold because `stale` starts true when the copy or its time is missing and
    // is never set back to false.
    if (!stale) return json::Object{{"sponsors", cached->sponsors}, {"sponsorsUpdatedAt", *cached->updated_at}};
    // If the fetch fails or its answer breaks a rule, the error is returned and the stored row
    // stays as it was; the stale copy is not served in its place.
    auto answer = fetch();
    if (!answer) return std::unexpected(answer.error());
    auto sponsors = sponsor_catalogue_validate(*answer);
    if (!sponsors) return std::unexpected(sponsors.error());
    // The account may change while the fetch is running. Without this second look, an answer
    // fetched for one account could be stored under another.
    auto again = owner_now();
    if (!again) return std::unexpected(again.error());
    if (*again != *owner) return fail("ACCOUNT_CHANGED", "Tellan 账号已切换，请重新读取渠道");
    json::Array written;
    for (const auto& s : *sponsors) written.push_back(sponsor_to_json(s));
    // Uses the time given at the start, so the age of the copy counts from before the fetch.
    const std::string updated_at = format_rfc3339(now, UtcOffset::plus_zero);
    auto db = ai_channels::channels_store_open(channels);
    if (!db) return std::unexpected(db.error());
    auto st = db->cached("INSERT OR REPLACE INTO sponsored_catalog VALUES(?,?,?)");
    if (!st) return std::unexpected(ai_channels::channel_storage_error());
    // The body is wrapped in an object with `sponsors` because sponsor_catalogue_read passes it
    // through the same validation as a fetched catalogue. `written` is copied here, as the return
    // below moves it.
    st->bind(1, *owner).bind(2, json::to_text(json::Value(json::Object{{"sponsors", written}}))).bind(3, updated_at);
    if (!st->run()) return std::unexpected(ai_channels::channel_storage_error());
    return json::Object{{"sponsors", std::move(written)}, {"sponsorsUpdatedAt", updated_at}};
}

Result<json::Value> ai_sponsors_refresh(app::CommandContext& ctx, app::Managed<ai_channels::AiChannels> channels,
                                        app::Managed<services::ServiceState> state, std::optional<bool> force) {
    // The fetch lambda refers to this local copy, which lives long enough because sponsors_refresh
    // calls the lambda before it returns.
    const services::ServiceState service = *state;
    auto fetch = [&service]() -> Result<json::Value> {
        // Turns exceptions into an ordinary error result; errors the fetch returns itself keep
        // their own code.
        try {
            return services::sponsor_catalogue_fetch(service);
        } catch (...) {
            return fail("SPONSOR_CATALOG_UNAVAILABLE", "暂时无法读取赞助渠道");
        }
    };
    // The owner is passed as a function and not as a value, so that each call asks for the account
    // signed in at that moment.
    return sponsors_refresh(*channels, [&ctx] { return app::signed_in_user_id(ctx.state); }, fetch,
                            force.value_or(false), UtcTime::now());
}

Result<json::Value> ai_sponsor_open_website(app::CommandContext& ctx, app::Managed<ai_channels::AiChannels> channels,
                                            app::Managed<services::ServiceState> state, std::string id) {
    auto owner = app::signed_in_user_id(ctx.state);
    if (!owner) return std::unexpected(owner.error());
    auto db = ai_channels::channels_store_open(*channels);
    if (!db) return std::unexpected(db.error());
    // Works from the cache alone and never fetches. The caller supplies only an id, so the address
    // opened is one from the validated catalogue.
    auto cached = sponsor_catalogue_read(*db, *owner);
    if (!cached) return std::unexpected(cached.error());
    const json::Value* website = nullptr;
    for (const auto& s : cached->sponsors) {
        const auto* sid = s.find("id");
        if (sid && sid->is_string() && sid->as_string() == id) {
            website = s.find("website");
            break;
        }
    }
    // An unknown id, a sponsor without a website and an empty cache all end here with the same
    // error.
    if (!website || !website->is_string()) return fail("SPONSOR_WEBSITE_UNAVAILABLE", "供应方网站不可用，请刷新渠道列表");
    // Only an https address reaches the browser, whatever the cache holds.
    auto url = http::parse_url(website->as_string());
    if (!url || url->scheme != "https") return fail("SPONSOR_WEBSITE_UNAVAILABLE", "供应方网站不可用，请刷新渠道列表");
    // The first test makes sure an opener is set before it is called; a missing opener and a
    // failed call give the same error.
    if (!state->open_browser() || !state->open_browser()(website->as_string()))
        return fail("SPONSOR_BROWSER_OPEN_FAILED", "无法打开系统浏览器，请重试");
    return json::Object{{"opened", true}};
}

void add_sponsor_commands(app::CommandTable& table) {
    // The listed names match the handler's parameters after `ctx`, in order, so a change to a
    // signature needs the same change here. The refresh, which may wait on a fetch, is registered
    // as async.
    table.add("ai_sponsors_refresh", app::async_command(&ai_sponsors_refresh, {"channels", "state", "force"}));
    table.add("ai_sponsor_open_website", app::sync_command(&ai_sponsor_open_website, {"channels", "state", "id"}));
}

}  // namespace tellan::sponsored_channels
