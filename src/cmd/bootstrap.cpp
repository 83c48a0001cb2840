// Steps 1, 2 and 6 of the start-up: configuration bootstrap, the notice of a
// generated file and the start-up warnings.
#include <algorithm>

#include "base/text.hpp"
#include "cmd/startup.hpp"
#include "config/paths.hpp"

namespace lumio::cmd {

namespace {
// Has to be one of the names config::load searches for when given an empty path; otherwise the
// reload in bootstrap would not find the file just written.
constexpr const char* kGeneratedRelative = "config/main.toml";
}

Result<std::string> generate_at(const std::string& path) {
  if (auto st = config::generate(path); !st && !st.error().is(ErrorKind::FileExists)) return fail(st.error());
  return config::paths::absolute_or_same(path);
}

Result<Bootstrapped> bootstrap(const std::string& path) {
  auto loaded = config::load(path);
  if (loaded) return Bootstrapped{std::move(loaded->config), std::move(loaded->warnings), {}};
  // Only a search that found nothing goes on to generate. A missing file named by the caller, or a
  // file that is found but does not decode, returns its error here, so a mistyped path creates
  // nothing and a broken configuration is not hidden by a fresh template.
  if (!path.empty() || !loaded.error().is(ErrorKind::ConfigNotFound)) return fail(loaded.error());

  auto generated = generate_at(kGeneratedRelative);
  if (!generated) {
    auto exe = config::paths::executable();
    // Without the executable's location there is no second place to try, so the error of the first
    // attempt is reported. Further down, generated has been reassigned and carries the second
    // attempt's error.
    if (!exe) return fail_wrap("生成配置文件失败", generated.error());
    generated = generate_at(config::paths::join(config::paths::dir(*exe), kGeneratedRelative));
    if (!generated) return fail_wrap("生成配置文件失败", generated.error());
  }
  auto again = config::load("");
  if (!again) return fail(again.error());
  return Bootstrapped{std::move(again->config), std::move(again->warnings), std::move(*generated)};
}

std::string generated_notice(const std::string& path) {
  return "已生成配置文件: " + path +
         "\n\n登录密码为空，服务已启动：请在浏览器里打开并按提示设置登录密码。\n"
         "该配置文件位于程序运行目录下，启动时会自动加载，无需额外指定参数。\n";
}

std::vector<std::string> startup_warnings(const config::Config& cfg, const auth::Authenticator& auth) {
  std::vector<std::string> out;
  if (auth.secret_generated())
    out.emplace_back("未配置 [auth] secret，已随机生成签名密钥，重启服务后需要重新登录");
  // Asked of the authenticator, which is what the password gate asks too.
  if (!auth.password_set())
    out.emplace_back("尚未设置登录密码：除「设置密码」外的接口暂不可用，请在浏览器里设置");
  if (cfg.auth.password == "vexil") out.emplace_back("正在使用默认登录密码 vexil，请尽快修改配置文件");
  if (cfg.cors_allow_all())
    out.emplace_back("server.cors_origins 配置为 [\"*\"]，任何来源都可访问接口，生产环境建议收紧");
  return out;
}

}  // namespace lumio::cmd
