/*
 * Formats diagnostics with a node-id and synced-time prefix and writes them to standard output;
 * the node id is a relaxed atomic, so any thread may print or set it.
 */
#include "Common/Debug/Debug.h"

#include "Common/Engine/Timer.h"

#include <atomic>
#include <cstdarg>
#include <cstdio>

namespace {
std::atomic<uint64_t> nodeId{0};

constexpr size_t PrefixBufferSize = 128;
constexpr size_t TextBufferSize = 1024;

void vprint(char const* format, va_list args) {
    char prefix[PrefixBufferSize];
    std::snprintf(prefix, sizeof prefix, "id:%llx:[%u] ",
                  static_cast<unsigned long long>(nodeId.load(std::memory_order_relaxed)),
                  Timer::getCurSyncedTime());
    char text[TextBufferSize];
    // Longer text is cut at 1023 characters; prefix and text then go out in one printf call rather
    // than two.
    std::vsnprintf(text, sizeof text, format, args);
    std::printf("%s%s", prefix, text);
}
}  // namespace

void DebugPrint(char const* format, ...) {
    va_list args;
    va_start(args, format);
    vprint(format, args);
    va_end(args);
}

// The caller still owns args and must va_end it; the list is consumed here and cannot be reused.
void DebugVPrint(char const* format, va_list args) { vprint(format, args); }

void DebugLog(LogType::LogType type, char const* format, ...) {
    if (static_cast<int>(type) > LogType::MaxLogType) return;
    va_list args;
    va_start(args, format);
    vprint(format, args);
    va_end(args);
}

namespace Debug {
void setNodeId(uint64_t id) { nodeId.store(id, std::memory_order_relaxed); }
uint64_t getNodeId() { return nodeId.load(std::memory_order_relaxed); }
void makeOutputLineBuffered() { std::setvbuf(stdout, nullptr, _IOLBF, 0); }
}  // namespace Debug
