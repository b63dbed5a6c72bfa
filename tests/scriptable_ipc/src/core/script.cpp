/*
 * Turns script text into rules and injections, one line at a time. Each line is split into tokens,
 * a LineParser walks them from left to right, and the keyword selects the function that consumes
 * the operands. A failure travels up as false while the parser keeps the message, and ParseScript
 * adds the line number. Everything is collected in a local Script that replaces the caller's only
 * after the last line has parsed. The matching functions later test requests against the stored
 * patterns.
 */
#include "script.h"

#include <charconv>
#include <utility>

namespace scriptable {
namespace {

// The flag outlives the quotes because meaning depends on it: a bare * as a code means any code,
// and quoted text after "param" is taken as bytes even if it begins with "hex:".
struct Token {
  std::string text;
  bool quoted = false;
};

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// One escape after a backslash at line[i]; leaves i on its last character.
bool ReadEscape(std::string_view line, size_t& i, std::string& out, std::string& error) {
  if (i + 1 >= line.size()) {
    error = "text ends in a lone backslash";
    return false;
  }
  const char c = line[++i];
  switch (c) {
    case '0':
      out.push_back('\0');
      return true;
    case 'n':
      out.push_back('\n');
      return true;
    case 'r':
      out.push_back('\r');
      return true;
    case 't':
      out.push_back('\t');
      return true;
    case '\\':
      out.push_back('\\');
      return true;
    case '"':
      out.push_back('"');
      return true;
    case 'x': {
      // Exactly two digits are taken, so \x414 gives 'A' (4 * 16 + 1 = 65) followed by a plain
      // '4'. A digit past the end of the line counts as missing.
      const int high = i + 1 < line.size() ? HexValue(line[i + 1]) : -1;
      const int low = i + 2 < line.size() ? HexValue(line[i + 2]) : -1;
      if (high < 0 || low < 0) {
        error = "\\x needs two hex digits";
        return false;
      }
      out.push_back(static_cast<char>(high * 16 + low));
      i += 2;
      return true;
    }
    default:
      error = std::string("unknown escape \\") + c;
      return false;
  }
}

// A quoted text starting at line[i] == '"'; leaves i behind the closing quote.
bool ReadQuoted(std::string_view line, size_t& i, Token& token, std::string& error) {
  token.quoted = true;
  // The increment first steps over the opening quote, and later over the last character of an
  // escape, where ReadEscape leaves i.
  for (++i; i < line.size(); ++i) {
    if (line[i] == '"') {
      ++i;
      // Without this check "ab"cd would silently become two tokens.
      if (i < line.size() && !IsSpace(line[i])) {
        error = "text in quotes must be followed by a space";
        return false;
      }
      return true;
    }
    if (line[i] == '\\') {
      if (!ReadEscape(line, i, token.text, error)) return false;
    } else {
      token.text.push_back(line[i]);
    }
  }
  error = "text in quotes is not closed";
  return false;
}

// Splits a line into words and quoted texts; '#' outside quotes starts a
// comment that runs to the end of the line.
bool Tokenize(std::string_view line, std::vector<Token>& tokens, std::string& error) {
  size_t i = 0;
  while (true) {
    while (i < line.size() && IsSpace(line[i])) ++i;
    // Tested only where a token would begin, so the '#' in a#b stays part of the word.
    if (i == line.size() || line[i] == '#') return true;
    Token token;
    if (line[i] == '"') {
      if (!ReadQuoted(line, i, token, error)) return false;
    } else {
      while (i < line.size() && !IsSpace(line[i])) token.text.push_back(line[i++]);
    }
    tokens.push_back(std::move(token));
  }
}

// from_chars knows no 0x prefix, so it is cut off here: "0x1F" gives 31. The end check rejects
// "12a", where parsing stops at the letter, and a lone "0x", which is read as decimal and stops at
// the x. A sign is refused as well. After a false return `value` may still hold a number above the
// limit.
bool ParseUnsigned(std::string_view text, uint64_t limit, uint64_t& value) {
  int base = 10;
  if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
    text.remove_prefix(2);
    base = 16;
  }
  const auto* end = text.data() + text.size();
  const auto result = std::from_chars(text.data(), end, value, base);
  return !text.empty() && result.ec == std::errc() && result.ptr == end && value <= limit;
}

// Reads the tokens of one line in order and keeps the first error.
class LineParser {
 public:
  explicit LineParser(std::vector<Token> tokens) : tokens_(std::move(tokens)) {}

