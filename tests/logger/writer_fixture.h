// A logger instance of its own in a private directory, for the writer tests.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "log_impl.h"
#include "test_util.h"

namespace vylog_test {

class VylogWriterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    file = tmp / "DERER.log";
    cfg.set_file(file.c_str());
    cfg.set_head(false);
    cfg.set_style(61);
    cfg.set_level(63);
    cfg.set_locale("skip");
  }

  std::unique_ptr<Log_Impl> open_logger() {
    auto log = std::make_unique<Log_Impl>();
    EXPECT_EQ(log->open(&cfg, nullptr), 0);
    return log;
  }

  std::string content(Log_Impl& log) {
    log.flush_output();
    return read_file(file);
  }

  TempDir tmp;
  Log_Cfg_T cfg{"DERER.log"};
  std::string file;
};

}  // namespace vylog_test
