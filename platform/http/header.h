#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <initializer_list>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kelp::http {

// The usual head: up to this many fields a head is kept as views by its builder and ordered by
// insertion, and a lookup in it scans rather than searches. One figure, since a head is built,
// ordered and looked up as one.
inline constexpr std::size_t kUsualHeadFields = 16;

class FieldValues;
class Header;
class HeaderBuilder;

// Canonical form of a field name: first letter and every letter after a hyphen upper case,
// all other letters lower case ("proxy-AUTHORIZATION" -> "Proxy-Authorization").
std::string CanonicalKey(std::string_view name);
// True when name is already in canonical form.
bool IsCanonicalKey(std::string_view name);

// The values of one field name in received order, as kept in one text by a Header or a
// FieldValues: a lone value as it is; from the second on, each after its length (seven bits
// a byte, the lowest first; the top bit says more follow). A head of many short fields then
// takes about its own size. A view: valid while that text is unchanged.
class ValuesView {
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
    std::string_view operator*() const { return cur_; }
    const_iterator& operator++() {
      if (end_ == nullptr) {
        at_ = nullptr;
      } else {
        at_ = cur_.data() + cur_.size();
        load();
      }
      return *this;
    }
    const_iterator operator++(int) {
      const_iterator was = *this;
      ++*this;
      return was;
    }
    friend bool operator==(const const_iterator& a, const const_iterator& b) {
      return a.at_ == b.at_;
    }

   private:
    friend class ValuesView;
    // A lone value of len bytes at at, or (end not null) a list from at to end.
    const_iterator(const char* at, const char* end, std::size_t len)
        : at_(at), end_(end), cur_(at, len) {
      if (end_ != nullptr) load();
    }
    void load() {
      if (at_ == end_) {
        at_ = nullptr;
        return;
      }
      std::uint64_t n;
      const char* p = readLength(at_, n);
      cur_ = std::string_view(p, n);
    }
    const char* at_ = nullptr;   // where the current value is kept; null past the last
    const char* end_ = nullptr;  // the end of a list; null for a lone value
    std::string_view cur_;
  };
  using iterator = const_iterator;

  // No values.
  ValuesView() = default;

  const_iterator begin() const {
    if (kind_ == Kind::kNone) return {};
    return kind_ == Kind::kLone ? const_iterator(p_, nullptr, len_)
                                : const_iterator(p_, p_ + len_, 0);
  }
  const_iterator end() const { return {}; }
  bool empty() const { return kind_ == Kind::kNone; }
  // How many; a list of several is counted value by value.
  std::size_t size() const;
  std::string_view front() const { return *begin(); }
  // The last value; a list of several is walked to it.
  std::string_view back() const;

  friend bool operator==(const ValuesView& a, const ValuesView& b);

 private:
  friend class FieldValues;
  friend class Header;
  friend class HeaderBuilder;
  enum class Kind : std::uint8_t { kNone, kLone, kMany };

  ValuesView(const char* p, std::size_t len, bool many)
      : p_(p), len_(static_cast<std::uint32_t>(len)), kind_(many ? Kind::kMany : Kind::kLone) {}

  // Reads the length at p into n; returns where the bytes after it start.
  static const char* readLength(const char* p, std::uint64_t& n) {
    const auto b = static_cast<unsigned char>(*p);
    if (b < 0x80) {
      n = b;
      return p + 1;
    }
    return readLongLength(p, n);
  }
  static const char* readLongLength(const char* p, std::uint64_t& n);

  const char* p_ = nullptr;
  std::uint32_t len_ = 0;  // bytes of the whole text
  Kind kind_ = Kind::kNone;
};

// A list of values of its own, in the text a ValuesView reads. All values of one name stay
// under 4 GiB together.
class FieldValues {
 public:
  using value_type = std::string_view;
  using const_iterator = ValuesView::const_iterator;
  using iterator = const_iterator;

  FieldValues() = default;
  explicit FieldValues(std::string_view one);
  FieldValues(std::initializer_list<std::string_view> values) {
    for (std::string_view v : values) push_back(v);
  }
  // A copy of what v shows.
  explicit FieldValues(ValuesView v);

