#include "platform/http/header.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstdint>
#include <cstring>
#include <limits>
#include <stdexcept>

#include "platform/http/header_text.h"
#include "platform/http/lex.h"

namespace kelp::http {

using namespace headertext;

namespace {

// Bytes a header may leave behind in its text before a copy without them is worth its cost: a
// usual head never gets there.
constexpr std::size_t kDeadSlack = 4096;

// Writes the canonical form of the n bytes at p over them.
void toCanonical(char* p, std::size_t n) {
  bool upper = true;
  for (char* c = p; c != p + n; ++c) {
    if (upper && *c >= 'a' && *c <= 'z') *c = static_cast<char>(*c - 'a' + 'A');
    if (!upper && *c >= 'A' && *c <= 'Z') *c = static_cast<char>(*c - 'A' + 'a');
    upper = *c == '-';
  }
}

}  // namespace

std::string CanonicalKey(std::string_view name) {
  std::string key(name);
  toCanonical(key.data(), key.size());
  return key;
}

namespace {

// n = 4 or 8 bytes at p as a little-endian number, whatever the machine's byte order: the
// masks below shift a hyphen's mark onto the byte after it.
template <typename Word>
Word loadLittle(const char* p) {
  Word x;
  std::memcpy(&x, p, sizeof x);
  if constexpr (std::endian::native == std::endian::big) {
    if constexpr (sizeof x == 8) x = __builtin_bswap64(x);
    if constexpr (sizeof x == 4) x = __builtin_bswap32(x);
  }
  return x;
}

constexpr std::uint64_t kLow7 = 0x7f7f7f7f7f7f7f7fULL, kTop = 0x8080808080808080ULL;
constexpr std::uint64_t bytes(std::uint64_t b) { return b * 0x0101010101010101ULL; }

// The first n < 8 bytes of p in the low bytes, the rest zero (no letter, no hyphen).
std::uint64_t loadShort(const char* p, std::size_t n) {
  if (n >= 4) {
    const auto lo = loadLittle<std::uint32_t>(p);
    const auto hi = loadLittle<std::uint32_t>(p + n - 4);  // overlaps lo with the same bytes
    return lo | std::uint64_t{hi} << (8 * (n - 4));
  }
  if (n == 0) return 0;
  auto at = [p](std::size_t i) {
    return std::uint64_t{static_cast<unsigned char>(p[i])} << (8 * i);
  };
  return at(0) | at(n / 2) | at(n - 1);
}

// Eight bytes of a name, the first in the low byte: the top bit of each byte that breaks the
// canonical form, given in start the top bits of the bytes that begin a word (after a hyphen, or
// the first). Sets start to the top bit of the next word's first byte when this one ends in a
// hyphen. No step carries into the next byte.
std::uint64_t wrongIn(std::uint64_t x, std::uint64_t& start) {
  const std::uint64_t y = x & kLow7;
  const std::uint64_t ascii = ~x & kTop;
  const std::uint64_t upper = (y + bytes(0x80 - 'A')) & ~(y + bytes(0x80 - 'Z' - 1)) & ascii;
  const std::uint64_t lower = (y + bytes(0x80 - 'a')) & ~(y + bytes(0x80 - 'z' - 1)) & ascii;
  const std::uint64_t t = x ^ bytes('-');
  const std::uint64_t hyphen = ~(((t & kLow7) + kLow7) | t) & kTop;
  const std::uint64_t begins = hyphen << 8 | start;
  start = hyphen >> 56;
  return (lower & begins) | (upper & ~begins);
}

}  // namespace

// Canonical names are the common case on the hot path; skip the copy for them. Every name of
// every head and most lookups pass here: eight bytes per step, where after a hyphen (and at
// the start) a lower case letter is wrong, elsewhere an upper case one.
bool IsCanonicalKey(std::string_view name) {
  const char* p = name.data();
  const std::size_t n = name.size();
  std::uint64_t start = 0x80, wrong = 0;
  if (n < 8) return wrongIn(loadShort(p, n), start) == 0;
  std::size_t i = 0;
  for (; i + 8 <= n; i += 8) wrong |= wrongIn(loadLittle<std::uint64_t>(p + i), start);
  if (i < n) {
    // The last eight bytes again, overlapping: judging a byte twice changes nothing.
    start = p[n - 9] == '-' ? 0x80 : 0;
    wrong |= wrongIn(loadLittle<std::uint64_t>(p + n - 8), start);
  }
  return wrong == 0;
}

const char* ValuesView::readLongLength(const char* p, std::uint64_t& n) {
  n = 0;
  for (unsigned shift = 0;; shift += 7) {
    const auto b = static_cast<unsigned char>(*p++);
    n |= std::uint64_t{b & 0x7fu} << shift;
    if (b < 0x80) return p;
  }
}

std::size_t ValuesView::size() const {
  if (kind_ != Kind::kMany) return kind_ == Kind::kLone ? 1 : 0;
  return static_cast<std::size_t>(std::distance(begin(), end()));
}

std::string_view ValuesView::back() const {
  std::string_view last;
  for (std::string_view v : *this) last = v;
  return last;
}

bool operator==(const ValuesView& a, const ValuesView& b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end());
}

