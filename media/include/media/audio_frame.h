// The media audio frame: MediaFrameHead (12 bytes), AudioFrameHead (16 bytes), then the
// body: fixed-size sub-frames (count > 0) or length-prefixed items (count 0). All fields
// little-endian. One writer and one bounds-checked reader per head.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "media/bytes.h"
#include "media/media_frame_head.h"

namespace media {

inline constexpr std::size_t kAudioFrameHeadSize = 16;
inline constexpr std::size_t kAudioSubFrameHeadSize = 4;
inline constexpr std::size_t kAudioItemHeadSize = 4;  // u16 item length, u16 0
inline constexpr std::size_t kVoiceFrameHeadSize = 4;
// Where the first sub-frame or item starts, counted from the frame's start.
inline constexpr std::size_t kAudioBodyOffset = kMediaFrameHeadSize + kAudioFrameHeadSize;
// No frame decodes to more than this many PCM bytes; larger ones are refused.
inline constexpr std::size_t kMaxDecodedBytes = 20500;
// Sub-frame size field that variable-form writers put (readers use the item lengths).
inline constexpr std::uint16_t kOpusSubFrameSizeField = 1500;
inline constexpr std::uint16_t kAacSubFrameSizeField = 1536;
inline constexpr std::uint16_t kVoiceFrameTag = 0x0100;

// The codec byte of AudioSubFrameHead. 10 and 11 are not assigned.
enum class AudioCodecType : std::uint8_t {
  ADPCM = 1,    // DVI4 (IMA) ADPCM in a voice frame, 60 ms
  PCM = 2,      // raw 16-bit PCM, decode only
  G711A = 3,    // G.711 A-law in a voice frame, 60 ms
  G711U = 4,    // G.711 mu-law in a voice frame, 60 ms
  AMR = 5,      // AMR-NB MR515, storage format, 3 x 20 ms
  AAC = 6,      // AAC-LC in ADTS framing, variable form, decode only
  ADPCM10 = 7,  // DVI4 ADPCM, 9 x 10 ms
  G711A10 = 8,  // G.711 A-law, 9 x 10 ms
  G711U10 = 9,  // G.711 mu-law, 9 x 10 ms
  OPUS = 12,    // Opus mono 16 kHz, variable form, one item
};

struct AudioFrameHead {
  std::uint16_t sub_frame_size = 0;  // one sub-frame with its 4-byte head (fixed form)
  std::uint8_t channels = 1;
  std::uint8_t bits_per_sample = 16;
  std::uint16_t rate_div100 = 80;             // sample rate / 100
  std::uint16_t sub_frame_count = 0;          // 0 selects the variable form
  std::uint16_t producer_id = 1;              // chooses the decoder plug-in in plug-in mode
  std::uint16_t pcm_bytes_per_sub_frame = 0;  // decoded size of one sub-frame
  std::uint8_t volume = 0;                    // largest absolute sample >> 5, at most 255
};

struct AudioSubFrameHead {
  std::uint8_t codec = 0;  // AudioCodecType value
};

// Head of the HiSilicon voice codec's frames (codecs 1, 3, 4, 7, 8, 9).
struct VoiceFrameHead {
  std::uint16_t tag = kVoiceFrameTag;
  std::uint16_t words = 0;  // length of the coded data in 16-bit words
};

bool write_audio_frame_head(bytes::Writer& w, const AudioFrameHead& h);
bool read_audio_frame_head(bytes::Reader& r, AudioFrameHead& h);
bool write_audio_sub_frame_head(bytes::Writer& w, const AudioSubFrameHead& h);
bool read_audio_sub_frame_head(bytes::Reader& r, AudioSubFrameHead& h);
bool write_voice_frame_head(bytes::Writer& w, const VoiceFrameHead& h);
bool read_voice_frame_head(bytes::Reader& r, VoiceFrameHead& h);
// The coded data of one voice frame (a sub-frame payload): nullopt when the tag is not
// 0x0100 or the payload is shorter than the length announced.
std::optional<std::span<const std::uint8_t>> read_voice_frame(std::span<const std::uint8_t> payload,
                                                              VoiceFrameHead* head = nullptr);

// One row of the codec table.
struct AudioCodecInfo {
  AudioCodecType type;
  const char* name;                       // name the encoder accepts, null when decode only
  std::uint16_t sub_frame_size;           // 0 when any or variable
  std::uint16_t pcm_bytes_per_sub_frame;  // 0 when not fixed
  std::uint16_t sub_frames_per_packet;    // 0 when not fixed
  std::uint32_t sample_rate;              // 0 when as coded
  bool variable_form;
  bool voice_frame;  // payload is a HiSilicon voice frame
};

const AudioCodecInfo* find_audio_codec(std::uint8_t value);
// Names compare exactly, case included.
const AudioCodecInfo* find_audio_codec(std::string_view name);
// Encoder timestamp step per packet: 15 for 60-ms packets, 18 for 90-ms ones.
std::uint32_t audio_timestamp_step(std::uint32_t pcm_bytes_per_sub_frame, std::uint32_t sub_frames_per_packet);
// Volume byte over a packet's PCM.
std::uint8_t audio_volume_byte(std::span<const std::int16_t> pcm);

// Whole-frame writers. Results: the frame length, or -1 when it does not fit in `out` or
// a payload does not match the form. The fixed form writes count = payloads.size() and
// requires every payload to be head.sub_frame_size - 4 bytes; the variable form writes
// count 0 and one item per payload.
int write_fixed_audio_frame(std::span<std::uint8_t> out, const MediaFrameHead& media, const AudioFrameHead& head,
                            std::uint8_t codec, std::span<const std::span<const std::uint8_t>> payloads);
int write_variable_audio_frame(std::span<std::uint8_t> out, const MediaFrameHead& media, const AudioFrameHead& head,
                               std::uint8_t codec, std::span<const std::span<const std::uint8_t>> payloads);

struct AudioSubFrame {
  std::uint8_t codec = 0;  // this sub-frame's own codec byte
  std::span<const std::uint8_t> payload;
};

// Reads one frame as every reader in this system does: the codec of the whole frame is
// the first sub-frame's codec byte; sub-frames or items are handed out while they lie
// wholly inside the frame. The frame bytes must outlive the reader's use.
class AudioFrameReader {
 public:
  // 0 taken; -1 refused: shorter than its heads and first codec byte, a fixed sub-frame
  // size below 4, decoded output of kMaxDecodedBytes + 1 or more (non-Opus), or an Opus
  // frame of 24 bytes or less from offset 12, with a count, or an item length other
  // than its length from offset 12 minus 20.
  int open(std::span<const std::uint8_t> frame);

