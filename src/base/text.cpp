#include "base/text.hpp"

#include <cstdint>
#include <cstdio>
#include <cstring>

namespace lumio::text {

char32_t decode_utf8(std::string_view s, std::size_t& i, bool* valid) {
  auto bad = [&]() -> char32_t {
    ++i;
    if (valid) *valid = false;
    return 0xFFFD;
  };
  const auto b0 = static_cast<unsigned char>(s[i]);
  if (valid) *valid = true;
  if (b0 < 0x80) {
    ++i;
    return b0;
  }
  int len;
  char32_t cp;
  char32_t min;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    len = 2, cp = b0 & 0x1F, min = 0x80;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    len = 3, cp = b0 & 0x0F, min = 0x800;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    len = 4, cp = b0 & 0x07, min = 0x10000;
  } else {
    return bad();
  }
  if (i + len > s.size()) return bad();
  for (int k = 1; k < len; ++k) {
    const auto b = static_cast<unsigned char>(s[i + k]);
    if ((b & 0xC0) != 0x80) return bad();
    cp = (cp << 6) | (b & 0x3F);
  }
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return bad();
  i += len;
  return cp;
}

void append_utf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

bool valid_utf8(std::string_view s) {
  const char* p = s.data();
  const std::size_t n = s.size();
  for (std::size_t i = 0; i < n;) {
    // Runs of ASCII, the bulk of most texts, are skipped eight bytes at a time.
    for (std::uint64_t word; i + 8 <= n; i += 8) {
      std::memcpy(&word, p + i, 8);
      if ((word & 0x8080808080808080ULL) != 0) break;
    }
    while (i < n && static_cast<unsigned char>(p[i]) < 0x80) ++i;
    if (i == n) break;
    bool ok;
    decode_utf8(s, i, &ok);
    if (!ok) return false;
  }
  return true;
}

std::size_t count_runes(std::string_view s) {
  std::size_t n = 0;
  for (std::size_t i = 0; i < s.size(); ++n) decode_utf8(s, i);
  return n;
}

std::string truncate_runes(std::string_view s, std::size_t max) {
  std::size_t i = 0;
  for (std::size_t n = 0; n < max && i < s.size(); ++n) decode_utf8(s, i);
  if (i >= s.size()) return std::string(s);
  std::string out(s.substr(0, i));
  out += "…";
  return out;
}

bool is_space(char32_t cp) {
  switch (cp) {
    case ' ': case '\t': case '\n': case '\v': case '\f': case '\r':
    case 0x85: case 0xA0: case 0x1680: case 0x2028: case 0x2029:
    case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return cp >= 0x2000 && cp <= 0x200A;
  }
}

std::string_view trim_space(std::string_view s) {
  std::size_t start = 0;
  while (start < s.size()) {
    std::size_t j = start;
    if (!is_space(decode_utf8(s, j))) break;
    start = j;
  }
  // From the end backwards, so the cost is the white space removed, not the
  // length of the text (statements of a 32 MiB script are trimmed one by one).
  // A code point starts at a byte that is no continuation byte; anything that
  // does not decode to exactly the bytes up to `end` is an invalid byte, which
  // is never white space.
  std::size_t end = s.size();
  while (end > start) {
    std::size_t j = end - 1;
    while (j > start && end - j < 4 && (static_cast<unsigned char>(s[j]) & 0xC0) == 0x80) --j;
    std::size_t i = j;
    bool valid;
    char32_t cp = decode_utf8(s, i, &valid);
    if (!valid || i != end || !is_space(cp)) break;
    end = j;
  }
  return s.substr(start, end - start);
}

std::string to_lower_ascii(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

bool iequals_ascii(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

bool starts_with_ci(std::string_view s, std::string_view prefix) {
  return s.size() >= prefix.size() && iequals_ascii(s.substr(0, prefix.size()), prefix);
}

std::string percent_encode(std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  for (const char ch : s) {
    const auto c = static_cast<unsigned char>(ch);
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
        c == '_' || c == '~') {
      out += ch;
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 0x0F];
    }
  }
  return out;
}

