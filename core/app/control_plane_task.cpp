// The control-plane calls in their awaitable form: each runs on the blocking pool.
#include "core/app/control_plane_task.hpp"

#include "core/base/async/blocking.hpp"

namespace marn {
namespace {

template <class T, class F>
Task<Result<T>> on_pool(BlockingPool& pool, F call) {
  try {
    co_return co_await run_blocking(pool, std::move(call));
  } catch (const BlockingWorkDropped& dropped) {
    co_return Error(dropped.what());
  }
}

}  // namespace

Task<Result<PairStart>> start_pairing(BlockingPool& pool, ApiClient client, PairRequest request) {
  return on_pool<PairStart>(pool, [client = std::move(client), request = std::move(request)] {
    return start_pairing_request(client, request);
  });
}

Task<Result<PollOutcome>> poll_pairing(BlockingPool& pool, ApiClient client, std::string device_code) {
  return on_pool<PollOutcome>(pool, [client = std::move(client), code = std::move(device_code)] {
    return poll_pairing_request(client, code);
  });
}

Task<Result<void>> unlink_device(BlockingPool& pool, ApiClient client, std::string credential) {
  return on_pool<void>(pool, [client = std::move(client), credential = std::move(credential)] {
    return unlink_device_request(client, credential);
  });
}

}  // namespace marn
