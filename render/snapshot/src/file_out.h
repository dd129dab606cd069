// Writing a snapshot's bytes to its file.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>

namespace snapshot {

// Creates (or empties) the file "wb"; null when it cannot.
inline std::FILE* create_file(const char* path) { return path ? std::fopen(path, "wb") : nullptr; }

// Writes the bytes and closes the file: false when any byte could not be written, a full
// disk included (the file is closed all the same).
inline bool write_and_close(std::FILE* f, const std::uint8_t* data, std::size_t size) {
  const bool written = std::fwrite(data, 1, size, f) == size;
  const bool flushed = std::fflush(f) == 0;
  const bool closed = std::fclose(f) == 0;
  return written && flushed && closed;
}

}  // namespace snapshot
