#include "http/message/headers.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "tests/unit/live_bytes.h"

namespace {

using http::HeaderMap;

// "Name: v1|v2" per field, in iteration order.
std::string dump(const HeaderMap& h) {
  std::string out;
  for (const auto& f : h) {
    out.append(f.name).append(":");
    for (size_t i = 0; i < f.values.size(); ++i) out.append(i ? "|" : " ").append(f.values[i]);
    out += "\n";
  }
  return out;
}

std::vector<std::string> values(const http::HeaderMap& h, std::string_view name) {
  auto v = h.values(name);
  return {v.begin(), v.end()};
}

TEST(Headers, CanonicalKey) {
  struct Case {
    std::string_view in;
    std::string_view want;
  };
  const Case cases[] = {
      {"x-custom-header", "X-Custom-Header"},
      {"content-TYPE", "Content-Type"},
      {"HOST", "Host"},
      {"www-authenticate", "Www-Authenticate"},
      {"-foo--bar-", "-Foo--Bar-"},
      {"a1b-2c", "A1b-2c"},    // only letters change case; a digit is not a hyphen
      {"x_y.z", "X_y.z"},      // '_' and '.' do not start a word
      {"foo bar", "foo bar"},  // not a token: unchanged
      {"foo@bar", "foo@bar"},
      {"caf\xc3\xa9", "caf\xc3\xa9"},
      {"", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(http::canonicalHeaderKey(c.in), c.want) << c.in;
    if (c.in.empty()) continue;
    // A map stores the name so spelled and finds it by either spelling.
    HeaderMap h;
    h.add(c.in, "v");
    EXPECT_EQ(h.begin()->name, c.want) << c.in;
    EXPECT_EQ(h.first(c.in), "v") << c.in;
    EXPECT_EQ(h.first(c.want), "v") << c.in;
  }
}

TEST(Headers, TokenChars) {
  EXPECT_TRUE(http::isToken("!#$%&'*+-.^_`|~09azAZ"));
  for (std::string_view bad : {"", "a b", "a:b", "a\"", "(", ")", "a,b", "a/b", "[", "{", "@", "=",
                               "a\tb", "\x7f", "\x80"}) {
    EXPECT_FALSE(http::isToken(bad)) << bad;
  }
}

TEST(Headers, ValueHasToken) {
  struct Case {
    std::string_view value;
    std::string_view token;
    bool want;
  };
  const Case cases[] = {
      {"close", "close", true},
      {"Keep-Alive, CLOSE", "close", true},
      {" \tclose\t ,x", "close", true},
      {"a,,close,", "close", true},
      {"closed", "close", false},
      {"clo se", "close", false},
      {"close;x", "close", false},
      {"", "close", false},
      {",", "close", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(http::headerValueHasToken(c.value, c.token), c.want) << c.value;
  }
}

TEST(HeaderMap, SortedByCanonicalNameWithValuesInOrder) {
  HeaderMap h;
  h.add("zeta", "1");
  h.add("x-b", "2");
  h.add("X-B", "3");
  h.add("alpha", "4");
  h.add("x-A", "5");
  h.add("not token", "6");  // kept as spelled, so it sorts after the capitalised names
  EXPECT_EQ(dump(h), "Alpha: 4\nX-A: 5\nX-B: 2|3\nZeta: 1\nnot token: 6\n");
  EXPECT_EQ(h.size(), 5u);

  EXPECT_EQ(values(h, "x-B"), (std::vector<std::string>{"2", "3"}));
  EXPECT_EQ(h.first("X-b"), "2");
  EXPECT_TRUE(h.has("ZETA"));
  EXPECT_FALSE(h.has("X"));
  EXPECT_FALSE(h.has("not Token"));
  EXPECT_TRUE(h.values("missing").empty());
  EXPECT_EQ(h.first("missing"), "");
}

TEST(HeaderMap, SetAndErase) {
  HeaderMap h;
  h.add("a", "1");
  h.add("a", "a value too long to be stored inline");
  h.add("b", "3");
  // The new value may view one of the values it replaces.
  h.set("A", h.values("a").back());
  h.set("c", "4");
  EXPECT_EQ(dump(h), "A: a value too long to be stored inline\nB: 3\nC: 4\n");
  h.erase("b");
  h.erase("missing");
  EXPECT_EQ(dump(h), "A: a value too long to be stored inline\nC: 4\n");
  h.erase("A");
  h.erase("C");
  EXPECT_TRUE(h.empty());
}

// addAll must give exactly what one add() per field gives, for short lists (sorted in place)
// and long ones (sorted with a buffer), into an empty map and into one that holds fields.
TEST(HeaderMap, AddAllMatchesAddOneByOne) {
  std::vector<std::string> names;
  unsigned seed = 7;
  for (int i = 0; i < 300; ++i) {
    seed = seed * 1103515245 + 12345;
    std::string n = "n-" + std::to_string((seed >> 8) % 40);
    if (seed & 0x10000) n[0] = 'N';
    if (seed & 0x20000) n[2] = static_cast<char>('a' + (seed >> 20) % 3);
    names.push_back(n);
  }
  for (size_t count : {size_t{0}, size_t{1}, size_t{5}, size_t{32}, size_t{33}, size_t{300}}) {
    for (bool prefilled : {false, true}) {
      HeaderMap want;
      HeaderMap got;
      if (prefilled) {
        for (auto* m : {&want, &got}) {
          m->add("n-3", "old");
          m->add("Aaa", "old");
          m->add("zzz", "old");
        }
      }
      std::vector<std::pair<std::string_view, std::string_view>> fields;
      std::vector<std::string> values;
      values.reserve(count);
      for (size_t i = 0; i < count; ++i) values.push_back(std::to_string(i));
      for (size_t i = 0; i < count; ++i) {
        want.add(names[i], values[i]);
        fields.emplace_back(names[i], values[i]);
      }
      got.addAll(fields);
      EXPECT_EQ(dump(got), dump(want)) << "count " << count << " prefilled " << prefilled;
    }
  }
}

}  // namespace

// Copies share one storage until one of them changes; a change reaches only the copy it is
// made on, whichever of them it is.
TEST(HeaderMap, CopiesAreIndependent) {
  HeaderMap parsed;
  const std::string block = "b: 1\r\na: 2\r\nb: 3\r\n";
  std::vector<std::pair<std::string_view, std::string_view>> fields = {
      {std::string_view(block).substr(0, 1), std::string_view(block).substr(3, 1)},
      {std::string_view(block).substr(6, 1), std::string_view(block).substr(9, 1)},
      {std::string_view(block).substr(12, 1), std::string_view(block).substr(15, 1)}};
  parsed.addAll(fields, block);
  const std::string original = "A: 2\nB: 1|3\n";
  ASSERT_EQ(dump(parsed), original);

  struct Case {
    const char* what;
    void (*change)(HeaderMap&);
    std::string want;
  };
  const Case cases[] = {
      {"add to a field", [](HeaderMap& h) { h.add("b", "4"); }, "A: 2\nB: 1|3|4\n"},
      {"add a field", [](HeaderMap& h) { h.add("c", "5"); }, "A: 2\nB: 1|3\nC: 5\n"},
      {"set a field to one of its values", [](HeaderMap& h) { h.set("B", h.values("b").back()); },
       "A: 2\nB: 3\n"},
      {"erase a field", [](HeaderMap& h) { h.erase("a"); }, "B: 1|3\n"},
      {"add many",
       [](HeaderMap& h) {
         std::vector<std::pair<std::string_view, std::string_view>> more = {{"a", "6"}};
         h.addAll(more);
       },
       "A: 2|6\nB: 1|3\n"},
  };
  for (const auto& c : cases) {
    for (size_t changed = 0; changed < 3; ++changed) {
      std::vector<HeaderMap> copies(3, parsed);
      c.change(copies[changed]);
      EXPECT_EQ(dump(copies[changed]), c.want) << c.what;
      EXPECT_FALSE(copies[changed].sharesStorageWith(parsed)) << c.what;
      for (size_t i = 0; i < 3; ++i) {
        if (i == changed) continue;
        EXPECT_EQ(dump(copies[i]), original) << c.what << ", copy " << i;
        EXPECT_TRUE(copies[i].sharesStorageWith(parsed)) << c.what << ", copy " << i;
      }
    }
  }
  EXPECT_EQ(dump(parsed), original);
}

// A head added for lookups is kept as it came while it is small and names no field twice; the
// map must show exactly what the sorted build shows, before and after lookups, through copies
// and after any change.
TEST(HeaderMap, HeadKeptAsReceivedShowsTheSame) {
  using Fields = std::vector<std::pair<std::string_view, std::string_view>>;
  const std::vector<std::string> heads = {
      "Server: web\r\nDate: today\r\ncontent-TYPE: text/plain\r\nContent-Length: 5\r\n",
      "x-a: 1\r\nX-B: 2\r\nx-a: 3\r\n",      // a name twice: sorted build
      "X-a: 1\r\nx-A: 2\r\n",                // twice in other spellings
      "we ird: 1\r\nWE IRD: 2\r\nb: 3\r\n",  // non-token names keep their case
      "we ird: 1\r\nb: 3\r\n",
      "a: 1\r\nb: 2\r\nc: 3\r\nd: 4\r\ne: 5\r\nf: 6\r\ng: 7\r\nh: 8\r\n"
      "i: 9\r\nj: 10\r\nk: 11\r\nl: 12\r\nm: 13\r\nn: 14\r\no: 15\r\np: 16\r\n"
      "q: 17\r\n",  // too many to scan
  };
  const std::vector<std::string_view> names = {"Content-Type",
                                               "content-type",
                                               "CONTENT-TYPE",
                                               "cONTENT-tYPE",
                                               "Content-Typ",
                                               "Date",
                                               "X-A",
                                               "x-a",
                                               "X-B",
                                               "we ird",
                                               "WE IRD",
                                               "We Ird",
                                               "B",
                                               "Q",
                                               "P",
                                               "Absent"};
  struct Change {
    const char* what;
    void (*apply)(HeaderMap&);
  };
  const Change changes[] = {
      {"add to a field", [](HeaderMap& h) { h.add("x-a", "4"); }},
      {"add a field", [](HeaderMap& h) { h.add("Zz", "5"); }},
      {"set to its own value", [](HeaderMap& h) { h.set("date", h.first("Date")); }},
      {"set an absent one", [](HeaderMap& h) { h.set("new", "6"); }},
      {"erase", [](HeaderMap& h) { h.erase("CONTENT-type"); }},
      {"erase an absent one", [](HeaderMap& h) { h.erase("absent"); }},
      {"add many",
       [](HeaderMap& h) {
         Fields more = {{"b", "7"}, {"Server", "8"}};
         h.addAll(more);
       }},
  };
  for (const std::string& block : heads) {
    Fields fields;
    for (std::string_view rest = block; !rest.empty();) {
      std::string_view line = rest.substr(0, rest.find("\r\n"));
      rest.remove_prefix(line.size() + 2);
      size_t colon = line.find(':');
      fields.emplace_back(line.substr(0, colon), line.substr(colon + 2));
    }
    Fields scratch = fields;
    HeaderMap want;
    want.addAll(scratch, block);
    scratch = fields;
    HeaderMap got;
    got.addAll(scratch, block, HeaderMap::FieldUse::lookups);

    std::vector<std::vector<std::string>> before;
    for (std::string_view n : names) {
      EXPECT_EQ(values(got, n), values(want, n)) << block << n;
      EXPECT_EQ(got.first(n), want.first(n)) << block << n;
      before.push_back(values(got, n));
    }
    std::string_view kept = got.first("Date");
    EXPECT_EQ(got.size(), want.size()) << block;
    EXPECT_EQ(dump(got), dump(want)) << block;
    EXPECT_EQ(kept, want.first("Date")) << block << ": a view from before the iteration";
    for (size_t i = 0; i < names.size(); ++i)
      EXPECT_EQ(values(got, names[i]), before[i]) << block << names[i];

    for (const auto& c : changes) {
      HeaderMap fresh;
      scratch = fields;
      fresh.addAll(scratch, block, HeaderMap::FieldUse::lookups);
      for (HeaderMap* original : {&got, &fresh}) {
        HeaderMap changed = *original;
        HeaderMap expected = want;
        c.apply(changed);
        c.apply(expected);
        EXPECT_EQ(dump(changed), dump(expected)) << block << c.what;
        for (std::string_view n : names)
          EXPECT_EQ(values(changed, n), values(expected, n)) << block << c.what << n;
        EXPECT_EQ(dump(*original), dump(want)) << block << c.what;
      }
      c.apply(fresh);  // on the map itself, not a copy, before anything iterated it
      HeaderMap expected = want;
      c.apply(expected);
      EXPECT_EQ(dump(fresh), dump(expected)) << block << c.what;
    }
  }
}

// Copies of one head kept as received may be iterated on several threads at once: the sorted
// tables are built once for all of them (the thread sanitizer checks the publication).
TEST(HeaderMap, HeadKeptAsReceivedIteratedOnManyThreads) {
  const std::string block = "b: 1\r\nA: 2\r\n";
  std::vector<std::pair<std::string_view, std::string_view>> fields = {
      {std::string_view(block).substr(0, 1), std::string_view(block).substr(3, 1)},
      {std::string_view(block).substr(6, 1), std::string_view(block).substr(9, 1)}};
  HeaderMap parsed;
  parsed.addAll(fields, block, HeaderMap::FieldUse::lookups);
  std::vector<std::string> seen(4);
  std::vector<std::thread> threads;
  for (size_t i = 0; i < seen.size(); ++i)
    threads.emplace_back([copy = parsed, &out = seen[i]] { out = dump(copy); });
  for (auto& t : threads) t.join();
  for (const auto& s : seen) EXPECT_EQ(s, "A: 2\nB: 1\n");
}

// A usual reply head is held in one block, text and tables together, and so is a copy that
// a change gives its own storage (none at all when the thread has a freed one in stock).
TEST(HeaderMap, UsualHeadInOneAllocation) {
  const std::string block =
      "Server: web/1.22.1\r\nDate: Sun, 20 Dec 2026 18:00:00 GMT\r\n"
      "Content-Type: application/json\r\nContent-Length: 11\r\nConnection: keep-alive\r\n";
  std::vector<std::pair<std::string_view, std::string_view>> fields;
  for (std::string_view rest = block; !rest.empty();) {
    std::string_view line = rest.substr(0, rest.find("\r\n"));
    rest.remove_prefix(line.size() + 2);
    size_t colon = line.find(':');
    fields.emplace_back(line.substr(0, colon), line.substr(colon + 2));
  }
  size_t before = testsupport::heapAllocations();
  HeaderMap parsed;
  parsed.addAll(fields, block);
  EXPECT_LE(testsupport::heapAllocations() - before, 1u);
  EXPECT_EQ(parsed.first("content-length"), "11");

  before = testsupport::heapAllocations();
  HeaderMap changed = parsed;
  changed.set("Connection", "close");
  EXPECT_LE(testsupport::heapAllocations() - before, 1u);
  EXPECT_EQ(changed.first("Connection"), "close");
  EXPECT_EQ(parsed.first("Connection"), "keep-alive");
}
