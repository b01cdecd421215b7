// Typed JSON: one declaration per record drives reading from text and from a Value,
// and writing as a Value, compact text and pretty text.
//
// Declaring a record (next to the struct, in the struct's own namespace):
//
//   struct Artifact {
//       std::string url;
//       std::optional<std::string> signature;
//       std::uint64_t bytes = 0;
//       std::vector<std::string> tags;
//   };
//   constexpr auto json_record(json::tag<Artifact>) {
//       using namespace json::decl;
//       return record<Artifact>("Artifact", rejecting,
//           field("url", &Artifact::url),                         // required
//           field("signature", &Artifact::signature).skip_if_none(), // optional: absent or null is none
//           field("bytes", &Artifact::bytes).defaulted(),         // absent keeps the initial value
//           field("tags", &Artifact::tags).defaulted().skip_if_empty());
//   }
//
// Enumerations without data:
//   constexpr auto json_enum(json::tag<Mode>) {
//       return json::enumeration<Mode>("Mode", {{Mode::a, "a"}, {Mode::b, "b"}});
//   }
//
// Tagged records are types derived from std::variant<A, B, ...> whose alternatives are records:
//   constexpr auto json_tagged(json::tag<Shape>) {
//       return json::tagged<Shape>("Shape", "type", {"circle", "square"});           // internally tagged
//       return json::tagged<Shape>("Shape", "kind", "spec", {"circle", "square"});   // adjacently tagged
//   }
//
// Member types: bool, integers (expected-texts u8..u64, i8..i64; `json::usize` reads as "usize"),
// double, float, std::string, std::optional<T>, std::vector<T>, std::array<T, N>, std::tuple/pair,
// std::map<std::string, T>, json::Value, declared records, enumerations and tagged records.
// A new value type gets its own `json::Codec<T>` specialisation.
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <expected>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "tellan/base/json/reader.hpp"
#include "tellan/base/json/value.hpp"
#include "tellan/base/json/writer.hpp"

