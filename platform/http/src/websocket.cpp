// WebSocket on a kit connection: the handshake answer, frame parsing (RFC 6455, server
// side) and framed sends.
#include "manager_impl.h"
#include "text_helpers.h"

namespace httpkit {

namespace {

constexpr std::uint8_t kOpContinuation = 0x0;
constexpr std::uint8_t kOpText = 0x1;
constexpr std::uint8_t kOpBinary = 0x2;
constexpr std::uint8_t kOpClose = 0x8;
constexpr std::uint8_t kOpPing = 0x9;
constexpr std::uint8_t kOpPong = 0xA;

constexpr std::uint16_t kCloseProtocolError = 1002;
constexpr std::uint16_t kCloseTooBig = 1009;

std::uint16_t get_u16_be(const unsigned char* p) {
  return static_cast<std::uint16_t>((p[0] << 8) | p[1]);
}

std::uint64_t get_u64_be(const unsigned char* p) {
  std::uint64_t v = 0;
  for (int i = 0; i < 8; ++i) v = (v << 8) | p[i];
  return v;
}

void put_u16_be(std::string& out, std::uint16_t v) {
  out.push_back(static_cast<char>(v >> 8));
  out.push_back(static_cast<char>(v & 0xFF));
}

void put_u64_be(std::string& out, std::uint64_t v) {
  for (int shift = 56; shift >= 0; shift -= 8) out.push_back(static_cast<char>((v >> shift) & 0xFF));
}

// Head of an unmasked server frame carrying `len` payload bytes, FIN set.
std::string frame_head(std::uint8_t opcode, std::size_t len) {
  std::string head;
  head.push_back(static_cast<char>(0x80 | opcode));  // FIN, no RSV bits, opcode
  if (len < 126) {
    head.push_back(static_cast<char>(len));  // 7-bit length, mask bit clear
  } else if (len <= 0xFFFF) {
    head.push_back(static_cast<char>(126));
    put_u16_be(head, static_cast<std::uint16_t>(len));  // 16-bit extended length
  } else {
    head.push_back(static_cast<char>(127));
    put_u64_be(head, len);  // 64-bit extended length
  }
  return head;
}

// The first token of a comma-separated header value, without surrounding blanks.
std::string_view first_token(std::string_view v) {
  v = v.substr(0, v.find(','));
  while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
  while (!v.empty() && (v.back() == ' ' || v.back() == '\t')) v.remove_suffix(1);
  return v;
}

}  // namespace

void Manager::Impl::ws_queue_frame(const ConnPtr& conn, std::uint8_t opcode,
                                   std::string_view payload) {
  OutChunk chunk;
  chunk.owned = frame_head(opcode, payload.size());
  chunk.owned.append(payload);
  enqueue(conn, std::move(chunk));
}

void Manager::Impl::ws_fail(const ConnPtr& conn, std::uint16_t code) {
  if (!conn->ws_close_sent) {
    conn->ws_close_sent = true;
    std::string payload;
    put_u16_be(payload, code);
    ws_queue_frame(conn, kOpClose, payload);
  }
  close_gracefully(conn);
}

// Handles one whole frame from the buffer; returns false when more bytes are needed or
// the connection is closing.
bool Manager::Impl::process_ws(const ConnPtr& conn) {
  const auto* p = reinterpret_cast<const unsigned char*>(conn->rbuf.data());
  const std::size_t avail = conn->rbuf.size();
  if (avail < 2) return false;
  const bool fin = p[0] & 0x80;
  const bool rsv = p[0] & 0x70;
  const std::uint8_t opcode = p[0] & 0x0F;
  const bool masked = p[1] & 0x80;
  std::uint64_t len = p[1] & 0x7F;
  std::size_t head = 2;
  if (len == 126) {
    if (avail < 4) return false;
    len = get_u16_be(p + 2);
    head = 4;
  } else if (len == 127) {
    if (avail < 10) return false;
    len = get_u64_be(p + 2);
    head = 10;
  }
  // No extension is ever agreed, and clients must mask (RFC 6455 5.1).
  if (rsv || !masked) {
    ws_fail(conn, kCloseProtocolError);
    return false;
  }
  const bool control = opcode & 0x8;
  if (control) {
    if (!fin || len > 125 || (opcode != kOpClose && opcode != kOpPing && opcode != kOpPong)) {
      ws_fail(conn, kCloseProtocolError);
      return false;
    }
  } else {
    const bool continuation = opcode == kOpContinuation;
    if ((opcode != kOpText && opcode != kOpBinary && !continuation) ||
        continuation != conn->ws_in_msg) {
      ws_fail(conn, kCloseProtocolError);
      return false;
    }
    // Checked on the head, before any of the payload is held.
    if (len > limits.max_ws_message_bytes - conn->ws_msg.size()) {
      ws_fail(conn, kCloseTooBig);
      return false;
    }
  }
  const std::size_t total = head + 4 + static_cast<std::size_t>(len);
  if (avail < total) return false;

  const unsigned char* key = p + head;
  std::string payload(reinterpret_cast<const char*>(p + head + 4), static_cast<std::size_t>(len));
  for (std::size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<char>(payload[i] ^ key[i % 4]);
  conn->rbuf.erase(0, total);

  switch (opcode) {
    case kOpPing:
      if (!within_queue_limit(conn, payload.size() + 2)) return false;
      ws_queue_frame(conn, kOpPong, payload);
      return true;
    case kOpPong:
      return true;
    case kOpClose:
      if (payload.size() == 1) {
        ws_fail(conn, kCloseProtocolError);
        return false;
      }
      if (!conn->ws_close_sent) {
        conn->ws_close_sent = true;
        ws_queue_frame(conn, kOpClose, std::string_view(payload).substr(0, 2));
      }
      close_gracefully(conn);
      return false;
    default:
      break;
  }

  if (opcode != kOpContinuation) {
    conn->ws_in_msg = true;
    conn->ws_op = opcode == kOpText ? WsOpcode::Text : WsOpcode::Binary;
  }
  conn->ws_msg.append(payload);
  if (!fin) return true;
  conn->ws_in_msg = false;
  std::string msg;
  msg.swap(conn->ws_msg);
  WsMessage m{conn->ws_op, msg};
  EventData data;
  data.ws = &m;
  emit(conn, Event::WsMsg, data);
  return true;
}

bool Manager::ws_upgrade(ConnId c, const Request& req) {
  auto conn = impl_->find(c);
  if (!conn || conn->dead || conn->phase != Phase::Http || !conn->awaiting_reply) return false;
  auto upgrade = req.header("Upgrade");
  auto version = req.header("Sec-WebSocket-Version");
  auto key = req.header("Sec-WebSocket-Key");
  if (!upgrade || !detail::iequals(first_token(*upgrade), "websocket")) return false;
  if (!version || first_token(*version) != "13") return false;
  if (!key || first_token(*key).empty()) return false;

  OutChunk chunk;
  std::string& out = chunk.owned;
  out = "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n";
  out.append("Sec-WebSocket-Accept: ").append(detail::ws_accept_key(first_token(*key)));
  out.append("\r\n");
  if (auto proto = req.header("Sec-WebSocket-Protocol")) {
    auto first = first_token(*proto);
    if (!first.empty()) out.append("Sec-WebSocket-Protocol: ").append(first).append("\r\n");
  }
  out.append("\r\n");
  conn->phase = Phase::WebSocket;
  conn->awaiting_reply = false;
  impl_->enqueue(conn, std::move(chunk));
  return true;
}

void Manager::ws_send(ConnId c, WsOpcode op, std::string_view data) {
  auto conn = impl_->find(c);
  if (!conn || conn->dead || conn->phase != Phase::WebSocket || conn->ws_close_sent) return;
  if (!impl_->within_queue_limit(conn, data.size() + 10)) return;
  impl_->ws_queue_frame(conn, static_cast<std::uint8_t>(op), data);
}

void Manager::ws_send_borrowed(ConnId c, WsOpcode op, const void* data, std::size_t len,
                               WriteDone done) {
  auto conn = impl_->find(c);
  if (!conn || conn->dead || conn->phase != Phase::WebSocket || conn->ws_close_sent ||
      !impl_->within_queue_limit(conn, len + 10)) {
    if (done) impl_->deferred_dones.push_back(std::move(done));
    return;
  }
  OutChunk head;
  head.owned = frame_head(static_cast<std::uint8_t>(op), len);
  impl_->enqueue(conn, std::move(head));
  OutChunk body;
  body.borrowed = static_cast<const char*>(data);
  body.borrowed_len = len;
  body.done = std::move(done);
  impl_->enqueue(conn, std::move(body));
}

}  // namespace httpkit
