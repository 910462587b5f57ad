#include "proxysrv/users.h"

#include <fcntl.h>
#include <openssl/crypto.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>

#include "platform/util/compare.h"
#include "platform/util/quote.h"

namespace kelp::proxysrv {

namespace {

bool cryptChar(char c) {
  return c == '.' || c == '/' || (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') ||
         (c >= 'a' && c <= 'z');
}

bool cryptText(std::string_view s) {
  for (char c : s) {
    if (!cryptChar(c)) return false;
  }
  return true;
}

std::vector<std::string_view> splitDollar(std::string_view s) {
  std::vector<std::string_view> out;
  for (;;) {
    const std::size_t d = s.find('$');
    out.push_back(s.substr(0, d));
    if (d == std::string_view::npos) return out;
    s.remove_prefix(d + 1);
  }
}

// The part of a supported hash that fixes its kind and cost, without salt and checksum; empty
// when the text is not a whole hash of a supported kind. The salt's own rules and the cost's
// range are libxcrypt's (crypt_checksalt).
std::string costClass(std::string_view hash) {
  if (hash.starts_with("$2y$") || hash.starts_with("$2b$")) {
    // "$2y$" two digits "$", then 22 salt and 31 checksum characters.
    if (hash.size() != 60 || hash[6] != '$' || !cryptText(hash.substr(7))) return {};
    return std::string(hash.substr(0, 7));
  }
  const std::vector<std::string_view> f = splitDollar(hash);
  if (f.size() < 4 || !f[0].empty()) return {};
  if (f[1] == "y") {
    // "$y$" params "$" salt "$" checksum.
    if (f.size() != 5 || f[2].empty() || f[3].empty() || f[4].size() != 43 || !cryptText(f[4])) {
      return {};
    }
    return "$y$" + std::string(f[2]) + "$";
  }
  if (f[1] == "5" || f[1] == "6") {
    // "$5$" ["rounds=N$"] salt "$" checksum.
    const bool rounds = f[2].starts_with("rounds=");
    if (f.size() != (rounds ? 5u : 4u)) return {};
    const std::string_view sum = f.back();
    if (sum.size() != (f[1] == "5" ? 43u : 86u) || !cryptText(sum)) return {};
    return "$" + std::string(f[1]) + "$" + (rounds ? std::string(f[2]) + "$" : "");
  }
  return {};
}

// libxcrypt takes bcrypt costs 4 to 31 only, and its check of the setting leaves that out.
bool bcryptCostOk(std::string_view cls) {
  if (!cls.starts_with("$2")) return true;
  if (cls[4] < '0' || cls[4] > '9' || cls[5] < '0' || cls[5] > '9') return false;
  const int cost = (cls[4] - '0') * 10 + (cls[5] - '0');
  return cost >= 4 && cost <= 31;
}

bool controlByte(std::string_view s) {
  for (unsigned char c : s) {
    if (c < 0x20 || c == 0x7f) return true;
  }
  return false;
}

std::string_view trimBlank(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

}  // namespace

bool VerifyPassword(std::string_view pass, const std::string& hash, crypt_data& scratch) {
  // crypt takes a C string: a NUL inside would cut the password short and let a longer,
  // different one pass.
  if (pass.size() > kMaxPassword || pass.find('\0') != std::string_view::npos) return false;
  char phrase[kMaxPassword + 1];
  std::memcpy(phrase, pass.data(), pass.size());
  phrase[pass.size()] = '\0';
  std::memset(&scratch, 0, sizeof scratch);
  const char* out = crypt_rn(phrase, hash.c_str(), &scratch, sizeof scratch);
  const bool ok = out != nullptr && util::ConstantTimeEqual(out, hash);
  OPENSSL_cleanse(phrase, sizeof phrase);
  OPENSSL_cleanse(&scratch, sizeof scratch);
  return ok;
}

Result<Users> Users::Parse(const std::string& path, std::string_view text) {
  Users u;
  std::map<std::string, int, std::less<>> first_line;
  // The first hash of each kind and cost, to find the costliest.
  std::map<std::string, std::string> classes;
  int line_no = 0;
  while (!text.empty()) {
    ++line_no;
    const std::size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    text.remove_prefix(nl == std::string_view::npos ? text.size() : nl + 1);
    const std::string_view bare = trimBlank(line);
    if (bare.empty() || bare.front() == '#') continue;

    const auto fail = [&](const std::string& why) {
      return Error("proxysrv: users file " + path + ":" + std::to_string(line_no) + ": " + why);
    };
    // Hashes hold no ':', so a name that does still ends at the last one.
    const std::size_t colon = line.rfind(':');
    if (colon == std::string_view::npos) return fail("no ':' between name and hash");
    const std::string_view name = line.substr(0, colon);
    const std::string_view hash = line.substr(colon + 1);
    if (name.empty()) return fail("empty name");
    if (name.find(':') != std::string_view::npos) return fail("name with ':'");
    if (controlByte(name)) return fail("name with a control byte");
    const std::string cls = costClass(hash);
    if (cls.empty()) {
      return fail(
          "not a supported password hash (bcrypt from htpasswd -B, yescrypt or SHA-crypt from "
          "mkpasswd)");
    }
    const std::string hash_text(hash);
    // Debian's libxcrypt counts SHA-256-crypt as legacy; it is still one of the kinds taken.
    const int salt = crypt_checksalt(hash_text.c_str());
    if ((salt != CRYPT_SALT_OK && salt != CRYPT_SALT_METHOD_LEGACY) || !bcryptCostOk(cls)) {
      return fail("password hash whose cost or salt libxcrypt refuses");
    }
    if (auto it = first_line.find(name); it != first_line.end()) {
      return fail("duplicate name " + util::Quote(name) + " (first on line " +
                  std::to_string(it->second) + ")");
    }
    first_line.emplace(std::string(name), line_no);
    classes.emplace(cls, hash_text);
    u.hashes_.emplace(std::string(name), hash_text);
  }

  // One check of each kind and cost; kinds compare only by what they take on this machine.
  auto scratch = std::make_unique<crypt_data>();
  std::chrono::steady_clock::duration slowest{-1};
  for (const auto& [cls, hash] : classes) {
    const auto start = std::chrono::steady_clock::now();
    VerifyPassword("decoy", hash, *scratch);
    const auto took = std::chrono::steady_clock::now() - start;
    if (took > slowest) {
      slowest = took;
      u.decoy_ = hash;
    }
  }
  return u;
}

Result<Users> Users::Read(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    return Error("proxysrv: users file: open " + path + ": " + std::strerror(errno));
  }
  struct stat st {};
  std::string text;
  Error err;
  if (::fstat(fd, &st) != 0) {
    err = Error("proxysrv: users file: stat " + path + ": " + std::strerror(errno));
  } else if (!S_ISREG(st.st_mode)) {
    err = Error("proxysrv: users file " + path + ": not a regular file");
  } else if (st.st_mode & S_IROTH) {
    char mode[8];
    std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
    err = Error("proxysrv: users file " + path + ": readable by others than its owner and group " +
                "(mode " + mode + "); chmod o-rwx " + path);
  } else {
    char buf[8192];
    for (;;) {
      const ssize_t n = ::read(fd, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        err = Error("proxysrv: users file: read " + path + ": " + std::strerror(errno));
        break;
      }
      if (n == 0) break;
      text.append(buf, static_cast<std::size_t>(n));
    }
  }
  ::close(fd);
  if (err) return err;
  return Parse(path, text);
}

const std::string* Users::Find(std::string_view name) const {
  auto it = hashes_.find(name);
  return it == hashes_.end() ? nullptr : &it->second;
}

}  // namespace kelp::proxysrv
