// Placeholder bodies so that callers can link while the endpoint is being written.
#include "platform/p2p/endpoint.h"

namespace zerny::p2p {

class ConnectionImpl {};
class StreamImpl {};
class EndpointImpl {};

namespace {
Error not_ready() { return Error("the QUIC endpoint is not available yet"); }
}  // namespace

SendStream::SendStream(std::shared_ptr<StreamImpl> impl) : impl_(std::move(impl)) {}
SendStream& SendStream::operator=(SendStream&& o) noexcept { impl_ = std::move(o.impl_); return *this; }
SendStream::~SendStream() = default;
std::uint64_t SendStream::id() const { return 0; }
asio::awaitable<Result<std::size_t>> SendStream::write_some(std::span<const std::uint8_t>) { co_return not_ready(); }
asio::awaitable<Status> SendStream::write_all(std::span<const std::uint8_t>) { co_return not_ready(); }
Status SendStream::finish() { return not_ready(); }
void SendStream::reset(std::uint64_t) {}
asio::awaitable<Result<std::uint64_t>> SendStream::stopped() { co_return not_ready(); }

RecvStream::RecvStream(std::shared_ptr<StreamImpl> impl) : impl_(std::move(impl)) {}
RecvStream& RecvStream::operator=(RecvStream&& o) noexcept { impl_ = std::move(o.impl_); return *this; }
RecvStream::~RecvStream() = default;
std::uint64_t RecvStream::id() const { return 0; }
asio::awaitable<Result<std::size_t>> RecvStream::read_some(std::span<std::uint8_t>) { co_return not_ready(); }
asio::awaitable<Status> RecvStream::read_exact(std::span<std::uint8_t>) { co_return not_ready(); }
void RecvStream::stop(std::uint64_t) {}

Connection::Connection(std::shared_ptr<ConnectionImpl> impl) : impl_(std::move(impl)) {}
std::uint64_t Connection::stable_id() const { return 0; }
NodeId Connection::remote_node_id() const { return {}; }
std::string Connection::alpn() const { return {}; }
asio::awaitable<Result<StreamPair>> Connection::open_bi() { co_return not_ready(); }
asio::awaitable<Result<StreamPair>> Connection::accept_bi() { co_return not_ready(); }
PathSnapshot Connection::paths() const { return {}; }
std::uint64_t Connection::path_generation() const { return 0; }
asio::awaitable<CloseInfo> Connection::closed() const { co_return CloseInfo{}; }
std::optional<CloseInfo> Connection::close_info() const { return std::nullopt; }
void Connection::close(std::uint64_t, std::string_view) {}

asio::awaitable<Result<std::shared_ptr<Endpoint>>> Endpoint::bind(asio::any_io_executor, EndpointOptions) {
    co_return not_ready();
}
Endpoint::Endpoint(std::shared_ptr<EndpointImpl> impl) : impl_(std::move(impl)) {}
Endpoint::~Endpoint() = default;
NodeId Endpoint::node_id() const { return {}; }
std::vector<asio::ip::udp::endpoint> Endpoint::local_addresses() const { return {}; }
asio::awaitable<Result<Connection>> Endpoint::connect(DialTarget, std::string) { co_return not_ready(); }
asio::awaitable<Result<Connection>> Endpoint::accept() { co_return not_ready(); }
void Endpoint::close() {}

}  // namespace zerny::p2p
