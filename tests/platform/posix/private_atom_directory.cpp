// Gives each test process a global atom table of its own, so tests never see
// or disturb the user's real table or each other's.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <string>

#include "platform/posix_detail.h"

namespace {

class PrivateAtomDirectory : public testing::Environment {
 public:
  void SetUp() override {
    std::string pattern = (std::filesystem::temp_directory_path() / "talven-atoms-XXXXXX").string();
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    directory_ = pattern;
    ASSERT_EQ(setenv(platform::posix::kAtomDirectoryVariable, directory_.c_str(), 1), 0);
  }

  void TearDown() override {
    std::error_code ignored;
    std::filesystem::remove_all(directory_, ignored);
  }

 private:
  std::string directory_;
};

[[maybe_unused]] testing::Environment* const environment =
    testing::AddGlobalTestEnvironment(new PrivateAtomDirectory);

}  // namespace
