// What reaches the TOML parser: only regular files of bounded size, read
// without blocking, and only texts whose keys and nesting stay in bounds;
// valid files with dots and brackets in strings, values and comments pass.
#include "configfile/toml_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace {

namespace fs = std::filesystem;

std::string Repeated(const std::string& piece, size_t count) {
  std::string text;
  for (size_t i = 0; i < count; ++i) text += piece;
  return text;
}

// "a.a.….a" of `parts` parts.
std::string DottedKey(size_t parts) { return "a" + Repeated(".a", parts - 1); }

struct TextCase {
  const char* name;
  std::string text;
  std::string problem;  // "LINE: KEY: text"; empty: parses
};

class ShapeTest : public ::testing::TestWithParam<TextCase> {};

TEST_P(ShapeTest, ParsesOrNamesTheFirstProblem) {
  const TextCase& c = GetParam();
  const configfile::Parsed parsed = configfile::ParseText(c.text, "t.toml");
  ASSERT_NE(parsed.root.has_value(), parsed.problem.has_value());
  if (c.problem.empty()) {
    EXPECT_TRUE(parsed.root) << configfile::Format("t.toml", *parsed.problem);
  } else {
    ASSERT_TRUE(parsed.problem);
    EXPECT_EQ(configfile::Format("t.toml", *parsed.problem), "t.toml:" + c.problem);
  }
}

const std::string kTooManyParts = "syntax: a key of more than 32 dotted parts";
const std::string kTooDeep = "syntax: arrays and inline tables nested more than 16 deep";

INSTANTIATE_TEST_SUITE_P(
    Texts, ShapeTest,
    ::testing::Values(
        // Valid files: dots and brackets outside keys do not count.
        TextCase{"DotsInValuesStringsAndComments",
                 "servers = [\"nats://10.0.0.1:4222\", 'tls://a.b.c.d.e.f.g.h.i.j.k.l.m.n.o.p.q.r"
                 ".s.t.u.v.w.x.y.z.a.b.c.d.e.f.g.h:1']\nratio = 1.5\n# a.b.c.d.e.f.g.h.i.j.k.l.m."
                 "n.o.p.q.r.s.t.u.v.w.x.y.z.a.b.c.d.e.f.g.h.i\n",
                 ""},
        TextCase{
            "KeysAtTheBound",
            DottedKey(32) + " = 1\n[" + DottedKey(31) + ".b]\nx = { " + DottedKey(32) + " = 1 }\n",
            ""},
        TextCase{"MultiLineStringsWithQuoteRuns",
                 "a = \"\"\"x\n[[[[[[[[[[[[[[[[[[\n" + DottedKey(40) + "\"\"\"\"\nb = '''y''''\n",
                 ""},
        TextCase{"NestingAtTheBound", "a = " + Repeated("[", 16) + Repeated("]", 16) + "\n", ""},
        // Hostile files, each refused before the parser sees it.
        TextCase{"FiftyThousandPartKey", DottedKey(50000) + " = 1\n", "1: " + kTooManyParts},
        TextCase{"DeepTableHeader", "x = 1\n[" + DottedKey(33) + "]\n", "2: " + kTooManyParts},
        TextCase{"DeepKeyInAnInlineTable", "x = { a = 1, " + DottedKey(33) + " = 2 }\n",
                 "1: " + kTooManyParts},
        TextCase{"DeepKeyAfterAQuoteRun",
                 "x = { a = \"\"\"q\"\"\"\", " + DottedKey(33) + " = 2 }\n", "1: " + kTooManyParts},
        TextCase{"DeepArrays", "a = " + Repeated("[", 17) + Repeated("]", 17) + "\n",
                 "1: " + kTooDeep},
        TextCase{"DeepInlineTables", "a = " + Repeated("{b=", 17) + "1" + Repeated("}", 17) + "\n",
                 "1: " + kTooDeep},
        TextCase{"NonAscii", "a = 1\nb\xC3\xA9 = 2\n",
                 "2: file: a byte outside ASCII: write other characters as \\uXXXX escapes in "
                 "strings"}),
    [](const ::testing::TestParamInfo<TextCase>& caseInfo) { return caseInfo.param.name; });

class FileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "configfile-XXXXXX").string();
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    directory_ = pattern;
  }
  void TearDown() override { fs::remove_all(directory_); }

  std::string Problem(const fs::path& path) {
    const configfile::Parsed parsed = configfile::ParseFile(path);
    return parsed.problem ? configfile::Format(path, *parsed.problem) : "";
  }

  fs::path directory_;
};

