/*
 * Encodes PCM into audio frame bodies through an encoder plug-in chosen by codec id. CSAE_SetAlg
 * loads the plug-in when the id changes, asks it for the named algorithm's layout and stores that
 * as the head CSAE_EncFrm writes in front of every body. With a non-zero sub-frame count the PCM
 * is cut into equal slices, each encoded into a fixed-size slot; with count 0 the plug-in writes
 * one body of its own size. CSAE_QueryAlgInfo may load another plug-in for one question and then
 * selects the remembered algorithm again.
 */
#include "audiocodec/csae.h"

#include <cstring>
#include <new>
#include <string>

#include "diag.h"
#include "codec_library.h"
#include "media/audio_frame.h"
#include "plugin/guard.h"
#include "plugin/plugin_dir.h"

namespace pl = audiocodec::plugin;

// The loaded encoder plug-in of one encoder and the algorithm selected in it.
struct CSAE {
  pl::Module module;
  void* instance = nullptr;
  OEM_AE_QueryLibInfo_Fn query_lib_info = nullptr;
  OEM_AE_QueryAlgInfo_Fn query_alg_info = nullptr;
  OEM_AE_Create_Fn create = nullptr;
  OEM_AE_Delete_Fn destroy = nullptr;
  OEM_AE_SetAlg_Fn set_alg = nullptr;
  OEM_AE_EncFrm_Fn enc_frm = nullptr;
  // Kept so CSAE_QueryAlgInfo can select it again after asking another plug-in.
  std::string name;              // the selected algorithm
  // 0 after unload; compared with the requested id to decide whether to reload.
  std::uint16_t codec_id = 0;    // of the loaded plug-in
  // Set by CSAE_SetAlg from the plug-in's reported layout.
  media::AudioFrameHead head{};  // written in front of every body
};

namespace {

constexpr const char* kWho = "CSAE_Load";
constexpr int kHeadSize = static_cast<int>(media::kAudioFrameHeadSize);

pl::DirectorySetting& directory() { return audiocodec::codec_library().encoder.directory(); }

// The struct is zeroed and at most one byte less than the field is copied, so the name stays
// terminated; a null name gives an empty one.
AudioEncoderAlgInfo info_named(const char* name) {
  AudioEncoderAlgInfo info{};
  if (name) std::strncpy(info.name, name, sizeof info.name - 1);
  return info;
}

// The plug-in fills info for the name already in it.
int query(CSAE* s, AudioEncoderAlgInfo* info) {
  return pl::guarded([&] { return s->query_alg_info(s->instance, info); }, CSAE_ERR_PLUGIN);
}

}  // namespace

