#include "configfile/toml_file.h"

#include <vector>

#include "read_bounded.h"

namespace configfile {
namespace {

uint32_t FirstNonAsciiLine(std::string_view text) {
  uint32_t line = 1;
  for (const char c : text) {
    if (static_cast<unsigned char>(c) >= 0x80) return line;
    if (c == '\n') ++line;
  }
  return 0;
}

// Walks the text outside its strings and comments, knowing whether a key or
// a value is being read, so that it can count the dotted parts of each key
// (in a table header too) and the depth of arrays and inline tables. Where
// the text is not valid TOML the parser will stop before that point; the
// walk only has to be right for valid text and never count too little.
class ShapeScanner {
 public:
  explicit ShapeScanner(std::string_view text) : text_(text) {}

  std::optional<Problem> Run() {
    for (; position_ < text_.size(); ++position_) {
      if (auto problem = Step(text_[position_])) return problem;
    }
    return std::nullopt;
  }

 private:
  std::optional<Problem> Step(char c) {
    switch (c) {
      case '\n':
        ++line_;
        if (open_.empty()) StartKey();
        break;
      case '#':
        while (position_ + 1 < text_.size() && text_[position_ + 1] != '\n') ++position_;
        break;
      case '"':
      case '\'':
        SkipString(c);
        break;
      case '=':
        key_ = false;
        break;
      case '.':
        if (key_ && ++parts_ > kMaxKeyParts) {
          return Syntax("a key of more than " + std::to_string(kMaxKeyParts) + " dotted parts");
        }
        break;
      case '[':
        if (!key_) return Open('[');
        break;  // a table header: its name is a key
      case '{':
        if (!key_) {
          auto problem = Open('{');
          StartKey();
          return problem;
        }
        break;
      case ',':
        if (!open_.empty() && open_.back() == '{') StartKey();
        break;
      case ']':
      case '}':
        if (!open_.empty() && open_.back() == (c == ']' ? '[' : '{')) {
          open_.pop_back();
          key_ = false;
        }
        break;
      default:
        break;
    }
    return std::nullopt;
  }

  void StartKey() {
    key_ = true;
    parts_ = 1;
  }

  std::optional<Problem> Open(char bracket) {
    open_.push_back(bracket);
    if (open_.size() <= kMaxNesting) return std::nullopt;
    return Syntax("arrays and inline tables nested more than " + std::to_string(kMaxNesting) +
                  " deep");
  }

  // From the opening quote to the closing one: a basic string ('"') knows
  // escapes, a literal one does not; a single-line string ends at the line's
  // end at the latest. A multi-line string ends with the last quote of a run
  // of three or more.
  void SkipString(char quote) {
    const bool multiLine = text_.substr(position_, 3) == std::string(3, quote);
    position_ += multiLine ? 3 : 1;
    for (; position_ < text_.size(); ++position_) {
      const char c = text_[position_];
      if (c == '\n') {
        if (!multiLine) {
          --position_;  // the line's end is seen by the walk
          return;
        }
        ++line_;
      } else if (c == '\\' && quote == '"') {
        ++position_;
        if (position_ < text_.size() && text_[position_] == '\n') ++line_;
      } else if (c == quote) {
        if (!multiLine) return;
        size_t run = 0;
        while (position_ + run < text_.size() && text_[position_ + run] == quote) ++run;
        if (run >= 3) {
          position_ += run - 1;
          return;
        }
        position_ += run - 1;
      }
    }
  }

  Problem Syntax(std::string text) const { return Problem{line_, kSyntaxKey, std::move(text)}; }

  std::string_view text_;
  size_t position_ = 0;
  uint32_t line_ = 1;
  bool key_ = true;
  size_t parts_ = 1;
  std::vector<char> open_;
};

}  // namespace

std::string Format(const std::string& file, const Problem& problem) {
  return file + ":" + std::to_string(problem.line) + ": " + problem.key + ": " + problem.text;
}

std::optional<Problem> CheckShape(std::string_view text) {
  if (const uint32_t line = FirstNonAsciiLine(text); line != 0) {
    return Problem{line, kFileKey,
                   "a byte outside ASCII: write other characters as \\uXXXX escapes in strings"};
  }
  return ShapeScanner(text).Run();
}

Parsed ParseText(std::string_view text, const std::string& file) {
  Parsed parsed;
  if ((parsed.problem = CheckShape(text))) return parsed;
  try {
    parsed.root = toml::parse(text, file);
  } catch (const toml::parse_error& error) {
    parsed.problem =
        Problem{error.source().begin.line, kSyntaxKey, std::string(error.description())};
  } catch (const std::exception& error) {
    parsed.problem = FileProblem(error.what());
  }
  return parsed;
}

std::optional<Problem> ReadWhole(const std::string& path, std::string& text, Writers writers,
                                 size_t limit) {
  if (writers == Writers::OwnerOnly) {
    if (auto problem = CheckPathWriters(path)) return problem;
  }
  return ReadBounded(path, text, writers, limit);
}

void Wipe(std::string& secret) {
  Wipe(secret.data(), secret.size());
  secret.clear();
}

std::optional<Problem> ReadSecretLine(const std::string& path, std::string& secret) {
  Wipe(secret);
  if (auto problem = CheckPathWriters(path)) return problem;
  std::string text;
  text.reserve(kMaxSecretBytes + 1);  // never moved while read: no copy left behind
  std::optional<Problem> problem = ReadBounded(path, text, Writers::OwnerOnly, kMaxSecretBytes);
  if (!problem) {
    size_t end = text.find('\n');
    if (end == std::string::npos) end = text.size();
    if (end > 0 && text[end - 1] == '\r') --end;
    if (end == 0) {
      problem = FileProblem("holds no secret on its first line");
    } else {
      secret.reserve(end);
      secret.assign(text, 0, end);
    }
  }
  text.resize(text.capacity());  // what the file held beyond its first line too
  Wipe(text.data(), text.size());
  return problem;
}

Parsed ParseFile(const std::string& path) {
  std::string text;
  if (auto problem = ReadBounded(path, text)) return Parsed{std::nullopt, std::move(problem)};
  return ParseText(text, path);
}

namespace {

const char* TypeName(toml::node_type type) {
  switch (type) {
    case toml::node_type::string:
      return "a string";
    case toml::node_type::integer:
      return "an integer";
    case toml::node_type::floating_point:
      return "a number";
    case toml::node_type::boolean:
      return "a boolean";
    case toml::node_type::array:
      return "an array";
    case toml::node_type::table:
      return "a table";
    default:
      return "a date or time";
  }
}

}  // namespace

std::string TypeProblem(toml::node_type expected, toml::node_type found) {
  return std::string("expected ") + TypeName(expected) + ", found " + TypeName(found);
}

std::string RangeProblem(int64_t low, int64_t high) {
  return "must be a whole number from " + std::to_string(low) + " to " + std::to_string(high);
}

}  // namespace configfile
