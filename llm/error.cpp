/*
 * Builds errors as chains of immutable text nodes, each with an optional cause, and searches them
 * by following Unwrap until it gives the empty error.
 */
#include "llm/error.hpp"

namespace llm {
namespace {

class TextError : public ErrorImpl {
public:
    TextError(std::string text, Error cause) : text_(std::move(text)), cause_(std::move(cause)) {}
    std::string Text() const override { return text_; }
    Error Unwrap() const override { return cause_; }

private:
    std::string text_;
    Error cause_;
};

}  // namespace

Error ErrorImpl::Unwrap() const { return Error(); }

Error Error::Unwrap() const { return impl_ ? impl_->Unwrap() : Error(); }

Error NewError(std::string text) { return Error(std::make_shared<TextError>(std::move(text), Error())); }

Error Wrap(std::string text, Error cause) {
    return Error(std::make_shared<TextError>(std::move(text), std::move(cause)));
}

Error Wrapf(const std::string& prefix, Error cause) {
    // The text is read here because the next line moves the cause away.
    std::string text = prefix + ": " + cause.Text();
    return Wrap(std::move(text), std::move(cause));
}

// Compares identity, not text: two NewError calls with equal text do not match, while a Wrap
// around Canceled matches Canceled.
bool Is(const Error& err, const Error& target) {
    for (Error e = err; e; e = e.Unwrap())
        if (e == target) return true;
    return false;
}

int HTTPStatusOf(const Error& err, int fallback) {
    // The outermost nonzero status wins, even when a deeper cause has another.
    for (Error e = err; e; e = e.Unwrap())
        if (int s = e.get()->HTTPStatus(); s != 0) return s;
    return fallback;
}

const Error Canceled = NewError("context canceled");
const Error DeadlineExceeded = NewError("context deadline exceeded");
const Error EOF_ = NewError("EOF");

}  // namespace llm
