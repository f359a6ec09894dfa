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

}  // namespace vtr
