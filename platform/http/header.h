#pragma once

#include <algorithm>
#include <cstddef>
#include <initializer_list>
#include <list>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kelp::http {

// The usual head: up to this many fields a head gets its room at once, is ordered by insertion
// on the stack, and a lookup in it scans rather than searches. One figure, since a head is
// built, ordered and looked up as one.
inline constexpr std::size_t kUsualHeadFields = 16;

class HeaderBuilder;

// Canonical form of a field name: first letter and every letter after a hyphen upper case,
// all other letters lower case ("proxy-AUTHORIZATION" -> "Proxy-Authorization").
std::string CanonicalKey(std::string_view name);
// True when name is already in canonical form.
bool IsCanonicalKey(std::string_view name);

// The values of one field name, in received order. Nearly every name has one: it is kept in
// place, so a field costs no allocation beyond its long texts. From the second value on, all of
// them live in one vector. Either way they are contiguous.
class FieldValues {
 public:
  using value_type = std::string;
  using iterator = std::string*;
  using const_iterator = const std::string*;

  FieldValues() = default;
  FieldValues(std::initializer_list<std::string> values) {
    for (const std::string& v : values) push_back(v);
  }

  iterator begin() { return more_.empty() ? &one_ : more_.data(); }
  iterator end() { return begin() + size(); }
  const_iterator begin() const { return more_.empty() ? &one_ : more_.data(); }
  const_iterator end() const { return begin() + size(); }
  std::size_t size() const { return more_.empty() ? (has_one_ ? 1 : 0) : more_.size(); }
  bool empty() const { return size() == 0; }
  std::string& front() { return *begin(); }
  const std::string& front() const { return *begin(); }
  std::string& back() { return end()[-1]; }
  const std::string& back() const { return end()[-1]; }
  std::string& operator[](std::size_t i) { return begin()[i]; }
  const std::string& operator[](std::size_t i) const { return begin()[i]; }

  // Room for n values without growing again.
  void reserve(std::size_t n) {
    if (n > 1) more_.reserve(n);
  }
  void clear() {
    one_.clear();
    has_one_ = false;
    more_.clear();
  }
  std::string& push_back(std::string value) {
    if (more_.empty()) {
      if (!has_one_) {
        one_ = std::move(value);
        has_one_ = true;
        return one_;
      }
      more_.reserve(2);
      more_.push_back(std::move(one_));
      one_.clear();
      has_one_ = false;
    }
    return more_.emplace_back(std::move(value));
  }
  template <typename... Args>
  std::string& emplace_back(Args&&... args) {
    if (more_.empty() && !has_one_) {
      // The usual case, made in place.
      one_.assign(std::forward<Args>(args)...);
      has_one_ = true;
      return one_;
    }
    return push_back(std::string(std::forward<Args>(args)...));
  }

  friend bool operator==(const FieldValues& a, const FieldValues& b) {
    return std::equal(a.begin(), a.end(), b.begin(), b.end());
  }

 private:
  std::string one_;  // the only value, while there is one
  bool has_one_ = false;
  std::vector<std::string> more_;  // every value, once there are two or more
};

// Field name -> values in received order. Keys are canonical; iteration is in ascending
// byte order of the name, which is the order fields are written on the wire.
class Header {
 public:
  using Field = std::pair<std::string, FieldValues>;

  // The fields sorted by name in one vector. A head has about a dozen fields: looking them up
  // in a vector costs less than in a tree, which also takes an allocation per field.
  class Map {
   public:
    using value_type = Field;
    using mapped_type = FieldValues;
    using iterator = std::vector<Field>::iterator;
    using const_iterator = std::vector<Field>::const_iterator;

    iterator begin() { return fields_.begin(); }
    iterator end() { return fields_.end(); }
    const_iterator begin() const { return fields_.begin(); }
    const_iterator end() const { return fields_.end(); }
    bool empty() const { return fields_.empty(); }
    std::size_t size() const { return fields_.size(); }
    void clear() { fields_.clear(); }

