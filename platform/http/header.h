#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <initializer_list>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kelp::http {

// The usual head: up to this many fields a head is kept as views by its builder and ordered by
// insertion, gets its room at once, and a lookup in it scans rather than searches. One figure,
// since a head is built, ordered and looked up as one.
inline constexpr std::size_t kUsualHeadFields = 16;

class HeaderBuilder;

// Canonical form of a field name: first letter and every letter after a hyphen upper case,
// all other letters lower case ("proxy-AUTHORIZATION" -> "Proxy-Authorization").
std::string CanonicalKey(std::string_view name);
// True when name is already in canonical form.
bool IsCanonicalKey(std::string_view name);

// The values of one field name, in received order, all in one text: a lone value as it is;
// from the second on, each after its length (one byte up to 127, more past that). A head of
// many short fields (a stranger may send 349,000 of "a:") then takes about its own size, not
// the 32 bytes of a string per value. All values of one name stay under 4 GiB together.
class FieldValues {
 public:
  using value_type = std::string_view;

  class const_iterator {
   public:
    using iterator_category = std::forward_iterator_tag;
    using value_type = std::string_view;
    using difference_type = std::ptrdiff_t;
    using pointer = void;
    using reference = std::string_view;

    const_iterator() = default;
    std::string_view operator*() const { return std::string_view(v_->text_).substr(pos_, len_); }
    const_iterator& operator++() {
      ++i_;
      load(pos_ + len_);
      return *this;
    }
    const_iterator operator++(int) {
      const_iterator was = *this;
      ++*this;
      return was;
    }
    friend bool operator==(const const_iterator& a, const const_iterator& b) {
      return a.i_ == b.i_;
    }

   private:
    friend class FieldValues;
    const_iterator(const FieldValues* v, std::size_t i) : v_(v), i_(i) { load(0); }
    // Finds the value at index i_, whose length (if it has one) is at offset at.
    void load(std::size_t at) {
      if (i_ >= v_->size_) return;
      if (v_->size_ == 1) {
        pos_ = 0;
        len_ = v_->text_.size();
        return;
      }
      pos_ = at + readLength(v_->text_, at, len_);
    }
    const FieldValues* v_ = nullptr;
    std::size_t i_ = 0, pos_ = 0, len_ = 0;
  };
  using iterator = const_iterator;

  FieldValues() = default;
  explicit FieldValues(std::string_view one) : text_(one), size_(1) {}
  FieldValues(std::initializer_list<std::string_view> values) {
    for (std::string_view v : values) push_back(v);
  }

  const_iterator begin() const { return {this, 0}; }
  const_iterator end() const { return {this, size_}; }
  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  std::string_view front() const { return *begin(); }
  std::string_view back() const { return std::string_view(text_).substr(last_); }

  void clear() {
    text_.clear();
    size_ = 0;
    last_ = 0;
  }
  void push_back(std::string_view value);
  void emplace_back(std::string_view value) { push_back(value); }
  // Appends more to the last value.
  void extendBack(std::string_view more);

  friend bool operator==(const FieldValues& a, const FieldValues& b) {
    return std::equal(a.begin(), a.end(), b.begin(), b.end());
  }

 private:
  // Reads the length at pos into n; returns how many bytes it took. Seven bits a byte, the
  // lowest first; the top bit says more follow.
  static std::size_t readLength(const std::string& in, std::size_t pos, std::size_t& n) {
    n = 0;
    for (std::size_t i = 0;; ++i) {
      const auto b = static_cast<unsigned char>(in[pos + i]);
      n |= std::size_t{b & 0x7fu} << (7 * i);
      if (b < 0x80) return i + 1;
    }
  }

  std::string text_;
  uint32_t size_ = 0;
  uint32_t last_ = 0;  // where the last value's bytes start in text_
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

  // Appends a value under the canonical form of name.
  void Add(std::string_view name, std::string_view value);
  // Replaces every value of name by this one.
  void Set(std::string_view name, std::string_view value);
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

// Collects the fields of a head and sorts the names once, so a field's cost stays flat however
// many distinct names arrive (a stranger may send 100,000 of them). A usual head is kept as
// views until Build; past kUsualHeadFields every value goes straight into the list of its name, so
// what the builder holds is about the header it builds, and a head of many short fields costs
// about its own size. Names may be in any letter case. Names and values must stay valid until
// Build.
class HeaderBuilder {
 public:
  HeaderBuilder() = default;
  HeaderBuilder(const HeaderBuilder&) = delete;  // index_ refers to this one
  HeaderBuilder& operator=(const HeaderBuilder&) = delete;

  void Add(std::string_view name, std::string_view value) {
    if (added_ < kUsualHeadFields && !grouped_) {
      few_[added_++] = {name.data(), value.data(), name.size(), value.size()};
      return;
    }
    addGrouped(name, value);
  }
  // Extends the last value by more, after a space unless it is empty (a folded line).
  void ExtendLast(std::string_view more);
  std::size_t Size() const { return added_; }
  // The header: canonical names in ascending order, each name's values in received order.
  Header Build();
  // The same, for a caller that has found every name a token and every value valid
  // (ValidFieldValue, folded parts too): the header is marked Checked.
  Header BuildChecked() {
    Header h = Build();
    h.checked_ = true;
    return h;
  }

  // Name comparisons made so far; for the check that building stays n log n.
  std::size_t Comparisons() const { return comparisons_; }

 private:
  struct FewField {  // no initializers: a usual head writes what it uses
    const char* name;
    const char* value;
    std::size_t name_len, value_len;
  };
  // Orders indexes of fields_ by their names with letters folded to lower case: two names are
  // equivalent exactly when their canonical forms are equal, so a name being looked up
  // compares as it was received.
  struct ByName {
    using is_transparent = void;
    const HeaderBuilder* b;
    bool operator()(std::size_t x, std::size_t y) const;
    bool operator()(std::size_t x, std::string_view y) const;
    bool operator()(std::string_view x, std::size_t y) const;
  };

  void addGrouped(std::string_view name, std::string_view value);
  // Moves the fields held as views into their names' lists.
  void group();
  Header buildFew();

  FewField few_[kUsualHeadFields];
  std::size_t added_ = 0;
  bool grouped_ = false;
  std::vector<Header::Field> fields_;  // once grouped: one per name, in order of arrival
  // Every name's index in fields_, once there are more than kUsualHeadFields. A tree: its cost per
  // lookup is log n whatever names a stranger picks.
  std::set<std::size_t, ByName> index_{ByName{this}};
  std::size_t last_ = 0;  // fields_ index of the latest field's name
  mutable std::size_t comparisons_ = 0;
};

// A "Pragma" whose first value is exactly "no-cache", with no "Cache-Control", also gets
// "Cache-Control: no-cache": the same rule for requests and for relayed answers.
void AddCacheControlForPragma(Header& h);

}  // namespace kelp::http
