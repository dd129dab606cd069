// Creating the files of a recording: a symbolic link at the final name is refused, so a
// recording never writes through a link someone placed where it was told to write.
#pragma once

#include <string>

namespace dremon {

// Creates or empties the file for writing (O_NOFOLLOW, O_CLOEXEC, mode 0666 less the
// umask): the descriptor, or -1.
int create_file(const std::string& path);
// True when a symbolic link stands at the path.
bool is_symlink(const std::string& path);
// Writes all bytes at the offset: false on any failure.
bool write_at(int fd, long long offset, const void* data, std::size_t size);

}  // namespace dremon
