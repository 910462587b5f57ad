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

// A usual head is sorted by insertion, which needs no buffer; its worst case, n * (n - 1) / 2
// comparisons, stays small at kUsualHeadFields.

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
    return fields_
        .emplace_back(std::piecewise_construct, std::forward_as_tuple(name),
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

std::string& Header::Add(std::string_view name, std::string value) {
  checked_ = false;
  auto& values = IsCanonicalKey(name) ? fields_[name] : fields_[CanonicalKey(name)];
  return values.emplace_back(std::move(value));
}

void Header::Set(std::string_view name, std::string value) {
  checked_ = false;
  auto& values = IsCanonicalKey(name) ? fields_[name] : fields_[CanonicalKey(name)];
  values.clear();
  values.push_back(std::move(value));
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
  return values ? values->front() : std::string();
}

bool Header::Has(std::string_view name) const { return Values(name) != nullptr; }

void HeaderBuilder::ExtendLast(std::string_view more) {
  if (fields_.empty()) return;
  std::string_view& value = fields_.back().second;
  if (!last_extended_) {
    extended_.emplace_back(value);
    last_extended_ = true;
  }
  // Only the newest entry grows, in place: many folded lines cost their own bytes only.
  std::string& grown = extended_.back();
  if (!grown.empty()) grown.push_back(' ');
  grown.append(more);
  value = grown;
}

Header HeaderBuilder::Build() {
  last_extended_ = false;
  const std::size_t n = fields_.size();
  // Each name in canonical form, made once: most arrive canonical and are used as they are,
  // so the sort compares plain bytes. made holds the few copies, reserved so views stay put.
  struct Entry {
    std::string_view key;
    std::size_t index;
    std::size_t made;  // in made, or npos when key is the received name
  };
  // A usual head orders its entries on the stack.
  std::array<Entry, kUsualHeadFields> few;
  std::vector<Entry> many;
  Entry* order = few.data();
  if (n > few.size()) {
    many.resize(n);
    order = many.data();
  }
  std::vector<std::string> made;
  for (std::size_t i = 0; i < n; ++i) {
    std::string_view name = fields_[i].first;
    if (IsCanonicalKey(name)) {
      order[i] = {name, i, std::string::npos};
      continue;
    }
    if (made.empty()) made.reserve(n - i);
    made.push_back(CanonicalKey(name));
    order[i] = {made.back(), i, made.size() - 1};
  }
  // Stable: the values of one name keep their received order. A usual head is small enough
  // for an insertion sort, which needs no buffer; many names take the n log n sort.
  auto less = [this](const Entry& a, const Entry& b) {
    ++comparisons_;
    return a.key < b.key;
  };
  if (n <= kUsualHeadFields) {
    for (std::size_t i = 1; i < n; ++i) {
      Entry e = order[i];
      std::size_t j = i;
      for (; j > 0 && less(e, order[j - 1]); --j) order[j] = order[j - 1];
      order[j] = e;
    }
  } else {
    std::stable_sort(order, order + n, less);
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
    // Made in place: a name and an empty list moved into the field cost a copy of each.
    Header::Field& f =
        first.made == std::string::npos
            ? out.emplace_back(std::piecewise_construct, std::forward_as_tuple(first.key),
                               std::forward_as_tuple())
            : out.emplace_back(std::piecewise_construct,
                               std::forward_as_tuple(std::move(made[first.made])),
                               std::forward_as_tuple());
    f.second.reserve(end - i);
    for (; i < end; ++i) f.second.emplace_back(fields_[order[i].index].second);
  }
  return h;
}

void AddCacheControlForPragma(Header& h) {
  const FieldValues* pragma = h.Values("Pragma");
  if (pragma && pragma->front() == "no-cache" && !h.Has("Cache-Control")) {
    h.Set("Cache-Control", "no-cache");
  }
}

}  // namespace kelp::http
