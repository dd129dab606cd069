// Which pages may use the PC's microphone (talk and call). A browser asks the user before a
// page hears the microphone; the gateway has nobody to ask, so the user names the pages in
// the setting microphone_origins instead, and every other page is refused. A program on this
// machine needs no leave: it could open the microphone itself.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace gw {

// Who sends a request, as far as the microphone is concerned (http/caller.h tells it).
struct Caller {
  // The request carries a browser's marks: a page sent it, not a local program.
  bool page = false;
  // The page's origin as its Origin header names it (lower case); empty when the page's
  // browser sent no Origin (a load without CORS), so that its origin is not known.
  std::string origin;
};

class MicrophoneOrigins {
 public:
  // The setting's text: origins separated by commas ("https://platform.example:8443"), "*"
  // for any page. Blanks around an entry and empty entries are dropped; origins are
  // compared in lower case, as browsers send them. Empty: no page.
  static MicrophoneOrigins parse(std::string_view setting);

  // A local program always; a page when the list holds "*" or its origin.
  bool allows(const Caller& caller) const;
  // The list as it is applied, for the start-up log ("" when empty).
  std::string text() const;

 private:
  bool any_ = false;
  std::vector<std::string> origins_;
};

}  // namespace gw