  ValuesView View() const {
    return size_ == 0 ? ValuesView() : ValuesView(text_.data(), text_.size(), size_ > 1);
  }
  operator ValuesView() const { return View(); }  // NOLINT(google-explicit-constructor)

  const_iterator begin() const { return View().begin(); }
  const_iterator end() const { return {}; }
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

  friend bool operator==(const FieldValues& a, const FieldValues& b) {
    return a.View() == b.View();
  }

 private:
  std::string text_;
  std::uint32_t size_ = 0;
  std::uint32_t last_ = 0;  // where the last value's bytes start in text_
};

// Field name -> values in received order. Keys are canonical; iteration is in ascending
// byte order of the name, which is the order fields are written on the wire.
//
// Every name and its values sit in one text, each name once: its length, its bytes, the
// length of its values and the values as a ValuesView reads them. The names are an array of
// 32-bit places in that text, sorted, in the same block on the heap as the text: a head of
// 130,000 distinct names costs about 12 bytes a name, not the 72 of a string and a list each,
// and a usual head one allocation. A name's values grow in place when its field ends the text,
// else the field moves to the end; the text is copied anew once more than half of it is left
// behind. The text stays under 4 GiB: past that a change throws std::length_error, which no
// head within the limits of its parsers comes near.
class Header {
 public:
  // A field of its own, as Extract gives it.
  using Field = std::pair<std::string, FieldValues>;
  // A field as iteration shows it: valid until the next change of the header.
  using FieldView = std::pair<std::string_view, ValuesView>;

  class const_iterator {
   public:
    using iterator_category = std::input_iterator_tag;
    using iterator_concept = std::forward_iterator_tag;
    using value_type = FieldView;
    using difference_type = std::ptrdiff_t;
    using pointer = void;
    using reference = FieldView;

    const_iterator() = default;
    FieldView operator*() const { return h_->fieldAt(*e_); }
    const_iterator& operator++() {
      ++e_;
      return *this;
    }
    const_iterator operator++(int) {
      const_iterator was = *this;
      ++e_;
      return was;
    }
    friend bool operator==(const const_iterator& a, const const_iterator& b) {
      return a.e_ == b.e_;
    }

   private:
    friend class Header;
    const_iterator(const Header* h, const std::uint32_t* e) : h_(h), e_(e) {}
    const Header* h_ = nullptr;
    const std::uint32_t* e_ = nullptr;
  };
  using iterator = const_iterator;

  Header() = default;
  Header(const Header& o);
  Header(Header&& o) noexcept
      : b_(std::exchange(o.b_, nullptr)),
        only_canonical_(o.only_canonical_),
        checked_(o.checked_) {}
  Header& operator=(const Header& o);
  Header& operator=(Header&& o) noexcept {
    if (this != &o) {
      std::free(b_);
      b_ = std::exchange(o.b_, nullptr);
      only_canonical_ = o.only_canonical_;
      checked_ = o.checked_;
    }
    return *this;
  }
  ~Header() { std::free(b_); }

  // Appends a value under the canonical form of name.
  void Add(std::string_view name, std::string_view value);
  // Replaces every value of name by this one.
  void Set(std::string_view name, std::string_view value);
  void Del(std::string_view name);
  // Removes the field of name as stored and gives it back; nothing when there is none.
  std::optional<Field> Extract(std::string_view name);
  // The first value of name, or "" when there is none.
  std::string Get(std::string_view name) const;
  bool Has(std::string_view name) const { return findAnyCase(name) != nullptr; }
  // Every value of name, found in any letter case (the name as given, else its canonical
  // form); nothing when there is none. Valid until the next change of the header.
  std::optional<ValuesView> Values(std::string_view name) const {
    const std::uint32_t* e = findAnyCase(name);
    if (e == nullptr) return std::nullopt;
    return fieldAt(*e).second;
  }
  // Puts values under name exactly as given, in place of any it had; no values removes it.
  // The header then no longer vouches for its names (OnlyCanonicalNames and Checked turn
  // false).
  void SetAsGiven(std::string_view name, ValuesView values);

