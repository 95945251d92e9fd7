#include "Common/Debug/ResourceMonitor.h"

#include <sys/resource.h>

ResourceMonitor* ResourceMonitor::getInstance() {
    static ResourceMonitor* instance = new ResourceMonitor();  // never destroyed: used until exit
    return instance;
}

int64_t ResourceMonitor::GetMemoryUsage() {
    rusage usage{};
    if (getrusage(RUSAGE_SELF, &usage) != 0) return memoryUsage;
    int64_t m = static_cast<int64_t>(usage.ru_idrss) + static_cast<int64_t>(usage.ru_isrss);
    // The experiments' memory column is scaled by the load figure.
    if (cpuUsage != 0) m /= cpuUsage;
    memoryUsage = m;
    return m;
}