FieldValues::FieldValues(std::string_view one) : text_(one), size_(1) { CheckSize(one.size()); }

FieldValues::FieldValues(ValuesView v) {
  if (v.empty()) return;
  text_.assign(v.p_, v.len_);
  for (std::string_view value : v) {
    last_ = static_cast<std::uint32_t>(value.data() - v.p_);
    ++size_;
  }
}

void FieldValues::push_back(std::string_view value) {
  CheckSize(text_.size() + value.size() + 2 * kMaxLengthBytes);
  if (size_ == 0) {
    text_.assign(value);
    size_ = 1;
    return;
  }
  char len[kMaxLengthBytes];
  if (size_ == 1) {
    // The lone value gets its length in front, now that another follows.
    text_.insert(0, len, WriteLength(len, text_.size()) - len);
  }
  text_.append(len, WriteLength(len, value.size()) - len);
  last_ = static_cast<std::uint32_t>(text_.size());
  text_.append(value);
  ++size_;
}

Header::Header(const Header& o) : only_canonical_(o.only_canonical_), checked_(o.checked_) {
  if (o.b_ == nullptr) return;
  resize(o.b_->size, o.b_->text_size);
  *b_ = *o.b_;
  b_->room = b_->size;
  b_->text_room = b_->text_size;
  std::memcpy(places(), o.places(), std::size_t{b_->size} * sizeof(std::uint32_t));
  std::memcpy(text(), o.text(), b_->text_size);
}

Header& Header::operator=(const Header& o) {
  if (this != &o) *this = Header(o);
  return *this;
}

void Header::resize(std::size_t room, std::size_t text_room) {
  CheckSize(text_room);
  CheckSize(room);
  const std::size_t bytes = sizeof(Block) + room * sizeof(std::uint32_t) + text_room;
  if (b_ == nullptr) {
    b_ = static_cast<Block*>(std::malloc(bytes));
    if (b_ == nullptr) throw std::bad_alloc();
    *b_ = Block{0, 0, static_cast<std::uint32_t>(room), 0, static_cast<std::uint32_t>(text_room),
                0};
    return;
  }
  const std::size_t was = b_->room;
  if (room < was) {
    std::memmove(places() + room, text(), b_->text_size);
    b_->room = static_cast<std::uint32_t>(room);
  }
  void* grown = std::realloc(b_, bytes);
  if (grown == nullptr) throw std::bad_alloc();
  b_ = static_cast<Block*>(grown);
  if (room > was) {
    std::memmove(places() + room, places() + was, b_->text_size);
    b_->room = static_cast<std::uint32_t>(room);
  }
  b_->text_room = static_cast<std::uint32_t>(text_room);
}

