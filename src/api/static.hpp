// Pieces of web client serving that are worth testing on their own.
#pragma once

#include <string>
#include <string_view>

#include "api/http.hpp"
#include "api/website.hpp"

namespace lumio::api {

// Lexical cleaning as if rooted at "/": repeated slashes collapse, "." and
// ".." resolve, nothing climbs above the root. Always begins with "/".
std::string clean_path(std::string_view path);
// Whether the path names a regular file of the tree (not a directory).
bool file_exists(const FileTree& tree, std::string_view path);
// The content type by the name's extension, else by a look at the data.
std::string content_type_for(std::string_view name, std::string_view data);
// A file of the tree with its validators (ETag, Last-Modified → 304) and a
// single byte range (206, or 416 when unsatisfiable). Cache-Control is the
// caller's.
Response serve_file(const Request& req, const FileTree& tree, const std::string& name, const FileInfo& info);

}  // namespace lumio::api
