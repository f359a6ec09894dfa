// The text of an operating-system failure as every message of the system shows
// it: the system's own description, then " (os error N)".
#pragma once

#include <string>
#include <string_view>

namespace vtr {

// "<description> (os error N)" for the error number.
std::string os_error_text(int errnum);

// The same for the calling thread's current errno.
std::string last_os_error();

// "{where}: {message}" when the message is a bare operating-system text (it
// ends in "(os error N)" and says nothing of where); any other message, which
// names its own step, unchanged. `where` says the step and the file or folder.
std::string located(std::string_view where, std::string message);

}  // namespace vtr