extern "C" {

int CSAE_GlobalInit(const char* dir) {
  // The line that once went to a debug file in the drive's root goes to the console.
  audiocodec::diag_print("CSAE_GlobalInit Path:%s\n", dir ? dir : "(null)");
  return directory().set(dir) ? 0 : -1;
}

// When the default selection fails, the handle has no instance and CSAE_EncFrm answers
// CSAE_ERR_NO_INSTANCE until a later CSAE_SetAlg succeeds.
int CSAE_Create(CSAE** state) {
  if (!state) return -1;
  *state = new (std::nothrow) CSAE;
  if (!*state) return -1;
  (*state)->name = "AMR";
  CSAE_SetAlg(*state, 1, "AMR");  // a default selection; its result does not matter
  return 0;
}

void CSAE_Delete(CSAE* state) {
  if (!state) return;
  CSAE_Unload(state);
  delete state;
}

// CSAE_ERR_LOADED while a plug-in is loaded: the caller must unload first. On any failure the
// partial state is cleared by CSAE_Unload.
int CSAE_Load(CSAE* state, std::uint16_t codecId) {
  if (!state) return -1;
  if (state->module.loaded()) return CSAE_ERR_LOADED;
  void* instance = nullptr;
  const int r = pl::load_plugin(
      state->module, directory().get(), codecId, "OEM_AE.so", kWho,
      {CSAE_ERR_NO_PLUGIN, CSAE_ERR_ENTRY, CSAE_ERR_CREATE},
      [&](const pl::Module& m) {
        state->query_lib_info = reinterpret_cast<OEM_AE_QueryLibInfo_Fn>(m.symbol("OEM_AE_QueryLibInfo"));
        state->query_alg_info = reinterpret_cast<OEM_AE_QueryAlgInfo_Fn>(m.symbol("OEM_AE_QueryAlgInfo"));
        state->create = reinterpret_cast<OEM_AE_Create_Fn>(m.symbol("OEM_AE_Create"));
        state->destroy = reinterpret_cast<OEM_AE_Delete_Fn>(m.symbol("OEM_AE_Delete"));
        state->set_alg = reinterpret_cast<OEM_AE_SetAlg_Fn>(m.symbol("OEM_AE_SetAlg"));
        state->enc_frm = reinterpret_cast<OEM_AE_EncFrm_Fn>(m.symbol("OEM_AE_EncFrm"));
        return state->query_lib_info && state->query_alg_info && state->create && state->destroy && state->set_alg &&
               state->enc_frm;
      },
      [&](const std::string& folder) { return state->create(&instance, folder.c_str()); });
  if (r != 0) {
    CSAE_Unload(state);
    return r;
  }
  state->instance = instance;
  state->codec_id = codecId;
  return 0;
}

// The instance is destroyed only when module, instance and destroy entry are all present; the head
// and the name are kept.
void CSAE_Unload(CSAE* state) {
  if (!state) return;
  if (state->module.loaded() && state->instance && state->destroy)
    pl::guarded_void([&] { state->destroy(state->instance); });
  state->module.close();
  state->instance = nullptr;
  state->query_lib_info = nullptr;
  state->query_alg_info = nullptr;
  state->create = nullptr;
  state->destroy = nullptr;
  state->set_alg = nullptr;
  state->enc_frm = nullptr;
  state->codec_id = 0;
}

// A failed load or query returns before the head is touched, so the previous head is only kept
// when no reload happened.
int CSAE_SetAlg(CSAE* state, std::uint16_t codecId, const char* name) {
  if (!state) return -1;
  if (!state->module.loaded() || state->codec_id != codecId) {
    CSAE_Unload(state);
    const int r = CSAE_Load(state, codecId);
    if (r != 0) return r;
  }
  AudioEncoderAlgInfo info = info_named(name);
  const int r = query(state, &info);
  if (r != 0) return r;
  // Layout fields come from the plug-in's answer, and the producer field of every body carries
  // codecId.
  media::AudioFrameHead h;
  h.sub_frame_size = info.subFrameSize;
  h.channels = info.channels;
  h.bits_per_sample = info.bitsPerSample;
  h.rate_div100 = info.rateDiv100;
  h.sub_frame_count = info.subFramesPerPacket;
  h.producer_id = codecId;
  h.pcm_bytes_per_sub_frame = static_cast<std::uint16_t>(info.pcmBytesPerSubFrame);
  h.volume = 0;
  state->head = h;
  pl::guarded([&] { return state->set_alg(state->instance, info.name); }, CSAE_ERR_PLUGIN);
  // Taken from info after the query, so the stored name is whatever the plug-in left there.
  state->name = info.name;
  return 0;
}

int CSAE_QueryAlgInfo(CSAE* state, std::uint16_t codecId, AudioEncoderAlgInfo* info) {
  if (!state || !info) return -1;
  // With the same plug-in already loaded, the question needs no reload and the selection stays as
  // it is.
  if (state->module.loaded() && state->codec_id == codecId) return query(state, info);
  // Another plug-in is asked: load it for the question, then select the remembered
  // algorithm again.
  const std::uint16_t kept_id = state->codec_id;
  const std::string kept_name = state->name;
  CSAE_Unload(state);
  int r = CSAE_Load(state, codecId);
  if (r == 0) r = state->codec_id == codecId ? query(state, info) : CSAE_ERR_LOADED;
  // This runs whether or not the question succeeded, and its result is dropped; r reports only the
  // question.
  CSAE_SetAlg(state, kept_id, kept_name.c_str());
  return r;
}

// outSize is the capacity on entry and the written length on success; on error it keeps the
// capacity, though the head may already be in out.
int CSAE_EncFrm(CSAE* state, AudioEncoderPluginFrame* frame) {
  if (!state || !state->instance || !frame || !frame->out || frame->outSize < kHeadSize) return CSAE_ERR_NO_INSTANCE;
  const int capacity = frame->outSize;
  media::bytes::Writer w(frame->out, kHeadSize);
  media::write_audio_frame_head(w, state->head);
  const int count = state->head.sub_frame_count;
  if (count > 0) {
    const int pcm = state->head.pcm_bytes_per_sub_frame;
    const int size = state->head.sub_frame_size;
    // The PCM must be exactly the plug-in's count of sub-frames.
    if (pcm <= 0 || frame->pcmBytes != count * pcm) return CSAE_ERR_PCM;
    // Plug-in output stays inside the caller's buffer: all of it must fit before the call.
    if (kHeadSize + count * size > capacity) return CSAE_ERR_NO_INSTANCE;
    const auto* pcm_bytes = reinterpret_cast<const std::uint8_t*>(frame->pcm);
    for (int i = 0; i < count; ++i) {
      AudioEncoderPluginFrame sub{};
      sub.pcm = reinterpret_cast<const short*>(pcm_bytes + i * pcm);
      sub.pcmBytes = pcm;
      sub.out = frame->out + kHeadSize + i * size;
      sub.outSize = size;
      const int r = pl::guarded([&] { return state->enc_frm(state->instance, &sub); }, CSAE_ERR_PLUGIN);
      if (r != 0) return r;
      // Each sub-frame must fill exactly its slot, so the body length is fixed by the head.
      if (sub.outSize != size) return CSAE_ERR_SUB_FRAME;
    }
    frame->outSize = kHeadSize + count * size;
    return 0;
  }
  // Count 0: the plug-in gets all the PCM and all room after the head, and reports its own length.
  AudioEncoderPluginFrame body{};
  body.pcm = frame->pcm;
  body.pcmBytes = frame->pcmBytes;
  body.out = frame->out + kHeadSize;
  body.outSize = capacity - kHeadSize;
  const int r = pl::guarded([&] { return state->enc_frm(state->instance, &body); }, CSAE_ERR_PLUGIN);
  if (r != 0) return r;
  if (body.outSize < 0 || body.outSize > capacity - kHeadSize) return CSAE_ERR_SUB_FRAME;
  frame->outSize = kHeadSize + body.outSize;
  return 0;
}

}  // extern "C"
