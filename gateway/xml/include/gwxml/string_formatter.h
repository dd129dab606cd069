#pragma once
#include <cstdint>
#include <cstring>

// Writes into a caller's fixed buffer. When a run does not fit, the part that fits is kept
// and `buffer_full` gets a chance to make room; the gateway's formatter makes none, so a
// full buffer truncates and the caller sees bytes_written() reach the buffer size.
class StringFormatter {
 public:
  StringFormatter(char* buffer, uint32_t size) : pos_(buffer), start_(buffer), end_(buffer + size) {}
  virtual ~StringFormatter() = default;
  StringFormatter(const StringFormatter&) = delete;
  StringFormatter& operator=(const StringFormatter&) = delete;

  void put(char c) {
    if (pos_ < end_) {
      *pos_++ = c;
      ++written_;
    }
  }
  void put(const char* data, uint32_t len);
  void put(const char* s) {
    if (s) put(s, static_cast<uint32_t>(std::strlen(s)));
  }

  uint32_t bytes_written() const { return written_; }
  char* start() const { return start_; }
  uint32_t space_left() const { return static_cast<uint32_t>(end_ - pos_); }

 protected:
  // Called when a run does not fit; may enlarge the buffer through set_buffer.
  virtual void buffer_full() {}
  void set_buffer(char* pos, char* start, char* end) {
    pos_ = pos;
    start_ = start;
    end_ = end;
  }
  char* pos() const { return pos_; }
  char* end() const { return end_; }

 private:
  char* pos_;
  char* start_;
  char* end_;
  uint32_t written_ = 0;
};
