// The shared text helpers: case-insensitive compare, percent-decoding, XML escaping, and what a log may
// show of secrets and identifiers.
#include <gtest/gtest.h>

#include <string>

#include "text/compare.h"
#include "text/percent.h"
#include "text/secrets.h"
#include "text/xml_escape.h"

namespace {

TEST(TextCompare, AsciiLettersOnlyFoldTheirCase) {
  EXPECT_TRUE(text::iequals("WebSocket", "websocket"));
  EXPECT_TRUE(text::iequals("", ""));
  EXPECT_FALSE(text::iequals("websocket", "websockets"));
  EXPECT_FALSE(text::iequals("a[", "A{"));      // '[' and '{' are no letters
  EXPECT_FALSE(text::iequals("\xC4", "\xE4"));  // bytes above 0x7F are compared as they are
  EXPECT_TRUE(text::istarts_with("Token2", "token"));
  EXPECT_FALSE(text::istarts_with("Tok", "token"));
  EXPECT_TRUE(text::icontains("ProxyPASSWORD1", "password"));
  EXPECT_TRUE(text::icontains("x", ""));
  EXPECT_FALSE(text::icontains("Passwor", "password"));
}

TEST(TextPercent, EscapesPlusAndMalformedEscapes) {
  EXPECT_EQ(text::percent_decode("/a%2e%2E/%5c%00x").value(), std::string("/a../\\\0x", 8));
  EXPECT_EQ(text::percent_decode("a+b").value(), "a+b");
  EXPECT_EQ(text::percent_decode("a+b%2B", text::Plus::Space).value(), "a b+");
  EXPECT_EQ(text::percent_decode("%41").value(), "A");
  EXPECT_EQ(text::percent_decode("").value(), "");
  for (const char* bad : {"%", "%4", "x%2", "%zz", "%4g", "%%41"}) {
    EXPECT_FALSE(text::percent_decode(bad)) << bad;
    EXPECT_FALSE(text::percent_decode(bad, text::Plus::Space)) << bad;
  }
}

TEST(TextXml, ReservedCharactersAndLineBreaksBecomeReferences) {
  EXPECT_EQ(text::xml_escape("PU-1_ab9"), "PU-1_ab9");
  EXPECT_EQ(text::xml_escape(""), "");
  EXPECT_EQ(text::xml_escape("a&b<c>d\"e'f"), "a&amp;b&lt;c&gt;d&quot;e&apos;f");
  EXPECT_EQ(text::xml_escape("\t\n\r"), "&#9;&#10;&#13;");
  EXPECT_EQ(text::xml_escape("\xe4\xb8\xad"), "\xe4\xb8\xad");  // UTF-8 passes untouched
}

TEST(TextSecrets, SecretAttributesAndElementsAreMasked) {
  const struct {
    const char* in;
    const char* out;
  } cases[] = {
      {R"(<Param IP="1.2.3.4" Port="9000" Token="abc"/>)", R"(<Param IP="1.2.3.4" Port="9000" Token="***"/>)"},
      {R"(<P Token1='a' Token2="b" token="c"/>)", R"(<P Token1='***' Token2="***" token="***"/>)"},
      {R"(<R Password="p" ProxyPassword="q" Psw="r" Key="s" KeyFrame="1" Keys="kept"/>)",
       R"(<R Password="***" ProxyPassword="***" Psw="***" Key="***" KeyFrame="1" Keys="kept"/>)"},
      {R"(<U UserPassword = "x" Psw= 'y'/>)", R"(<U UserPassword = "***" Psw= '***'/>)"},
      {R"(<M Type="ComReq"><C EPID="system"/></M>)", R"(<M Type="ComReq"><C EPID="system"/></M>)"},
      {"<R><Password>hunter2</Password><Name>n</Name></R>", "<R><Password>***</Password><Name>n</Name></R>"},
      {"<R><Token/><Token></Token></R>", "<R><Token/><Token></Token></R>"},
      // A value whose closing quote is missing hides everything after its opening quote.
      {R"(<P Token="abc)", R"(<P Token="***)"},
      {R"(<A Token="unterminated />)", R"(<A Token="***)"},
      // Outside any tag a pair is masked all the same: a cut or broken text is no excuse.
      {R"(="x" Token="")", R"(="x" Token="***")"},
      {R"(plain text Token="x")", R"(plain text Token="***")"},
      {"", ""},
      // Every form a logged request or reply carries a secret in.
      {R"(<U Pwd='a b' Passwd = "c" UserPsw="d" ProxyPwd=e/>)",
       R"(<U Pwd='***' Passwd = "***" UserPsw="***" ProxyPwd=***/>)"},
      {"<R><Passwd>p w</Passwd><Pwd><![CDATA[x<y]]></Pwd><N>n</N></R>",
       "<R><Passwd>***</Passwd><Pwd>***</Pwd><N>n</N></R>"},
      {"<Password\n>s</Password>", "<Password\n>***</Password>"},
      {R"({"password":"p\"q","user":"u","Token": "t", "Key": 5})",
       R"({"password":"***","user":"u","Token": "***", "Key": 5})"},
      // Inside a JSON or JavaScript string (a JSONP reply, a document in a JSON value).
      {R"(cb('<P Password=\'p\' Token=\"t\"/>'))", R"(cb('<P Password=\'***\' Token=\"***\"/>'))"},
      {R"({"xml":"<P Psw=\"p\"/><Password>x<\/Password>"})", R"({"xml":"<P Psw=\"***\"/><Password>***<\/Password>"})"},
      {R"({"Name":"<X Password='p'/>"})", R"({"Name":"<X Password='***'/>"})"},
      // Bare pairs end at a delimiter.
      {"user=a&password=b&x=1", "user=a&password=***&x=1"},
      // Names that only look alike stay.
      {R"(<K KeyFrame="1" Pw="p" Passage="a"/>)", R"(<K KeyFrame="1" Pw="p" Passage="a"/>)"},
  };
  for (const auto& c : cases) EXPECT_EQ(text::mask_secrets(c.in), c.out) << c.in;
}

TEST(TextSecrets, TheOneListOfSecretNames) {
  for (const char* name : {"Token", "token1", "TOKENPAIR", "Password", "ProxyPassword", "psw", "KEY", "Pwd", "UserPWD",
                           "Passwd", "passwd2", "Pswd"})
    EXPECT_TRUE(text::is_secret_name(name)) << name;
  for (const char* name : {"", "Tok", "MyToken", "Pw", "Pass", "Keys", "KeyFrame", "IP"})
    EXPECT_FALSE(text::is_secret_name(name)) << name;
}

TEST(TextSecrets, IdentifiersKeepTheirFirstEightCharacters) {
  EXPECT_EQ("0123abcd...", text::short_id("0123abcd0123abcd0123abcd0123abcd"));
  EXPECT_EQ("****", text::short_id("abcd"));
  EXPECT_EQ("********", text::short_id("abcdefgh"));
  EXPECT_EQ("", text::short_id(""));
  EXPECT_EQ("{\"token\": \"0123abcd...\"} 1234",
            text::mask_ids("{\"token\": \"0123abcd0123abcd0123abcd0123abcd\"} 1234"));
  // 31 digits are no identifier; 40 are cut like 32.
  const std::string d31(31, 'a'), d40(40, 'F');
  EXPECT_EQ("x" + d31 + "y", text::mask_ids("x" + d31 + "y"));
  EXPECT_EQ("FFFFFFFF...", text::mask_ids(d40));
}

}  // namespace
