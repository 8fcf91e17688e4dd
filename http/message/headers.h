// Header fields with canonical names, kept sorted by name so that the wire order
// (fields sorted by name in byte order) falls out of iteration.
//
// A map keeps its names and values as views into one text of its own, which for a parsed head
// is the received field block itself, copied once. Copies of a map share that text and the
// field tables until one of them is changed: a change copies them first (copy on write), so
// copies stay independent while a head of many fields is held in memory only once however many
// copies of it are taken.
#pragma once

#include <cstddef>
#include <cstdint>
#include <iterator>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace http {

// A token character of HTTP (RFC 9110 tchar).
bool isTokenChar(unsigned char c);
bool isToken(std::string_view s);

// The first letter and every letter after a hyphen upper case, all other letters lower case.
// A name holding any byte that is not a token character is returned unchanged.
std::string canonicalHeaderKey(std::string_view name);

// True when the comma-separated value list `value` holds `token`, letter case ignored.
bool headerValueHasToken(std::string_view value, std::string_view token);

namespace detail {
// A piece of a map's text: offsets, so that the text may grow without the pieces moving.
struct TextRef {
  uint32_t off = 0;
  uint32_t len = 0;
};
}  // namespace detail

// The values of one field in their order: views that stay valid until the map they come from
// is changed or destroyed.
class HeaderValues {
 public:
  class iterator {
   public:
    using iterator_category = std::random_access_iterator_tag;
    using value_type = std::string_view;
    using difference_type = std::ptrdiff_t;
    using pointer = void;
    using reference = std::string_view;

    iterator() = default;
    std::string_view operator*() const { return {text_ + ref_->off, ref_->len}; }
    std::string_view operator[](difference_type n) const { return *(*this + n); }
    iterator& operator++() {
      ++ref_;
      return *this;
    }
    iterator operator++(int) {
      iterator t = *this;
      ++ref_;
      return t;
    }
    iterator& operator--() {
      --ref_;
      return *this;
    }
    iterator operator--(int) {
      iterator t = *this;
      --ref_;
      return t;
    }
    iterator& operator+=(difference_type n) {
      ref_ += n;
      return *this;
    }
    iterator& operator-=(difference_type n) {
      ref_ -= n;
      return *this;
    }
    friend iterator operator+(iterator i, difference_type n) { return i += n; }
    friend iterator operator+(difference_type n, iterator i) { return i += n; }
    friend iterator operator-(iterator i, difference_type n) { return i -= n; }
    friend difference_type operator-(iterator a, iterator b) { return a.ref_ - b.ref_; }
    friend bool operator==(iterator a, iterator b) { return a.ref_ == b.ref_; }
    friend auto operator<=>(iterator a, iterator b) { return a.ref_ <=> b.ref_; }

   private:
    friend class HeaderValues;
    iterator(const char* text, const detail::TextRef* ref) : text_(text), ref_(ref) {}
    const char* text_ = nullptr;
    const detail::TextRef* ref_ = nullptr;
  };

  HeaderValues() = default;

  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  std::string_view operator[](size_t i) const { return begin()[static_cast<std::ptrdiff_t>(i)]; }
  std::string_view front() const { return (*this)[0]; }
  std::string_view back() const { return (*this)[size_ - 1]; }
  iterator begin() const { return {text_, refs_}; }
  iterator end() const { return {text_, refs_ + size_}; }

  friend bool operator==(const HeaderValues& a, const HeaderValues& b);

 private:
  friend class HeaderMap;
  HeaderValues(const char* text, const detail::TextRef* refs, size_t n)
      : text_(text), refs_(refs), size_(n) {}
  const char* text_ = nullptr;
  const detail::TextRef* refs_ = nullptr;
  size_t size_ = 0;
};

// One field as iteration yields it: views into the map, valid until it is changed.
struct HeaderField {
  std::string_view name;  // canonical
  HeaderValues values;    // never empty
};

class HeaderMap {
  struct Data;

 public:
  class const_iterator {
   public:
    using iterator_category = std::forward_iterator_tag;
    using value_type = HeaderField;
    using difference_type = std::ptrdiff_t;
    using reference = HeaderField;
    struct pointer {
      HeaderField f;
      const HeaderField* operator->() const { return &f; }
    };

    const_iterator() = default;
    HeaderField operator*() const;
    pointer operator->() const { return {**this}; }
    const_iterator& operator++() {
      ++i_;
      return *this;
    }
    const_iterator operator++(int) {
      const_iterator t = *this;
      ++i_;
      return t;
    }
    friend bool operator==(const_iterator a, const_iterator b) { return a.i_ == b.i_; }

   private:
    friend class HeaderMap;
    const_iterator(const Data* d, size_t i) : d_(d), i_(i) {}
    const Data* d_ = nullptr;
    size_t i_ = 0;
  };

  HeaderMap();
  HeaderMap(const HeaderMap&);
  HeaderMap(HeaderMap&&) noexcept;
  HeaderMap& operator=(const HeaderMap&);
  HeaderMap& operator=(HeaderMap&&) noexcept;
  ~HeaderMap();

  // Appends a value; `name` is canonicalised. `name` and `value` may view this map's own
  // names and values.
  void add(std::string_view name, std::string_view value);
  // Replaces every value of `name` with the one value, which may view one of the old ones.
  void set(std::string_view name, std::string_view value);
  void erase(std::string_view name);
  // The same as add() for each (name, value) in order, but with one sort in place of a sorted
  // insertion per field, so that a head with very many names costs O(n log n). Names and
  // values that lie inside `source` are kept as views into one copy of it; the others are
  // copied. `fields` is scratch space: it is reordered and its names point at freed storage
  // afterwards.
  //
  // With FieldUse::lookups (a head that is mostly looked up in by a few names, and seldom
  // iterated or changed, such as a reply head) a map that was empty keeps a head of a few
  // fields as it came and builds its sorted tables only once something needs them; what the
  // map shows is the same either way.
  enum class FieldUse { any, lookups };
  void addAll(std::span<std::pair<std::string_view, std::string_view>> fields,
              std::string_view source = {}, FieldUse use = FieldUse::any);

  // Values of a field, empty when it is absent; `name` is canonicalised.
  HeaderValues values(std::string_view name) const;
  bool has(std::string_view name) const { return !values(name).empty(); }
  // The first value, or an empty view when the field is absent.
  std::string_view first(std::string_view name) const;

  const_iterator begin() const;
  const_iterator end() const;
  size_t size() const;
  bool empty() const { return size() == 0; }

  // Whether the two maps hold their fields in one shared storage (one is an unchanged copy
  // of the other).
  bool sharesStorageWith(const HeaderMap& other) const {
    return data_ != nullptr && data_ == other.data_;
  }

 private:
  Data& own();
  // Index of `name` in the sorted tables, or size() when absent.
  size_t findToChange(std::string_view name);
  static std::shared_ptr<Data> newData();
  static std::shared_ptr<Data> newData(const Data& from);
  std::shared_ptr<Data> data_;  // null while empty
};

}  // namespace http
