// Error values of the language-model library: each error has a text and may wrap a
// cause, and callers classify failures by walking the cause chain (Is, As), never by text.
#pragma once

#include <expected>
#include <memory>
#include <string>

namespace llm {

class Error;

class ErrorImpl {
public:
    virtual ~ErrorImpl() = default;
    virtual std::string Text() const = 0;
    virtual Error Unwrap() const;
    // An HTTP status the error stands for, 0 when it has none.
    virtual int HTTPStatus() const { return 0; }
};

// A shared, immutable error; the empty value means no error.
class Error {
public:
    Error() = default;
    explicit Error(std::shared_ptr<const ErrorImpl> impl) : impl_(std::move(impl)) {}

    explicit operator bool() const { return impl_ != nullptr; }
    std::string Text() const { return impl_ ? impl_->Text() : std::string(); }
    Error Unwrap() const;
    const ErrorImpl* get() const { return impl_.get(); }

    // Identity: two handles of the same error value.
    friend bool operator==(const Error& a, const Error& b) { return a.impl_ == b.impl_; }

private:
    std::shared_ptr<const ErrorImpl> impl_;
};

template <class T>
using Result = std::expected<T, Error>;

inline std::unexpected<Error> Fail(Error err) { return std::unexpected(std::move(err)); }

// A plain error with a text and no cause.
Error NewError(std::string text);
// An error with the given whole text that keeps `cause` as its cause.
Error Wrap(std::string text, Error cause);
// "prefix: " followed by the cause's text, keeping the cause.
Error Wrapf(const std::string& prefix, Error cause);

// True when `err` or any error it wraps is `target`.
bool Is(const Error& err, const Error& target);

// The first error of the chain of dynamic type T.
template <class T>
const T* As(const Error& err) {
    for (Error e = err; e; e = e.Unwrap())
        if (auto* t = dynamic_cast<const T*>(e.get())) return t;
    return nullptr;
}

// The status of the first error in the chain that reports one; `fallback` otherwise.
int HTTPStatusOf(const Error& err, int fallback);

// Standard errors of contexts and readers.
extern const Error Canceled;          // "context canceled"
extern const Error DeadlineExceeded;  // "context deadline exceeded"
extern const Error EOF_;              // "EOF": the normal end of a stream

}  // namespace llm
