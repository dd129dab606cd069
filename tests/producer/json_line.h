// One JSON object per line on stdout, for the test programs of the producer: {"ev": name,
// fields...}, texts JSON-escaped, lines from several threads never mixed.
#pragma once

#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include <cstdio>
#include <mutex>
#include <string>

namespace zrptest {

class Line {
 public:
  explicit Line(const char* ev) : w_(buf_) {
    w_.StartObject();
    str("ev", ev);
  }
  Line& str(const char* k, const std::string& v) {
    w_.Key(k);
    w_.String(v.c_str(), static_cast<rapidjson::SizeType>(v.size()));
    return *this;
  }
  Line& num(const char* k, long long v) {
    w_.Key(k);
    w_.Int64(v);
    return *this;
  }
  ~Line() {
    w_.EndObject();
    static std::mutex m;
    std::lock_guard<std::mutex> lock(m);
    std::printf("%s\n", buf_.GetString());
    std::fflush(stdout);
  }

 private:
  rapidjson::StringBuffer buf_;
  rapidjson::Writer<rapidjson::StringBuffer> w_;
};

}  // namespace zrptest
