// GET /metrics as a monitoring system scrapes it: Prometheus' own checker
// accepts the exposition, and its counters move by exactly what a scripted
// sequence of requests did. Also the command line's --no-metrics, --help
// and --version.
#include <gtest/gtest.h>

#include <map>
#include <sstream>

#include "common/sha256.h"
#include "harness.h"
#include "server_test.h"

namespace kelvra::test {
namespace {

// One scrape: each sample's value by its name and labels as written
// ("kelvra_chunk_uploads_total{outcome=\"ok\"}").
using Samples = std::map<std::string, double>;

// Blank lines and the "# HELP" / "# TYPE" lines are skipped, so only samples reach the map. A name
// seen twice keeps its last value.
Samples ParseSamples(const std::string& text) {
  Samples samples;
  std::istringstream lines(text);
  std::string line;
  while (std::getline(lines, line)) {
    if (line.empty() || line[0] == '#') continue;
    // The split is at the last space, not the first, because label values such as route="POST
    // /api/heartbeat.php" contain spaces. For `kelvra_requests_total{route="GET
    // /metrics",status="200"} 3` the key is everything before " 3" and the value is 3.
    size_t space = line.rfind(' ');
    samples[line.substr(0, space)] = std::stod(line.substr(space + 1));
  }
  return samples;
}

// The key must match the server's text exactly, label order included, or the lookup in the scrape
// finds nothing.
std::string Requests(const std::string& route, int status) {
  return "kelvra_requests_total{route=\"" + route + "\",status=\"" + std::to_string(status) + "\"}";
}

std::string Uploads(const std::string& outcome) {
  return "kelvra_chunk_uploads_total{outcome=\"" + outcome + "\"}";
}

// received_ and sent_ total the bytes of every Exchange so they can be compared with the server's
// kelvra_received_bytes_total and kelvra_sent_bytes_total.
class MetricsTest : public ServerTest {
 protected:
  // Sends `request` and keeps count of the bytes both ways.
  HttpResponse Exchange(const std::string& request) {
    HttpResponse r = HttpExchange(port(), request);
    received_ += request.size();
    // raw is the whole response as read, headers included. That is the figure a byte counter for
    // sent data has to equal.
    sent_ += r.raw.size();
    return r;
  }
  HttpResponse Upload(const std::string& sha256, const std::string& size, const std::string& body) {
    return Exchange(
        BuildRequest("PUT", "/api/chunk.php?sha256=" + sha256 + "&size=" + size, body, token_));
  }

