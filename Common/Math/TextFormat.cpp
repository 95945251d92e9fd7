/*
 * Formats printf-style text into a std::string by measuring it with a copied va_list first, then
 * writing into a buffer one byte longer for vsnprintf's terminator.
 */
#include "Common/Math/TextFormat.h"

#include <cstdarg>
#include <cstdio>

namespace MathText {
std::string format(char const* fmt, ...) {
    va_list args;
    va_start(args, fmt);
    va_list measure;
    va_copy(measure, args);
    int const needed = std::vsnprintf(nullptr, 0, fmt, measure);
    va_end(measure);
    std::string out;
    if (needed > 0) {
        out.resize(static_cast<size_t>(needed) + 1);
        std::vsnprintf(&out[0], out.size(), fmt, args);
        out.resize(static_cast<size_t>(needed));
    }
    va_end(args);
    return out;
}
}  // namespace MathText