namespace tellan::json {

// Carries a type as a plain argument, so that json_record, json_enum and json_tagged can be
// overloaded per type. Argument-dependent lookup also searches the namespace of the template
// argument, which is why a declaration placed next to its struct is found from here.
template <class T>
struct tag {
    using type = T;
};

// Distinct from std::uint64_t so that its errors read "usize".
using usize = unsigned long long;

// Left undefined on purpose of dispatch: a type that no specialisation matches fails to compile
// instead of being read in some default way. The second parameter is there for the specialisations
// that select a whole family of types through std::enable_if_t.
template <class T, class = void>
struct Codec;

template <class T>
concept Encodable = requires { Codec<T>::expected(); };

// Gives one return type for both kinds of codec: scalars return a view of a literal, while arrays,
// tuples and records build their text at run time and return a std::string.
template <class T>
std::string expected_of() {
    return std::string(Codec<T>::expected());
}

// ---------------------------------------------------------------------------
// Scalars

template <>
struct Codec<bool> {
    static std::string_view expected() { return "a boolean"; }
    // The first byte is only looked at until it settles the choice, then taken, because ident()
    // expects the literal's first byte to be gone. `out` is assigned after the whole literal has
    // matched, so a text such as "trie" leaves it untouched.
    static void read(TextReader& r, bool& out) {
        int c = r.skip_ws();
        if (c == 't') {
            r.eat();
            r.ident("rue");
            out = true;
        } else if (c == 'f') {
            r.eat();
            r.ident("alse");
            out = false;
        } else if (c == TextReader::eof) {
            r.fail_next("EOF while parsing a value");
        } else {
            r.invalid_type_ahead(expected());
        }
    }
    static void read(const Value& v, bool& out) {
        if (!v.is_bool()) invalid_type(describe(v), expected());
        out = v.as_bool();
    }
    static void write(Writer& w, bool b) { w.boolean(b); }
    static Value to_value(bool b) { return Value(b); }
};

namespace detail {

// The name stands in both the "invalid type" and the "invalid value" texts of integer members. The
// last branch has no test of its own, so a type that matches none of the tests above it,
// std::int64_t among them, is reported as i64.
template <class I>
constexpr std::string_view integer_name() {
    if constexpr (std::is_same_v<I, usize>) return "usize";
    else if constexpr (std::is_same_v<I, std::uint8_t>) return "u8";
    else if constexpr (std::is_same_v<I, std::uint16_t>) return "u16";
    else if constexpr (std::is_same_v<I, std::uint32_t>) return "u32";
    else if constexpr (std::is_same_v<I, std::uint64_t>) return "u64";
    else if constexpr (std::is_same_v<I, std::int8_t>) return "i8";
    else if constexpr (std::is_same_v<I, std::int16_t>) return "i16";
    else if constexpr (std::is_same_v<I, std::int32_t>) return "i32";
    else return "i64";
}

// Converts a read number into an integer member, raising the exact texts.
template <class I>
I integer_from(const Number& n) {
    constexpr std::string_view name = integer_name<I>();
    switch (n.kind) {
        case Number::unsigned_integer:
            // The upper bound is compared as unsigned 64-bit, which is sound for signed targets
            // too because their maximum is not negative. For std::uint8_t, 255 passes and 256
            // raises; for std::int8_t, 127 passes and 128 raises.
            if (n.u > static_cast<std::uint64_t>(std::numeric_limits<I>::max()))
                invalid_value(n.describe(), name);
            return static_cast<I>(n.u);
        case Number::signed_integer:
            // An unsigned member refuses the signed kind outright, without looking at the value.
            // The branch must be `if constexpr`, since the other arm compares against a minimum
            // that makes sense for signed types only.
            if constexpr (std::is_unsigned_v<I>) {
                invalid_value(n.describe(), name);
            } else {
                // Only the lower bound is tested, so this relies on the signed kind holding
                // negative numbers and on non-negative ones arriving as unsigned. For std::int8_t,
                // -128 passes and -129 raises.
                if (n.i < static_cast<std::int64_t>(std::numeric_limits<I>::min())) invalid_value(n.describe(), name);
                return static_cast<I>(n.i);
            }
        case Number::floating:
            break;
    }
    // Reached for the floating kind only. Such a number is the wrong type rather than a value out
    // of range, so a floating 3.0 is refused for an integer member even though it has no fraction.
    invalid_type(n.describe(), name);
}

// The counterpart of read_number for a Value already in memory. The codecs below call it only
// after is_number() has held.
Number number_of(const Value& v);

// Reads a number token at the reader, or raises the type error for anything else.
inline Number read_number(TextReader& r, std::string_view expected) {
    // The first byte is left in place because number() wants to read the '-' or digit itself. Both
    // other paths raise, so nothing follows the last call.
    int c = r.skip_ws();
    if (c == '-' || (c >= '0' && c <= '9')) return r.number();
    if (c == TextReader::eof) r.fail_next("EOF while parsing a value");
    r.invalid_type_ahead(expected);
}

}  // namespace detail

// bool has its own codec above. Plain char is shut out and so does not compile as a member, while
// std::int8_t and std::uint8_t are signed and unsigned char, distinct types, and are read as
// numbers.
template <class I>
struct Codec<I, std::enable_if_t<std::is_integral_v<I> && !std::is_same_v<I, bool> && !std::is_same_v<I, char>>> {
    static std::string_view expected() { return detail::integer_name<I>(); }
    static void read(TextReader& r, I& out) {
        Number n = detail::read_number(r, expected());
        // The token has been read in full when the range check raises, so the fault is given the
        // position right after the number. Without this the error would stay unplaced until an
        // enclosing array or object placed it at its own end.
        try {
            out = detail::integer_from<I>(n);
        } catch (Failure& f) {
            r.place(f.error);
            throw;
        }
    }
    static void read(const Value& v, I& out) {
        if (!v.is_number()) invalid_type(describe(v), expected());
        out = detail::integer_from<I>(detail::number_of(v));
    }
    static void write(Writer& w, I v) {
        if constexpr (std::is_unsigned_v<I>) w.u64(v);
        else w.i64(v);
    }
    static Value to_value(I v) {
        if constexpr (std::is_unsigned_v<I>) return Value(static_cast<std::uint64_t>(v));
        else return Value::integer(v);
    }
};

template <class F>
struct Codec<F, std::enable_if_t<std::is_floating_point_v<F>>> {
    static std::string_view expected() { return std::is_same_v<F, float> ? "f32" : "f64"; }
    // Integers are welcome in a floating member and no range is checked, but large ones are
    // rounded: 9007199254740993 becomes 9007199254740992 in a double, which has 53 bits of
    // precision.
    static F convert(const Number& n) {
        switch (n.kind) {
            case Number::unsigned_integer: return static_cast<F>(n.u);
            case Number::signed_integer: return static_cast<F>(n.i);
            default: return static_cast<F>(n.f);
        }
    }
    static void read(TextReader& r, F& out) { out = convert(detail::read_number(r, expected())); }
    static void read(const Value& v, F& out) {
        if (!v.is_number()) invalid_type(describe(v), expected());
        out = convert(detail::number_of(v));
    }
    // A float is widened before it is written. Widening is exact, so the nearest float to 0.1 goes
    // out as the double 0.10000000149011612 and not as 0.1.
    static void write(Writer& w, F v) { w.f64(static_cast<double>(v)); }
    static Value to_value(F v) { return Value(static_cast<double>(v)); }
};

template <>
struct Codec<std::string> {
    static std::string_view expected() { return "a string"; }
    static void read(TextReader& r, std::string& out) {
        int c = r.skip_ws();
        if (c == '"') {
            r.eat();
            // The view returned by string() may point into the reader's scratch buffer, which the
            // next string with escapes reuses. Assigning it to `out` at once makes the copy that
            // outlives it.
            out = r.string(r.scratch);
        } else if (c == TextReader::eof) {
            r.fail_next("EOF while parsing a value");
        } else {
            r.invalid_type_ahead(expected());
        }
    }
    static void read(const Value& v, std::string& out) {
        if (!v.is_string()) invalid_type(describe(v), expected());
        out = v.as_string();
    }
    static void write(Writer& w, const std::string& s) { w.string(s); }
    static Value to_value(const std::string& s) { return Value(s); }
};

template <>
struct Codec<Value> {
    static std::string_view expected() { return "any valid JSON value"; }
    static void read(TextReader& r, Value& out) { out = r.value(); }
    static void read(const Value& v, Value& out) { out = v; }
    static void write(Writer& w, const Value& v) { w.value(v); }
    static Value to_value(const Value& v) { return v; }
};

// ---------------------------------------------------------------------------
// Containers

template <class T>
struct Codec<std::optional<T>> {
    // An optional member reports the inner type, so a number given for an optional string is
    // answered with "a string" as the expectation, without a word about null.
    static std::string expected() { return expected_of<T>(); }
    static void read(TextReader& r, std::optional<T>& out) {
        // No other JSON value starts with 'n', so one byte decides. For an optional of an
        // optional, null always empties the outer one; the inner level is never reached by it.
        if (r.skip_ws() == 'n') {
            r.eat();
            r.ident("ull");
            out.reset();
            return;
        }
        // The value is read into a local and moved in afterwards, so `out` keeps what it held when
        // the inner codec raises. This needs T to be default-constructible.
        T v{};
        Codec<T>::read(r, v);
        out = std::move(v);
    }
    static void read(const Value& v, std::optional<T>& out) {
        if (v.is_null()) {
            out.reset();
            return;
        }
        T x{};
        Codec<T>::read(v, x);
        out = std::move(x);
    }
    static void write(Writer& w, const std::optional<T>& v) {
        if (v) Codec<T>::write(w, *v);
        else w.null();
    }
    static Value to_value(const std::optional<T>& v) { return v ? Codec<T>::to_value(*v) : Value(); }
};

namespace detail {

// Opens an array at the reader, or raises the type error for anything else.
inline bool open_array(TextReader& r, std::string_view expected) {
    // enter() comes before eat() so that a breach of the nesting limit, which is reported at the
    // next byte, points at the bracket itself. The function either returns true or raises, so
    // callers need not test the result.
    int c = r.skip_ws();
    if (c == '[') {
        r.enter();
        r.eat();
        return true;
    }
    if (c == TextReader::eof) r.fail_next("EOF while parsing a value");
    r.invalid_type_ahead(expected);
}

template <class Body>
void in_array(TextReader& r, Body&& body) {
    // Expects the opening bracket to be taken and enter() to be done; the body must stop before
    // the closing bracket. On a fault the error is placed and the same object rethrown, and
    // leave() is not run, so a reader that has raised must not be used for further reading.
    try {
        body();
    } catch (Failure& f) {
        r.place_in_array(f.error);
        throw;
    }
    r.leave();
    // Bodies with a fixed number of elements stop without looking at what comes next, so a surplus
    // element is first met here, by end_array().
    r.end_array();
}

template <class Body>
void in_object(TextReader& r, Body&& body) {
    // The same contract as in_array, for braces: the body ends when next_key() returns false with
    // the closing brace still ahead, and end_object() then takes it.
    try {
        body();
    } catch (Failure& f) {
        r.place_in_object(f.error);
        throw;
    }
    r.leave();
    r.end_object();
}

// Limits an up-front reservation to one mebibyte of elements, whatever the count. With 24-byte
// elements the cap is 1048576 / 24 = 43690, so a count of 100000 gives 43690 and a count of 10
// gives 10. This bounds the reservation only; the vector still grows to its full length.
constexpr std::size_t reserve_cap(std::size_t count, std::size_t element_size) {
    std::size_t cap = (1u << 20) / (element_size ? element_size : 1);
    return count < cap ? count : cap;
}

}  // namespace detail

template <class T>
struct Codec<std::vector<T>> {
    static std::string_view expected() { return "a sequence"; }
    static void read(TextReader& r, std::vector<T>& out) {
        detail::open_array(r, expected());
        // Cleared only once an array is known to be there, so a wrong type leaves the old
        // contents. A fault inside an element comes later and leaves the elements read so far.
        out.clear();
        detail::in_array(r, [&] {
            bool first = true;
            while (r.has_element(first)) {
                // The element is added first and read in place, which saves a move. The reference
                // stays valid because nothing else is appended to this vector until the element is
                // finished.
                T& e = out.emplace_back();
                Codec<T>::read(r, e);
            }
        });
    }
    static void read(const Value& v, std::vector<T>& out) {
        if (!v.is_array()) invalid_type(describe(v), expected());
        const Array& a = v.as_array();
        out.clear();
        out.reserve(detail::reserve_cap(a.size(), sizeof(T)));
        for (const Value& e : a) Codec<T>::read(e, out.emplace_back());
    }
    static void write(Writer& w, const std::vector<T>& v) {
        w.begin_array();
        for (const T& e : v) Codec<T>::write(w, e);
        w.end_array();
    }
    static Value to_value(const std::vector<T>& v) {
        Array a;
        a.reserve(v.size());
        for (const T& e : v) a.push_back(Codec<T>::to_value(e));
        return Value(std::move(a));
    }
};

template <class T, std::size_t N>
struct Codec<std::array<T, N>> {
    static std::string expected() { return "an array of length " + std::to_string(N); }
    static void read(TextReader& r, std::array<T, N>& out) {
        detail::open_array(r, expected());
        detail::in_array(r, [&] {
            bool first = true;
            for (std::size_t i = 0; i < N; ++i) {
                // The count reported is the number of elements that were there: for an array of
                // length 3, the text [1,2] fails at i = 2 with a length of 2. A surplus is not
                // seen by this loop and is left to in_array.
                if (!r.has_element(first)) invalid_length(i, expected());
                Codec<T>::read(r, out[i]);
            }
        });
    }
    static void read(const Value& v, std::array<T, N>& out) {
        if (!v.is_array()) invalid_type(describe(v), expected());
        const Array& a = v.as_array();
        for (std::size_t i = 0; i < N; ++i) {
            if (i >= a.size()) invalid_length(i, expected());
            Codec<T>::read(a[i], out[i]);
        }
        // Checked after the first N elements have been read, so a bad element among them is
        // reported before the excess length.
        if (a.size() > N) invalid_length(a.size(), "fewer elements in array");
    }
    static void write(Writer& w, const std::array<T, N>& v) {
        w.begin_array();
        for (const T& e : v) Codec<T>::write(w, e);
        w.end_array();
    }
    static Value to_value(const std::array<T, N>& v) {
        Array a;
        for (const T& e : v) a.push_back(Codec<T>::to_value(e));
        return Value(std::move(a));
    }
};

namespace detail {

// Serves both std::tuple and std::pair, since it uses nothing beyond std::tuple_size,
// std::tuple_element and std::get. Each position has its own codec, chosen at compile time.
template <class Tuple>
struct TupleCodec {
    static constexpr std::size_t N = std::tuple_size_v<Tuple>;
    static std::string expected() { return "a tuple of size " + std::to_string(N); }
    static void read(TextReader& r, Tuple& out) {
        open_array(r, expected());
        in_array(r, [&] {
            bool first = true;
            // The comma fold runs strictly from left to right, which reading from a stream depends
            // on. has_element() takes the separating comma, so it must be called exactly once
            // before each element, and a false result raises with the count found so far.
            [&]<std::size_t... I>(std::index_sequence<I...>) {
                ((r.has_element(first) ? Codec<std::tuple_element_t<I, Tuple>>::read(r, std::get<I>(out))
                                       : invalid_length(I, expected())),
                 ...);
            }(std::make_index_sequence<N>{});
        });
    }
    static void read(const Value& v, Tuple& out) {
        if (!v.is_array()) invalid_type(describe(v), expected());
        const Array& a = v.as_array();
        // The index test guards a[I], since only the chosen arm is evaluated. The first position
        // past the end equals the array's size, so a pair read from [7] fails at I = 1 and reports
        // a length of 1.
        [&]<std::size_t... I>(std::index_sequence<I...>) {
            ((I < a.size() ? Codec<std::tuple_element_t<I, Tuple>>::read(a[I], std::get<I>(out))
                           : invalid_length(I, expected())),
             ...);
        }(std::make_index_sequence<N>{});
        if (a.size() > N) invalid_length(a.size(), "fewer elements in array");
    }
    static void write(Writer& w, const Tuple& v) {
        w.begin_array();
        std::apply([&](const auto&... e) { (Codec<std::decay_t<decltype(e)>>::write(w, e), ...); }, v);
        w.end_array();
    }
    static Value to_value(const Tuple& v) {
        Array a;
        std::apply([&](const auto&... e) { (a.push_back(Codec<std::decay_t<decltype(e)>>::to_value(e)), ...); }, v);
        return Value(std::move(a));
    }
};

}  // namespace detail

template <class... Ts>
struct Codec<std::tuple<Ts...>> : detail::TupleCodec<std::tuple<Ts...>> {};
template <class A, class B>
struct Codec<std::pair<A, B>> : detail::TupleCodec<std::pair<A, B>> {};

namespace detail {

// Maps from text keys, with or without heterogeneous lookup.
template <class Map>
struct MapCodec {
    using T = typename Map::mapped_type;
    static std::string_view expected() { return "a map"; }
    static void read(TextReader& r, Map& out) {
        int c = r.skip_ws();
        if (c != '{') {
            if (c == TextReader::eof) r.fail_next("EOF while parsing a value");
            r.invalid_type_ahead(expected());
        }
        r.enter();
        r.eat();
        out.clear();
        in_object(r, [&] {
            bool first = true;
            std::string_view key;
            while (r.next_key(first, key, r.scratch)) {
                // The key is copied before anything else is read, because the view may point into
                // r.scratch and a string inside the value can overwrite it.
                std::string k(key);
                r.colon();
                T v{};
                Codec<T>::read(r, v);
                // A repeated key is accepted and its last value wins: {"a":1,"a":2} gives 2 for
                // "a". Declared records differ here and refuse the repetition.
                out.insert_or_assign(std::move(k), std::move(v));
            }
        });
    }
    static void read(const Value& v, Map& out) {
        if (!v.is_object()) invalid_type(describe(v), expected());
        out.clear();
        // out[k] creates a default T which the codec then fills in place, so after a fault the map
        // holds the entries read so far and perhaps an unfinished one.
        for (const auto& [k, e] : v.as_object()) Codec<T>::read(e, out[k]);
    }
    static void write(Writer& w, const Map& m) {
        w.begin_object();
        // Members come out in the map's own ascending key order, not in the order of a text the
        // map was read from.
        for (const auto& [k, e] : m) {
            w.key(k);
            Codec<T>::write(w, e);
        }
        w.end_object();
    }
    static Value to_value(const Map& m) {
        Object o;
        for (const auto& [k, e] : m) o.emplace(k, Codec<T>::to_value(e));
        return Value(std::move(o));
    }
};

}  // namespace detail

// The comparator is part of the map's type, so a map with heterogeneous lookup needs a
// specialisation of its own besides the default one below.
template <class T>
struct Codec<std::map<std::string, T, std::less<>>> : detail::MapCodec<std::map<std::string, T, std::less<>>> {};
template <class T>
struct Codec<std::map<std::string, T>> : detail::MapCodec<std::map<std::string, T>> {};

// ---------------------------------------------------------------------------
// Enumerations without data

template <class E, std::size_t N>
struct EnumDecl {
    std::string_view name;
    std::array<std::pair<E, std::string_view>, N> values;