void Header::ensure(std::size_t more_places, std::size_t more_text) {
  const std::size_t n = size() + more_places;
  const std::size_t t = textSize() + more_text;
  CheckSize(t);
  if (b_ != nullptr && n <= b_->room && t <= b_->text_room) return;
  // Half as much again: a field's cost stays flat however many are added.
  std::size_t room = b_ ? b_->room : 0;
  std::size_t text_room = b_ ? b_->text_room : 0;
  if (n > room) room = std::max({n, room + room / 2, std::size_t{8}});
  if (t > text_room)
    text_room = std::min(kMaxText, std::max({t, text_room + text_room / 2, std::size_t{128}}));
  resize(room, text_room);
}

char* Header::extendText(std::size_t n) {
  ensure(0, n);
  char* p = text() + b_->text_size;
  b_->text_size = static_cast<std::uint32_t>(b_->text_size + n);
  return p;
}

char* Header::resizeAt(std::size_t pos, std::size_t was, std::size_t now) {
  if (now > was) ensure(0, now - was);
  char* t = text();
  std::memmove(t + pos + now, t + pos + was, b_->text_size - pos - was);
  b_->text_size = static_cast<std::uint32_t>(b_->text_size - was + now);
  return t + pos;
}

void Header::insertPlace(std::size_t i, std::uint32_t at, std::size_t name_len) {
  ensure(1, 0);
  std::uint32_t* e = places();
  std::memmove(e + i + 1, e + i, (b_->size - i) * sizeof(std::uint32_t));
  e[i] = at;
  ++b_->size;
  b_->lengths |= lengthBit(name_len);
}

const std::uint32_t* Header::find(std::string_view name) const {
  const std::uint32_t* first = places();
  const std::uint32_t* last = first + size();
  if (size() <= kUsualHeadFields && name.size() < 0x80) {
    // Keys are unique, so in a usual head a scan that compares lengths first finds a name in
    // one byte comparison; a binary search pays a full comparison at every step. A name this
    // short has its length in the first byte of its field, which no longer name has.
    if (first == last || (b_->lengths & lengthBit(name.size())) == 0) return nullptr;
    const char* t = text();
    for (const std::uint32_t* e = first; e != last; ++e) {
      const char* key = t + *e;
      if (static_cast<unsigned char>(*key) == name.size() &&
          std::string_view(key + 1, name.size()) == name) {
        return e;
      }
    }
    return nullptr;
  }
  const std::uint32_t* e = std::lower_bound(
      first, last, name, [this](std::uint32_t at, std::string_view n) { return nameAt(at) < n; });
  return e != last && nameAt(*e) == name ? e : nullptr;
}

const std::uint32_t* Header::searchAnyCase(std::string_view name) const {
  if (size() <= kUsualHeadFields && name.size() < 0x80) {
    // One scan for both: the canonical form of name has its length and differs from it in
    // letter case only, so a canonical key that matches it ignoring case is that form. Most
    // lookups miss a usual head, and a miss costs no check of name and no second scan.
    const char* t = text();
    const std::uint32_t* last = places() + size();
    const std::uint32_t* folded = nullptr;
    for (const std::uint32_t* e = places(); e != last; ++e) {
      const char* p = t + *e;
      if (static_cast<unsigned char>(*p) != name.size()) continue;
      const std::string_view key(p + 1, name.size());
      if (key == name) return e;
      if (EqualFold(key, name) && IsCanonicalKey(key)) folded = e;
    }
    return folded;
  }
  const std::uint32_t* e = find(name);
  if (e == nullptr && !IsCanonicalKey(name)) e = find(CanonicalKey(name));
  return e;
}

std::size_t Header::placeOf(std::string_view name, bool& found) const {
  found = false;
  const std::uint32_t* first = places();
  const std::uint32_t* last = first + size();
  // Names that come in ascending order (a copy of another header) go at the end: no search.
  if (first == last || nameAt(last[-1]) < name) return size();
  const std::uint32_t* e = std::lower_bound(
      first, last, name, [this](std::uint32_t at, std::string_view n) { return nameAt(at) < n; });
  found = nameAt(*e) == name;
  return static_cast<std::size_t>(e - first);
}

