#include "http/message/text.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using namespace std::string_literals;

TEST(Text, StatusText) {
  const std::vector<std::pair<int, std::string>> cases = {
      {100, "Continue"},
      {101, "Switching Protocols"},
      {200, "OK"},
      {204, "No Content"},
      {301, "Moved Permanently"},
      {308, "Permanent Redirect"},
      {400, "Bad Request"},
      {404, "Not Found"},
      {417, "Expectation Failed"},
      {418, "I'm a teapot"},
      {431, "Request Header Fields Too Large"},
      {451, "Unavailable For Legal Reasons"},
      {500, "Internal Server Error"},
      {501, "Not Implemented"},
      {505, "HTTP Version Not Supported"},
      {511, "Network Authentication Required"},
      // Unregistered codes have no text.
      {0, ""},
      {199, ""},
      {306, ""},
      {419, ""},
      {509, ""},
      {600, ""},
  };
  for (const auto& [code, want] : cases) EXPECT_EQ(http::statusText(code), want) << code;
}

TEST(Text, FormatHttpDate) {
  const std::vector<std::pair<std::time_t, std::string>> cases = {
      {784111777, "Sun, 06 Nov 1994 08:49:37 GMT"},  {0, "Thu, 01 Jan 1970 00:00:00 GMT"},
      {951782400, "Tue, 29 Feb 2000 00:00:00 GMT"},  {1704067199, "Sun, 31 Dec 2023 23:59:59 GMT"},
      {4102444800, "Fri, 01 Jan 2100 00:00:00 GMT"},
  };
  for (const auto& [t, want] : cases) EXPECT_EQ(http::formatHttpDate(t), want) << t;
}

TEST(Text, FormatHttpDateIgnoresTimeZone) {
  const char* old = getenv("TZ");
  std::string saved = old ? old : "";
  setenv("TZ", "UTC-5", 1);
  tzset();
  EXPECT_EQ(http::formatHttpDate(784111777), "Sun, 06 Nov 1994 08:49:37 GMT");
  if (old) {
    setenv("TZ", saved.c_str(), 1);
  } else {
    unsetenv("TZ");
  }
  tzset();
}

TEST(Text, Quote) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", R"("")"},
      {"http://backend1/a?b=c", R"("http://backend1/a?b=c")"},
      {R"(say "hi" \ bye)", R"("say \"hi\" \\ bye")"},
      {"\a\b\f\n\r\t\v", R"("\a\b\f\n\r\t\v")"},
      {"\x00\x01\x1b\x1f\x7f"s, R"("\x00\x01\x1b\x1f\x7f")"},
      // Printable code points stay as they are.
      {"caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80 \xEF\xBF\xBD",
       "\"caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80 \xEF\xBF\xBD\""},
      // Bytes that are not UTF-8, one escape each: a lone continuation byte, a truncated
      // sequence, an overlong form, an encoded surrogate, a value above U+10FFFF, 0xFF.
      {"\x80", R"("\x80")"},
      {"a\xE2\x82", R"("a\xe2\x82")"},
      {"\xC0\xAF", R"("\xc0\xaf")"},
      {"\xED\xA0\x80", R"("\xed\xa0\x80")"},
      {"\xF4\x90\x80\x80", R"("\xf4\x90\x80\x80")"},
      {"\xFFz", R"("\xffz")"},
      // Non-printable code points.
      {"\xC2\x85", R"("\u0085")"},
      {"\xC2\xA0", R"("\u00a0")"},
      {"\xE2\x80\xA8\xE2\x80\xA9", R"("\u2028\u2029")"},
      {"\xEF\xBB\xBF", R"("\ufeff")"},
      {"\xE2\x80\x8B", R"("\u200b")"},
      {"\xEE\x80\x80", R"("\ue000")"},
      {"\xEF\xBF\xBE", R"("\ufffe")"},
      {"\xF3\xA0\x80\x81", R"("\U000e0001")"},
      {"\xF4\x8F\xBF\xBF", R"("\U0010ffff")"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(http::quote(in), want) << want;
}

TEST(Text, HtmlEscape) {
  EXPECT_EQ(http::htmlEscape("/a?b=1&c=<x>\"y\"'z'"),
            "/a?b=1&amp;c=&lt;x&gt;&#34;y&#34;&#39;z&#39;");
  EXPECT_EQ(http::htmlEscape("plain /path"), "plain /path");
  EXPECT_EQ(http::htmlEscape(""), "");
}

}  // namespace
