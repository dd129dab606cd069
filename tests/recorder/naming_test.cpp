// Which writer a name asks for, and the names of the files of a split recording.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "dremon_impl.h"
#include "file_naming.h"

namespace {

using dremon::WriterKind;

// The kind comes from the extension of the last path component, compared without case. A dot in a
// directory name does not count, and a name with no dot maps to no writer.
TEST(WriterChoice, ByTheFileNamesOwnExtension) {
  struct Case {
    const char* path;
    std::optional<WriterKind> kind;
  } cases[] = {
      {"/rec/a.mp4", WriterKind::Mp4},
      {"/rec/A.MP4", WriterKind::Mp4},
      {"clip.avi.mp4", WriterKind::Mp4},
      {"x.avi/clip.mp4", WriterKind::Mp4},
      {"x.mp4/clip.avi", WriterKind::Avi},
      {"talk.WaV", WriterKind::Wav},
      {"/rec/a.txt", std::nullopt},
      {"/rec/a.mp4.txt", std::nullopt},
      {"x.mp4/clip", std::nullopt},
      {"x.mp4/", std::nullopt},
      {"mp4", std::nullopt},
      {"", std::nullopt},
  };
  // Streaming c.path into the assertion names the failing case in the output.
  for (const Case& c : cases) EXPECT_EQ(dremon::writer_for_path(c.path), c.kind) << c.path;
}

// `_n` goes before the last dot of the file name only; if that name has no dot, `_n` is appended.
TEST(SplitNames, NumberBeforeTheLastDotOfTheFileName) {
  struct Case {
    const char* path;
    int n;
    const char* want;
  } cases[] = {
      {"rec.mp4", 1, "rec_1.mp4"},
      {"/d/rec.x.mp4", 2, "/d/rec.x_2.mp4"},
      {"/d.x/rec", 1, "/d.x/rec_1"},  // a dotless name in a dotted directory
      {"rec", 3, "rec_3"},
  };
  for (const Case& c : cases) EXPECT_EQ(dremon::numbered_path(c.path, c.n), std::string(c.want)) << c.path;
  // Worked numbers: (kMaxPathChars-5) characters plus ".mp4" plus "_1" is kMaxPathChars+1, which
  // is too long, so no path is returned. One character shorter gives exactly kMaxPathChars, which
  // the test accepts.
  const std::string longest(dremon::kMaxPathChars - 5, 'a');
  EXPECT_EQ(dremon::numbered_path(longest + ".mp4", 1), std::nullopt) << "built whole or not at all";
  EXPECT_EQ(dremon::numbered_path(longest.substr(1) + ".mp4", 1)->size(), dremon::kMaxPathChars);
}

// A writer that only names files.
class Namer : public DremonImpl {
 public:
  int open(const char*) override { return 0; }
  int close() override { return 0; }
  int setAudioOnly() override { return 0; }
  int setMaxFileLength(std::uint32_t) override { return 0; }
  int pumpVideoFrame(const std::uint8_t*, int) override { return 0; }
  int pumpAudioFrame(const std::uint8_t*, int) override { return 0; }
  int pumpCallAudioFrame(const std::uint8_t*, int) override { return 0; }
  int setPrivateData(const char*) override { return 0; }
  Held held() const override { return {}; }
};

struct Answer {
  int result;
  std::string text;
  // The text member is copied without its terminating zero, which relies on the zeroed buffer that
  // the callback checks on entry.
  bool fill = false;  // the whole buffer without a zero byte
  hDremon seen = nullptr;
  int calls = 0;
};

// The test assumes the callback's buffer is 1024 bytes. It records the handle and counts calls,
// then writes either the whole buffer or only the text.
int answer(hDremon writer, char* buffer, void* user) {
  auto* a = static_cast<Answer*>(user);
  a->seen = writer;
  ++a->calls;
  EXPECT_EQ(std::string(buffer, 1024), std::string(1024, '\0')) << "the buffer comes zeroed";
  if (a->fill)
    std::fill(buffer, buffer + 1024, 'x');
  else
    a->text.copy(buffer, a->text.size());
  return a->result;
}

std::vector<std::string> names(Namer& n, int count) {
  std::vector<std::string> out;
  for (int i = 0; i < count; ++i) out.push_back(n.createFilePath("/d/rec.mp4").value_or("<none>"));
  return out;
}

TEST(SplitNames, CallbackNamesFilesAndFallsBackWhenItDeclines) {
  {
    Namer n;
    EXPECT_EQ(names(n, 3), (std::vector<std::string>{"/d/rec.mp4", "/d/rec_1.mp4", "/d/rec_2.mp4"}));
  }
  {
    Namer n;
    Answer a{0, "/d/same.mp4"};
    n.setCreateFilePathCallback(answer, &a);
    EXPECT_EQ(names(n, 3), (std::vector<std::string>{"/d/rec.mp4", "/d/same.mp4", "/d/same.mp4"}));
    // The callback is first asked for the second file, so after three names it has run twice.
    EXPECT_EQ(a.calls, 2) << "the first file bears the name given to open";
    // The handle passed to the callback compares equal to the writer's own address.
    EXPECT_EQ(a.seen, &n);
  }
  {
    Namer n;  // a non-zero answer, or a name without its zero, counts as no callback
    Answer declines{1, "/d/no.mp4"}, unterminated{0, "", true};
    n.setCreateFilePathCallback(answer, &declines);
    EXPECT_EQ(names(n, 2), (std::vector<std::string>{"/d/rec.mp4", "/d/rec_1.mp4"}));
    n.setCreateFilePathCallback(answer, &unterminated);
    // Numbering goes on from _2 even after the callback changes, so the fallback counter keeps
    // running across calls that the callback declines.
    EXPECT_EQ(names(n, 1), (std::vector<std::string>{"/d/rec_2.mp4"}));
  }
}

TEST(SplitClock, SplitsWhenTheFrameIsMoreThanTheLengthPastTheStart) {
  dremon::SplitClock c;
  c.setLength(60);
  std::vector<std::uint32_t> starts;
  for (std::uint32_t s = 1000; s <= 1130; ++s) {
    c.observe(s);
    // Traced: with a start of 1000 and a length of 60, 1060 is not more than 60 past the start but
    // 1061 is. Restarting at 1061 makes the next split 1122, and 1130 is too early for a third.
    if (c.due(s)) {
      c.restart(s);
      starts.push_back(s);
    }
  }
  EXPECT_EQ(starts, (std::vector<std::uint32_t>{1061, 1122}));
  dremon::SplitClock never;
  never.observe(5);
  // A default clock is expected to have length 0, which never makes a split due, even 100000 past
  // the start.
  EXPECT_FALSE(never.due(5u + 100000u)) << "length 0 never splits";
}

}  // namespace
