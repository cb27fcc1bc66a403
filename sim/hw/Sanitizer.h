// PSD_ASAN is defined when this build runs under AddressSanitizer (GCC and
// Clang tell it differently), and the sanitizer's interface is then included.
#pragma once

#if defined(__SANITIZE_ADDRESS__)
#define PSD_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define PSD_ASAN 1
#endif
#endif
#ifdef PSD_ASAN
#include <sanitizer/asan_interface.h>
#endif
