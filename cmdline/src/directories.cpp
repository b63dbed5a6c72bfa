// The program's directories and the operations that change to them.
#include "cmdline/cmd_line.h"
#include "command_text.h"
#include "platform/platform.h"

namespace cmdline {

namespace {

constexpr const char* kDataDirVariable = "TALVEN_DATA_DIR";

}  // namespace

// Scans back from the end for the last separator and keeps it: with '/' as one, "/opt/app/run"
// gives "/opt/app/". A path without a separator falls back to workingDir_, which must therefore be
// set first.
void CmdLine::SetProgramDir(const std::string& programPath) {
  for (size_t end = programPath.size(); end > 0; --end) {
    if (platform::IsProgramPathSeparator(programPath[end - 1])) {
      programDir_ = programPath.substr(0, end);
      return;
    }
  }
  programDir_ = workingDir_;
}

// Falls back to programDir_ when the variable is missing, so SetProgramDir has to run earlier.
void CmdLine::SetDataDirFromEnvironment() {
  const std::optional<std::string> value = platform::EnvironmentValue(kDataDirVariable);
  if (!value) {
    dataDir_ = programDir_;
    return;
  }
  const char separator = platform::DirectorySeparator();
  dataDir_ = !value->empty() && value->back() == separator ? *value : *value + separator;
  // Probe the directory once, then return to where the program started.
  if (!ChangeToDataDir()) dataDirUsable_ = 0;
  ChangeToWorkingDir();
}

// Only `needDrive` makes a failed drive selection stop here. Without it the directory change is
// still tried but the result stays false, so false does not prove that the current directory is
// unchanged.
bool CmdLine::ChangeTo(const Text& directory, bool needDrive) {
  if (!directory) return false;
  const std::optional<std::string> target = detail::ChangeTarget(*directory);
  if (!target) return false;
  const bool driveSelected = platform::SelectDriveOf(*directory);
  if (!driveSelected && needDrive) return false;
  return platform::ChangeDirectory(target->c_str()) && driveSelected;
}

bool CmdLine::ChangeToProgramDir() { return ChangeTo(programDir_, false); }

bool CmdLine::ChangeToWorkingDir() { return ChangeTo(workingDir_, false); }

bool CmdLine::ChangeToDataDir() { return ChangeTo(dataDir_, true); }

// A failed read replaces the earlier text with null.
const char* CmdLine::RefreshCurrentDir() {
  currentDir_ = detail::CurrentDirectoryText();
  return CurrentDir();
}

}  // namespace cmdline
