#include "project/os_error.hpp"

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

namespace vtr {

std::string os_error_text(int errnum) {
    char buffer[256];
    // GNU strerror_r returns the text, which may or may not live in the buffer.
    const char* text = strerror_r(errnum, buffer, sizeof buffer);
    return fmt::format("{} (os error {})", text, errnum);
}

std::string last_os_error() { return os_error_text(errno); }

std::string located(std::string_view where, std::string message) {
    const bool bare = message.ends_with(')') && message.find(" (os error ") != std::string::npos &&
                      message.find(": ") == std::string::npos;
    if (!bare) return message;
    return fmt::format("{}: {}", where, message);
}

}  // namespace vtr
