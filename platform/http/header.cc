#include "platform/http/header.h"

#include <algorithm>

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

}  // namespace kelp::http
