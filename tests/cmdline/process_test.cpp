// Whole start-up runs: the probes read their own command line as separate
// processes, directly or with the text handed over through a global atom.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "platform/platform.h"
#include "process_runner.h"
#include "scratch_dir.h"
#include "typed_values.h"

namespace {

namespace fs = std::filesystem;
using Report = std::map<std::string, std::string>;
using Environment = std::vector<std::pair<std::string, std::string>>;

// The build supplies the paths as macros, so this file compiles only where both are defined. This
// probe reports the recorded option calls, the argument text and the directories; the one below
// reports the tool option fields and what was ignored.
const fs::path kCmdLineProbe = CMDLINE_PROBE_PATH;
const fs::path kToolOptionsProbe = TOOL_OPTIONS_PROBE_PATH;

// Appends a separator without looking at the end of the path. A root, which already ends in one,
// would get two, so the root test compares with root.string() instead.
std::string WithSeparator(const fs::path& path) {
  return path.string() + platform::DirectorySeparator();
}

// Splits each line at its first '=', so a value may hold further ones: "args= /N:a=b" gives the
// key "args" and the value " /N:a=b". Lines without '=' are dropped, and a repeated key keeps its
// last value.
Report ParseReport(const std::string& out) {
  Report report;
  std::istringstream lines(out);
  std::string line;
  while (std::getline(lines, line)) {
    // Text output on Windows ends lines in "\r\n" and getline removes just the '\n'. A '\r' left
    // at the end would make every comparison of a value fail.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    const size_t equals = line.find('=');
    if (equals != std::string::npos) report[line.substr(0, equals)] = line.substr(equals + 1);
  }
  return report;
}

// Tests look keys up with at(), which throws for a missing key. A probe that ends before printing
// a line therefore fails the test instead of passing for an empty value.
class ProbeRun : public ScratchDirTest {
 protected:
  // Needs scratch_, so it can be called only after SetUp has made the directory. A bad exit code
  // is recorded together with the probe's error text, and whatever was printed is still parsed.
  Report Run(const fs::path& program, std::vector<std::string> arguments,
             Environment environment = {}, const fs::path& workingDirectory = {}) {
    testing_support::ProcessOptions options;
    options.arguments = std::move(arguments);
    options.environment = std::move(environment);
    options.workingDirectory = workingDirectory;
    const testing_support::ProcessResult result =
        testing_support::RunProcess(program, options, scratch_);
    // EXPECT rather than ASSERT: the ASSERT macros return without a value and so do not compile in
    // a function that returns a Report.
    EXPECT_EQ(result.exitCode, 0) << result.err;
    return ParseReport(result.out);
  }

