// Acquisition diagnostics: what one download reached, which sources answered how, what the
// storage check found and why it failed, without secrets or full addresses. Also the
// diagnostic cell that code deep inside a download reports into without being handed it.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tellan/base/http/url.hpp"
#include "tellan/base/json/record.hpp"

namespace tellan::core {

inline constexpr std::size_t kMaxListedSources = 8;
inline constexpr std::uint64_t kMaxExactCount = 9007199254740991;  // 2^53 - 1

enum class NetworkCause { timeout, tls, dns, proxy, connect, response_body, request };

struct SourceDiagnostic {
    std::string role;
    std::string provider;
    std::string endpoint;
    std::string fingerprint;
    std::optional<std::string> host;
    std::map<std::string, std::string> options;
    bool authentication_configured = false;
    std::optional<std::uint16_t> http_status;
    std::optional<std::uint16_t> last_rejection_status;
    std::uint64_t observed_responses = 0;
    friend bool operator==(const SourceDiagnostic&, const SourceDiagnostic&) = default;
};

struct StorageDiagnostic {
    std::vector<std::string> roles;
    std::string volume;
    std::string budget_kind;
    std::optional<std::uint64_t> required_bytes;
    std::optional<std::uint64_t> available_bytes;
    std::optional<bool> met_budget;
    friend bool operator==(const StorageDiagnostic&, const StorageDiagnostic&) = default;
};

// The newest failed try of a tile request: what the user reads while the job goes on, and
// what the job ended on once a tile gave up.
struct AttemptDiagnostic {
    std::uint64_t source = 0;                  // position in `sources`
    std::string host;                          // host label of the request's address
    std::string error_code;
    std::optional<NetworkCause> cause;         // no answer came
    std::optional<std::uint16_t> http_status;  // the answer that failed
    std::uint32_t attempt = 1;                 // the try's number, from 1
    std::uint32_t attempts = 1;                // tries a tile is given
    std::optional<std::string> retry_at;       // RFC 3339 time of the next try; none once the tile gave up
    friend bool operator==(const AttemptDiagnostic&, const AttemptDiagnostic&) = default;
};

struct AcquisitionDiagnostic {
    std::uint8_t version = 1;
    std::string phase = "prepare";
    std::vector<SourceDiagnostic> sources;
    std::vector<StorageDiagnostic> storage;
    std::optional<std::string> storage_checked_at;
    std::optional<std::uint64_t> failed_source;
    std::optional<std::string> error_code;
    std::optional<std::uint16_t> error_http_status;
    std::optional<NetworkCause> network_cause;
    std::uint32_t additional_sources = 0;
    std::optional<AttemptDiagnostic> last_attempt;
    // Tiles whose request was sent or tried, cached tiles aside.
    std::optional<std::uint64_t> tiles_tried;
    friend bool operator==(const AcquisitionDiagnostic&, const AcquisitionDiagnostic&) = default;
};

constexpr auto json_enum(json::tag<NetworkCause>) {
    return json::enumeration<NetworkCause>(
        "NetworkCause", {{NetworkCause::timeout, "timeout"},
                          {NetworkCause::tls, "tls"},
                          {NetworkCause::dns, "dns"},
                          {NetworkCause::proxy, "proxy"},
                          {NetworkCause::connect, "connect"},
                          {NetworkCause::response_body, "response_body"},
                          {NetworkCause::request, "request"}});
}

constexpr auto json_record(json::tag<SourceDiagnostic>) {
    using namespace json::decl;
    using S = SourceDiagnostic;
    return record<S>("SourceDiagnostic", rejecting, field("role", &S::role), field("provider", &S::provider),
                     field("endpoint", &S::endpoint), field("fingerprint", &S::fingerprint), field("host", &S::host),
                     field("options", &S::options),
                     field("authentication_configured", &S::authentication_configured),
                     field("http_status", &S::http_status),
                     field("last_rejection_status", &S::last_rejection_status),
                     field("observed_responses", &S::observed_responses));
}

constexpr auto json_record(json::tag<StorageDiagnostic>) {
    using namespace json::decl;
    using S = StorageDiagnostic;
    return record<S>("StorageDiagnostic", rejecting, field("roles", &S::roles), field("volume", &S::volume),
                     field("budget_kind", &S::budget_kind), field("required_bytes", &S::required_bytes),
                     field("available_bytes", &S::available_bytes), field("met_budget", &S::met_budget));
}

constexpr auto json_record(json::tag<AttemptDiagnostic>) {
    using namespace json::decl;
    using A = AttemptDiagnostic;
    return record<A>("AttemptDiagnostic", rejecting, field("source", &A::source), field("host", &A::host),
                     field("error_code", &A::error_code),
                     field("cause", &A::cause).skip_if_none(),
                     field("http_status", &A::http_status).skip_if_none(), field("attempt", &A::attempt),
                     field("attempts", &A::attempts), field("retry_at", &A::retry_at).skip_if_none());
}

constexpr auto json_record(json::tag<AcquisitionDiagnostic>) {
    using namespace json::decl;
    using A = AcquisitionDiagnostic;
    return record<A>("AcquisitionDiagnostic", rejecting, field("version", &A::version), field("phase", &A::phase),
                     field("sources", &A::sources), field("storage", &A::storage),
                     field("storage_checked_at", &A::storage_checked_at), field("failed_source", &A::failed_source),
                     field("error_code", &A::error_code), field("error_http_status", &A::error_http_status),
                     field("network_cause", &A::network_cause).skip_if_none(),
                     field("additional_sources", &A::additional_sources),
                     field("last_attempt", &A::last_attempt).skip_if_none().defaulted(),
                     field("tiles_tried", &A::tiles_tried).skip_if_none().defaulted());
}

// Removes from a diagnostic kept as a JSON value the address asked (host and port) that one
// version stored beside each host label, in its sources and its last try.
void drop_diagnostic_addresses(json::Value& diagnostic);

// Version 1, phase "prepare", no sources or storage, every optional member absent.
inline AcquisitionDiagnostic new_acquisition_diagnostic() { return {}; }

// Compact JSON text, members in declared order (the form kept in task rows).
std::string write_acquisition_diagnostic_text(const AcquisitionDiagnostic& diagnostic);
// The same members as a generic JSON value (the form kept in job events).
json::Value write_acquisition_diagnostic_value(const AcquisitionDiagnostic& diagnostic);
// Strict reading of the stored text.
std::expected<AcquisitionDiagnostic, std::string> read_acquisition_diagnostic(std::string_view text);

// Records a failure: a malformed code becomes "UNKNOWN", a position outside `sources`
// leaves no failed source.
void set_failure(AcquisitionDiagnostic& diagnostic, std::string_view error_code,
                 std::optional<std::uint64_t> source_index, std::optional<std::uint16_t> http_status);

// The HTTP status written after "HTTP ", "HTTP/1.1 ", "HTTP/2 " or "STATUS " in a text.
std::optional<std::uint16_t> diagnostic_http_status(std::string_view text);
// "C:" for a drive path, "network" for a share, else "filesystem".
std::string diagnostic_volume_label(std::string_view path);
// "loopback", "private", or the host name in lower case without trailing dots.
std::string diagnostic_host_label(std::string_view host);
// Provider, endpoint kind, host label, harmless query options and fingerprint of an
// address (a tile template or a request address).
SourceDiagnostic source_diagnostic_build(std::string_view role, std::string_view address,
                                         bool authentication_configured);

// The try a data download's request ended on: the network's cause when no answer came, and
// its number among the tries the run gives a request.
struct RequestTry {
    std::optional<NetworkCause> cause;
    std::uint32_t attempt = 1;
    std::uint32_t attempts = 1;
};

// One download's diagnostic behind a lock. The data downloads and the imagery observer
// both report into a cell bound to the running download (see DiagnosticBinding).
class DiagnosticCell {
public:
    explicit DiagnosticCell(AcquisitionDiagnostic initial = {}) : diagnostic_(std::move(initial)) {}