    // The names keep the order of `values`. The readers search this array and return an index,
    // which is then used on `values`, so the two orders must stay the same.
    constexpr std::array<std::string_view, N> names() const {
        std::array<std::string_view, N> out{};
        for (std::size_t i = 0; i < N; ++i) out[i] = values[i].second;
        return out;
    }
};

// Taking the list as a reference to an array lets the compiler deduce N from the braces at the
// declaration. The copy into std::array then makes the table usable as a compile-time constant.
template <class E, std::size_t N>
constexpr EnumDecl<E, N> enumeration(std::string_view name, const std::pair<E, std::string_view> (&values)[N]) {
    EnumDecl<E, N> d{name, {}};
    for (std::size_t i = 0; i < N; ++i) d.values[i] = values[i];
    return d;
}

// Takes a pointer and a count instead of an array, so that one ordinary function serves name
// tables of every length.
[[noreturn]] void unknown_variant(std::string_view name, const std::string_view* names, std::size_t count);

namespace detail {

// Reads a variant name (a string) at the reader; the unknown-variant fault is placed
// right after the closing quote.
template <std::size_t N>
std::size_t read_variant_name(TextReader& r, const std::array<std::string_view, N>& names) {
    int c = r.skip_ws();
    if (c != '"') {
        if (c == TextReader::eof) r.fail_next("EOF while parsing a value");
        r.invalid_type_ahead("variant identifier");
    }
    r.eat();
    // The view may lie in the scratch buffer, so it is compared and reported before the reader
    // moves on. The result is a position in `names`, not the name itself.
    std::string_view s = r.string(r.scratch);
    for (std::size_t i = 0; i < N; ++i)
        if (names[i] == s) return i;
    try {
        unknown_variant(s, names.data(), N);
    } catch (Failure& f) {
        r.place(f.error);
        throw;
    }
}

template <std::size_t N>
std::size_t variant_index(std::string_view s, const std::array<std::string_view, N>& names) {
    for (std::size_t i = 0; i < N; ++i)
        if (names[i] == s) return i;
    unknown_variant(s, names.data(), N);
}

// An enumeration value without data: a string naming it, or an object whose one key names
// it and whose value is null. Other tokens are "expected value" in text.
template <std::size_t N>
std::size_t read_unit_variant(TextReader& r, const std::array<std::string_view, N>& names) {
    int c = r.skip_ws();
    if (c == '"') return read_variant_name(r, names);
    if (c != '{') {
        if (c == TextReader::eof) r.fail_next("EOF while parsing a value");
        r.fail_next("expected value");
    }
    // The object form {"a":null} counts as a level of nesting like any other object, so enter()
    // must be matched by the leave() after the null has been read.
    r.enter();
    r.eat();
    std::size_t i = read_variant_name(r, names);
    r.colon();
    int u = r.skip_ws();
    if (u == 'n') {
        r.eat();
        r.ident("ull");
    } else if (u == TextReader::eof) {
        r.fail_next("EOF while parsing a value");
    } else {
        r.invalid_type_ahead("unit");
    }
    r.leave();
    int e = r.skip_ws();
    // Only the closing brace may follow the null, so a second key is refused at its comma. These
    // faults use fail(), not fail_next(), and are therefore reported at the last byte taken rather
    // than at the byte ahead.
    if (e == '}') r.eat();
    else if (e == TextReader::eof) r.fail("EOF while parsing an object");
    else r.fail("expected value");
    return i;
}

template <std::size_t N>
std::size_t unit_variant_index(const Value& v, const std::array<std::string_view, N>& names) {
    // Mirrors read_unit_variant for a Value: "a" and {"a":null} give the same index. The member
    // count is checked before begin() is dereferenced, so an empty object raises instead of
    // reading past the end, and the name is checked before the value beside it.
    if (v.is_string()) return variant_index(v.as_string(), names);
    if (!v.is_object()) invalid_type(describe(v), "string or map");
    const Object& o = v.as_object();
    if (o.size() != 1) invalid_value("map", "map with a single key");
    std::size_t i = variant_index(o.begin()->first, names);
    if (!o.begin()->second.is_null()) invalid_type(describe(o.begin()->second), "unit");
    return i;
}

}  // namespace detail

// Applies to enumerations for which json_enum can be found through tag<E>. The table is evaluated
// at compile time, and an index into `names` is the only thing handed from the shared readers to
// at(), which turns it into the enumerator.
template <class E>
struct Codec<E, std::enable_if_t<std::is_enum_v<E> && requires { json_enum(tag<E>{}); }>> {
    static constexpr auto decl = json_enum(tag<E>{});
    static constexpr auto names = decl.names();
    static std::string_view expected() { return "string or map"; }

