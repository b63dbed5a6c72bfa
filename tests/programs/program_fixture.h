// Runs svcdown, svcup and svcstat as separate processes in a scratch directory of
// their own, with or without the messaging library beside them.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "process_runner.h"

namespace testing_support {

struct Variant {
  const char* name;         // "svcdown", "svcup" or "svcstat"
  const char* programPath;  // the built program
  const char* nodeName;     // its service node
  const char* verb;         // "stop", "start" or "report"
};

// Names the variant in test output.
void PrintTo(const Variant& variant, std::ostream* out);

const Variant& SvcDown();
const Variant& SvcUp();
const Variant& SvcStat();
std::string Describe(const ::testing::TestParamInfo<Variant>& info);

class ProgramTest : public ::testing::TestWithParam<Variant> {
 protected:
  void SetUp() override;
  void TearDown() override;

  // Copies the program (and, when withLibrary, the scriptable library) into
  // directory, which is created; returns the copy's path.
  std::filesystem::path Install(const std::filesystem::path& directory, bool withLibrary) const;
  ProcessResult Run(const std::filesystem::path& program, std::vector<std::string> arguments,
                    std::vector<std::pair<std::string, std::string>> environment = {},
                    const std::filesystem::path& workingDirectory = {});

  std::filesystem::path scratch_;
  // Applied to every run while set (see ProcessOptions).
  std::optional<unsigned long long> fileSizeLimit_;
};

void WriteFile(const std::filesystem::path& path, const std::string& text);

}  // namespace testing_support
