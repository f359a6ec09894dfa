// VTR_SANITIZED is defined in a build with AddressSanitizer (gcc or clang),
// where every step runs several times slower: tests with time limits give
// such builds more time.
#pragma once

#if defined(__SANITIZE_ADDRESS__)
#define VTR_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define VTR_SANITIZED 1
#endif
#endif
