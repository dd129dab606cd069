// Message texts are logged whole, so their secrets are masked first: values of attributes
// and texts of elements whose names look like Token*, *Password*, Psw or Key.
#include <cctype>
#include <string>
#include <string_view>

#include "nksession/engine.h"

namespace nk {
namespace {

// Lower-cases byte by byte, so name matching ignores case.
std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// A name matches if it starts with token, contains password, or is exactly psw or key. For
// example, TokenId and NewPassword match, but AccessToken does not.
bool secret_name(std::string_view name) {
  const std::string n = lower(name);
  return n.rfind("token", 0) == 0 || n.find("password") != std::string::npos || n == "psw" || n == "key";
}

bool name_char(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '-' || c == ':' || c == '.';
}

}  // namespace

// Copies the text through with *** in place of secret-named quoted attribute values and
// secret-named element texts. For example, <Psw>abc</Psw> and <a Key='x'/> become <Psw>***</Psw>
// and <a Key='***'/>.
std::string maskSecrets(const char* text, size_t length) {
  std::string_view in(text, length);
  std::string out;
  out.reserve(in.size());
  size_t i = 0;
  bool inTag = false;
  std::string openSecret;  // element whose text is being masked
  while (i < in.size()) {
    char c = in[i];
    if (!inTag && c == '<') {
      inTag = true;
      out.push_back(c);
      ++i;
      size_t start = i;
      while (i < in.size() && name_char(in[i])) ++i;
      std::string_view tag = in.substr(start, i - start);
      out.append(tag);
      // A closing tag reads as an empty name, since '/' is not a name character, so it never
      // starts masking.
      openSecret = secret_name(tag) ? std::string(tag) : std::string();
      continue;
    }
    if (inTag && c == '>') {
      inTag = false;
      out.push_back(c);
      ++i;
      // A self-closing tag, whose '>' follows '/', has no text to mask.
      if (!openSecret.empty() && (out.size() < 2 || out[out.size() - 2] != '/')) {
        // Mask the element's text up to the next tag.
        size_t end = in.find('<', i);
        if (end == std::string_view::npos) end = in.size();
        // An empty text stays empty, so <Key></Key> is copied unchanged.
        if (end > i) out.append("***");
        i = end;
      }
      openSecret.clear();
      continue;
    }
    if (inTag && name_char(c)) {
      size_t start = i;
      while (i < in.size() && name_char(in[i])) ++i;
      std::string_view name = in.substr(start, i - start);
      out.append(name);
      size_t j = i;
      while (j < in.size() && std::isspace(static_cast<unsigned char>(in[j]))) ++j;
      // Only a name followed by '=' and a quoted value gets its value handled here. Otherwise just
      // the name is copied and scanning resumes after it.
      if (j < in.size() && in[j] == '=') {
        ++j;
        while (j < in.size() && std::isspace(static_cast<unsigned char>(in[j]))) ++j;
        if (j < in.size() && (in[j] == '"' || in[j] == '\'')) {
          const char q = in[j];
          size_t end = in.find(q, j + 1);
          if (end == std::string_view::npos) end = in.size();
          out.append(in.substr(i, j + 1 - i));
          if (secret_name(name)) {
            out.append("***");
          } else {
            out.append(in.substr(j + 1, end - j - 1));
          }
          // An unterminated quote runs to the end of the text, and no closing quote is added.
          if (end < in.size()) out.push_back(q);
          i = end < in.size() ? end + 1 : end;
        }
      }
      continue;
    }
    out.push_back(c);
    ++i;
  }
  return out;
}

}  // namespace nk