TEST_F(FileTest, OnlyARegularFileWithinTheBoundIsRead) {
  const fs::path good = directory_ / "good.toml";
  std::ofstream(good) << "a = 1\n";
  EXPECT_EQ(Problem(good), "");

  const fs::path fifo = directory_ / "fifo.toml";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  const fs::path large = directory_ / "large.toml";
  std::ofstream(large) << "a = 1\n";
  fs::resize_file(large, configfile::kMaxFileBytes + 1);
  const fs::path atTheBound = directory_ / "bound.toml";
  std::ofstream(atTheBound) << "a = 1\n";
  fs::resize_file(atTheBound, configfile::kMaxFileBytes);

  const struct {
    fs::path path;
    std::string problem;
  } cases[] = {
      {fifo, ":0: file: is not a regular file"},  // read, it would block for ever
      {"/dev/zero", ":0: file: is not a regular file"},
      {directory_, ":0: file: is not a regular file"},
      {directory_ / "missing.toml", ":0: file: cannot be read: No such file or directory"},
      {large, ":0: file: is larger than 4 MiB"},
      // Zero bytes pad it to the bound: read whole, then refused by the parser.
      {atTheBound, ":2: syntax: "},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Problem(c.path).rfind(c.path.string() + c.problem, 0), 0u)
        << c.path << ": " << Problem(c.path);
  }
}

// A list of trusted keys: refused when others than its owner may change it,
// or when it belongs to neither this user nor root.
TEST_F(FileTest, AFileOnlyItsOwnerMayChangeIsReadWhenAskedFor) {
  const fs::path keys = directory_ / "authorized_keys";
  std::ofstream(keys) << "# none yet\n";
  const auto problem = [&] {
    std::string text;
    const auto found = configfile::ReadWhole(keys, text, configfile::Writers::OwnerOnly);
    return found ? found->text : "";
  };
  for (const mode_t mode : {0644, 0600, 0444}) {
    ASSERT_EQ(chmod(keys.c_str(), mode), 0);
    EXPECT_EQ(problem(), "") << std::oct << mode;
  }
  for (const mode_t mode : {0664, 0646, 0666, 0620}) {
    ASSERT_EQ(chmod(keys.c_str(), mode), 0);
    EXPECT_EQ(problem().rfind("permissions 0" + (std::ostringstream() << std::oct << mode).str() +
                                  " are too open: only its owner may change this file",
                              0),
              0u)
        << problem();
    std::string text;
    EXPECT_FALSE(configfile::ReadWhole(keys, text));  // anyone's file otherwise
  }
  ASSERT_EQ(chmod(keys.c_str(), 0644), 0);
  if (geteuid() == 0) {  // only root can give a file away
    ASSERT_EQ(chown(keys.c_str(), 4321, 4321), 0);
    EXPECT_EQ(problem(), "belongs to user 4321, neither to this user nor to root");
  }
}

// A password file: its first line, from a small regular file only its owner
// may change; a device or a FIFO in its place is refused, not read for ever
// or waited on.
TEST_F(FileTest, ASecretIsTheFirstLineOfASmallRegularFileOnlyItsOwnerMayChange) {
  const auto write = [&](const std::string& name, const std::string& text, mode_t mode) {
    const fs::path path = directory_ / name;
    std::ofstream(path) << text;
    chmod(path.c_str(), mode);
    return path;
  };
  const fs::path fifo = directory_ / "fifo";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  const struct {
    fs::path path;
    std::string secret;   // when read
    std::string problem;  // else
  } cases[] = {
      {write("plain", "s3cret\nsecond line\n", 0600), "s3cret", ""},
      {write("crlf", "s3cret\r\n", 0640), "s3cret", ""},
      {write("unended", "s3cret", 0400), "s3cret", ""},
      {write("at-bound", std::string(configfile::kMaxSecretBytes, 'x'), 0600),
       std::string(configfile::kMaxSecretBytes, 'x'), ""},
      {write("large", std::string(configfile::kMaxSecretBytes + 1, 'x'), 0600), "",
       "is larger than 4096 bytes"},
      {write("empty", "\nlater\n", 0600), "", "holds no secret on its first line"},
      {write("open", "s3cret\n", 0662), "", "permissions 0662 are too open"},
      {"/dev/zero", "", "is not a regular file"},
      {fifo, "", "is not a regular file"},
      {directory_ / "missing", "", "cannot be read: No such file or directory"},
  };
  for (const auto& c : cases) {
    std::string secret = "left over";
    const auto problem = configfile::ReadSecretLine(c.path, secret);
    EXPECT_EQ(problem ? problem->text.substr(0, c.problem.size()) : "", c.problem) << c.path;
    EXPECT_EQ(secret, c.secret) << c.path;
    if (problem) {
      EXPECT_EQ(problem->text.find("s3cret"), std::string::npos);
    }
  }
  if (geteuid() == 0) {  // only root can give a file away
    const fs::path theirs = write("theirs", "s3cret\n", 0600);
    ASSERT_EQ(chown(theirs.c_str(), 4321, 4321), 0);
    std::string secret;
    const auto problem = configfile::ReadSecretLine(theirs, secret);
    ASSERT_TRUE(problem);
    EXPECT_EQ(problem->text, "belongs to user 4321, neither to this user nor to root");
  }
}

