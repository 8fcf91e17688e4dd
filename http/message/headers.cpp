#include "http/message/headers.h"

#include <algorithm>
#include <array>

namespace http {

namespace {

constexpr std::array<bool, 256> kTokenChars = [] {
  std::array<bool, 256> t{};
  for (int c = '0'; c <= '9'; ++c) t[c] = true;
  for (int c = 'a'; c <= 'z'; ++c) t[c] = true;
  for (int c = 'A'; c <= 'Z'; ++c) t[c] = true;
  for (unsigned char c : std::string_view("!#$%&'*+-.^_`|~")) t[c] = true;
  return t;
}();

// Up to this many new fields are sorted by insertion: no buffer, and fewer comparisons than a
// merge sort on the short field lists that real heads carry.
constexpr size_t kInsertionSortMax = 32;
// Canonical spellings of the new names are built on the stack up to this many bytes in all.
constexpr size_t kStackNameBytes = 1024;

char upperAscii(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }
char lowerAscii(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool isSpaceOrTab(char c) { return c == ' ' || c == '\t'; }

std::string_view trimSpaceTab(std::string_view s) {
  while (!s.empty() && isSpaceOrTab(s.front())) s.remove_prefix(1);
  while (!s.empty() && isSpaceOrTab(s.back())) s.remove_suffix(1);
  return s;
}

bool equalsNoCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (lowerAscii(a[i]) != lowerAscii(b[i])) return false;
  }
  return true;
}

// Names are compared in their canonical spelling without building it, so that lookups with a
// name in any letter case allocate nothing. `fold` is false for a name that canonicalisation
// leaves unchanged (stored names, which are canonical already, and non-token names).
unsigned char canonicalAt(std::string_view name, size_t i, bool fold) {
  char c = name[i];
  if (fold) c = (i == 0 || name[i - 1] == '-') ? upperAscii(c) : lowerAscii(c);
  return static_cast<unsigned char>(c);
}

// Three-way comparison in byte order, the order of std::string.
int compareCanonical(std::string_view a, bool foldA, std::string_view b, bool foldB) {
  size_t n = std::min(a.size(), b.size());
  for (size_t i = 0; i < n; ++i) {
    unsigned char ca = canonicalAt(a, i, foldA);
    unsigned char cb = canonicalAt(b, i, foldB);
    if (ca != cb) return ca < cb ? -1 : 1;
  }
  if (a.size() == b.size()) return 0;
  return a.size() < b.size() ? -1 : 1;
}

using FieldVector = std::vector<HeaderField>;

// The first field whose name is not below `name` in canonical order.
template <typename Vector>
auto lowerBound(Vector& fields, std::string_view name, bool fold) {
  return std::lower_bound(fields.begin(), fields.end(), name,
                          [fold](const HeaderField& f, std::string_view n) {
                            return compareCanonical(f.name, false, n, fold) < 0;
                          });
}

// Whether `name` is spelled canonically already, as the names in the code are.
bool isCanonical(std::string_view name) {
  for (size_t i = 0; i < name.size(); ++i)
    if (static_cast<char>(canonicalAt(name, i, true)) != name[i]) return false;
  return true;
}

template <typename Vector>
auto findField(Vector& fields, std::string_view name) {
  if (isToken(name) && isCanonical(name)) {
    // Plain byte compares: the stored names are canonical too.
    auto it = std::lower_bound(fields.begin(), fields.end(), name,
                               [](const HeaderField& f, std::string_view n) {
                                 return std::string_view(f.name) < n;
                               });
    if (it != fields.end() && it->name != name) it = fields.end();
    return it;
  }
  bool fold = isToken(name);
  auto it = lowerBound(fields, name, fold);
  if (it != fields.end() && compareCanonical(it->name, false, name, fold) != 0) it = fields.end();
  return it;
}

using RawField = std::pair<std::string_view, std::string_view>;

// Names already in canonical spelling compare as plain bytes.
bool rawNameLess(const RawField& a, const RawField& b) { return a.first < b.first; }

void stableSortByName(std::span<RawField> fields) {
  if (fields.size() > kInsertionSortMax) {
    std::stable_sort(fields.begin(), fields.end(), rawNameLess);
    return;
  }
  for (size_t i = 1; i < fields.size(); ++i) {
    RawField f = fields[i];
    size_t j = i;
    for (; j > 0 && rawNameLess(f, fields[j - 1]); --j) fields[j] = fields[j - 1];
    fields[j] = f;
  }
}

}  // namespace

