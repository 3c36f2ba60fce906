// Runs OpenCV's parallel loops on the calling thread for the whole test
// program: its thread pool is not built with the thread sanitizer, which
// would report the memory its pool threads hand each other as races. Include
// it in exactly one source file of a test program: it registers a global
// test environment.
#pragma once

#include <gtest/gtest.h>
#include <opencv2/core/utility.hpp>

namespace hosttest {

class OpenCvOnCallingThread : public ::testing::Environment {
public:
    void SetUp() override { cv::setNumThreads(0); }
};

inline const auto* const kOpenCvEnvironment = ::testing::AddGlobalTestEnvironment(new OpenCvOnCallingThread);

}  // namespace hosttest
