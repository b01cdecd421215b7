// What every provider client shares: the HTTP client built from the options, the base URL
// checks, usage accounting, error kinds by status, JSON helpers and the start of a
// streamed answer.
#pragma once

#include <mutex>
#include <string>
#include <string_view>

#include "llm/internal/httpclient/httpclient.hpp"
#include "llm/internal/redact/redact.hpp"
#include "llm/llm.hpp"
#include "tellan/base/json/value.hpp"
#include "tellan/base/json/reader.hpp"
#include "tellan/base/json/writer.hpp"

namespace llm::provider {

namespace json = tellan::json;

// A client's accumulated usage; streams hold it too, so they may outlive their client.
struct UsageCell {
    std::mutex mu;
    TokenUsage total;
    void Add(const TokenUsage& u) {
        std::lock_guard g(mu);
        total.Add(u);
    }
};

// The client state every provider keeps, and the four accessors built on it.
class BaseClient : public Client {
public:
    BaseClient(std::string provider, const Options& opts, std::string baseURL);

    std::string Model() const override { return model_; }
    std::string Provider() const override { return provider_; }
    TokenUsage Usage() const override;
    void ResetUsage() override;

protected:
    void addUsage(const TokenUsage& u);
    // A ProviderError of this provider with ErrNotSupported and no status.
    Error notSupported(std::string message) const;
    // The provider's message with the client's key masked, or "HTTP <status>" when empty.
    Error providerError(int status, std::string_view message) const;
    // A 2xx answer that could not be read or decoded.
    Error unusableAnswer(const Error& cause) const;

    std::string provider_;
    std::shared_ptr<UsageCell> usage_ = std::make_shared<UsageCell>();
    std::shared_ptr<httpclient::Client> httpClient_;
    std::string apiKey_;
    std::string model_;
    std::string baseURL_;
    Options opts_;
};

// The kind of a failing HTTP status: 401/403, 429, 400, anything else.
Error KindOfStatus(int status);

// The configured base URL checked and cleaned, or the default; a key is never sent in
// clear to a host that is not local.
Result<std::string> ResolveBaseURL(const Options& opts, const std::string& provider, const std::string& defaultURL);

// Members of a decoded answer; absent or mistyped members read as empty.
const json::Value* Member(const json::Value& v, std::string_view key);
std::string String(const json::Value& v, std::string_view key);
std::int64_t Int(const json::Value& v, std::string_view key);
double Number(const json::Value& v, std::string_view key);
const json::Array& Items(const json::Value& v, std::string_view key);
// A value as compact JSON text (raw members kept as text).
std::string Compact(const json::Value& v);
// Raw JSON text written as a member value; "null" when empty.
void WriteRaw(json::Writer& w, std::string_view raw);

// An answer body that is JSON text, decoded; a failure is the unusable-answer error.
Result<json::Value> DecodeJSON(std::string_view text);

// A streamed call that the provider accepted, or the mapped failure.
template <class MapError>
Result<httpclient::Response> OpenStream(const Context& ctx, const httpclient::Client& client, const std::string& url,
                                        const httpclient::Headers& headers, const std::string& body, MapError mapError) {
    auto r = httpclient::DoSSERequest(ctx, client, "POST", url, headers, body);
    if (!r) return Fail(r.error());
    if (r->StatusCode < 200 || r->StatusCode > 299) {
        std::string head = httpclient::ReadSome(*r->Body, 4096);
        r->Body->Close();
        return Fail(mapError(r->StatusCode, head));
    }
    return r;
}

// The data URL of inline bytes, "application/octet-stream" when the type is unknown.
std::string DataURL(const std::string& mediaType, const std::string& data);

}  // namespace llm::provider