// Runs a shell command as the user nobody, as a stranger on the system would.
bool AsNobody(const std::string& command) {
  const std::string line =
      "setpriv --reuid=65534 --regid=65534 --clear-groups sh -c '" + command + "' >/dev/null 2>&1";
  return std::system(line.c_str()) == 0;
}

// The path to a list of keys as ssh checks it: every directory on the way,
// and that of every link followed, out of reach of all but root and this
// user. Links and files planted by another user (nobody) in directories
// others may write are refused; root's sticky /tmp is not held against a
// file of ours.
TEST_F(FileTest, APathOthersMayChangeOnTheWayIsRefused) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
  ASSERT_EQ(chmod(directory_.c_str(), 0755), 0);
  const fs::path safe = directory_ / "safe";
  fs::create_directory(safe);
  std::ofstream(safe / "keys") << "# ours\n";
  const fs::path open = directory_ / "open";      // anyone may write, not sticky
  const fs::path sticky = directory_ / "sticky";  // as /tmp
  const fs::path nobodys = directory_ / "nobodys";
  for (const fs::path& dir : {open, sticky, nobodys}) fs::create_directory(dir);
  ASSERT_EQ(chmod(open.c_str(), 0777), 0);
  ASSERT_EQ(chmod(sticky.c_str(), 01777), 0);
  ASSERT_EQ(chown(nobodys.c_str(), 65534, 65534), 0);
  std::ofstream(open / "keys") << "# ours, where anyone may swap it\n";
  std::ofstream(nobodys / "keys") << "# ours, in nobody's directory\n";
  const std::string target = (safe / "keys").string();
  ASSERT_TRUE(AsNobody("ln -s " + target + " " + (sticky / "planted").string()));
  ASSERT_TRUE(AsNobody("ln -s " + target + " " + (open / "planted").string()));
  ASSERT_TRUE(AsNobody("ln -s " + safe.string() + " " + (sticky / "dirlink").string()));
  fs::create_symlink(target, sticky / "ours");
  fs::create_symlink(target, safe / "link");

  const std::string d = directory_.string();
  const struct {
    fs::path path;
    std::string problem;  // the start of it; empty: accepted
  } cases[] = {
      {safe / "keys", ""},
      {safe / "link", ""},
      {sticky / "ours", ""},
      {safe / ".." / "safe" / "keys", ""},
      {open / "keys", "directory " + d + "/open (mode 0777) may be changed by its group or others"},
      {nobodys / "keys", "directory " + d + "/nobodys belongs to user 65534"},
      {sticky / "planted",
       "reached through the symbolic link " + d + "/sticky/planted of user 65534"},
      {open / "planted", "reached through the symbolic link " + d + "/open/planted; directory " +
                             d + "/open (mode 0777) may be changed"},
      {sticky / "dirlink" / "keys",
       "reached through the symbolic link " + d + "/sticky/dirlink of user 65534"},
  };
  for (const auto& c : cases) {
    const auto problem = configfile::CheckPathWriters(c.path);
    EXPECT_EQ(problem ? problem->text.substr(0, c.problem.size()) : "", c.problem) << c.path;
    // The readers of keys and secrets check the path as well.
    std::string text;
    EXPECT_EQ(configfile::ReadWhole(c.path, text, configfile::Writers::OwnerOnly).has_value(),
              !c.problem.empty())
        << c.path;
  }
  ASSERT_EQ(chmod(open.c_str(), 0755), 0);  // so that nobody's link can be removed
}

}  // namespace
