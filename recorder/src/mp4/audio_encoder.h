// The audio track's encoder on a thread of its own. The AAC encoder costs several times what
// the rest of a recording does (video is only copied), and the thread that pumps the frames
// is, in a download, the one that receives them: with the encoder beside it, receiving and
// encoding overlap instead of taking turns block by block.
//
// While both sides of the blocks are the same (one source alone), a block is encoded as one
// channel and its frame rewritten as a pair (see aac_pair.h); from the first block whose sides
// differ on, the pair encoder takes over for the rest of the file, started on the blocks
// before it so that its frames continue the single channel's: a fresh encoder's first frames
// do not overlap-add cleanly with another's (a tone falls to 17 dB of SNR at the join when
// the encoder is started on two or three blocks; from four on, the join cannot be told apart).
//
// Blocks go in and their packets come out in order. The caller writes the packets of a block
// only once `depth` later blocks were handed in (waiting for the encoder then, which bounds
// the queue and holds the caller back when the encoder is the slower), and the rest at the
// end: so the file's layout depends on the frames alone, never on the threads' timing. An
// encoder that ran out of blocks is woken again for a batch of a quarter of `depth`, not for
// each block.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

struct AVCodecContext;
struct AVFrame;
struct AVPacket;

namespace dremon {

class AudioEncoderThread {
 public:
  // Writes one packet (times in the encoder's time base) into the file: 0 or a failure code.
  using PacketWriter = std::function<int(AVPacket*)>;

  // Starts the thread on open encoders of planar float blocks of their frame size, `pair` of
  // two channels and `single` (or none) of one, the same frame size and time base, which from
  // now on only that thread uses until this object is gone. Null when the frames or the
  // thread cannot be made.
  static std::unique_ptr<AudioEncoderThread> start(AVCodecContext* pair, AVCodecContext* single, int depth);
  // Stops the thread; blocks not yet written are dropped.
  ~AudioEncoderThread();
  AudioEncoderThread(const AudioEncoderThread&) = delete;
  AudioEncoderThread& operator=(const AudioEncoderThread&) = delete;

  // The two planes of the next block, for the caller to fill; null when they cannot be made
  // writable.
  float* plane(int channel);
  // Hands the filled block over at its track position, then writes the packets of every block
  // more than `depth` behind: 0, -112 when one could not be encoded, or the writer's code.
  int submit(std::int64_t position, const PacketWriter& write);
  // Drains the encoder and writes every packet still due, in order: 0 or the first failure.
  int finish(const PacketWriter& write);

 private:
  struct Slot {
    AVFrame* frame = nullptr;
    bool end = false;   // the end of the track: the encoder is drained
    bool same = false;  // both planes hold the same samples
    std::vector<AVPacket*> packets;
    int count = 0;   // packets of this block
    int result = 0;  // 0 or -112
  };

  AudioEncoderThread(AVCodecContext* pair, AVCodecContext* single, int depth);
  void run();
  void encode(Slot& s);
  int encode_single(Slot& s);
  int start_pair(Slot& s);
  int send_pair(Slot& s, AVFrame* frame);
  AVPacket* next_packet(Slot& s);
  void hand_over();
  int collect(const PacketWriter& write);

  AVCodecContext* pair_;
  AVCodecContext* single_;
  const std::uint64_t depth_;
  const std::uint64_t batch_;    // blocks that wake a sleeping encoder
  std::vector<Slot> slots_;      // depth + 1, a ring indexed by block number
  std::uint64_t collected_ = 0;  // caller only: blocks whose packets were written
  bool finished_ = false;        // caller only: the end of the track was handed over

  // Guards the two counters, the two flags and awaited_. A slot belongs to the encoder thread from its
  // hand-over (submitted_ passes it) until it is encoded (encoded_ passes it), to the caller
  // otherwise; the counters' changes under the lock hand its contents over. The encoder sleeps
  // (asleep_) only with nothing to encode, and whoever clears asleep_ wakes it: the caller
  // once a batch is waiting, at the end, or when it must wait for a block itself. The caller
  // waits (awaited_ not 0) until encoded_ reaches awaited_, and is woken only then.
  std::mutex mutex_;
  std::condition_variable work_;  // the encoder thread waits for a block
  std::condition_variable done_;  // the caller waits for a block to be encoded
  std::uint64_t submitted_ = 0;
  std::uint64_t encoded_ = 0;
  bool stop_ = false;
  bool asleep_ = false;
  std::uint64_t awaited_ = 0;
  std::thread thread_;

  // Encoder thread only.
  bool paired_;  // the pair encoder has taken over
  AVFrame* single_frame_ = nullptr;
  AVFrame* warm_frame_ = nullptr;  // a block again, for the pair encoder's start
  AVPacket* single_packet_ = nullptr;
  std::vector<std::uint8_t> rewritten_;
  static constexpr std::size_t kWarmBlocks = 8;
  std::vector<std::vector<float>> recent_;  // the last blocks given to the single encoder, a ring
  std::vector<std::int64_t> recent_pts_;
  std::uint64_t single_blocks_ = 0;
  bool single_wrote_ = false;  // the single encoder gave a packet, up to single_last_
  std::int64_t single_last_ = 0;
};

}  // namespace dremon
