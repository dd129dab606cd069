// Feeds arbitrary query strings and bodies to the request-parameter reader: whatever a page
// sends, lookups must stay inside the input and never crash.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "api/request_params.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // The first byte splits the input into a query string and a body.
  if (size == 0) return 0;
  const size_t split = data[0] % (size);
  const std::string_view all(reinterpret_cast<const char*>(data) + 1, size - 1);
  const std::string_view query = all.substr(0, split < all.size() ? split : all.size());
  const std::string_view body = all.substr(query.size());

  gw::RequestParams params(query, body);
  params.holds_nul();
  static const char* const names[] = {"token", "puid", "idx", "callback", "Token", "", "a"};
  for (const char* name : names) {
    std::string text;
    int number = 0;
    params.get_string(name, text);
    params.get_int(name, number);
    params.get_int_param(name, number);
  }
  std::string out;
  gw::find_form_var(all, "x", out);
  gw::text_to_int(std::string(all.substr(0, 64)));
  return 0;
}
