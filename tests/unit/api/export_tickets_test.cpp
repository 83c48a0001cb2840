#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "api/export_tickets.hpp"
#include "handlers_fixture.hpp"

namespace lumio::api {
namespace {

using namespace std::chrono_literals;

db::ExportRequest table_request(std::string table) {
  db::ExportRequest r;
  r.scope = "table";
  r.format = "csv";
  r.table = std::move(table);
  return r;
}

struct FakeClock {
  ExportTickets::Clock::time_point now{};
  std::function<ExportTickets::Clock::time_point()> fn() {
    return [this] { return now; };
  }
};

TEST(ExportTickets, IdsAreUrlSafeAndSingleUse) {
  ExportTickets store;
  auto id = store.create(7, table_request("orders"));
  ASSERT_TRUE(id);
  EXPECT_EQ(id->size(), 43u);
  EXPECT_EQ(id->find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
            std::string::npos);
  auto other = store.create(7, table_request("orders"));
  EXPECT_NE(*id, *other);

  auto t = store.take(" " + *id + "\t");  // blanks around the id are ignored
  ASSERT_TRUE(t);
  EXPECT_EQ(t->connection_id, 7);
  EXPECT_EQ(t->request.table, "orders");
  EXPECT_FALSE(store.take(*id));
  EXPECT_FALSE(store.take(""));
  EXPECT_FALSE(store.take("unknown"));
}

TEST(ExportTickets, ExpiryWithAnInjectedClock) {
  FakeClock clock;
  ExportTickets store(clock.fn());
  auto at_120 = store.create(1, table_request("a"));
  auto at_121 = store.create(1, table_request("b"));
  clock.now += 120s;
  EXPECT_TRUE(store.take(*at_120));  // still valid at the very end of its life
  clock.now += 1s;
  EXPECT_FALSE(store.take(*at_121));
  EXPECT_EQ(store.size(), 0u);  // taken, even though expired

  auto stale = store.create(1, table_request("c"));
  clock.now += 121s;
  ASSERT_TRUE(store.create(1, table_request("d")));  // sweeps the expired one
  EXPECT_EQ(store.size(), 1u);
  EXPECT_FALSE(store.take(*stale));
}

TEST(ExportTickets, OneOfTwoSimultaneousTakesWins) {
  for (int round = 0; round < 200; ++round) {
    ExportTickets store;
    const std::string id = *store.create(1, table_request("t"));
    std::atomic<int> wins{0};
    std::atomic<bool> go{false};
    auto take = [&] {
      while (!go) std::this_thread::yield();
      if (store.take(id)) ++wins;
    };
    std::thread a(take), b(take);
    go = true;
    a.join();
    b.join();
    ASSERT_EQ(wins.load(), 1) << "round " << round;
  }
}

TEST(ExportDownloadHeaders, ContentDispositionAndType) {
  struct Case {
    std::string name, want;
  };
  const Case cases[] = {
      {"订单 report.csv", "attachment; filename=\"__ report.csv\"; filename*=UTF-8''%E8%AE%A2%E5%8D%95%20report.csv"},
      {"orders.csv", "attachment; filename=\"orders.csv\"; filename*=UTF-8''orders.csv"},
      {"订单.csv", "attachment; filename=\"__.csv\"; filename*=UTF-8''%E8%AE%A2%E5%8D%95.csv"},
      {"订单", "attachment; filename=\"export\"; filename*=UTF-8''%E8%AE%A2%E5%8D%95"},
      {"a\"b\\c/d", "attachment; filename=\"a_b_c/d\"; filename*=UTF-8''a%22b%5Cc%2Fd"},
      {"$&+:=@~-_.x", "attachment; filename=\"$&+:=@~-_.x\"; filename*=UTF-8''$&+:=@~-_.x"},
  };
  for (const auto& c : cases) EXPECT_EQ(content_disposition(c.name), c.want) << c.name;

  // A 5,000-character name: the header stays short and the extension stays.
  const std::string header = content_disposition(std::string(5000, 'n') + ".csv");
  EXPECT_LT(header.size(), 500u) << header.size();
  EXPECT_TRUE(header.ends_with("nnn%E2%80%A6.csv")) << header;

  EXPECT_EQ(export_content_type("csv"), "text/csv; charset=utf-8");
  EXPECT_EQ(export_content_type("sql"), "application/sql; charset=utf-8");
  EXPECT_EQ(export_content_type("json"), "application/json; charset=utf-8");
  EXPECT_EQ(export_content_type("resp"), "text/plain; charset=utf-8");
}

TEST(ExportDownloadHeaders, LongFileNamesAreCappedKeepingTheExtension) {
  const std::string cut = "…";
  struct Case {
    std::string name, want;
  };
  const Case cases[] = {
      // At the cap: unchanged.
      {std::string(kMaxFileNameBytes - 4, 'a') + ".sql", std::string(kMaxFileNameBytes - 4, 'a') + ".sql"},
      // One byte past it: cut before the extension.
      {std::string(kMaxFileNameBytes - 3, 'a') + ".sql", std::string(kMaxFileNameBytes - 7, 'a') + cut + ".sql"},
      // Never inside a character: 64 three-byte characters fit in the 193 bytes left, not 65.
      {[] {
         std::string s;
         for (int i = 0; i < 100; ++i) s += "订";
         return s + ".csv";
       }(),
       [] {
         std::string s;
         for (int i = 0; i < 64; ++i) s += "订";
         return s + "…" + ".csv";
       }()},
      // A "." part too long to be an extension is cut like the rest.
      {"x." + std::string(300, 'e'), "x." + std::string(kMaxFileNameBytes - 5, 'e') + cut},
  };
  for (const auto& c : cases) {
    const std::string got = cap_file_name(c.name);
    EXPECT_EQ(got, c.want) << c.name.size();
    EXPECT_LE(got.size(), kMaxFileNameBytes);
  }
}

class ExportRoutes : public testing::HandlersFixture {};

TEST_F(ExportRoutes, DownloadNeedsOnlyATicket) {
  setup();
  // No token at all: the answer is the ticket's, not the login check's.
  for (const char* target : {"/api/v1/export/download", "/api/v1/export/download?ticket=",
                             "/api/v1/export/download?ticket=nope"}) {
    auto res = call("GET", target);
    EXPECT_EQ(res.status, 401) << target;
    EXPECT_EQ(res.body, R"({"code":40100,"message":"下载链接已失效，请重新发起导出"})") << target;
  }
  // The ticket request itself is behind the login check.
  auto res = call("POST", "/api/v1/connections/1/export", "{}");
  EXPECT_EQ(res.status, 401);
}

}  // namespace
}  // namespace lumio::api