std::uint32_t Header::append(std::string_view name, std::string_view block, bool many,
                             bool canonical) {
  const std::uint64_t lengths = LengthsOf(block.size(), many);
  const std::size_t size =
      LengthSize(name.size()) + name.size() + LengthSize(lengths) + block.size();
  const std::size_t at = textSize();
  char* p = WriteLength(extendText(size), name.size());
  CopyTo(p, name);
  if (canonical) toCanonical(p, name.size());
  CopyTo(WriteLength(p + name.size(), lengths), block);
  return static_cast<std::uint32_t>(at);
}

std::ptrdiff_t Header::setLengths(const Parts& p, std::size_t block_len, bool many) {
  char len[kMaxLengthBytes];
  const std::size_t was = p.block - p.lengths;
  const auto now = static_cast<std::size_t>(WriteLength(len, LengthsOf(block_len, many)) - len);
  std::memcpy(now == was ? text() + p.lengths : resizeAt(p.lengths, was, now), len, now);
  return static_cast<std::ptrdiff_t>(now) - static_cast<std::ptrdiff_t>(was);
}

std::size_t Header::appendToLast(std::uint32_t at, std::string_view value) {
  const Parts p = partsAt(at);
  // A lone value gets its length in front, now that another follows.
  const std::size_t lone_n = p.many ? 0 : LengthSize(p.block_len);
  const std::size_t len_n = LengthSize(value.size());
  const std::size_t block_len = p.block_len + lone_n + len_n + value.size();
  ensure(0, lone_n + len_n + value.size() + kMaxLengthBytes);
  if (!p.many) WriteLength(resizeAt(p.block, 0, lone_n), p.block_len);
  CopyTo(WriteLength(extendText(len_n + value.size()), value.size()), value);
  setLengths(p, block_len, true);
  return textSize() - value.size() - len_n;
}

void Header::replace(std::size_t i, std::string_view block, bool many) {
  const std::uint32_t at = places()[i];
  const Parts p = partsAt(at);
  const std::size_t head = p.lengths - at;  // the name's length and bytes
  const std::uint64_t lengths = LengthsOf(block.size(), many);
  const std::size_t size = head + LengthSize(lengths) + block.size();
  const std::size_t was = p.end() - at;
  const bool last = p.end() == textSize();
  if (size <= was || last) {
    // In its place: what it no longer uses is left behind, or cut off at the end.
    if (size > was) ensure(0, size - was);
    CopyTo(WriteLength(text() + p.lengths, lengths), block);
    if (last) {
      b_->text_size = static_cast<std::uint32_t>(at + size);
    } else {
      b_->dead = static_cast<std::uint32_t>(b_->dead + was - size);
    }
    return;
  }
  const std::size_t to = textSize();
  char* out = extendText(size);
  std::memcpy(out, text() + at, head);
  CopyTo(WriteLength(out + head, lengths), block);
  b_->dead = static_cast<std::uint32_t>(b_->dead + was);
  places()[i] = static_cast<std::uint32_t>(to);
}

void Header::erase(std::size_t i) {
  std::uint32_t* e = places();
  const std::uint32_t at = e[i];
  const std::size_t end = partsAt(at).end();
  if (end == b_->text_size) {
    b_->text_size = at;
  } else {
    b_->dead = static_cast<std::uint32_t>(b_->dead + end - at);
  }
  std::memmove(e + i, e + i + 1, (b_->size - i - 1) * sizeof(std::uint32_t));
  --b_->size;
  tidy();
}

void Header::tidy() {
  if (b_ == nullptr || b_->dead <= kDeadSlack || b_->dead <= b_->text_size / 2) return;
  Header out;
  out.resize(b_->size, b_->text_size - b_->dead);
  std::uint32_t* to = out.places();
  std::size_t n = 0;
  for (std::size_t i = 0; i < b_->size; ++i) {
    const std::uint32_t at = places()[i];
    const std::size_t len = partsAt(at).end() - at;
    std::memcpy(out.text() + n, text() + at, len);
    to[i] = static_cast<std::uint32_t>(n);
    n += len;
  }
  out.b_->size = b_->size;
  out.b_->text_size = static_cast<std::uint32_t>(n);
  out.b_->lengths = b_->lengths;
  std::swap(b_, out.b_);
}

