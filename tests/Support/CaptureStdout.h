#pragma once
// Captures what a piece of code writes to standard output (fd 1), whether it
// goes through stdio or straight to the descriptor.
#include <cstdio>
#include <functional>
#include <string>
#include <unistd.h>

namespace TestSupport {
inline std::string captureStdout(std::function<void()> const& body) {
    std::fflush(stdout);
    std::FILE* sink = std::tmpfile();
    if (sink == nullptr) return "<tmpfile failed>";
    int const saved = ::dup(1);
    ::dup2(::fileno(sink), 1);
    body();
    std::fflush(stdout);
    ::dup2(saved, 1);
    ::close(saved);
    std::string out;
    std::rewind(sink);
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, sink)) > 0) out.append(buf, n);
    std::fclose(sink);
    return out;
}
}  // namespace TestSupport
