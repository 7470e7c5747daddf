// What the files of one connection share: the datagram sizes, the small members the data path
// calls from several of them, the ngtcp2 callbacks (each file defines the ones of its own
// concern) and the text of a peer's close.
#pragma once

#include "platform/p2p/core.h"

namespace zerny::p2p::detail {

constexpr std::size_t kMaxBatch = 64;       // packets per GSO send
constexpr std::size_t kMaxPacket = 1500;    // largest datagram we build for a path we probe

// ngtcp2 announces new credit (MAX_STREAM_DATA, MAX_DATA) only once the credit not yet announced
// exceeds half of the window the stream or connection started with. Started with the whole
// window, a peer that sends a stream's bytes would wait for credit every round trip and move
// about half a window per round trip. So the transport parameters carry a small share of each
// window and the rest is granted at once (with a stream's first packet, with the connection's
// first packets after the handshake): the peer may still have a whole window unread, while the
// credit goes back as the bytes are read, in steps of half that share.
constexpr std::uint64_t kStartWindowShare = 8;
inline std::uint64_t start_window(std::uint64_t window) {
    return std::max(std::min<std::uint64_t>(window, 4096), window / kStartWindowShare);
}

inline ConnCore* core_of(void* user_data) { return static_cast<ConnCore*>(user_data); }

// The data path calls these from several of the connection's files for every packet, read and
// write: inline.
inline StreamState* ConnCore::find_stream(std::int64_t id) {
    auto it = streams_.find(id);
    return it == streams_.end() ? nullptr : it->second.get();
}

inline void ConnCore::queue_send(StreamState& s) {
    if (s.in_sendq) return;
    s.in_sendq = true;
    sendq_.push_back(s.id);
    schedule_flush();
}

inline void ConnCore::schedule_flush() {
    if (flush_scheduled_) return;
    flush_scheduled_ = true;
    asio::post(endpoint_->strand, [weak = weak_from_this()] {
        if (auto self = weak.lock()) {
            self->flush_scheduled_ = false;
            // A deadline that has passed is served first, as the timer would.
            bool live = self->phase_ == Phase::handshaking || self->phase_ == Phase::established;
            if (live && now_ns() >= ngtcp2_conn_get_expiry(self->conn_)) self->on_timer();
            else self->flush();
        }
    });
}

// What the peer's CONNECTION_CLOSE says, as a display text.
CloseInfo peer_close_info(const ngtcp2_connection_close_error& e);

// ngtcp2's callbacks, forwarding to the connection.
struct Callbacks {
    // Connection IDs and the handshake (connection.cpp).
    static int get_new_connection_id(ngtcp2_conn*, ngtcp2_cid* cid, std::uint8_t* token, std::size_t cidlen,
                                     void* user_data);
    static int remove_connection_id(ngtcp2_conn*, const ngtcp2_cid* cid, void* user_data);
    static int handshake_completed(ngtcp2_conn*, void* user_data);
    static int handshake_confirmed(ngtcp2_conn*, void* user_data);

    // Streams opened, closed and reset, and room for more (connection_streams.cpp).
    static int stream_open(ngtcp2_conn* conn, std::int64_t stream_id, void* user_data);
    static int stream_close(ngtcp2_conn* conn, std::uint32_t flags, std::int64_t stream_id,
                            std::uint64_t app_error_code, void* user_data, void*);
    static int stream_reset(ngtcp2_conn* conn, std::int64_t stream_id, std::uint64_t, std::uint64_t app_error_code,
                            void* user_data, void* stream_user_data);
    static int extend_max_local_streams_bidi(ngtcp2_conn*, std::uint64_t, void* user_data);

    // A stream's bytes: received, acknowledged, and the peer's credit for more (connection_buffers.cpp).
    static int recv_stream_data(ngtcp2_conn* conn, std::uint32_t flags, std::int64_t stream_id, std::uint64_t,
                                const std::uint8_t* data, std::size_t datalen, void* user_data,
                                void* stream_user_data);
    static int acked_stream_data_offset(ngtcp2_conn*, std::int64_t stream_id, std::uint64_t offset,
                                        std::uint64_t datalen, void* user_data, void* stream_user_data);
    static int extend_max_stream_data(ngtcp2_conn*, std::int64_t stream_id, std::uint64_t, void* user_data,
                                      void* stream_user_data);

    // The table of all of them, and the settings a connection starts with (connection.cpp).
    static ngtcp2_callbacks table(bool server);
    static void settings_and_params(const ConnCore& c, ngtcp2_settings& settings, ngtcp2_transport_params& params);
};

}  // namespace zerny::p2p::detail