  bool Empty() const { return size() == 0; }
  // How many names.
  std::size_t Size() const { return size(); }
  const_iterator begin() const { return {this, places()}; }
  const_iterator end() const { return {this, places() + size()}; }
  // Every name went in through Add, Set or a HeaderBuilder, which make it canonical: known
  // without reading the names. False once a name went in through SetAsGiven.
  bool OnlyCanonicalNames() const { return only_canonical_; }
  // Every name is a token and no value holds a control character but a tab: so a parser found
  // the fields it built this header of (HeaderBuilder::BuildChecked), and nothing has been
  // added since. A writer may then copy them out without looking at them again.
  bool Checked() const { return checked_; }

  // The same names with the same values, in the same order.
  friend bool operator==(const Header& a, const Header& b);

 private:
  friend class HeaderBuilder;

  // What a header holds, in one block: this, the places (room of them), then the text.
  struct Block {
    // Bit n % 64 set for each length n of a name: most lookups miss a usual head, and most
    // of those are told by the length alone. A removed name may leave its bit.
    std::uint64_t lengths;
    std::uint32_t size;       // places in use
    std::uint32_t room;       // places there is room for
    std::uint32_t text_size;  // bytes of text in use
    std::uint32_t text_room;  // bytes of text there is room for
    std::uint32_t dead;       // bytes of text no field uses
  };
  // Where the parts of a field are in the text.
  struct Parts {
    std::size_t lengths;    // the length of the values (twice it, plus one for a list)
    std::size_t block;      // the values
    std::size_t block_len;  // their bytes
    bool many;              // a list of several, each after its length
    std::size_t end() const { return block + block_len; }
  };

  std::size_t size() const { return b_ ? b_->size : 0; }
  std::size_t textSize() const { return b_ ? b_->text_size : 0; }
  const std::uint32_t* places() const {
    return b_ ? reinterpret_cast<const std::uint32_t*>(b_ + 1) : nullptr;
  }
  std::uint32_t* places() { return b_ ? reinterpret_cast<std::uint32_t*>(b_ + 1) : nullptr; }
  // The text; only while there is a block.
  const char* text() const { return reinterpret_cast<const char*>(places() + b_->room); }
  char* text() { return reinterpret_cast<char*>(places() + b_->room); }

  Parts partsAt(std::size_t at) const {
    std::uint64_t n, lengths;
    const char* base = text();
    const char* name = ValuesView::readLength(base + at, n);
    const char* block = ValuesView::readLength(name + n, lengths);
    return {static_cast<std::size_t>(name + n - base), static_cast<std::size_t>(block - base),
            static_cast<std::size_t>(lengths >> 1), (lengths & 1) != 0};
  }
  std::string_view nameAt(std::uint32_t at) const {
    std::uint64_t n;
    const char* p = ValuesView::readLength(text() + at, n);
    return {p, n};
  }
  FieldView fieldAt(std::uint32_t at) const {
    std::uint64_t n, lengths;
    const char* name = ValuesView::readLength(text() + at, n);
    const char* block = ValuesView::readLength(name + n, lengths);
    return {{name, n}, ValuesView(block, lengths >> 1, (lengths & 1) != 0)};
  }

  // Makes room for more places and more bytes of text, moving to a larger block when needed:
  // what points into the block is then stale.
  void ensure(std::size_t places, std::size_t text);
  // Gives the block room for exactly this much, keeping what it holds: by realloc, so a large
  // block grows or shrinks where it is rather than being copied and given back, which would
  // also raise the size malloc maps on its own.
  void resize(std::size_t room, std::size_t text_room);
  // Takes n more bytes at the end of the text; returns where they start.
  char* extendText(std::size_t n);
  // Makes the was bytes of text at pos now bytes long, moving what follows; returns pos.
  char* resizeAt(std::size_t pos, std::size_t was, std::size_t now);
  // Puts a place among the others, for a name of name_len bytes.
  void insertPlace(std::size_t i, std::uint32_t at, std::size_t name_len);
  static std::uint64_t lengthBit(std::size_t n) { return std::uint64_t{1} << (n & 63); }

