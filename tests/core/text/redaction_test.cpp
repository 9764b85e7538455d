#include "core/text/redaction.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "support/temp_dir.hpp"

namespace ridod::text {
namespace {

using ridod::testing::ScopedEnv;

// Clears the user's folder variables and login name for the life of a
// test, so only what a test sets is redacted as the user's.
struct NoProfileEnv {
  ScopedEnv profile{"USERPROFILE", nullptr};
  ScopedEnv appdata{"APPDATA", nullptr};
  ScopedEnv local{"LOCALAPPDATA", nullptr};
  ScopedEnv home{"HOME", nullptr};
  ScopedEnv data{"XDG_DATA_HOME", nullptr};
  ScopedEnv config{"XDG_CONFIG_HOME", nullptr};
  ScopedEnv cache{"XDG_CACHE_HOME", nullptr};
  ScopedEnv state{"XDG_STATE_HOME", nullptr};
  ScopedEnv wine{"WINEPREFIX", nullptr};
  ScopedEnv user{"USER", nullptr};
  ScopedEnv logname{"LOGNAME", nullptr};
};

std::string redact_with(const std::vector<std::string>& names, std::string_view text) {
  const auto redactions = build_privacy_redactions(names);
  return redact_text(redactions, text);
}

struct Case {
  std::string input;
  std::string expected;
};

TEST(Redaction, ProfileFolderFromTheEnvironment) {
  NoProfileEnv env;
  ScopedEnv profile("USERPROFILE", "C:\\Users\\Ann");
  const Case cases[] = {
      {"open C:\\Users\\Ann\\Documents\\x.txt failed", "open %USERPROFILE%\\Documents\\x.txt failed"},
      {"c:/users/ann/x", "%USERPROFILE%/x"},
      {"C:\\Users\\Ann", "%USERPROFILE%"},
      {"\"C:\\Users\\Ann\"", "\"%USERPROFILE%\""},
      {"(C:\\Users\\Ann) and C:\\Users\\Ann, C:\\Users\\Ann;",
       "(%USERPROFILE%) and %USERPROFILE%, %USERPROFILE%;"},
      {"C:\\\\Users//Ann\\x", "%USERPROFILE%\\x"},
      // Not followed by a terminator: row 1 takes it instead.
      {"C:\\Users\\Annette\\x", "C:\\Users\\<user>\\x"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(redact_with({}, c.input), c.expected) << c.input;
  }
}

TEST(Redaction, LongestFolderWins) {
  NoProfileEnv env;
  ScopedEnv profile("USERPROFILE", "C:\\Users\\Ann");
  ScopedEnv appdata("APPDATA", "C:\\Users\\Ann\\AppData\\Roaming");
  ScopedEnv local("LOCALAPPDATA", "C:\\Users\\Ann\\AppData\\Local\\");
  EXPECT_EQ(redact_with({}, "C:\\Users\\Ann\\AppData\\Roaming\\app\\log"), "%APPDATA%\\app\\log");
  EXPECT_EQ(redact_with({}, "C:\\Users\\Ann\\AppData\\Local\\app"), "%LOCALAPPDATA%\\app");
  EXPECT_EQ(redact_with({}, "C:\\Users\\Ann\\Desktop"), "%USERPROFILE%\\Desktop");
  EXPECT_EQ(build_privacy_redactions({}).size(), 3u);
}

TEST(Redaction, EmptyOrBadVariablesAddNothing) {
  NoProfileEnv env;
  EXPECT_TRUE(build_privacy_redactions({}).empty());
  ScopedEnv profile("USERPROFILE", "");
  ScopedEnv appdata("APPDATA", "C:\\Users\\\xFF");
  EXPECT_TRUE(build_privacy_redactions({}).empty());
  // Only the NUL removal and the table apply.
  EXPECT_EQ(redact_text({}, std::string("a\0b C:\\Users\\Bob\\x", 18)), "ab C:\\Users\\<user>\\x");
}

TEST(Redaction, RememberedGameFolders) {
  NoProfileEnv env;
  const std::vector<std::string> names = {"E:\\Games\\Title\\", "D:\\", "/", "ab", "F:\\A+B (x)\\[v1]$^.#&-~"};
  const auto redactions = build_privacy_redactions(names);
  EXPECT_EQ(redactions.size(), 2u);
  const Case cases[] = {
      {"E:\\Games\\Title", "<game>"},
      {"E:\\Games\\Title\\bin\\game.exe", "<game>\\bin\\game.exe"},
      {"e:/games/title/bin", "<game>/bin"},
      {"E:\\Games\\Titles\\x", "E:\\Games\\Titles\\x"},
      {"run 'E:\\Games\\Title' now", "run '<game>' now"},
      {"D:\\x", "D:\\x"},
      // Meta characters in a name stand for themselves.
      {"F:\\A+B (x)\\[v1]$^.#&-~\\f", "<game>\\f"},
      {"F:\\AAB (x)\\[v1]$^.#&-~\\f", "F:\\AAB (x)\\[v1]$^.#&-~\\f"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(redact_text(redactions, c.input), c.expected) << c.input;
  }
}

TEST(Redaction, GameFolderInsideTheProfileKeepsItsLabel) {
  NoProfileEnv env;
  ScopedEnv profile("USERPROFILE", "C:\\Users\\Ann");
  const std::vector<std::string> names = {"C:\\Users\\Ann\\Games\\Title"};
  EXPECT_EQ(redact_with(names, "C:\\Users\\Ann\\Games\\Title\\a and C:\\Users\\Ann\\b"),
            "<game>\\a and %USERPROFILE%\\b");
  // Duplicate names collapse into one redaction.
  const std::vector<std::string> twice = {"E:\\Games\\Title", "E:\\Games\\Title"};
  EXPECT_EQ(build_privacy_redactions(twice).size(), 2u);
}

TEST(Redaction, UnicodeFolderNamesMatchCaselessly) {
  NoProfileEnv env;
  ScopedEnv profile("USERPROFILE", "C:\\Users\\ÅSA");
  EXPECT_EQ(redact_with({}, "c:\\users\\åsa\\x"), "%USERPROFILE%\\x");
  const std::vector<std::string> names = {"D:\\游戏\\标题"};
  EXPECT_EQ(redact_with(names, "D:/游戏/标题/存档"), "<game>/存档");
}

TEST(RedactionTable, EachRow) {
  NoProfileEnv env;
  const Case cases[] = {
      // 1: Windows profile folders of any user on any drive.
      {"D:\\Users\\bob\\save.dat", "C:\\Users\\<user>\\save.dat"},
      {"x c:/USERS/bob/a", "x C:\\Users\\<user>/a"},
      // 2: Unix and macOS home folders, case-sensitive.
      {"/Users/bob/Library", "/home/<user>/Library"},
      {"/home/ann/.config", "/home/<user>/.config"},
      {"/HOME/ann/x", "/HOME/ann/x"},
      // 3: bearer tokens.
      {"header bEaReR   abc.DEF-1~+/==", "header Bearer <redacted>"},
      // 4: key-value pairs.
      {"password=hunter2, next", "password=<redacted>, next"},
      {"{\"password\": \"a b\", \"x\":1}", "{\"password\": <redacted>, \"x\":1}"},
      {"sub: 12345", "sub: <redacted>"},
      {"username='Ann Lee';", "username=<redacted>;"},
      {"'user-id' : abc def", "'user-id' : <redacted> def"},
      {"AccountId = 7}", "AccountId = <redacted>}"},
      {"chat:hello world", "chat:<redacted> world"},
      // 5: JWT-like tokens.
      {"t eyJhbGciOi.eyJzdWIi.sig_1 end", "t <redacted> end"},
      {"t eyJhbGciOi.eyJzdWIi end", "t <redacted> end"},
      // 6: e-mail addresses.
      {"mail ann.lee+x@example.co.uk now", "mail <redacted> now"},
      // 7: long opaque tokens; a 64-digit hex digest.
      {"digest e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855 ok",
       "digest <redacted> ok"},
      {"short abcdefabcdefabcdefabcdefabcdef1 ok", "short abcdefabcdefabcdefabcdefabcdef1 ok"},
      {"pad QUJDREVGR0hJSktMTU5PUFFSU1RVVldYWVo== ok", "pad <redacted> ok"},
      // 8: Steam account numbers.
      {"steam 76561198000000000 x", "steam <redacted> x"},
      // 9: 11 digits starting with 1, without word boundaries.
      {"phone 13800138000", "phone <redacted>"},
      {"n 1234567890123", "n <redacted>23"},
      {"n 1234", "n 1234"},
      {"n 23456789012", "n 23456789012"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(redact_text({}, c.input), c.expected) << c.input;
  }
}

TEST(RedactionTable, BearerTokenAfterAnAuthorizationKeyDoesNotLeak) {
  NoProfileEnv env;
  for (const char* text : {"Authorization: Bearer abc", "authorization=bearer abc", "\"Authorization\": \"Bearer abc\""}) {
    const std::string out = redact_text({}, text);
    EXPECT_EQ(out.find("abc"), std::string::npos) << out;
  }
  EXPECT_EQ(redact_text({}, "Authorization: Bearer abc"), "Authorization: <redacted> <redacted>");
}

// The credentials and identities a tool writes in its own log beside the
// rows above: every scheme of an authorization header keeps only its
// scheme word's place, cookies sent and set lose their whole value, a
// sign-in code after "code=" or a quoted "code" key goes while the
// program's own error codes stay, and a mobile number in groups goes as
// the plain one does.
TEST(RedactionTable, CredentialsAToolLogsAreTakenWhole) {
  NoProfileEnv env;
  const Case cases[] = {
      // Authorization headers under any scheme, proxy credentials too.
      {"Authorization: Basic dXNlcjpwYXNzd29yZA==", "Authorization: <redacted> <redacted>"},
      {"Proxy-Authorization: Basic cHJveHk6c2VjcmV0\r\nAccept: */*",
       "Proxy-Authorization: <redacted> <redacted>\r\nAccept: */*"},
      {"authorization=Token 9f8e7d6c5b4a", "authorization=<redacted> <redacted>"},
      {"Authorization: Digest username=ann, response=6629fae4", "Authorization: <redacted> <redacted>"},
      {"\"Authorization\": \"Basic dXNlcg==\"", "\"Authorization\": <redacted>"},
      {"Authorization: Bearer abc", "Authorization: <redacted> <redacted>"},
      // Cookies: the whole value, to the end of the line or the quotes.
      {"Cookie: session=s3cr3t; theme=dark\nnext line", "Cookie: <redacted>\nnext line"},
      {"set-cookie: sid=abc123; Path=/; HttpOnly", "set-cookie: <redacted>"},
      {"{\"cookie\": \"sid=abc; a=b\", \"x\": 1}", "{\"cookie\": <redacted>, \"x\": 1}"},
      {"Cookie:\nnext line", "Cookie:\nnext line"},
      // Sign-in codes; error codes and short numbers stay.
      {"verify?phone=x&code=123456&state=1", "verify?phone=x&code=<redacted>&state=1"},
      {"{\"code\":\"8642\",\"ok\":true}", "{\"code\":<redacted>,\"ok\":true}"},
      {"{'code': 12345678}", "{'code': <redacted>}"},
      {"op=runtime.ensure code=seam:7311", "op=runtime.ensure code=seam:7311"},
      {"status=500 code=Internal", "status=500 code=Internal"},
      {"code=500 code=123456789", "code=500 code=123456789"},
      {"\"code\": \"SESSION_CHANGED\"", "\"code\": \"SESSION_CHANGED\""},
      // Mobile numbers in groups, with the country code in front or not.
      {"call +86 138 0013 8000 now", "call +86 <redacted> now"},
      {"tel 138-0013-8000.", "tel <redacted>."},
      {"+86-139 1234-5678", "+86-<redacted>"},
      {"id 2138-0013-8000 x", "id 2138-0013-8000 x"},
      {"v 138 0013 80001", "v 138 0013 80001"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(redact_text({}, c.input), c.expected) << c.input;
  }
}

// Beyond the names a tool happens to use, each kind of secret goes by its
// kind, and each kind keeps its neighbours: an authorization header of any
// scheme loses all after its scheme word, over its continued lines; a
// header or key whose last word is "key", "token" or "secret" loses its
// value while a word that only ends in those letters keeps its own; a URL
// query key that carries a credential loses its value, whatever it looks
// like, while the same key outside a URL and the harmless keys stay; a
// sign-in code goes after the words that name one, in English and in
// Chinese, while exit, error and status codes stay; a mobile number goes
// in every grouping people write, counts and sizes stay.
TEST(RedactionTable, EachKindOfSecretGoesAndItsNeighboursStay) {
  NoProfileEnv env;
  const Case cases[] = {
      // Authorization under schemes no list names, to the end of the line.
      {"Authorization: Hawk id=\"dh37\", ts=\"1353832234\", mac=\"6R4rV5iE+NPoym\"\nnext",
       "Authorization: <redacted> <redacted>\nnext"},
      {"authorization: SCRAM-SHA-256 data=biwsbj11c2VyLHI9ck9wck5HZndFYmVSV2diTkVrcU8=",
       "authorization: <redacted> <redacted>"},
      {"Authorization: OAuth oauth_consumer_key=\"k1\", oauth_signature=\"wOJIO9A2W5mFwDgiDvZbTSMK%2FPY%3D\"",
       "Authorization: <redacted> <redacted>"},
      {"Authorization: DPoP eyJhbGciOiJFUzI1NiJ9x\r\nDPoP: eyJ0eXAiOiJkcG9w.eyJodG0iOiJQT1NU.c2ln", "Authorization: <redacted> <redacted>\r\nDPoP: <redacted>"},
      {"Authorization: Custom s3cr3t-cr3d", "Authorization: <redacted> <redacted>"},
      {"Authorization: Basic dXNlcjpw\n  YXNzd29yZA==\nAccept: */*", "Authorization: <redacted> <redacted>\nAccept: */*"},
      {"Cookie: sid=s3cr3t;\n\ttheme=dark\nnext", "Cookie: <redacted>\nnext"},
      {"cookie=sid=s3cr3t; theme=dark", "cookie=<redacted>"},
      // Neighbours: a value after "=" and its next word; an unrelated header.
      {"authorization=v4lue b", "authorization=<redacted> b"},
      {"X-Authorization-Mode: none", "X-Authorization-Mode: none"},
      {"cookies=3 cookie_jar=on", "cookies=3 cookie_jar=on"},
      // Headers and keys whose last word is key, token or secret.
      {"X-Api-Key: 9f8e7d6c5b4a3f2e\r\nAccept: */*", "X-Api-Key: <redacted>\r\nAccept: */*"},
      {"api_key=k3y-v4lue&page=2", "api_key=<redacted>&page=2"},
      {"apikey: k3y-v4lue", "apikey: <redacted>"},
      {"X-Auth-Token: t0k3n", "X-Auth-Token: <redacted>"},
      {"client_secret=s3cr3t other", "client_secret=<redacted> other"},
      {"{\"app_secret\": \"s3cr3t\", \"n\": 1}", "{\"app_secret\": <redacted>, \"n\": 1}"},
      {"secret=s3cr3t passwd=hunter2 pwd: hunter3 passphrase='a b'",
       "secret=<redacted> passwd=<redacted> pwd: <redacted> passphrase=<redacted>"},
      {"x_access_key = AKIAIOSFODNN7", "x_access_key = <redacted>"},
      // Neighbours: words that only end in those letters, counts of them.
      {"monkey=3 hotkey: F5 keyboard=us", "monkey=3 hotkey: F5 keyboard=us"},
      {"tokens=5 key_count=2 secretary: Ann", "tokens=5 key_count=2 secretary: Ann"},
      // URL query keys that carry a credential, whatever the value.
      {"GET /cb?code=SplxlOBeZQQYbYS6WxSbIA&state=xyz HTTP/1.1", "GET /cb?code=<redacted>&state=xyz HTTP/1.1"},
      {"https://x.test/a?t=abc&auth=def&sig=0a1b&key=k&session=s1&sid=s2#access_token=z",
       "https://x.test/a?t=<redacted>&auth=<redacted>&sig=<redacted>&key=<redacted>&session=<redacted>&sid=<redacted>"
       "#access_token=<redacted>"},
      {"u?X-Amz-Signature=ab12&X-Amz-Credential=AKIA%2F2027", "u?X-Amz-Signature=<redacted>&X-Amz-Credential=<redacted>"},
      // Neighbours: harmless query keys; the same keys outside a URL.
      {"https://x.test/list?page=2&lang=zh-CN&sort=name", "https://x.test/list?page=2&lang=zh-CN&sort=name"},
      {"took t=5ms key frame=3 sid", "took t=5ms key frame=3 sid"},
      // Sign-in codes by the words that name one.
      {"code: 123456 ok", "code: <redacted> ok"},
      {"code = 8642", "code = <redacted>"},
      {"sms code: 123456", "sms code: <redacted>"},
      {"SMS_CODE=654321", "SMS_CODE=<redacted>"},
      {"{\"code\":\n  \"123456\"}", "{\"code\":\n  <redacted>}"},
      {"{\"smsCode\": \"1234\", \"verify_code\": 5678, \"otp\": \"987654\"}",
       "{\"smsCode\": <redacted>, \"verify_code\": <redacted>, \"otp\": <redacted>}"},
      {"验证码：123456", "验证码：<redacted>"},
      {"您的验证码是 654321，五分钟内有效", "您的验证码是 <redacted>，五分钟内有效"},
      {"短信验证码123456", "短信验证码<redacted>"},
      // Neighbours: exit, error and status codes; keys that end in code;
      // codes that are words, short or long numbers.
      {"exit code: 1603", "exit code: 1603"},
      {"Exit code = 3010, error code: 1223, status code: 4040", "Exit code = 3010, error code: 1223, status code: 4040"},
      {"exit_code=1603 ExitCode: 1603 errcode: 123456 zipcode: 100080",
       "exit_code=1603 ExitCode: 1603 errcode: 123456 zipcode: 100080"},
      {"code: 500 code: SESSION_CHANGED code: 123456789", "code: 500 code: SESSION_CHANGED code: 123456789"},
      {"验证码错误", "验证码错误"},
      // Mobile numbers in every grouping people write.
      {"a 1380 013 8000 b", "a <redacted> b"},
      {"a 138.0013.8000 b", "a <redacted> b"},
      {"a (138) 0013-8000 b", "a <redacted> b"},
      {"a 138 00138000 b", "a <redacted> b"},
      {"a +86 (138) 0013 8000 b", "a +86 <redacted> b"},
      {"a １３８００１３８０００ b", "a <redacted> b"},
      {"a １３８ ００１３ ８０００ b", "a <redacted> b"},
      // Neighbours: sizes, counts, versions, a longer number, a date.
      {"size=1048576 1234 v1.380.013", "size=1048576 1234 v1.380.013"},
      {"id 2138.0013.8000 v 138.0013.80001", "id 2138.0013.8000 v 138.0013.80001"},
      {"2027-01-02 22:08:21 pid 1234 5678", "2027-01-02 22:08:21 pid 1234 5678"},
      {"１２３ 全角", "１２３ 全角"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(redact_text({}, c.input), c.expected) << c.input;
  }
}

TEST(RedactionTable, NulIsRemovedAndIllFormedBytesReplaced) {
  EXPECT_EQ(redact_text({}, std::string("a\0b\0", 4)), "ab");
  EXPECT_EQ(redact_text({}, "x\xFF password=secret"), "x\xEF\xBF\xBD password=<redacted>");
  EXPECT_EQ(redact_text({}, ""), "");
  EXPECT_EQ(redact_text({}, "nothing to hide, 中文"), "nothing to hide, 中文");
}

TEST(RedactionTable, SafeFromManyThreadsAtOnce) {
  std::vector<std::thread> threads;
  std::vector<std::string> results(8);
  for (std::size_t i = 0; i < results.size(); ++i) {
    threads.emplace_back([&results, i] { results[i] = redact_text({}, "token=abc mail a@b.cc"); });
  }
  for (auto& t : threads) {
    t.join();
  }
  for (const auto& r : results) {
    EXPECT_EQ(r, "token=<redacted> mail <redacted>");
  }
}

// A sign-in code in a JSON document: the key "code" in any spelling, a
// value of four to eight digits; error codes and other keys' digits stay.
TEST(SensitiveKey, SignInCodes) {
  struct Row {
    std::string key;
    std::string value;
    bool code;
  };
  const Row rows[] = {
      {"code", "123456", true},   {"Code", "8642", true},     {"_code_", "12345678", true},
      {"code", "500", false},     {"code", "123456789", false}, {"code", "SESSION_CHANGED", false},
      {"code", "12 34", false},   {"zip", "123456", false},   {"errcode", "123456", false},
      // The other names of a sign-in code; keys that only end in "code".
      {"smsCode", "123456", true}, {"verify_code", "5678", true}, {"otp", "987654", true},
      {"verificationCode", "1234", true}, {"exitCode", "1603", false}, {"zipcode", "100080", false},
      {"smsCode", "SENT", false},
  };
  for (const auto& r : rows) {
    EXPECT_EQ(is_sign_in_code(r.key, r.value), r.code) << r.key << "=" << r.value;
  }
}

TEST(SensitiveKey, NormalisedNames) {
  const std::pair<std::string, bool> cases[] = {
      {"Access-Token", true},  {"access_token", true}, {"ACCESSTOKEN", true}, {"Password", true},
      {"jwt", true},           {"E_Mail", true},       {"phone", true},       {"character_name", true},
      {std::string("to\0ken", 6), true},                {"note", false},       {"tokens", false},
      {"user", false},         {"", false},            {"pass word", false},
      {"Cookie", true},        {"Set-Cookie", true},   {"proxy_authorization", true},
      {"cookies", false},      {"code", false},
      // Keys of an interface, the other names of a password, and compound
      // keys whose last word is "token" or "secret".
      {"apiKey", true},        {"X-Api-Key", true},    {"api_key", true},     {"client_secret", true},
      {"secret", true},        {"passwd", true},       {"pwd", true},         {"idToken", true},
      {"X-Auth-Token", true},  {"app_secret", true},   {"csrf_token", true},
      // Neighbours: the program's own keys ending in "Key", words that
      // only end in those letters, a token's type.
      {"gameKey", false},      {"uninstallKey", false}, {"monkey", false},    {"key", false},
      {"tokenType", false},    {"secretary", false},   {"tokenCount", false}, {"hotkey", false},
  };
  for (const auto& [key, sensitive] : cases) {
    EXPECT_EQ(is_sensitive_key(key), sensitive) << key;
  }
}

}  // namespace
}  // namespace ridod::text

namespace ridod::text {
namespace {

// A thread still redacting a line while the process exits (a detached
// worker writing its last log line) must find the built-in table whole:
// the exit runs every static destructor while the thread goes on.
TEST(RedactionDeathTest, ALineRedactedWhileTheProcessExitsFindsTheTableWhole) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        std::thread([] {
          for (;;) (void)redact_text({}, "token=abc 13912345678 at C:\\Users\\someone");
        }).detach();
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        std::exit(0);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace ridod::text
