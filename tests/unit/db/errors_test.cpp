#include <gtest/gtest.h>

#include "db/errors.hpp"

using namespace lumio;
using namespace lumio::db;

TEST(ConnectError, MessageFieldsAndCause) {
  Error e = connect_error("MySQL", "127.0.0.1:3306",
                          Error(ErrorKind::Server, "Error 1045 (28000): Access denied for user 'x'"));
  EXPECT_EQ(e.kind(), ErrorKind::Connect);
  EXPECT_EQ(e.message(), "连接 MySQL (127.0.0.1:3306) 失败: Error 1045 (28000): Access denied for user 'x'");
  EXPECT_EQ(*e.field("engine"), "MySQL");
  EXPECT_EQ(*e.field("address"), "127.0.0.1:3306");
  EXPECT_TRUE(e.is(ErrorKind::Server));
}

TEST(ClassifyError, KeepsDatabaseKindsWrapsTheRest) {
  const Error connect = connect_error("Redis", "[::1]:6379", Error(ErrorKind::Io, "connection refused"));
  const Error wrapped_connect = Error::wrap("打开失败", connect);
  const Error statement = statement_error("SELECT 1", Error(ErrorKind::Server, "boom"));
  const Error redis(ErrorKind::Redis, "WRONGTYPE Operation against a key");
  for (const Error* e : {&connect, &wrapped_connect, &statement, &redis}) {
    Error got = classify_error(*e);
    EXPECT_EQ(got.kind(), e->kind());
    EXPECT_EQ(got.message(), e->message());
  }

  Error plain = classify_error(Error(ErrorKind::Invalid, "连接 本地 不是 Redis"));
  EXPECT_EQ(plain.kind(), ErrorKind::Statement);
  EXPECT_EQ(plain.message(), "连接 本地 不是 Redis");
  ASSERT_NE(plain.field("statement"), nullptr);
  EXPECT_EQ(*plain.field("statement"), "");
  EXPECT_TRUE(plain.is(ErrorKind::Invalid));

  EXPECT_TRUE(classify_error(Status{}));
  Status st = classify_error(Status(fail(ErrorKind::DeadlineExceeded, "执行超时或已取消")));
  EXPECT_EQ(st.error().kind(), ErrorKind::Statement);
}