  bool AtEnd() const { return next_ >= tokens_.size(); }
  const std::string& Error() const { return error_; }

  // Returns false so that a caller can report and leave in one statement.
  bool Fail(std::string message) {
    if (error_.empty()) error_ = std::move(message);
    return false;
  }

  // Drops the quoted flag, so quoted numbers and keywords work like bare ones, and "" is accepted
  // as an empty word.
  bool Word(std::string& out, const std::string& what) {
    if (AtEnd()) return Fail("missing " + what);
    out = tokens_[next_++].text;
    return true;
  }

  bool Number(uint64_t& out, uint64_t limit, const std::string& what) {
    std::string text;
    if (!Word(text, what)) return false;
    if (!ParseUnsigned(text, limit, out)) {
      return Fail(what + " '" + text + "' is not a number up to " + std::to_string(limit));
    }
    return true;
  }

  bool Number32(uint32_t& out, const std::string& what) {
    uint64_t value = 0;
    if (!Number(value, 0xFFFFFFFFu, what)) return false;
    out = static_cast<uint32_t>(value);
    return true;
  }

  bool Pattern(RequestPattern& pattern) {
    if (!Word(pattern.node, "node")) return false;
    // Only peeks at the token, so that anything but a bare * is still there for Number32. A quoted
    // "*" therefore fails as a code.
    if (!AtEnd() && tokens_[next_].text == "*" && !tokens_[next_].quoted) {
      ++next_;
      pattern.code.reset();
      return true;
    }
    uint32_t code = 0;
    if (!Number32(code, "code")) return false;
    pattern.code = code;
    return true;
  }

  bool Id(IdChoice& id) {
    std::string text;
    if (!Word(text, "message id")) return false;
    // The sign decides the kind: "+2" and "-1" are offsets from the request's id, "7" is a fixed
    // id. The sign is cut off before parsing because ParseUnsigned refuses it.
    id.relative = !text.empty() && (text[0] == '+' || text[0] == '-');
    uint64_t amount = 0;
    if (!ParseUnsigned(id.relative ? std::string_view(text).substr(1) : text, 0xFFFFFFFFu,
                       amount)) {
      return Fail("message id '" + text + "' is not a number, +number or -number");
    }
    // ParseUnsigned has refused an empty text by now, so text[0] exists.
    id.amount = text[0] == '-' ? -static_cast<int64_t>(amount) : static_cast<int64_t>(amount);
    return true;
  }

  // The pieces after "param": hex:<digits> and quoted texts, up to the next
  // word that is neither.
  bool Param(Bytes& bytes) {
    bool any = false;
    while (!AtEnd()) {
      const Token& token = tokens_[next_];
      if (token.quoted) {
        bytes.insert(bytes.end(), token.text.begin(), token.text.end());
      } else if (token.text.rfind("hex:", 0) == 0) {
        if (!AppendHex(std::string_view(token.text).substr(4), bytes)) return false;
      } else {
        // The word stays unconsumed for the caller's option loop. In `param hex:01 "ab" after 5`
        // the parameter becomes the bytes 01 61 62, and "after" is read as the next option.
        break;
      }
      ++next_;
      // Set even when nothing was appended, so a bare "hex:" or "" makes an empty parameter, while
      // "param" with no piece is an error.
      any = true;
    }
    return any || Fail("'param' needs bytes: hex:<digits> or \"text\"");
  }

