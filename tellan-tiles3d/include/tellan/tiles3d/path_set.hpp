// A set of bundle paths kept as the first 16 bytes of each path's SHA-256, in one open
// addressing table: about 24 bytes a path however long it is. Two paths share an entry only
// if they share those 128 bits, which no one can bring about.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

namespace tellan::tiles3d {

class PathSet {
public:
    // False when the path was already in the set.
    bool insert(std::string_view path);
    bool contains(std::string_view path) const;
    std::size_t size() const { return size_; }
    bool empty() const { return size_ == 0; }

private:
    struct Key {
        std::uint64_t high = 0, low = 0;
        friend bool operator==(const Key&, const Key&) = default;
    };
    static Key key_of(std::string_view path);
    // The slot holding `key`, or the empty one where it belongs.
    std::size_t slot_of(const Key& key) const;
    bool insert_key(const Key& key);

    std::vector<Key> slots_;  // all-zero slots are empty; the all-zero key is kept aside
    std::size_t size_ = 0;
    bool zero_ = false;
};

}  // namespace tellan::tiles3d
