// The login token as a request carries it (Authorization header or "token"
// query parameter) and its verification: any header, query and token text
// is refused with the one rejection error (the fuzzer cannot sign), and
// nothing crashes on the way.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>

#include "api/http.hpp"
#include "api/response.hpp"
#include "auth/authenticator.hpp"
#include "base/random.hpp"

namespace {

lumio::auth::Authenticator& authenticator() {
  static std::unique_ptr<lumio::auth::Authenticator> a = [] {
    auto r = lumio::auth::Authenticator::create("fuzz-password", "fuzz-secret", std::chrono::hours(1));
    if (!r) std::abort();
    return std::move(*r);
  }();
  return *a;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // The first line is the Authorization header, the rest the request target.
  std::string_view in(reinterpret_cast<const char*>(data), size);
  auto nl = in.find('\n');
  std::string_view header = in.substr(0, nl);
  std::string_view target = nl == std::string_view::npos ? std::string_view() : in.substr(nl + 1);

  lumio::api::Request req;
  if (!req.set_target("/api/v1/connections?" + std::string(target))) return 0;
  if (!header.empty()) req.headers.add("Authorization", std::string(header));
  std::string token = lumio::api::bearer_token(req);

  auto& auth = authenticator();
  // A token made up by the fuzzer is never one that was signed.
  for (const std::string& t : {token, std::string(in)}) {
    auto r = auth.verify(t);
    if (r || r.error().message() != "登录状态已失效，请重新登录") std::abort();
  }
  (void)lumio::rnd::base64url_decode(in);

  return 0;
}
