// Reads and writes media frames with our heads, for the cross-check against the Python
// helpers in tests/peers/media. Records files hold [u32 LE length][bytes] entries.
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>
#include <vector>

#include "media/audio_frame.h"
#include "media/gps_frame.h"
#include "media/video_frame.h"
#include "wbtwire/wire.h"

using Bytes = std::vector<std::uint8_t>;

namespace {

// Reads the whole file into memory. A file that cannot be opened ends the tool with status 2, so
// no command ever runs on missing input.
Bytes read_file(const char* path) {
  std::ifstream f(path, std::ios::binary);
  if (!f) {
    std::fprintf(stderr, "cannot read %s\n", path);
    std::exit(2);
  }
  return Bytes(std::istreambuf_iterator<char>(f), {});
}

// Writes the bytes in one call and checks the stream once afterwards. A failed open or a failed
// write both end the tool with status 2.
void write_file(const char* path, const Bytes& data) {
  std::ofstream f(path, std::ios::binary);
  f.write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
  if (!f) std::exit(2);
}

// Splits a records file into its entries, with each length read as a little-endian u32. Example:
// 03 00 00 00 AA BB CC gives one three-byte record. A tail too short to hold a length, or a length
// that runs past the end, ends the tool with status 3. The test at 116 runs only after the 4-byte
// test has passed and is written as a subtraction, so it cannot wrap.
std::vector<Bytes> read_records(const char* path) {
  const Bytes d = read_file(path);
  std::vector<Bytes> out;
  for (std::size_t at = 0; at < d.size();) {
    if (d.size() - at < 4) std::exit(3);
    const std::size_t n = media::bytes::get_le32(d.data() + at);
    if (d.size() - at - 4 < n) std::exit(3);
    out.emplace_back(d.begin() + at + 4, d.begin() + at + 4 + n);
    at += 4 + n;
  }
  return out;
}

// Writes the inverse of read_records. The length is cut to 32 bits, so a record must stay under 4
// GiB to read back whole.
void add_record(Bytes& out, std::span<const std::uint8_t> r) {
  std::uint8_t len[4];
  media::bytes::put_le32(len, static_cast<std::uint32_t>(r.size()));
  out.insert(out.end(), len, len + 4);
  out.insert(out.end(), r.begin(), r.end());
}

// 32-bit FNV-1a, printed in place of the bytes so the outputs from both sides can be compared as
// text. An empty span gives the offset basis 0x811C9DC5.
std::uint32_t fnv1a(std::span<const std::uint8_t> d) {
  std::uint32_t h = 0x811C9DC5;
  for (std::uint8_t b : d) h = (h ^ b) * 0x01000193;
  return h;
}

// Base 0 accepts decimal, 0x-prefixed hex and 0-prefixed octal. Text that does not parse gives 0,
// not an error.
std::uint32_t num(const char* s) { return static_cast<std::uint32_t>(std::strtoul(s, nullptr, 0)); }

// Prints one line per record: media head, video head, picture size and picture hash. The first
// record that fails to parse returns 1, and lines already printed stay on stdout.
int check_video(char** a) {
  for (const Bytes& r : read_records(a[0])) {
    media::VideoFrame f;
    if (media::read_video_frame(r, f) != 0) return 1;
    std::printf("%u %u %u %u %u %u %u %u %u %zu %u\n", f.media.seconds, f.media.timestamp, f.media.key, f.video.width,
                f.video.height, f.video.producer_id, f.video.frame_rate, f.video.codec, f.video.flags, f.picture.size(),
                fnv1a(f.picture));
  }
  return 0;
}

// IN records: [u32 timestamp][u8 key][picture].
int build_video(char** a) {
  // The output buffer is sized to the largest frame the builder accepts, so only an oversized
  // picture makes it fail.
  Bytes out, buf(media::kVideoBufferSize);
  for (const Bytes& r : read_records(a[0])) {
    // The first 5 bytes hold the timestamp and the key, so a shorter record cannot be built.
    if (r.size() < 5) return 1;
    // The field order matches the arguments in test_frame_heads: seconds, timestamp, key, width,
    // height, codec. The command line therefore reads IN OUT SECONDS CODEC WIDTH HEIGHT.
    const media::ProducerVideoArgs args{num(a[2]),
                                        media::bytes::get_le32(r.data()),
                                        r[4],
                                        static_cast<int>(num(a[4])),
                                        static_cast<int>(num(a[5])),
                                        static_cast<int>(num(a[3]))};
    // The picture is whatever follows the 5-byte prefix. A negative result from the builder ends
    // the command.
    const int n = media::build_producer_video_frame(buf, args, std::span(r).subspan(5));
    if (n < 0) return 1;
    add_record(out, std::span(buf.data(), static_cast<std::size_t>(n)));
  }
  write_file(a[1], out);
  return 0;
}

int check_audio(char** a) {
  for (const Bytes& r : read_records(a[0])) {
    media::AudioFrameReader rd;
    if (rd.open(r) != 0) return 1;
    // Prints the frame-wide fields first; the loop below then adds one size:hash pair per
    // sub-frame on the same line.
    const auto& h = rd.head();
    std::printf("%u %u %u %zu %u %u %u", rd.media_head().seconds, rd.media_head().timestamp, rd.codec(), rd.count(),
                h.sub_frame_size, h.pcm_bytes_per_sub_frame, h.volume);
    media::AudioSubFrame s;
    // An unlisted codec has no codec_info, so its sub-frames print as whole payloads and are not
    // decoded.
    const bool voice = rd.codec_info() && rd.codec_info()->voice_frame;
    while (rd.next(s)) {
      // Voice frames show their coded data, other codecs the whole payload.
      const auto coded = voice ? media::read_voice_frame(s.payload) : s.payload;
      // A voice payload whose head does not check ends the command with status 1.
      if (!coded) return 1;
      std::printf(" %zu:%u", coded->size(), fnv1a(*coded));
    }
    std::printf("\n");
  }
  return 0;
}

// ALAW PCM NAME SECONDS FIRST_TS OUT
int build_audio(char** a) {
  const Bytes alaw = read_file(a[0]);
  const Bytes pcm_bytes = read_file(a[1]);
  // Only codecs found by this exact name can be built.
  const media::AudioCodecInfo* c = media::find_audio_codec(std::string_view(a[2]));
  // Each sub-frame is wrapped in a voice frame head, so a codec without voice frames is refused.
  if (!c || !c->voice_frame) return 1;
  // Example for G711A: 960 PCM bytes per sub-frame gives 480 samples, hence 480 A-law bytes per
  // sub-frame, and with one sub-frame per packet per_packet is 480.
  const std::size_t per_sub = c->pcm_bytes_per_sub_frame / 2;  // samples, one A-law byte each
  const std::size_t per_packet = per_sub * c->sub_frames_per_packet;
  const std::uint32_t step = media::audio_timestamp_step(c->pcm_bytes_per_sub_frame, c->sub_frames_per_packet);
  std::uint32_t ts = num(a[4]);
  Bytes out, frame(4096);
  // The loop stops at the first packet that either file cannot fill whole. The PCM file needs two
  // bytes per sample, hence the 2 x (at + per_packet) bound. A trailing partial packet is dropped.
  for (std::size_t at = 0; at + per_packet <= alaw.size() && 2 * (at + per_packet) <= pcm_bytes.size();
       at += per_packet) {
    // The PCM samples serve only to compute the volume byte; the A-law bytes are what goes into
    // the frame.
    std::vector<std::int16_t> pcm(per_packet);
    for (std::size_t i = 0; i < per_packet; ++i)
      pcm[i] = static_cast<std::int16_t>(media::bytes::get_le16(pcm_bytes.data() + 2 * (at + i)));
    std::vector<Bytes> payloads;
    for (std::size_t i = 0; i < c->sub_frames_per_packet; ++i) {
      // A 4-byte voice head, then the coded bytes. The head counts 16-bit words, so 480 bytes give
      // 240.
      Bytes p(4 + per_sub);
      media::bytes::Writer w(p);
      media::write_voice_frame_head(w, {media::kVoiceFrameTag, static_cast<std::uint16_t>(per_sub / 2)});
      w.bytes(alaw.data() + at + i * per_sub, per_sub);
      payloads.push_back(std::move(p));
    }
    std::vector<std::span<const std::uint8_t>> views(payloads.begin(), payloads.end());
    media::AudioFrameHead h;
    h.sub_frame_size = c->sub_frame_size;
    h.rate_div100 = static_cast<std::uint16_t>(c->sample_rate / 100);
    h.pcm_bytes_per_sub_frame = c->pcm_bytes_per_sub_frame;
    h.volume = media::audio_volume_byte(pcm);
    // Every packet is written with key 1; only the timestamp changes between packets.
    const int n =
        media::write_fixed_audio_frame(frame, {num(a[3]), ts, 1}, h, static_cast<std::uint8_t>(c->type), views);
    if (n < 0) return 1;
    add_record(out, std::span(frame.data(), static_cast<std::size_t>(n)));
    // The timestamp advances one step per packet. For G711A the step is 15, so FIRST_TS 1000 gives
    // 1000, 1015, 1030.
    ts += step;
  }
  write_file(a[5], out);
  return 0;
}

int check_gps(char** a) {
  for (const Bytes& r : read_records(a[0])) {
    media::MediaFrameHead m;
    media::GPSFrameHead g;
    if (media::read_gps_frame(r, m, g) != 0) return 1;
    // Distance is printed to three decimals, so a float that barely differs between the two sides
    // still compares equal as text.
    std::printf("%u %u %u %u %d %d %u %u %d %u %.3f\n", m.seconds, m.timestamp, m.key, g.fix_time, g.longitude,
                g.latitude, g.bearing, g.speed, g.altitude, g.type, static_cast<double>(g.distance));
  }
  return 0;
}

std::uint8_t frame_type_of(const Bytes& r) {
  // Chooses the frame type from the record length alone.
  return r.size() == media::kGPSFrameSize ? wbtwire::kGps : wbtwire::kVideo;
}

// Frames of type 1 numbered 0, 1, ... (type 4 when the frame is 44 bytes: a GPS frame).
int packetize(char** a) {
  // Packets are joined with no record framing, because each one carries its own header; reassemble
  // splits them back apart by that header.
  Bytes out;
  wbtwire::FrameSender tx;
  // The frame number is 16 bits and wraps to 0 after 65535.
  std::uint16_t number = 0;
  for (const Bytes& r : read_records(a[0])) {
    // Each frame is loaded first, then drained until next_packet returns an empty span.
    if (tx.load(r, frame_type_of(r), number++) != 0) return 1;
    for (auto p = tx.next_packet(); !p.empty(); p = tx.next_packet()) out.insert(out.end(), p.begin(), p.end());
  }
  write_file(a[1], out);
  return 0;
}

// OUT records: [u8 type][u16 LE number][u8 key][frame].
int reassemble(char** a) {
  const Bytes in = read_file(a[0]);
  Bytes out;
  wbtwire::FrameAssembler rx;
  for (std::size_t at = 0; at < in.size();) {
    // The header must be present whole before it is parsed, and the body must fit in what is left
    // (266).
    if (in.size() - at < wbtwire::kPacketHeaderSize) return 1;
    const auto h = wbtwire::read_packet_header(std::span<const std::uint8_t, 8>(in.data() + at, 8));
    if (const int c = wbtwire::check_packet_header(h); c != 0) return 1;
    at += wbtwire::kPacketHeaderSize;
    if (in.size() - at < h.length) return 1;
    // A negative result means a packet was refused. kRecvFrame means a frame has been completed,
    // and any other result means more packets are needed.
    const int r = rx.on_tcp_packet(h, std::span(in.data() + at, h.length));
    at += h.length;
    if (r < 0) return 1;
    if (r == wbtwire::kRecvFrame) {
      const auto f = rx.frame();
      // The frame number is stored low byte first.
      Bytes rec = {f.type, static_cast<std::uint8_t>(f.number), static_cast<std::uint8_t>(f.number >> 8), f.key};
      rec.insert(rec.end(), f.data.begin(), f.data.end());
      add_record(out, rec);
      // The frame's bytes are copied into rec before release, so release may give up the
      // assembler's frame.
      rx.release();
    }
  }
  write_file(a[1], out);
  return 0;
}

// One "UDD1" datagram per frame; an empty record for a frame over one datagram.
int udd1(char** a) {
  Bytes out, d;
  std::uint16_t number = 0;
  for (const Bytes& r : read_records(a[0])) {
    const int n = wbtwire::build_udd1(d, num(a[2]), r, frame_type_of(r), number++);
    // A frame too big for one datagram still writes an empty record, so output record i keeps
    // belonging to input frame i.
    if (n == wbtwire::kErrTooBig)
      d.clear();
    else if (n < 0)
      return 1;
    add_record(out, d);
  }
  write_file(a[1], out);
  return 0;
}

// The "UDD2" pieces of every frame, numbered on from FIRST_SEQ.
int udd2(char** a) {
  Bytes out;
  // Pieces are built in UDD2 form, using the third argument.
  wbtwire::FrameSender tx(wbtwire::Carrier::Udd2, num(a[2]));
  auto seq = static_cast<std::uint16_t>(num(a[3]));
  std::uint16_t number = 0;
  for (const Bytes& r : read_records(a[0])) {
    if (tx.load(r, frame_type_of(r), number++) != 0) return 1;
    // The number passed to the call that comes back empty is handed again to the next frame's
    // first piece, so sequence numbers run on with no gaps across frames. They wrap in 16 bits.
    for (auto p = tx.next_packet(seq); !p.empty(); p = tx.next_packet(++seq)) add_record(out, p);
  }
  write_file(a[1], out);
  return 0;
}

// Datagram records ("UDD1" or "UDD2") put together; OUT as for reassemble.
int udp_reassemble(char** a) {
  Bytes out;
  wbtwire::FrameAssembler rx;
  for (const Bytes& r : read_records(a[0])) {
    wbtwire::Datagram d;
    if (wbtwire::parse_datagram(r, d) != 0) return 1;
    // Datagrams of any other kind are skipped as kRecvNone and do not end the command.
    const int res = d.kind == wbtwire::DatagramKind::Frame   ? rx.on_udd1(d)
                    : d.kind == wbtwire::DatagramKind::Piece ? rx.on_udd2(d)
                                                             : wbtwire::kRecvNone;
    if (res < 0) return 1;
    if (res == wbtwire::kRecvFrame) {
      const auto f = rx.frame();
      Bytes rec = {f.type, static_cast<std::uint8_t>(f.number), static_cast<std::uint8_t>(f.number >> 8), f.key};
      rec.insert(rec.end(), f.data.begin(), f.data.end());
      add_record(out, rec);
      rx.release();
    }
  }
  write_file(a[1], out);
  return 0;
}

}  // namespace

// Picks a command by its name and exact argument count and passes it the arguments that follow the
// name. Exit codes: 2 for usage or unreadable input, 3 for a malformed records file, 1 for a frame
// a command refused.
int main(int argc, char** argv) {
  struct Cmd {
    std::string_view name;
    int args;
    int (*run)(char**);
  };
  const Cmd cmds[] = {
      {"check-video", 1, check_video},
      {"build-video", 6, build_video},
      {"check-audio", 1, check_audio},
      {"build-audio", 6, build_audio},
      {"check-gps", 1, check_gps},
      {"packetize", 2, packetize},
      {"reassemble", 2, reassemble},
      {"udd1", 3, udd1},
      {"udd2", 4, udd2},
      {"udp-reassemble", 2, udp_reassemble},
  };
  // argc counts the program and the command name too, hence args + 2.
  for (const auto& c : cmds)
    if (argc == c.args + 2 && c.name == argv[1]) return c.run(argv + 2);
  std::fprintf(stderr, "usage: frames_tool <command> <args>\n");
  return 2;
}
