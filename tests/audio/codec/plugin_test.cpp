// Plug-in mode: decoder and encoder plug-ins built by the tests, found in P#####_name
// folders, switched by producer id, refused when a folder or file is not trusted, and
// kept inside our buffers.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <memory>
#include <string>

#include "audiocodec/audio_frame_decoder.h"
#include "audiocodec/audio_frame_encoder.h"
#include "audiocodec/csad.h"
#include "audiocodec/csae.h"
#include "frame_builders.h"

namespace fs = std::filesystem;
using testframes::Bytes;
using testframes::Pcm;

namespace {

// The plug-in directory of this process: made once, then both sides start with it.
class PluginDir : public testing::Environment {
 public:
  // Builds one P-folder per case in a fresh directory, then starts both plug-in sides on it. The
  // comments on the calls and LoadCodes' table give what each folder is expected to yield.
  void SetUp() override {
    dir_ = std::make_unique<testmedia::TempDir>();
    add("P00007_a", AD_A, "OEM_AD.so");
    add("P00007_z", AD_Z, "OEM_AD.so");  // sorts after P00007_a: never chosen
    add("P00008_b", AD_B, "OEM_AD.so");
    add("P00009_nocreate", AD_NOCREATE, "OEM_AD.so");
    add("P00010_noentry", AD_NOENTRY, "OEM_AD.so");
    add("P00011_open", AD_A, "OEM_AD.so");
    // Folder 11 is open to writing by all; LoadCodes expects no plug-in and a diagnostic line for
    // it.
    fs::permissions(dir_->path() / "P00011_open", fs::perms::all);  // writable by anyone
    add("P00012_file", AD_A, "OEM_AD.so");
    // In folder 12 only the file is writable by group and others; this is refused the same way.
    fs::permissions(dir_->path() / "P00012_file" / "OEM_AD.so", fs::perms(0666));
    add("Q00013_x", AD_A, "OEM_AD.so");  // another letter
    add("P1234_xy", AD_A, "OEM_AD.so");  // four digits
    // Folder 14 has no plug-in file: no plug-in, with a diagnostic line.
    add("P00014_empty", nullptr, nullptr);
    // A lower-case p still loads: producer 15 decodes with the B plug-in.
    add("p00015_lower", AD_B, "OEM_AD.so");
    add("P00021_enc", AE, "OEM_AE.so");
    // The trailing slash is part of the path handed to Startup and GlobalInit, and of the expected
    // startup line.
    path_ = dir_->path().string() + "/";
    // Both Startups are captured together; LoadCodes expects exactly one line from them.
    testing::internal::CaptureStdout();
    AudioFrameDecoder_Startup(path_.c_str());
    AudioFrameEncoder_Startup(path_.c_str());
    startup_print_ = testing::internal::GetCapturedStdout();
  }
  void TearDown() override {
    // Cleanup runs in reverse order of Startup, and before the directory is removed.
    AudioFrameEncoder_Cleanup();
    AudioFrameDecoder_Cleanup();
    dir_.reset();
  }
  static const std::string& path() { return path_; }
  static const std::string& startup_print() { return startup_print_; }

