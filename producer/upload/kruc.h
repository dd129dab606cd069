#pragma once
// KRUC, the upload session client: asks the upload receiver for streams with AddReq texts,
// opens the reliable-UDP session (XRUSender) on the first AddRsp, keeps each granted
// stream alive, feeds it frames and reads the receiver's datagrams. One per producer,
// owned by its uploader; not thread-safe (the producer's instance lock is held).
//
// Lifecycle: no session -> request pending (first request sent up to 4 times, 3 s apart)
// -> session (streams added and removed, kept by every datagram from the receiver) -> no
// session after the receiver's KE2, 10 s of silence (KE2 sent), a new receiver (KE2 sent),
// deletion (KE2 sent) or the last stream removed. The second and third copies of a KS2 or
// KE2 leave from later steps (Timer), and all at once on deletion.
#include <cstdint>
#include <ctime>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "utilities/MiniStat.h"
#include "xru_sender.h"

namespace zrp::upload {

inline constexpr const char* kKRUCVersion = "v2.2017.12.18";
inline constexpr int kResTypes = 3;
inline constexpr int kResIdx = 64;
inline constexpr int kStreams = 3;
inline constexpr size_t kMaxToken = 127;
// Datagrams taken from the socket in one step: more than its receive buffer holds of the
// receiver's small answers, so that only a flood is left for the next step.
inline constexpr int kMaxDatagramsPerStep = 256;

// What the session client needs of its uploader.
class KRUCUser {
 public:
  virtual ~KRUCUser() = default;
  // 0 sent, non-zero not sent now; null data: no upload session exists any more.
  virtual int krucSendData(uint32_t ip, uint16_t port, int channel, const uint8_t* data, int len) = 0;
  // Bytes received (0 allowed) with their source, or negative when nothing is there.
  virtual int krucRecvData(uint8_t* buf, int size, uint32_t* ip, uint16_t* port) = 0;
  virtual void krucSetTransBitrate(int kbps) = 0;
  virtual void krucRequestKeyFrame(int type, int index, int stream) = 0;
};

class KRUC : public XRUOwner {
 public:
  // The tuning is the producer's, handed to each session's sender; it outlives the client.
  static std::unique_ptr<KRUC> Init(int channels, KRUCUser* user, const XRUTuning* tuning);
  ~KRUC() override;  // KRUC_Delete: a running session ends with KE2
  KRUC(const KRUC&) = delete;
  KRUC& operator=(const KRUC&) = delete;

  void setPUID(const std::string& puid) { puid_ = puid.substr(0, 63); }
  // Receiver address in network order. 0, -3 bad argument, -4 no memory.
  int AddStream(uint32_t ip, uint16_t port, const char* token, const char* typeText, int index, int stream);
  int Timer();
  // 0 sent or dropped, 1 sender busy, -3 bad argument, -4 no memory. A frame too large for
  // the sender ever to take is dropped, and its stream waits for its next key frame.
  int WriteRawFrame(int type, int index, uint16_t frameNo, int kind, const uint8_t* frame, int len);
  void DeleteStream(int type, int index);
  // Every stream and every pending request (transport switch).
  void DeleteAllStreams();
  bool IsStreamExist(int type, int index, int stream) const;
  void Report(int idxColumns) const;

  bool hasSession() const { return sender_ != nullptr; }
  uint32_t sessionId() const { return sessionId_; }
  const XRUSender* sender() const { return sender_.get(); }
  bool hasPendingRequest() const { return first_ || !requests_.empty(); }
  // KS2 or KE2 copies wait for a later step.
  bool hasRepeats() const { return !repeats_.empty(); }

  // XRUOwner
  int xruSendData(int channel, const uint8_t* data, int len) override;
  void xruSendAgain(const uint8_t* data, int len, int rounds, const char* what) override;
  void xruSetTransBitrate(int kbps) override;

 private:
  struct Entry {
    bool used = false;
    uint32_t sendtm = 0;
    bool waiti = false;
    int bytes = 0, kbs = 0, mbs = 0;
    time_t birth = 0;
  };
  struct Request {
    uint32_t ip = 0;
    uint16_t port = 0;
    std::string token;
    int resType = 0;
    int resIdx = 0;
    int stream = 0;
    std::string typeText;
    int sendCnt = 0;
    uint32_t lastSendTime = 0;
    std::string text;  // the AddReq, NUL sent with it
  };

  // Copies of a KS2 or KE2 still to go, to the receiver it ended a stream or session with.
  struct Repeat {
    uint32_t ip = 0;
    uint16_t port = 0;
    std::vector<uint8_t> data;
    int rounds = 0;
    uint32_t last = 0;  // tick of the last round
    const char* what = "";
  };

  KRUC(int channels, KRUCUser* user, const XRUTuning* tuning);
  unsigned id() const;
  // One round of every repeat whose gap has passed; every round left with `all` (the client
  // goes: nothing can wait).
  void sendRepeats(bool all);
  void sendRequest(Request& r);
  void timeoutRequests();
  void onDatagram(const uint8_t* d, int len, uint32_t ip, uint16_t port);
  void onTextIn(const char* text, uint32_t ip, uint16_t port);
  void onBinaryIn(uint8_t* d, int len);
  bool newSender(const Request& r, uint32_t session);
  void deleteSender();
  void grant(const Request& r);
  void dropRequestsFor(int type, int index, int stream);
  bool anyUsed() const;

  int channels_;
  KRUCUser* user_;
  const XRUTuning* tuning_;
  std::string puid_;
  std::unique_ptr<XRUSender> sender_;
  uint32_t sessionId_ = 0;
  uint32_t ip_ = 0;
  uint16_t port_ = 0;
  Entry map_[kResTypes][kResIdx][kStreams];
  std::unique_ptr<Request> first_;
  std::deque<std::unique_ptr<Request>> requests_;
  std::deque<Repeat> repeats_;
  std::vector<uint8_t> frameBuf_;
  uint32_t lastRecvOK_ = 0;
  bool changed_ = false;
  MiniTimer keepaliveTimer_{};
};

}  // namespace zrp::upload