  bool Option(std::string& name) { return Word(name, "option"); }

  bool Finish() {
    if (!AtEnd()) return Fail("unexpected '" + tokens_[next_].text + "'");
    return true;
  }

 private:
  bool AppendHex(std::string_view digits, Bytes& bytes) {
    // An even count is what keeps digits[i + 1] inside the text in the loop below.
    if (digits.size() % 2 != 0)
      return Fail("hex:" + std::string(digits) + " has an odd digit count");
    for (size_t i = 0; i < digits.size(); i += 2) {
      const int high = HexValue(digits[i]);
      const int low = HexValue(digits[i + 1]);
      if (high < 0 || low < 0) return Fail("hex:" + std::string(digits) + " holds a non-hex digit");
      bytes.push_back(static_cast<uint8_t>(high * 16 + low));
    }
    return true;
  }

  std::vector<Token> tokens_;
  size_t next_ = 0;
  std::string error_;
};

// Operands go straight into the script, so a failing line can leave it half changed. That is
// harmless only because ParseScript then discards its local copy.
bool ParseTicks(LineParser& line, Script& script) {
  return line.Number32(script.ticks.periodMilliseconds, "tick period") &&
         line.Number32(script.ticks.reportedMilliseconds, "reported milliseconds") && line.Finish();
}

bool ParseTimeout(LineParser& line, Script& script) {
  uint32_t timeout = 0;
  if (!line.Number32(timeout, "time-out") || !line.Finish()) return false;
  script.timeout = timeout;
  return true;
}

bool ParseLog(LineParser& line, Script& script) {
  return line.Word(script.logPath, "log file") && line.Finish();
}

bool ParseAnswerOptions(LineParser& line, Rule& rule) {
  while (!line.AtEnd()) {
    std::string option;
    // Cannot fail, since the loop has just seen that a token is left.
    line.Option(option);
    if (option == "after") {
      if (!line.Number32(rule.delayMilliseconds, "delay")) return false;
    } else if (option == "id") {
      if (!line.Id(rule.id)) return false;
    } else if (option == "param") {
      // Each "param" adds one parameter, in script order, whereas a repeated "after" or "id"
      // replaces the earlier value.
      if (!line.Param(rule.params.emplace_back())) return false;
    } else {
      return line.Fail("unknown option '" + option + "' (after, id, param)");
    }
  }
  return true;
}

bool ParseRule(LineParser& line, Rule::Action action, Script& script) {
  Rule rule;
  rule.action = action;
  if (!line.Pattern(rule.pattern)) return false;
  // Silent and refuse rules end after the pattern. An answer needs no Finish, because its option
  // loop runs until no token is left.
  if (action != Rule::Action::Answer) {
    if (!line.Finish()) return false;
  } else if (!line.Number32(rule.returnCode, "return code") || !ParseAnswerOptions(line, rule)) {
    return false;
  }
  script.rules.push_back(std::move(rule));
  return true;
}

bool ParseType(LineParser& line, uint16_t& type) {
  static const std::pair<const char*, uint16_t> kNames[] = {
      {"request", 0}, {"reply", 1}, {"authorization", 2}, {"authorization-reply", 3}};
  std::string text;
  if (!line.Word(text, "message type")) return false;
  // Names are tried before numbers, so "reply" and "1" both give type 1.
  for (const auto& [name, value] : kNames) {
    if (text == name) {
      type = value;
      return true;
    }
  }
  uint64_t number = 0;
  if (!ParseUnsigned(text, 0xFFFF, number)) {
    return line.Fail("message type '" + text +
                     "' is none of request, reply, authorization, authorization-reply, 0-65535");
  }
  type = static_cast<uint16_t>(number);
  return true;
}

bool ParseInjectOptions(LineParser& line, Injection& injection) {
  while (!line.AtEnd()) {
    std::string option;
    line.Option(option);
    bool ok = true;
    if (option == "from") {
      ok = line.Word(injection.source, "source");
    } else if (option == "id") {
      ok = line.Number32(injection.messageId, "message id");
    } else if (option == "after") {
      ok = line.Number32(injection.delayMilliseconds, "delay");
    } else if (option == "when") {
      // Takes two tokens, node and code, so the next option starts after both. A repeated "when"
      // replaces the earlier pattern.
      ok = line.Pattern(injection.when.emplace());
    } else if (option == "param") {
      ok = line.Param(injection.params.emplace_back());
    } else {
      return line.Fail("unknown option '" + option + "' (from, id, after, when, param)");
    }
    if (!ok) return false;
  }
  return true;
}

bool ParseInject(LineParser& line, Script& script) {
  Injection injection;
  // The short-circuit order is the operand order: in `inject N reply 0x10 after 5` the node is N,
  // the type 1, the code 16 and the delay 5.
  if (!line.Word(injection.node, "node") || !ParseType(line, injection.type) ||
      !line.Number32(injection.code, "code") || !ParseInjectOptions(line, injection)) {
    return false;
  }
  script.injections.push_back(std::move(injection));
  return true;
}

bool ParseLine(LineParser& line, Script& script) {
  std::string keyword;
  // Always finds a word, because ParseScript skips lines without tokens.
  line.Word(keyword, "keyword");
  if (keyword == "ticks") return ParseTicks(line, script);
  if (keyword == "timeout") return ParseTimeout(line, script);
  if (keyword == "log") return ParseLog(line, script);
  if (keyword == "answer") return ParseRule(line, Rule::Action::Answer, script);
  if (keyword == "silent") return ParseRule(line, Rule::Action::Silent, script);
  if (keyword == "refuse") return ParseRule(line, Rule::Action::Refuse, script);
  if (keyword == "inject") return ParseInject(line, script);
  return line.Fail("unknown keyword '" + keyword +
                   "' (ticks, timeout, log, answer, silent, refuse, inject)");
}

}  // namespace