    iterator find(std::string_view name);
    const_iterator find(std::string_view name) const;
    // The field of name as given, else the one of its canonical form: how names in any
    // letter case are looked up.
    iterator findAnyCase(std::string_view name);
    const_iterator findAnyCase(std::string_view name) const;
    // The values under name, an empty list inserted in its place when there is none. A new
    // name moves every field after it: a head of many names is built with HeaderBuilder.
    mapped_type& operator[](std::string_view name);
    iterator erase(const_iterator it) { return fields_.erase(it); }
    std::size_t erase(std::string_view name);

    friend bool operator==(const Map& a, const Map& b) { return a.fields_ == b.fields_; }

   private:
    friend class kelp::http::HeaderBuilder;
    template <typename It>
    static It search(It first, It last, std::string_view name);
    template <typename It>
    static It searchAnyCase(It first, It last, std::string_view name);

    std::vector<Field> fields_;
  };

  // Appends a value under the canonical form of name; returns the value as stored.
  std::string& Add(std::string_view name, std::string value);
  // Replaces every value of name by this one.
  void Set(std::string_view name, std::string value);
  void Del(std::string_view name);
  // Removes the field of name as stored and gives it back; nothing when there is none.
  std::optional<Field> Extract(std::string_view name);
  // The first value of name, or "" when there is none.
  std::string Get(std::string_view name) const;
  bool Has(std::string_view name) const;
  // Every value of name; nullptr when there is none. Valid until the next change of the
  // header.
  const FieldValues* Values(std::string_view name) const;

  bool Empty() const { return fields_.empty(); }
  Map::const_iterator begin() const { return fields_.begin(); }
  Map::const_iterator end() const { return fields_.end(); }
  // The map itself, for reading.
  const Map& Fields() const { return fields_; }
  // The map itself, for changes: names put in through it are kept as given, so the header no
  // longer vouches for them (OnlyCanonicalNames and Checked turn false).
  Map& ChangeFields() {
    only_canonical_ = false;
    checked_ = false;
    return fields_;
  }
  // Every name went in through Add, Set or a HeaderBuilder, which make it canonical: known
  // without reading the names. False once the map has been reached for changes.
  bool OnlyCanonicalNames() const { return only_canonical_; }
  // Every name is a token and no value holds a control character but a tab: so a parser found
  // the fields it built this header of (HeaderBuilder::BuildChecked), and nothing has been
  // added since. A writer may then copy them out without looking at them again.
  bool Checked() const { return checked_; }

 private:
  friend class HeaderBuilder;
  Map fields_;
  bool only_canonical_ = true;
  bool checked_ = false;
};

// Collects the fields of a head in received order and sorts them once, so the cost per field
// stays flat however many distinct names arrive (a stranger may send 100,000 of them). Names
// may be in any letter case. Names and values are views that must stay valid until Build.
class HeaderBuilder {
 public:
  void Add(std::string_view name, std::string_view value) {
    // Room for a usual head at once rather than growing four times.
    if (fields_.capacity() == 0) fields_.reserve(kUsualHeadFields);
    fields_.emplace_back(name, value);
    last_extended_ = false;
  }
  // Extends the last value by more, after a space unless it is empty (a folded line).
  void ExtendLast(std::string_view more);
  std::size_t Size() const { return fields_.size(); }
  // The header: canonical names in ascending order, each name's values in received order.
  Header Build();
  // The same, for a caller that has found every name a token and every value valid
  // (ValidFieldValue, folded parts too): the header is marked Checked.
  Header BuildChecked() {
    Header h = Build();
    h.checked_ = true;
    return h;
  }

  // Name comparisons made by Build so far; for the check that building stays n log n.
  std::size_t Comparisons() const { return comparisons_; }

 private:
  std::vector<std::pair<std::string_view, std::string_view>> fields_;
  // Values grown by ExtendLast; the last one may grow more. A list: nothing to allocate for the
  // usual head, which has no folded line, and grown values never move.
  std::list<std::string> extended_;
  bool last_extended_ = false;
  std::size_t comparisons_ = 0;
};

// A "Pragma" whose first value is exactly "no-cache", with no "Cache-Control", also gets
// "Cache-Control: no-cache": the same rule for requests and for relayed answers.
void AddCacheControlForPragma(Header& h);

}  // namespace kelp::http
