// The shipper against a real PostgreSQL: every row of a recorder's index
// arrives once with its latest values, whatever happens to the server or the
// recorder meanwhile; a server that cannot be used stops the start.
#include <sqlite3.h>

#include <memory>
#include <set>

#include "postgres_server.h"

namespace talo_recorder_test {
namespace {

using nlohmann::json;

constexpr char kColumns[] =
    "channel, direction, number, digits, start_ms, answer_ms, end_ms, duration_ms, path, bytes, state, part, called,"
    " hold_reason, hold_by, hold_ms, purged_ms, purge_rule, sha256, checked_ms, check_failed, archived_ms,"
    " original_path, original_sha256, archive_pending";

// Each row as one text: id, then the columns, NULL as \N.
std::string RowsSql(const std::string &id, const std::string &from) {
  std::string sql = "SELECT " + id;
  std::string columns = kColumns;
  for (size_t at = 0; at < columns.size();) {
    const size_t comma = std::min(columns.find(',', at), columns.size());
    const std::string column = columns.substr(columns.find_first_not_of(' ', at), comma - columns.find_first_not_of(' ', at));
    sql += " || '|' || coalesce(CAST(" + column + " AS TEXT), '\\N')";
    at = comma + 1;
  }
  return sql + " FROM " + from;
}

std::multiset<std::string> LocalRows(const fs::path &root, const std::string &sql) {
  std::multiset<std::string> rows;
  sqlite3 *db = nullptr;
  sqlite3_open_v2((root / "index.sqlite").c_str(), &db, SQLITE_OPEN_READONLY, nullptr);
  sqlite3_stmt *s = nullptr;
  sqlite3_prepare_v2(db, sql.c_str(), -1, &s, nullptr);
  while (sqlite3_step(s) == SQLITE_ROW)
    rows.insert(sqlite3_column_text(s, 0) ? reinterpret_cast<const char *>(sqlite3_column_text(s, 0)) : "");
  sqlite3_finalize(s);
  sqlite3_close(db);
  return rows;
}

std::multiset<std::string> CentralRows(const std::string &node, const std::string &where = "") {
  std::multiset<std::string> rows;
  for (const auto &row : PostgresServer::Shared().Query(
           RowsSql("CAST(local_id AS TEXT)", "calls WHERE node = '" + node + "'" + where)))
    rows.insert(row[0].value_or(""));
  return rows;
}

std::string ShippingConfig(const fs::path &root, const std::string &node, const std::string &url) {
  json config = json::parse(SimConfig(root));
  config["node"] = {{"name", node}};
  config["central"] = {{"url", url}, {"batch", 20}};
  return config.dump();
}

enum class Upset { kNone, kServerAway, kRecorderKilled };

TEST(ShipperTest, EveryRowArrivesOnceWithItsLatestValues) {
  PostgresServer &pg = PostgresServer::Shared();
  const struct {
    const char *node;
    Upset upset;
  } cases[] = {{"quiet", Upset::kNone}, {"server-away", Upset::kServerAway}, {"killed", Upset::kRecorderKilled}};
  for (const auto &c : cases) {
    SCOPED_TRACE(c.node);
    TempDir dir;
    const fs::path root = dir.path / "rec";
    fs::create_directories(root);
    const std::string config = ShippingConfig(root, c.node, pg.Url());
    auto recorder = std::make_unique<RecorderProcess>(dir.path, config);
    ASSERT_GT(recorder->Port(), 0) << recorder->Err();
    const auto local_count = [&] { return LocalRows(root, "SELECT id FROM calls").size(); };
    ASSERT_TRUE(WaitFor([&] { return CentralRows(c.node).size() >= 5; })) << recorder->Err();
    if (c.upset == Upset::kServerAway) {
      ASSERT_TRUE(pg.Stop());
      const auto stopped = std::chrono::steady_clock::now();
      const size_t before = local_count();
      EXPECT_TRUE(WaitFor([&] { return recorder->Err().find("(recording goes on; retrying)") != std::string::npos; }));
      // Calls go on meanwhile, into the outbox.
      EXPECT_TRUE(WaitFor([&] {
        return std::chrono::steady_clock::now() - stopped >= OutageTime() && local_count() >= before + 5;
      }, OutageTime() + std::chrono::seconds(60)));
      ASSERT_TRUE(pg.Start());
      EXPECT_TRUE(WaitFor([&] { return recorder->Err().find("caught up") != std::string::npos; })) << recorder->Err();
    } else if (c.upset == Upset::kRecorderKilled) {
      recorder->Signal(SIGKILL);
      recorder->Wait();
      const size_t before = CentralRows(c.node).size();
      recorder = std::make_unique<RecorderProcess>(dir.path, config);
      ASSERT_GT(recorder->Port(), 0) << recorder->Err();
      EXPECT_TRUE(WaitFor([&] { return CentralRows(c.node).size() >= before + 5; }));
    }
    // A row's later change (its hash, taken once the call ends) arrives too.
    EXPECT_TRUE(WaitFor([&] { return !CentralRows(c.node, " AND sha256 IS NOT NULL").empty(); }));
    recorder->Signal(SIGTERM);
    EXPECT_EQ(recorder->Wait(), 0) << recorder->Err();
    const auto local = LocalRows(root, RowsSql("CAST(id AS TEXT)", "calls"));
    EXPECT_EQ(CentralRows(c.node), local);
    EXPECT_EQ(LocalRows(root, "SELECT seq FROM outbox").size(), 0u);
  }
}

TEST(ShipperTest, AServerThatCannotBeUsedStopsTheStartWithoutThePassword) {
  const int closed = PostgresServer::FreePort();
  const struct {
    std::string url;
    std::string cause;
  } cases[] = {
      {"postgresql://talo:Pw-closed-1@127.0.0.1:" + std::to_string(closed) + "/talo",
       "127.0.0.1:" + std::to_string(closed)},
      {PostgresServer::Shared().Url("nobody_here", "Pw-login-2"), "role \"nobody_here\" does not exist"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.cause);
    TempDir dir;
    fs::create_directories(dir.path / "rec");
    RecorderProcess recorder(dir.path, ShippingConfig(dir.path / "rec", "refused", c.url));
    EXPECT_EQ(recorder.Wait(), 2);
    const std::string said = recorder.Out() + recorder.Err();
    EXPECT_NE(said.find(c.cause), std::string::npos) << said;
    EXPECT_EQ(said.find("Pw-"), std::string::npos) << said;
  }
}

}  // namespace
}  // namespace talo_recorder_test
