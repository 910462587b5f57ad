#include "proxysrv/users.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <memory>

namespace kelp::proxysrv {
namespace {

// A hash of pass in the kind prefix names, at a cost low enough for tests (0: the default).
std::string hashOf(const char* prefix, unsigned long cost, const char* pass) {
  char salt[CRYPT_GENSALT_OUTPUT_SIZE];
  EXPECT_NE(crypt_gensalt_rn(prefix, cost, nullptr, 0, salt, sizeof salt), nullptr) << prefix;
  auto data = std::make_unique<crypt_data>();
  const char* out = crypt_rn(pass, salt, data.get(), sizeof *data);
  EXPECT_NE(out, nullptr) << prefix;
  return out ? out : "";
}

TEST(UsersTest, ParseAcceptsEachKindAndChecksIt) {
  const std::string bcrypt = hashOf("$2y$", 4, "pw-b");
  const std::string bcrypt_b = hashOf("$2b$", 4, "pw-bb");
  const std::string yescrypt = hashOf("$y$", 1, "pw-y");
  const std::string sha256 = hashOf("$5$", 6000, "pw-5");
  const std::string sha512 = hashOf("$6$", 0, "pw-6");
  const std::string text = "# the team\n\n  \t\nann:" + bcrypt + "\nbea:" + bcrypt_b +
                           "\n  # indented comment\ncid:" + yescrypt + "\ndee:" + sha256 +
                           "\neve:" + sha512;  // no line feed at the end
  Result<Users> u = Users::Parse("/etc/u", text);
  ASSERT_TRUE(u.Ok()) << u.Err().Message();
  EXPECT_EQ(u->Size(), 5u);
  struct Case {
    const char* name;
    const char* pass;
  };
  auto scratch = std::make_unique<crypt_data>();
  for (const Case& c : {Case{"ann", "pw-b"}, Case{"bea", "pw-bb"}, Case{"cid", "pw-y"},
                        Case{"dee", "pw-5"}, Case{"eve", "pw-6"}}) {
    SCOPED_TRACE(c.name);
    const std::string* hash = u->Find(c.name);
    ASSERT_NE(hash, nullptr);
    EXPECT_TRUE(VerifyPassword(c.pass, *hash, *scratch));
    EXPECT_FALSE(VerifyPassword(std::string(c.pass) + "x", *hash, *scratch));
    // crypt stops at a NUL: the part before it must not let the whole through.
    EXPECT_FALSE(
        VerifyPassword(std::string(c.pass) + std::string(1, '\0') + "tail", *hash, *scratch));
  }
  EXPECT_EQ(u->Find("ANN"), nullptr);
  EXPECT_EQ(u->Find("nobody"), nullptr);
  EXPECT_FALSE(VerifyPassword(std::string(kMaxPassword + 1, 'a'), *u->Find("ann"), *scratch));
}

TEST(UsersTest, DecoyIsTheCostliestKind) {
  const std::string cheap = hashOf("$5$", 0, "a");
  const std::string dear = hashOf("$2y$", 9, "b");
  Result<Users> u = Users::Parse("f", "a:" + cheap + "\nb:" + dear + "\nc:" + cheap + "\n");
  ASSERT_TRUE(u.Ok()) << u.Err().Message();
  EXPECT_EQ(u->Decoy(), dear);
}

TEST(UsersTest, ParseRefusesWithFileAndLine) {
  const std::string good = hashOf("$2y$", 4, "pw");
  const std::string unsupported =
      "not a supported password hash (bcrypt from htpasswd -B, yescrypt or SHA-crypt from "
      "mkpasswd)";
  struct Case {
    const char* what;
    std::string line;  // the second line, after "ok:<good>"
    std::string want;  // after "proxysrv: users file /u:2: "
  };
  const Case cases[] = {
      {"plain text", "bob:secret", unsupported},
      {"apr1 from htpasswd -m", "bob:$apr1$JWHkRgVg$cNTzQUHlVryRnc6OuLrZv.", unsupported},
      {"SHA-1 from htpasswd -s", "bob:{SHA}W6ph5Mm5Pz8GgiULbPgzG37mj9g=", unsupported},
      {"DES", "bob:abMTYwD2z53TY", unsupported},
      {"bcrypt $2a$", "bob:$2a" + good.substr(3), unsupported},
      {"bcrypt cut short", "bob:" + good.substr(0, 59), unsupported},
      {"hash with a trailing CR", "bob:" + good + "\r", unsupported},
      {"yescrypt setting only", "bob:$y$j9T$abc", unsupported},
      {"bcrypt cost out of range", "bob:$2y$99" + good.substr(6),
       "password hash whose cost or salt libxcrypt refuses"},
      {"bcrypt cost below 4", "bob:$2y$03" + good.substr(6),
       "password hash whose cost or salt libxcrypt refuses"},
      {"bcrypt cost not a number", "bob:$2y$x4" + good.substr(6),
       "password hash whose cost or salt libxcrypt refuses"},
      {"no colon", "bob", "no ':' between name and hash"},
      {"empty name", ":" + good, "empty name"},
      {"name with a colon", "bo:b:" + good, "name with ':'"},
      {"name with a tab", "bo\tb:" + good, "name with a control byte"},
      {"name with DEL",
       "bo\x7f"
       "b:" +
           good,
       "name with a control byte"},
      {"duplicate name", "ok:" + good, "duplicate name \"ok\" (first on line 1)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Result<Users> u = Users::Parse("/u", "ok:" + good + "\n" + c.line + "\n");
    ASSERT_FALSE(u.Ok());
    EXPECT_EQ(u.Err().Message(), "proxysrv: users file /u:2: " + c.want);
    EXPECT_EQ(u.Err().Message().find(good.substr(7)), std::string::npos) << "names the hash";
  }
}

TEST(UsersTest, ReadChecksTheFile) {
  char dir_template[] = "/tmp/users-test-XXXXXX";
  ASSERT_NE(mkdtemp(dir_template), nullptr);
  const std::string dir = dir_template;
  const std::string path = dir + "/users";
  std::ofstream(path) << "ann:" << hashOf("$2y$", 4, "pw") << "\n";
  struct Case {
    mode_t mode;
    std::string want;  // "" when it is read
  };
  const Case cases[] = {
      {0600, ""},
      {0640, ""},
      {0660, ""},
      {0644, "proxysrv: users file " + path +
                 ": readable by others than its owner and group (mode 0644); chmod o-rwx " + path},
      {0604, "proxysrv: users file " + path +
                 ": readable by others than its owner and group (mode 0604); chmod o-rwx " + path},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mode);
    ASSERT_EQ(chmod(path.c_str(), c.mode), 0);
    Result<Users> u = Users::Read(path);
    EXPECT_EQ(u.Ok() ? "" : u.Err().Message(), c.want);
  }
  Result<Users> missing = Users::Read(dir + "/none");
  ASSERT_FALSE(missing.Ok());
  EXPECT_EQ(missing.Err().Message(),
            "proxysrv: users file: open " + dir + "/none: No such file or directory");
  Result<Users> folder = Users::Read(dir);
  ASSERT_FALSE(folder.Ok());
  EXPECT_EQ(folder.Err().Message(), "proxysrv: users file " + dir + ": not a regular file");
  unlink(path.c_str());
  rmdir(dir.c_str());
}

}  // namespace
}  // namespace kelp::proxysrv
