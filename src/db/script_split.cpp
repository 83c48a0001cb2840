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

bool is_word_byte(char c) { return ascii_letter(c) || ascii_digit(c) || c == '_' || static_cast<unsigned char>(c) >= 0x80; }

// psql meta-commands that only guard psql itself and change nothing on the
// server: a plain pg_dump opens with "\restrict KEY" and ends with
// "\unrestrict KEY".
bool harmless_meta(std::string_view line) {
  std::string_view cmd = line.substr(0, line.find_first_of(" \t"));
  return cmd == "\\restrict" || cmd == "\\unrestrict";
}

}  // namespace

// The scanner. Quote and comment states live for the whole text, so
// strings, dollar bodies and comments may span lines.
class ScriptScanner::Impl {
 public:
  explicit Impl(bool mysql) : mysql_(mysql) {
    out_.reserve(32);
    buffer_.reserve(4096);
    set_delimiter(";");
  }

  void line(std::string_view line, std::int64_t offset, bool last) {
    ++line_no_;
    line_offset_ = offset;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);

    if (quote_ == 0 && depth_ == 0 && dollar_.empty() && !started_) {
      if (mysql_) {
        if (auto d = parse_delimiter_directive(line)) {
          set_delimiter(std::move(*d));
          return;  // the line adds nothing, not even its line feed
        }
      } else {
        // What psql reads as a meta-command: a line whose first significant
        // byte is a backslash, between statements.
        std::string_view t = line.substr(std::min(line.size(), line.find_first_not_of(" \t")));
        if (t.starts_with('\\')) {
          if (!harmless_meta(t)) {
            ScriptStatement st;
            st.sql = std::string(text::trim_space(t));
            st.meta = st.sql;
            st.line = static_cast<int>(line_no_);
            st.end = offset + static_cast<std::int64_t>(line.size()) + (last ? 0 : 1);
            out_.push_back(std::move(st));
          }
          return;
        }
      }
    }
    rest_ = line;
    rest_at_ = 0;
    rest_last_ = last;
    line_pending_ = true;
    resume();
  }

  // Scans the current line up to the end of its next statement, or to the
  // line's end. A line may hold any number of statements ("a;a;a;..."), and
  // handing them out one at a time keeps what is waiting in ready() to one
  // statement whatever the line holds.
  void resume() {
    if (!line_pending_) return;
    const std::size_t before = out_.size();
    const std::string_view line = rest_;
    const std::size_t n = line.size();
    std::size_t i = rest_at_;
    while (i < n) {
      if (depth_ > 0) {
        i = in_block_comment(line, i);
      } else if (quote_ != 0) {
        i = in_quotes(line, i);
      } else if (!dollar_.empty()) {
        i = in_dollar_body(line, i);
      } else {
        i = normal(line, i);
        if (i == std::string_view::npos) break;  // a line comment took the rest
        if (copy_) {                             // the data starts on the next line;
          line_pending_ = false;                 // the rest of a COPY's line is not read
          return;
        }
        if (out_.size() > before && i < n) {
          rest_at_ = i;
          return;
        }
      }
    }
    line_pending_ = false;
    // White space before a statement would only be trimmed off it.
    if (!rest_last_ && !buffer_.empty()) buffer_ += '\n';
  }
  bool line_pending() const { return line_pending_; }

  void finish(std::int64_t offset) {
    line_offset_ = offset;
    flush(0);
  }

  std::vector<ScriptStatement>& ready() { return out_; }
  bool in_copy() const { return copy_; }
  void end_copy(std::int64_t lines) {
    copy_ = false;
    line_no_ += lines;
  }
  std::size_t pending_bytes() const { return buffer_.size(); }
  std::int64_t line_number() const { return line_no_; }
  void recycle(std::string&& text) {
    // A rare huge statement's room is not kept beside the next one's: a copy
    // costs little next to what the server does with such a statement.
    if (text.capacity() > spare_.capacity() && text.capacity() <= kMaxSpare) {
      spare_ = std::move(text);
      spare_.clear();
    }
  }

 private:
  void mark_start() {
    if (!started_) {
      started_ = true;
      start_line_ = line_no_;
    }
  }

  // `at` is the position in the current line just past the delimiter.
  void flush(std::size_t at) {
    std::string_view trimmed = text::trim_space(buffer_);
    if (started_ && !trimmed.empty()) {
      ScriptStatement st;
      // The statement takes the collected text itself rather than a copy (a
      // dump's INSERT is a megabyte or more); collecting goes on in the room
      // of a statement handed back through recycle().
      const auto lead = static_cast<std::size_t>(trimmed.data() - buffer_.data());
      buffer_.resize(lead + trimmed.size());
      if (lead > 0) buffer_.erase(0, lead);
      st.sql.swap(buffer_);
      buffer_.swap(spare_);
      st.line = static_cast<int>(start_line_);
      st.query = is_query_statement(st.sql);
      st.end = line_offset_ + static_cast<std::int64_t>(at);
      if (!mysql_ && is_copy_from_stdin(st.sql)) {
        st.copy = true;
        copy_ = true;
      }
      out_.push_back(std::move(st));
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
      flush(i + delimiter_.size());
      return i + delimiter_.size();
    }
    // A run of ordinary bytes up to the next one that may start something.
    std::size_t j = i + 1;
    while (j < n && !special_[static_cast<unsigned char>(line[j])]) ++j;
    std::size_t from = i;
    while (from < j && is_script_space(line[from])) ++from;
    if (from < j) mark_start();
    // White space before a statement would only be trimmed off it.
    buffer_.append(line, buffer_.empty() ? from : i, j - (buffer_.empty() ? from : i));
    return j;
  }

  static constexpr std::size_t kMaxSpare = 16u << 20;

  const bool mysql_;
  std::string delimiter_;
  std::array<bool, 256> special_{};
  std::string buffer_;
  bool started_ = false;
  std::int64_t start_line_ = 0;
  std::int64_t line_no_ = 0;
  std::int64_t line_offset_ = 0;
  char quote_ = 0;  // the open quote character: ', " or `; 0 outside quotes
  std::string dollar_;
  int depth_ = 0;
  bool version_ = false;
  bool copy_ = false;  // a COPY ... FROM STDIN went out and its data comes next
  std::string spare_;  // room for the next statement (recycle)
  std::string_view rest_;  // the line being scanned, from the caller's buffer
  std::size_t rest_at_ = 0;
  bool rest_last_ = false;
  bool line_pending_ = false;
  std::vector<ScriptStatement> out_;
};

