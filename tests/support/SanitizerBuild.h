// Defines KVELTA_SANITIZER_BUILD when this translation unit is compiled with
// the address sanitizer (g++ sets __SANITIZE_ADDRESS__, clang answers
// __has_feature). Whole-clip runs check it and skip there: the sanitizer
// build runs the core an order of magnitude slower.
#pragma once

#if defined(__SANITIZE_ADDRESS__)
#define KVELTA_SANITIZER_BUILD 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define KVELTA_SANITIZER_BUILD 1
#endif
#endif
