// AAC-LC decoding as the audio codec library offers it: our own transport parsing (ADTS
// and ADIF, with this decoder's acceptance rules and codes) in front of libavcodec's
// spectral decoder, one raw data block per call.
#include "audiocodec/aac_decoder.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <new>
#include <span>

#include "aac/aac_headers.h"
#include "aac/aac_internal.h"
#include "aac/lavc_blocks.h"

namespace aac = audiocodec::aac;

namespace {

enum class StreamFormat { Unknown, Adts, Adif };

constexpr std::uint8_t kAdifMagic[4] = {0x41, 0x44, 0x49, 0x46};

// One decoded block waiting for its call, with the input bytes that call consumes.
struct PendingBlock {
  int result = 0;  // 0, or the error this call reports
  std::size_t consumed = 0;
  aac::Block block;
};

}  // namespace

struct AacDecoder {
  StreamFormat format = StreamFormat::Unknown;
  aac::LavcBlocks lavc;
  // ADTS: the blocks of the current frame, decoded when its header was read; the calls
  // hand them out from `next_block` on.
  std::array<PendingBlock, aac::kMaxRawBlocks> frame_blocks;
  int block_count = 0;
  int next_block = 0;
  // The layout the decoder was opened for, so that a change reopens it.
  unsigned open_sampling_index = ~0u;
  unsigned open_channel_config = ~0u;
  // ADIF: the block read ahead to learn the length of the one before it.
  bool adif_ahead = false;
  aac::Block adif_next;
  PendingBlock adif_block;
  // The last decoded block.
  int channels = 0;
  std::uint32_t sample_rate = 0;
  std::uint32_t frames = 0;
};

namespace {

// Opens the spectral decoder for an ADTS layout unless it is open for it already.
bool open_for_adts(AacDecoder* d, const aac::AdtsHeader& h) {
  if (d->lavc.is_open() && d->open_sampling_index == h.sampling_index && d->open_channel_config == h.channel_config)
    return true;
  const bool ok = h.channel_config == 0
                      ? d->lavc.open({}, static_cast<int>(aac::sampling_rate(h.sampling_index)))
                      : d->lavc.open(aac::audio_specific_config(h.sampling_index, h.channel_config), 0);
  d->open_sampling_index = ok ? h.sampling_index : ~0u;
  d->open_channel_config = ok ? h.channel_config : ~0u;
  return ok;
}

// Decodes every raw data block of the ADTS frame at `frame` into d->frame_blocks. `skip`
// is the junk before the sync word; the first block's call consumes it and the header.
int read_adts_frame(AacDecoder* d, const std::uint8_t* frame, const aac::AdtsHeader& h, std::size_t skip) {
  if (!open_for_adts(d, h)) return AAC_ERR_ELEMENT;
  const int blocks = h.raw_blocks;
  auto& got = d->frame_blocks;
  int n = 0;
  if (h.protection_absent || blocks == 1) {
    // Blocks lie back to back: one run, and each block's length falls out of the decoder.
    // The decoder starts on a run as soon as it gets it: a first block it cannot decode
    // already fails the send.
    const std::span<const std::uint8_t> run(frame + h.header_length, h.frame_length - h.header_length);
    const bool sent = d->lavc.send(run);
    while (sent && n < blocks && d->lavc.next(got[static_cast<std::size_t>(n)].block) == 0) ++n;
    aac::Block extra;
    while (d->lavc.next(extra) == 0) {
    }  // anything past the announced blocks is not audio of this frame
    for (int i = 0; i < n; ++i)
      got[static_cast<std::size_t>(i)].consumed = i + 1 < n
                                                      ? got[static_cast<std::size_t>(i)].block.unread_at_start -
                                                            got[static_cast<std::size_t>(i + 1)].block.unread_at_start
                                                      : 0;
  } else {
    // A CRC follows every block; the header gives where each one starts.
    for (; n < blocks; ++n) {
      const std::size_t start = h.block_start[static_cast<std::size_t>(n)];
      const std::size_t next = n + 1 < blocks ? h.block_start[static_cast<std::size_t>(n + 1)] : h.frame_length;
      PendingBlock& p = got[static_cast<std::size_t>(n)];
      if (!d->lavc.send({frame + start, next - 2 - start}) || d->lavc.next(p.block) != 0) break;
      aac::Block extra;
      while (d->lavc.next(extra) == 0) {
      }
      p.consumed = next - start;
    }
  }
  if (n == 0) return h.channel_config == 0 ? AAC_ERR_IMPLICIT : AAC_ERR_ELEMENT;
  for (int i = 0; i < n; ++i) got[static_cast<std::size_t>(i)].result = 0;
  got[0].consumed += skip + h.header_length;
  // The last block decoded takes the rest of the frame with it; a block that failed
  // reports its error on its own call.
  std::size_t taken = 0;
  for (int i = 0; i < n; ++i) taken += got[static_cast<std::size_t>(i)].consumed;
  const std::size_t rest = skip + h.frame_length - taken;
  if (n == blocks) {
    got[static_cast<std::size_t>(n - 1)].consumed += rest;
  } else {
    got[static_cast<std::size_t>(n)].result = AAC_ERR_ELEMENT;
    got[static_cast<std::size_t>(n)].consumed = rest;
    ++n;
  }
  d->block_count = n;
  d->next_block = 0;
  return 0;
}

const PendingBlock* decode_adts(AacDecoder* d, const std::uint8_t* in, int left, int& result) {
  result = 0;
  if (d->next_block >= d->block_count) {
    const int sync = AacDecoder_FindAdtsSync(in, left);
    if (sync < 0) return result = AAC_ERR_INPUT, nullptr;
    aac::AdtsHeader h;
    result = aac::parse_adts_header(in + sync, static_cast<std::size_t>(left - sync), h);
    // Configurations 3 and above carry three or more channels.
    if (result == 0 && h.channel_config > 2) result = AAC_ERR_CHANNELS;
    if (result == 0) result = read_adts_frame(d, in + sync, h, static_cast<std::size_t>(sync));
    if (result != 0) return nullptr;
    d->sample_rate = aac::sampling_rate(h.sampling_index);
  }
  const PendingBlock* p = &d->frame_blocks[static_cast<std::size_t>(d->next_block++)];
  result = p->result;
  return p;
}

int decode_adif(AacDecoder* d, const std::uint8_t* in, int left, PendingBlock& out) {
  // (The ADIF path reads ahead one block; it is rare enough for a copy per block.)
  std::size_t header = 0;
  if (d->format == StreamFormat::Unknown) {
    aac::AdifHeader h;
    const int r = aac::parse_adif_header(in, static_cast<std::size_t>(left), h);
    if (r != 0) return r;
    if (h.channels < 1 || h.channels > 2) return AAC_ERR_CHANNELS;
    if (!d->lavc.open(aac::audio_specific_config(h.sampling_index, h.pces), 0)) return AAC_ERR_ELEMENT;
    d->format = StreamFormat::Adif;
    d->sample_rate = aac::sampling_rate(h.sampling_index);
    header = h.header_length;
  }
  const std::size_t rest = static_cast<std::size_t>(left) - header;
  // The block read ahead last time belongs to this input when the caller went on from
  // where this decoder left it.
  if (d->adif_ahead && header == 0 && d->adif_next.unread_at_start == rest) {
    out.block = d->adif_next;
  } else {
    d->adif_ahead = false;
    if (rest == 0) return AAC_ERR_INPUT;
    if (!d->lavc.send({in + header, rest}) || d->lavc.next(out.block) != 0) return AAC_ERR_ELEMENT;
  }
  // Reading the next block tells where this one ends; without one, it takes the rest.
  d->adif_ahead = d->lavc.next(d->adif_next) == 0;
  out.consumed =
      header + (d->adif_ahead ? out.block.unread_at_start - d->adif_next.unread_at_start : out.block.unread_at_start);
  return 0;
}

}  // namespace

