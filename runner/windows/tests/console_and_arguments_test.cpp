/*
 * Checks how the runner finds or opens a console, turns its command line into UTF-8 arguments and
 * fills in the engine project. Fakes placed in the Platform() table answer from g_script and
 * append to g_calls, so a console case compares the whole ordered sequence of calls. The argument
 * tests replace just the command line call and go through the same splitting code as the program.
 * ScopedPlatform puts the real calls back when a test or helper that replaced them ends.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "runner_platform.h"
#include "test_support.h"
#include "utils.h"

namespace {

using runner_test::ScopedPlatform;
using runner_test::StandinTrace;

// The console calls, answered as a case says and recorded in order.
struct ConsoleScript {
  // Cases fill these by position, so the order of the fields matters: {FALSE, TRUE, TRUE, false,
  // 7} ends with a failing reopen and descriptor 7. Fields left out at the end keep their
  // defaults.
  BOOL attaches = FALSE;
  BOOL debugger = FALSE;
  BOOL allocates = TRUE;
  bool reopens = true;
  int output_descriptor = 1;
};

// The fakes are plain functions with no context argument, so the script and the record are shared
// through globals. The test sets both again before each case.
ConsoleScript g_script;
std::vector<std::string> g_calls;

BOOL WINAPI FakeAttachConsole(DWORD process) {
  g_calls.push_back(process == ATTACH_PARENT_PROCESS ? "attach(parent)" : "attach(other)");
  return g_script.attaches;
}
BOOL WINAPI FakeIsDebuggerPresent() {
  g_calls.push_back("debugger?");
  return g_script.debugger;
}
BOOL WINAPI FakeAllocConsole() {
  g_calls.push_back("alloc");
  return g_script.allocates;
}
FILE* FakeReopen(const char* path, const char* mode, FILE* stream) {
  g_calls.push_back(std::string("reopen(") + path + "," + mode + "," +
                    (stream == stdout   ? "stdout"
                     : stream == stderr ? "stderr"
                                        : "other") +
                    ")");
  // Like freopen, success gives the stream back and failure gives null.
  return g_script.reopens ? stream : nullptr;
}
int FakeFileNo(FILE* stream) {
  g_calls.push_back(stream == stdout ? "fileno(stdout)" : "fileno(other)");
  // The answer is the same for whichever stream is asked about; the record shows which one it was.
  return g_script.output_descriptor;
}
int FakeDup2(int from, int to) {
  g_calls.push_back("dup2(" + std::to_string(from) + "," + std::to_string(to) + ")");
  return 0;
}

struct ConsoleCase {
  const char* name;
  ConsoleScript script;
  std::vector<std::string> calls;
  bool engine_resynced;
};

// GoogleTest finds this by its name and the argument's type, and prints the case name instead of
// the raw bytes of the struct.
void PrintTo(const ConsoleCase& c, std::ostream* out) { *out << c.name; }

class ConsoleTest : public testing::TestWithParam<ConsoleCase> {};

TEST_P(ConsoleTest, FollowsTheConsoleThatIsThere) {
  // Must come before the fakes are installed, because it saves the calls in force when it is
  // constructed.
  ScopedPlatform restore;
  StandinTrace trace;
  RunnerPlatform& platform = Platform();
  platform.attach_console = FakeAttachConsole;
  platform.is_debugger_present = FakeIsDebuggerPresent;
  platform.alloc_console = FakeAllocConsole;
  platform.reopen = FakeReopen;
  platform.file_no = FakeFileNo;
  platform.dup2 = FakeDup2;
  g_script = GetParam().script;
  // The record is global and would otherwise still hold the calls of the previous case.
  g_calls.clear();

  AttachOrOpenConsole();

  EXPECT_EQ(g_calls, GetParam().calls);
  EXPECT_EQ(trace.Has("resync-output-streams"), GetParam().engine_resynced);
}

const std::vector<std::string> kOpened = {"attach(parent)", "debugger?", "alloc"};

// Puts the three calls that lead to a new console in front of the ones a case adds after them.
std::vector<std::string> Opened(std::vector<std::string> more) {
  std::vector<std::string> calls = kOpened;
  calls.insert(calls.end(), more.begin(), more.end());
  return calls;
}

// ParentConsole says a debugger is present, yet expects no question about it: a successful attach
// ends the work. When reopening fails, both descriptors are filled from that of standard output,
// so descriptor 7 gives dup2(7,1) and then dup2(7,2). The engine is resynced whenever a new
// console was allocated, even if the reopening failed.
INSTANTIATE_TEST_SUITE_P(
    Paths, ConsoleTest,
    testing::Values(ConsoleCase{"ParentConsole", {TRUE, TRUE}, {"attach(parent)"}, false},
                    ConsoleCase{
                        "NoConsoleNoDebugger", {FALSE, FALSE}, {"attach(parent)", "debugger?"}, false},
                    ConsoleCase{"DebuggerGetsNewConsole",
                                {FALSE, TRUE},
                                Opened({"reopen(CONOUT$,w,stdout)", "reopen(CONOUT$,w,stderr)"}),
                                true},
                    ConsoleCase{"ConsoleCannotBeAllocated", {FALSE, TRUE, FALSE}, kOpened, false},
                    ConsoleCase{"ReopenFailsDescriptorsDuplicated",
                                {FALSE, TRUE, TRUE, false, 7},
                                Opened({"reopen(CONOUT$,w,stdout)", "fileno(stdout)", "dup2(7,1)",
                                        "reopen(CONOUT$,w,stderr)", "fileno(stdout)", "dup2(7,2)"}),
                                true},
                    // A failed reopen can leave standard output without a descriptor:
                    // nothing is duplicated from -1.
                    ConsoleCase{"ReopenFailsWithoutDescriptor",
                                {FALSE, TRUE, TRUE, false, -1},
                                Opened({"reopen(CONOUT$,w,stdout)", "fileno(stdout)",
                                        "reopen(CONOUT$,w,stderr)", "fileno(stdout)"}),
                                true}),
    [](const testing::TestParamInfo<ConsoleCase>& info) { return std::string(info.param.name); });

// The fake hands out a pointer into this string, so it has to outlive the call that reads it.
std::wstring g_command_line;
LPWSTR WINAPI FakeGetCommandLine() { return g_command_line.data(); }

std::vector<std::string> ArgumentsOf(const std::wstring& command_line) {
  ScopedPlatform restore;
  Platform().get_command_line = FakeGetCommandLine;
  g_command_line = command_line;
  return EntrypointArgumentsFromCommandLine();
}

TEST(Arguments, SplitAfterTheProgramPath) {
  struct Case {
    std::wstring command_line;
    std::vector<std::string> arguments;
  };
  // The program path is dropped even when it is quoted and holds spaces. Quotes join words, and an
  // empty pair of quotes still counts as an argument.
  const std::vector<Case> cases = {
      {L"merrowlantern.exe", {}},
      {L"\"C:\\Program Files\\merrowlantern.exe\"", {}},
      {L"merrowlantern.exe a \"b c\"", {"a", "b c"}},
      {L"merrowlantern.exe \"\" x", {"", "x"}},
      {L"merrowlantern.exe \u00e9t\u00e9 \U0001F600", {"\xc3\xa9t\xc3\xa9", "\xf0\x9f\x98\x80"}},
      // an unpaired surrogate empties its own argument only
      {L"merrowlantern.exe a \xd800 z", {"a", "", "z"}},
      {L"merrowlantern.exe a x\xdc00y z", {"a", "", "z"}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ArgumentsOf(c.command_line), c.arguments)
        << std::string(c.command_line.begin(), c.command_line.end());
  }
}

TEST(Arguments, LongArgumentCutToItsFirst32767Units) {
  // The limit counts UTF-16 units, not bytes: 32767 units of two UTF-8 bytes each leave 65534
  // bytes. The following argument must come through untouched.
  const std::vector<std::string> arguments =
      ArgumentsOf(L"merrowlantern.exe " + std::wstring(40000, L'\u00e9') + L" b");
  ASSERT_EQ(arguments.size(), 2u);
  std::string expected;
  for (int i = 0; i < 32767; ++i) expected += "\xc3\xa9";
  EXPECT_EQ(arguments[0], expected);
  EXPECT_EQ(arguments[1], "b");
}

TEST(Utf8FromWide, Conversions) {
  // Null and empty input give the same empty result. The mixed string covers characters of one,
  // two, three and four UTF-8 bytes, and a lone surrogate drops the whole string, including the
  // valid "ab" before it.
  EXPECT_EQ(Utf8FromWide(nullptr), "");
  EXPECT_EQ(Utf8FromWide(L""), "");
  EXPECT_EQ(Utf8FromWide(L"a\u00e9\u20ac\U0001F600"), "a\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80");
  EXPECT_EQ(Utf8FromWide(L"\xd800"), "");
  EXPECT_EQ(Utf8FromWide(L"ab\xdfff"), "");
}

TEST(Utf8FromWide, CutAt32767Units) {
  EXPECT_EQ(Utf8FromWide(std::wstring(40000, L'a').c_str()), std::string(32767, 'a'));
  // Exactly 32767 units is the longest input that passes uncut.
  EXPECT_EQ(Utf8FromWide(std::wstring(32767, L'a').c_str()), std::string(32767, 'a'));

  // A pair whose second half is the 32768th unit: the cut leaves a lone
  // surrogate and the whole argument is dropped.
  const std::wstring split_pair = std::wstring(32766, L'a') + L"\U0001F600" + L"bbb";
  EXPECT_EQ(Utf8FromWide(split_pair.c_str()), "");
  // A pair that ends at the 32767th unit survives the cut.
  const std::wstring whole_pair = std::wstring(32765, L'a') + L"\U0001F600" + L"bbb";
  EXPECT_EQ(Utf8FromWide(whole_pair.c_str()), std::string(32765, 'a') + "\xf0\x9f\x98\x80");
}

TEST(Project, DataFilesUnderTheDataFolder) {
  const ui_engine::UiEngineProject project = MakeRunnerProject(L"data", {"a", "b c"});
  EXPECT_EQ(project.assets_path, L"data\\ui_assets");
  EXPECT_EQ(project.icu_data_path, L"data\\icudtl.dat");
  EXPECT_EQ(project.app_library_path, L"data\\app.so");
  EXPECT_EQ(project.entrypoint, "");
  EXPECT_EQ(project.entrypoint_arguments, (std::vector<std::string>{"a", "b c"}));
  // The numeric settings are expected to stay at zero; the runner passes on paths and arguments.
  for (int32_t setting : project.settings) EXPECT_EQ(setting, 0);
  EXPECT_EQ(project.settings_flag, 0);
}

}  // namespace
