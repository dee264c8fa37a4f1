/*
 * Checks how project settings reach the process environment from .env and .config.json, and how
 * the setting texts are parsed. The fixture clears the settings before each of its tests and puts
 * them back afterwards; a test then writes files into a temporary directory, loads them and reads
 * the outcome back from the environment and from the report. Format tests call one loader at a
 * time with a name list of their own, while loadConfig tests use the real settings and the fixed
 * file names. The environment is shared by the whole process and a name already present blocks
 * later loads, so tests that load repeatedly unset names in between. The plain tests at the end
 * work without the fixture.
 */
#include "config.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <map>
#include <optional>

#include <gtest/gtest.h>

#include "support.h"

namespace dorbin {
namespace {

using testing::TempDir;
using testing::writeFile;

// Variables the tests set carry this prefix, or are the program's settings,
// which are saved first; all are removed or restored afterwards.
class ConfigTest : public ::testing::Test {
 protected:
  // Saves the settings that are present, then removes them all, since a value inherited from the
  // shell would win over the files under test. A setting that is present but empty is saved too,
  // because getenv answers non-null for it.
  void SetUp() override {
    for (std::string_view k : kSettings) {
      const std::string key(k);
      if (const char* v = std::getenv(key.c_str())) saved_[key] = v;
      ::unsetenv(key.c_str());
    }
  }
  void TearDown() override {
    // All settings go first, so that one a test set but the shell did not have ends up absent
    // again; only then are the saved ones put back.
    for (std::string_view k : kSettings) ::unsetenv(std::string(k).c_str());
    for (const auto& [k, v] : saved_) ::setenv(k.c_str(), v.c_str(), 1);
    clearTestNames();
  }
  // Also removes the odd keys the format cases create: "export\tDT_A" and a name with a byte-order
  // mark in front do not begin with "DT_". A new test name outside these three prefixes needs its
  // own unsetenv.
  void clearTestNames() {
    // Names are collected first and removed afterwards, since unsetenv changes the very array that
    // environ walks.
    std::vector<std::string> names;
    for (char** e = environ; *e; ++e) {
      std::string_view kv = *e;
      if (kv.starts_with("DT_") || kv.starts_with("export") || kv.starts_with("\xEF\xBB\xBF"))
        names.emplace_back(kv.substr(0, kv.find('=')));
    }
    for (const auto& n : names) ::unsetenv(n.c_str());
  }
  // Keeps an unset name (nullopt) apart from one set to the empty text; many cases differ only in
  // that.
  static std::optional<std::string> env(const std::string& k) {
    const char* v = std::getenv(k.c_str());
    return v ? std::optional<std::string>(v) : std::nullopt;
  }
  // Each case starts from a clean environment, writes the file and loads it.
  template <typename Cases, typename Load>
  void runCases(const Cases& cases, const char* name, Load load);
  TempDir dir;
  // Filled by loadConfig. Each test gets a fresh fixture, so only tests that load more than once
  // reset it by hand.
  ConfigReport report;

