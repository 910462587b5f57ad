#include "platform/http/header.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstdint>
#include <cstring>
#include <tuple>

#include "platform/http/lex.h"

namespace kelp::http {

std::string CanonicalKey(std::string_view name) {
  std::string key(name);
  bool upper = true;
  for (char& c : key) {
    if (upper && c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    if (!upper && c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    upper = c == '-';
  }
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

namespace {


bool nameBefore(const Header::Field& f, std::string_view name) {
  return std::string_view(f.first) < name;
}

}  // namespace

template <typename It>
It Header::Map::search(It first, It last, std::string_view name) {
  // Keys are unique, so in a usual head a scan that compares lengths first finds a name in
  // one byte comparison; a binary search pays a full comparison at every step.
  if (static_cast<std::size_t>(last - first) <= kUsualHeadFields) {
    for (It it = first; it != last; ++it) {
      if (it->first.size() == name.size() && std::string_view(it->first) == name) return it;
    }
    return last;
  }
  It it = std::lower_bound(first, last, name, nameBefore);
  return it != last && it->first == name ? it : last;
}

template <typename It>
It Header::Map::searchAnyCase(It first, It last, std::string_view name) {
  if (static_cast<std::size_t>(last - first) <= kUsualHeadFields) {
    // One scan for both: the canonical form of name has its length and differs from it in
    // letter case only, so a canonical key that matches it ignoring case is that form. Most
    // lookups miss a usual head, and a miss costs no check of name and no second scan.
    It folded = last;
    for (It it = first; it != last; ++it) {
      if (it->first.size() != name.size()) continue;
      const std::string_view key(it->first);
      if (key == name) return it;
      if (EqualFold(key, name) && IsCanonicalKey(key)) folded = it;
    }
    return folded;
  }
  It it = search(first, last, name);
  if (it == last && !IsCanonicalKey(name)) it = search(first, last, CanonicalKey(name));
  return it;
}

Header::Map::iterator Header::Map::findAnyCase(std::string_view name) {
  return searchAnyCase(fields_.begin(), fields_.end(), name);
}

Header::Map::const_iterator Header::Map::findAnyCase(std::string_view name) const {
  return searchAnyCase(fields_.cbegin(), fields_.cend(), name);
}

Header::Map::iterator Header::Map::find(std::string_view name) {
  return search(fields_.begin(), fields_.end(), name);
}

Header::Map::const_iterator Header::Map::find(std::string_view name) const {
  return search(fields_.cbegin(), fields_.cend(), name);
}

Header::Map::mapped_type& Header::Map::operator[](std::string_view name) {
  // Names that come in ascending order (a copy of another header) go at the end: no search,
  // and no field moves.
  if (!fields_.empty() && std::string_view(fields_.back().first) < name) {
    return fields_.emplace_back(std::piecewise_construct, std::forward_as_tuple(name),
                                std::forward_as_tuple())
        .second;
  }
  auto it = std::lower_bound(fields_.begin(), fields_.end(), name, nameBefore);
  if (it == fields_.end() || it->first != name) {
    if (fields_.capacity() == 0) {
      // Room for a usual head at once, instead of growing (and moving every field) 4 times.
      fields_.reserve(kUsualHeadFields);
      it = fields_.begin();
    }
    it = fields_.emplace(it, std::piecewise_construct, std::forward_as_tuple(name),
                         std::forward_as_tuple());
  }
  return it->second;
}

std::size_t Header::Map::erase(std::string_view name) {
  auto it = find(name);
  if (it == fields_.end()) return 0;
  fields_.erase(it);
  return 1;
}

void Header::Add(std::string_view name, std::string_view value) {
  checked_ = false;
  auto& values = IsCanonicalKey(name) ? fields_[name] : fields_[CanonicalKey(name)];
  values.push_back(value);
}

void Header::Set(std::string_view name, std::string_view value) {
  checked_ = false;
  auto& values = IsCanonicalKey(name) ? fields_[name] : fields_[CanonicalKey(name)];
  values.clear();
  values.push_back(value);
}

void Header::Del(std::string_view name) {
  if (IsCanonicalKey(name)) {
    fields_.erase(name);
  } else {
    fields_.erase(CanonicalKey(name));
  }
}

std::optional<Header::Field> Header::Extract(std::string_view name) {
  auto it = fields_.find(name);
  if (it == fields_.end()) return std::nullopt;
  std::optional<Field> f(std::move(*it));
  fields_.erase(it);
  return f;
}

const FieldValues* Header::Values(std::string_view name) const {
  auto it = fields_.findAnyCase(name);
  if (it == fields_.end() || it->second.empty()) return nullptr;
  return &it->second;
}

std::string Header::Get(std::string_view name) const {
  const auto* values = Values(name);
  return values ? std::string(values->front()) : std::string();
}

bool Header::Has(std::string_view name) const { return Values(name) != nullptr; }

namespace {

unsigned char lowerASCII(char c) {
  const auto u = static_cast<unsigned char>(c);
  return u >= 'A' && u <= 'Z' ? static_cast<unsigned char>(u - 'A' + 'a') : u;
}

// a < b with ASCII letters folded to lower case.
bool lessFold(std::string_view a, std::string_view b) {
  const std::size_t n = std::min(a.size(), b.size());
  for (std::size_t i = 0; i < n; ++i) {
    const unsigned char x = lowerASCII(a[i]);
    const unsigned char y = lowerASCII(b[i]);
    if (x != y) return x < y;
  }
  return a.size() < b.size();
}

}  // namespace

namespace {

// n as a length of FieldValues: seven bits a byte, the lowest first.
std::size_t writeLength(char* out, std::size_t n) {
  std::size_t i = 0;
  for (; n >= 0x80; n >>= 7) out[i++] = static_cast<char>(0x80 | (n & 0x7f));
  out[i++] = static_cast<char>(n);
  return i;
}

constexpr std::size_t kMaxLengthBytes = 10;

}  // namespace

void FieldValues::push_back(std::string_view value) {
  if (size_ == 0) {
    text_.assign(value);
    size_ = 1;
    return;
  }
  char len[kMaxLengthBytes];
  if (size_ == 1) {
    // The lone value gets its length in front, now that another follows.
    text_.insert(0, len, writeLength(len, text_.size()));
  }
  text_.append(len, writeLength(len, value.size()));
  last_ = static_cast<uint32_t>(text_.size());
  text_.append(value);
  ++size_;
}

void FieldValues::extendBack(std::string_view more) {
  if (size_ >= 2) {
    // The last length sits right before the last value: write it anew, maybe a byte longer.
    char old[kMaxLengthBytes], grown[kMaxLengthBytes];
    const std::size_t value_len = text_.size() - last_;
    const std::size_t old_n = writeLength(old, value_len);
    const std::size_t new_n = writeLength(grown, value_len + more.size());
    text_.replace(last_ - old_n, old_n, grown, new_n);
    last_ = static_cast<uint32_t>(last_ - old_n + new_n);
  }
  text_.append(more);
}

bool HeaderBuilder::ByName::operator()(std::size_t x, std::size_t y) const {
  ++b->comparisons_;
  return lessFold(b->fields_[x].first, b->fields_[y].first);
}

bool HeaderBuilder::ByName::operator()(std::size_t x, std::string_view y) const {
  ++b->comparisons_;
  return lessFold(b->fields_[x].first, y);
}

bool HeaderBuilder::ByName::operator()(std::string_view x, std::size_t y) const {
  ++b->comparisons_;
  return lessFold(x, b->fields_[y].first);
}

void HeaderBuilder::addGrouped(std::string_view name, std::string_view value) {
  if (!grouped_) group();
  ++added_;
  // The names kept are canonical, so a received name is one of them exactly when the two are
  // equal ignoring letter case.
  std::size_t at = fields_.size();
  bool indexed = false;
  std::set<std::size_t, ByName>::iterator place;
  if (fields_.size() <= kUsualHeadFields) {
    for (std::size_t i = 0; i < fields_.size(); ++i) {
      const std::string& key = fields_[i].first;
      if (key.size() == name.size() && EqualFold(key, name)) {
        at = i;
        break;
      }
    }
  } else {
    if (index_.empty()) {
      for (std::size_t i = 0; i < fields_.size(); ++i) index_.insert(i);
    }
    // One search: where the name is, or where it goes.
    indexed = true;
    place = index_.lower_bound(name);
    if (place != index_.end() && !index_.key_comp()(name, *place)) at = *place;
  }
  if (at == fields_.size()) {
    fields_.emplace_back(IsCanonicalKey(name) ? std::string(name) : CanonicalKey(name),
                         FieldValues(value));
    if (indexed) index_.emplace_hint(place, at);
  } else {
    fields_[at].second.push_back(value);
  }
  last_ = at;
}

void HeaderBuilder::group() {
  grouped_ = true;
  const std::size_t n = added_;
  added_ = 0;
  fields_.reserve(kUsualHeadFields);
  for (std::size_t i = 0; i < n; ++i) {
    addGrouped({few_[i].name, few_[i].name_len}, {few_[i].value, few_[i].value_len});
  }
}

void HeaderBuilder::ExtendLast(std::string_view more) {
  if (added_ == 0) return;
  // Folded lines are rare: the fields move into their lists, where the last value can grow.
  if (!grouped_) group();
  FieldValues& values = fields_[last_].second;
  if (!values.back().empty()) values.extendBack(" ");
  values.extendBack(more);
}

Header HeaderBuilder::buildFew() {
  const std::size_t n = added_;
  // Each name in canonical form, made once: most arrive canonical and are used as they are,
  // so the sort compares plain bytes. made holds the few copies, reserved so views stay put.
  struct Entry {
    std::string_view key;
    std::size_t index;
    std::size_t made;  // in made, or npos when key is the received name
  };
  std::array<Entry, kUsualHeadFields> order;
  std::vector<std::string> made;
  for (std::size_t i = 0; i < n; ++i) {
    std::string_view name(few_[i].name, few_[i].name_len);
    if (IsCanonicalKey(name)) {
      order[i] = {name, i, std::string::npos};
      continue;
    }
    if (made.empty()) made.reserve(n - i);
    made.push_back(CanonicalKey(name));
    order[i] = {made.back(), i, made.size() - 1};
  }
  // Stable, so the values of one name keep their received order; small enough for an
  // insertion sort, which needs no buffer.
  for (std::size_t i = 1; i < n; ++i) {
    Entry e = order[i];
    std::size_t j = i;
    for (; j > 0; --j) {
      ++comparisons_;
      if (!(e.key < order[j - 1].key)) break;
      order[j] = order[j - 1];
    }
    order[j] = e;
  }
  std::size_t names = 0;
  for (std::size_t i = 0; i < n; ++i) {
    if (i == 0 || order[i - 1].key != order[i].key) ++names;
  }
  Header h;
  std::vector<Header::Field>& out = h.fields_.fields_;
  out.reserve(names);
  for (std::size_t i = 0; i < n;) {
    std::size_t end = i + 1;
    while (end < n && order[end].key == order[i].key) ++end;
    const Entry& first = order[i];
    const FewField& f0 = few_[first.index];
    // Made in place: a name and a list moved into the field cost a copy of each.
    Header::Field& f =
        first.made == std::string::npos
            ? out.emplace_back(std::piecewise_construct, std::forward_as_tuple(first.key),
                               std::forward_as_tuple(std::string_view(f0.value, f0.value_len)))
            : out.emplace_back(std::piecewise_construct,
                               std::forward_as_tuple(std::move(made[first.made])),
                               std::forward_as_tuple(std::string_view(f0.value, f0.value_len)));
    for (++i; i < end; ++i) {
      const FewField& more = few_[order[i].index];
      f.second.push_back({more.value, more.value_len});
    }
  }
  added_ = 0;
  return h;
}

Header HeaderBuilder::Build() {
  if (!grouped_) return buildFew();
  // Names are unique by now: no sort here needs to be stable.
  index_.clear();
  std::sort(fields_.begin(), fields_.end(), [this](const auto& a, const auto& b) {
    ++comparisons_;
    return a.first < b.first;
  });
  Header h;
  h.fields_.fields_ = std::move(fields_);
  fields_.clear();
  added_ = 0;
  grouped_ = false;
  return h;
}

void AddCacheControlForPragma(Header& h) {
  const FieldValues* pragma = h.Values("Pragma");
  if (pragma && pragma->front() == "no-cache" && !h.Has("Cache-Control")) {
    h.Set("Cache-Control", "no-cache");
  }
}

}  // namespace kelp::http
