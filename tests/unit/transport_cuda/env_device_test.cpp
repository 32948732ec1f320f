// Scenario: KESTRUM_CUDA_DEVICE set to one value per process, without a CUDA runtime. The
// expected outcome comes from KESTRUM_TEST_EXPECT_DEVICE ("none" or a number) and
// KESTRUM_TEST_EXPECT_WARNING ("negative", "parse" or "none").

#include <gtest/gtest.h>

#include "cuda_test_util.hpp"
#include "kestrum/log/log.hpp"
#include "kestrum/transport/cuda/device.hpp"

namespace kestrum::transport::cuda {
namespace {

std::optional<std::int32_t> expected_device() {
    const std::string text = testing::env_or_empty("KESTRUM_TEST_EXPECT_DEVICE");
    if (text == "none") return std::nullopt;
    return std::stoi(text);
}

TEST(CudaEnvDevice, SettingIsReadOnceWithItsWarning) {
    log::Capture capture;
    const auto expected = expected_device();
    EXPECT_EQ(env_cuda_device(), expected);
    EXPECT_EQ(env_cuda_device(), expected);
    EXPECT_EQ(kestrum_cuda_device(), expected);

    const std::string kind = testing::env_or_empty("KESTRUM_TEST_EXPECT_WARNING");
    const std::string warning = kind == "negative" ? "KESTRUM_CUDA_DEVICE must be non-negative; ignoring"
                                : kind == "parse"  ? "failed to parse KESTRUM_CUDA_DEVICE; ignoring"
                                                   : "";
    const auto warnings = capture.with_message(warning);
    if (warning.empty()) {
        for (const auto& e : capture.events()) EXPECT_NE(e.level, log::Level::warn) << e.message;
    } else {
        ASSERT_EQ(warnings.size(), 1u);
        EXPECT_EQ(warnings[0].level, log::Level::warn);
        if (kind == "negative") {
            ASSERT_NE(warnings[0].field("device_id"), nullptr);
            EXPECT_EQ(*warnings[0].field("device_id"), testing::env_or_empty("KESTRUM_CUDA_DEVICE"));
        } else {
            ASSERT_NE(warnings[0].field("value"), nullptr);
            EXPECT_EQ(*warnings[0].field("value"), testing::env_or_empty("KESTRUM_CUDA_DEVICE"));
            EXPECT_NE(warnings[0].field("err"), nullptr);
        }
    }
}

TEST(CudaEnvDevice, CaptureKeepsTheSettingWithoutRecordingIt) {
    // No runtime here: capture answers the setting (or none) and records nothing.
    EXPECT_EQ(capture_kestrum_cuda_device(), expected_device());
    // A recorded device wins over the setting.
    set_kestrum_cuda_device(5);
    EXPECT_EQ(kestrum_cuda_device(), 5);
    EXPECT_EQ(capture_kestrum_cuda_device(), 5);
}

}  // namespace
}  // namespace kestrum::transport::cuda
