// Reading helpers shared by the record tests.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "tellan/base/json/args.hpp"
#include "tellan/base/json/record.hpp"

namespace tellan::records::testing {

// One refused input and the reader's error for it.
struct ErrorCase {
    std::string_view text;
    std::string_view error;
};

// The error of reading `text` directly as T ("" when it reads).
template <class T>
std::string text_error(std::string_view text) {
    auto r = json::from_text<T>(text);
    return r ? std::string() : r.error();
}

// The error of reading `text`, parsed into a JSON value first, as T.
template <class T>
std::string value_error(std::string_view text) {
    auto v = json::parse(text);
    if (!v) return "bad fixture: " + v.error();
    auto r = json::from_value<T>(*v);
    return r ? std::string() : r.error();
}

// Reads `text` as a JSON value and then as T; fails the test when either step fails.
template <class T>
T from_value_text(std::string_view text) {
    auto v = json::parse(text);
    EXPECT_TRUE(v) << text;
    if (!v) return T{};
    auto r = json::from_value<T>(*v);
    EXPECT_TRUE(r) << text << ": " << (r ? "" : r.error());
    return r ? *r : T{};
}

// The compact text of T after a trip through a JSON value (keys in ascending order).
template <class T>
std::string value_text(const T& x) {
    return json::to_text(json::to_value(x));
}

// The answer of a command reading one record argument `key`: "ok" or the rejection.
template <class T>
std::string read_argument(std::string_view command, std::string_view key, std::string_view args_text,
                          json::Args::Mode mode = json::Args::Mode::local) {
    auto args = json::parse(args_text);
    if (!args) return "bad fixture";
    json::Args a(command, *args, mode);
    auto r = a.required<T>(key);
    return r ? "ok" : json::to_text(r.error().to_value());
}

}  // namespace tellan::records::testing
