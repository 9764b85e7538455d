// Every name of the redaction table, one case each, through the entry the
// log writers use (`redact_text` with the redactions built for a line). A
// name dropped from a row must make its own case fail, so no case shares
// a name with another.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/text/redaction.hpp"
#include "support/temp_dir.hpp"

namespace ridod::text {
namespace {

using ridod::testing::ScopedEnv;

struct NoProfileEnv {
  ScopedEnv profile{"USERPROFILE", nullptr};
  ScopedEnv appdata{"APPDATA", nullptr};
  ScopedEnv local{"LOCALAPPDATA", nullptr};
};

// As a log line is cleaned before it is written.
std::string clean_log_line(std::string_view line) { return redact_text(build_privacy_redactions({}), line); }

TEST(RedactionNames, EveryKeyOfTheKeyValueRow) {
  NoProfileEnv env;
  // Each spelling the row accepts, with the separators it allows between
  // the parts of the name; the value "v4lue" is short and plain so that no
  // other row would take it.
  const char* names[] = {
      "sub",          "token",        "access_token", "access-token",  "accesstoken", "refresh_token",
      "refresh-token", "refreshtoken", "password",    "authorization", "credential",  "credentials",
      "account",      "account_id",   "account-id",   "accountid",     "accountname", "user_id",
      "user-id",      "userid",       "username",     "nickname",      "playername",  "charactername",
      "chat",
  };
  for (const std::string name : names) {
    EXPECT_EQ(clean_log_line("a " + name + "=v4lue b"), "a " + name + "=<redacted> b") << name;
    EXPECT_EQ(clean_log_line("{\"" + name + "\": \"v4 lue\"}"), "{\"" + name + "\": <redacted>}") << name;
  }
  // Names match without regard to case.
  EXPECT_EQ(clean_log_line("PlayerName: v4lue"), "PlayerName: <redacted>");
  EXPECT_EQ(clean_log_line("CHARACTERNAME='v4 lue'"), "CHARACTERNAME=<redacted>");
  // Words close to a name but not in the row stay.
  for (const std::string name : {"player", "nick", "character", "user", "acct", "pass"}) {
    EXPECT_EQ(clean_log_line("a " + name + "=v4lue b"), "a " + name + "=v4lue b") << name;
  }
}

TEST(RedactionNames, NameKeysWithASeparatorBeforeName) {
  NoProfileEnv env;
  // The separators allowed before "id" are allowed before "name" as well,
  // so a snake- or kebab-case account or user name is hidden like its
  // run-together spelling.
  for (const std::string name : {"user_name", "user-name", "USER_NAME", "account_name", "account-name", "Account_Name"}) {
    EXPECT_EQ(clean_log_line("a " + name + "=kim b"), "a " + name + "=<redacted> b") << name;
    EXPECT_EQ(clean_log_line("{\"" + name + "\":\"kim lee\"}"), "{\"" + name + "\":<redacted>}") << name;
  }
  // A doubled separator is not a spelling of the key.
  EXPECT_EQ(clean_log_line("a user__name=kim b"), "a user__name=kim b");
}

TEST(RedactionNames, EveryOtherRowOnItsOwn) {
  NoProfileEnv env;
  const std::pair<std::string, std::string> rows[] = {
      {"open E:\\Users\\kim\\x", "open C:\\Users\\<user>\\x"},
      {"open /home/kim/x", "open /home/<user>/x"},
      {"h Bearer q.w-e", "h Bearer <redacted>"},
      {"t eyJa.eyJb.c d", "t <redacted> d"},
      {"m kim@example.org d", "m <redacted> d"},
      {"k ABCDEFGHIJKLMNOPQRSTUVWXYZabcdef d", "k <redacted> d"},
      {"s 76561197960287930 d", "s <redacted> d"},
      {"p 15912345678 d", "p <redacted> d"},
  };
  for (const auto& [line, cleaned] : rows) EXPECT_EQ(clean_log_line(line), cleaned) << line;
}

TEST(RedactionNames, EverySensitiveJsonKey) {
  const char* names[] = {"jwt",         "sub",          "chat",        "token",        "email",
                         "phone",       "userid",       "account",     "password",     "nickname",
                         "username",    "accountid",    "credential",  "playername",   "accesstoken",
                         "credentials", "accountname",  "refreshtoken", "authorization", "charactername"};
  for (const std::string name : names) {
    EXPECT_TRUE(is_sensitive_key(name)) << name;
    EXPECT_FALSE(is_sensitive_key(name + "x")) << name;
  }
}

}  // namespace
}  // namespace ridod::text
