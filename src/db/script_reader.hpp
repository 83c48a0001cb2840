// Reading a script as a stream: byte sources (a range of an open file, a
// gzip stream inflated on the fly, a capped source) and ScriptReader, which
// cuts what a source gives into statements with ScriptScanner while holding
// only the statement being collected, and hands a COPY block's data rows on
// in pieces. Memory stays flat whatever the script's size. One reader per
// thread.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "db/script_split.hpp"

namespace lumio::db {

// A stream of bytes. read fills up to `n` bytes and returns how many; 0 means
// the end.
class ScriptSource {
 public:
  virtual ~ScriptSource() = default;
  virtual Result<std::size_t> read(char* out, std::size_t n) = 0;
};

// The bytes of a text held by the caller.
std::unique_ptr<ScriptSource> string_source(std::string_view text);
// `length` bytes of the open file `fd` from `start` (pread: the descriptor's
// position is not used, so several sources may read one file).
std::unique_ptr<ScriptSource> file_source(int fd, std::int64_t start, std::int64_t length);
// The inflated bytes of a gzip stream (members one after the other, as gzip
// writes them when files are concatenated). Failures are client errors:
// "不是 gzip 文件", "gzip 数据已损坏: %s", "gzip 文件不完整（被截断）".
std::unique_ptr<ScriptSource> gzip_source(std::unique_ptr<ScriptSource> inner);
// The inner source, failing with `over` as soon as it gives more than `limit` bytes.
std::unique_ptr<ScriptSource> capped_source(std::unique_ptr<ScriptSource> inner, std::int64_t limit, Error over);
// Whether bytes start like a gzip stream (1f 8b).
bool is_gzip_magic(std::string_view head);

class ScriptReader {
 public:
  // `file` names the script in messages. A line or a statement longer than
  // `max_statement` bytes is refused.
  ScriptReader(std::string_view engine, std::string file, std::unique_ptr<ScriptSource> source,
               std::size_t max_statement = kMaxStatementBytes);
  ~ScriptReader();

  // The next statement, or nothing at the end of the script. Client errors:
  // a psql meta-command that cannot run (naming the file and its line), a
  // COPY block cut before its "\." line, a statement over the cap, and the
  // source's own failures. After a COPY statement the caller takes its data
  // with copy_piece (or next() skips it).
  Result<std::optional<ScriptStatement>> next();
  // A statement from next() that the caller is done with (see
  // ScriptScanner::recycle).
  void recycle(ScriptStatement&& st) { scanner_.recycle(std::move(st.sql)); }
  // Appends the next whole data rows of the current COPY block to `out`
  // (about `piece` bytes at most, at least one row) and returns true, or
  // returns false once the block's "\." line has been read.
  Result<bool> copy_piece(std::string& out, std::size_t piece = kCopyPiece);

  // Script bytes consumed: through the last statement handed out (its
  // delimiter), or through the COPY rows handed out.
  std::int64_t bytes_done() const { return done_; }
  // Rows of the current (or last) COPY block handed out so far.
  std::int64_t copy_rows() const { return copy_rows_; }
  // Rows of all COPY blocks read so far.
  std::int64_t all_copy_rows() const { return all_copy_rows_; }
  // Bytes the source has given so far.
  std::int64_t bytes_read() const { return read_total_; }

  static constexpr std::size_t kMaxStatementBytes = 128u << 20;
  static constexpr std::size_t kCopyPiece = 256u << 10;

 private:
  // The next line (without its line feed) into `line`; false at the end.
  // `last` tells that no line feed ended it.
  Result<bool> next_line(std::string_view& line, bool& last);
  Status fill();
  Error client(std::string message) const;

  std::string file_;
  std::unique_ptr<ScriptSource> source_;
  std::size_t max_;
  ScriptScanner scanner_;
  std::string buf_;
  std::size_t pos_ = 0;  // the first unconsumed byte of buf_
  std::size_t search_from_ = 0;  // bytes before it hold no line feed past pos_
  std::int64_t line_offset_ = 0;  // script offset of the last line's start
  std::int64_t buf_offset_ = 0;  // script offset of buf_[0]
  bool eof_ = false;
  bool finished_ = false;
  bool line_last_ = false;  // the line being scanned ends the text
  std::size_t ready_next_ = 0;
  bool copy_open_ = false;  // a COPY statement went out; its data is not read yet
  int copy_line_ = 0;
  std::int64_t copy_lines_ = 0;
  std::int64_t copy_rows_ = 0;
  std::int64_t all_copy_rows_ = 0;
  std::int64_t done_ = 0;
  std::int64_t read_total_ = 0;
};

// What a first pass over a script finds: the counts, the bytes it holds and
// its first statements (texts cut to `sample_runes` code points plus "…",
// made valid UTF-8). Fails like ScriptReader::next.
struct ScriptScan {
  std::int64_t statements = 0;
  std::int64_t writes = 0;  // statements whose query flag is false (COPY blocks included)
  std::int64_t copy_blocks = 0;
  std::int64_t copy_rows = 0;
  std::int64_t bytes = 0;
  std::vector<ScriptStatement> samples;
};
Result<ScriptScan> scan_script(std::string_view engine, std::string name, std::unique_ptr<ScriptSource> source,
                               std::size_t samples, std::size_t sample_runes);

}  // namespace lumio::db
