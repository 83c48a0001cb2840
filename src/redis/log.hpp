// The client's own log lines (reconnects, retries, protocol fallback), handed
// to one process-wide hook so the application decides where they go.
#pragma once

#include <functional>
#include <initializer_list>
#include <span>
#include <string>
#include <string_view>

namespace lumio::redis {

// Receives a format text whose only placeholders are "%s" (and "%%" for a
// literal percent sign) and one argument text per "%s". Lines carry no tag
// naming the client; the receiver adds its own. Lines never carry a
// password or a server reply that might echo one. Called on the thread that
// met the event, possibly several at once: the hook must be thread-safe and
// must not call back into a Redis client.
using LogHook = std::function<void(std::string_view format, std::span<const std::string> args)>;

// Installs the hook (an empty one drops lines, the default). Thread-safe; a
// line being delivered while the hook changes goes to the old or the new one.
void set_log_hook(LogHook hook);

// Fills the "%s" placeholders in order; missing arguments leave "%s" as is,
// surplus ones are ignored.
std::string format_log_line(std::string_view format, std::span<const std::string> args);

// Delivers one line to the installed hook, if any.
void log_line(std::string_view format, std::initializer_list<std::string> args);

}  // namespace lumio::redis
