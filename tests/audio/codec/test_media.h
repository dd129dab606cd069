// Test media made at test time (espeak-ng speech through ffmpeg), files and signal
// comparison for the audio codec tests.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace testmedia {

using Pcm = std::vector<std::int16_t>;
using Bytes = std::vector<std::uint8_t>;

// A folder removed with everything in it when the object goes.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }
  std::string file(const std::string& name) const { return (path_ / name).string(); }

 private:
  std::filesystem::path path_;
};

// Runs a shell command of the test itself; its exit status.
int run(const std::string& command);

Bytes read_file(const std::string& path);
void write_file(const std::string& path, const void* data, std::size_t size);
inline void write_file(const std::string& path, const Bytes& b) { write_file(path, b.data(), b.size()); }
Pcm read_pcm(const std::string& path);  // raw s16le
void write_pcm(const std::string& path, const Pcm& pcm);

// A few seconds of synthetic speech (espeak-ng), mono s16 at `rate`, made once per process.
const Pcm& speech(int rate);

// Signal-to-noise ratio of `test` against `ref` over their common length, in dB.
double snr_db(const Pcm& ref, const Pcm& test);
// The best SNR over relative shifts of up to `max_lag` samples either way (decoders
// differ in the delay they keep at the start).
double best_snr_db(const Pcm& ref, const Pcm& test, int max_lag);

}  // namespace testmedia