    static E at(std::size_t i) { return decl.values[i].first; }

    static void read(TextReader& r, E& out) { out = at(detail::read_unit_variant(r, names)); }
    static void read(const Value& v, E& out) { out = at(detail::unit_variant_index(v, names)); }
    static std::string_view name_of(E e) {
        // The first match wins, so a value listed under two names is read from either and written
        // under the earlier one. A value without an entry yields an empty view, hence every value
        // that may be written needs one.
        for (const auto& [value, name] : decl.values)
            if (value == e) return name;
        return {};
    }
    static void write(Writer& w, E e) { w.string(name_of(e)); }
    static Value to_value(E e) { return Value(name_of(e)); }
};

// The JSON name of an enumeration value.
template <class E>
std::string_view name_of(E e) {
    return Codec<E>::name_of(e);
}

// ---------------------------------------------------------------------------
// Records

enum class Unknown { rejecting, skipping };
// The two forms of a record treat these differently. In map form only a required member must be
// there, and the others keep their initial value. In sequence form only a defaulted member may be
// absent, so an optional one still needs its element, with null for no value.
enum class Presence { required, optional, defaulted };

template <class T>
struct is_optional : std::false_type {};
template <class T>
struct is_optional<std::optional<T>> : std::true_type {};

// One member of a record, described by constant data only, so that a whole declaration can be a
// constexpr object. Each modifier below returns a changed copy, which is what lets them be chained
// in a declaration. The views are not owned and must refer to text that lives as long as the
// program, such as literals.
template <class R, class M>
struct Field {
    using record_type = R;
    using member_type = M;
    static constexpr bool embedded = false;

    std::string_view key;
    M R::*member;
    Presence presence;
    // A plain function pointer keeps the type usable in constant expressions; the lambdas passed
    // below capture nothing and so convert to it. Null means that the member is always written.
    bool (*skip)(const M&) = nullptr;
    std::string_view alias{};

