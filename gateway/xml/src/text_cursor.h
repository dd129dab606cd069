#pragma once
#include <cstdint>
#include <cstring>

// The parser's scanner over a byte range. Line ends are LF, CR LF or a lone CR, each
// counted once, so diagnostics name the line an editor shows.
class TextCursor {
 public:
  TextCursor(const char* begin, const char* end) : pos_(begin), end_(end) {}

  bool at_end() const { return pos_ >= end_; }
  uint32_t remaining() const { return static_cast<uint32_t>(end_ - pos_); }
  const char* pos() const { return pos_; }
  const char* end() const { return end_; }
  int line() const { return line_; }
  // The byte at offset `ahead`, or 0 past the end (callers check remaining() first
  // where a NUL in the input would matter).
  char peek(uint32_t ahead = 0) const { return ahead < remaining() ? pos_[ahead] : '\0'; }

  void step() {
    if (pos_ >= end_) return;
    char c = *pos_++;
    if (c == '\n' || (c == '\r' && (pos_ >= end_ || *pos_ != '\n'))) ++line_;
  }
  void step(uint32_t n) {
    while (n-- > 0 && pos_ < end_) step();
  }
  // Moves to the next occurrence of c (or the end); true when found.
  bool skip_to(char c) {
    const void* hit = std::memchr(pos_, c, remaining());
    const char* target = hit ? static_cast<const char*>(hit) : end_;
    while (pos_ < target) step();
    return hit != nullptr;
  }
  // Moves to the next occurrence of the text (or the end); true when found.
  bool skip_to(const char* text, uint32_t len) {
    while (remaining() >= len) {
      if (std::memcmp(pos_, text, len) == 0) return true;
      step();
    }
    return false;
  }
  bool starts_with(const char* text, uint32_t len) const {
    return remaining() >= len && std::memcmp(pos_, text, len) == 0;
  }
  void skip_whitespace() {
    while (pos_ < end_ && ((*pos_ >= 9 && *pos_ <= 13) || *pos_ == ' ')) step();
  }

 private:
  const char* pos_;
  const char* end_;
  int line_ = 1;
};
