// Header fields with canonical names, kept sorted by name so that the wire order
// (fields sorted by name in byte order) falls out of iteration.
#pragma once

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

struct HeaderField {
  std::string name;  // canonical
  std::vector<std::string> values;
};

class HeaderMap {
 public:
  using const_iterator = std::vector<HeaderField>::const_iterator;

  // Appends a value; `name` is canonicalised.
  void add(std::string_view name, std::string_view value);
  // Replaces every value of `name` with the one value.
  void set(std::string_view name, std::string_view value);
  void erase(std::string_view name);
  // The same as add() for each (name, value) in order, but with one sort in place of a sorted
  // insertion per field, so that a head with very many names costs O(n log n). `fields` is
  // scratch space: it is reordered and its names point at freed storage afterwards.
  void addAll(std::span<std::pair<std::string_view, std::string_view>> fields);

  // Values of a field, or nullptr; `name` is canonicalised.
  const std::vector<std::string>* values(std::string_view name) const;
  bool has(std::string_view name) const { return values(name) != nullptr; }
  // The first value, or an empty view when the field is absent.
  std::string_view first(std::string_view name) const;

  const_iterator begin() const { return fields_.begin(); }
  const_iterator end() const { return fields_.end(); }
  size_t size() const { return fields_.size(); }
  bool empty() const { return fields_.empty(); }

 private:
  std::vector<HeaderField>::iterator find(const std::string& canonical);
  std::vector<HeaderField> fields_;  // sorted by name
};

}  // namespace http
