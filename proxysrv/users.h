#pragma once

#include <crypt.h>

#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "platform/util/error.h"

namespace kelp::proxysrv {

// The people of a users file: name to password hash, read once at start.
class Users {
 public:
  // Reads lines "name:hash" ('#' comments and blank lines allowed). Refuses, with a line that
  // names the file and the line but never a hash: a missing or unreadable file, one readable by
  // others than its owner and group, a hash other than bcrypt ($2y$, $2b$), yescrypt ($y$) or
  // SHA-crypt ($5$, $6$), a name that is empty, holds ':' or a control byte, or comes twice.
  static Result<Users> Read(const std::string& path);
  // From text already read; what Read checks but the file's mode.
  static Result<Users> Parse(const std::string& path, std::string_view text);

  // The hash of name, or null when the file has no such person.
  const std::string* Find(std::string_view name) const;
  // A hash of the file's costliest kind, for checking names the file does not hold, so they
  // take as long as a known name; measured at start.
  const std::string& Decoy() const { return decoy_; }
  std::size_t Size() const { return hashes_.size(); }

 private:
  struct NameHash {
    std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>()(s); }
    using is_transparent = void;
  };
  std::unordered_map<std::string, std::string, NameHash, std::equal_to<>> hashes_;
  std::string decoy_;
};

// Longest password handed to the hash; libxcrypt refuses longer ones.
inline constexpr std::size_t kMaxPassword = CRYPT_MAX_PASSPHRASE_SIZE;

// True when pass hashes to hash. Slow by design (the hash's cost); scratch is the 32 KiB work
// area of one thread, wiped afterwards. A password with a NUL byte or longer than kMaxPassword
// never matches.
bool VerifyPassword(std::string_view pass, const std::string& hash, crypt_data& scratch);

}  // namespace kelp::proxysrv
