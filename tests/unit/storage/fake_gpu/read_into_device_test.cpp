// Scenario: fake CUDA runtime with simulated device memory. An object file read into a device
// address goes through the caller-aware copy, never a plain host copy.

#include <gtest/gtest.h>

#include "cuda/fake_cuda.hpp"
#include "fixtures/test_support.hpp"
#include "kestrum/storage/storage.hpp"
#include "../storage_test_util.hpp"

namespace kestrum::storage {
namespace {

using kestrum::testing::FakeCuda;
using namespace kestrum::storage::test;

TEST(StorageFakeGpu, ReadIntoDeviceMemory) {
    TempDir dir(true);
    auto storage = storage_at(dir);
    for (std::size_t len : {std::size_t{8192}, std::size_t{4097}}) {
        auto path = layout::object_path(dir.path(), "k" + std::to_string(len), len, 1);
        auto bytes = pattern(len, 3);
        write_file(path, bytes);
        auto& fake = FakeCuda::get();
        auto dev = fake.device_alloc(len + 16, 0);
        EXPECT_EQ(run(read_into_device(&storage, path, dev, len + 16)), len);
        const unsigned char* held = fake.backing(dev);
        EXPECT_EQ(std::vector<std::uint8_t>(held, held + len), bytes);
        fake.device_free(dev);
    }
}

}  // namespace
}  // namespace kestrum::storage
