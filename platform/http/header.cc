#include "platform/http/header.h"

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

std::string& Header::Add(std::string_view name, std::string value) {
  if (IsCanonicalKey(name)) {
    auto it = fields_.find(name);
    if (it == fields_.end()) it = fields_.emplace(std::string(name), Map::mapped_type()).first;
    return it->second.emplace_back(std::move(value));
  }
  return fields_[CanonicalKey(name)].emplace_back(std::move(value));
}

void Header::Set(std::string_view name, std::string value) {
  auto& values = fields_[CanonicalKey(name)];
  values.clear();
  values.push_back(std::move(value));
}

void Header::Del(std::string_view name) {
  if (IsCanonicalKey(name)) {
    auto it = fields_.find(name);
    if (it != fields_.end()) fields_.erase(it);
    return;
  }
  fields_.erase(CanonicalKey(name));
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
