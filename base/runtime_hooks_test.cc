/*
 * Tests the base library's runtime hooks: the deadlock-detection setting, settings defaults, raw
 * and internal log prefixes, the fatal trace, the initialiser registry, and the sleep and yield
 * overrides. RegisterBaseLibrary runs its body once per process and the registry is a process
 * singleton. Checks that need a fresh registration, or that end the process, therefore run in a
 * child process or under EXPECT_DEATH. The in-process registry tests use their own types ("test",
 * "late") to stay apart from "module".
 */
#include "base/runtime_hooks.h"

#include <dlfcn.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/time.h>

#include <chrono>
#include <string>
#include <vector>

#include "absl/base/internal/raw_logging.h"
#include "absl/synchronization/mutex.h"
#include "absl/time/clock.h"
#include "base/logging.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "tests/support/child_process.h"

namespace base {
namespace {

using ::testing::ContainsRegex;
using ::testing::HasSubstr;
using ::testing::Not;

constexpr char kVariable[] = "VORLIX_SYNCH_DEADLOCK_DETECTION";

struct DeadlockCase {
  const char* value;  // null: unset
  int setting;
  absl::OnDeadlockCycle mode;
};

// Each row pairs a variable value with the setting and mode it should produce. Unset and
// non-numeric values give 2 (abort), 7 also aborts, and -3 falls to ignore as 0 does.
const DeadlockCase kDeadlockCases[] = {
    {nullptr, 2, absl::OnDeadlockCycle::kAbort}, {"abc", 2, absl::OnDeadlockCycle::kAbort},
    {"0", 0, absl::OnDeadlockCycle::kIgnore},    {"1", 1, absl::OnDeadlockCycle::kReport},
    {"7", 7, absl::OnDeadlockCycle::kAbort},     {"-3", -3, absl::OnDeadlockCycle::kIgnore},
};

void SetVariable(const char* value) {
  if (value == nullptr) {
    unsetenv(kVariable);
  } else {
    setenv(kVariable, value, 1);
  }
}

TEST(DeadlockDetectionTest, TheEnvironmentVariableSelectsTheMode) {
  for (const DeadlockCase& c : kDeadlockCases) {
    SCOPED_TRACE(c.value == nullptr ? "unset" : c.value);
    SetVariable(c.value);
    EXPECT_EQ(DeadlockDetectionFromEnvironment(), c.setting);
    EXPECT_EQ(DeadlockDetectionMode(DeadlockDetectionFromEnvironment()), c.mode);
  }
  // Leaves the variable unset so later tests in this process see the default.
  unsetenv(kVariable);
}

// Takes two mutexes in both orders: a potential deadlock for abseil's detector.
void InvertLockOrder() {
  absl::Mutex a;
  absl::Mutex b;
  {
    absl::MutexLock first(&a);
    absl::MutexLock second(&b);
  }
  {
    // The reversed order closes the cycle a, b, a in abseil's lock graph. One thread takes the
    // locks in turn, so nothing actually blocks.
    absl::MutexLock first(&b);
    absl::MutexLock second(&a);
  }
}

TEST(DeadlockDetectionTest, RegistrationConfiguresAbseilsDetector) {
  for (const DeadlockCase& c : kDeadlockCases) {
    SCOPED_TRACE(c.value == nullptr ? "unset" : c.value);
    // Runs in a child process because RegisterBaseLibrary applies the variable only on a process's
    // first call, and abort mode kills the process.
    vlx::test::ChildProcessResult result = vlx::test::runInChildProcess([&c] {
      SetVariable(c.value);
      RegisterBaseLibrary();
      InvertLockOrder();
    });
    ASSERT_TRUE(result.started) << result.error;
    switch (c.mode) {
      case absl::OnDeadlockCycle::kAbort:
        EXPECT_TRUE(result.signaled) << result.standardError;
        EXPECT_EQ(result.signal, SIGABRT);
        EXPECT_THAT(result.standardError, HasSubstr("Potential Mutex deadlock"));
        break;
      case absl::OnDeadlockCycle::kReport:
        EXPECT_TRUE(result.exited && result.exitCode == 0) << result.standardError;
        EXPECT_THAT(result.standardError, HasSubstr("Potential Mutex deadlock"));
        break;
      case absl::OnDeadlockCycle::kIgnore:
        EXPECT_TRUE(result.exited && result.exitCode == 0) << result.standardError;
        // Ignore mode must print nothing that mentions a deadlock.
        EXPECT_THAT(result.standardError, Not(HasSubstr("deadlock")));
        break;
    }
  }
}

TEST(SettingsTest, RegistrationRunsEachCallbackWithItsDefault) {
  setenv(kVariable, "1", 1);
  // The expected 1 holds only if this is the process's first RegisterBaseLibrary call, because
  // later calls skip the body and keep the earlier value.
  RegisterBaseLibrary();
  RegisterBaseLibrary();  // a second call changes nothing
  EXPECT_EQ(synch_deadlock_detection.Get(), 1);
  EXPECT_TRUE(symbolize_stacktrace.Get());
  EXPECT_EQ(max_stacktrace_frames.Get(), 128);
  EXPECT_EQ(update_after_finalization_log_severity.Get(), 2);
  unsetenv(kVariable);
}

TEST(RawLoggingTest, RawLinesGetTheBaseLibraryPrefix) {
  vlx::test::ChildProcessResult result = vlx::test::runInChildProcess([] {
    RegisterBaseLibrary();
    // ABSL_RAW_LOG goes through RawLogFilterAndPrefix. ABSL_INTERNAL_LOG goes through InternalLog
    // to LOG, whose lines end in a newline, as the last two patterns require.
    ABSL_RAW_LOG(WARNING, "raw %d", 42);
    ABSL_INTERNAL_LOG(ERROR, "internal message");
    ABSL_INTERNAL_LOG(INFO, "internal info");
  });
  ASSERT_TRUE(result.exited) << result.standardError;
  EXPECT_THAT(result.standardError,
              ContainsRegex("W[0-9]{4} [0-9]{2}:[0-9]{2}:[0-9]{2}\\.[0-9]{6} [0-9]+ "
                            "runtime_hooks_test\\.cc:[0-9]+\\] raw 42"));
  EXPECT_THAT(result.standardError,
              ContainsRegex("E[0-9]{4} [^\n]* runtime_hooks_test\\.cc:[0-9]+\\] internal message\n"));
  EXPECT_THAT(result.standardError,
              ContainsRegex("I[0-9]{4} [^\n]* runtime_hooks_test\\.cc:[0-9]+\\] internal info\n"));
}

TEST(RawLoggingTest, AFatalRawLineWritesATraceAndAborts) {
  vlx::test::ChildProcessResult result = vlx::test::runInChildProcess([] {
    RegisterBaseLibrary();
    ABSL_RAW_LOG(FATAL, "raw fatal");
  });
  ASSERT_TRUE(result.signaled) << result.standardError;
  // The abort hook's std::abort shows as SIGABRT, and its trace title follows the prefixed fatal
  // line.
  EXPECT_EQ(result.signal, SIGABRT);
  EXPECT_THAT(result.standardError, ContainsRegex("F[0-9]{4} [^\n]*\\] raw fatal"));
  EXPECT_THAT(result.standardError, HasSubstr("*** Check failure stack trace: ***\n    @ "));
}

TEST(RawLoggingTest, ThePrefixUsesTheFileBaseNameAfterEitherSeparator) {
  EXPECT_STREQ(logging_internal::Basename("a/b/c.cc"), "c.cc");
  EXPECT_STREQ(logging_internal::Basename("a\\b\\d.cc"), "d.cc");
  EXPECT_STREQ(logging_internal::Basename("plain.cc"), "plain.cc");
  char small[8];
  // The prefix is longer than 8 bytes: snprintf keeps 7 characters and the terminator, and the
  // return value is clamped to 7. Severity 2 gives the leading E.
  int written = logging_internal::FormatLogPrefix(2, "x.cc", 1, small, sizeof(small));
  EXPECT_EQ(written, 7);  // cut to the buffer, terminated
  EXPECT_EQ(std::string(small), "E" + std::string(small + 1));
}

void InitializerA() {}
void InitializerB() {}

TEST(InitializerRegistryTest, RegistrationRecordsTheModuleInitializers) {
  RegisterBaseLibrary();
  InitializerRegistry& registry = InitializerRegistry::Instance();
  EXPECT_TRUE(registry.IsRegistered("module", "command_line_flags_parsing"));
  EXPECT_TRUE(registry.IsRegistered("module", "command_line_flags_parsed"));
  // IsRegistered reports an absent name as false without creating it.
  EXPECT_FALSE(registry.IsRegistered("module", "other"));
}

TEST(InitializerRegistryDeathTest, DuplicateNamesAndRegistrarsStopTheProcess) {
  static const char registrar = 0;
  static const char other_registrar = 0;
  InitializerRegistry& registry = InitializerRegistry::Instance();
  // Registered in this process. Each EXPECT_DEATH runs its Register in a child that dies, so both
  // death cases see this one entry.
  registry.Register("test", "a", &InitializerA, &registrar);
  // A different registrar fails the registrar CHECK.
  EXPECT_DEATH(registry.Register("test", "a", &InitializerB, &other_registrar),
               "There is more than one initializer with name 'a'");
  // The same registrar passes the registrar CHECK and stops at the constructed one. The " : "
  // comes from the message's leading ": " placed after the stringified condition.
  EXPECT_DEATH(registry.Register("test", "a", &InitializerA, &registrar),
               "Check failed: !idata->constructed : Multiple occurrences of initializer 'a'");
}

TEST(InitializerRegistryTest, RegisteringAfterTheTypeRanLogsAnError) {
  static const char registrar = 0;
  static const char later_registrar = 0;
  InitializerRegistry& registry = InitializerRegistry::Instance();
  registry.Register("late", "first", &InitializerA, &registrar);
  // Marks "late" as executed; InitializerA does nothing.
  registry.RunInitializers("late");
  testing::internal::CaptureStderr();
  // stderr is captured only around this call, so the pattern sees just its error line.
  registry.Register("late", "second", &InitializerB, &later_registrar);
  EXPECT_THAT(testing::internal::GetCapturedStderr(),
              ContainsRegex("E[0-9]{4} .*\\] Registering initializer 'second' too late: some "
                            "initializers of type 'late' have executed"));
  EXPECT_TRUE(registry.IsRegistered("late", "second"));
}

TEST(InitializerRegistryDeathTest, TheModuleInitializersRefuseToRun) {
  // The child registers and runs "module". Map order puts "command_line_flags_parsed" first, so
  // its CHECK message is the one seen.
  EXPECT_DEATH(
      {
        RegisterBaseLibrary();
        InitializerRegistry::Instance().RunInitializers("module");
      },
               "Can't call REQUIRE_MODULE_INITIALIZED\\(command_line_flags_parsed\\): InitVorlix "
               "does it for you\\.");
}

// volatile sig_atomic_t is the type a signal handler may write.
volatile sig_atomic_t alarms = 0;
void CountAlarm(int) { alarms = alarms + 1; }

TEST(SleepHookTest, ASignalDoesNotCutTheSleepShort) {
  struct sigaction action = {};
  action.sa_handler = &CountAlarm;  // no SA_RESTART: nanosleep returns EINTR
  struct sigaction previous;
  ASSERT_EQ(sigaction(SIGALRM, &action, &previous), 0);
  itimerval timer = {};
  // A one-shot timer at 5 ms (it_interval stays zero), well inside the 40 ms sleep, so exactly one
  // alarm interrupts nanosleep. elapsed reaches 40 ms only if SleepFor resumes with the remaining
  // time.
  timer.it_value.tv_usec = 5000;
  ASSERT_EQ(setitimer(ITIMER_REAL, &timer, nullptr), 0);
  auto start = std::chrono::steady_clock::now();
  hooks::SleepFor(absl::Milliseconds(40));
  auto elapsed = std::chrono::steady_clock::now() - start;
  sigaction(SIGALRM, &previous, nullptr);
  EXPECT_EQ(alarms, 1);
  EXPECT_GE(elapsed, std::chrono::milliseconds(40));
  // A zero or negative duration returns at once.
  hooks::SleepFor(absl::ZeroDuration());
  hooks::SleepFor(-absl::Seconds(5));
}

TEST(SleepHookTest, AbseilsOverridePointsResolveToTheBaseLibrary) {
  // abseil calls these through the dynamic symbol table, so the program's definitions must be
  // the ones it finds.
  void* yield = dlsym(RTLD_DEFAULT, "AbslInternalMutexYield_debian3");
  void* sleep = dlsym(RTLD_DEFAULT, "AbslInternalSleepFor_debian3");
  ASSERT_NE(yield, nullptr);
  ASSERT_NE(sleep, nullptr);
  Dl_info info;
  ASSERT_NE(dladdr(yield, &info), 0);
  // dladdr names the object that holds each address. The match requires the test binary itself,
  // whose file name contains base_tests.
  EXPECT_THAT(std::string(info.dli_fname), HasSubstr("base_tests"));
  ASSERT_NE(dladdr(sleep, &info), 0);
  EXPECT_THAT(std::string(info.dli_fname), HasSubstr("base_tests"));
}

}  // namespace
}  // namespace base