bool RequestPattern::Matches(std::string_view destination, uint32_t requestCode) const {
  // With a fitting code, the pattern node "B" matches the destinations "B" and "A::B", while
  // "A::B" matches only that exact text.
  if (code && *code != requestCode) return false;
  if (node == "*") return true;
  if (node.find("::") != std::string::npos) return destination == node;
  return LastComponent(destination) == node;
}

uint32_t IdChoice::Apply(uint32_t requestId) const {
  // Wraps like every message id.
  return relative ? static_cast<uint32_t>(requestId + static_cast<uint64_t>(amount))
                  : static_cast<uint32_t>(amount);
}

const Rule* Script::Match(std::string_view destination, uint32_t code) const {
  // Script order decides, so a broad rule placed early hides narrower ones after it. The result
  // points into `rules` and is valid only while that vector is unchanged.
  for (const auto& rule : rules) {
    if (rule.pattern.Matches(destination, code)) return &rule;
  }
  return nullptr;
}

bool ParseScript(std::string_view text, Script& script, ScriptError& error) {
  Script parsed;
  unsigned number = 0;
  while (!text.empty()) {
    // Counted before blank and comment lines are skipped, so that an error names the line as an
    // editor shows it.
    ++number;
    const size_t end = text.find('\n');
    const std::string_view line = text.substr(0, end);
    // The last line may lack a newline. Adding 1 to npos would wrap to 0 and parse the same line
    // forever.
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    std::vector<Token> tokens;
    std::string message;
    if (!Tokenize(line, tokens, message)) {
      error = {number, message};
      return false;
    }
    if (tokens.empty()) continue;
    LineParser parser(std::move(tokens));
    if (!ParseLine(parser, parsed)) {
      error = {number, parser.Error()};
      return false;
    }
  }
  script = std::move(parsed);
  return true;
}

}  // namespace scriptable
