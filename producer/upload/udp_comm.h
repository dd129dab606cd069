#pragma once
// UDPComm: the uploader's datagram transport, one local non-blocking UDP socket through which
// AddReq texts and reliable-UDP packets go to the upload receiver and its answers come
// back, with their source. One per producer, owned by its uploader; not thread-safe.
#include <cstdint>

namespace zrp::upload {

class UDPComm {
 public:
  UDPComm() = default;
  ~UDPComm() { Close(); }
  UDPComm(const UDPComm&) = delete;
  UDPComm& operator=(const UDPComm&) = delete;

  // wirelessChannels: the wireless-link channel count (0 or 1 here). 0 or -1.
  int Open(int wirelessChannels);
  void Close();
  // 0 sent, 1 not sent now, -1 error.
  int Send(uint32_t ip, uint16_t port, int channel, const uint8_t* data, int len);
  // Bytes received (0 allowed) with the sender's address, or -1 when nothing is there.
  int Recv(uint8_t* buf, int size, uint32_t* ip, uint16_t* port);
  void Report() const;

  int socket() const { return sock_; }
  uint16_t localPort() const;
  uint32_t sentBytes() const { return sentBytes_; }

 private:
  int sock_ = -1;
  int wmChannels_ = 0;
  uint32_t lastSendOk_ = 0;  // calendar seconds
  uint32_t lastRecvOk_ = 0;
  uint32_t sentBytes_ = 0;
  uint32_t recvBytes_ = 0;
  uint32_t destIP_ = 0;
  uint16_t destPort_ = 0;
};

}  // namespace zrp::upload
