// Custom URI scheme values and the guard headers of the data schemes.
#include "tellan/shell/scheme.hpp"

#include <algorithm>
#include <cctype>

namespace tellan::shell {

namespace {

bool same_name(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
           });
}

class UnavailableScheme : public SchemeHandler {
public:
    explicit UnavailableScheme(std::string scheme) : scheme_(std::move(scheme)) {}

    void serve(SchemeRequest, std::shared_ptr<SchemeResponder> responder) override {
        SchemeResponse response;
        response.status = 501;
        response.content_type = "text/plain; charset=utf-8";
        std::string text = scheme_ + " resources are not served by this build";
        response.body.assign(text.begin(), text.end());
        responder->respond(std::move(response));
    }

private:
    std::string scheme_;
};

constexpr std::string_view kExposedHeaders = "Accept-Ranges, Content-Length, Content-Range, Content-Security-Policy";

}  // namespace

std::string_view SchemeRequest::header(std::string_view name) const {
    for (const auto& [key, value] : headers)
        if (same_name(key, name)) return value;
    return {};
}

std::shared_ptr<SchemeHandler> unavailable_scheme_handler(std::string scheme) {
    return std::make_shared<UnavailableScheme>(std::move(scheme));
}

Headers data_scheme_guard_headers(std::string_view app_origin) {
    return {
        {"Content-Security-Policy", "sandbox"},
        {"Access-Control-Allow-Origin", std::string(app_origin)},
        {"X-Content-Type-Options", "nosniff"},
    };
}

void apply_data_scheme_guard(Headers& headers, std::string_view app_origin) {
    auto has = [&](std::string_view name) {
        return std::any_of(headers.begin(), headers.end(), [&](const auto& h) { return same_name(h.first, name); });
    };
    Headers guards = data_scheme_guard_headers(app_origin);
    std::erase_if(headers, [&](const auto& h) {
        return std::any_of(guards.begin(), guards.end(), [&](const auto& g) { return same_name(h.first, g.first); });
    });
    // The page reads these of a ranged answer (a GeoTIFF reader needs the whole size).
    if (!has("Access-Control-Expose-Headers"))
        guards.emplace_back("Access-Control-Expose-Headers", std::string(kExposedHeaders));
    for (auto& guard : guards) headers.push_back(std::move(guard));
}

}  // namespace tellan::shell