namespace {

// Printable code points, approximated: controls, separators other than the
// ASCII space, surrogates, private use, soft hyphen and noncharacters are not
// printable. Unassigned code points are treated as printable.
bool printable(char32_t cp) {
  if (cp < 0x20 || cp == 0x7F) return false;
  if (cp >= 0x80 && cp < 0xA0) return false;
  if (cp == 0xAD) return false;
  if (cp == 0xA0 || cp == 0x1680 || (cp >= 0x2000 && cp <= 0x200F) || cp == 0x2028 || cp == 0x2029 ||
      (cp >= 0x202A && cp <= 0x202F) || cp == 0x205F || (cp >= 0x2060 && cp <= 0x206F) || cp == 0x3000 ||
      cp == 0xFEFF)
    return false;
  if (cp >= 0xE000 && cp <= 0xF8FF) return false;
  if (cp >= 0xFFF9 && cp <= 0xFFFB) return false;
  if ((cp & 0xFFFE) == 0xFFFE) return false;
  if (cp >= 0xF0000) return false;
  return true;
}

}  // namespace

std::string quote(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out += '"';
  char buf[16];
  for (std::size_t i = 0; i < s.size();) {
    std::size_t start = i;
    bool ok;
    char32_t cp = decode_utf8(s, i, &ok);
    if (!ok) {
      std::snprintf(buf, sizeof buf, "\\x%02x", static_cast<unsigned char>(s[start]));
      out += buf;
      continue;
    }
    switch (cp) {
      case '"': out += "\\\""; continue;
      case '\\': out += "\\\\"; continue;
      case '\a': out += "\\a"; continue;
      case '\b': out += "\\b"; continue;
      case '\f': out += "\\f"; continue;
      case '\n': out += "\\n"; continue;
      case '\r': out += "\\r"; continue;
      case '\t': out += "\\t"; continue;
      case '\v': out += "\\v"; continue;
      default: break;
    }
    if (printable(cp)) {
      out.append(s.substr(start, i - start));
    } else if (cp < 0x20 || cp == 0x7F) {
      std::snprintf(buf, sizeof buf, "\\x%02x", static_cast<unsigned>(cp));
      out += buf;
    } else if (cp < 0x10000) {
      std::snprintf(buf, sizeof buf, "\\u%04x", static_cast<unsigned>(cp));
      out += buf;
    } else {
      std::snprintf(buf, sizeof buf, "\\U%08x", static_cast<unsigned>(cp));
      out += buf;
    }
  }
  out += '"';
  return out;
}

bool json_depth_exceeds(std::string_view json, std::size_t max_depth) {
  if (json.starts_with("\xEF\xBB\xBF")) json.remove_prefix(3);
  std::size_t depth = 0;
  bool in_string = false;
  for (std::size_t i = 0; i < json.size(); ++i) {
    const char c = json[i];
    if (in_string) {
      if (c == '\\') ++i;  // the escaped byte cannot end the string
      else if (c == '"') in_string = false;
      continue;
    }
    switch (c) {
      case '[':
      case '{':
        if (++depth > max_depth) return true;
        break;
      case ']':
      case '}':
        // Back at the top: the first value is complete.
        if (depth <= 1) return false;
        --depth;
        break;
      case '"':
        if (depth == 0) return false;  // the value is a string
        in_string = true;
        break;
      case ' ':
      case '\t':
      case '\n':
      case '\r':
        break;
      default:
        if (depth == 0) return false;  // the value is a scalar
        break;
    }
  }
  return false;
}

void append_json_string(std::string& out, std::string_view s, InvalidUtf8 invalid) {
  static constexpr char kHex[] = "0123456789abcdef";
  const auto escape_u00 = [&out](unsigned char c) {
    out += "\\u00";
    out += kHex[c >> 4];
    out += kHex[c & 0x0F];
  };
  out += '"';
  std::size_t i = 0;
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '<': case '>': case '&': escape_u00(c); break;
        default:
          if (c < 0x20) escape_u00(c);
          else out += static_cast<char>(c);
      }
      ++i;
      continue;
    }
    const std::size_t start = i;
    bool valid = true;
    const char32_t cp = decode_utf8(s, i, &valid);
    if (!valid) {
      out += invalid == InvalidUtf8::Escape ? "\\ufffd" : "\xEF\xBF\xBD";
    } else if (cp == 0x2028) {
      out += "\\u2028";
    } else if (cp == 0x2029) {
      out += "\\u2029";
    } else {
      out.append(s.substr(start, i - start));
    }
  }
  out += '"';
}

}  // namespace lumio::text
