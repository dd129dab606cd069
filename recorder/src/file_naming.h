// Which writer a file name asks for, and the names of the files of a split recording.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace dremon {

enum class WriterKind { Mp4, Wav, Avi };

// Longest path the writer builds or takes from a naming callback (its buffer is 1024
// bytes with the terminating zero).
inline constexpr std::size_t kMaxPathChars = 1023;

// By the extension of the file name (the last path component), in any letter case;
// nullopt for any other extension or none.
std::optional<WriterKind> writer_for_path(std::string_view path);

// "base_N.ext" split at the last '.' of the file name, or "path_N" when the name has no
// '.'; nullopt when the result would be longer than kMaxPathChars.
std::optional<std::string> numbered_path(const std::string& path, int counter);

}  // namespace dremon