    AcquisitionDiagnostic snapshot() const {
        std::lock_guard lock(mutex_);
        return diagnostic_;
    }
    template <class F>
    decltype(auto) update(F&& f) {
        std::lock_guard lock(mutex_);
        return f(diagnostic_);
    }

    // Records one response of a request address under the caller's endpoint label.
    void record_url(std::string_view endpoint, const http::Url& request, bool authentication_configured,
                    bool response_received, std::uint16_t status, std::optional<std::string_view> error_code);
    // Records a failed response as record_url does, and the try it ended on as the newest one.
    void record_failed_try(std::string_view endpoint, const http::Url& request, bool authentication_configured,
                           bool response_received, std::uint16_t status, std::string_view error_code,
                           const RequestTry& tried);

private:
    // record_url's work, under the lock; the position of the observed source in `sources`.
    std::optional<std::size_t> observe(std::string_view endpoint, const http::Url& request,
                                       bool authentication_configured, bool response_received, std::uint16_t status,
                                       std::optional<std::string_view> error_code);

    mutable std::mutex mutex_;
    AcquisitionDiagnostic diagnostic_;
    // Distinct (endpoint, fingerprint) pairs seen beyond the eighth source.
    std::set<std::pair<std::string, std::string>> additional_;
};

using SharedDiagnostic = std::shared_ptr<DiagnosticCell>;

// Binds a cell to the current thread for the life of the binding, restoring the previous
// one afterwards. A download that moves to another thread takes the cell with it
// (current_diagnostic()) and binds it there.
class DiagnosticBinding {
public:
    explicit DiagnosticBinding(SharedDiagnostic cell);
    ~DiagnosticBinding();
    DiagnosticBinding(const DiagnosticBinding&) = delete;
    DiagnosticBinding& operator=(const DiagnosticBinding&) = delete;

private:
    SharedDiagnostic previous_;
};

// The cell bound to the current thread, if any.
SharedDiagnostic current_diagnostic();

// Runs a download with a fresh cell holding `diagnostic`; its result and the diagnostic
// as the download left it.
template <class Download>
auto with_acquisition_diagnostic(AcquisitionDiagnostic diagnostic, Download&& download) {
    auto cell = std::make_shared<DiagnosticCell>(std::move(diagnostic));
    DiagnosticBinding binding(cell);
    auto result = std::forward<Download>(download)();
    return std::pair{std::move(result), cell->snapshot()};
}

// Sets the phase of the bound cell; nothing outside a download.
void acquisition_set_phase(std::string_view phase);

// Records one HTTP exchange of a data download with the bound cell: the source (by the
// origin of the address only), its answer, and the error code when there is one.
void source_diagnostic_from_url(std::string_view endpoint, const http::Url& request, bool authentication_configured,
                                bool response_received, std::uint16_t status,
                                std::optional<std::string_view> error_code = std::nullopt);
// A failed exchange recorded as source_diagnostic_from_url does, together with the try it
// ended on as `last_attempt`: its cause there, never as the diagnostic's `network_cause`,
// which a data download leaves unset.
void source_diagnostic_failed_try(std::string_view endpoint, const http::Url& request, bool authentication_configured,
                                  bool response_received, std::uint16_t status, std::string_view error_code,
                                  const RequestTry& tried);

// The failure code of a download refused because its address reaches this machine or a
// private network; the classification keeps it, so the failure names its cause.
inline constexpr std::string_view kPrivateAddressFailure = "DATA_PRIVATE_ADDRESS";

// The final DATA_* classification of a failed vector or 3D Tiles download.
void data_failure_classify(AcquisitionDiagnostic& diagnostic, std::string_view failure);

}  // namespace tellan::core
