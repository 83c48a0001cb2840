// The client libraries' texts for refused certificates and servers without
// TLS, as they print them (libmariadb 3.3, libpq 15 on OpenSSL 3.0), in the
// user's terms; anything else passes through untouched.
#include <gtest/gtest.h>

#include "tls/tls.hpp"

using namespace lumio;

TEST(ExplainFailure, LibraryTextsBecomeRefusals) {
  struct Case {
    const char* text;
    const char* why;  // empty: unchanged
  };
  // The last two rows guard against matching too broadly: a refused login is no TLS matter, and a
  // bare "certificate verify failed" does not say which check failed, so neither gets a reason.
  const Case cases[] = {
      {"Error 2026 (HY000): TLS/SSL error: self-signed certificate in certificate chain", "unknown_ca"},
      {"Error 2026 (HY000): TLS/SSL error: unable to get local issuer certificate", "unknown_ca"},
      {"Error 2026 (HY000): TLS/SSL error: certificate has expired", "expired"},
      {"Error 2026 (HY000): TLS/SSL error: Validation of SSL server certificate failed", "name_mismatch"},
      {"Error 2026 (HY000): SSL connection error: SSL is required, but the server does not support it",
       "not_offered"},
      {"connection to server at \"127.0.0.1\", port 5432 failed: server does not support SSL, but SSL was required",
       "not_offered"},
      {"server certificate for \"wrong.example\" does not match host name \"127.0.0.1\"", "name_mismatch"},
      {"Error 1045 (28000): Access denied for user 'x'@'localhost' (using password: YES)", ""},
      {"connection to server failed: SSL error: certificate verify failed", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    Error e = tls::explain_failure(Error(ErrorKind::Io, c.text), "127.0.0.1");
    const std::string* why = e.field(tls::kField);
    // For an unchanged error the field must be absent, a null pointer rather than an empty string.
    if (*c.why == '\0') {
      EXPECT_EQ(why, nullptr);
      EXPECT_EQ(e.message(), c.text);
      continue;
    }
    // ASSERT, because the next line dereferences the pointer; a failure here also ends the test
    // and skips the remaining rows.
    ASSERT_NE(why, nullptr);
    EXPECT_EQ(*why, c.why);
    // The library's own text must survive as the cause, since the outer message is reworded.
    ASSERT_NE(e.cause(), nullptr);
    EXPECT_EQ(e.cause()->message(), c.text);
  }
  // Pins the exact wording shown to the user, and that the phrase is recognised without the "Error
  // 2026" prefix.
  EXPECT_EQ(tls::explain_failure(Error(ErrorKind::Io, "certificate has expired"), "h").message(),
            "TLS 证书校验失败: 服务器证书已过期");
}

TEST(Modes, ParseNamesIgnoringCaseAndBlanks) {
  EXPECT_EQ(tls::parse_mode(""), tls::Mode::Off);
  EXPECT_EQ(tls::parse_mode(" VERIFY-FULL "), tls::Mode::VerifyFull);
  EXPECT_EQ(tls::parse_mode("required"), tls::Mode::Required);
  // A near miss yields nullopt, neither Required nor the Off that an empty string gives.
  EXPECT_EQ(tls::parse_mode("require"), std::nullopt);
  // Round trip through mode_name; a new mode must be added to this list by hand to be covered.
  for (auto m : {tls::Mode::Off, tls::Mode::Required, tls::Mode::VerifyCa, tls::Mode::VerifyFull}) {
    EXPECT_EQ(tls::parse_mode(tls::mode_name(m)), m);
  }
}
