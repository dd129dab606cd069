/*
 * Decodes audio frame bodies through a decoder plug-in chosen by the producer id in each frame
 * head. CSAD_DecFrm reads that id, reloads the plug-in when it differs from the loaded one, then
 * decodes either a fixed count of equal-size sub-frames or a chain of length-prefixed items. Every
 * plug-in call runs under guarded, so a thrown exception becomes CSAD_ERR_PLUGIN. CSAD_GlobalInit
 * sets the directory searched for plug-in folders, shared by all decoder handles.
 */
#include "audiocodec/csad.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <string>

#include "codec_library.h"
#include "media/audio_frame.h"
#include "plugin/guard.h"
#include "plugin/plugin_dir.h"

namespace pl = audiocodec::plugin;

// The loaded decoder plug-in of one decoder set.
struct CSAD {
  // The id whose plug-in is loaded; 0 after unload, and compared with each frame's producer.
  std::uint16_t producer_id = 0;
  pl::Module module;
  // Made by the plug-in's create entry, passed to every decode, freed through destroy in
  // CSAD_Unload.
  void* instance = nullptr;
  OEM_AD_QueryLibInfo_Fn query_lib_info = nullptr;
  OEM_AD_Create_Fn create = nullptr;
  OEM_AD_Delete_Fn destroy = nullptr;
  OEM_AD_DecFrm_Fn dec_frm = nullptr;
};

namespace {

constexpr const char* kWho = "CSAD_Load";
constexpr int kHeadSize = static_cast<int>(media::kAudioFrameHeadSize);
constexpr int kCountAt = 6, kProducerAt = 8, kPcmBytesAt = 10;  // inside AudioFrameHead
// Output limit for one frame; both decode paths check their totals against it before or while
// writing.
constexpr int kOutCapacity = static_cast<int>(media::kMaxDecodedBytes);

pl::DirectorySetting& directory() { return audiocodec::codec_library().decoder.directory(); }

// All 16 bytes are copied and the last forced to NUL, so the name stays terminated even if the
// plug-in filled it.
void copy_name(char (&to)[16], const char (&from)[16]) {
  std::memcpy(to, from, sizeof to);
  to[sizeof to - 1] = '\0';
}

bool all_ff(const std::uint8_t* p, int n) {
  return std::all_of(p, p + n, [](std::uint8_t b) { return b == 0xFF; });
}

// The body behind the head is split evenly into count sub-frames, each decoded into its own slot
// of pcm bytes. E.g. 60 body bytes with count 3 give 20 each; with pcm 320 the output is 960
// bytes.
int decode_fixed(CSAD* s, AudioPluginFrame* frame, int count) {
  const auto* data = static_cast<const std::uint8_t*>(frame->data);
  const int pcm = media::bytes::get_le16(data + kPcmBytesAt);
  // Integer division: bytes past count*per at the end of the body are never passed on.
  const int per = (frame->size - kHeadSize) / count;
  // Plug-in output stays inside the caller's 20500 bytes.
  if (count * pcm > kOutCapacity) return CSAD_ERR_PLUGIN;
  auto* out = static_cast<std::uint8_t*>(frame->out);
  frame->outSize = 0;
  // A body shorter than count bytes also takes this path and yields count*pcm bytes of silence.
  if (count * per <= 0 || all_ff(data + kHeadSize, count * per)) {
    // The silence marker: the plug-in is not asked.
    std::memset(out, 0, static_cast<std::size_t>(count * pcm));
    frame->outSize = count * pcm;
    return 0;
  }
  for (int i = 0; i < count; ++i) {
    AudioPluginFrame sub{};
    sub.data = data + kHeadSize + i * per;
    sub.size = per;
    sub.out = out + i * pcm;
    const int r = pl::guarded([&] { return s->dec_frm(s->instance, &sub); }, CSAD_ERR_PLUGIN);
    if (r != 0) return r;
    // Each sub-frame fills exactly its own slot: a short one is padded with zeros.
    const int got = std::clamp(sub.outSize, 0, pcm);
    std::memset(out + i * pcm + got, 0, static_cast<std::size_t>(pcm - got));
    // Each sub-frame overwrites the name, so the last one decoded wins.
    copy_name(frame->name, sub.name);
  }
  frame->outSize = count * pcm;
  return 0;
}

// Each item is a le16 length and two more head bytes, then length data bytes; outputs are packed
// one after another.
int decode_variable(CSAD* s, AudioPluginFrame* frame) {
  const auto* data = static_cast<const std::uint8_t*>(frame->data);
  auto* out = static_cast<std::uint8_t*>(frame->out);
  int total = 0;
  for (int at = kHeadSize; at + 4 <= frame->size;) {
    const int length = media::bytes::get_le16(data + at);
    // A short or truncated item ends the walk without error, and what was decoded so far is
    // returned.
    if (length < static_cast<int>(media::kAudioSubFrameHeadSize) || at + 4 + length > frame->size) break;
    AudioPluginFrame item{};
    item.data = data + at + 4;
    item.size = length;
    item.out = out + total;
    const int r = pl::guarded([&] { return s->dec_frm(s->instance, &item); }, CSAD_ERR_PLUGIN);
    // The reported size is checked against the room left, so total never passes kOutCapacity.
    if (r != 0 || item.outSize < 0 || item.outSize > kOutCapacity - total) return CSAD_ERR_PLUGIN;
    copy_name(frame->name, item.name);
    total += item.outSize;
    at += 4 + length;
  }
  frame->outSize = total;
  return 0;
}

}  // namespace

