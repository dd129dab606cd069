// The device password among the gateway's settings: a settings file holding a password is
// taken only when group and others cannot read it; the environment wins over the file.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <string>

#include "app/settings.h"

namespace {

TEST(DeviceSettings, PasswordFileOnlyWhenPrivate) {
  char dir[] = "/tmp/tarnwayconfXXXXXX";
  ASSERT_NE(nullptr, mkdtemp(dir));
  const std::string path = std::string(dir) + "/Tarnway.conf";
  ::unsetenv("TARNWAY_DEVICE_PASSWORD");
  ::unsetenv("TARNWAY_DOWNLOAD_ROOT");
  struct Case {
    const char* content;
    mode_t mode;
    bool refused;
    const char* password;
    const char* root;
  };
  const Case cases[] = {
      {"device_password = dev pw\ndownload_root = /dl\n", 0600, false, "dev pw", "/dl"},
      {"device_password = dev pw\ndownload_root = /dl\n", 0640, true, "", ""},
      {"device_password = dev pw\ndownload_root = /dl\n", 0604, true, "", ""},
      // Without a password the permissions do not matter.
      {"download_root = /dl\n", 0644, false, "", "/dl"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.content) + " mode " + std::to_string(c.mode));
    std::ofstream(path, std::ios::trunc) << c.content;
    ASSERT_EQ(0, ::chmod(path.c_str(), c.mode));
    const gw::Settings s = gw::Settings::load(path);
    EXPECT_EQ(c.refused, s.refused());
    EXPECT_EQ(c.password, s.get("device_password"));
    EXPECT_EQ(c.root, s.get("download_root"));
  }
  // The environment holds it whatever the file is.
  ::setenv("TARNWAY_DEVICE_PASSWORD", "from env", 1);
  const gw::Settings s = gw::Settings::load(path);
  EXPECT_EQ("from env", s.get("device_password"));
  EXPECT_STREQ("environment", s.source("device_password"));
  ::unsetenv("TARNWAY_DEVICE_PASSWORD");
  ::unlink(path.c_str());
  ::rmdir(dir);
}

}  // namespace
