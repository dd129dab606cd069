/*
 * Turns the XML text of a token answer into a wbta::Token. It first checks SPError on /M/C, then
 * Error on /M/C/Res, and only then reads the address, port and token attributes of /M/C/Res/Param.
 * A unique_ptr holds the parsed document, so every early return frees it. Each failure logs the
 * answer with its secrets masked and returns -3. A platform answer whose OptID names the
 * token-pair operation reads Token1 and Token2 instead of Token.
 */
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "mymxml/mymxml.h"
#include "nka_common.h"
#include "nksession/engine.h"
#include "text/secrets.h"
#include "wbta_internal.h"

namespace wbta {
namespace {

struct DocDeleter {
  void operator()(mymxmlDoc* d) const { mymxmlDelete(d); }
};

// A whole decimal number within [lo, hi], or false.
bool decimal(const char* text, long lo, long hi, long& out) {
  // The empty check matters because strtol would consume nothing and leave *end at '\0', so ""
  // would pass as 0. Leading white space is refused because strtol would skip it.
  if (!text || !*text || std::isspace(static_cast<unsigned char>(*text))) return false;
  char* end = nullptr;
  errno = 0;
  const long v = std::strtol(text, &end, 10);
  // errno catches values beyond the range of long, and *end catches trailing characters such as
  // "80x". A port of "65536" fails against hi = 65535.
  if (errno != 0 || *end != '\0' || v < lo || v > hi) return false;
  out = v;
  return true;
}

// A refusing code's number; one that is not a number still refuses.
int number_of(const char* text) {
  long v = -1;
  // "abc" yields -1, but "-5" yields -5 as it stands.
  return decimal(text, INT_MIN, INT_MAX, v) ? static_cast<int>(v) : -1;
}

// A value present and shorter than limit.
bool fits(const char* v, std::size_t limit) { return v && std::strlen(v) < limit; }

}  // namespace

int read_answer(const char* text, Form form, Token& out, int* error, const char* caller) {
  *error = 0;
  // Only a failure shows the answer.
  const auto shown = [text] { return text::mask_secrets(text); };
  std::unique_ptr<mymxmlDoc, DocDeleter> doc(mymxmlLoadString(text));
  if (!doc) {
    nk::log(1, "%s invalid xml form:\r\n%s.", caller, shown().c_str());
    return -3;
  }
  // A device may leave SPError out; the platform must say it.
  const char* sp = mymxmlGetAttributeValue(doc.get(), "/M/C", "SPError", form == Form::Device ? "0" : nullptr);
  if (!sp || std::strcmp(sp, "0") != 0) {
    // A missing attribute leaves *error at 0, so only a present, non-zero code is reported as a
    // number.
    if (sp) *error = number_of(sp);
    nk::log(1, "%s SPError %s:\r\n%s.", caller, sp ? sp : "missing", shown().c_str());
    return -3;
  }
  const char* err = mymxmlGetAttributeValue(doc.get(), "/M/C/Res", "Error", nullptr);
  if (!err || std::strcmp(err, "0") != 0) {
    if (err) *error = number_of(err);
    nk::log(1, "%s Error %s:\r\n%s.", caller, err ? err : "missing", shown().c_str());
    return -3;
  }
  const char* opt = mymxmlGetAttributeValue(doc.get(), "/M/C/Res", "OptID", "");
  // Only the platform form can be a pair. A device answer with the same OptID still reads the
  // single Token.
  out.pair = form == Form::Platform && std::strcmp(opt, "C_SCHEDULER_RequestTokenPair") == 0;
  auto param = [&](const char* name) { return mymxmlGetAttributeValue(doc.get(), "/M/C/Res/Param", name, nullptr); };
  const char* ip = param("IP");
  const char* port = param("Port");
  const char* t1 = param(out.pair ? "Token1" : "Token");
  // For a single token t2 is "", so it passes fits() and token2 comes out empty.
  const char* t2 = out.pair ? param("Token2") : "";
  long p = 0;
  // Each string must be strictly shorter than its limit, which leaves room for the terminator in
  // the caller's buffers. The port range makes the uint16_t cast below lossless.
  const bool ok = fits(ip, out.pair ? 64 : 256) && decimal(port, 0, 65535, p) && fits(t1, 64) && fits(t2, 64);
  if (!ok) {
    nk::log(1, "%s param error:\r\n%s.", caller, shown().c_str());
    return -3;
  }
  // The address and token fields change only after every check passes. out.pair, however, has
  // already been set above even on failure.
  out.address = ip;
  out.port = static_cast<std::uint16_t>(p);
  out.token = t1;
  out.token2 = t2;
  return 0;
}

}  // namespace wbta