extern "C" {

// -1 when the path cannot be resolved or is too long; the previous directory is then kept.
int CSAD_GlobalInit(const char* dir) { return directory().set(dir) ? 0 : -1; }

int CSAD_Create(CSAD** state) {
  if (!state) return -1;
  *state = new (std::nothrow) CSAD;
  return *state ? 0 : -1;
}

void CSAD_Delete(CSAD* state) {
  if (!state) return;
  CSAD_Unload(state);
  delete state;
}

// CSAD_ERR_LOADED while a plug-in is loaded: the caller must unload first. On any failure the
// partial state is cleared by CSAD_Unload.
int CSAD_Load(CSAD* state, std::uint16_t producerId) {
  if (!state) return -1;
  if (state->module.loaded()) return CSAD_ERR_LOADED;
  void* instance = nullptr;
  const int r = pl::load_plugin(
      state->module, directory().get(), producerId, "OEM_AD.so", kWho,
      {CSAD_ERR_NO_PLUGIN, CSAD_ERR_ENTRY, CSAD_ERR_CREATE},
      [&](const pl::Module& m) {
        state->query_lib_info = reinterpret_cast<OEM_AD_QueryLibInfo_Fn>(m.symbol("OEM_AD_QueryLibInfo"));
        state->create = reinterpret_cast<OEM_AD_Create_Fn>(m.symbol("OEM_AD_Create"));
        state->destroy = reinterpret_cast<OEM_AD_Delete_Fn>(m.symbol("OEM_AD_Delete"));
        state->dec_frm = reinterpret_cast<OEM_AD_DecFrm_Fn>(m.symbol("OEM_AD_DecFrm"));
        return state->query_lib_info && state->create && state->destroy && state->dec_frm;
      },
      [&](const std::string& folder) { return state->create(&instance, folder.c_str()); });
  if (r != 0) {
    CSAD_Unload(state);
    return r;
  }
  state->instance = instance;
  state->producer_id = producerId;
  return 0;
}

// The instance is destroyed only when module, instance and destroy entry are all present; a second
// call finds nothing loaded and only resets fields.
void CSAD_Unload(CSAD* state) {
  if (!state) return;
  if (state->module.loaded() && state->instance && state->destroy)
    pl::guarded_void([&] { state->destroy(state->instance); });
  state->module.close();
  state->instance = nullptr;
  state->query_lib_info = nullptr;
  state->create = nullptr;
  state->destroy = nullptr;
  state->dec_frm = nullptr;
  state->producer_id = 0;
}

int CSAD_DecFrm(CSAD* state, std::uint16_t* producerIdOut, AudioPluginFrame* frame) {
  // -1 for null pointers or a frame shorter than the head, before any plug-in is touched.
  if (!state || !frame || !frame->data || !frame->out || frame->size < kHeadSize) return -1;
  const auto* data = static_cast<const std::uint8_t*>(frame->data);
  const std::uint16_t producer = media::bytes::get_le16(data + kProducerAt);
  if (producerIdOut) *producerIdOut = producer;
  // A failed reload leaves the handle unloaded, so the next frame tries to load again.
  if (!state->module.loaded() || state->producer_id != producer) {
    CSAD_Unload(state);
    const int r = CSAD_Load(state, producer);
    if (r != 0) return r;
  }
  const int count = media::bytes::get_le16(data + kCountAt);
  // Count 0 selects the item chain; any other count selects equal sub-frames.
  return count != 0 ? decode_fixed(state, frame, count) : decode_variable(state, frame);
}

}  // extern "C"