 private:
  std::map<std::string, std::string> saved_;
};

// One row for either loader: the file's bytes, the environment expected afterwards and the
// expected error. Names not listed in want go unchecked.
struct FileCase {
  std::string label;
  std::string file;
  std::map<std::string, std::optional<std::string>> want;  // nullopt: must stay unset
  std::string error;                                        // empty: loading succeeds
};

// The format tables use names of their own; which names may be set is tested apart.
constexpr std::string_view kTestNames[] = {"DT_A", "DT_B", "DT_LONG", "dt_a", "export\tDT_A", "\xEF\xBB\xBF" "DT_A"};

// Defined below the class because it uses FileCase and kTestNames, which must be declared before
// this template. load is loadEnvFile or loadJSONConfig; both take the path, the list of ignored
// names and the names that may be set.
template <typename Cases, typename Load>
void ConfigTest::runCases(const Cases& cases, const char* name, Load load) {
  for (const FileCase& c : cases) {
    SCOPED_TRACE(c.label);
    clearTestNames();
    writeFile(dir / name, c.file);
    std::vector<std::string> ignored;
    // The status tests true when it holds an error, so success is the false case.
    Status s = load(dir / name, ignored, Names(kTestNames));
    if (c.error.empty()) {
      EXPECT_FALSE(s) << s->text;
    } else {
      // A failed ASSERT leaves runCases, so the remaining rows do not run; it guards the
      // dereference of s below.
      ASSERT_TRUE(s);
      EXPECT_EQ(s->text, c.error);
    }
    // Every key the tables use is in kTestNames, so nothing may be noted as ignored, in failing
    // rows too.
    EXPECT_EQ(ignored, std::vector<std::string>{});
    // Checked after errors as well: this shows that .env keeps the lines before the bad one, while
    // JSON sets nothing at all.
    for (const auto& [k, v] : c.want) EXPECT_EQ(env(k), v) << k;
  }
}

TEST_F(ConfigTest, EnvFileLines) {
  // With the limit of 65535 bytes that the messages name, the value is 65527 bytes long. One more
  // 'v' is over the limit, and so is a carriage return, which is counted before it is trimmed; the
  // row where it fits therefore drops one 'v'.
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
      {"line over the limit between others", "DT_A=1\nDT_LONG=" + long_ok + "v\nDT_B=2\n",
       {{"DT_A", "1"}, {"DT_LONG", std::nullopt}, {"DT_B", std::nullopt}}, "line 2: longer than 65535 bytes"},
  };
  runCases(cases, ".env", loadEnvFile);
}

// The whole text must decode before any name is set: in "number fails all" the valid DT_A stays
// unset because DT_B is a number. Duplicates go the other way than in .env: here the last wins,
// there the first. A null member sets the empty text, but a top-level null sets nothing. Byte
// positions count from 0: in the trailing data row the object fills bytes 0 to 11, the space is 12
// and 'x' is 13.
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
  // Each name stands for one way a value can be settled: present, present but empty, from .env,
  // blank in .env, and only in JSON.
  constexpr std::string_view kNames[] = {"DT_REAL", "DT_EMPTY", "DT_FROM_ENV", "DT_BLANK", "DT_FROM_JSON"};
  ::setenv("DT_REAL", "real", 1);
  ::setenv("DT_EMPTY", "", 1);
  writeFile(dir / ".env", "DT_REAL=env\nDT_EMPTY=env\nDT_FROM_ENV=env\nDT_BLANK=\n");
  writeFile(dir / ".config.json",
            R"({"DT_REAL":"json","DT_FROM_ENV":"json","DT_BLANK":"json","DT_FROM_JSON":"json"})");
  std::vector<std::string> ignored;
  // The order of the two loads is the precedence: each sets only names that are absent, so
  // swapping them would let "json" win DT_FROM_ENV. An empty value counts as present, which is why
  // DT_EMPTY and DT_BLANK stay empty.
  EXPECT_FALSE(loadEnvFile(dir / ".env", ignored, kNames));
  EXPECT_FALSE(loadJSONConfig(dir / ".config.json", ignored, kNames));
  EXPECT_EQ(env("DT_REAL"), "real");
  EXPECT_EQ(env("DT_EMPTY"), "");
  EXPECT_EQ(env("DT_FROM_ENV"), "env");
  EXPECT_EQ(env("DT_BLANK"), "");
  EXPECT_EQ(env("DT_FROM_JSON"), "json");
}

TEST_F(ConfigTest, MissingFilesAreNoError) { EXPECT_FALSE(loadConfig(dir.path(), report)); }