 private:
  // Sets the mode 0755 explicitly so the result does not depend on the umask. A null plugin leaves
  // the folder empty; otherwise the built plug-in at `plugin` is copied in under the file name
  // `as`.
  void add(const char* folder, const char* plugin, const char* as) {
    const fs::path d = dir_->path() / folder;
    fs::create_directory(d);
    fs::permissions(d, fs::perms(0755));
    if (!plugin) return;
    fs::copy_file(plugin, d / as);
    fs::permissions(d / as, fs::perms(0755));
  }
  std::unique_ptr<testmedia::TempDir> dir_;
  // Static, so that path() and startup_print() reach the values of the one registered environment.
  static inline std::string path_, startup_print_;
};

// gtest takes ownership of the environment and runs its SetUp before the first test.
[[maybe_unused]] testing::Environment* const env = testing::AddGlobalTestEnvironment(new PluginDir);

struct SetDeleter {
  void operator()(AudioFrameDecoder* s) const { AudioFrameDecoder_Delete(s); }
};
struct EncDeleter {
  void operator()(AudioFrameEncoder* e) const { AudioFrameEncoder_Delete(e); }
};
struct CsadDeleter {
  void operator()(CSAD* s) const { CSAD_Delete(s); }
};

// A fixed-form frame of `count` 84-byte sub-frames (80 payload bytes, 160 PCM bytes).
Bytes plugin_frame(std::uint16_t producer, std::uint16_t count, std::uint8_t first_byte = 1) {
  Bytes payload(80);
  for (std::size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<std::uint8_t>(i + 1);
  payload[0] = first_byte;
  return testframes::fixed_frame(84, count, 160, 0x30, std::vector<Bytes>(count, payload), producer);
}

int decode(AudioFrameDecoder* s, const Bytes& f, Pcm* out = nullptr) {
  short* pcm = nullptr;
  // n is the number of PCM bytes, or negative on failure; pcm points into the decoder's own
  // buffer.
  const int n = AudioFrameDecoder_Decode(s, f.data(), static_cast<int>(f.size()), 0, &pcm);
  if (out && n > 0) out->assign(pcm, pcm + n / 2);
  return n;
}

}  // namespace

TEST(DecoderPlugins, SwitchedByProducerId) {
  std::unique_ptr<AudioFrameDecoder, SetDeleter> set(AudioFrameDecoder_Create());
  ASSERT_TRUE(set);
  struct Step {
    std::uint16_t producer;
    int marker;
  };
  // Producer 7 goes to A, 8 to B, and back to 7 to check the switch back. Producer 15 is the
  // lower-case folder holding B.
  for (const Step& s : {Step{7, 7000}, Step{8, 8000}, Step{7, 7000}, Step{15, 8000}}) {
    Pcm out;
    ASSERT_EQ(decode(set.get(), plugin_frame(s.producer, 2), &out), 320) << s.producer;
    EXPECT_EQ(out[0], s.marker + 1) << s.producer;
    // The last sample of the second sub-frame: MARKER + 80.
    EXPECT_EQ(out[80 + 79], s.marker + 80) << s.producer;
  }
  // Opus stays built in.
  const auto opus = testframes::encode_all("OPUS", testmedia::speech(16000), 2);
  ASSERT_EQ(opus.size(), 2u);
  EXPECT_EQ(decode(set.get(), opus[0]), 640);
  // The decoded-size limit holds for plug-ins too.
  Bytes big = plugin_frame(7, 1);
  // Offsets 18 and 22, read by the encoder test as sub-frame count and PCM bytes per sub-frame,
  // announce 11 × 960 = 10560 bytes here.
  media::bytes::put_le16(&big[18], 11);
  media::bytes::put_le16(&big[22], 960);
  EXPECT_EQ(decode(set.get(), big), -1);
}

TEST(DecoderPlugins, LoadCodes) {
  struct Case {
    std::uint16_t id;
    int result;
    bool diagnostic;
  };
  const Case cases[] = {
      {7, 0, false},
      {8, 0, false},
      {9, CSAD_ERR_CREATE, false},
      {10, CSAD_ERR_ENTRY, false},
      {11, CSAD_ERR_NO_PLUGIN, true},
      {12, CSAD_ERR_NO_PLUGIN, true},
      {13, CSAD_ERR_NO_PLUGIN, false},
      {1234, CSAD_ERR_NO_PLUGIN, false},
      {14, CSAD_ERR_NO_PLUGIN, true},
      {15, 0, false},
      {16, CSAD_ERR_NO_PLUGIN, false},
  };
  for (const Case& c : cases) {
    CSAD* raw = nullptr;
    // A fresh CSAD per case, so an earlier load cannot affect the next.
    ASSERT_EQ(CSAD_Create(&raw), 0);
    std::unique_ptr<CSAD, CsadDeleter> s(raw);
    testing::internal::CaptureStdout();
    EXPECT_EQ(CSAD_Load(s.get(), c.id), c.result) << c.id;
    const std::string printed = testing::internal::GetCapturedStdout();
    EXPECT_EQ(printed.empty(), !c.diagnostic) << c.id << ": " << printed;
    if (c.diagnostic) {
      // A diagnostic is a single line ending in "\r\n".
      EXPECT_EQ(printed.find("\r\n"), printed.size() - 2) << "one line: " << printed;
    }
    if (c.result == 0) {
      // Loading again into the same instance returns CSAD_ERR_LOADED.
      EXPECT_EQ(CSAD_Load(s.get(), c.id), CSAD_ERR_LOADED);
    }
  }
  // A directory that cannot be listed, then the real one again.
  testmedia::TempDir gone;
  const std::string gone_path = gone.path().string() + "/";
  // GlobalInit accepts the path; listing it fails only once the directory is removed.
  ASSERT_EQ(CSAD_GlobalInit(gone_path.c_str()), 0);
  fs::remove_all(gone.path());
  CSAD* raw = nullptr;
  ASSERT_EQ(CSAD_Create(&raw), 0);
  std::unique_ptr<CSAD, CsadDeleter> s(raw);
  EXPECT_EQ(CSAD_Load(s.get(), 7), CSAD_ERR_LIST);
  // The real directory is restored, and the same CSAD then loads 7.
  ASSERT_EQ(CSAD_GlobalInit(PluginDir::path().c_str()), 0);
  EXPECT_EQ(CSAD_Load(s.get(), 7), 0);
  // Longer than 255 characters: refused, never cut.
  EXPECT_EQ(CSAD_GlobalInit((PluginDir::path() + std::string(256, 'x')).c_str()), -1);
  EXPECT_EQ(CSAD_GlobalInit(nullptr), -1);
  EXPECT_EQ(PluginDir::startup_print(), "CSAE_GlobalInit Path:" + PluginDir::path() + "\n");
}

// The plug-in directory itself may be fine while a directory above it is open to all; and
// a plug-in swapped for a link after it was loaded once is not followed.
TEST(DecoderPlugins, RefusedThroughAnOpenDirectoryOrALink) {
  testmedia::TempDir outer;
  const fs::path open_dir = outer.path() / "open";
  const fs::path folder = open_dir / "plugins" / "P00007_a";
  fs::create_directories(folder);
  // Only the top directory's mode changes below; the plugins and P00007_a folders stay 0755.
  fs::permissions(open_dir / "plugins", fs::perms(0755));
  fs::permissions(folder, fs::perms(0755));
  fs::copy_file(AD_A, folder / "OEM_AD.so");
  fs::permissions(folder / "OEM_AD.so", fs::perms(0755));
  const std::string dir = (open_dir / "plugins").string() + "/";
  ASSERT_EQ(CSAD_GlobalInit(dir.c_str()), 0);
  // Each load uses a fresh CSAD and checks whether "refused" was printed.
  auto load = [](int expected, bool refused) {
    CSAD* raw = nullptr;
    ASSERT_EQ(CSAD_Create(&raw), 0);
    std::unique_ptr<CSAD, CsadDeleter> s(raw);
    testing::internal::CaptureStdout();
    EXPECT_EQ(CSAD_Load(s.get(), 7), expected);
    const std::string printed = testing::internal::GetCapturedStdout();
    EXPECT_EQ(printed.find("refused") != std::string::npos, refused) << printed;
  };
  fs::permissions(open_dir, fs::perms::all);
  load(CSAD_ERR_NO_PLUGIN, true);
  fs::permissions(open_dir, fs::perms(0755));
  load(0, false);
  fs::remove(folder / "OEM_AD.so");
  fs::create_symlink(AD_A, folder / "OEM_AD.so");
  load(CSAD_ERR_NO_PLUGIN, true);
  // The shared plug-in directory is set again for the tests that follow.
  ASSERT_EQ(CSAD_GlobalInit(PluginDir::path().c_str()), 0);
}

TEST(DecoderPlugins, OutputStaysInOurBuffers) {
  std::unique_ptr<AudioFrameDecoder, SetDeleter> set(AudioFrameDecoder_Create());
  struct Case {
    const char* what;
    Bytes frame;
    int result;
    // The rest of each 80-sample slot is expected to be zero.
    int samples_at_marker;  // per sub-frame; the rest of each slot must be zero
  };
  Bytes silence = plugin_frame(7, 3);
  // Every byte after the first 28 bytes becomes 0xFF.
  std::fill(silence.begin() + 28, silence.end(), 0xFF);
  const Case cases[] = {
      {"whole sub-frames", plugin_frame(7, 3), 480, 80},
      {"short sub-frames are padded with zeros", plugin_frame(7, 3, 0xEE), 480, 40},
      {"the all-0xFF silence marker, without the plug-in", silence, 480, 0},
      {"a plug-in that throws", plugin_frame(7, 1, 0xCC), -1, 0},
      {"a plug-in's own error", plugin_frame(7, 1, 0xBB), -1, 0},
  };
  for (const Case& c : cases) {
    Pcm out;
    ASSERT_EQ(decode(set.get(), c.frame, &out), c.result) << c.what;
    // Checks each of the three 80-sample slots: non-zero exactly at the first samples_at_marker
    // positions.
    for (int sub = 0; c.result > 0 && sub < 3; ++sub)
      for (int i = 0; i < 80; ++i)
        ASSERT_EQ(out[static_cast<std::size_t>(sub * 80 + i)] != 0, i < c.samples_at_marker) << c.what << " " << i;
  }

  // Straight through CSAD: the plug-in's codes come back unchanged, a throw is -105, and
  // variable-form output that would pass 20500 bytes is -105.
  CSAD* raw = nullptr;
  ASSERT_EQ(CSAD_Create(&raw), 0);
  std::unique_ptr<CSAD, CsadDeleter> s(raw);
  // 65536 bytes is well above 20500, so the limit must come from CSAD, not from this buffer.
  std::vector<std::uint8_t> out(65536);
  auto dec = [&](const Bytes& f) {
    AudioPluginFrame pf{};
    // CSAD_DecFrm gets the frame from byte 12 on. The producer id it reports must equal the le16
    // at offset 20.
    pf.data = f.data() + 12;
    pf.size = static_cast<int>(f.size() - 12);
    pf.out = out.data();
    std::uint16_t id = 0;
    const int r = CSAD_DecFrm(s.get(), &id, &pf);
    EXPECT_EQ(id, media::bytes::get_le16(f.data() + 20));
    return std::make_pair(r, pf);
  };
  EXPECT_EQ(dec(plugin_frame(7, 1, 0xBB)).first, 3);
  EXPECT_EQ(dec(plugin_frame(7, 1, 0xCC)).first, CSAD_ERR_PLUGIN);
  const auto two = dec(testframes::variable_frame(0, 0x30, {Bytes(100, 2), Bytes(50, 3)}, 8));
  EXPECT_EQ(two.first, 0);
  // Two bytes of PCM per payload byte of the 100- and 50-byte items. The B plug-in names itself
  // "B8".
  EXPECT_EQ(two.second.outSize, 2 * (100 + 50));
  EXPECT_STREQ(two.second.name, "B8");
  // Two 6004-byte items would decode to well over 20500 bytes.
  EXPECT_EQ(dec(testframes::variable_frame(0, 0x30, {Bytes(6004, 2), Bytes(6004, 3)}, 8)).first, CSAD_ERR_PLUGIN);
}

TEST(EncoderPlugins, FramesFromThePlugin) {
  int n = 0;
  // The third argument, 100, is the first value of the le32 at offset 4, which then rises by 10
  // per frame.
  std::unique_ptr<AudioFrameEncoder, EncDeleter> e(AudioFrameEncoder_Create(21, "FAKE2", 100, &n));
  ASSERT_TRUE(e);
  // 640 PCM bytes per call: the plug-in's two sub-frames of 320 bytes.
  ASSERT_EQ(n, 640);
  const Pcm& speech = testmedia::speech(8000);
  Bytes out(1024);
  for (std::uint32_t k = 0; k < 2; ++k) {
    // 12 + 16 bytes of heads, then two 164-byte sub-frames: 356 bytes.
    ASSERT_EQ(AudioFrameEncoder_Encode(e.get(), speech.data() + 4000, n, out.data(), 1024), 12 + 16 + 2 * 164);
    EXPECT_EQ(media::bytes::get_le32(&out[4]), 100 + 10 * k);  // (320 * 1000 / 64000) * 2
    EXPECT_EQ(media::bytes::get_le16(&out[12]), 164);
    EXPECT_EQ(media::bytes::get_le16(&out[18]), 2);
    EXPECT_EQ(media::bytes::get_le16(&out[20]), 21);  // the plug-in's codec id
    EXPECT_EQ(media::bytes::get_le16(&out[22]), 320);
    EXPECT_EQ(out[24], media::audio_volume_byte({speech.data() + 4000, 320}));
    EXPECT_EQ(out[28], 0x30);
    // Each sub-frame starts with the 0x30 that the plug-in writes.
    EXPECT_EQ(out[28 + 164], 0x30);
  }
  struct Case {
    const char* name;
    int bytes, capacity, result;
  };
  const Case cases[] = {
      {"FAKE2", 960, 1024, CSAE_ERR_PCM},          // not the plug-in's two sub-frames
      {"FAKE2", 640, 12 + 16 + 2 * 164 - 1, -1},   // the frame would not fit
      {"BADSIZE", 640, 1024, CSAE_ERR_SUB_FRAME},  // a sub-frame of another size
      {"VAR", 640, 1024, 12 + 16 + 4 + 4 + 320},
      {"POSITIVE", 640, 1024, -300},  // the plug-in's own code, never a length
  };
  for (const Case& c : cases) {
    int pcm = 0;
    std::unique_ptr<AudioFrameEncoder, EncDeleter> enc(AudioFrameEncoder_Create(21, c.name, 0, &pcm));
    ASSERT_TRUE(enc) << c.name;
    EXPECT_EQ(AudioFrameEncoder_Encode(enc.get(), speech.data(), c.bytes, out.data(), c.capacity), c.result) << c.name;
  }
  // An algorithm name the plug-in does not know gives null, and so does an id with no plug-in
  // folder.
  EXPECT_EQ(AudioFrameEncoder_Create(21, "NOSUCH", 0, &n), nullptr);
  EXPECT_EQ(AudioFrameEncoder_Create(22, "FAKE2", 0, &n), nullptr);
  // OPUS stays built in even under a plug-in id.
  std::unique_ptr<AudioFrameEncoder, EncDeleter> opus(AudioFrameEncoder_Create(21, "OPUS", 0, &n));
  EXPECT_TRUE(opus);
  EXPECT_EQ(n, 640);
}
