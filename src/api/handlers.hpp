// Handlers: the one record every endpoint works on, shared by all request
// threads. Its fields are set once at start and only read afterwards; the
// objects they point to are thread-safe themselves.
#pragma once

#include <memory>
#include <string>

#include "api/http.hpp"
#include "api/response.hpp"
#include "api/website.hpp"
#include "auth/authenticator.hpp"
#include "base/context.hpp"
#include "config/config.hpp"
#include "log/logger.hpp"

namespace lumio::api {

// The export ticket store arrives with the export endpoints.
class ExportTickets;

struct Handlers {
  std::shared_ptr<const config::Config> config;
  std::shared_ptr<log::Logger> logger;
  std::shared_ptr<auth::Authenticator> auth;
  std::shared_ptr<const FileTree> web;  // the web client's files
  bool has_index = false;                        // whether `web` has "index.html"
  std::shared_ptr<ExportTickets> export_tickets;

  // Shorthands for the shared helpers with this record's logger.
  Response fail(const Request& req, const Error& err) const { return api::fail(*logger, req, err); }
  Response fail_db(const Request& req, const Error& err) const { return api::fail_db(*logger, req, err); }

  // Health and authentication (auth_handler.cpp).
  Response health(Request& req, const Context& ctx) const;
  Response auth_status(Request& req, const Context& ctx) const;
  Response setup_password(Request& req, const Context& ctx) const;
  Response login(Request& req, const Context& ctx) const;
  Response session(Request& req, const Context& ctx) const;
  Response logout(Request& req, const Context& ctx) const;
  Response change_password(Request& req, const Context& ctx) const;

  // The candidate unchanged, or a client error ("密码不能为空", "密码至少 6 位",
  // "密码不能超过 72 字节").
  static Result<std::string> check_password(const std::string& candidate);
  // Hashes the new password, writes the hash into the configuration file and
  // only then makes it the password in memory (which rotates the token key).
  Status persist_password(const std::string& password) const;

  // The not-found handler: a JSON 404 under "/api/", the web client elsewhere
  // (static.cpp).
  Response serve_static(Request& req, const Context& ctx) const;
};

}  // namespace lumio::api
