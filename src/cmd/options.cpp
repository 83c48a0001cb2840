/*
 * Turns the command line into a Parsed value and builds the texts printed in answer to it.
 * parse_options walks the arguments once from the left and settles on an outcome: Run with the
 * options gathered, Help at once, or Error through the helper error(), which starts from a fresh
 * Parsed and so drops options read before the mistake. The texts are only assembled here; printing
 * them and choosing the exit code is left to the caller.
 */
#include "cmd/options.hpp"

#include "buildinfo/buildinfo.hpp"
#include "config/paths.hpp"

namespace lumio::cmd {
namespace {

// The boolean spellings a flag value may take: 1 t T TRUE true True and
// 0 f F FALSE false False.
bool parse_bool(std::string_view s, bool& out) {
  if (s == "1" || s == "t" || s == "T" || s == "TRUE" || s == "true" || s == "True") {
    out = true;
    return true;
  }
  if (s == "0" || s == "f" || s == "F" || s == "FALSE" || s == "false" || s == "False") {
    out = false;
    return true;
  }
  return false;
}

Parsed error(std::string message) {
  Parsed p;
  p.outcome = Parsed::Outcome::Error;
  p.error = std::move(message);
  return p;
}

}  // namespace

Parsed parse_options(const std::vector<std::string>& args) {
  Parsed out;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& s = args[i];
    if (s.size() < 2 || s[0] != '-') break;  // first non-option
    std::size_t minuses = 1;
    if (s[1] == '-') {
      minuses = 2;
      if (s.size() == 2) break;  // "--" ends the options
    }
    std::string name = s.substr(minuses);
    // Refuses a third dash and a missing name: "---v" leaves "-v" and "-=x" leaves "=x" once the
    // dashes are cut.
    if (name.empty() || name[0] == '-' || name[0] == '=') return error("bad flag syntax: " + s);
    std::string value;
    bool has_value = false;
    if (auto eq = name.find('='); eq != std::string::npos) {
      value = name.substr(eq + 1);
      name.resize(eq);
      has_value = true;
    }
    if (name == "v") {
      // A bare -v means true and does not take the next argument: in "-v false" the word "false"
      // is a non-option and ends the parsing.
      bool b = true;
      if (has_value && !parse_bool(value, b))
        return error("invalid boolean value \"" + value + "\" for -v: parse error");
      out.options.version = b;
    } else if (name == "c") {
      if (!has_value) {
        if (i + 1 >= args.size()) return error("flag needs an argument: -c");
        // The next argument is taken whatever it looks like, so "-c -v" sets the path to "-v";
        // advancing i keeps it from being parsed again.
        value = args[++i];
      }
      out.options.config = value;
    } else if (name == "h" || name == "help") {
      out.outcome = Parsed::Outcome::Help;
      return out;
    } else {
      return error("flag provided but not defined: -" + name);
    }
  }
  return out;
}

std::string usage_text() {
  // One block per option: name and type, then the tab-indented help line.
  return "lumio - 数据库 Web 管理工具\n\n用法:\n  lumio [-c config/main.toml] [-v]\n\n参数:\n"
         "  -c string\n"
         "    \t配置文件路径（默认 config/main.toml）\n"
         "  -v\t打印版本信息后退出\n";
}

std::string version_text() {
  std::string out = "lumio - 数据库 Web 管理工具\n";
  out += "version: ";
  out += buildinfo::stamp();
  out += '\n';
  out += "compiler: ";
  out += buildinfo::compiler();
  out += '\n';
  for (const auto& s : buildinfo::settings()) {
    if (s.key != "vcs.revision" && s.key != "vcs.time" && s.key != "vcs.modified") continue;
    out += s.key;
    out += ": ";
    out += s.value;
    out += '\n';
  }
  return out;
}

bool is_installer_name(std::string_view argv0) {
  std::string name = config::paths::base(argv0);
  if (name.size() > 3 && name.ends_with(".exe")) name.resize(name.size() - 4);
  return name == "lumio-setup";
}

}  // namespace lumio::cmd
