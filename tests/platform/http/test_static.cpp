// Static files: what is served, and every way out of the root that must fail.
#include "kit_fixture.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>

#include <sys/stat.h>

namespace httpkit::test {
namespace {

namespace fs = std::filesystem;

// Each test gets a fresh temporary directory holding the root "www" and, one level above it,
// secret.txt, so that every escape test has a real file outside the root to reach; link.txt and up
// are symlinks that lead out to it.
class HttpkitStatic : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp rewrites the XXXXXX in place, so the template must be a writable array.
    char tmpl[] = "/tmp/httpkit-static-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    root_ = dir_ / "www";
    fs::create_directories(root_ / "sub");
    write(root_ / "index.html", "<p>hi</p>");
    write(root_ / "sub" / "data.json", "{\"a\":1}");
    write(root_ / "blob.bin", std::string("\0\1\2", 3));
    write(dir_ / "secret.txt", "secret");
    fs::create_symlink(dir_ / "secret.txt", root_ / "link.txt");
    fs::create_directory_symlink(dir_, root_ / "up");
    // Opening a FIFO for reading waits for a writer: it must be refused before that.
    ASSERT_EQ(::mkfifo((root_ / "pipe").c_str(), 0600), 0);
    // The handler captures this and reads root_, so srv_ must go before the fixture's members do.
    srv_ = std::make_unique<KitServer>([this](Manager& m, ConnId c, Event ev, const EventData& d) {
      if (ev == Event::HttpMsg) m.serve_static(c, *d.request, root_.string());
    });
  }
  void TearDown() override {
    // The server is stopped first, so that no request is served while the tree is being removed.
    srv_.reset();
    fs::remove_all(dir_);
  }
  static void write(const fs::path& p, const std::string& data) { std::ofstream(p, std::ios::binary) << data; }
  // With Connection: close the server ends the connection after its reply, so read_all returns
  // exactly one whole response.
  std::string fetch(const std::string& request_line) {
    RawClient cl(srv_->port());
    cl.send(request_line + "\r\nHost: h\r\nConnection: close\r\n\r\n");
    return cl.read_all();
  }

  fs::path dir_, root_;
  std::unique_ptr<KitServer> srv_;
};

TEST_F(HttpkitStatic, ServesFilesWithTypeAndLength) {
  EXPECT_EQ(fetch("GET /index.html HTTP/1.1"),
            expected_reply("HTTP/1.1 200 OK", "Content-Type: text/html\r\n", "<p>hi</p>"));
  // %2E decodes to '.', and the query ?x=1 is not part of the file's path, so this still finds
  // sub/data.json.
  EXPECT_EQ(fetch("GET /sub/data%2Ejson?x=1 HTTP/1.1"),
            expected_reply("HTTP/1.1 200 OK", "Content-Type: application/json\r\n", "{\"a\":1}"));
  EXPECT_EQ(fetch("GET /blob.bin HTTP/1.1"),
            expected_reply("HTTP/1.1 200 OK", "Content-Type: application/octet-stream\r\n", std::string("\0\1\2", 3)));
  // HEAD gets the GET head with Content-Length 9, the size of "<p>hi</p>", but no body.
  EXPECT_EQ(fetch("HEAD /index.html HTTP/1.1"),
            "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nContent-Length: 9\r\n\r\n");
  EXPECT_EQ(fetch("POST /index.html HTTP/1.1"),
            expected_reply("HTTP/1.1 405 Method Not Allowed", "Allow: GET, HEAD\r\n", ""));
}

// Needs a curl binary on the PATH; pclose returning 0 means curl exited with success.
TEST_F(HttpkitStatic, CurlFetchesAFile) {
  std::string cmd = "curl -s --max-time 5 http://127.0.0.1:" + std::to_string(srv_->port()) + "/sub/data.json";
  FILE* p = ::popen(cmd.c_str(), "r");
  ASSERT_NE(p, nullptr);
  char buf[256];
  std::size_t n = fread(buf, 1, sizeof buf, p);
  EXPECT_EQ(::pclose(p), 0);
  EXPECT_EQ(std::string(buf, n), "{\"a\":1}");
}

// Every target gets the same 404, never a different status that would tell a missing file from a
// refused one: dot segments written plainly or percent-encoded, encoded slashes and backslashes,
// an embedded NUL, symlinks out of the root, missing files, directories, a malformed escape and a
// FIFO.
TEST_F(HttpkitStatic, EscapesAndNonFilesAreNotFound) {
  const std::string not_found = expected_reply("HTTP/1.1 404 Not Found", "", "Not Found");
  const char* targets[] = {
      "/../secret.txt",
      "/sub/../../secret.txt",
      "/%2e%2e/secret.txt",
      "/%2E%2E/secret.txt",
      "/sub%2f%2e%2e%2f..%2fsecret.txt",
      "/..%5csecret.txt",
      "/sub\\..\\index.html",
      "/%5c",
      "/index.html%00.txt",
      "/link.txt",
      "/up/secret.txt",
      "/missing.html",
      "/sub",
      "/",
      "/bad%zz",
      "/pipe",
      "/pipe?x=1",
  };
  for (const char* t : targets) EXPECT_EQ(fetch(std::string("GET ") + t + " HTTP/1.1"), not_found) << t;
}

// A file is read whole before it is sent: one over the file limit is not served at all,
// one that would take the manager past its total is refused for now.
TEST(HttpkitStaticLimits, LargeFilesAreRefused) {
  // Runs without the fixture, because the server needs its own Limits.
  char tmpl[] = "/tmp/httpkit-large-XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  const fs::path root = tmpl;
  std::ofstream(root / "small.bin", std::ios::binary) << std::string(500, 's');
  std::ofstream(root / "medium.bin", std::ios::binary) << std::string(800, 'm');
  std::ofstream(root / "large.bin", std::ios::binary) << std::string(2000, 'l');
  Limits lim;
  // With these limits: 500 bytes fits both and is served, 800 is under the file limit of 1000 but
  // over the total of 700 and gets 503, and 2000 is over the file limit and gets 404.
  lim.max_static_file_bytes = 1000;
  lim.max_total_bytes = 700;
  {
    // Scoped so that the server is destroyed before remove_all deletes its root.
    KitServer srv(
        [&](Manager& m, ConnId c, Event ev, const EventData& d) {
          if (ev == Event::HttpMsg) m.serve_static(c, *d.request, root.string());
        },
        lim);
    auto fetch = [&](const std::string& path) {
      RawClient cl(srv.port());
      cl.send("GET " + path + " HTTP/1.1\r\nConnection: close\r\n\r\n");
      return cl.read_all();
    };
    EXPECT_EQ(fetch("/small.bin"),
              expected_reply("HTTP/1.1 200 OK", "Content-Type: application/octet-stream\r\n", std::string(500, 's')));
    EXPECT_EQ(fetch("/medium.bin"), expected_reply("HTTP/1.1 503 Service Unavailable", "", ""));
    EXPECT_EQ(fetch("/large.bin"), expected_reply("HTTP/1.1 404 Not Found", "", "Not Found"));
  }
  fs::remove_all(root);
}

}  // namespace
}  // namespace httpkit::test
