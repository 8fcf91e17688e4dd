#include "http/message/headers.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <bit>
#include <cstring>
#include <functional>
#include <memory_resource>
#include <optional>

#include "http/message/ascii.h"
#include "runtime/block_stock.h"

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
// Up to this many fields, a name not found as spelled is first compared by length with each.
constexpr size_t kLengthScanFields = 16;
// A head of up to this many fields, no name twice, is kept as it came (see HeaderMap::Data):
// lookups scan it, which for so few fields costs less than sorting and grouping it would.
constexpr size_t kAsReceivedMaxFields = 16;
// A map's text and field tables live inside its storage block up to this many bytes in all:
// a usual reply head from a backend, or a caller's request head, costs one allocation.
constexpr size_t kInlineTableBytes = 512;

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

// Three-way comparison of names spelled canonically already, in byte order. Field names are
// short and often share a long beginning ("Content-"): eight bytes are compared at a time, in
// place, which costs less than a call of the C library's compare for each step of a sort or a
// search.
inline int compareNames(std::string_view a, std::string_view b) {
  size_t n = std::min(a.size(), b.size());
  size_t i = 0;
  for (; i + sizeof(uint64_t) <= n; i += sizeof(uint64_t)) {
    uint64_t x, y;
    std::memcpy(&x, a.data() + i, sizeof x);
    std::memcpy(&y, b.data() + i, sizeof y);
    if (x != y) {
      // The first differing byte decides: the most significant one once read big-endian.
      if constexpr (std::endian::native == std::endian::little) {
        x = __builtin_bswap64(x);
        y = __builtin_bswap64(y);
      }
      return x < y ? -1 : 1;
    }
  }
  for (; i < n; ++i) {
    auto ca = static_cast<unsigned char>(a[i]), cb = static_cast<unsigned char>(b[i]);
    if (ca != cb) return ca < cb ? -1 : 1;
  }
  if (a.size() == b.size()) return 0;
  return a.size() < b.size() ? -1 : 1;
}

using detail::TextRef;

// Whether `s` lies inside `in`; an empty view lies anywhere.
bool lies(std::string_view s, std::string_view in) {
  if (s.empty()) return true;
  std::less_equal<const char*> le;
  return le(in.data(), s.data()) && le(s.data() + s.size(), in.data() + in.size());
}

// The bytes that make a name change when it is spelled canonically, or not be a token at all:
// [0] inside a word, where an upper case letter is out of place, and [1] at the start of one
// (the first byte, or after a hyphen), where a lower case letter is.
constexpr std::array<std::array<bool, 256>, 2> kSpellingStops = [] {
  std::array<std::array<bool, 256>, 2> t{};
  for (size_t c = 0; c < 256; ++c) {
    t[0][c] = !kTokenChars[c] || (c >= 'A' && c <= 'Z');
    t[1][c] = !kTokenChars[c] || (c >= 'a' && c <= 'z');
  }
  return t;
}();

// Whether canonicalHeaderKey(name) == name. Every name of every head goes through here, and
// every lookup by a name in the code, which are spelled canonically: one pass without
// branches finds that, and only a name with a stop is looked at again (a name holding a
// non-token byte is left as it is, a token with a letter out of place is not).
bool keepsSpelling(std::string_view name) {
  bool stop = false;
  bool wordStart = true;
  for (unsigned char c : name) {
    stop |= kSpellingStops[wordStart][c];
    wordStart = c == '-';
  }
  return !stop || !isToken(name);
}

using RawField = std::pair<std::string_view, std::string_view>;

// Names already in canonical spelling compare as plain bytes.
bool rawNameLess(const RawField& a, const RawField& b) {
  return compareNames(a.first, b.first) < 0;
}

// Neighbours in a sorted list that are not in order are the same name; most differ in length.
bool sameName(const RawField& a, const RawField& b) {
  return a.first.size() == b.first.size() && compareNames(a.first, b.first) == 0;
}