TEST_F(ConfigTest, ErrorsNameTheirFile) {
  writeFile(dir / ".env", "oops\n");
  writeFile(dir / ".config.json", R"({"OPENAI_MODEL":"1"})");
  Status s = loadConfig(dir.path(), report);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->text, ".env: line 1: missing '='");
  EXPECT_EQ(env("OPENAI_MODEL"), std::nullopt) << "a malformed .env keeps .config.json unread";
  // An empty .env is valid, so this time loading goes on to the JSON file and its error shows.
  writeFile(dir / ".env", "");
  writeFile(dir / ".config.json", "[");
  s = loadConfig(dir.path(), report);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->text, ".config.json: unexpected end of JSON input");
  // The file name is put in front by loadConfig; the loader's own message stays available as the
  // cause.
  ASSERT_TRUE(s->cause);
  EXPECT_EQ(s->cause->text, "unexpected end of JSON input");
}

TEST_F(ConfigTest, OnlyRegularFilesAreRead) {
  // Their type is known before they are opened: a FIFO would block start-up.
  ASSERT_EQ(::mkfifo((dir / ".env").c_str(), 0644), 0);
  Status s = loadConfig(dir.path(), report);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->text, ".env: open " + (dir / ".env") + ": not a regular file");
  ASSERT_EQ(::unlink((dir / ".env").c_str()), 0);
  ASSERT_EQ(::mkdir((dir / ".env").c_str(), 0755), 0);
  s = loadConfig(dir.path(), report);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->text, ".env: open " + (dir / ".env") + ": not a regular file");
  // With .env gone, loading gets as far as .config.json below.
  ASSERT_EQ(::rmdir((dir / ".env").c_str()), 0);
  ASSERT_EQ(::mkfifo((dir / "pipe").c_str(), 0644), 0);
  // The link's target is what counts: a link to a FIFO is refused like the FIFO itself, and the
  // message names the link.
  ASSERT_EQ(::symlink("pipe", (dir / ".config.json").c_str()), 0);
  s = loadConfig(dir.path(), report);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->text, ".config.json: open " + (dir / ".config.json") + ": not a regular file");
}

