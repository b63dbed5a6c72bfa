// A fresh directory for one test, removed afterwards; the test's current
// directory is restored too.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <string>

// SetUp remembers the current directory and creates scratch_, which is empty until then, so an
// overriding SetUp must call this one first.
class ScratchDirTest : public ::testing::Test {
 protected:
  void SetUp() override {
    startDir_ = std::filesystem::current_path();
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    std::string name = std::string("talven_cmdline_") + info->name() + "_" +
                       std::to_string(std::random_device{}());
    // Names of parameterized tests contain '/', which would turn one directory into nested ones.
    for (char& c : name) {
      if (c == '/') c = '_';
    }
    // Resolves links in the temporary path, so that its text matches what current_path() later
    // returns.
    scratch_ = std::filesystem::weakly_canonical(std::filesystem::temp_directory_path() / name);
    std::filesystem::create_directories(scratch_);
  }

  void TearDown() override {
    // Leave first: Windows does not remove a directory that is some process's current one.
    std::filesystem::current_path(startDir_);
    std::error_code ignored;
    std::filesystem::remove_all(scratch_, ignored);
  }

  void WriteFile(const std::filesystem::path& path, const std::string& text) const {
    std::ofstream out(path, std::ios::binary);
    out << text;
  }

  std::filesystem::path scratch_;

 private:
  std::filesystem::path startDir_;
};