    // Absent means the member keeps its initial value.
    constexpr Field defaulted() const {
        Field f = *this;
        f.presence = Presence::defaulted;
        return f;
    }
    // Written only when the predicate is false.
    constexpr Field skip_if(bool (*p)(const M&)) const {
        // This changes writing only. If a member that is still required gets skipped, reading the
        // result back raises a missing field, so such a member should be defaulted() as well; an
        // optional member is already allowed to be absent in map form.
        Field f = *this;
        f.skip = p;
        return f;
    }
    constexpr Field skip_if_none() const {
        static_assert(is_optional<M>::value, "skip_if_none needs an optional member");
        return skip_if([](const M& m) { return !m.has_value(); });
    }
    constexpr Field skip_if_empty() const {
        return skip_if([](const M& m) { return m.empty(); });
    }
    constexpr Field skip_if_false() const {
        return skip_if([](const M& m) { return !m; });
    }
    // A second key read into the same member.
    constexpr Field also(std::string_view other) const {
        // There is room for one alias, so a second call replaces the first. The alias serves
        // reading only, as the writers use `key`, and giving both keys in one object counts as a
        // duplicate of the same member.
        Field f = *this;
        f.alias = other;
        return f;
    }
};

// An embedded record: its keys stand in the enclosing object.
template <class R, class E>
struct Embedded {
    using record_type = R;
    using member_type = E;
    static constexpr bool embedded = true;
    // The sequence readers look at `presence` on every field and are compiled even for records
    // with embedded members, though they are not run for those. The constant is there so that this
    // code compiles.
    static constexpr Presence presence = Presence::required;
    E R::*member;
};

template <class R, class... Fs>
struct RecordDecl {
    std::string_view name;
    Unknown unknown;
    std::tuple<Fs...> fields;
};

namespace decl {

inline constexpr Unknown rejecting = Unknown::rejecting;
inline constexpr Unknown skipping = Unknown::skipping;

template <class R, class M>
constexpr Field<R, M> field(std::string_view key, M R::*member) {
    // The presence follows from the member's type: a std::optional may be left out without any
    // modifier, and anything else is required until defaulted() is applied.
    return {key, member, is_optional<M>::value ? Presence::optional : Presence::required};
}

template <class R, class E>
constexpr Embedded<R, E> embed(E R::*member) {
    return {member};
}

template <class R, class... Fs>
constexpr RecordDecl<R, Fs...> record(std::string_view name, Unknown unknown, Fs... fields) {
    return {name, unknown, std::tuple<Fs...>(fields...)};
}

}  // namespace decl

using decl::record;

// Holds when a json_record overload accepts tag<T>. The declaration must be visible where the
// codec is first used for the type.
template <class T>
concept DeclaredRecord = requires { json_record(tag<T>{}); };

// These raise the faults of the record readers. The error carries no position at that point; when
// reading text, in_object and in_array give it one as it passes through.
[[noreturn]] void unknown_field(std::string_view key, const std::string_view* names, std::size_t count);
[[noreturn]] void missing_field(std::string_view key);
// Object members kept in the order of the text, for embedded records.
using Members = std::vector<std::pair<std::string, Value>>;
[[noreturn]] void duplicate_field(std::string_view key);

// Reads and writes a declared record. Everything is keyed by a member's position in the
// declaration: lookup() turns a key into a position, `seen` is indexed by it, and read_member()
// turns it back into a typed member. The tables below are computed once at compile time from the
// declaration, so adding a field there is enough to extend reading, writing and error texts
// together.
template <class R>
struct Codec<R, std::enable_if_t<DeclaredRecord<R>>> {
    static constexpr auto decl = json_record(tag<R>{});
    using Fields = std::remove_cvref_t<decltype(decl.fields)>;
    static constexpr std::size_t N = std::tuple_size_v<Fields>;

    template <std::size_t I>
    using FieldAt = std::tuple_element_t<I, Fields>;
    template <std::size_t I>
    static constexpr const FieldAt<I>& field() {
        return std::get<I>(decl.fields);
    }

    static constexpr bool has_embedded = []<std::size_t... I>(std::index_sequence<I...>) {
        return (FieldAt<I>::embedded || ...);
    }(std::make_index_sequence<N>{});

    // Keys of the record's own members, in declaration order.
    static constexpr std::size_t key_count = []<std::size_t... I>(std::index_sequence<I...>) {
        // The trailing 0 is the start value of the fold and keeps it valid for a record without
        // fields. Embedded records count as nothing here, since their keys are not the record's
        // own.
        return ((FieldAt<I>::embedded ? 0 : 1) + ... + 0);
    }(std::make_index_sequence<N>{});
    // This table is packed: for the fields "a", an embedded record and "b" it holds "a" and "b"
    // side by side. A position in it is therefore not a member position once a record embeds
    // another.
    static constexpr std::array<std::string_view, key_count> keys = []<std::size_t... I>(std::index_sequence<I...>) {
        std::array<std::string_view, key_count> out{};
        std::size_t k = 0;
        (
            [&] {
                if constexpr (!FieldAt<I>::embedded) out[k++] = std::get<I>(decl.fields).key;
            }(),
            ...);
        return out;
    }(std::make_index_sequence<N>{});

    // The names an unknown-field error lists: each key followed by its alias, if any.
    static constexpr std::size_t alias_count = []<std::size_t... I>(std::index_sequence<I...>) {
        std::size_t n = 0;
        (
            [&] {
                if constexpr (!FieldAt<I>::embedded) n += std::get<I>(decl.fields).alias.empty() ? 0 : 1;
            }(),
            ...);
        return n;
    }(std::make_index_sequence<N>{});
    // The size is computed beforehand by the two counts, which must apply the same tests as this
    // loop. With "url" also read as "href", followed by "tags", the list is url, href, tags. The
    // tagged-record codec also searches it to learn which keys an alternative accepts.
    static constexpr std::array<std::string_view, key_count + alias_count> accepted =
        []<std::size_t... I>(std::index_sequence<I...>) {
            std::array<std::string_view, key_count + alias_count> out{};
            std::size_t k = 0;
            (
                [&] {
                    if constexpr (!FieldAt<I>::embedded) {
                        out[k++] = std::get<I>(decl.fields).key;
                        if (!std::get<I>(decl.fields).alias.empty()) out[k++] = std::get<I>(decl.fields).alias;
                    }
                }(),
                ...);
            return out;
        }(std::make_index_sequence<N>{});

    static std::string expected() { return "struct " + std::string(decl.name); }
    static std::string expected_length() {
        return "struct " + std::string(decl.name) + " with " + std::to_string(key_count) +
               (key_count == 1 ? " element" : " elements");
    }

    static constexpr std::size_t npos = static_cast<std::size_t>(-1);

    // Keys and aliases by member position; embedded members have none.
    static constexpr std::array<bool, N> is_member = []<std::size_t... I>(std::index_sequence<I...>) {
        return std::array<bool, N>{!FieldAt<I>::embedded...};
    }(std::make_index_sequence<N>{});
    // Unlike `keys`, this table has one entry for every field, so its index is the member
    // position: "a", an embedded record and "b" give "a", an empty view, "b".
    static constexpr std::array<std::string_view, N> key_by_index = []<std::size_t... I>(std::index_sequence<I...>) {
        std::array<std::string_view, N> out{};
        (
            [&] {
                if constexpr (!FieldAt<I>::embedded) out[I] = std::get<I>(decl.fields).key;
            }(),
            ...);
        return out;
    }(std::make_index_sequence<N>{});
    static constexpr std::array<std::string_view, N> alias_by_index = []<std::size_t... I>(std::index_sequence<I...>) {
        std::array<std::string_view, N> out{};
        (
            [&] {
                if constexpr (!FieldAt<I>::embedded) out[I] = std::get<I>(decl.fields).alias;
            }(),
            ...);
        return out;
    }(std::make_index_sequence<N>{});

    // Whether member I's key can be written without escapes.
    template <std::size_t I>
    static constexpr bool plain_key() {
        if constexpr (FieldAt<I>::embedded) {
            return false;
        } else {
            for (char c : std::get<I>(decl.fields).key)
                if (static_cast<unsigned char>(c) < 0x20 || c == '"' || c == '\\') return false;
            return true;
        }
    }

    // Keys mostly come in declaration order, so the member after the last one is tried first.
    static std::size_t lookup(std::string_view key, std::size_t hint = 0) {
        // With the keys a, b, c in declaration order, hints 0, 1 and 2 each hit at this line and
        // the loop is never entered. The hint tries the main key only; an alias is always found by
        // the loop.
        if (hint < N && is_member[hint] && key_by_index[hint] == key) return hint;
        for (std::size_t i = 0; i < N; ++i) {
            if (!is_member[i]) continue;
            // A member without an alias has an empty one in the table, so the emptiness test keeps
            // an empty key in the text from matching the first such member.
            if (key_by_index[i] == key || (!alias_by_index[i].empty() && alias_by_index[i] == key)) return i;
        }
        return npos;
    }