ScriptScanner::ScriptScanner(std::string_view engine) : impl_(std::make_unique<Impl>(engine == "mysql")) {}
ScriptScanner::~ScriptScanner() = default;
void ScriptScanner::line(std::string_view line, std::int64_t offset, bool last) { impl_->line(line, offset, last); }
void ScriptScanner::finish(std::int64_t offset) { impl_->finish(offset); }
std::vector<ScriptStatement>& ScriptScanner::ready() { return impl_->ready(); }
bool ScriptScanner::line_pending() const { return impl_->line_pending(); }
void ScriptScanner::resume() { impl_->resume(); }
bool ScriptScanner::in_copy() const { return impl_->in_copy(); }
void ScriptScanner::end_copy(std::int64_t lines) { impl_->end_copy(lines); }
std::size_t ScriptScanner::pending_bytes() const { return impl_->pending_bytes(); }
std::int64_t ScriptScanner::line_number() const { return impl_->line_number(); }
void ScriptScanner::recycle(std::string&& text) { impl_->recycle(std::move(text)); }

bool is_copy_from_stdin(std::string_view statement) {
  if (first_keyword(statement) != "copy") return false;
  // The words outside quotes and comments, lower-cased: "from" directly
  // followed by "stdin".
  std::string prev;
  const std::size_t n = statement.size();
  std::size_t i = 0;
  while (i < n) {
    const char c = statement[i];
    if (c == '\'' || c == '"') {
      const std::size_t close = statement.find(c, i + 1);
      if (close == std::string_view::npos) return false;
      i = close + 1;
      prev.clear();
    } else if (continues_with(statement, i, '-', '-')) {
      const std::size_t nl = statement.find('\n', i);
      i = nl == std::string_view::npos ? n : nl + 1;
    } else if (continues_with(statement, i, '/', '*')) {
      const std::size_t close = statement.find("*/", i + 2);
      i = close == std::string_view::npos ? n : close + 2;
    } else if (is_word_byte(c)) {
      std::size_t j = i;
      while (j < n && is_word_byte(statement[j])) ++j;
      std::string word = text::to_lower_ascii(statement.substr(i, j - i));
      if (prev == "from" && word == "stdin") return true;
      prev = std::move(word);
      i = j;
    } else {
      if (!is_script_space(c)) prev.clear();
      ++i;
    }
  }
  return false;
}

std::string displayable_text(std::string_view s) {
  if (text::valid_utf8(s)) return std::string(s);
  std::string out;
  out.reserve(s.size() + 16);
  std::size_t i = 0;
  while (i < s.size()) text::append_utf8(out, text::decode_utf8(s, i));
  return out;
}

std::vector<ScriptStatement> split_script(std::string_view engine, std::string_view script) {
  ScriptScanner scanner(engine);
  std::vector<ScriptStatement> out;
  out.reserve(32);
  auto take = [&] {
    for (ScriptStatement& st : scanner.ready()) out.push_back(std::move(st));
    scanner.ready().clear();
  };
  std::size_t pos = 0;
  while (true) {
    const std::size_t nl = script.find('\n', pos);
    const bool last = nl == std::string_view::npos;
    scanner.line(script.substr(pos, last ? std::string_view::npos : nl - pos), static_cast<std::int64_t>(pos), last);
    take();
    while (scanner.line_pending()) {
      scanner.resume();
      take();
    }
    if (last) break;
    pos = nl + 1;
    if (!scanner.in_copy()) continue;
    // The data lines up to "\." belong to the COPY and are not scanned; a
    // text cut before that line leaves the rest of it as data.
    ScriptStatement& copy = out.back();
    std::int64_t lines = 0;
    while (pos < script.size()) {
      const std::size_t row_start = pos;
      const std::size_t end = std::min(script.find('\n', pos), script.size());
      const std::size_t next = end == script.size() ? end : end + 1;
      std::string_view row = script.substr(pos, end - pos);
      if (!row.empty() && row.back() == '\r') row.remove_suffix(1);
      ++lines;
      pos = next;
      if (row == "\\.") {
        copy.copy_ended = true;
        break;
      }
      copy.copy_data.append(script.substr(row_start, next - row_start));
      ++copy.copy_rows;
    }
    copy.end = static_cast<std::int64_t>(pos);
    scanner.end_copy(lines);
    // The text ends with the data: nothing is left to scan (an empty last
    // line only when the text ended in a line feed, which adds nothing).
    if (pos >= script.size()) return out;
  }
  scanner.finish(static_cast<std::int64_t>(script.size()));
  take();
  return out;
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