void stableSortByName(std::span<RawField> fields) {
  // Heads often come sorted, or as one name many times over: no sort, and no sort buffer.
  if (std::is_sorted(fields.begin(), fields.end(), rawNameLess)) return;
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

// Whether two names of one length are one name in canonical spelling: the same bytes, or tokens
// that differ in letter case only (a token's canonical spelling does not depend on the case it
// came in; other names keep their spelling).
bool sameCanonical(std::string_view a, std::string_view b) {
  return a == b || (equalsIgnoreCase(a, b) && isToken(a));
}

// Whether a head can be kept as it came: few fields, no name twice.
bool keepsAsReceived(std::span<const RawField> fields) {
  if (fields.size() > kAsReceivedMaxFields) return false;
  for (size_t i = 0; i < fields.size(); ++i) {
    for (size_t j = i + 1; j < fields.size(); ++j) {
      if (fields[i].first.size() == fields[j].first.size() &&
          sameCanonical(fields[i].first, fields[j].first))
        return false;
    }
  }
  return true;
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
    if (equalsIgnoreCase(trimSpace(value.substr(0, comma)), token)) return true;
    if (comma == std::string_view::npos) return false;
    value.remove_prefix(comma + 1);
  }
}

// Offsets into `text` are 32 bits wide: a map holds at most one message head, and heads are
// bounded far below 4 GiB. The text and the tables are carved from an area inside the block
// itself, then from the heap once that is used up; what a change leaves behind there is freed
// with the map, which lives no longer than its message.
//
// A parsed head of a few fields, each name once, is kept as it came: its names as spelled and
// its values in `received`, in the order received, and lookups scan that list. Most heads are
// only looked up in by a few names (a client's framing decisions) and then dropped, so the
// sorted tables are built only for what needs them: iteration builds them once into a second
// block that the first owns (readers on other threads may hold copies of the map, so that one
// is published atomically and the first block is never changed); a change builds them into
// the changing map's own new block.
struct HeaderMap::Data {
  struct Field {
    TextRef name;
    uint32_t end;  // its values are values[previous field's end, end)
  };
  alignas(std::max_align_t) std::byte area[kInlineTableBytes];
  std::pmr::monotonic_buffer_resource arena{area, sizeof area};
  std::pmr::string text{&arena};
  std::pmr::vector<Field> fields{&arena};  // sorted by name
  std::pmr::vector<TextRef> values{&arena};
  // Kept as received: names as spelled, all different in canonical spelling, and their values
  // in the same order after them. Empty when the tables above hold the fields.
  std::pmr::vector<TextRef> received{&arena};
  mutable std::atomic<Data*> sortedForm{nullptr};

  Data() = default;
  // Only from a map of sorted tables.
  Data(const Data& o) : Data() {
    text.reserve(o.text.size());
    text = o.text;
    fields = o.fields;
    values = o.values;
  }
  Data& operator=(const Data&) = delete;
  ~Data() { delete sortedForm.load(std::memory_order_acquire); }

  bool keptAsReceived() const { return !received.empty(); }
  size_t receivedCount() const { return received.size() / 2; }
  const TextRef* receivedValues() const { return received.data() + receivedCount(); }
  size_t fieldCount() const { return keptAsReceived() ? receivedCount() : fields.size(); }

  // The fields kept as received, as views for the sorted build.
  std::span<RawField> receivedFields(std::span<RawField> room) const {
    size_t n = receivedCount();
    for (size_t i = 0; i < n; ++i) room[i] = {str(received[i]), str(received[n + i])};
    return room.first(n);
  }
  // The sorted tables of a map kept as received, built on first use.
  const Data& sorted() const {
    if (Data* s = sortedForm.load(std::memory_order_acquire)) return *s;
    auto built = std::make_unique<Data>();
    std::array<RawField, kAsReceivedMaxFields> room;
    built->fillSorted(receivedFields(room), text);
    Data* expected = nullptr;
    if (sortedForm.compare_exchange_strong(expected, built.get(), std::memory_order_acq_rel,
                                           std::memory_order_acquire))
      return *built.release();
    return *expected;  // another reader built them first
  }
  // The field kept as received whose name is `name` in canonical spelling, or receivedCount().
  size_t findReceived(std::string_view name) const {
    size_t n = receivedCount();
    for (size_t i = 0; i < n; ++i) {
      if (received[i].len == name.size() && sameCanonical(str(received[i]), name)) return i;
    }
    return n;
  }

  void fillSorted(std::span<RawField> raw, std::string_view source);
  void fillAsReceived(std::span<const RawField> raw, std::string_view source);

