// Stepping through a TCP stream of packets, each a fixed-size header that tells the length
// of the payload behind it. The bytes are read ahead (ReadAhead): one receive call brings
// as many packets as the socket holds, and each is handed to its parser as a view of the
// read-ahead buffer, so a stream of small packets costs one system call per buffer and no
// copy before the parser's own. The parser keeps its packet kinds and wire format: it
// reads each header, answers its payload's length, and takes each whole payload.
//
// Not thread-safe: the owner's lock guards it like the socket it reads.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "yst/read_ahead.h"

namespace yst {

class PacketStepper {
 public:
  explicit PacketStepper(std::size_t header_size, std::size_t capacity = ReadAhead::kDefaultCapacity,
                         std::size_t read_size = 0)
      : header_size_(header_size), ahead_(capacity, read_size) {}

  // Bytes that come before the first packet (an answer to a request) are taken here.
  ReadAhead& ahead() { return ahead_; }
  // Whether the next header, or the payload of the header taken, lies whole in the buffer:
  // work for the next step without a read.
  bool packet_ready() const { return ahead_.size() >= (in_payload_ ? length_ : header_size_); }
  // Forgets the buffered bytes and the packet in progress (the socket was replaced).
  void reset() {
    ahead_.reset();
    in_payload_ = false;
    length_ = 0;
  }

  enum class Stop {
    Drained,  // the socket has nothing more now
    Parser,   // the parser stopped (code: its answer)
    TooLong,  // a header announced a payload longer than the buffer
    Closed,   // the peer closed (code: the read's result)
    Failed,   // the read failed, or no memory (code: the read's result)
  };
  struct Result {
    Stop stop = Stop::Drained;
    int code = 0;
    bool moved = false;  // bytes were read, or a header was taken
  };

  // Steps through the packets: each header, once whole, goes to `header(bytes)`, which
  // answers the payload's length or a negative code that stops the step there; each
  // payload, once whole, goes to `packet(bytes)` (an empty one too), which answers 0 to go
  // on or a code that stops the step after the packet. When the buffer lacks the rest of a
  // packet, `fill(ahead())` reads once (ReadAhead::fill's results); a read that still
  // leaves it short ends the step, the rest being awaited from the socket.
  template <class Fill, class Header, class Packet>
  Result step(Fill&& fill, Header&& header, Packet&& packet) {
    return step(fill, header, packet, [](std::span<const std::uint8_t>, int&) -> std::size_t { return 0; });
  }
  // The same, offering the parser the buffered bytes at each packet boundary first:
  // `run(bytes, code)` takes as many whole packets off the front as it handles itself in one
  // sweep and answers how many bytes that was; a code other than 0 stops the step there, as
  // `packet`'s answer does. Whatever it leaves goes through `header` and `packet`.
  template <class Fill, class Header, class Packet, class Run>
  Result step(Fill&& fill, Header&& header, Packet&& packet, Run&& run) {
    Result res;
    for (;;) {
      if (!in_payload_ && ahead_.size() >= header_size_) {
        int code = 0;
        const std::size_t taken = run(std::span<const std::uint8_t>(ahead_.data(), ahead_.size()), code);
        if (taken > 0) {
          res.moved = true;
          ahead_.consume(taken);
        }
        if (code != 0) {
          res.stop = Stop::Parser;
          res.code = code;
          return res;
        }
      }
      const std::size_t need = in_payload_ ? length_ : header_size_;
      if (ahead_.size() < need) {
        const int r = fill(ahead_);
        if (r > 0) res.moved = true;
        if (r < 0) {
          res.stop = r == ReadAhead::kPeerClosed ? Stop::Closed : Stop::Failed;
          res.code = r;
          return res;
        }
        if (ahead_.size() < need) return res;
        continue;  // the sweep first, over what came
      }
      if (!in_payload_) {
        res.moved = true;
        const long n = header(std::span<const std::uint8_t>(ahead_.data(), header_size_));
        ahead_.consume(header_size_);
        if (n < 0) {
          res.stop = Stop::Parser;
          res.code = static_cast<int>(n);
          return res;
        }
        if (static_cast<std::size_t>(n) > ahead_.capacity()) {
          res.stop = Stop::TooLong;
          return res;
        }
        length_ = static_cast<std::size_t>(n);
        in_payload_ = true;
        if (ahead_.size() < length_) continue;
      }
      in_payload_ = false;
      const int c = packet(std::span<const std::uint8_t>(ahead_.data(), length_));
      ahead_.consume(length_);
      if (c != 0) {
        res.stop = Stop::Parser;
        res.code = c;
        return res;
      }
    }
  }

 private:
  std::size_t header_size_;
  ReadAhead ahead_;
  bool in_payload_ = false;  // the header was taken; its payload is awaited
  std::size_t length_ = 0;   // of that payload
};

}  // namespace yst