    template <class Source>
    static void read_member(std::size_t i, Source& src, R& out) {
        [&]<std::size_t... I>(std::index_sequence<I...>) {
            (void)((i == I ? (
                                 [&] {
                                     if constexpr (!FieldAt<I>::embedded) {
                                         using M = typename FieldAt<I>::member_type;
                                         Codec<M>::read(src, out.*(field<I>().member));
                                     }
                                 }(),
                                 true)
                           : false) ||
                   ...);
        }(std::make_index_sequence<N>{});
    }

    static void check_missing(const bool* seen) {
        // Goes through the members in declaration order, so with several missing the first
        // declared is the one reported. Optional and defaulted members pass unseen.
        [&]<std::size_t... I>(std::index_sequence<I...>) {
            (
                [&] {
                    if constexpr (!FieldAt<I>::embedded) {
                        if (!seen[I] && field<I>().presence == Presence::required) missing_field(field<I>().key);
                    }
                }(),
                ...);
        }(std::make_index_sequence<N>{});
    }

    // The embedded record reads the keys set aside, in the order they came, passing over
    // those it does not claim.
    static void read_embedded(const Members& rest, R& out) {
        [&]<std::size_t... I>(std::index_sequence<I...>) {
            (
                [&] {
                    if constexpr (FieldAt<I>::embedded) {
                        using E = typename FieldAt<I>::member_type;
                        // Each embedded record is offered the whole list, and nothing is removed
                        // from it, so a key that two of them claim is read into both. A required
                        // member of an embedded record is still checked, inside this call.
                        Codec<E>::read_members(rest, out.*(field<I>().member), true);
                    }
                }(),
                ...);
        }(std::make_index_sequence<N>{});
    }

    // Map form from text, after the opening brace.
    static void read_map(TextReader& r, R& out) {
        // The extra element keeps the array from having length zero for a record without fields,
        // which C++ does not allow.
        bool seen[N + 1] = {};
        bool first = true;
        std::string_view key;
        Members rest;
        std::size_t hint = 0;
        while (r.next_key(first, key, r.scratch)) {
            std::size_t i = lookup(key, hint);
            // For an unknown key i is npos, the largest std::size_t, and adding 1 wraps round to
            // 0, so the next key is tried against the first member. Unsigned wrap-around is well
            // defined, and lookup() itself refuses a hint of N or more.
            hint = i + 1;
            if (i == npos) {
                // At this point it is not known whether an embedded record will claim the key, so
                // key and value are kept as they came. Since the branch always continues, the
                // `rejecting` setting has no effect on a record that embeds others.
                if constexpr (has_embedded) {
                    std::string k(key);
                    r.colon();
                    rest.emplace_back(std::move(k), r.value());
                    continue;
                }
                // Raised before the colon and the value are read, so a fault further on in that
                // member is never reached. When skipping, the value is passed over without being
                // stored.
                if (decl.unknown == Unknown::rejecting) unknown_field(key, accepted.data(), accepted.size());
                r.colon();
                r.skip_value();
                continue;
            }
            // Tested by position, not by spelling, so a key and its alias in one object collide,
            // and the error names the main key whichever was written. The test comes before the
            // value is read, so the first value is not overwritten.
            if (seen[i]) duplicate_field(key_at(i));
            seen[i] = true;
            r.colon();
            read_member(i, r, out);
        }
        check_missing(seen);
        if constexpr (has_embedded) read_embedded(rest, out);
    }

    static std::string_view key_at(std::size_t i) {
        std::string_view k;
        [&]<std::size_t... I>(std::index_sequence<I...>) {
            (
                [&] {
                    if constexpr (!FieldAt<I>::embedded)
                        if (i == I) k = field<I>().key;
                }(),
                ...);
        }(std::make_index_sequence<N>{});
        return k;
    }

    // Sequence form from text, after the opening bracket.
    static void read_seq(TextReader& r, R& out) {
        bool first = true;
        [&]<std::size_t... I>(std::index_sequence<I...>) {
            (
                [&] {
                    // At the closing bracket has_element() returns false without taking it, so
                    // every later member sees the same end. With one required and two defaulted
                    // members, [1] fills the first and leaves the other two at their initial
                    // values.
                    if (r.has_element(first)) {
                        read_member(I, r, out);
                    } else if (field<I>().presence != Presence::defaulted) {
                        invalid_length(I, expected_length());
                    }
                }(),
                ...);
        }(std::make_index_sequence<N>{});
    }

    static void read(TextReader& r, R& out) {
        int c = r.skip_ws();
        if (c == '{') {
            r.enter();
            r.eat();
            detail::in_object(r, [&] { read_map(r, out); });
            return;
        }
        // The elements of a sequence are matched by position, and an embedded record has no
        // position of its own. A record with one therefore takes the map form only, and '[' falls
        // through to the type error.
        if (c == '[' && !has_embedded) {
            r.enter();
            r.eat();
            detail::in_array(r, [&] { read_seq(r, out); });
            return;
        }
        if (c == TextReader::eof) r.fail_next("EOF while parsing a value");
        r.invalid_type_ahead(expected());
    }

    // Map form from an object value or from members set aside; `embedded` passes over
    // every unclaimed key. A key repeated among set-aside members is refused.
    template <class Range>
    static void read_members(const Range& o, R& out, bool embedded = false) {
        bool seen[N + 1] = {};
        Members rest;
        for (const auto& [key, v] : o) {
            std::size_t i = lookup(key);
            if (i == npos) {
                if constexpr (has_embedded) {
                    // Copies the key and the value, so the list stands on its own while the
                    // embedded records read from it. Being a list and not a map, it keeps repeated
                    // keys, which the embedded record's own `seen` then finds.
                    rest.emplace_back(key, v);
                    continue;
                }
                // `embedded` overrides the record's own setting: the enclosing record hands over
                // keys meant for other embedded records too, and a rejecting record would
                // otherwise fail on them.
                if (!embedded && decl.unknown == Unknown::rejecting) unknown_field(key, accepted.data(), accepted.size());
                continue;
            }
            if (seen[i]) duplicate_field(key_at(i));
            seen[i] = true;
            read_member(i, v, out);
        }
        check_missing(seen);
        if constexpr (has_embedded) read_embedded(rest, out);
    }

    static void read(const Value& v, R& out) {
        if (v.is_object()) {
            read_members(v.as_object(), out);
            return;
        }
        if (v.is_array() && !has_embedded) {
            const Array& a = v.as_array();
            [&]<std::size_t... I>(std::index_sequence<I...>) {
                (
                    [&] {
                        if (I < a.size()) read_member(I, a[I], out);
                        else if (field<I>().presence != Presence::defaulted) invalid_length(I, expected_length());
                    }(),
                    ...);
            }(std::make_index_sequence<N>{});
            // Reached after every member has been read, so a fault in one of them is reported
            // before the surplus. From text the same surplus is met by end_array().
            if (a.size() > N) invalid_length(a.size(), "fewer elements in array");
            return;
        }
        invalid_type(describe(v), expected());
    }