  std::string_view str(TextRef r) const { return {text.data() + r.off, r.len}; }
  std::string_view name(size_t i) const { return str(fields[i].name); }
  uint32_t begin(size_t i) const { return i == 0 ? 0 : fields[i - 1].end; }
  HeaderValues valuesOf(size_t i) const {
    uint32_t b = begin(i);
    return HeaderValues(text.data(), values.data() + b, fields[i].end - b);
  }

  std::optional<TextRef> inside(std::string_view s) const {
    if (!lies(s, text)) return std::nullopt;
    return TextRef{static_cast<uint32_t>(s.empty() ? 0 : s.data() - text.data()),
                   static_cast<uint32_t>(s.size())};
  }
  TextRef append(std::string_view s) {
    TextRef r{static_cast<uint32_t>(text.size()), static_cast<uint32_t>(s.size())};
    text.append(s);
    return r;
  }
  // `s` as a piece of a text that begins with `source`: where it lies in it, or appended.
  TextRef refIn(std::string_view s, std::string_view source) {
    if (!lies(s, source)) return append(s);
    return TextRef{static_cast<uint32_t>(s.empty() ? 0 : s.data() - source.data()),
                   static_cast<uint32_t>(s.size())};
  }

  // The first field whose name is not below `name` in canonical order.
  size_t lowerBound(std::string_view name, bool fold) const {
    auto it =
        fold ? std::partition_point(fields.begin(), fields.end(),
                                    [&](const Field& f) {
                                      return compareCanonical(str(f.name), false, name, true) < 0;
                                    })
             // Plain byte compares: the stored names are canonical too.
             : std::partition_point(fields.begin(), fields.end(), [&](const Field& f) {
                 return compareNames(str(f.name), name) < 0;
               });
    return static_cast<size_t>(it - fields.begin());
  }
  // The field named `name`, or fields.size().
  size_t find(std::string_view name) const {
    // Names in the code are spelled canonically: one that is found as spelled needs no look at
    // its spelling (the stored names keep theirs), only one that is not found may be another
    // spelling of a stored name, which keeps the length. In a head of a few fields a scan that
    // compares lengths first finds a name, or that none has its length, for less than a search.
    if (fields.size() <= kLengthScanFields) {
      bool lengthSeen = false;
      for (size_t i = 0; i < fields.size(); ++i) {
        if (fields[i].name.len != name.size()) continue;
        if (compareNames(this->name(i), name) == 0) return i;
        lengthSeen = true;
      }
      if (!lengthSeen) return fields.size();
    } else {
      size_t i = lowerBound(name, false);
      if (i < fields.size() && compareNames(this->name(i), name) == 0) return i;
    }
    if (keepsSpelling(name)) return fields.size();
    size_t i = lowerBound(name, true);
    if (i < fields.size() && compareCanonical(this->name(i), false, name, true) != 0)
      i = fields.size();
    return i;
  }
  // Shifts the value ranges of the fields from `from` on by `delta` values.
  void shiftEnds(size_t from, int64_t delta) {
    for (size_t i = from; i < fields.size(); ++i)
      fields[i].end = static_cast<uint32_t>(fields[i].end + delta);
  }
};

// Maps are made and dropped with every message: their blocks come from the thread's stock.
std::shared_ptr<HeaderMap::Data> HeaderMap::newData() {
  return std::allocate_shared<Data>(runtime::StockAllocator<Data>());
}

std::shared_ptr<HeaderMap::Data> HeaderMap::newData(const Data& from) {
  return std::allocate_shared<Data>(runtime::StockAllocator<Data>(), from);
}

bool operator==(const HeaderValues& a, const HeaderValues& b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end());
}

HeaderField HeaderMap::const_iterator::operator*() const {
  return {d_->name(i_), d_->valuesOf(i_)};
}

HeaderMap::HeaderMap() = default;
HeaderMap::HeaderMap(const HeaderMap&) = default;
HeaderMap::HeaderMap(HeaderMap&&) noexcept = default;
HeaderMap& HeaderMap::operator=(const HeaderMap&) = default;
HeaderMap& HeaderMap::operator=(HeaderMap&&) noexcept = default;
HeaderMap::~HeaderMap() = default;

HeaderMap::Data& HeaderMap::own() {
  if (!data_) {
    data_ = newData();
  } else if (data_->keptAsReceived()) {
    // The sorted tables are built into the new block: offsets into the text stay the same.
    auto sorted = newData();
    std::array<RawField, kAsReceivedMaxFields> room;
    sorted->fillSorted(data_->receivedFields(room), data_->text);
    data_ = std::move(sorted);
  } else if (data_.use_count() > 1) {
    // Shared with a copy: this map gets tables of its own before it changes.
    data_ = newData(*data_);
  }
  return *data_;
}

