#include "platform/http/header.h"

#include <algorithm>
#include <numeric>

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

// Canonical names are the common case on the hot path; skip the copy for them.
bool IsCanonicalKey(std::string_view name) {
  bool upper = true;
  for (char c : name) {
    if (upper && c >= 'a' && c <= 'z') return false;
    if (!upper && c >= 'A' && c <= 'Z') return false;
    upper = c == '-';
  }
  return true;
}

namespace {

constexpr std::size_t kUsualFields = 16;

bool nameBefore(const Header::Field& f, std::string_view name) {
  return std::string_view(f.first) < name;
}

}  // namespace

Header::Map::iterator Header::Map::find(std::string_view name) {
  auto it = std::lower_bound(fields_.begin(), fields_.end(), name, nameBefore);
  return it != fields_.end() && it->first == name ? it : fields_.end();
}

Header::Map::const_iterator Header::Map::find(std::string_view name) const {
  auto it = std::lower_bound(fields_.begin(), fields_.end(), name, nameBefore);
  return it != fields_.end() && it->first == name ? it : fields_.end();
}

Header::Map::mapped_type& Header::Map::operator[](std::string_view name) {
  // Names that come in ascending order (a copy of another header) go at the end: no search,
  // and no field moves.
  if (!fields_.empty() && std::string_view(fields_.back().first) < name) {
    return fields_.emplace_back(std::string(name), mapped_type()).second;
  }
  auto it = std::lower_bound(fields_.begin(), fields_.end(), name, nameBefore);
  if (it == fields_.end() || it->first != name) {
    if (fields_.capacity() == 0) {
      // Room for a usual head at once, instead of growing (and moving every field) 4 times.
      fields_.reserve(kUsualFields);
      it = fields_.begin();
    }
    it = fields_.insert(it, Field(std::string(name), mapped_type()));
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
  auto& values = IsCanonicalKey(name) ? fields_[name] : fields_[CanonicalKey(name)];
  return values.emplace_back(std::move(value));
}

void Header::Set(std::string_view name, std::string value) {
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

const std::vector<std::string>* Header::Values(std::string_view name) const {
  auto it = IsCanonicalKey(name) ? fields_.find(name) : fields_.find(CanonicalKey(name));
  if (it == fields_.end() || it->second.empty()) return nullptr;
  return &it->second;
}

std::string Header::Get(std::string_view name) const {
  const auto* values = Values(name);
  return values ? values->front() : std::string();
}

bool Header::Has(std::string_view name) const { return Values(name) != nullptr; }

namespace {

// Byte order of the canonical forms of a and b, without making them.
bool canonicalLess(std::string_view a, std::string_view b) {
  const std::size_t n = std::min(a.size(), b.size());
  bool upper = true;
  for (std::size_t i = 0; i < n; ++i) {
    auto x = static_cast<unsigned char>(a[i]), y = static_cast<unsigned char>(b[i]);
    if (upper) {
      if (x >= 'a' && x <= 'z') x -= 32;
      if (y >= 'a' && y <= 'z') y -= 32;
    } else {
      if (x >= 'A' && x <= 'Z') x += 32;
      if (y >= 'A' && y <= 'Z') y += 32;
    }
    if (x != y) return x < y;
    // Equal so far, so both had the same byte here and agree on what follows a hyphen.
    upper = a[i] == '-';
  }
  return a.size() < b.size();
}

}  // namespace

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
  std::vector<std::size_t> order(fields_.size());
  std::iota(order.begin(), order.end(), std::size_t{0});
  // Stable: the values of one name keep their received order.
  std::stable_sort(order.begin(), order.end(), [this](std::size_t a, std::size_t b) {
    ++comparisons_;
    return canonicalLess(fields_[a].first, fields_[b].first);
  });
  auto sameName = [this](std::size_t a, std::size_t b) {
    return !canonicalLess(fields_[a].first, fields_[b].first) &&
           !canonicalLess(fields_[b].first, fields_[a].first);
  };
  std::size_t names = 0;
  for (std::size_t i = 0; i < order.size(); ++i) {
    if (i == 0 || !sameName(order[i - 1], order[i])) ++names;
  }
  Header h;
  std::vector<Header::Field>& out = h.Fields().fields_;
  out.reserve(names);
  for (std::size_t i = 0; i < order.size();) {
    std::size_t end = i + 1;
    while (end < order.size() && sameName(order[i], order[end])) ++end;
    std::string_view name = fields_[order[i]].first;
    Header::Field& f = out.emplace_back(
        IsCanonicalKey(name) ? std::string(name) : CanonicalKey(name), Header::Map::mapped_type());
    f.second.reserve(end - i);
    for (; i < end; ++i) f.second.emplace_back(fields_[order[i]].second);
  }
  return h;
}

void AddCacheControlForPragma(Header& h) {
  if (h.Get("Pragma") == "no-cache" && !h.Has("Cache-Control")) h.Set("Cache-Control", "no-cache");
}

}  // namespace kelp::http
