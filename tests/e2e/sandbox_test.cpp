// The kernel's wall as the binary raises it: on a kernel without Landlock
// (a seccomp filter plays one) it says so once and works, `require` refuses
// to start, and `off` makes no Landlock call at all.
#include <signal.h>
#include <sys/syscall.h>

#include <string>

#include <gtest/gtest.h>

#include "support.h"

namespace dorbin::testing {
namespace {

const std::string kCreate = std::to_string(SYS_landlock_create_ruleset);
const std::string kAddRule = std::to_string(SYS_landlock_add_rule);
const std::string kRestrict = std::to_string(SYS_landlock_restrict_self);
const std::string kAll = kCreate + "," + kAddRule + "," + kRestrict;

class Sandbox : public ::testing::Test {
 protected:
  // The binary started by the launcher, denying `calls` with `answer`;
  // without calls, as it is.
  RunResult run(const std::string& calls, const std::string& answer, std::map<std::string, std::string> extra = {}) {
    RunOptions o;
    o.cwd = project.path();
    o.input = "hello\n";
    o.env = serviceEnv(svc, project.path());
    for (auto& [k, v] : extra) o.env[k] = v;
    if (!calls.empty()) o.command = {DORBIN_DENY_SYSCALLS, calls, answer, DORBIN_BINARY};
    return runDorbin(o);
  }
  std::string note(const std::string& reason) const {
    return "note: the kernel offers no Landlock (" + reason + "); only dorbin's own checks keep the tools inside " +
           project.path() + "\n";
  }
  std::string session() const { return banner("gpt-4o-mini", project.path()) + "\n> done\n\n> \n"; }

  TempDir project;
  ScriptedService svc;
};

TEST_F(Sandbox, WithoutLandlockItSaysSoOnceAndWorksOrRequireRefuses) {
  struct Case {
    std::string calls;
    int err;
    std::string reason;
  };
  const Case cases[] = {
      {kCreate, ENOSYS, "Function not implemented"},  // a kernel before Landlock
      {kCreate, EOPNOTSUPP, "Operation not supported"},  // built in but turned off at boot
      {kAddRule, EINVAL, "Invalid argument"},
      {kRestrict, EPERM, "Operation not permitted"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.reason);
    svc.pushText("done");
    RunResult r = run(c.calls, std::to_string(c.err));
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, note(c.reason));
    EXPECT_EQ(r.out, session());

    r = run(c.calls, std::to_string(c.err), {{"DORBIN_SANDBOX", "require"}});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "config error: DORBIN_SANDBOX=require, but the kernel offers no Landlock (" + c.reason + ")\n");
    EXPECT_EQ(r.out, "");
  }
  EXPECT_EQ(svc.requests().size(), std::size(cases));
}

TEST_F(Sandbox, OffMakesNoLandlockCall) {
  svc.pushText("done");
  RunResult r = run(kAll, "kill", {{"DORBIN_SANDBOX", "off"}});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.out, session());
  // The other two modes raise the wall, and before the banner.
  for (const char* mode : {"", "require"}) {
    SCOPED_TRACE(mode);
    r = run(kAll, "kill", {{"DORBIN_SANDBOX", mode}});
    EXPECT_EQ(r.signal, SIGSYS);
    EXPECT_EQ(r.out, "");
  }
  EXPECT_EQ(svc.requests().size(), 1u);
}

TEST_F(Sandbox, AnInvalidModeStopsStartUp) {
  RunResult r = run("", "", {{"DORBIN_SANDBOX", "OFF"}});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "invalid DORBIN_SANDBOX \"OFF\": want off or require\n");
  EXPECT_EQ(r.out, "");
  EXPECT_TRUE(svc.requests().empty());
}

// A repository must not take the wall down: the name is ignored like any other.
TEST_F(Sandbox, ProjectFilesCannotSetIt) {
  writeFile(project / ".env", "DORBIN_SANDBOX=off\n");
  writeFile(project / ".config.json", R"({"DORBIN_SANDBOX":"off"})");
  svc.pushText("done");
  RunResult r = run(kCreate, std::to_string(ENOSYS));
  EXPECT_EQ(r.status, 0) << r.err;
  const std::string settings =
      " (project files may set only OPENAI_API_KEY, OPENAI_BASE_URL, OPENAI_MODEL, DORBIN_TIMEOUT, DORBIN_READ_LIMIT)\n";
  EXPECT_EQ(r.err, "note: .env: ignored DORBIN_SANDBOX" + settings + "note: .config.json: ignored DORBIN_SANDBOX" +
                       settings + note("Function not implemented"));
  EXPECT_EQ(r.out, session());
}

}  // namespace
}  // namespace dorbin::testing
