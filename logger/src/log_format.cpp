#include "log_format.h"

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <sys/types.h>

namespace vylog {

namespace {

// printf's general formatting interprets the whole format for every call and goes
// through a string stream; for a short line that costs more than the rest of the line.
class Writer {
 public:
  Writer(char* buf, std::size_t size) : out_(buf), end_(buf + size - 1) {}

  void put(const char* text, std::size_t len) {
    const std::size_t room = static_cast<std::size_t>(end_ - out_);
    if (len > room) len = room;
    // Most pieces are a few bytes: a call to memcpy costs more than copying them.
    if (len <= 16) {
      for (std::size_t i = 0; i < len; ++i) out_[i] = text[i];
    } else {
      std::memcpy(out_, text, len);
    }
    out_ += len;
  }
  void put_char(char c) {
    if (out_ == end_) return;
    // A zero byte ends the text as printf's reader sees it; what follows is still written.
    if (c == '\0' && first_zero_ == nullptr) first_zero_ = out_;
    *out_++ = c;
  }
  void put_text(const char* text) { put(text, strnlen(text, static_cast<std::size_t>(end_ - out_))); }
  // The base is a constant of each instance: a division by a constant is a multiplication,
  // one by a variable costs tens of cycles per digit. Decimal numbers go two digits a step.
  template <unsigned kBase>
  void put_unsigned(unsigned long long v, bool upper) {
    static constexpr char kPairs[] =
        "00010203040506070809101112131415161718192021222324252627282930313233343536373839"
        "40414243444546474849505152535455565758596061626364656667686970717273747576777879"
        "8081828384858687888990919293949596979899";
    const char* digits = upper ? "0123456789ABCDEF" : "0123456789abcdef";
    char text[24];
    char* p = text + sizeof text;
    if constexpr (kBase == 10) {
      while (v >= 100) {
        const unsigned pair = static_cast<unsigned>(v % 100) * 2;
        v /= 100;
        *--p = kPairs[pair + 1];
        *--p = kPairs[pair];
      }
      if (v >= 10) {
        *--p = kPairs[v * 2 + 1];
        *--p = kPairs[v * 2];
      } else {
        *--p = static_cast<char>('0' + v);
      }
    } else {
      do {
        *--p = digits[v % kBase];
        v /= kBase;
      } while (v != 0);
    }
    put(p, static_cast<std::size_t>(text + sizeof text - p));
  }
  void put_signed(long long v) {
    if (v < 0) {
      put("-", 1);
      put_unsigned<10>(0ULL - static_cast<unsigned long long>(v), false);
    } else {
      put_unsigned<10>(static_cast<unsigned long long>(v), false);
    }
  }
  // The length of the text up to its first zero byte.
  std::size_t finish(const char* buf) {
    *out_ = '\0';
    return static_cast<std::size_t>((first_zero_ != nullptr ? first_zero_ : out_) - buf);
  }

 private:
  char* out_;
  char* const end_;
  char* first_zero_ = nullptr;
};

enum class Length { kNone, kLong, kLongLong, kSize };

}  // namespace

std::size_t format_message(char* buf, std::size_t size, const char* fmt, va_list ap) {
  va_list whole;
  va_copy(whole, ap);
  Writer w(buf, size);
  const char* p = fmt;
  bool plain = true;
  while (plain) {
    // A log format's stretches of text are short: a plain loop beats a call to strchr.
    const char* pct = p;
    while (*pct != '\0' && *pct != '%') ++pct;
    w.put(p, static_cast<std::size_t>(pct - p));
    if (*pct == '\0') break;
    p = pct + 1;
    Length length = Length::kNone;
    if (*p == 'l') {
      ++p;
      length = Length::kLong;
      if (*p == 'l') {
        ++p;
        length = Length::kLongLong;
      }
    } else if (*p == 'z') {
      ++p;
      length = Length::kSize;
    }
    const char conv = *p;
    switch (conv) {
      case 'd':
      case 'i':
        switch (length) {
          case Length::kNone:
            w.put_signed(va_arg(ap, int));
            break;
          case Length::kLong:
            w.put_signed(va_arg(ap, long));
            break;
          case Length::kLongLong:
            w.put_signed(va_arg(ap, long long));
            break;
          case Length::kSize:
            w.put_signed(va_arg(ap, ssize_t));
            break;
        }
        break;
      case 'u':
      case 'x':
      case 'X': {
        unsigned long long v = 0;
        switch (length) {
          case Length::kNone:
            v = va_arg(ap, unsigned);
            break;
          case Length::kLong:
            v = va_arg(ap, unsigned long);
            break;
          case Length::kLongLong:
            v = va_arg(ap, unsigned long long);
            break;
          case Length::kSize:
            v = va_arg(ap, std::size_t);
            break;
        }
        if (conv == 'u')
          w.put_unsigned<10>(v, false);
        else
          w.put_unsigned<16>(v, conv == 'X');
        break;
      }
      case 's':
      case 'c':
      case 'p':
      case '%':
        // %ls and %lc convert wide text by the locale: printf's.
        if (length != Length::kNone) {
          plain = false;
        } else if (conv == 's') {
          const char* text = va_arg(ap, const char*);
          w.put_text(text != nullptr ? text : "(null)");
        } else if (conv == 'c') {
          w.put_char(static_cast<char>(va_arg(ap, int)));
        } else if (conv == 'p') {
          const void* v = va_arg(ap, const void*);
          if (v == nullptr) {
            w.put("(nil)", 5);
          } else {
            w.put("0x", 2);
            w.put_unsigned<16>(reinterpret_cast<std::uintptr_t>(v), false);
          }
        } else {
          w.put("%", 1);
        }
        break;
      default:
        plain = false;
        break;
    }
    ++p;
  }
  std::size_t len = 0;
  if (plain) {
    len = w.finish(buf);
  } else {
    std::vsnprintf(buf, size, fmt, whole);
    len = std::strlen(buf);
  }
  va_end(whole);
  return len;
}

}  // namespace vylog