namespace audiocodec::aac {

bool more_blocks(const AacDecoder* d, int bytes_left) {
  if (!d) return false;
  if (d->format == StreamFormat::Adif) return bytes_left > 0;
  return d->next_block < d->block_count;
}

}  // namespace audiocodec::aac

extern "C" {

AacDecoder* AacDecoder_Create(void) { return new (std::nothrow) AacDecoder; }

void AacDecoder_Destroy(AacDecoder* decoder) { delete decoder; }

int AacDecoder_FindAdtsSync(const uint8_t* bytes, int n) {
  if (!bytes || n - 1 < 1) return -1;
  for (int i = 0; i + 1 < n; ++i)
    if (bytes[i] == 0xFF && (bytes[i + 1] & 0xF0) == 0xF0) return i;
  return -1;
}

void AacDecoder_GetFrameFormat(AacDecoder* decoder, uint32_t info[AAC_INFO_COUNT]) {
  if (!info) return;
  std::fill(info, info + AAC_INFO_COUNT, 0u);
  if (!decoder || decoder->channels == 0) return;
  info[AAC_INFO_CHANNELS] = static_cast<uint32_t>(decoder->channels);
  info[AAC_INFO_CORE_RATE] = decoder->sample_rate;
  info[AAC_INFO_OUTPUT_RATE] = decoder->sample_rate;
  info[AAC_INFO_BITS] = 16;
  info[AAC_INFO_OUTPUT_SAMPLES] = static_cast<uint32_t>(decoder->channels) * aac::kBlockSamples;
  info[AAC_INFO_PROFILE] = aac::kProfileLC;
  // The spectral decoder does not report whether a block used TNS or PNS.
}

int AacDecoder_DecodeFrame(AacDecoder* decoder, const uint8_t** in, int* bytesLeft, short* out) {
  if (!decoder) return AAC_ERR_STATE;
  if (!in || !*in || !bytesLeft || *bytesLeft < 0 || !out) return AAC_ERR_INPUT;
  const int left = *bytesLeft;
  // The first call fixes the format for the life of the state: ADIF when the input
  // begins with its four letters (once its header is accepted), ADTS otherwise.
  bool adif = decoder->format == StreamFormat::Adif;
  if (decoder->format == StreamFormat::Unknown) {
    if (left < 4) return AAC_ERR_INPUT;
    adif = std::memcmp(*in, kAdifMagic, 4) == 0;
    if (!adif) decoder->format = StreamFormat::Adts;
  }
  int r = 0;
  const PendingBlock* p = nullptr;
  if (adif) {
    r = decode_adif(decoder, *in, left, decoder->adif_block);
    p = &decoder->adif_block;
  } else {
    p = decode_adts(decoder, *in, left, r);
  }
  if (r != 0) return r;
  if (p->block.channels < 1 || p->block.channels > 2) return AAC_ERR_CHANNELS;
  std::memcpy(out, p->block.pcm.data(),
              sizeof(short) * static_cast<std::size_t>(p->block.channels) * aac::kBlockSamples);
  decoder->channels = p->block.channels;
  ++decoder->frames;
  const std::size_t consumed = std::min(p->consumed, static_cast<std::size_t>(left));
  *in += consumed;
  *bytesLeft = left - static_cast<int>(consumed);
  return 0;
}

}  // extern "C"
