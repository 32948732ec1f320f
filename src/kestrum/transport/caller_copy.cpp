#include "kestrum/transport/caller_copy.hpp"

#include "kestrum/transport/cuda/cudart.hpp"
#include "kestrum/transport/cuda/device.hpp"

namespace kestrum::transport {

bool device_copies_possible() { return cuda::cudart_api() != nullptr && cuda::cuda_has_any_device(); }

}  // namespace kestrum::transport
