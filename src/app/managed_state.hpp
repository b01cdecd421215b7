// The managed-state registry: one value per type, registered once per process and then
// shared by reference by every command, task and thread.
#pragma once

#include <memory>
#include <mutex>
#include <shared_mutex>
#include <stdexcept>
#include <string>
#include <typeindex>
#include <unordered_map>
#include <utility>

namespace tellan::app {

// Demangled name of a type, for the lookup failure of an unregistered type.
std::string type_name(const std::type_info& type);

class ManagedState {
public:
    // Registers `value` unless a value of this type is already there; gives whether it was.
    template <class T>
    bool manage(std::shared_ptr<T> value) {
        std::unique_lock lock(mutex_);
        return values_.emplace(std::type_index(typeid(T)), std::shared_ptr<void>(std::move(value))).second;
    }
    template <class T, class... Args>
    T& emplace(Args&&... args) {
        auto value = std::make_shared<T>(std::forward<Args>(args)...);
        T& ref = *value;
        if (!manage<T>(std::move(value))) return get<T>();
        return ref;
    }

    // Looking up a type that was never registered is a programming error: it throws, and a
    // command doing so is answered as a failed command.
    template <class T>
    T& get() const {
        if (T* value = try_get<T>()) return *value;
        throw std::logic_error("state not managed: " + type_name(typeid(T)) +
                               "; it must be registered before it is looked up");
    }
    template <class T>
    T* try_get() const {
        std::shared_lock lock(mutex_);
        auto it = values_.find(std::type_index(typeid(T)));
        return it == values_.end() ? nullptr : static_cast<T*>(it->second.get());
    }
    template <class T>
    std::shared_ptr<T> shared() const {
        std::shared_lock lock(mutex_);
        auto it = values_.find(std::type_index(typeid(T)));
        return it == values_.end() ? nullptr : std::static_pointer_cast<T>(it->second);
    }

private:
    mutable std::shared_mutex mutex_;
    std::unordered_map<std::type_index, std::shared_ptr<void>> values_;
};

}  // namespace tellan::app