    // Writes the members without braces, so that an embedded record or an internally tagged
    // alternative can put them into an object that the caller has already opened. write() adds the
    // braces for a record standing alone.
    static void write_members(Writer& w, const R& x) {
        [&]<std::size_t... I>(std::index_sequence<I...>) {
            (
                [&] {
                    const auto& f = field<I>();
                    using M = typename FieldAt<I>::member_type;
                    if constexpr (FieldAt<I>::embedded) {
                        Codec<M>::write_members(w, x.*(f.member));
                    } else {
                        // The return leaves only the lambda for this member; the fold goes on with
                        // the next one.
                        if (f.skip && f.skip(x.*(f.member))) return;
                        if constexpr (plain_key<I>()) w.plain_key(f.key);
                        else w.key(f.key);
                        Codec<M>::write(w, x.*(f.member));
                    }
                }(),
                ...);
        }(std::make_index_sequence<N>{});
    }
    static void write(Writer& w, const R& x) {
        w.begin_object();
        write_members(w, x);
        w.end_object();
    }

    static void members_to(Object& o, const R& x) {
        [&]<std::size_t... I>(std::index_sequence<I...>) {
            (
                [&] {
                    const auto& f = field<I>();
                    using M = typename FieldAt<I>::member_type;
                    if constexpr (FieldAt<I>::embedded) {
                        Codec<M>::members_to(o, x.*(f.member));
                    } else {
                        if (f.skip && f.skip(x.*(f.member))) return;
                        // If an embedded record has written the same key already, or a later one
                        // does, the later value in declaration order replaces the earlier.
                        o.insert_or_assign(std::string(f.key), Codec<M>::to_value(x.*(f.member)));
                    }
                }(),
                ...);
        }(std::make_index_sequence<N>{});
    }
    static Value to_value(const R& x) {
        Object o;
        members_to(o, x);
        return Value(std::move(o));
    }
};

// ---------------------------------------------------------------------------
// Tagged records: types derived from std::variant whose alternatives are records.

template <class T, std::size_t N>
struct TaggedDecl {
    std::string_view name;
    std::string_view tag;
    // The codec takes its choice between the two forms from this alone.
    std::string_view content;  // empty: the variant's members stand beside the tag
    std::array<std::string_view, N> names;
};

template <class T, std::size_t N>
constexpr TaggedDecl<T, N> tagged(std::string_view name, std::string_view tag_key,
                                  const std::string_view (&names)[N]) {
    // This overload leaves `content` empty and so declares the internal form; the one with a
    // fourth argument declares the adjacent form. N comes from the braced list, and the codec
    // refuses to compile if it differs from the number of alternatives.
    TaggedDecl<T, N> d{name, tag_key, {}, {}};
    for (std::size_t i = 0; i < N; ++i) d.names[i] = names[i];
    return d;
}
template <class T, std::size_t N>
constexpr TaggedDecl<T, N> tagged(std::string_view name, std::string_view tag_key, std::string_view content_key,
                                  const std::string_view (&names)[N]) {
    TaggedDecl<T, N> d{name, tag_key, content_key, {}};
    for (std::size_t i = 0; i < N; ++i) d.names[i] = names[i];
    return d;
}

namespace detail {
template <class T>
struct variant_base;
template <class... Ts>
struct variant_base<std::variant<Ts...>> {
    using type = std::variant<Ts...>;
};
// Never called, only named in decltype. Passing a type derived from a std::variant makes template
// deduction find that base, which std::variant_size_v and std::variant_alternative_t need, as they
// do not accept the derived type.
template <class... Ts>
std::variant<Ts...> as_variant_base(const std::variant<Ts...>&);
}  // namespace detail

// Reads and writes a type that is one of several records. With the declarations in the header
// comment, the internal form is {"type":"circle", ...} with the members beside the tag, and the
// adjacent form is {"kind":"circle","spec":{...}}. A name's position in the declaration is the
// variant index, so reordering the alternatives without the names changes the meaning of existing
// text.
template <class T>
struct Codec<T, std::enable_if_t<requires { json_tagged(tag<T>{}); }>> {
    static constexpr auto decl = json_tagged(tag<T>{});
    using Base = decltype(detail::as_variant_base(std::declval<const T&>()));
    static constexpr std::size_t N = std::variant_size_v<Base>;
    static_assert(decl.names.size() == N, "one name per alternative");
    static constexpr bool adjacent = !decl.content.empty();

    static std::string expected() {
        return std::string(adjacent ? "adjacently tagged enum " : "internally tagged enum ") + std::string(decl.name);
    }

    template <class Source>
    static void read_alternative(std::size_t i, Source& src, T& out) {
        [&]<std::size_t... I>(std::index_sequence<I...>) {
            (void)((i == I ? (
                                 [&] {
                                     // The alternative is built apart and put into `out` only when
                                     // it has been read in full, so a fault leaves `out` with the
                                     // alternative it had.
                                     std::variant_alternative_t<I, Base> alt{};
                                     Codec<decltype(alt)>::read(src, alt);
                                     static_cast<Base&>(out).template emplace<I>(std::move(alt));
                                 }(),
                                 true)
                           : false) ||
                   ...);
        }(std::make_index_sequence<N>{});
    }

    static std::size_t tag_index(const Value& v) {
        // Only a plain string will do here. The adjacent object form goes through
        // unit_variant_index instead and so also takes a tag written as {"circle":null}.
        if (!v.is_string()) invalid_type(describe(v), "variant identifier");
        return detail::variant_index(v.as_string(), decl.names);
    }

    // Adjacent form from members in the given order (text order, or ascending keys).
    static void read_adjacent_value(const Object& o, T& out) {
        // N means that the tag has not been seen yet. If the content comes first, as "data" does
        // before "type" in ascending order, its address is kept and it is read as soon as the tag
        // supplies the alternative. If the tag comes first, the content is read when it is met.
        std::size_t kind = N;
        const Value* content = nullptr;
        for (const auto& [key, v] : o) {
            if (key == decl.tag) {
                kind = detail::unit_variant_index(v, decl.names);
                if (content) read_alternative(kind, *content, out);
            } else if (key == decl.content) {
                if (kind != N) read_alternative(kind, v, out);
                else content = &v;
            } else {
                invalid_value(describe_string(key), tag_keys());
            }
        }
        if (kind == N) missing_field(decl.tag);
        if (!o.contains(decl.content)) missing_field(decl.content);
    }

    static std::string tag_keys() {
        // The fixed offset ties this text to the wording of describe_string(): if the start of its
        // result changes in length, the number here must change with it.
        return describe_string(decl.tag).substr(7) + " or " + describe_string(decl.content).substr(7);
    }

    static void read_internal_value(const Value& v, T& out) {
        if (!v.is_object()) invalid_type(describe(v), expected());
        const Object& o = v.as_object();
        const Value* t = v.find(decl.tag);
        if (!t) missing_field(decl.tag);
        std::size_t i = tag_index(*t);
        // The tag is removed from a copy before the alternative reads the rest, since a rejecting
        // record would refuse it as an unknown field. From {"type":"circle","r":2} the first
        // alternative gets {"r":2}. The source is const and stays as it was.
        Object rest = o;
        rest.erase(std::string(decl.tag));
        Value body(std::move(rest));
        read_alternative(i, body, out);
    }

