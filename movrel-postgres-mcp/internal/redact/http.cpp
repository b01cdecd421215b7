// Masking response writer.
#include "redact/http.hpp"

#include "redact/redact.hpp"

namespace movrel::redact {
namespace {

// Forwards everything to the inner writer, which must outlive it, and masks body bytes on the way.
// The flag sent_ records that the status has gone out.
class MaskingWriter : public web::ResponseWriter {
public:
    explicit MaskingWriter(web::ResponseWriter& inner) : inner_(inner) {}
    web::Headers& Header() override { return inner_.Header(); }
    void WriteHeader(int status) override {
        sent_ = true;
        // The length must go before the status is forwarded, because headers can no longer change
        // after that.
        if (!inner_.Header().Get("Content-Length").empty()) inner_.Header().Del("Content-Length");
        inner_.WriteHeader(status);
    }
    bool Write(std::string_view chunk) override {
        // An implicit 200 takes the same route as an explicit status, so Content-Length is removed
        // here too.
        if (!sent_) WriteHeader(200);
        if (chunk.empty()) return inner_.Write(chunk);
        // Each piece is masked alone: a streamed answer is never held back.
        auto masked = String(chunk);
        return inner_.Write(masked);
    }
    void Flush() override { inner_.Flush(); }
    void Stream(std::function<void(web::ResponseWriter&)> body) override {
        if (!sent_) WriteHeader(200);
        inner_.Stream([body = std::move(body)](web::ResponseWriter& raw) {
            MaskingWriter masking(raw);
            // The outer writer has already sent the status, so the first Write inside the body
            // must not send another.
            masking.sent_ = true;
            body(masking);
        });
    }

private:
    web::ResponseWriter& inner_;
    bool sent_ = false;
};

}  // namespace

web::Handler Handler(web::Handler next) {
    return [next = std::move(next)](web::ResponseWriter& w, web::Request& r) {
        MaskingWriter masking(w);
        next(masking, r);
    };
}

}  // namespace movrel::redact
