// Reading a CSV file as a stream of records for an import: a dialect
// (delimiter, quote character, encoding) and CsvReader, which decodes the
// bytes of a source (UTF-8 as it is, GBK through iconv) and cuts them into
// records while holding only the record being read. Memory stays flat
// whatever the file's size. One reader per thread.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "db/script_reader.hpp"

namespace lumio::db {

enum class CsvEncoding { Utf8, Gbk };

struct CsvDialect {
  char delimiter = ',';
  char quote = '"';  // '\0': no quoting, every byte is data
  CsvEncoding encoding = CsvEncoding::Utf8;
};

// One record: its fields, whether each was written in quotes (a quoted
// field never matches the NULL marker), and the physical line (1-based) it
// starts on.
struct CsvRecord {
  std::int64_t line = 0;
  std::vector<std::string> fields;
  std::vector<bool> quoted;
};

// The dialect's choices from the form's texts: delimiter "," ";" "|" "\t"
// (also "tab") or any other single byte; quote "\"" or "'" or "" (none);
// encoding "utf-8" (also "utf8", "") or "gbk" (also "gb18030", "gb2312").
// Anything else is a client error naming the choice.
Result<CsvDialect> csv_dialect_of(std::string_view delimiter, std::string_view quote, std::string_view encoding);

class CsvReader {
 public:
  CsvReader(CsvDialect dialect, std::unique_ptr<ScriptSource> source);
  ~CsvReader();
  CsvReader(const CsvReader&) = delete;
  CsvReader& operator=(const CsvReader&) = delete;

  // The next record into `rec` (its vectors reused), or false at the end.
  // Records end at LF, CR LF or a lone CR outside quotes; inside quotes a
  // line break is data and a doubled quote is one quote. A UTF-8 byte-order
  // mark at the start is dropped; lines holding nothing are skipped. Client
  // errors naming the line: a quoted field left open at the end of the file,
  // bytes after a closing quote, text that is not valid in the encoding, a
  // UTF-16 file, a record over kMaxRecordBytes; and the source's failures.
  Result<bool> next(CsvRecord& rec);

  // Bytes of the source consumed so far (before decoding).
  std::int64_t bytes_read() const { return raw_read_; }

  static constexpr std::size_t kMaxRecordBytes = 64u << 20;
  static constexpr std::size_t kReadPiece = 256u << 10;

 private:
  // Makes more decoded bytes available; false at the end of the source.
  Result<bool> fill();
  Error client(std::int64_t line, std::string message) const;

  CsvDialect dialect_;
  std::unique_ptr<ScriptSource> source_;
  void* iconv_ = nullptr;    // iconv_t for GBK
  std::string raw_;          // undecoded bytes (an incomplete GBK sequence)
  std::string buf_;          // decoded bytes
  std::size_t pos_ = 0;
  std::int64_t raw_read_ = 0;
  std::int64_t line_ = 1;
  bool started_ = false;
  bool eof_ = false;
  bool bad_bytes_ = false;   // the decoder met bytes invalid in the encoding
};

}  // namespace lumio::db
