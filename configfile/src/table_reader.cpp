/*
 * Reads typed values out of a parsed TOML table and gathers what is wrong with them instead of
 * stopping at the first problem. Each lookup that returns a value goes through Node, which records
 * the key; RejectUnknown later compares the table with that record, so it belongs after the last
 * read. Readers of nested tables share one Problems object, whose lines are sorted and formatted
 * only when taken.
 */
#include "configfile/table_reader.h"

#include <algorithm>

namespace configfile {

uint32_t LineOf(const toml::node& node) { return node.source().begin.line; }

void Problems::Add(uint32_t line, std::string key, std::string text) {
  problems_.push_back({line, std::move(key), std::move(text)});
}

std::vector<std::string> Problems::TakeLines() {
  std::vector<Problem> problems = Take();
  std::stable_sort(problems.begin(), problems.end(),
                   [](const Problem& a, const Problem& b) { return a.line < b.line; });
  std::vector<std::string> lines;
  for (const Problem& problem : problems) lines.push_back(Format(file_, problem));
  return lines;
}

std::string TableReader::KeyPath(std::string_view key) const {
  return path_.empty() ? std::string(key) : path_ + "." + std::string(key);
}

void TableReader::Add(std::string_view key, std::string text) {
  const toml::node* node = table_.get(key);
  problems_.Add(node ? LineOf(*node) : Line(), KeyPath(key), std::move(text));
}

// An absent key is recorded too, which does no harm: RejectUnknown looks only at keys the table
// holds.
const toml::node* TableReader::Node(std::string_view key) {
  known_.insert(std::string(key));
  return table_.get(key);
}

const toml::node* TableReader::Typed(std::string_view key, toml::node_type type) {
  const toml::node* node = Node(key);
  if (node && node->type() != type) {
    problems_.Add(LineOf(*node), KeyPath(key), TypeProblem(type, node->type()));
    return nullptr;
  }
  return node;
}

std::optional<std::string> TableReader::String(std::string_view key) {
  const toml::node* node = Typed(key, toml::node_type::string);
  if (!node) return std::nullopt;
  const std::string& text = node->as_string()->get();
  if (text.find('\0') != std::string::npos) {
    problems_.Add(LineOf(*node), KeyPath(key), "must not contain a zero byte");
    return std::nullopt;
  }
  return text;
}

// Uses Node, not Typed, so that a wrong type gets the range message as well: for 1 to 10, the
// string "5", the float 5.0 and the integer 11 are all told the same.
std::optional<int64_t> TableReader::Integer(std::string_view key, int64_t min, int64_t max) {
  const toml::node* node = Node(key);
  if (!node) return std::nullopt;
  const toml::value<int64_t>* value = node->as_integer();
  if (!value || value->get() < min || value->get() > max) {
    problems_.Add(LineOf(*node), KeyPath(key), RangeProblem(min, max));
    return std::nullopt;
  }
  return value->get();
}

std::optional<bool> TableReader::Bool(std::string_view key) {
  const toml::node* node = Typed(key, toml::node_type::boolean);
  if (!node) return std::nullopt;
  return node->as_boolean()->get();
}

const toml::table* TableReader::Table(std::string_view key) {
  const toml::node* node = Typed(key, toml::node_type::table);
  return node ? node->as_table() : nullptr;
}

std::optional<std::vector<std::string>> TableReader::Strings(std::string_view key) {
  const toml::node* node = Node(key);
  if (!node) return std::nullopt;
  const toml::array* array = node->as_array();
  std::vector<std::string> values;
  // A value that is no array skips this loop and is reported after it. An empty array passes both
  // and gives an empty list, which differs from the null of an absent key.
  for (size_t i = 0; array && i < array->size(); ++i) {
    const toml::value<std::string>* value = (*array)[i].as_string();
    if (!value || value->get().find('\0') != std::string::npos) {
      problems_.Add(LineOf((*array)[i]), KeyPath(key), "must be a list of strings");
      return std::nullopt;
    }
    values.push_back(value->get());
  }
  if (!array) {
    problems_.Add(LineOf(*node), KeyPath(key), "must be a list of strings");
    return std::nullopt;
  }
  return values;
}

void TableReader::Tables(std::string_view key, const std::function<void(TableReader&)>& each) {
  const toml::node* node = Node(key);
  if (!node) return;
  const toml::array* array = node->as_array();
  if (!array || !array->is_array_of_tables()) {
    problems_.Add(LineOf(*node), KeyPath(key),
                  "must be an array of tables ([[" + KeyPath(key) + "]])");
    return;
  }
  // Every element gets a reader with its own record of known keys, so `each` has to call
  // RejectUnknown on the reader it is given. Under path "net", the second "host" table is
  // "net.host[2]", and its key "port" is reported as "net.host[2].port".
  for (size_t i = 0; i < array->size(); ++i) {
    TableReader element(*(*array)[i].as_table(),
                        KeyPath(std::string(key) + "[" + std::to_string(i + 1) + "]"), problems_);
    each(element);
  }
}

// Checks presence only and does not record the key, so a required key must also be read or
// RejectUnknown reports it.
void TableReader::Require(std::string_view key) {
  if (!table_.contains(key)) problems_.Add(Line(), KeyPath(key), "is required");
}

void TableReader::RejectUnknown() {
  for (auto&& [key, node] : table_) {
    if (known_.count(key.str()) == 0) {
      problems_.Add(LineOf(node), KeyPath(key.str()), "unknown key");
    }
  }
}

}  // namespace configfile
