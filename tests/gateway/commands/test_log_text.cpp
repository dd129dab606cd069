// Secrets of platform texts never reach a log.
#include <gtest/gtest.h>

#include "gwcommands/log_text.h"

namespace {

TEST(LogText, SecretAttributesAreMasked)
{
    const struct {
        const char* in;
        const char* out;
    } cases[] = {
        {R"(<Param IP="1.2.3.4" Port="9000" Token="abc"/>)", R"(<Param IP="1.2.3.4" Port="9000" Token="***"/>)"},
        {R"(<P Token1="a" Token2="b" token="c"/>)", R"(<P Token1="***" Token2="***" token="***"/>)"},
        {R"(<R Password="p" ProxyPassword="q" Psw="r" Key="s" KeyFrame="1"/>)",
         R"(<R Password="***" ProxyPassword="***" Psw="***" Key="***" KeyFrame="1"/>)"},
        {R"(<M Type="ComReq"><C EPID="system"/></M>)", R"(<M Type="ComReq"><C EPID="system"/></M>)"},
        // A cut text still hides what follows the secret's opening quote.
        {R"(<P Token="abc)", R"(<P Token="***)"},
        {"", ""},
        {R"(="x" Token="")", R"(="x" Token="***")"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.in);
        EXPECT_EQ(gw::mask_secrets(c.in), c.out);
    }
}

TEST(LogText, RegisterRequestIsNeverShown)
{
    const std::string reg = "<M Type=\"ComReq\"><C Type=\"C\"><Res OptID=\"C_EC_Register\"><Param "
                            "User=\"dev\" Pwd=\"plain\"/></Res></C></M>";
    EXPECT_EQ("(register request, not logged)", gw::loggable_platform_text(reg));
    EXPECT_EQ(R"(<Param Token="***" IP="1.2.3.4"/>)",
              gw::loggable_platform_text(R"(<Param Token="t" IP="1.2.3.4"/>)"));
}

}  // namespace
