// JSON value access helpers.
#include "tellan/base/json/value.hpp"

#include "tellan/base/json/record.hpp"

namespace tellan::json {

// Reads and edits a JSON value tree by key and by number. Both find overloads answer a missing key
// or a non-object with a null pointer. The const subscript builds on find, while the mutable one
// does its own lookup so that it can insert. number_of falls back on to_f64 for kinds that are not
// integers.
double Value::to_f64() const {
    switch (kind()) {
        case Kind::unsigned_integer: return static_cast<double>(as_u64());
        case Kind::signed_integer: return static_cast<double>(as_i64());
        case Kind::floating: return as_f64();
        default: return 0;
    }
}

const Value* Value::find(std::string_view key) const {
    if (!is_object()) return nullptr;
    const Object& o = as_object();
    auto it = o.find(key);
    return it == o.end() ? nullptr : &it->second;
}

Value* Value::find(std::string_view key) {
    if (!is_object()) return nullptr;
    Object& o = as_object();
    auto it = o.find(key);
    return it == o.end() ? nullptr : &it->second;
}

Value& Value::operator[](std::string_view key) {
    // A null value becomes an object on its first keyed access, so chained subscripts can build
    // nested objects.
    if (is_null()) data_ = Object();
    Object& o = as_object();
    auto it = o.find(key);
    if (it == o.end()) it = o.emplace(std::string(key), Value()).first;
    return it->second;
}

const Value& Value::operator[](std::string_view key) const {
    // A miss returns this one shared value, so the reference stays valid after the call.
    static const Value null_value;
    const Value* v = find(key);
    return v ? *v : null_value;
}

namespace detail {

Number number_of(const Value& v) {
    Number n{};
    switch (v.kind()) {
        case Kind::unsigned_integer:
            n.kind = Number::unsigned_integer;
            n.u = v.as_u64();
            break;
        case Kind::signed_integer:
            n.kind = Number::signed_integer;
            n.i = v.as_i64();
            break;
        // Non-numeric kinds land here too and come out as floating 0, because to_f64 returns 0 for
        // them.
        default:
            n.kind = Number::floating;
            n.f = v.to_f64();
    }
    return n;
}

}  // namespace detail

}  // namespace tellan::json
