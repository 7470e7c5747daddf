#include "platform/p2p/relay/relay_client.h"

namespace zerny::p2p {

asio::awaitable<Result<std::shared_ptr<RelayClient>>> RelayClient::connect(asio::any_io_executor,
                                                                            RelayUrl, SecretKey) {
    co_return Error("relay support is not built yet");
}

}  // namespace zerny::p2p
