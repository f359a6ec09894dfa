// The text of an operating-system failure as every message of the system shows
// it: the system's own description, then " (os error N)".
#pragma once

#include <string>

namespace vtr {

// "<description> (os error N)" for the error number.
std::string os_error_text(int errnum);

// The same for the calling thread's current errno.
std::string last_os_error();

}  // namespace vtr