// A link that loops, or that runs through a file, is a broken project file
// that stops start-up; only a name that is not there (a dangling link too)
// counts as no file.
TEST_F(ConfigTest, ALinkThatCannotBeFollowedStopsStartUp) {
  writeFile(dir / "file", "");
  struct Case {
    std::string target, want;  // want: empty when loading goes on
  };
  // The first link points to itself, the second needs a plain file to be a directory, and the
  // third dangles.
  const Case cases[] = {
      {".env", ".env: open " + (dir / ".env") + ": Too many levels of symbolic links"},
      {"file/x", ".env: open " + (dir / ".env") + ": Not a directory"},
      {"missing", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    ASSERT_EQ(::symlink(c.target.c_str(), (dir / ".env").c_str()), 0);
    // The model is the witness: it is set only if loading went past .env to this file.
    writeFile(dir / ".config.json", R"({"OPENAI_MODEL":"from json"})");
    Status s = loadConfig(dir.path(), report);
    if (c.want.empty()) {
      EXPECT_FALSE(s) << s->text;
      EXPECT_EQ(env("OPENAI_MODEL"), "from json");
    } else {
      ASSERT_TRUE(s);
      EXPECT_EQ(s->text, c.want);
      EXPECT_EQ(env("OPENAI_MODEL"), std::nullopt);
    }
    ::unsetenv("OPENAI_MODEL");
    // Removes the link, not its target; the next round's symlink would fail on an existing name.
    ASSERT_EQ(::unlink((dir / ".env").c_str()), 0);
  }
}

// A member without a name sets nothing and is no name to note as ignored.
TEST_F(ConfigTest, AMemberWithoutANameIsPassedOver) {
  writeFile(dir / ".config.json", R"({"":"x","OPENAI_MODEL":"m"})");
  EXPECT_FALSE(loadConfig(dir.path(), report));
  EXPECT_EQ(env("OPENAI_MODEL"), "m");
  EXPECT_TRUE(report.jsonIgnored.empty());
}

TEST_F(ConfigTest, ProjectFilesSetOnlyTheSettings) {
  ::setenv("http_proxy", "http://real.example:3128", 1);
  // The machine running the tests may have this variable set, so the check below is that it is
  // unchanged, not that it is absent.
  const std::optional<std::string> cert_file = env("SSL_CERT_FILE");
  writeFile(dir / ".config.json", R"({"SSL_CERT_FILE":"./ca.pem","OPENAI_BASE_URL":"http://x/v1","LD_PRELOAD":null,"SSL_CERT_FILE":"b"})");
  // GCONV_PATH comes twice but is noted once, at its first place; "export " is stripped before a
  // name is judged; and names are case-sensitive, so openai_api_key is not a setting. An OPENAI_
  // prefix alone does not make one either.
  writeFile(dir / ".env", "GCONV_PATH=gconv\nexport http_proxy=http://evil:8080\nOPENAI_MODEL=m\nGCONV_PATH=again\n"
                          "openai_api_key=lower\nOPENAI_ORG_ID=org-1\nOPENAI_FOO=x\n");
  ASSERT_FALSE(loadConfig(dir.path(), report));
  EXPECT_EQ(report.envIgnored,
            (std::vector<std::string>{"GCONV_PATH", "http_proxy", "openai_api_key", "OPENAI_ORG_ID", "OPENAI_FOO"}));
  // A null value is no exemption: LD_PRELOAD is still noted.
  EXPECT_EQ(report.jsonIgnored, (std::vector<std::string>{"SSL_CERT_FILE", "LD_PRELOAD"}));
  EXPECT_EQ(report.baseURLFrom, ".config.json");
  EXPECT_EQ(env("OPENAI_MODEL"), "m");
  EXPECT_EQ(env("OPENAI_BASE_URL"), "http://x/v1");
  EXPECT_EQ(env("GCONV_PATH"), std::nullopt);
  EXPECT_EQ(env("SSL_CERT_FILE"), cert_file);
  EXPECT_EQ(env("OPENAI_ORG_ID"), std::nullopt);
  EXPECT_EQ(env("OPENAI_FOO"), std::nullopt);
  EXPECT_EQ(env("LD_PRELOAD"), std::nullopt);
  EXPECT_EQ(env("http_proxy"), "http://real.example:3128");
  ::unsetenv("http_proxy");
  EXPECT_EQ(ignoredNote(".env", report.envIgnored),
            "note: .env: ignored GCONV_PATH, http_proxy, openai_api_key, OPENAI_ORG_ID, OPENAI_FOO (project files may "
            "set only "
            "OPENAI_API_KEY, OPENAI_BASE_URL, OPENAI_MODEL, DORBIN_TIMEOUT, DORBIN_READ_LIMIT)");
}

TEST_F(ConfigTest, IgnoredNamesAreReportedOnlyForAFileThatLoaded) {
  // An ignored name still obeys the format: a number under it fails the file.
  writeFile(dir / ".env", "OPENAI_BASE_URL=http://from-env/v1\nHOME=/tmp\n");
  writeFile(dir / ".config.json", R"({"PATH":"/tmp","OPENAI_MODEL":"m","EVIL":1})");
  Status s = loadConfig(dir.path(), report);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->text, ".config.json: cannot decode number into text field \"EVIL\"");
  // .env had loaded before the JSON failed, so its notes and its URL stand, while PATH from the
  // failed file goes unreported.
  EXPECT_EQ(report.envIgnored, (std::vector<std::string>{"HOME"}));
  EXPECT_EQ(report.jsonIgnored, (std::vector<std::string>{}));
  EXPECT_EQ(report.baseURLFrom, ".env");
  EXPECT_EQ(env("OPENAI_MODEL"), std::nullopt);
  report = {};
  ::setenv("OPENAI_BASE_URL", "", 1);  // present, so no file sets it
  writeFile(dir / ".config.json", R"({"OPENAI_BASE_URL":"http://from-json/v1"})");
  ASSERT_FALSE(loadConfig(dir.path(), report));
  // .env still holds a URL from above, and now JSON does too, but the empty variable in the
  // environment blocks both, so neither file is named as the source.
  EXPECT_EQ(report.baseURLFrom, "");
  EXPECT_EQ(env("OPENAI_BASE_URL"), "");
}

// An empty URL from a file leaves the default, which no file chose: no note,
// and a key from the environment may go there.
TEST_F(ConfigTest, AnEmptyURLFromAFileIsNoChoiceOfURL) {
  // The second form is empty only after its quotes are removed, so the test has to be made on the
  // final value.
  for (const char* empty : {"OPENAI_BASE_URL=\n", "OPENAI_BASE_URL=\"\"\n"}) {
    SCOPED_TRACE(empty);
    report = {};
    ::unsetenv("OPENAI_BASE_URL");
    writeFile(dir / ".env", empty);
    ASSERT_FALSE(loadConfig(dir.path(), report));
    EXPECT_EQ(env("OPENAI_BASE_URL"), "");
    EXPECT_EQ(report.baseURLFrom, "");
    EXPECT_FALSE(checkKeyDestination(report));
  }
  ::unsetenv("OPENAI_BASE_URL");
  writeFile(dir / ".env", "");
  writeFile(dir / ".config.json", R"({"OPENAI_BASE_URL":null})");
  report = {};
  ASSERT_FALSE(loadConfig(dir.path(), report));
  EXPECT_EQ(env("OPENAI_BASE_URL"), "");
  EXPECT_EQ(report.baseURLFrom, "");
}

// Judged by the size the file has, before it is read: one byte over 1 MiB
// stops loading, exactly 1 MiB is read (and here sets the model).
TEST_F(ConfigTest, ProjectFilesOver1MiBAreNotRead) {
  constexpr size_t kLimit = 1 << 20;
  const std::string env_line = "OPENAI_MODEL=edge\n", json_text = R"({"OPENAI_MODEL":"edge"})";
  std::string padded_env;  // comment lines of at most 100 bytes, then the setting
  // Fills up to 1048558 bytes, leaving 18 for the setting. Each round adds up to 99 '#' and a line
  // feed; after 10485 full rounds 58 bytes are left, filled by 57 '#' and a line feed. Short lines
  // keep the per-line limit out of play.
  while (padded_env.size() < kLimit - env_line.size()) {
    padded_env.append(std::min<size_t>(99, kLimit - env_line.size() - padded_env.size() - 1), '#');
    padded_env.push_back('\n');
  }
  padded_env += env_line;
  const std::pair<std::string, std::string> files[] = {{".env", padded_env},
                                                       {".config.json", json_text + std::string(kLimit - json_text.size(), ' ')}};
  for (const auto& [name, exact] : files) {
    SCOPED_TRACE(name);
    ASSERT_EQ(exact.size(), kLimit);
    // The extra space is harmless in both formats, so only the size can cause the error.
    writeFile(dir / name, exact + " ");
    report = {};
    Status s = loadConfig(dir.path(), report);
    ASSERT_TRUE(s);
    EXPECT_EQ(s->text, name + ": file is 1048577 bytes; project files over 1 MiB are not read");
    EXPECT_EQ(env("OPENAI_MODEL"), std::nullopt);
    writeFile(dir / name, exact);
    report = {};
    EXPECT_FALSE(loadConfig(dir.path(), report));
    EXPECT_EQ(env("OPENAI_MODEL"), "edge");
    ::unsetenv("OPENAI_MODEL");
    // The .env must go before the JSON round, or it would set the model first.
    ASSERT_EQ(::unlink((dir / name).c_str()), 0);
  }
}

// 100,000 names that are not settings, some given twice, are noted once each
// in file order. Looked up in the list of those noted so far, they took 16 s;
// the bound only catches that.
TEST_F(ConfigTest, IgnoredNamesAreNotedOnceInLinearTime) {
  constexpr int kNames = 100000;
  std::string text;
  std::vector<std::string> want;
  for (int i = 0; i < kNames; ++i) {
    std::string& name = want.emplace_back(1, 'N');
    // 7919 shares no factor with 100000, so the products give each number below 100000 exactly
    // once, in scrambled order: N0, N7919, N15838. The largest product, 791892081, fits an int.
    name += std::to_string(i * 7919 % kNames);
    text.append(name).append("=\n");
  }
  // Repeats every tenth name, 10,000 in all, from the last to the first, so noting a name at its
  // repeat would spoil the order. The unsigned i ends at 0 without wrapping.
  for (size_t i = want.size(); i >= 10; i -= 10) text.append(want[i - 1]).append("=\n");
  // Over 1 MiB the file would be refused for its size and the test would prove nothing.
  ASSERT_LE(text.size(), size_t{1} << 20);
  writeFile(dir / ".env", text);
  const auto start = std::chrono::steady_clock::now();
  ASSERT_FALSE(loadConfig(dir.path(), report));
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  EXPECT_TRUE(report.envIgnored == want);
}

// Leading zeros do not count against the range, so "01000000" is taken. "0" gives 0, meaning no
// limit, whereas empty text gives the default of 120 seconds.
TEST(ExchangeLimit, TakesWholeSecondsAsMilliseconds) {
  const std::pair<std::string_view, long> taken[] = {
      {"", 120000},  // unset: the default, not "no limit"
      {"0", 0},         {"1", 1000},           {"100", 100000},      {"1000", 1000000},
      {"007", 7000},    {"1000000", 1000000000}, {"01000000", 1000000000},
  };
  for (const auto& [text, ms] : taken) {
    auto r = exchangeLimit(text);
    ASSERT_TRUE(r) << text << ": " << r.error().text;
    EXPECT_EQ(*r, ms) << text;
  }
  // Signs, fractions, spaces and units are refused, not trimmed or cut off; the last text exceeds
  // 64 bits and must fail instead of wrapping into the range.
  for (std::string_view bad : {"1000001", "-1", "+5", "1.5", " 5", "5 ", "5s", "abc", "99999999999999999999"}) {
    auto r = exchangeLimit(bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().text, "invalid DORBIN_TIMEOUT \"" + std::string(bad) +
                                  "\": want whole seconds from 0 to 1000000 (0: no limit)");
  }
}

// Unlike the timeout, zero is refused here, however it is written. Empty text gives 262144, which
// is 256 KiB.
TEST(ReadLimit, TakesWholeBytesFromOneTo16MiB) {
  const std::pair<std::string_view, size_t> taken[] = {
      {"", 262144}, {"1", 1}, {"01", 1}, {"262145", 262145}, {"16777216", 16777216}, {"0016777216", 16777216},
  };
  for (const auto& [text, bytes] : taken) {
    auto r = readLimit(text);
    ASSERT_TRUE(r) << text << ": " << r.error().text;
    EXPECT_EQ(*r, bytes) << text;
  }
  for (std::string_view bad : {"0", "00", "16777217", "-1", "+1", "1.5", " 1", "1 ", "256k", "99999999999999999999"}) {
    auto r = readLimit(bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().text, "invalid DORBIN_READ_LIMIT \"" + std::string(bad) + "\": want whole bytes from 1 to 16777216");
  }
}

TEST(SetIfEmpty, SkipsWhatTheSystemCannotHold) {
  // Sorted, so that the comparison depends on the content of the environment and not on its order.
  auto environment = [] {
    std::vector<std::string> all;
    for (char** e = environ; *e; ++e) all.emplace_back(*e);
    std::sort(all.begin(), all.end());
    return all;
  };
  const std::vector<std::string> before = environment();
  setIfEmpty("DT_EQ=X", "1");
  // The explicit lengths keep the NUL inside the texts. Passed on as a C string, this name would
  // end at the NUL and set DT_NUL instead.
  setIfEmpty(std::string("DT_NUL\0X", 8), "1");
  setIfEmpty("DT_VALNUL", std::string("a\0b", 3));
  setIfEmpty("", "1");
  EXPECT_EQ(environment(), before);
}

// Only the outer pair goes, and both ends must be the same quote. A lone quote is not its own
// partner, so at least two characters are needed.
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
