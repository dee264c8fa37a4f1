#include "config.h"

#include <cstdlib>
#include <map>
#include <optional>

#include <gtest/gtest.h>

#include "support.h"

namespace dorbin {
namespace {

using testing::TempDir;
using testing::writeFile;

// Variables the tests set all carry this prefix and are removed afterwards.
class ConfigTest : public ::testing::Test {
 protected:
  void TearDown() override {
    std::vector<std::string> names;
    for (char** e = environ; *e; ++e) {
      std::string_view kv = *e;
      if (kv.starts_with("DT_") || kv.starts_with("export") || kv.starts_with("\xEF\xBB\xBF"))
        names.emplace_back(kv.substr(0, kv.find('=')));
    }
    for (const auto& n : names) ::unsetenv(n.c_str());
  }
  static std::optional<std::string> env(const std::string& k) {
    const char* v = std::getenv(k.c_str());
    return v ? std::optional<std::string>(v) : std::nullopt;
  }
  // Each case starts from a clean environment, writes the file and loads it.
  template <typename Cases>
  void runCases(const Cases& cases, const char* name, Status (*load)(const std::string&));
  TempDir dir;
};

struct FileCase {
  std::string label;
  std::string file;
  std::map<std::string, std::optional<std::string>> want;  // nullopt: must stay unset
  std::string error;                                        // empty: loading succeeds
};

template <typename Cases>
void ConfigTest::runCases(const Cases& cases, const char* name, Status (*load)(const std::string&)) {
  for (const FileCase& c : cases) {
    SCOPED_TRACE(c.label);
    TearDown();
    writeFile(dir / name, c.file);
    Status s = load(dir / name);
    if (c.error.empty()) {
      EXPECT_FALSE(s) << s->text;
    } else {
      ASSERT_TRUE(s);
      EXPECT_EQ(s->text, c.error);
    }
    for (const auto& [k, v] : c.want) EXPECT_EQ(env(k), v) << k;
  }
}

TEST_F(ConfigTest, EnvFileLines) {
  const std::string long_ok(kMaxEnvLine - 8, 'v');  // "DT_LONG=" + value is exactly the limit
  const FileCase cases[] = {
      {"comments and blanks", "# c\n\n   \n\t# indented\nDT_A=1\n", {{"DT_A", "1"}}, ""},
      {"only comments", "# nothing\n\n", {{"DT_A", std::nullopt}}, ""},
      {"empty file", "", {{"DT_A", std::nullopt}}, ""},
      {"export prefix", "export DT_A=1\nexport  DT_B=2\n", {{"DT_A", "1"}, {"DT_B", "2"}}, ""},
      {"export and tab", "export\tDT_A=1\n", {{"export\tDT_A", "1"}, {"DT_A", std::nullopt}}, ""},
      {"value keeps = and #", "DT_A=a=b # not a comment\n", {{"DT_A", "a=b # not a comment"}}, ""},
      {"spaces around", "  DT_A  =  spaced value  \r\n", {{"DT_A", "spaced value"}}, ""},
      {"unicode spaces", "\xC2\xA0" "DT_A=x\xE3\x80\x80\n", {{"DT_A", "x"}}, ""},
      {"double quotes", "DT_A=\"  in \\n side  \"\n", {{"DT_A", "  in \\n side  "}}, ""},
      {"single quotes", "DT_A='x'\n", {{"DT_A", "x"}}, ""},
      {"quotes then comment", "DT_A=\"x\" # c\n", {{"DT_A", "\"x\" # c"}}, ""},
      {"mismatched quotes", "DT_A=\"x'\n", {{"DT_A", "\"x'"}}, ""},
      {"lone quote", "DT_A=\"\n", {{"DT_A", "\""}}, ""},
      {"two quotes", "DT_A=\"\"\n", {{"DT_A", ""}}, ""},
      {"empty value", "DT_A=\n", {{"DT_A", ""}}, ""},
      {"first wins", "DT_A=1\nDT_A=2\n", {{"DT_A", "1"}}, ""},
      {"case-sensitive keys", "DT_A=1\ndt_a=2\n", {{"DT_A", "1"}}, ""},
      {"empty key after export", "export   =x\nDT_A=1\n", {{"DT_A", "1"}}, ""},
      {"no final line feed", "DT_A=1\nDT_B=2", {{"DT_A", "1"}, {"DT_B", "2"}}, ""},
      {"line 5 error", "# 1\n\n# 3\n\nNOEQUALS\nDT_A=1\n", {{"DT_A", std::nullopt}}, "line 5: missing '='"},
      {"earlier lines stay", "DT_A=1\n=x\n", {{"DT_A", "1"}}, "line 2: missing '='"},
      {"export then =", "export =x\n", {}, "line 1: missing '='"},
      {"byte-order mark joins the key", "\xEF\xBB\xBF" "DT_A=1\n", {{"\xEF\xBB\xBF" "DT_A", "1"}, {"DT_A", std::nullopt}}, ""},
      {"byte-order mark spoils a comment", "\xEF\xBB\xBF# c\n", {}, "line 1: missing '='"},
      {"NUL in value is skipped", std::string("DT_A=a\0b\nDT_B=1\n", 16), {{"DT_A", std::nullopt}, {"DT_B", "1"}}, ""},
      {"longest line", "DT_LONG=" + long_ok + "\n", {{"DT_LONG", long_ok}}, ""},
      {"line over the limit", "DT_LONG=" + long_ok + "v\n", {{"DT_LONG", std::nullopt}}, "line 1: longer than 65535 bytes"},
      {"carriage return counts", "DT_LONG=" + long_ok + "\r\n", {{"DT_LONG", std::nullopt}}, "line 1: longer than 65535 bytes"},
      {"carriage return fits", "DT_LONG=" + long_ok.substr(1) + "\r\n", {{"DT_LONG", long_ok.substr(1)}}, ""},
      {"last line at the limit", "DT_A=1\nDT_LONG=" + long_ok, {{"DT_LONG", long_ok}}, ""},
      {"last line over", "DT_A=1\nDT_LONG=" + long_ok + "v", {{"DT_A", "1"}}, "line 2: longer than 65535 bytes"},
  };
  runCases(cases, ".env", loadEnvFile);
}

TEST_F(ConfigTest, JSONConfigIsAllOrNothing) {
  const FileCase cases[] = {
      {"texts", R"({"DT_A":"1","DT_B":"two words"})", {{"DT_A", "1"}, {"DT_B", "two words"}}, ""},
      {"null member", R"({"DT_A":null})", {{"DT_A", ""}}, ""},
      {"literal null", " null ", {{"DT_A", std::nullopt}}, ""},
      {"empty object", "{}", {{"DT_A", std::nullopt}}, ""},
      {"later duplicate wins", R"({"DT_A":"1","DT_A":"2"})", {{"DT_A", "2"}}, ""},
      {"number fails all", R"({"DT_A":"1","DT_B":2})", {{"DT_A", std::nullopt}}, "cannot decode number into text field \"DT_B\""},
      {"boolean fails", R"({"DT_A":true})", {{"DT_A", std::nullopt}}, "cannot decode boolean into text field \"DT_A\""},
      {"array fails", R"(["DT_A"])", {}, "cannot decode array into an object of texts"},
      {"empty file", "", {}, "unexpected end of JSON input"},
      {"white space only", " \n", {}, "unexpected end of JSON input"},
      {"trailing data", R"({"DT_A":"1"} x)", {{"DT_A", std::nullopt}}, "invalid character 'x' after top-level value (at byte 13)"},
      {"byte-order mark", "\xEF\xBB\xBF{}", {}, "invalid character '\\xef' looking for beginning of value (at byte 0)"},
  };
  runCases(cases, ".config.json", loadJSONConfig);
}

TEST_F(ConfigTest, RealEnvironmentThenEnvFileThenJSON) {
  ::setenv("DT_REAL", "real", 1);
  ::setenv("DT_EMPTY", "", 1);
  writeFile(dir / ".env", "DT_REAL=env\nDT_EMPTY=env\nDT_FROM_ENV=env\nDT_BLANK=\n");
  writeFile(dir / ".config.json",
            R"({"DT_REAL":"json","DT_FROM_ENV":"json","DT_BLANK":"json","DT_FROM_JSON":"json"})");
  EXPECT_FALSE(loadConfig(dir.path()));
  EXPECT_EQ(env("DT_REAL"), "real");
  EXPECT_EQ(env("DT_EMPTY"), "");
  EXPECT_EQ(env("DT_FROM_ENV"), "env");
  EXPECT_EQ(env("DT_BLANK"), "");
  EXPECT_EQ(env("DT_FROM_JSON"), "json");
}

TEST_F(ConfigTest, MissingFilesAreNoError) { EXPECT_FALSE(loadConfig(dir.path())); }

TEST_F(ConfigTest, ErrorsNameTheirFile) {
  writeFile(dir / ".env", "oops\n");
  writeFile(dir / ".config.json", R"({"DT_A":"1"})");
  Status s = loadConfig(dir.path());
  ASSERT_TRUE(s);
  EXPECT_EQ(s->text, ".env: line 1: missing '='");
  EXPECT_EQ(env("DT_A"), std::nullopt) << "a malformed .env keeps .config.json unread";
  writeFile(dir / ".env", "");
  writeFile(dir / ".config.json", "[");
  s = loadConfig(dir.path());
  ASSERT_TRUE(s);
  EXPECT_EQ(s->text, ".config.json: unexpected end of JSON input");
  ASSERT_TRUE(s->cause);
  EXPECT_EQ(s->cause->text, "unexpected end of JSON input");
}

TEST_F(ConfigTest, UnreadableFileIsAnError) {
  ASSERT_EQ(::mkdir((dir / ".env").c_str(), 0755), 0);  // a directory opens but cannot be read
  Status s = loadConfig(dir.path());
  ASSERT_TRUE(s);
  EXPECT_EQ(s->text, ".env: read " + (dir / ".env") + ": Is a directory");
}

TEST(SetIfEmpty, SkipsWhatTheSystemCannotHold) {
  setIfEmpty("DT_EQ=X", "1");
  setIfEmpty(std::string("DT_NUL\0X", 8), "1");
  setIfEmpty("DT_VALNUL", std::string("a\0b", 3));
  setIfEmpty("", "1");
  EXPECT_EQ(std::getenv("DT_EQ"), nullptr);
  EXPECT_EQ(std::getenv("DT_NUL"), nullptr);
  EXPECT_EQ(std::getenv("DT_VALNUL"), nullptr);
}

TEST(Unquote, RemovesOneMatchingPair) {
  EXPECT_EQ(unquote("\"a\""), "a");
  EXPECT_EQ(unquote("'\"a\"'"), "\"a\"");
  EXPECT_EQ(unquote("\"a'"), "\"a'");
  EXPECT_EQ(unquote("\""), "\"");
  EXPECT_EQ(unquote("''"), "");
  EXPECT_EQ(unquote("a"), "a");
}

}  // namespace
}  // namespace dorbin
