#pragma once
#include <string>

namespace MathText {
/// printf into a std::string sized to fit. "%f" of a float near FLT_MAX runs to
/// about 47 characters per component, past any small fixed buffer, so the text
/// is measured first instead of being cut mid-number.
std::string format(char const* fmt, ...) __attribute__((format(printf, 1, 2)));
}  // namespace MathText
