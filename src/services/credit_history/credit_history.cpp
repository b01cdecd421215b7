/*
 * Builds and checks credit history queries, returns a page of history as JSON, and saves a CSV
 * statement to a path the caller gives. For a statement, the headers are checked before a
 * temporary file is created; the body is then counted, hashed and written to it as it arrives.
 * Only when length and digest match the headers is the file renamed over the destination, so a
 * failed download leaves an existing file as it was. An answer outside 200 to 299 is instead
 * collected and turned into a gateway error.
 */
#include "services/credit_history/credit_history.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <filesystem>

#include "services/account.hpp"
#include "services/gateway.hpp"
#include "services/gateway_commands.hpp"
#include "services/identity_http.hpp"
#include "tellan/base/digest.hpp"
#include "tellan/base/fs/atomic_write.hpp"
#include "tellan/base/http/url.hpp"

namespace tellan::services {
namespace {

// Largest value accepted for from and to, itself included.
constexpr std::int64_t kLatestTime = 8640000000000000;

std::unexpected<CommandError> invalid_statement() {
    return fail("PAYMENT_STATEMENT_INVALID", "记录导出内容无效，原文件未修改");
}
std::unexpected<CommandError> save_failed() { return fail("PAYMENT_STATEMENT_SAVE", "无法保存记录，请检查目录和磁盘空间"); }
std::unexpected<CommandError> too_large() { return fail("PAYMENT_STATEMENT_TOO_LARGE", "导出过大，请缩小时间范围后重试"); }
std::unexpected<CommandError> interrupted() {
    return fail("PAYMENT_STATEMENT_INTERRUPTED", "记录导出中断，原文件未修改，请重试");
}

bool visible_ascii(std::string_view v) {
    return std::all_of(v.begin(), v.end(), [](unsigned char c) { return (c >= 0x20 && c <= 0x7E) || c == '\t'; });
}

// An unsigned decimal with an optional leading "+".
std::optional<std::uint64_t> unsigned_decimal(std::string_view v) {
    // So "+12" and "12" both give 12, while "+", "-1" and "1 2" give nothing.
    if (v.starts_with('+')) v.remove_prefix(1);
    if (v.empty() || !std::all_of(v.begin(), v.end(), [](char c) { return c >= '0' && c <= '9'; })) return std::nullopt;
    std::uint64_t n = 0;
    auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
    // A number past 64 bits, such as 18446744073709551616, is reported as out of range and yields
    // nothing instead of a wrapped value.
    if (ec != std::errc() || end != v.data() + v.size()) return std::nullopt;
    return n;
}

// A temporary file beside the destination, removed unless it was moved into place.
class StagedFile {
public:
    // The file is made in the destination's own folder because rename cannot move a file between
    // file systems.
    explicit StagedFile(const std::filesystem::path& folder) : name_((folder / ".tmpXXXXXX").string()) {
        // mkostemp replaces the X's in name_ in place, so from here on name_ is the real name that
        // commit and the destructor use.
        fd_ = ::mkostemp(name_.data(), O_CLOEXEC);
    }
    ~StagedFile() {
        if (fd_ >= 0) ::close(fd_);
        // Covers each early return in download_statement: unless commit succeeded, the partial
        // file goes away with the object. When opening failed there is nothing to remove.
        if (!moved_ && fd_ >= 0) ::unlink(name_.c_str());
    }
    bool ok() const { return fd_ >= 0; }
    bool write(std::string_view bytes) { return fs::write_all(fd_, bytes); }
    bool commit(const std::filesystem::path& target) {
        // Flushed before the rename, so that a crash cannot leave the destination's name on data
        // that never reached the disk.
        if (::fsync(fd_) != 0) return false;
        if (::fchmod(fd_, 0644) != 0 || ::rename(name_.c_str(), target.c_str()) != 0) return false;
        moved_ = true;
        return true;
    }

private:
    std::string name_;
    int fd_ = -1;
    bool moved_ = false;
};

}  // namespace

Result<std::string> credit_history_path(const CreditHistoryQuery& q, bool export_csv) {
    // The kind goes into the path unescaped, so only these four words are let through. The cursor
    // is free text and is form-encoded below.
    const bool kind_ok = q.kind == "usage" || q.kind == "orders" || q.kind == "refunds" || q.kind == "reservations";
    auto in_range = [](const std::optional<std::int64_t>& t) { return !t || (*t >= 0 && *t <= kLatestTime); };
    // Both ends of the range are optional, but when both are given from must be strictly earlier,
    // so equal values are refused. An export takes neither cursor nor limit, since it is not
    // paged.
    bool ok = kind_ok && in_range(q.from) && in_range(q.to) && (!q.from || !q.to || *q.from < *q.to) &&
              (!q.limit || (*q.limit >= 1 && *q.limit <= 200)) &&
              (!q.cursor || (!q.cursor->empty() && q.cursor->size() <= 2048)) &&
              (!export_csv || (!q.cursor && !q.limit));
    if (!ok) return fail("PAYMENT_HISTORY_INVALID", "记录筛选无效，请重新查询");
    // A usage query with from 0, to 1000 and limit 50 becomes
    // /v1/payments/history/usage?from=0&to=1000&limit=50. For an export, /export.csv comes before
    // the question mark.
    std::string path = "/v1/payments/history/" + q.kind + (export_csv ? "/export.csv" : "");
    http::FormPairs query;
    if (q.from) query.emplace_back("from", std::to_string(*q.from));
    if (q.to) query.emplace_back("to", std::to_string(*q.to));
    if (q.cursor) query.emplace_back("cursor", *q.cursor);
    if (q.limit) query.emplace_back("limit", std::to_string(*q.limit));
    if (!query.empty()) path += "?" + http::form_encode(query);
    return path;
}

Result<void> check_statement_path(const std::string& path) {
    const std::filesystem::path p(path);
    std::string ext = p.extension().string();
    // Lets ".CSV" pass as well. The unsigned char parameter matters because tolower is undefined
    // for negative values.
    std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char c) { return std::tolower(c); });
    std::error_code ec;
    // The error_code overload makes an unreadable folder count as missing instead of throwing.
    // Whether the file itself exists is not checked, as an existing one is replaced.
    if (!p.is_absolute() || ext != ".csv" || !std::filesystem::is_directory(p.parent_path(), ec))
        return fail("PAYMENT_STATEMENT_PATH", "请选择 CSV 文件保存位置");
    return {};
}

