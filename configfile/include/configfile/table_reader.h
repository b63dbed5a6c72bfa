// Reading the keys of a parsed TOML file, for every reader of ours: each
// value is checked for its type (and a number for its range) with the same
// words everywhere, and each problem is collected, not thrown, as
// "FILE:LINE: KEY: problem" with the key's whole dotted name, so that one
// check lists them all.
#pragma once

#include <toml++/toml.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "configfile/toml_file.h"

namespace configfile {

// The line a value starts on.
uint32_t LineOf(const toml::node& node);

// The problems found in one file.
class Problems {
 public:
  explicit Problems(std::string file) : file_(std::move(file)) {}
  void Add(uint32_t line, std::string key, std::string text);
  void Add(Problem problem) { problems_.push_back(std::move(problem)); }
  const std::string& File() const { return file_; }
  bool Empty() const { return problems_.empty(); }
  // In the order found.
  std::vector<Problem> Take() { return std::move(problems_); }
  // One "FILE:LINE: KEY: problem" line each, in the order of their lines.
  std::vector<std::string> TakeLines();

 private:
  std::string file_;
  std::vector<Problem> problems_;
};

// One table's keys: each read marks the key as known, so that what is left
// afterwards is unknown (RejectUnknown). A value of the wrong type or out of
// range is reported and reads as nothing.
class TableReader {
 public:
  // `path`: the table's dotted name, empty for the file's top.
  TableReader(const toml::table& table, std::string path, Problems& problems)
      : table_(table), path_(std::move(path)), problems_(problems) {}

  std::string KeyPath(std::string_view key) const;
  uint32_t Line() const { return LineOf(table_); }
  Problems& problems() { return problems_; }
  // A problem of `key`, at the line of its value (of the table when absent).
  void Add(std::string_view key, std::string text);

  const toml::node* Node(std::string_view key);
  // Present and of the wanted type; a wrong type is reported.
  const toml::node* Typed(std::string_view key, toml::node_type type);
  // A string without zero bytes.
  std::optional<std::string> String(std::string_view key);
  // A whole number from `min` to `max`; anything else has the range told.
  std::optional<int64_t> Integer(std::string_view key, int64_t min, int64_t max);
  std::optional<bool> Bool(std::string_view key);
  const toml::table* Table(std::string_view key);
  // A list of strings, each without zero bytes.
  std::optional<std::vector<std::string>> Strings(std::string_view key);

  // Each table of the array of tables `key` ([[KEY]]), read by `each` with a
  // reader of its own, "KEY[N]" from 1, adding to the same problems. Nothing
  // when absent; anything but an array of tables is reported.
  void Tables(std::string_view key, const std::function<void(TableReader&)>& each);

  void Require(std::string_view key);
  void RejectUnknown();

 private:
  const toml::table& table_;
  std::string path_;
  Problems& problems_;
  std::set<std::string, std::less<>> known_;
};

}  // namespace configfile