    static bool alternative_accepts(std::size_t i, std::string_view key) {
        bool found = false;
        [&]<std::size_t... I>(std::index_sequence<I...>) {
            (
                [&] {
                    if (i == I) {
                        // The list holds aliases as well as main keys. This is also where every
                        // alternative is required to be a declared record, because other codecs
                        // have no such table.
                        const auto& names = Codec<std::variant_alternative_t<I, Base>>::accepted;
                        found = std::find(names.begin(), names.end(), key) != names.end();
                    }
                }(),
                ...);
        }(std::make_index_sequence<N>{});
        return found;
    }

    static void read(const Value& v, T& out) {
        if constexpr (adjacent) {
            if (v.is_object()) return read_adjacent_value(v.as_object(), out);
            if (v.is_array()) {
                const Array& a = v.as_array();
                // The array form is the tag followed by the content. The emptiness test must come
                // before a[0], and the tag is judged before the length, so a lone unknown name is
                // reported as an unknown variant and not as a short array.
                if (a.empty()) invalid_length(0, expected());
                std::size_t i = tag_index(a[0]);
                if (a.size() < 2) invalid_length(1, expected());
                read_alternative(i, a[1], out);
                if (a.size() > 2) invalid_length(a.size(), "fewer elements in array");
                return;
            }
            invalid_type(describe(v), expected());
        } else {
            read_internal_value(v, out);
        }
    }

    static void read(TextReader& r, T& out) {
        int c = r.skip_ws();
        if constexpr (!adjacent) {
            if (c != '{') {
                if (c == TextReader::eof) r.fail_next("EOF while parsing a value");
                r.invalid_type_ahead(expected());
            }
            // The members are set aside until the tag is known; a repeated tag is refused at
            // once, a repeated member of the chosen variant once the variant is known.
            Object members;
            std::vector<std::string> repeated;
            r.enter();
            r.eat();
            detail::in_object(r, [&] {
                bool first = true;
                std::string_view key;
                while (r.next_key(first, key, r.scratch)) {
                    std::string k(key);
                    if (k == decl.tag && members.contains(k)) duplicate_field(decl.tag);
                    r.colon();
                    Value v = r.value();
                    // The repetition must be noted before the insertion, which would make every
                    // key look repeated, and before `k` is moved from. The last value is the one
                    // kept, but it counts only if the chosen variant does not accept the key.
                    if (members.contains(k)) repeated.push_back(k);
                    members.insert_or_assign(std::move(k), std::move(v));
                }
            });
            // The closing brace has been taken by now, so faults found here are placed right after
            // the object. The alternative is read before the repeated keys are checked, hence a
            // wrong or missing member is reported ahead of a duplicate.
            try {
                read_internal_value(Value(std::move(members)), out);
                for (const auto& k : repeated)
                    if (alternative_accepts(out.index(), k)) duplicate_field(k);
            } catch (Failure& f) {
                r.place(f.error);
                throw;
            }
        } else {
            if (c == '{') {
                r.enter();
                r.eat();
                detail::in_object(r, [&] { read_adjacent_text(r, out); });
                return;
            }
            if (c == '[') {
                r.enter();
                r.eat();
                detail::in_array(r, [&] {
                    bool first = true;
                    if (!r.has_element(first)) invalid_length(0, expected());
                    std::size_t i = detail::read_variant_name(r, decl.names);
                    // The tag comes first in this form, so the content can be read straight from
                    // the text into the chosen alternative, without a Value in between.
                    if (!r.has_element(first)) invalid_length(1, expected());
                    read_alternative(i, r, out);
                });
                return;
            }
            if (c == TextReader::eof) r.fail_next("EOF while parsing a value");
            r.invalid_type_ahead(expected());
        }
    }

    static void read_adjacent_text(TextReader& r, T& out) {
        bool first = true;
        std::string_view key;
        std::size_t kind = N;
        bool have_content = false;
        // Holds content that stood before its tag, for which the type is not known yet.
        // `have_content` is separate because content that follows the tag is read at once and
        // leaves this empty.
        std::optional<Value> pending;
        while (r.next_key(first, key, r.scratch)) {
            if (key == decl.tag) {
                if (kind != N) duplicate_field(decl.tag);
                r.colon();
                kind = detail::read_unit_variant(r, decl.names);
            } else if (key == decl.content) {
                if (have_content) duplicate_field(decl.content);
                have_content = true;
                r.colon();
                if (kind != N) read_alternative(kind, r, out);
                else pending = r.value();
            } else {
                // Any key other than the two is refused, whatever the alternatives say about
                // unknown fields.
                invalid_value(describe_string(key), tag_keys());
            }
        }
        if (kind == N) missing_field(decl.tag);
        if (!have_content) missing_field(decl.content);
        // Comes after both checks for missing keys, so `kind` is a valid index here. An error from
        // this Value has no position of its own and gets one from in_object.
        if (pending) read_alternative(kind, *pending, out);
    }

    static void write(Writer& w, const T& x) {
        const Base& b = x;
        w.begin_object();
        // The tag goes out first, which lets read_adjacent_text read the content directly when the
        // text is read back. `x` must hold an alternative, since its index selects the name.
        w.key(decl.tag);
        w.string(decl.names[b.index()]);
        std::visit(
            [&](const auto& alt) {
                using A = std::decay_t<decltype(alt)>;
                if constexpr (adjacent) {
                    w.key(decl.content);
                    Codec<A>::write(w, alt);
                } else {
                    Codec<A>::write_members(w, alt);
                }
            },
            b);
        w.end_object();
    }
    static Value to_value(const T& x) {
        const Base& b = x;
        Object o;
        std::visit(
            [&](const auto& alt) {
                using A = std::decay_t<decltype(alt)>;
                if constexpr (adjacent) o.emplace(std::string(decl.content), Codec<A>::to_value(alt));
                else Codec<A>::members_to(o, alt);
            },
            b);
        // Set last and with insert_or_assign, so the tag prevails if an alternative has a member
        // under the same key.
        o.insert_or_assign(std::string(decl.tag), Value(decl.names[b.index()]));
        return Value(std::move(o));
    }
};

// ---------------------------------------------------------------------------
// Entry points

template <class T>
std::expected<T, std::string> from_text(std::string_view text) {
    // Turns the Failure exception into a returned text, so callers see no exception for bad input.
    // T{} supplies the initial values that absent optional and defaulted members keep, and
    // finish() refuses anything but white space after the value. On failure the partly filled
    // `out` is dropped.
    try {
        TextReader r(text);
        T out{};
        Codec<T>::read(r, out);
        r.finish();
        return out;
    } catch (Failure& f) {
        return std::unexpected(f.error.text());
    }
}

template <class T>
std::expected<T, std::string> from_value(const Value& v) {
    // The same boundary for a value already in memory. There is no reader here, so nothing places
    // the error in a text.
    try {
        T out{};
        Codec<T>::read(v, out);
        return out;
    } catch (Failure& f) {
        return std::unexpected(f.error.text());
    }
}

template <class T>
Value to_value(const T& x) {
    return Codec<T>::to_value(x);
}

template <class T>
std::string to_text(const T& x) {
    std::string out;
    Writer w(out, false);
    Codec<T>::write(w, x);
    return out;
}

template <class T>
std::string to_pretty(const T& x) {
    std::string out;
    // This flag is the only difference from to_text: the codecs make the same calls on the writer,
    // in the same order, for both forms.
    Writer w(out, true);
    Codec<T>::write(w, x);
    return out;
}

}  // namespace tellan::json
