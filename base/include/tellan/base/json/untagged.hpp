// Untagged records: types derived from std::variant whose alternatives are tried in order,
// the first that reads being taken. No member names the alternative.
//
//   constexpr auto json_untagged(json::tag<Saved>) { return json::untagged<Saved>("Saved"); }
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "tellan/base/json/record.hpp"

namespace tellan::json {

template <class T>
struct UntaggedDecl {
    std::string_view name;
};

template <class T>
constexpr UntaggedDecl<T> untagged(std::string_view name) {
    return UntaggedDecl<T>{name};
}

template <class T>
struct Codec<T, std::enable_if_t<requires { json_untagged(tag<T>{}); }>> {
    static constexpr auto decl = json_untagged(tag<T>{});
    using Base = decltype(detail::as_variant_base(std::declval<const T&>()));
    static constexpr std::size_t N = std::variant_size_v<Base>;

    static std::string expected() { return "untagged enum " + std::string(decl.name); }

    // The first alternative that reads the value whole; every failure of the others is dropped.
    static void read(const Value& v, T& out) {
        const bool read = [&]<std::size_t... I>(std::index_sequence<I...>) {
            return ([&] {
                try {
                    std::variant_alternative_t<I, Base> alt{};
                    Codec<decltype(alt)>::read(v, alt);
                    static_cast<Base&>(out).template emplace<I>(std::move(alt));
                    return true;
                } catch (Failure&) {
                    return false;
                }
            }() || ...);
        }(std::make_index_sequence<N>{});
        if (!read) raise("data did not match any variant of untagged enum " + std::string(decl.name));
    }

    static void read(TextReader& r, T& out) {
        Value v = r.value();
        try {
            read(v, out);
        } catch (Failure& f) {
            r.place(f.error);
            throw;
        }
    }

    static void write(Writer& w, const T& x) {
        std::visit([&](const auto& alt) { Codec<std::decay_t<decltype(alt)>>::write(w, alt); }, static_cast<const Base&>(x));
    }
    static Value to_value(const T& x) {
        return std::visit([](const auto& alt) { return Codec<std::decay_t<decltype(alt)>>::to_value(alt); },
                          static_cast<const Base&>(x));
    }
};

}  // namespace tellan::json
