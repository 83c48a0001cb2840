#include "db/script_split.hpp"

#include <array>
#include <cstring>
#include <nlohmann/json.hpp>

#include "base/text.hpp"
#include "db/statement.hpp"

namespace lumio::db {

namespace {

bool ascii_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool ascii_digit(char c) { return c >= '0' && c <= '9'; }

bool continues_with(std::string_view line, std::size_t i, std::string_view what) {
  if (what.size() == 1) return line[i] == what[0];
  return line.size() - i >= what.size() && line.compare(i, what.size(), what) == 0;
}
bool continues_with(std::string_view line, std::size_t i, char a, char b) {
  return i + 1 < line.size() && line[i] == a && line[i + 1] == b;
}

// The end of the run of bytes from i that are neither a nor b.
std::size_t run_end(std::string_view line, std::size_t i, char a, char b) {
  const std::size_t n = line.size();
  if (a == b) {
    const void* p = i < n ? std::memchr(line.data() + i, a, n - i) : nullptr;
    return p ? static_cast<std::size_t>(static_cast<const char*>(p) - line.data()) : n;
  }
  while (i < n && line[i] != a && line[i] != b) ++i;
  return i;
}

// The scanner of one split_script call. Quote and comment states live for
// the whole text, so strings, dollar bodies and comments may span lines.
class Splitter {
 public:
  Splitter(bool mysql, std::size_t text_size) : mysql_(mysql) {
    out_.reserve(32);
    // Most scripts are many short statements; a buffer of a few KiB avoids
    // regrowing it from nothing for each of them.
    buffer_.reserve(std::min<std::size_t>(text_size, 4096));
    set_delimiter(";");
  }

  void run(std::string_view text) {
    std::size_t pos = 0;
    while (true) {
      ++line_no_;
      const std::size_t nl = text.find('\n', pos);
      const bool last = nl == std::string_view::npos;
      std::string_view line = text.substr(pos, last ? std::string_view::npos : nl - pos);
      if (!line.empty() && line.back() == '\r') line.remove_suffix(1);

      bool directive = false;
      if (mysql_ && quote_ == 0 && depth_ == 0 && !started_) {
        if (auto d = parse_delimiter_directive(line)) {
          set_delimiter(std::move(*d));
          directive = true;  // the line adds nothing, not even its line feed
        }
      }
      if (!directive) {
        scan(line);
        if (!last) buffer_ += '\n';
      }
      if (last) break;
      pos = nl + 1;
    }
    flush();
  }

  std::vector<ScriptStatement> take() { return std::move(out_); }

 private:
  void mark_start() {
    if (!started_) {
      started_ = true;
      start_line_ = line_no_;
    }
  }

  void flush() {
    std::string_view trimmed = text::trim_space(buffer_);
    if (started_ && !trimmed.empty()) {
      out_.push_back(ScriptStatement{std::string(trimmed), start_line_, is_query_statement(trimmed)});
    }
    buffer_.clear();
    started_ = false;
    start_line_ = 0;
  }

  void set_delimiter(std::string d) {
    delimiter_ = std::move(d);
    // Bytes at which the Normal state has to look closer; every other byte
    // is appended as part of a run.
    special_.fill(false);
    for (char c : std::string_view(mysql_ ? "'\"`#-/" : "'\"-/$")) special_[static_cast<unsigned char>(c)] = true;
    special_[static_cast<unsigned char>(delimiter_[0])] = true;
  }

  void scan(std::string_view line) {
    const std::size_t n = line.size();
    std::size_t i = 0;
    while (i < n) {
      if (depth_ > 0) {
        i = in_block_comment(line, i);
      } else if (quote_ != 0) {
        i = in_quotes(line, i);
      } else if (!dollar_.empty()) {
        i = in_dollar_body(line, i);
      } else {
        i = normal(line, i);
        if (i == std::string_view::npos) return;  // a line comment took the rest
      }
    }
  }

  std::size_t in_block_comment(std::string_view line, std::size_t i) {
    if (!mysql_ && continues_with(line, i, '/', '*')) {
      buffer_ += "/*";
      ++depth_;
      return i + 2;
    }
    if (continues_with(line, i, '*', '/')) {
      buffer_ += "*/";
      if (depth_ == 1) {
        if (version_) mark_start();
        version_ = false;
      }
      --depth_;
      return i + 2;
    }
    // Under the MySQL rules comments do not nest: only "*/" matters.
    std::size_t j = run_end(line, i + 1, '*', mysql_ ? '*' : '/');
    buffer_.append(line, i, j - i);
    return j;
  }