  // The place of the field of name as stored; nullptr when there is none.
  const std::uint32_t* find(std::string_view name) const;
  // The same, for a name in any letter case. Told by its length, most misses cost no call.
  const std::uint32_t* findAnyCase(std::string_view name) const {
    if (b_ == nullptr || (b_->size <= kUsualHeadFields && name.size() < 0x80 &&
                          (b_->lengths & lengthBit(name.size())) == 0)) {
      return nullptr;
    }
    return searchAnyCase(name);
  }
  const std::uint32_t* searchAnyCase(std::string_view name) const;
  // Where name is among the places, or where it goes; found says which.
  std::size_t placeOf(std::string_view name, bool& found) const;
  // Puts value under key (canonical, or as given), as the last of its values or as a new field.
  void addAs(std::string_view key, std::string_view value);
  // Puts values under key in place of what it had, or as a new field.
  void setAs(std::string_view key, std::string_view block, bool many);
  // Writes a field at the end of the text and returns where: name, then values whose text is
  // block (a list of several when many). The name is made canonical when asked.
  std::uint32_t append(std::string_view name, std::string_view block, bool many,
                       bool canonical = false);
  // Adds value to the values of the field at at, which must end the text; returns where the
  // new value's length is.
  std::size_t appendToLast(std::uint32_t at, std::string_view value);
  // Gives the field at place i these values, in its place when it fits, else at the end.
  void replace(std::size_t i, std::string_view block, bool many);
  // Writes block_len (and whether a list) as the length of the values of p's field; returns
  // by how many bytes that moved the values.
  std::ptrdiff_t setLengths(const Parts& p, std::size_t block_len, bool many);
  // Removes the field at place i.
  void erase(std::size_t i);
  // Copies the text anew without what was left behind, once that is most of it.
  void tidy();
  bool inText(std::string_view s) const {
    return b_ && !s.empty() && s.data() >= text() && s.data() < text() + b_->text_size;
  }

  Block* b_ = nullptr;
  bool only_canonical_ = true;
  bool checked_ = false;
};

// Collects the fields of a head and sorts the names once, so a field's cost stays flat however
// many distinct names arrive (a stranger may send 130,000 of them). A usual head is kept as
// views until Build. Past kUsualHeadFields every field goes into one text as it arrives, in the
// form of the header it builds, a value whose name repeats the one before joining its list;
// Build sorts the places of those fields once, keeps a field whose name came once where it is
// and gathers the values of a name that came several times. What the builder holds stays
// within about two and a half times the head: 7 bytes for a field "a:" between fields of other
// names (3 on the wire), 12 for one of a name of its own (about 8), and at Build the lists of
// the names that came back. Names may be in any letter case. Names and values must stay valid
// until Build.
class HeaderBuilder {
 public:
  void Add(std::string_view name, std::string_view value) {
    if (added_ < kUsualHeadFields && !flat_) {
      few_[added_++] = {name.data(), value.data(), name.size(), value.size()};
      return;
    }
    addFlat(name, value);
  }
  // Extends the last value by more, after a space unless it is empty (a folded line).
  void ExtendLast(std::string_view more);
  // What a parser knows of its head before it adds the fields: at most this many, of about
  // this many bytes in all. Past the usual head the text is then sized once, rather than
  // grown and copied, and needs no copy at Build.
  void Reserve(std::size_t fields, std::size_t bytes) {
    reserve_fields_ = fields;
    reserve_bytes_ = bytes;
  }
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

  void addFlat(std::string_view name, std::string_view value);
  // Moves the fields held as views into the text.
  void toFlat();
  Header buildFew();
  Header buildFlat();

  FewField few_[kUsualHeadFields];
  std::size_t added_ = 0;
  bool flat_ = false;
  // Once flat: the fields in order of arrival, their places in out_ not yet sorted.
  Header out_;
  std::size_t last_value_ = 0;  // where the length of the latest value of a list is in the text
  std::size_t reserve_fields_ = 0, reserve_bytes_ = 0;
  std::size_t comparisons_ = 0;
};

// A "Pragma" whose first value is exactly "no-cache", with no "Cache-Control", also gets
// "Cache-Control: no-cache": the same rule for requests and for relayed answers.
void AddCacheControlForPragma(Header& h);

}  // namespace kelp::http
