// Checks several values against zero one by one, so that two wrong values
// can never cancel out as they do in a sum (+1 and -1): EXPECT_EACH_ZERO(r.a,
// r.b, r.c) names a failing value by its place in the list. Each value is
// compared with the zero of its own type.
#pragma once

#include <gtest/gtest.h>

#include <type_traits>

namespace kvtest {

template <typename... T>
void expectEachZero(const char* names, const T&... values) {
    int place = 0;
    const auto check = [&](const auto& v) {
        ++place;
        EXPECT_EQ(v, std::decay_t<decltype(v)>{}) << "value " << place << " of (" << names << ")";
    };
    (check(values), ...);
}

}  // namespace kvtest

#define EXPECT_EACH_ZERO(...) ::kvtest::expectEachZero(#__VA_ARGS__, __VA_ARGS__)
