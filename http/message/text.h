// Small text helpers shared by the message code: status texts, dates, quoting, words.
#pragma once

#include <ctime>
#include <string>
#include <string_view>
#include <vector>

#include "http/message/ascii.h"

namespace http {

// The reason phrase for a status code ("OK", "Moved Permanently", ...), empty when unknown.
std::string_view statusText(int code);

// IMF-fixdate, such as "Sun, 06 Nov 1994 08:49:37 GMT" (29 characters), in UTC.
std::string formatHttpDate(std::time_t t);

// A text in double quotes with a backslash before each double quote or backslash and
// escapes for what cannot be printed: \a \b \f \n \r \t \v, \xNN for other control bytes and
// bytes that are not valid UTF-8, \uNNNN or \UNNNNNNNN for non-printable code points.
std::string quote(std::string_view s);

// HTML escaping of & < > " ' as &amp; &lt; &gt; &#34; &#39;.
std::string htmlEscape(std::string_view s);

// The words of `s`: the runs of bytes between bytes of `blanks`, empty ones left out.
std::vector<std::string_view> splitWords(std::string_view s, std::string_view blanks);

}  // namespace http