bool isTokenChar(unsigned char c) { return kTokenChars[c]; }

bool isToken(std::string_view s) {
  if (s.empty()) return false;
  for (unsigned char c : s) {
    if (!kTokenChars[c]) return false;
  }
  return true;
}

std::string canonicalHeaderKey(std::string_view name) {
  std::string out(name);
  if (!isToken(name)) return out;
  for (size_t i = 0; i < out.size(); ++i) out[i] = static_cast<char>(canonicalAt(name, i, true));
  return out;
}

bool headerValueHasToken(std::string_view value, std::string_view token) {
  while (true) {
    size_t comma = value.find(',');
    if (equalsNoCase(trimSpaceTab(value.substr(0, comma)), token)) return true;
    if (comma == std::string_view::npos) return false;
    value.remove_prefix(comma + 1);
  }
}

std::vector<HeaderField>::iterator HeaderMap::find(const std::string& canonical) {
  return findField(fields_, canonical);
}

void HeaderMap::add(std::string_view name, std::string_view value) {
  bool fold = isToken(name);
  auto it = lowerBound(fields_, name, fold);
  if (it != fields_.end() && compareCanonical(it->name, false, name, fold) == 0) {
    it->values.emplace_back(value);
    return;
  }
  fields_.insert(it, HeaderField{canonicalHeaderKey(name), {std::string(value)}});
}

void HeaderMap::set(std::string_view name, std::string_view value) {
  bool fold = isToken(name);
  auto it = lowerBound(fields_, name, fold);
  if (it != fields_.end() && compareCanonical(it->name, false, name, fold) == 0) {
    // Built before the old values go: `value` may view one of them.
    std::vector<std::string> one{std::string(value)};
    it->values = std::move(one);
    return;
  }
  fields_.insert(it, HeaderField{canonicalHeaderKey(name), {std::string(value)}});
}

void HeaderMap::erase(std::string_view name) {
  auto it = findField(fields_, name);
  if (it != fields_.end()) fields_.erase(it);
}

void HeaderMap::addAll(std::span<RawField> fields) {
  if (fields.empty()) return;
  // Spelling every name canonically once makes the sort and the grouping plain byte compares.
  size_t total = 0;
  for (const auto& f : fields) total += f.first.size();
  std::array<char, kStackNameBytes> stackNames;
  std::string heapNames;
  char* names = stackNames.data();
  if (total > stackNames.size()) {
    heapNames.resize(total);
    names = heapNames.data();
  }
  for (auto& f : fields) {
    bool fold = isToken(f.first);
    for (size_t i = 0; i < f.first.size(); ++i) {
      names[i] = static_cast<char>(canonicalAt(f.first, i, fold));
    }
    f.first = std::string_view(names, f.first.size());
    names += f.first.size();
  }
  stableSortByName(fields);

  size_t groups = 1;
  for (size_t i = 1; i < fields.size(); ++i) groups += rawNameLess(fields[i - 1], fields[i]);

  FieldVector added;
  added.reserve(groups);
  for (size_t i = 0; i < fields.size();) {
    size_t end = i + 1;
    while (end < fields.size() && !rawNameLess(fields[i], fields[end])) ++end;
    HeaderField f{std::string(fields[i].first), {}};
    f.values.reserve(end - i);
    for (; i < end; ++i) f.values.emplace_back(fields[i].second);
    added.push_back(std::move(f));
  }

  if (fields_.empty()) {
    fields_ = std::move(added);
    return;
  }
  // Merge with what the map held; old values of a name come before the new ones.
  FieldVector merged;
  merged.reserve(fields_.size() + added.size());
  auto a = fields_.begin();
  auto b = added.begin();
  while (a != fields_.end() || b != added.end()) {
    int c = a == fields_.end() ? 1
            : b == added.end() ? -1
                               : compareCanonical(a->name, false, b->name, false);
    if (c < 0) {
      merged.push_back(std::move(*a++));
    } else if (c > 0) {
      merged.push_back(std::move(*b++));
    } else {
      for (auto& v : b->values) a->values.push_back(std::move(v));
      merged.push_back(std::move(*a++));
      ++b;
    }
  }
  fields_ = std::move(merged);
}

const std::vector<std::string>* HeaderMap::values(std::string_view name) const {
  auto it = findField(fields_, name);
  return it == fields_.end() ? nullptr : &it->values;
}

std::string_view HeaderMap::first(std::string_view name) const {
  const auto* v = values(name);
  return v == nullptr || v->empty() ? std::string_view() : std::string_view(v->front());
}

}  // namespace http