  std::size_t in_quotes(std::string_view line, std::size_t i) {
    const char q = quote_;
    const char c = line[i];
    if (mysql_ && q == '\'' && c == '\\' && i + 1 < line.size()) {
      buffer_.append(line, i, 2);  // an escaped character never closes the string
      return i + 2;
    }
    if (c == q) {
      if (i + 1 < line.size() && line[i + 1] == q) {
        buffer_.append(line, i, 2);  // a doubled quote: the string goes on
        return i + 2;
      }
      buffer_ += c;
      quote_ = 0;
      return i + 1;
    }
    std::size_t j = run_end(line, i + 1, q, mysql_ && q == '\'' ? '\\' : q);
    buffer_.append(line, i, j - i);
    return j;
  }

  std::size_t in_dollar_body(std::string_view line, std::size_t i) {
    if (continues_with(line, i, dollar_)) {
      buffer_ += dollar_;
      i += dollar_.size();
      dollar_.clear();
      return i;
    }
    std::size_t j = run_end(line, i + 1, '$', '$');
    buffer_.append(line, i, j - i);
    return j;
  }

  // One step of the Normal state; npos when the rest of the line was a comment.
  std::size_t normal(std::string_view line, std::size_t i) {
    const std::size_t n = line.size();
    const char c = line[i];
    if (c == '\'' || c == '"' || (mysql_ && c == '`')) {
      mark_start();
      buffer_ += c;
      quote_ = c;
      return i + 1;
    }
    if ((continues_with(line, i, '-', '-') && (!mysql_ || i + 2 == n || line[i + 2] == ' ' || line[i + 2] == '\t')) ||
        (mysql_ && c == '#')) {
      buffer_.append(line, i, n - i);  // a line comment does not mark the start
      return std::string_view::npos;
    }
    if (continues_with(line, i, '/', '*')) {
      if (mysql_ && i + 2 < n && line[i + 2] == '!') {
        version_ = true;  // MySQL runs what such a comment holds: it is code
        mark_start();
      } else {
        version_ = false;
      }
      buffer_ += "/*";
      depth_ = 1;
      return i + 2;
    }
    if (!mysql_ && c == '$') {
      mark_start();
      std::string_view tag = dollar_quote_tag(line.substr(i));
      if (tag.empty()) {
        buffer_ += '$';
        return i + 1;
      }
      buffer_ += tag;
      dollar_ = std::string(tag);
      return i + tag.size();
    }
    if (continues_with(line, i, delimiter_)) {
      flush();
      return i + delimiter_.size();
    }
    // A run of ordinary bytes up to the next one that may start something.
    std::size_t j = i + 1;
    while (j < n && !special_[static_cast<unsigned char>(line[j])]) ++j;
    for (std::size_t k = i; k < j; ++k) {
      if (!is_script_space(line[k])) {
        mark_start();
        break;
      }
    }
    buffer_.append(line, i, j - i);
    return j;
  }

  const bool mysql_;
  std::string delimiter_;
  std::array<bool, 256> special_{};
  std::string buffer_;
  bool started_ = false;
  int start_line_ = 0;
  int line_no_ = 0;
  char quote_ = 0;  // the open quote character: ', " or `; 0 outside quotes
  std::string dollar_;
  int depth_ = 0;
  bool version_ = false;
  std::vector<ScriptStatement> out_;
};

}  // namespace

std::vector<ScriptStatement> split_script(std::string_view engine, std::string_view script) {
  Splitter s(engine == "mysql", script.size());
  s.run(script);
  return s.take();
}

std::string_view dollar_quote_tag(std::string_view rest) {
  if (rest.empty() || rest[0] != '$') return {};
  for (std::size_t i = 1; i < rest.size(); ++i) {
    const char c = rest[i];
    if (c == '$') return rest.substr(0, i + 1);
    const bool name_char = ascii_letter(c) || c == '_' || (i >= 2 && ascii_digit(c));
    if (!name_char) return {};
  }
  return {};
}

std::optional<std::string> parse_delimiter_directive(std::string_view line) {
  std::string_view s = text::trim_space(line);
  if (s.size() <= 9 || !text::starts_with_ci(s, "delimiter") || (s[9] != ' ' && s[9] != '\t')) return std::nullopt;
  std::string_view rest = text::trim_space(s.substr(9));
  if (rest.empty()) return std::nullopt;
  return std::string(rest.substr(0, std::min(rest.find_first_of(" \t"), rest.size())));
}

ScriptStats script_stats(const ScriptFile& file) {
  ScriptStats st;
  st.statements = static_cast<int>(file.statements.size());
  for (const ScriptStatement& s : file.statements)
    if (!s.query) ++st.writes;
  return st;
}

namespace {
template <class J>
void statement_json(J& j, const ScriptStatement& v) {
  j = J::object();
  j["sql"] = v.sql;
  j["line"] = v.line;
  j["query"] = v.query;
}
}  // namespace

void to_json(nlohmann::json& j, const ScriptStatement& v) { statement_json(j, v); }
void to_json(nlohmann::ordered_json& j, const ScriptStatement& v) { statement_json(j, v); }

}  // namespace lumio::db
