// The front ends' formatter against printf: every byte it writes, at every buffer size
// that cuts the text, is the one vsnprintf writes.
#include <gtest/gtest.h>

#include <climits>
#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <cwchar>
#include <string>

#include "log_format.h"

namespace {

// Runs both on buffers of each size from 1 to the whole text plus two, prefilled alike,
// and compares the buffers entirely.
__attribute__((format(printf, 1, 2))) void expect_as_printf(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  va_list probe;
  va_copy(probe, ap);
  char whole[512];
  const int len = std::vsnprintf(whole, sizeof whole, fmt, probe);
  va_end(probe);
  // glibc refuses some malformed formats (-1); what it leaves in the buffer must match too.
  const std::size_t top = len >= 0 ? static_cast<std::size_t>(len) + 2 : 64;
  ASSERT_LT(top, sizeof whole);
  for (std::size_t size = 1; size <= top; ++size) {
    char ours[520];
    char theirs[520];
    std::memset(ours, '#', sizeof ours);
    std::memset(theirs, '#', sizeof theirs);
    va_list a;
    va_list b;
    va_copy(a, ap);
    va_copy(b, ap);
    const std::size_t len = vylog::format_message(ours, size, fmt, a);
    std::vsnprintf(theirs, size, fmt, b);
    EXPECT_EQ(len, std::strlen(theirs)) << "format \"" << fmt << "\", buffer of " << size;
    va_end(a);
    va_end(b);
    ASSERT_EQ(std::string(ours, sizeof ours), std::string(theirs, sizeof theirs))
        << "format \"" << fmt << "\", buffer of " << size;
  }
  va_end(ap);
}

TEST(LogFormat, PlainConversionsWriteWhatPrintfWrites) {
  expect_as_printf("no conversion at all");
  expect_as_printf("%s", "");
  expect_as_printf("play %d: frame %d queued, %s", 3, 1234567, "ok");
  expect_as_printf("%d %i %d %d", 0, -1, INT_MIN, INT_MAX);
  expect_as_printf("%u %u %x %X %x", 0u, UINT_MAX, 0xdeadbeefu, 0xdeadbeefu, 0u);
  expect_as_printf("%ld %ld %lu %lx", LONG_MIN, LONG_MAX, ULONG_MAX, 0xabcdefUL);
  expect_as_printf("%lld %llu %llX %lli", LLONG_MIN, ULLONG_MAX, 0x1234abcdULL, -7LL);
  expect_as_printf("%zu %zd %zx", SIZE_MAX, static_cast<ssize_t>(-5), static_cast<std::size_t>(255));
  // glibc writes "(null)"; hidden from the compiler, which warns about the literal.
  const char* volatile none = nullptr;
  expect_as_printf("[%s] [%s]", none, "text");
  expect_as_printf("%c%c%c", 'a', '%', 'z');
  expect_as_printf("%p %p", static_cast<void*>(nullptr), reinterpret_cast<void*>(0x7ffc1234abcdULL));
  expect_as_printf("100%% of %d%%", 5);
}

TEST(LogFormat, ZeroCharacterIsWrittenAndTheRestFollows) {
  // The writer stops the line at the zero byte; what lies after it must still match.
  expect_as_printf("a%cb%s", 0, "cd");
}

TEST(LogFormat, EverythingElseIsLeftToPrintf) {
  expect_as_printf("%5d|%-8.8s|%08x", 42, "subject-long", 0xbeefu);
  expect_as_printf("%+d %.3f %e", 7, 3.14159, 1e-9);
  expect_as_printf("%.*s|%*d", 3, "abcdef", 6, -12);
  expect_as_printf("%hd %hhu", static_cast<short>(-3), static_cast<unsigned char>(200));
  expect_as_printf("%ls|%lc", L"wide", static_cast<wint_t>(L'w'));
  expect_as_printf("%#x %#o %o", 255u, 8u, 9u);
  // Formats the compiler would refuse: a conversion printf does not know after plain
  // ones, and a format that ends inside a conversion.
  for (const char* odd : {"%d %s %q", "%d %s ends with %", "%d %s ends with %l"}) {
    expect_as_printf(odd, 1, "two");
  }
}

}  // namespace