  std::string token_;
  uint64_t received_ = 0;
  uint64_t sent_ = 0;
};

TEST_F(MetricsTest, PromtoolAcceptsTheScrapeAndCountersMoveByExactlyWhatWasDone) {
  // The bound is taken before anything in the test body runs. The check at the end allows 30
  // seconds less, since the server was started before this line.
  int64_t started_before = WallSeconds() + 1;
  // Registration goes through Call, not Exchange, so its bytes are not in received_. It also
  // happens before the first scrape, which is why register.php moves by 0 below.
  token_ = Register(port(), "metrics-owner", "laptop");
  HttpResponse first = Exchange(BuildRequest("GET", "/metrics"));
  ASSERT_EQ(first.status, 200);
  EXPECT_EQ(first.headers["content-type"], "text/plain; version=0.0.4; charset=utf-8");
  Samples before = ParseSamples(first.body);
  // The server had already read this request when it built the first scrape, so its bytes are in
  // `before`. Subtracting them makes received_ count only what arrives after that scrape.
  received_ -= BuildRequest("GET", "/metrics").size();  // read before the figures were taken

  // The script: what each request must add is counted below.
  for (int i = 0; i < 3; ++i) {
    ASSERT_EQ(Exchange(BuildRequest("POST", "/api/heartbeat.php", R"({"device":"laptop"})", token_))
                  .status,
              200);
  }
  EXPECT_EQ(Exchange(BuildRequest("POST", "/api/heartbeat.php", "{}", "not-a-token")).status, 401);
  // Without a token an unknown path answers 401, so it is counted under "unmatched" with 401. With
  // a token, the next line gives 404.
  EXPECT_EQ(Exchange(BuildRequest("GET", "/nowhere")).status, 401);
  EXPECT_EQ(Exchange(BuildRequest("GET", "/nowhere", "", token_)).status, 404);
  const std::string chunk(5000, 'm');
  const std::string sha = Sha256Hex(chunk);
  EXPECT_EQ(Upload(sha, "5000", chunk).body, R"({"ok":true})");
  // Storing a chunk that already exists still answers ok. kelvra_chunks therefore moves by 1, not
  // 2.
  EXPECT_EQ(Upload(sha, "5000", chunk).body, R"({"ok":true})");  // stored before: still ok
  EXPECT_EQ(Upload(Sha256Hex("other"), "5000", chunk).body,
            R"({"err":"hash_mismatch","ok":false})");
  EXPECT_EQ(Upload(sha, "5001", chunk).body, R"({"err":"size_mismatch","ok":false})");
  // All five PUTs answer status 200, errors included: 2 ok, 1 hash_mismatch, 1 size_mismatch and 1
  // invalid make 5.
  EXPECT_EQ(Upload(sha, "0", "").body, R"({"err":"invalid","ok":false})");
  EXPECT_EQ(Exchange(BuildRequest("GET", "/api/chunk.php?sha256=" + sha, "", token_)).body, chunk);
  EXPECT_EQ(Exchange(BuildRequest("GET", "/api/chunk.php?sha256=" + Sha256Hex("none"), "", token_))
                .status,
            404);

  HttpResponse second = Exchange(BuildRequest("GET", "/metrics"));
  ASSERT_EQ(second.status, 200);
  // This response went out after its own figures were taken, so it is left out. Its request bytes
  // stay in received_, because they were read before those figures.
  sent_ -= second.raw.size();  // sent after the figures were taken
  Samples after = ParseSamples(second.body);

  TempDir scrape;
  WriteFile(scrape / "metrics.txt", second.body);
  // promtool reads the scrape from a file through the shell. On a non-zero exit its output is
  // printed.
  ProgramResult check =
      RunProgram({"/bin/sh", "-c", "promtool check metrics < " + (scrape / "metrics.txt")});
  EXPECT_EQ(check.exit_code, 0) << check.out << check.err;

  // Each value is how far a sample moved between the two scrapes. The heartbeat duration count is
  // 4: three 200s plus one 401. "GET /metrics" moves by 1, counted for the first scrape only.
  std::map<std::string, double> moved = {
      {Requests("POST /api/heartbeat.php", 200), 3},
      {Requests("POST /api/heartbeat.php", 401), 1},
      {Requests("unmatched", 401), 1},
      {Requests("unmatched", 404), 1},
      {Requests("PUT /api/chunk.php", 200), 5},
      {Requests("GET /api/chunk.php", 200), 1},
      {Requests("GET /api/chunk.php", 404), 1},
      {Requests("GET /metrics", 200), 1},
      {Requests("POST /api/register.php", 200), 0},
      {"kelvra_request_duration_seconds_count{route=\"POST /api/heartbeat.php\"}", 4},
      {"kelvra_request_duration_seconds_bucket{route=\"POST /api/heartbeat.php\",le=\"+Inf\"}", 4},
      {Uploads("ok"), 2},
      {Uploads("hash_mismatch"), 1},
      {Uploads("size_mismatch"), 1},
      {Uploads("invalid"), 1},
      {Uploads("io"), 0},
      {"kelvra_received_bytes_total", static_cast<double>(received_)},
      {"kelvra_sent_bytes_total", static_cast<double>(sent_)},
      {"kelvra_chunks", 1},
      {"kelvra_chunk_bytes", 5000},
      {"kelvra_accounts", 0},
      {"kelvra_live_files", 0},
  };
  for (const auto& [name, by] : moved) {
    ASSERT_EQ(after.count(name), 1u) << name;
    // A name missing from the first scrape reads as 0 through operator[].
    EXPECT_EQ(after[name] - before[name], by) << name;
  }
  EXPECT_EQ(after["kelvra_accounts"], 1);
  EXPECT_GE(after["kelvra_open_connections"], 1);  // the scrape itself
  // No request body is held while the scrape is answered, so the budget in use must be 0.
  EXPECT_EQ(after["kelvra_body_budget_in_use_bytes"], 0);
  EXPECT_EQ(after.count("kelvra_db_lock_wait_seconds_total"), 1u);
  EXPECT_GE(after["process_start_time_seconds"], static_cast<double>(started_before - 30));
  EXPECT_LE(after["process_start_time_seconds"], static_cast<double>(WallSeconds() + 1));
  ProgramResult version = RunProgram({ServerBinary(), "--version"});
  // The version is the last word of the --version output.
  std::string number = version.out.substr(version.out.rfind(' ') + 1);
  number.pop_back();  // the newline
  EXPECT_EQ(after.count("kelvra_build_info{version=\"" + number + "\"}"), 1u) << version.out;
}

TEST(ServerCommandLine, NoMetricsLeavesNoRouteAndHelpVersionAndWrongOptionsAnswer) {
  TempDir dir;
  ServerProcess server;
  server.SetOptions({"--no-metrics"});
  ASSERT_TRUE(server.Start(dir.path()));
  // As any path the server does not know.
  EXPECT_EQ(Call(server.port(), "GET", "/metrics").status, 401);
  EXPECT_EQ(Call(server.port(), "GET", "/metrics").body,
            Call(server.port(), "GET", "/nowhere").body);
  EXPECT_EQ(Call(server.port(), "GET", "/api/status.php").status, 200);
  EXPECT_EQ(server.Stop(), std::optional<int>(0));

  ProgramResult help = RunProgram({ServerBinary(), "--help"});
  EXPECT_EQ(help.exit_code, 0);
  EXPECT_NE(help.out.find("usage: kelvra-sync-server [OPTION]... [DATADIR [PORT]]"),
            std::string::npos);
  ProgramResult version = RunProgram({ServerBinary(), "--version"});
  EXPECT_EQ(version.exit_code, 0);
  EXPECT_EQ(version.out.rfind("kelvra-sync-server ", 0), 0u) << version.out;
  // These are an unknown option, an option without its value and a negative value. Each must exit
  // with 2 and print usage on stderr.
  for (std::vector<std::string> wrong :
       {std::vector<std::string>{"--bogus"}, {"--disk-reserve"}, {"--disk-reserve", "-1"}}) {
    wrong.insert(wrong.begin(), ServerBinary());
    ProgramResult r = RunProgram(wrong);
    EXPECT_EQ(r.exit_code, 2) << wrong.back();
    EXPECT_NE(r.err.find("usage:"), std::string::npos);
  }
  // Neither option touched the data directory.
  TempDir untouched;
  // A data directory and port follow --version here. The program must still exit without creating
  // relay.db there.
  RunProgram({ServerBinary(), "--version", untouched.path(), "1"});
  EXPECT_FALSE(PathExists(untouched / "relay.db"));
}

}  // namespace
}  // namespace kelvra::test