Result<StatementSummary> download_statement(const http::Client& client, const std::string& url,
                                            const std::string& history_path, const std::string& path) {
    // These locals are shared by the two callbacks below. check_head sets either failure, refusal
    // or staged, and take_body relies on that choice having been made.
    std::optional<CommandError> failure;
    std::optional<StagedFile> staged;
    std::optional<GatewayAnswer> refusal;
    StatementSummary summary;
    std::uint64_t declared = 0;
    std::string expected_digest;
    Sha256 digest;

    auto check_head = [&](long status, const http::StreamReceiver::Headers& headers) -> bool {
        if (status < 200 || status > 299) {
            refusal = GatewayAnswer{status, headers, {}, false};
            return true;  // the refusal's body is read as the gateway's error
        }
        // The assignment binds before the comma, so this stores the reason and returns false,
        // which stops the stream. The same form is used for the other refusals here.
        if (auto checked = check_statement_path(path); !checked) return failure = checked.error(), false;
        const std::string* type = find_header(headers, "content-type");
        const std::string* sha = find_header(headers, "x-tellan-statement-sha256");
        const std::string* count = find_header(headers, "x-tellan-record-count");
        const std::string* as_of = find_header(headers, "x-tellan-statement-as-of");
        auto media = type ? std::string_view(*type).substr(0, type->find(';')) : std::string_view();
        auto records = count ? unsigned_decimal(*count) : std::nullopt;
        auto moment = as_of ? unsigned_decimal(*as_of) : std::nullopt;
        const bool hex = sha && sha->size() == 64 && std::all_of(sha->begin(), sha->end(), [](unsigned char c) {
                             return std::isxdigit(c);
                         });
        if (!type || media != "text/csv" || !visible_ascii(*type) || !hex || !records || *records > 100000 ||
            !visible_ascii(*count) || !moment || !visible_ascii(*as_of))
            return failure = invalid_statement().error(), false;
        const std::string* length = find_header(headers, "content-length");
        auto declared_length = length ? unsigned_decimal(*length) : std::nullopt;
        // A missing or unreadable length is refused as too large, since the size could not be
        // judged before writing.
        if (!declared_length || *declared_length > kStatementLimit) return failure = too_large().error(), false;
        staged.emplace(std::filesystem::path(path).parent_path());
        if (!staged->ok()) return failure = save_failed().error(), false;
        declared = *declared_length;
        summary.records = *records;
        summary.asOf = *moment;
        // The summary keeps the digest as the header spelt it; the lower-case copy is used for the
        // comparison at the end.
        summary.sha256 = *sha;
        expected_digest = *sha;
        std::transform(expected_digest.begin(), expected_digest.end(), expected_digest.begin(),
                       [](unsigned char c) { return std::tolower(c); });
        return true;
    };
    auto take_body = [&](std::string_view bytes) -> bool {
        if (refusal) {
            refusal->body.append(bytes);
            return true;
        }
        // libcurl hands over at most its buffer size; the 32 KiB steps of the limit hold.
        if (summary.bytes + bytes.size() > kStatementLimit) return failure = too_large().error(), false;
        summary.bytes += bytes.size();
        digest.update(bytes);
        if (!staged->write(bytes)) return failure = save_failed().error(), false;
        return true;
    };
    auto end = client.stream("GET", url, nullptr, http::StreamReceiver{check_head, take_body});
    // Looked at before the stream's own error, because a callback that stopped the stream knows
    // the more precise reason.
    if (failure) return std::unexpected(*failure);
    if (end.error && end.status == 0) return fail("GATEWAY_UNAVAILABLE", "Tellan Agent 模型服务暂时不可达");
    if (refusal) {
        refusal->body_broken = end.error.has_value();
        auto read = gateway_read_answer(*refusal, history_path);
        if (!read) return std::unexpected(read.error());
        return fail("PAYMENT_HISTORY_ERROR", "记录查询中断，请重试");
    }
    if (end.error) return interrupted();
    // The length check catches a short or long body, and the digest one that was altered at the
    // same length.
    if (summary.bytes != declared || digest.hex() != expected_digest)
        return fail("PAYMENT_STATEMENT_INVALID", "记录导出核验失败，原文件未修改，请重试");
    // The folder may have gone during the download, so the path is checked once more just before
    // the move.
    if (auto checked = check_statement_path(path); !checked) return std::unexpected(checked.error());
    if (!staged->commit(path)) return save_failed();
    return summary;
}

