// Secrets of platform texts never reach a log.
#include <gtest/gtest.h>

#include "gwcommands/log_text.h"

namespace {

// A register request is replaced as a whole by a fixed note, while other texts keep their shape
// and only the Token value is masked.
TEST(LogText, RegisterRequestIsNeverShown) {
  const std::string reg =
      "<M Type=\"ComReq\"><C Type=\"C\"><Res OptID=\"C_EC_Register\"><Param "
      "User=\"dev\" Pwd=\"plain\"/></Res></C></M>";
  EXPECT_EQ("(register request, not logged)", gw::loggable_platform_text(reg));
  EXPECT_EQ(R"(<Param Token="***" IP="1.2.3.4"/>)", gw::loggable_platform_text(R"(<Param Token="t" IP="1.2.3.4"/>)"));
}

}  // namespace