void HeaderMap::add(std::string_view name, std::string_view value) {
  // Offsets of views into the text are taken before anything is appended (which may move the
  // text) or copied (which keeps the offsets).
  std::optional<TextRef> inName, inValue;
  if (data_) {
    inName = data_->inside(name);
    inValue = data_->inside(value);
  }
  Data& d = own();
  bool fold = !keepsSpelling(name);
  size_t i = d.lowerBound(name, fold);
  bool exists = i < d.fields.size() && compareCanonical(d.name(i), false, name, fold) == 0;
  if (!exists) {
    TextRef n = inName && keepsSpelling(name) ? *inName : d.append(canonicalHeaderKey(name));
    d.fields.insert(d.fields.begin() + static_cast<std::ptrdiff_t>(i), Data::Field{n, d.begin(i)});
  }
  TextRef v = inValue ? *inValue : d.append(value);
  d.values.insert(d.values.begin() + d.fields[i].end, v);
  d.shiftEnds(i, 1);
}

// A map kept as received is looked in before own() builds its sorted tables, which are then
// searched again: a set or an erase of a field it does not have leaves it (and its copies)
// sharing one storage, as a sorted map does.
size_t HeaderMap::findToChange(std::string_view name) {
  if (!data_) return 0;
  if (data_->keptAsReceived()) {
    if (data_->findReceived(name) == data_->receivedCount()) return data_->receivedCount();
    return own().find(name);
  }
  return data_->find(name);
}

void HeaderMap::set(std::string_view name, std::string_view value) {
  // Taken first: `value` may view the block that findToChange() replaces.
  std::optional<TextRef> inValue;
  if (data_) inValue = data_->inside(value);
  size_t i = findToChange(name);
  if (i == size()) {
    add(name, value);
    return;
  }
  Data& d = own();
  TextRef v = inValue ? *inValue : d.append(value);
  uint32_t b = d.begin(i);
  uint32_t n = d.fields[i].end - b;
  d.values.erase(d.values.begin() + b + 1, d.values.begin() + b + n);
  d.values[b] = v;
  d.shiftEnds(i, 1 - static_cast<int64_t>(n));
}

void HeaderMap::erase(std::string_view name) {
  size_t i = findToChange(name);
  if (i == size()) return;
  Data& d = own();
  uint32_t b = d.begin(i);
  uint32_t n = d.fields[i].end - b;
  d.values.erase(d.values.begin() + b, d.values.begin() + b + n);
  d.fields.erase(d.fields.begin() + static_cast<std::ptrdiff_t>(i));
  d.shiftEnds(i, -static_cast<int64_t>(n));
}

// Sorted, grouped tables of `raw` into this empty block (see HeaderMap::addAll).
void HeaderMap::Data::fillSorted(std::span<RawField> raw, std::string_view source) {
  // Spelling every name canonically once makes the sort and the grouping plain byte compares.
  // Names spelled canonically already keep viewing `source`.
  size_t total = 0;
  for (const auto& f : raw) total += keepsSpelling(f.first) ? 0 : f.first.size();
  std::array<char, kStackNameBytes> stackNames;
  std::string heapNames;
  // Most heads are spelled canonically throughout: then there is nothing to respell.
  if (total > 0) {
    char* names = stackNames.data();
    if (total > stackNames.size()) {
      heapNames.resize(total);
      names = heapNames.data();
    }
    for (auto& f : raw) {
      if (keepsSpelling(f.first)) continue;
      for (size_t i = 0; i < f.first.size(); ++i)
        names[i] = static_cast<char>(canonicalAt(f.first, i, true));
      f.first = std::string_view(names, f.first.size());
      names += f.first.size();
    }
  }
  stableSortByName(raw);

  // One text: `source`, then whatever does not lie in it (canonical spellings, joined values),
  // each name once per field.
  size_t groups = 0;
  size_t extra = 0;
  for (size_t i = 0; i < raw.size();) {
    size_t end = i + 1;
    bool nameInSource = lies(raw[i].first, source);
    while (end < raw.size() && sameName(raw[i], raw[end])) {
      nameInSource = nameInSource || lies(raw[end].first, source);
      ++end;
    }
    ++groups;
    if (!nameInSource) extra += raw[i].first.size();
    for (; i < end; ++i) extra += lies(raw[i].second, source) ? 0 : raw[i].second.size();
  }
  Data& d = *this;
  d.text.reserve(source.size() + extra);
  d.text.assign(source);
  d.fields.reserve(groups);
  d.values.reserve(raw.size());
  auto ref = [&](std::string_view s) { return d.refIn(s, source); };
  for (size_t i = 0; i < raw.size();) {
    size_t end = i + 1;
    std::string_view name = raw[i].first;
    while (end < raw.size() && sameName(raw[i], raw[end])) {
      if (lies(raw[end].first, source)) name = raw[end].first;
      ++end;
    }
    TextRef n = ref(name);
    for (; i < end; ++i) d.values.push_back(ref(raw[i].second));
    d.fields.push_back(Data::Field{n, static_cast<uint32_t>(d.values.size())});
  }
}

