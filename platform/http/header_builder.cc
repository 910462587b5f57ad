#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "platform/http/header.h"
#include "platform/http/header_text.h"
#include "platform/http/lex.h"

namespace kelp::http {

using namespace headertext;

void HeaderBuilder::addFlat(std::string_view name, std::string_view value) {
  if (!flat_) toFlat();
  ++added_;
  if (const std::size_t n = out_.size(); n > 0) {
    // The names kept are canonical, so a received name is the one before exactly when the two
    // are equal ignoring letter case. Its value joins that field's list, which ends the text.
    const std::uint32_t at = out_.places()[n - 1];
    const std::string_view last = out_.nameAt(at);
    if (last.size() == name.size() && EqualFold(last, name)) {
      last_value_ = out_.appendToLast(at, value);
      return;
    }
  }
  out_.ensure(1, name.size() + value.size() + 2 * kMaxLengthBytes);
  const std::uint32_t at = out_.append(name, value, false, !IsCanonicalKey(name));
  out_.places()[out_.b_->size++] = at;
  out_.b_->lengths |= Header::lengthBit(name.size());
}

void HeaderBuilder::toFlat() {
  flat_ = true;
  if (reserve_fields_ > kUsualHeadFields) {
    // A field's text may pass its bytes on the wire by one, for lengths past a byte.
    out_.resize(reserve_fields_, std::min(kMaxText, reserve_bytes_ + reserve_fields_));
  }
  const std::size_t n = added_;
  added_ = 0;
  for (std::size_t i = 0; i < n; ++i) {
    addFlat({few_[i].name, few_[i].name_len}, {few_[i].value, few_[i].value_len});
  }
}

void HeaderBuilder::ExtendLast(std::string_view more) {
  if (added_ == 0) return;
  // Folded lines are rare: the fields go into the text, where the last value can grow.
  if (!flat_) toFlat();
  const Header::Parts p = out_.partsAt(out_.places()[out_.size() - 1]);  // it ends the text
  std::uint64_t len = p.block_len;
  std::size_t len_n = 0;
  if (p.many) {
    const char* at = out_.text() + last_value_;
    len_n = static_cast<std::size_t>(ValuesView::readLength(at, len) - at);
  }
  const bool space = len > 0;
  const std::size_t add = (space ? 1 : 0) + more.size();
  out_.ensure(0, add + 2 * kMaxLengthBytes);
  char* out = out_.extendText(add);
  if (space) *out++ = ' ';
  CopyTo(out, more);
  std::size_t block_len = p.block_len + add;
  if (p.many) {
    // The last value's length sits right before it: written anew, maybe a byte longer.
    char grown[kMaxLengthBytes];
    const auto n = static_cast<std::size_t>(WriteLength(grown, len + add) - grown);
    std::memcpy(out_.resizeAt(last_value_, len_n, n), grown, n);
    block_len = block_len + n - len_n;
  }
  last_value_ = static_cast<std::size_t>(static_cast<std::ptrdiff_t>(last_value_) +
                                         out_.setLengths(p, block_len, p.many));
}

Header HeaderBuilder::buildFew() {
  const std::size_t n = added_;
  if (n == 0) return Header();
  // Each name in canonical form, made once: most arrive canonical and are used as they are,
  // so the sort compares plain bytes. made holds the few copies, reserved so views stay put.
  struct Entry {
    std::string_view key;
    std::size_t index;
  };
  std::array<Entry, kUsualHeadFields> order;
  std::vector<std::string> made;
  for (std::size_t i = 0; i < n; ++i) {
    std::string_view name(few_[i].name, few_[i].name_len);
    if (IsCanonicalKey(name)) {
      order[i] = {name, i};
      continue;
    }
    if (made.empty()) made.reserve(n - i);
    made.push_back(CanonicalKey(name));
    order[i] = {made.back(), i};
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
  // The block is sized once: each name, the length of its values and the values.
  const auto listBytes = [&](std::size_t i, std::size_t end) {
    std::size_t block = 0;
    for (std::size_t k = i; k < end; ++k) {
      const std::size_t len = few_[order[k].index].value_len;
      block += LengthSize(len) + len;
    }
    return block;
  };
  std::array<std::size_t, kUsualHeadFields> ends;  // where the fields of each name end in order
  std::size_t names = 0, size = 0;
  for (std::size_t i = 0; i < n;) {
    std::size_t end = i + 1;
    while (end < n && order[end].key == order[i].key) ++end;
    const std::size_t block = end - i == 1 ? few_[order[i].index].value_len : listBytes(i, end);
    const std::size_t name_len = order[i].key.size();
    size += LengthSize(name_len) + name_len + LengthSize(LengthsOf(block, end - i > 1)) + block;
    ends[names++] = end;
    i = end;
  }
  Header h;
  h.resize(names, size);
  std::uint32_t* places = h.places();
  char* base = h.text();
  char* p = base;
  for (std::size_t g = 0, i = 0; g < names; i = ends[g++]) {
    const std::size_t end = ends[g];
    places[g] = static_cast<std::uint32_t>(p - base);
    h.b_->lengths |= Header::lengthBit(order[i].key.size());
    p = CopyTo(WriteLength(p, order[i].key.size()), order[i].key);
    if (end - i == 1) {
      const FewField& f = few_[order[i].index];
      p = CopyTo(WriteLength(p, LengthsOf(f.value_len, false)), {f.value, f.value_len});
      continue;
    }
    p = WriteLength(p, LengthsOf(listBytes(i, end), true));
    for (std::size_t k = i; k < end; ++k) {
      const FewField& f = few_[order[k].index];
      p = CopyTo(WriteLength(p, f.value_len), {f.value, f.value_len});
    }
  }
  h.b_->size = static_cast<std::uint32_t>(names);
  h.b_->text_size = static_cast<std::uint32_t>(size);
  added_ = 0;
  return h;
}

Header HeaderBuilder::buildFlat() {
  std::uint32_t* first = out_.places();
  std::uint32_t* last = first + out_.size();
  // Ties go by place, which is the order of arrival: the values of one name keep their order.
  std::sort(first, last, [this](std::uint32_t a, std::uint32_t b) {
    ++comparisons_;
    const int c = out_.nameAt(a).compare(out_.nameAt(b));
    return c != 0 ? c < 0 : a < b;
  });
  // What the header holds once the fields of each name are one: a name that came once keeps
  // its field, the values of one that came again go into one list.
  const std::size_t n = out_.size();
  const auto groupEnd = [&](std::size_t i) {
    std::size_t end = i + 1;
    while (end < n && out_.nameAt(first[end]) == out_.nameAt(first[i])) ++end;
    return end;
  };
  const auto listBytes = [&](std::size_t i, std::size_t end) {
    std::size_t block = 0;
    for (std::size_t k = i; k < end; ++k) {
      const Header::Parts p = out_.partsAt(first[k]);
      block += p.many ? p.block_len : LengthSize(p.block_len) + p.block_len;
    }
    return block;
  };
  std::size_t names = 0, size = 0;
  for (std::size_t i = 0; i < n; ++names) {
    const std::size_t end = groupEnd(i);
    const Header::Parts p = out_.partsAt(first[i]);
    if (end - i == 1) {
      size += p.end() - first[i];
    } else {
      const std::size_t block = listBytes(i, end);
      size += p.lengths - first[i] + LengthSize(LengthsOf(block, true)) + block;
    }
    i = end;
  }
  const Header::Block& b = *out_.b_;
  if (names < n) {
    // Written anew at its size, in name order, the lists joined.
    Header h;
    h.resize(names, size);
    std::uint32_t* to = h.places();
    const char* from = out_.text();
    char* base = h.text();
    char* p = base;
    for (std::size_t i = 0, g = 0; i < n; ++g) {
      const std::size_t end = groupEnd(i);
      const std::uint32_t at = first[i];
      const Header::Parts f = out_.partsAt(at);
      to[g] = static_cast<std::uint32_t>(p - base);
      if (end - i == 1) {
        p = CopyTo(p, {from + at, f.end() - at});
      } else {
        p = CopyTo(p, {from + at, f.lengths - at});
        p = WriteLength(p, LengthsOf(listBytes(i, end), true));
        for (std::size_t k = i; k < end; ++k) {
          const Header::Parts v = out_.partsAt(first[k]);
          if (!v.many) p = WriteLength(p, v.block_len);
          p = CopyTo(p, {from + v.block, v.block_len});
        }
      }
      i = end;
    }
    h.b_->size = static_cast<std::uint32_t>(names);
    h.b_->text_size = static_cast<std::uint32_t>(size);
    h.b_->lengths = b.lengths;
    out_ = std::move(h);
  } else if (b.room > n + n / 4 + kUsualHeadFields || b.text_room > size + size / 4) {
    // Every name came once: the fields stay where they are, the room they did not take goes.
    out_.resize(n, size);
  }
  Header h = std::move(out_);
  out_ = Header();
  added_ = 0;
  flat_ = false;
  return h;
}

Header HeaderBuilder::Build() { return flat_ ? buildFlat() : buildFew(); }

}  // namespace kelp::http
