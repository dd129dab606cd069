/*
 * Provides the helpers the codec tests share. TempDir makes a unique folder under TMPDIR, or /tmp
 * when that is unset or empty, and removes it with all its contents on destruction. speech
 * synthesizes a fixed sentence with espeak-ng inside such a folder, converts it with ffmpeg to
 * mono s16le at the rate asked, and caches the samples per rate for the whole process. read_pcm
 * and write_pcm convert little-endian bytes to samples and back. best_snr_db slides one signal
 * against the other and keeps the highest SNR over their overlap.
 */
#include "test_media.h"

#include <stdlib.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <map>
#include <stdexcept>

namespace testmedia {

TempDir::TempDir() {
  const char* base = std::getenv("TMPDIR");
  std::string tmpl = std::string(base && *base ? base : "/tmp") + "/audiocodec.XXXXXX";
  // mkdtemp replaces the XXXXXX in place, so tmpl ends up holding the created folder's name.
  if (!::mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
  path_ = tmpl;
}

TempDir::~TempDir() {
  std::error_code ec;
  // The error_code overload keeps the destructor from throwing when removal fails.
  std::filesystem::remove_all(path_, ec);
}

int run(const std::string& command) {
  const int status = std::system(command.c_str());
  // std::system returns a wait status; anything other than a normal exit, such as death by a
  // signal, becomes -1.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

Bytes read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), {});
}

void write_file(const std::string& path, const void* data, std::size_t size) {
  std::ofstream out(path, std::ios::binary);
  out.write(static_cast<const char*>(data), static_cast<std::streamsize>(size));
}

Pcm read_pcm(const std::string& path) {
  const Bytes b = read_file(path);
  Pcm p(b.size() / 2);
  // Little-endian: the low byte comes first. An odd last byte is dropped by the division above.
  for (std::size_t i = 0; i < p.size(); ++i) p[i] = static_cast<std::int16_t>(b[2 * i] | (b[2 * i + 1] << 8));
  return p;
}

void write_pcm(const std::string& path, const Pcm& pcm) {
  Bytes b(pcm.size() * 2);
  for (std::size_t i = 0; i < pcm.size(); ++i) {
    b[2 * i] = static_cast<std::uint8_t>(pcm[i]);
    b[2 * i + 1] = static_cast<std::uint8_t>(static_cast<std::uint16_t>(pcm[i]) >> 8);
  }
  write_file(path, b);
}

const Pcm& speech(int rate) {
  // std::map nodes do not move on insertion, so references returned for earlier rates stay valid.
  static std::map<int, Pcm> made;
  auto it = made.find(rate);
  if (it != made.end()) return it->second;
  TempDir dir;
  const std::string wav = dir.file("speech.wav"), raw = dir.file("speech.raw");
  const std::string text =
      "The quick brown fox jumps over the lazy dog. Seven cameras watch the gate; "
      "the guard answers every call within a minute.";
  if (run("espeak-ng -s 150 -w '" + wav + "' '" + text + "' >/dev/null 2>&1") != 0 ||
      run("ffmpeg -loglevel error -y -i '" + wav + "' -ac 1 -ar " + std::to_string(rate) + " -f s16le '" + raw + "'") !=
          0)
    throw std::runtime_error("cannot make speech with espeak-ng and ffmpeg");
  return made[rate] = read_pcm(raw);
}

namespace {

double snr_at(const Pcm& ref, std::size_t a, const Pcm& test, std::size_t b) {
  // Only the overlap of the two signals from positions a and b is compared.
  const std::size_t n = std::min(ref.size() - a, test.size() - b);
  double signal = 0, noise = 0;
  for (std::size_t i = 0; i < n; ++i) {
    const double r = ref[a + i], d = r - test[b + i];
    signal += r * r;
    noise += d * d;
  }
  // Identical signals give 200 dB instead of dividing by zero.
  if (noise == 0) return 200.0;
  return 10.0 * std::log10(signal / noise);
}

}  // namespace

double snr_db(const Pcm& ref, const Pcm& test) { return snr_at(ref, 0, test, 0); }

double best_snr_db(const Pcm& ref, const Pcm& test, int max_lag) {
  double best = -1e9;
  for (int lag = -max_lag; lag <= max_lag; ++lag) {
    const std::size_t a = lag > 0 ? static_cast<std::size_t>(lag) : 0;
    const std::size_t b = lag < 0 ? static_cast<std::size_t>(-lag) : 0;
    // Lags that start past either signal's end are skipped; if all are skipped, -1e9 is returned.
    if (a >= ref.size() || b >= test.size()) continue;
    best = std::max(best, snr_at(ref, a, test, b));
  }
  return best;
}

}  // namespace testmedia