Result<json::Value> agent_credit_history(app::CommandContext&, app::Managed<ServiceState> state, CreditHistoryQuery query) {
    auto path = credit_history_path(query, false);
    if (!path) return std::unexpected(path.error());
    return guarded("PAYMENT_HISTORY_ERROR", "记录查询中断，请重试", [&] { return gateway_request_json(*state, *path); });
}

Result<StatementSummary> agent_credit_history_export(app::CommandContext&, app::Managed<ServiceState> state,
                                                     CreditHistoryQuery query, std::string path) {
    auto history = credit_history_path(query, true);
    if (!history) return std::unexpected(history.error());
    // Refuses a bad destination before tokens are fetched or a request is made.
    if (auto checked = check_statement_path(path); !checked) return std::unexpected(checked.error());
    return guarded("PAYMENT_STATEMENT_INTERRUPTED", "记录导出中断，原文件未修改，请重试", [&]() -> Result<StatementSummary> {
        // Asks for an uncompressed body, because the declared length and the digest are compared
        // with the bytes as received.
        auto gateway = gateway_client(*state, {"Accept-Encoding: identity"});
        if (!gateway) return std::unexpected(gateway.error());
        return download_statement(gateway->client, gateway->config.gatewayOrigin + *history, *history, path);
    });
}

}  // namespace tellan::services
