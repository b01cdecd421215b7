/*
 * Turns a set of options into the state a provider client works with, and turns failures and
 * decoded JSON into forms the providers share. The constructor makes one HTTP client that carries
 * the retry and timeout settings, and usage gathers in a cell that streams share. The JSON
 * accessors rest on Member, so an absent key, a wrong type and a parent that is not an object read
 * as an empty value, and answers can be walked without checks at every level.
 */
#include "llm/provider/common.hpp"

#include <fmt/format.h>

#include "tellan/base/base64.hpp"
#include "tellan/base/json/reader.hpp"

namespace llm::provider {

BaseClient::BaseClient(std::string provider, const Options& opts, std::string baseURL)
    : provider_(std::move(provider)), apiKey_(opts.APIKey), model_(opts.Model), baseURL_(std::move(baseURL)),
      opts_(opts) {
    httpclient::RetryConfig rc;
    rc.MaxRetries = opts.Retry.MaxRetries;
    rc.InitialBackoff = opts.Retry.InitialBackoff;
    rc.MaxBackoff = opts.Retry.MaxBackoff;
    rc.Disabled = opts.Retry.Disabled;
    rc.OnRetry = opts.OnRetry;
    rc.PerAttemptTimeout = opts.PerAttemptTimeout;
    httpClient_ = httpclient::New(opts.HTTPClient, opts.CustomHeaders, rc, opts.RequestTimeout);
}

TokenUsage BaseClient::Usage() const {
    // Open streams add to the same cell, so the copy is taken under its lock.
    std::lock_guard g(usage_->mu);
    return usage_->total;
}

void BaseClient::ResetUsage() {
    std::lock_guard g(usage_->mu);
    usage_->total = {};
}

// Add takes the cell's lock itself; the mutex is not recursive, so it must not be held here.
void BaseClient::addUsage(const TokenUsage& u) { usage_->Add(u); }

Error BaseClient::notSupported(std::string message) const {
    return NewProviderError(ErrNotSupported, 0, std::move(message), provider_);
}

Error BaseClient::providerError(int status, std::string_view message) const {
    std::string m = redact::Message(message, {apiKey_});
    // Tested after masking, so a failure without a message still says something, such as "HTTP
    // 503".
    if (m.empty()) m = fmt::format("HTTP {}", status);
    return NewProviderError(KindOfStatus(status), status, std::move(m), provider_);
}

Error BaseClient::unusableAnswer(const Error& cause) const {
    // The status is recorded as 200 whichever 2xx code came back.
    return NewProviderError(ErrProviderError, 200, redact::Message(cause.Text(), {apiKey_}), provider_);
}

Error KindOfStatus(int status) {
    if (status == 401 || status == 403) return ErrAuthenticationFailed;
    if (status == 429) return ErrRateLimitExceeded;
    if (status == 400) return ErrInvalidRequest;
    return ErrProviderError;
}

Result<std::string> ResolveBaseURL(const Options& opts, const std::string& provider, const std::string& defaultURL) {
    std::string url = defaultURL;
    if (!opts.BaseURL.empty()) {
        auto v = httpclient::ValidateBaseURL(opts.BaseURL, provider);
        if (!v) return v;
        url = *v;
    }
    // Runs on the URL finally chosen, so the default goes through the same key check as a
    // configured one.
    if (Error e = httpclient::CheckKeyTransport(url, provider, opts.APIKey)) return Fail(e);
    return url;
}

const json::Value* Member(const json::Value& v, std::string_view key) { return v.is_object() ? v.find(key) : nullptr; }

std::string String(const json::Value& v, std::string_view key) {
    const json::Value* m = Member(v, key);
    return m && m->is_string() ? m->as_string() : std::string();
}

// A fraction is cut toward zero, so 12.9 reads as 12; a missing or non-numeric member reads as 0.
std::int64_t Int(const json::Value& v, std::string_view key) {
    const json::Value* m = Member(v, key);
    if (!m || !m->is_number()) return 0;
    if (m->kind() == json::Kind::unsigned_integer) return static_cast<std::int64_t>(m->as_u64());
    if (m->kind() == json::Kind::signed_integer) return m->as_i64();
    return static_cast<std::int64_t>(m->as_f64());
}

double Number(const json::Value& v, std::string_view key) {
    const json::Value* m = Member(v, key);
    return m && m->is_number() ? m->to_f64() : 0.0;
}

const json::Array& Items(const json::Value& v, std::string_view key) {
    // Static, so the returned reference stays valid even when v is a temporary.
    static const json::Array empty;
    const json::Value* m = Member(v, key);
    return m && m->is_array() ? m->as_array() : empty;
}

std::string Compact(const json::Value& v) {
    std::string out;
    {
        json::Writer w(out);
        w.value(v);
    }
    return out;
}

void WriteRaw(json::Writer& w, std::string_view raw) {
    if (raw.empty()) w.null();
    else w.raw(raw);
}

Result<json::Value> DecodeJSON(std::string_view text) {
    auto v = json::parse(text);
    if (!v) return Fail(NewError(v.error()));
    return std::move(*v);
}

std::string DataURL(const std::string& mediaType, const std::string& data) {
    return "data:" + (mediaType.empty() ? std::string("application/octet-stream") : mediaType) + ";base64," +
           tellan::base64::encode(data);
}

}  // namespace llm::provider