  // Runs the probe with the words handed over as one text in a global atom.
  Report RunHandedOver([[maybe_unused]] std::vector<std::string> words) {
#ifdef XCL_LAUNCH_PATH
    // The launcher takes the program to start as its first argument, and the words follow. They
    // carry a program name of their own: {"prog", "/N:x"} becomes the probe's path, "prog",
    // "/N:x".
    words.insert(words.begin(), kCmdLineProbe.string());
    return Run(XCL_LAUNCH_PATH, std::move(words));
#else
    // The failure is recorded here because the empty report alone would show up in the caller just
    // as an exception from at().
    ADD_FAILURE() << "the atom launcher xcl_launch is not part of this build";
    return {};
#endif
  }
};

// The program name ends at the first blank outside quotes. In the last row it is therefore
// "C:\Program"; "Files\t.exe" becomes a plain token, recorded with an empty name, and the argument
// text starts at the blank before it.
TEST_F(ProbeRun, HandedOverTextReplacesTheCommandLine) {
  const struct {
    std::vector<std::string> words;
    const char* calls;
    const char* args;
  } cases[] = {
      {{"prog", "/N:x", "/BASE:y"}, "[N:x][BASE:y]", " /N:x /BASE:y"},
      // Without a blank the whole text is the program name.
      {{"prog"}, "", ""},
      {{"\"C:\\Program Files\\t.exe\"", "/N:x"}, "[N:x]", " /N:x"},
      {{"C:\\Program", "Files\\t.exe", "/N:x"}, "[:Files\\t.exe][N:x]", " Files\\t.exe /N:x"},
  };
  for (const auto& c : cases) {
    const Report report = RunHandedOver(c.words);
    EXPECT_EQ(report.at("calls"), c.calls) << c.words[0];
    EXPECT_EQ(report.at("args"), c.args) << c.words[0];
  }
}

// Each argument a caller passes arrives whole, whatever characters it holds.
TEST_F(ProbeRun, ArgumentsArriveExactlyAsPassed) {
  // A word without an option character is recorded with an empty name and itself as the value, so
  // "x" gives "[:x]". An empty argument gives "[:]", an empty value, while "/BATCH" has no ':' and
  // thus a null value. Quotes that belong to an argument must come through as ordinary characters.
  const struct {
    std::vector<std::string> arguments;
    const char* calls;
  } cases[] = {
      {{"/N:TCP::sys1", "/BASE:B\"1", "/BATCH"}, "[N:TCP::sys1][BASE:B\"1][BATCH]"},
      {{"/BASE:\"", "/BATCH"}, "[BASE:\"][BATCH]"},
      {{"\"", "x"}, "[:\"][:x]"},
      {{"a\"\"b", "\"c d\""}, "[:a\"\"b][:\"c d\"]"},
      {{"", "x"}, "[:][:x]"},
      {{"/N:a b", "-BASE:\tc"}, "[N:a b][BASE:\tc]"},
  };
  for (const auto& c : cases) {
    const Report report = Run(kCmdLineProbe, c.arguments);
    EXPECT_EQ(report.at("calls"), c.calls) << testing::PrintToString(c.arguments);
  }
}

// When the atom cannot be resolved, "/XCL:65535" is treated as any other option: it is reported in
// its place between its neighbours, and the argument text keeps it.
TEST_F(ProbeRun, AnUnknownAtomLeavesTheCommandLineAsItIs) {
  const Report report = Run(kCmdLineProbe, {"/A", "/XCL:65535", "b"});
  EXPECT_EQ(report.at("calls"), "[A][XCL:65535][:b]");
  EXPECT_EQ(report.at("args"), " /A /XCL:65535 b");
}

TEST_F(ProbeRun, AProgramPathWithABlankIsSkippedWhole) {
  const fs::path directory = scratch_ / "dir with blank";
  fs::create_directories(directory);
  // The probe has to be started from a path with a blank, so it is copied there. If skipping the
  // program name stopped at the first blank, "with" and the rest of the path would appear among
  // the calls.
  const fs::path program = directory / kCmdLineProbe.filename();
  fs::copy_file(kCmdLineProbe, program);

  const Report report = Run(program, {"/N:x", "/BASE:y"});
  EXPECT_EQ(report.at("calls"), "[N:x][BASE:y]");
  EXPECT_EQ(report.at("args"), " /N:x /BASE:y");
  EXPECT_EQ(report.at("program"), WithSeparator(directory));
}

TEST_F(ProbeRun, WithoutTheVariableDataDirIsTheProgramDir) {
  // The run below passes no environment entries of its own, so a value already set around the
  // tests could decide the data directory and break the expectations.
  if (std::getenv("TALVEN_DATA_DIR") != nullptr) GTEST_SKIP() << "TALVEN_DATA_DIR is set";
  const Report report = Run(kCmdLineProbe, {"/N:x"}, {}, scratch_);
  // The comparison is on text, so the build's path is first made absolute and freed of links.
  const std::string programDir = WithSeparator(fs::canonical(kCmdLineProbe).parent_path());
  EXPECT_EQ(report.at("work"), WithSeparator(scratch_));
  EXPECT_EQ(report.at("program"), programDir);
  EXPECT_EQ(report.at("data"), programDir);
  EXPECT_EQ(report.at("usable"), "1");
  EXPECT_EQ(report.at("calls"), "[N:x]");
}

// A missing directory is still reported as the data directory, with its separator; only "usable"
// tells that it could not be entered. A value that already ends in a separator gets no second one.
TEST_F(ProbeRun, TheVariableNamesTheDataDirAndIsProbed) {
  const fs::path existing = scratch_ / "data";
  fs::create_directories(existing);
  const fs::path work = scratch_ / "work";
  fs::create_directories(work);
  struct Case {
    std::string value;
    std::vector<std::string> arguments;
    std::string data;
    const char* usable;
  };
  const std::string unc = "\\\\server\\share";
  std::vector<Case> cases = {
      {existing.string(), {}, WithSeparator(existing), "1"},
      {WithSeparator(existing), {}, WithSeparator(existing), "1"},
      {(scratch_ / "missing").string(), {}, WithSeparator(scratch_ / "missing"), "0"},
      {unc, {}, unc + platform::DirectorySeparator(), "0"},
      // "NDP" replaces the directory as written and leaves the probe's result.
      {(scratch_ / "missing").string(), {"/NDP:elsewhere"}, "elsewhere", "0"},
  };
  if (platform::DirectorySeparator() == '\\') {
    // With drives: the drive letter in either case selects the drive; a
    // value without one selects none, even where the directory exists.
    std::string lowerDrive = existing.string();
    // Setting bit 0x20 turns an ASCII capital into its small letter and leaves a small one alone:
    // 'C' (0x43) becomes 'c' (0x63).
    lowerDrive[0] = static_cast<char>(lowerDrive[0] | 0x20);
    // Drops the drive letter and the colon: "C:\tmp\data" becomes "\tmp\data".
    const std::string noDrive = existing.string().substr(2);
    cases.push_back({lowerDrive, {}, WithSeparator(lowerDrive), "1"});
    cases.push_back({noDrive, {}, WithSeparator(noDrive), "0"});
  }
  for (const auto& c : cases) {
    // The program starts in "work", not in the data directory, so that the check of "cwd" can tell
    // a return from never having come back.
    const Report report = Run(kCmdLineProbe, c.arguments, {{"TALVEN_DATA_DIR", c.value}}, work);
    EXPECT_EQ(report.at("data"), c.data) << c.value;
    EXPECT_EQ(report.at("usable"), c.usable) << c.value;
    // The probe ends where the program started.
    EXPECT_EQ(report.at("cwd"), work.string()) << c.value;
  }
}

TEST_F(ProbeRun, AtTheRootTheWorkingDirGetsNoSecondSeparator) {
  // The root's text, "/" or "C:\", already ends in a separator, which is why it is compared
  // unchanged.
  const fs::path root = scratch_.root_path();
  EXPECT_EQ(Run(kCmdLineProbe, {}, {}, root).at("work"), root.string());

  // The probe of the data directory returns to the root itself: on Windows
  // "C:" without its separator would name the drive's current directory,
  // which the probe has just made the data directory.
  const fs::path data = scratch_ / "data";
  fs::create_directories(data);
  const Report report = Run(kCmdLineProbe, {}, {{"TALVEN_DATA_DIR", data.string()}}, root);
  // A usable result is needed for the next check to mean anything: only after the data directory
  // was entered does ending at the root show a return.
  EXPECT_EQ(report.at("usable"), "1");
  EXPECT_EQ(report.at("cwd"), root.string());
}

TEST_F(ProbeRun, ToolOptions) {
  const char* null = "(null)";
  // "(null)" keeps an option that was not set apart from an empty one: "/BASE" leaves base null,
  // "/BASE:" makes it "". Case matters for help but not for the others, so "/h" is no help while
  // "/batch" counts. "/HOST" counts as help, "/H:1" does not. Of repeated options the last wins.
  const struct {
    std::vector<std::string> arguments;
    const char* net;
    const char* base;
    const char* help;
    const char* batch;
  } cases[] = {
      {{"/N:TCP::sys1", "/BASE:B1"}, "TCP::sys1", "B1", "0", "0"},
      {{"/HELP"}, null, null, "1", "0"},
      {{"/H"}, null, null, "1", "0"},
      {{"/?"}, null, null, "1", "0"},
      {{"/HOST"}, null, null, "1", "0"},
      {{"/h"}, null, null, "0", "0"},
      {{"/H:1"}, null, null, "0", "0"},
      {{"/batch"}, null, null, "0", "1"},
      {{"/BATCH:1"}, null, null, "0", "0"},
      {{"/BASE"}, null, null, "0", "0"},
      {{"/BASE:"}, null, "", "0", "0"},
      {{"/base:B1"}, null, "B1", "0", "0"},
      {{"/BASE:B1", "/BASE:B2", "/base:B3"}, null, "B3", "0", "0"},
      {{"-BASE:B1"}, null, "B1", "0", "0"},
      {{"/BASE:ab-cd"}, null, "ab-cd", "0", "0"},
      {{"B1"}, null, null, "0", "0"},
      {{"/N:a", "/BASE:b", "/BATCH", "/?"}, "a", "b", "1", "1"},
  };
  for (const auto& c : cases) {
    const Report report = Run(kToolOptionsProbe, c.arguments);
    const std::string label = c.arguments[0];
    EXPECT_EQ(report.at("net"), c.net) << label;
    EXPECT_EQ(report.at("base"), c.base) << label;
    EXPECT_EQ(report.at("help"), c.help) << label;
    EXPECT_EQ(report.at("batch"), c.batch) << label;
    // No row gives anything that sets this field, so it has to stay null throughout.
    EXPECT_EQ(report.at("system"), null) << label;
  }
}

TEST_F(ProbeRun, ToolOptionsTellWhatTheyIgnored) {
  // Ignored tokens are listed raw, with their option character and in their own case. The standard
  // options in the first row do not count as ignored. In the last row one argument splits into
  // three options: "/BATCH" is accepted, "/X" and "-Y:z" are left over. Inside a value a '-' does
  // not split, as "/BASE:ab-cd" shows in the test above.
  const struct {
    std::vector<std::string> arguments;
    const char* ignored;
  } cases[] = {
      {{"/N:a", "/BASE:b", "/BATCH", "/?", "/HELP", "/NDP:d", "/init", "-manager:x"}, ""},
      {{"/BATHC", "/X", "stray", "/BATCH:1", "/h", "/N", "/BASE", "/:v", "-"},
       "[/BATHC][/X][stray][/BATCH:1][/h][/N][/BASE][/:v][-]"},
      {{"/BATCH/X-Y:z"}, "[/X][-Y:z]"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Run(kToolOptionsProbe, c.arguments).at("ignored"), c.ignored) << c.arguments[0];
  }
}

// Every value of the table arrives whole, in either option form, as typed in
// a shell (one word each) or in cmd.exe (the text as written).
TEST_F(ProbeRun, TypedValuesArriveAsTyped) {
  for (const typed_values::TypedValue& value : typed_values::kTypedValues) {
    for (const char* prefix : {"/", "-"}) {
      const std::string p = prefix;
      const Report report =
          Run(kToolOptionsProbe, {p + "N:" + value.address, p + "BASE:" + value.base, p + "BATCH"});
      EXPECT_EQ(report.at("net"), value.address) << p << value.address;
      EXPECT_EQ(report.at("base"), value.base) << p << value.base;
      EXPECT_EQ(report.at("batch"), "1") << p << value.base;
      // An empty list proves that no piece of a value was split off and taken for a token of its
      // own.
      EXPECT_EQ(report.at("ignored"), "") << p << value.base;
    }
  }
}

}  // namespace
