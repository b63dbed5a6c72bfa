// The command-line reader shared by the management programs: it reads the
// process command line (or a text handed over in a global atom), skips the
// program name, expands response files in place and hands every option and
// plain argument, in text order, to the one virtual handler OnOption. The
// base handler knows the standard options; before parsing, the reader works
// out the working, program and data directories.
#pragma once

#include <cstddef>
#include <optional>
#include <string>

namespace cmdline {

// A response file nested this deep is not read; the reader sets
// ResponseFileError instead, so a file that names itself ends.
inline constexpr int kMaxResponseFileDepth = 16;
// At most this many response files are read in one parse, however they
// branch; the rest set ResponseFileError.
inline constexpr int kMaxResponseFiles = 1024;
// A response file larger than this is not read; it sets ResponseFileError.
inline constexpr long kMaxResponseFileSize = 16L << 20;
// The longest directory text the directory operations accept.
inline constexpr size_t kMaxDirectoryLength = 255;

// Option names compare without regard to case (ASCII letters only).
bool SameOptionName(const char* a, const char* b);

class CmdLine {
 public:
  // With parseNow non-zero the command line is read at once. A derived class
  // passes 0, sets up its own fields and then calls Initialize itself, so
  // that parsing reaches its OnOption.
  explicit CmdLine(int parseNow);
  // Not virtual: the objects are never destroyed through a CmdLine pointer.
  ~CmdLine();
  CmdLine(const CmdLine&) = delete;
  CmdLine& operator=(const CmdLine&) = delete;

  // Works out the directories, then reads and parses the command line. Only
  // the first call does anything.
  void Initialize();
  // Parses one text and calls OnOption once for every token.
  void ParseText(const char* text);

  // name is never null; value is null for an option written without ':'. A
  // plain argument comes with the empty name. Both texts are valid only
  // during the call. This handler stores the standard options.
  virtual void OnOption(const char* name, const char* value);
  // Whether the base handler acts on this call: a standard option with the
  // value it needs. Derived handlers use it to tell what they ignore.
  static bool IsStandardOption(const char* name, const char* value);

  // Each makes the drive and directory of its text current and reports
  // whether both could be changed.
  bool ChangeToProgramDir();
  bool ChangeToWorkingDir();
  bool ChangeToDataDir();
  // Reads the current directory again into CurrentDir and returns it; null
  // when it cannot be read or is too long.
  const char* RefreshCurrentDir();

  // Texts are null when not set; a value given empty stays distinct from one
  // never given.
  const char* NetworkAddress() const { return TextOf(networkAddress_); }
  const char* NetworkAddress2() const { return TextOf(networkAddress2_); }
  const char* NetworkAddress3() const { return TextOf(networkAddress3_); }
  const char* OptionL() const { return TextOf(optionL_); }
  const char* OptionR() const { return TextOf(optionR_); }
  const char* OptionS() const { return TextOf(optionS_); }
  const char* OptionUID() const { return TextOf(optionUID_); }
  const char* OptionMN() const { return TextOf(optionMN_); }
  const char* OptionGN() const { return TextOf(optionGN_); }
  const char* ProgramDir() const { return TextOf(programDir_); }
  const char* WorkingDir() const { return TextOf(workingDir_); }
  const char* DataDir() const { return TextOf(dataDir_); }
  const char* CurrentDir() const { return TextOf(currentDir_); }
  const char* ArgumentText() const { return TextOf(argumentText_); }
  int NetworkGiven() const { return networkGiven_; }
  int ManagerFlag() const { return managerFlag_; }
  int InitFlag() const { return initFlag_; }
  int DataDirUsable() const { return dataDirUsable_; }
  int ResponseFileError() const { return responseFileError_; }
  // The raw token now being handed to OnOption (its '/' or '-' for an
  // option); valid only during that call, null outside parsing.
  const char* TokenStart() const { return tokenStart_; }

 protected:
  // A handler sets this to end parsing: no further token is read, neither
  // from the current text nor from any text that contains it.
  void SetStopParsing(int value) { stopParsing_ = value; }
  int StopParsing() const { return stopParsing_; }

 private:
  using Text = std::optional<std::string>;
  static const char* TextOf(const Text& text) { return text ? text->c_str() : nullptr; }

  // Parsing.
  void ParseToken(const char*& cursor, char* scratch);
  void ReadResponseFile(const char* name);
  // Directories.
  void SetProgramDir(const std::string& programPath);
  void SetDataDirFromEnvironment();
  static bool ChangeTo(const Text& directory, bool needDrive);

  int networkGiven_ = 0;
  int managerFlag_ = 0;
  Text networkAddress_;
  Text networkAddress2_;
  Text networkAddress3_;
  Text optionL_;
  Text optionR_;
  Text programDir_;
  Text workingDir_;
  Text optionS_;
  Text optionUID_;
  Text currentDir_;
  Text argumentText_;
  int initFlag_ = 0;
  Text optionMN_;
  Text optionGN_;
  Text dataDir_;
  int dataDirUsable_ = 1;
  const char* tokenStart_ = nullptr;
  int stopParsing_ = 0;
  int responseFileError_ = 0;

  bool initialized_ = false;
  int responseFileDepth_ = 0;
  int responseFilesRead_ = 0;
};

}  // namespace cmdline
