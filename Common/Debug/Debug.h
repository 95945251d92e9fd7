#pragma once
#include <cstdarg>
#include <cstdint>

namespace LogType {
/// The kind of a diagnostic line. The type itself is never printed.
enum LogType {
    Error = 0,
    Info = 1,
    Welcome = 3,
    Connect = 4,
};
constexpr int MaxLogType = 6;
}  // namespace LogType

/// Prints one diagnostic: "id:%llx:[%u] " (node id in hex, synced time) and the
/// formatted text, in a single write to standard output. Callers end their text
/// with "\n". Prefix is bounded to 127 characters, text to 1023 (cut beyond).
void DebugPrint(char const* format, ...) __attribute__((format(printf, 1, 2)));

/// DebugPrint with the arguments as a va_list.
void DebugVPrint(char const* format, va_list args);

/// DebugPrint of a typed message; prints nothing for a type above 6.
void DebugLog(LogType::LogType type, char const* format, ...) __attribute__((format(printf, 2, 3)));

namespace Debug {
/// The node id printed in every prefix: the server's id, the client's player id
/// once welcomed, 0 in the coordinator. The network facade keeps it current.
void setNodeId(uint64_t id);
uint64_t getNodeId();

/// Make standard output line-buffered so every diagnostic line reaches a file or
/// pipe as soon as it is complete. Each program's main calls it first.
void makeOutputLineBuffered();
}  // namespace Debug
