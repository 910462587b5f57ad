#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace kelp::http {

// Canonical form of a field name: first letter and every letter after a hyphen upper case,
// all other letters lower case ("proxy-AUTHORIZATION" -> "Proxy-Authorization").
std::string CanonicalKey(std::string_view name);
// True when name is already in canonical form.
bool IsCanonicalKey(std::string_view name);

// Field name -> values in received order. Keys are canonical; iteration is in ascending
// byte order of the name, which is the order fields are written on the wire.
class Header {
 public:
  using Map = std::map<std::string, std::vector<std::string>, std::less<>>;

  // Appends a value under the canonical form of name; returns the value as stored.
  std::string& Add(std::string_view name, std::string value);
  // Replaces every value of name by this one.
  void Set(std::string_view name, std::string value);
  void Del(std::string_view name);
  // The first value of name, or "" when there is none.
  std::string Get(std::string_view name) const;
  bool Has(std::string_view name) const;
  // Every value of name; nullptr when there is none.
  const std::vector<std::string>* Values(std::string_view name) const;

  bool Empty() const { return fields_.empty(); }
  Map::const_iterator begin() const { return fields_.begin(); }
  Map::const_iterator end() const { return fields_.end(); }
  Map& Fields() { return fields_; }
  const Map& Fields() const { return fields_; }

 private:
  Map fields_;
};

}  // namespace kelp::http