  const MediaFrameHead& media_head() const { return media_; }
  const AudioFrameHead& head() const { return head_; }
  std::uint8_t codec() const { return codec_; }
  // Null for a codec value that the table does not list (decoding stops there).
  const AudioCodecInfo* codec_info() const { return find_audio_codec(codec_); }
  bool variable_form() const { return head_.sub_frame_count == 0; }
  // Fixed form: the head's count; variable form: the whole items found.
  std::size_t count() const { return count_; }
  // A fixed-form frame whose whole sub-frame area is 0xFF (decoded as silence by plug-ins).
  bool silence_marker() const;

  // The next sub-frame or item; false at the end or at one that does not lie wholly
  // inside the frame.
  bool next(AudioSubFrame& out);
  void rewind() { index_ = 0, cursor_ = kAudioBodyOffset; }

 private:
  std::span<const std::uint8_t> frame_;
  MediaFrameHead media_;
  AudioFrameHead head_;
  std::uint8_t codec_ = 0;
  std::size_t count_ = 0;
  std::size_t index_ = 0;
  std::size_t cursor_ = kAudioBodyOffset;
};

// Counts the items of a variable-form body that lie wholly inside the frame.
std::size_t count_audio_items(std::span<const std::uint8_t> frame);
// True when the frame opens (see AudioFrameReader::open) and every sub-frame its head
// announces, or every item of its body up to the frame's end, lies wholly inside it.
// Writers that must not store half a frame refuse the others.
bool audio_frame_is_whole(std::span<const std::uint8_t> frame);

}  // namespace media
