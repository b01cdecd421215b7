// The digest set of bundle paths.
#include "tellan/tiles3d/path_set.hpp"

#include <cstring>

#include "tellan/base/digest.hpp"

namespace tellan::tiles3d {

// Keeps a set of paths as the first 16 bytes of each SHA-256 digest, in a table with linear
// probing. The path text is not stored, so paths with equal keys count as one. The default key
// marks a free slot, so a path with that very key is recorded in zero_ instead.
PathSet::Key PathSet::key_of(std::string_view path) {
    const auto digest = sha256_bytes(path);
    Key key;
    std::memcpy(&key.high, digest.data(), 8);
    std::memcpy(&key.low, digest.data() + 8, 8);
    return key;
}

// Needs a non-empty table with a free slot, or the probe would not end. The mask works because
// sizes are powers of two.
std::size_t PathSet::slot_of(const Key& key) const {
    const std::size_t mask = slots_.size() - 1;
    for (std::size_t at = key.high & mask;; at = (at + 1) & mask)
        if (slots_[at] == key || slots_[at] == Key{}) return at;
}

bool PathSet::insert_key(const Key& key) {
    if (key == Key{}) {
        if (zero_) return false;
        zero_ = true;
        ++size_;
        return true;
    }
    // At most 70% full, so that a probe ends soon.
    if ((size_ + 1) * 10 > slots_.size() * 7) {
        // The first insert allocates 64 slots; the 45th key doubles them, as 450 exceeds 448. Keys
        // are placed again because the mask changes.
        std::vector<Key> old(slots_.size() ? slots_.size() * 2 : 64);
        old.swap(slots_);
        for (const Key& k : old)
            if (k != Key{}) slots_[slot_of(k)] = k;
    }
    Key& slot = slots_[slot_of(key)];
    if (slot == key) return false;
    slot = key;
    ++size_;
    return true;
}

bool PathSet::insert(std::string_view path) { return insert_key(key_of(path)); }

bool PathSet::contains(std::string_view path) const {
    const Key key = key_of(path);
    if (key == Key{}) return zero_;
    return !slots_.empty() && slots_[slot_of(key)] == key;
}

}  // namespace tellan::tiles3d
