// The cache maintenance busy mark and its gate.
#include "tellan/core/cache_maintenance/cache_busy.hpp"

namespace tellan::core {

std::atomic<bool>& cache_maintenance_busy() {
    static std::atomic<bool> busy{false};
    return busy;
}

Result<void> ensure_idle() {
    if (cache_maintenance_busy().load(std::memory_order_acquire))
        return fail("CACHE_BUSY", "下载缓存正在维护，请完成或取消后再开始下载");
    return {};
}

}  // namespace tellan::core