void HeaderMap::Data::fillAsReceived(std::span<const RawField> raw, std::string_view source) {
  // What does not lie in `source` (a value joined from folded lines) is rare: it is appended,
  // and offsets stay right if that moves the text.
  text.assign(source);
  received.resize(2 * raw.size());
  for (size_t i = 0; i < raw.size(); ++i) {
    received[i] = refIn(raw[i].first, source);
    received[raw.size() + i] = refIn(raw[i].second, source);
  }
}

void HeaderMap::addAll(std::span<RawField> fields, std::string_view source, FieldUse use) {
  if (fields.empty()) return;
  bool empty = !data_ || data_->fieldCount() == 0;
  if (use == FieldUse::lookups && empty && keepsAsReceived(fields)) {
    data_ = newData();
    data_->fillAsReceived(fields, source);
    return;
  }
  auto added = newData();
  Data& d = *added;
  d.fillSorted(fields, source);
  if (empty) {
    data_ = std::move(added);
    return;
  }
  // Merge with what the map held; old values of a name come before the new ones.
  Data& m = own();
  auto shift = static_cast<uint32_t>(m.text.size());
  m.text.append(d.text);
  std::pmr::vector<Data::Field> mergedFields(&m.arena);
  std::pmr::vector<TextRef> mergedValues(&m.arena);
  mergedFields.reserve(m.fields.size() + d.fields.size());
  mergedValues.reserve(m.values.size() + d.values.size());
  auto take = [&](const Data& from, size_t i, uint32_t by) {
    for (uint32_t k = from.begin(i); k < from.fields[i].end; ++k)
      mergedValues.push_back(TextRef{from.values[k].off + by, from.values[k].len});
  };
  size_t a = 0, b = 0;
  while (a < m.fields.size() || b < d.fields.size()) {
    int c = a == m.fields.size()   ? 1
            : b == d.fields.size() ? -1
                                   : compareNames(m.name(a), d.name(b));
    TextRef n =
        c <= 0 ? m.fields[a].name : TextRef{d.fields[b].name.off + shift, d.fields[b].name.len};
    if (c <= 0) take(m, a++, 0);
    if (c >= 0) take(d, b++, shift);
    mergedFields.push_back(Data::Field{n, static_cast<uint32_t>(mergedValues.size())});
  }
  m.fields = std::move(mergedFields);
  m.values = std::move(mergedValues);
}

HeaderValues HeaderMap::values(std::string_view name) const {
  if (!data_) return {};
  if (data_->keptAsReceived()) {
    size_t i = data_->findReceived(name);
    if (i == data_->receivedCount()) return {};
    return HeaderValues(data_->text.data(), data_->receivedValues() + i, 1);
  }
  size_t i = data_->find(name);
  return i == data_->fields.size() ? HeaderValues() : data_->valuesOf(i);
}

std::string_view HeaderMap::first(std::string_view name) const {
  HeaderValues v = values(name);
  return v.empty() ? std::string_view() : v.front();
}

// Iteration goes over the sorted tables; end() compares by position only.
HeaderMap::const_iterator HeaderMap::begin() const {
  if (data_ && data_->keptAsReceived()) return {&data_->sorted(), 0};
  return {data_.get(), 0};
}
HeaderMap::const_iterator HeaderMap::end() const { return {nullptr, size()}; }
size_t HeaderMap::size() const { return data_ ? data_->fieldCount() : 0; }

}  // namespace http