void Header::addAs(std::string_view key, std::string_view value) {
  bool found;
  const std::size_t i = placeOf(key, found);
  if (!found) {
    ensure(1, key.size() + value.size() + 2 * kMaxLengthBytes);
    insertPlace(i, append(key, value, false), key.size());
    return;
  }
  std::uint32_t at = places()[i];
  const std::size_t end = partsAt(at).end();
  if (end != textSize()) {
    // Only the field that ends the text grows in place: this one moves there first.
    const std::size_t size = end - at;
    const std::size_t to = textSize();
    char* out = extendText(size);
    std::memcpy(out, text() + at, size);
    b_->dead = static_cast<std::uint32_t>(b_->dead + size);
    at = static_cast<std::uint32_t>(to);
    places()[i] = at;
  }
  appendToLast(at, value);
  tidy();
}

void Header::setAs(std::string_view key, std::string_view block, bool many) {
  bool found;
  const std::size_t i = placeOf(key, found);
  if (found) {
    replace(i, block, many);
    tidy();
    return;
  }
  ensure(1, key.size() + block.size() + 2 * kMaxLengthBytes);
  insertPlace(i, append(key, block, many), key.size());
}

void Header::Add(std::string_view name, std::string_view value) {
  if (inText(name) || inText(value)) {
    // Out of the text first: it may move as it grows.
    const std::string n(name), v(value);
    Add(n, v);
    return;
  }
  checked_ = false;
  if (IsCanonicalKey(name)) {
    addAs(name, value);
  } else {
    addAs(CanonicalKey(name), value);
  }
}

void Header::Set(std::string_view name, std::string_view value) {
  if (inText(name) || inText(value)) {
    const std::string n(name), v(value);
    Set(n, v);
    return;
  }
  checked_ = false;
  if (IsCanonicalKey(name)) {
    setAs(name, value, false);
  } else {
    setAs(CanonicalKey(name), value, false);
  }
}

void Header::SetAsGiven(std::string_view name, ValuesView values) {
  const std::string_view block(values.p_, values.len_);
  if (inText(name) || inText(block)) {
    const std::string n(name);
    const FieldValues v(values);
    SetAsGiven(n, v);
    return;
  }
  only_canonical_ = false;
  checked_ = false;
  if (!values.empty()) {
    setAs(name, block, values.kind_ == ValuesView::Kind::kMany);
  } else if (const std::uint32_t* e = find(name)) {
    erase(static_cast<std::size_t>(e - places()));
  }
}

void Header::Del(std::string_view name) {
  const std::uint32_t* e = IsCanonicalKey(name) ? find(name) : find(CanonicalKey(name));
  if (e != nullptr) erase(static_cast<std::size_t>(e - places()));
}

std::optional<Header::Field> Header::Extract(std::string_view name) {
  const std::uint32_t* e = find(name);
  if (e == nullptr) return std::nullopt;
  const FieldView f = fieldAt(*e);
  std::optional<Field> out(std::in_place, std::string(f.first), FieldValues(f.second));
  erase(static_cast<std::size_t>(e - places()));
  return out;
}

std::string Header::Get(std::string_view name) const {
  const std::uint32_t* e = findAnyCase(name);
  return e ? std::string(fieldAt(*e).second.front()) : std::string();
}

bool operator==(const Header& a, const Header& b) {
  return a.Size() == b.Size() && std::equal(a.begin(), a.end(), b.begin());
}

void AddCacheControlForPragma(Header& h) {
  const std::optional<ValuesView> pragma = h.Values("Pragma");
  if (pragma && pragma->front() == "no-cache" && !h.Has("Cache-Control")) {
    h.Set("Cache-Control", "no-cache");
  }
}

}  // namespace kelp::http
