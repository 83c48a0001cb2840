// multipart/form-data bodies as a browser sends them to the script
// endpoints: optional text fields, then the file field "file".
#pragma once

#include <string>
#include <utility>
#include <vector>

namespace lumio::testing {

inline constexpr const char* kType = "multipart/form-data; boundary=lumioBoundary7";

inline std::string form(const std::string& filename, const std::string& content,
                        const std::vector<std::pair<std::string, std::string>>& fields = {}) {
  std::string b;
  for (const auto& [k, v] : fields)
    b += "--lumioBoundary7\r\nContent-Disposition: form-data; name=\"" + k + "\"\r\n\r\n" + v + "\r\n";
  b += "--lumioBoundary7\r\nContent-Disposition: form-data; name=\"file\"; filename=\"" + filename +
       "\"\r\nContent-Type: application/octet-stream\r\n\r\n" + content + "\r\n--lumioBoundary7--\r\n";
  return b;
}

}  // namespace lumio::testing
