// Accounts over real sockets: registration, login, session tokens, the
// device registry and the heartbeat, checked against what lands in relay.db
// and in the service log.
#include <gtest/gtest.h>

#include <chrono>
#include <ctime>
#include <filesystem>
#include <latch>
#include <memory>
#include <optional>
#include <regex>
#include <set>
#include <thread>
#include <utility>
#include <vector>

#include "harness.h"
#include "server_test.h"

namespace kelvra::test {
namespace {

using namespace std::chrono_literals;

// Thirty days in seconds (30 × 24 × 3600 = 2592000). Session expiry is stored in seconds, unlike
// the millisecond stamps, and NewSessionExpiresThirtyDaysLaterInSeconds checks expires against
// WallSeconds readings plus this.
constexpr int64_t SessionSeconds = 2592000;
constexpr char RegisterPath[] = "/api/register.php";
constexpr char LoginPath[] = "/api/login.php";
constexpr char HeartbeatPath[] = "/api/heartbeat.php";
// RegistrationLines counts log messages that start with this text, so it must match the server's
// wording byte for byte, trailing space included.
constexpr char RegistrationPrefix[] = "注册账号: ";

// SHA-256 of "password", the textbook test vector.
constexpr char PasswordDigest[] =
    "5e884898da28047151d0e56f8dc6292773603d0d6aabbdd62a11ef721d1542d8";

// Milliseconds since the epoch on the system clock: the same unit as the lastSeen, serverTime and
// created_at values it is compared with below.
int64_t WallMillis() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Returns once the wall clock has passed `stamp`, so whatever the server
// stamps next is strictly later than a stamp it has already handed out.
// This orders devices by last_seen without guessing at durations.
void WaitPast(int64_t stamp) {
  while (WallMillis() <= stamp) std::this_thread::sleep_for(1ms);
}

// regex_match must match the whole text, so a token of 63 digits, 65 digits or with uppercase
// letters fails. The regex is static and built only once.
bool IsToken(const std::string& text) {
  static const std::regex shape("^[0-9a-f]{64}$");
  return std::regex_match(text, shape);
}

// A registration or login body; an absent optional leaves the member out.
Json Credentials(const std::string& account, const std::string& password,
                 std::optional<std::string> device = "dev",
                 std::optional<std::string> env = std::nullopt) {
  // account and password are always present, even when empty. Passing std::nullopt for device
  // leaves the member out, which differs from passing "" (an empty string member).
  Json doc = {{"account", account}, {"password", password}};
  if (device) doc["device"] = *device;
  if (env) doc["env"] = *env;
  return doc;
}

// The body with its time stamps and its token replaced by "#", so that whole
// reply texts (member order included) can be compared literally. A token of
// the wrong shape is left alone and so shows up in the comparison.
std::string Masked(const std::string& body) {
  // Turns e.g. "serverTime":12345 into "serverTime":#, so that replies made at different moments
  // compare equal.
  static const std::regex stamps(R"re("(lastSeen|serverTime)":\d+)re");
  static const std::regex token(R"re("token":"[0-9a-f]{64}")re");
  // $1 keeps the member's name, so lastSeen and serverTime stay apart after masking.
  std::string out = std::regex_replace(body, stamps, "\"$1\":#");
  return std::regex_replace(out, token, "\"token\":\"#\"");
}

// A masked device list, most recently seen first: {name, env} pairs.
std::string DeviceList(const std::vector<std::pair<std::string, std::string>>& devices) {
  // Builds the array text with the members ordered env, lastSeen, name, the order the replies are
  // expected to use. For example {{"phone","android"}} gives
  // [{"env":"android","lastSeen":#,"name":"phone"}], and no pairs give "[]".
  std::string out = "[";
  for (const auto& [name, env] : devices) {
    // out holds only "[" until the first element is added, so every element except the first gets
    // a leading comma.
    if (out.size() > 1) out += ",";
    out += R"({"env":")" + env + R"(","lastSeen":#,"name":")" + name + R"("})";
  }
  return out + "]";
}

// Refusal("bad_credentials") gives {"err":"bad_credentials","ok":false}, which is 36 bytes: the
// Content-Length expected in the byte-identical login test.
std::string Refusal(const std::string& word) { return R"({"err":")" + word + R"(","ok":false})"; }

// A registration reply after Masked: ok, then the stamp and the token, in this exact order.
constexpr char RegisteredBody[] = R"({"ok":true,"serverTime":#,"token":"#"})";

// A login reply has the same shape as a registration reply, with the account's devices array
// placed first.
std::string LoggedIn(const std::string& device_list) {
  return R"({"devices":)" + device_list + R"(,"ok":true,"serverTime":#,"token":"#"})";
}

// A heartbeat reply carries the device list as "online" and no token.
std::string Heartbeat(const std::string& device_list) {
  return R"({"ok":true,"online":)" + device_list + R"(,"serverTime":#})";
}

// Concatenation; zero or negative times give "". For example, Repeat("汉", 21) is 63 bytes, because
// each piece is three bytes.
std::string Repeat(const std::string& piece, int times) {
  std::string out;
  for (int i = 0; i < times; ++i) out += piece;
  return out;
}

// The messages of the log file's lines, without the "[HH:MM:SS] " prefix.
std::vector<std::string> LogMessages(const std::string& text) {
  // Splits on '\n'. A trailing newline adds no empty entry, because start then equals text.size().
  // 11 is the length of "[HH:MM:SS] ", and lines no longer than that are kept whole.
  std::vector<std::string> messages;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(start, end - start);
    messages.push_back(line.size() > 11 ? line.substr(11) : line);
    start = end + 1;
  }
  return messages;
}

// port(), db(), server_ and Restart come from ServerTest. The helpers here read relay.db directly,
// so assertions check what was stored and not only what was replied.
class AccountsTest : public ServerTest {
 protected:
  // The body is doc.dump(). The token is handed to Call for the routes that need a session, and is
  // empty for register and login.
  HttpResponse Post(const std::string& path, const Json& doc, const std::string& token = "") {
    return Call(port(), "POST", path, doc.dump(), token);
  }
  // These two keep only the parsed body. Tests that need the status or the raw text use Post
  // instead.
  Json Registered(const Json& doc) { return Post(RegisterPath, doc).json(); }
  Json LoggedInAs(const Json& doc) { return Post(LoginPath, doc).json(); }

  // The tests treat an empty result as "no such account", as in the refusal checks.
  std::string UserId(const std::string& account) {
    return db()->Scalar("SELECT id FROM users WHERE account=?", {account});
  }
  std::string PassHash(const std::string& account) {
    return db()->Scalar("SELECT pass_hash FROM users WHERE account=?", {account});
  }
  int64_t UserCount() { return std::stoll(db()->Scalar("SELECT COUNT(*) FROM users")); }
  // {name, env, last_seen} of an account's devices, by name.
  Database::Rows DevicesOf(const std::string& account) {
    // Columns are 0 name, 1 env, 2 last_seen, so DevicesOf(a).at(0).at(1) is the env of the first
    // device by name.
    return db()->Query(
        "SELECT name,env,last_seen FROM devices WHERE user_id=(SELECT id FROM users WHERE "
        "account=?) ORDER BY name",
        {account});
  }
  // {user_id, device, expires} of a session.
  Database::Rows Session(const std::string& token) {
    // Columns are 0 user_id, 1 device, 2 expires. No rows means the token has no session.
    return db()->Query("SELECT user_id,device,expires FROM sessions WHERE token=?", {token});
  }
  // rfind(prefix, 0) can only match at position 0, so it works as a starts-with test.
  std::vector<std::string> RegistrationLines() {
    std::vector<std::string> found;
    for (const std::string& m : LogMessages(server_.LogText())) {
      if (m.rfind(RegistrationPrefix, 0) == 0) found.push_back(m);
    }
    return found;
  }
};

// "taken" exists from the start, so only the last case may say account_exists. The two taken cases
// with bad fields must say invalid_input, which shows that validation runs before the name lookup.
TEST_F(AccountsTest, RegistrationValidatesByteLengthsBeforeTheNameCheck) {
  Register(port(), "taken", "dev");
  struct Case {
    const char* what;
    Json body;
    const char* refusal;  // nullptr: accepted
  } cases[] = {
      {"1-byte name", Credentials("x", "secret"), nullptr},
      {"64-byte name", Credentials(std::string(64, 'n'), "secret"), nullptr},
      {"65-byte name", Credentials(std::string(65, 'n'), "secret"), "invalid_input"},
      {"empty name", Credentials("", "secret"), "invalid_input"},
      {"21 three-byte characters", Credentials(Repeat("汉", 21), "secret"), nullptr},
      {"22 three-byte characters", Credentials(Repeat("汉", 22), "secret"), "invalid_input"},
      {"5-byte password", Credentials("pw5", "12345"), "invalid_input"},
      {"6-byte password", Credentials("pw6", "123456"), nullptr},
      {"two characters, 6 bytes of password", Credentials("pw2", "汉字"), nullptr},
      {"empty password", Credentials("pw0", ""), "invalid_input"},
      {"device missing", Credentials("nodev", "secret", std::nullopt), "invalid_input"},
      {"device empty", Credentials("emptydev", "secret", ""), "invalid_input"},
      {"device not a string",
       {{"account", "numdev"}, {"password", "secret"}, {"device", 7}},
       "invalid_input"},
      {"no fields at all", Json::object(), "invalid_input"},
      {"taken name, short password", Credentials("taken", "12345"), "invalid_input"},
      {"taken name, no device", Credentials("taken", "secret", std::nullopt), "invalid_input"},
      {"taken name, valid otherwise", Credentials("taken", "whatever-else"), "account_exists"},
  };
  // Starts at 1 for the "taken" account. The five accepted cases bring the expected user count and
  // registration log lines to 6.
  int64_t accepted = 1;
  for (const Case& c : cases) {
    HttpResponse r = Post(RegisterPath, c.body);
    EXPECT_EQ(r.status, 200) << c.what;
    // value gives "" when account is absent, so the empty-object case checks that no account with
    // an empty name was created.
    std::string account = c.body.value("account", "");
    if (c.refusal) {
      EXPECT_EQ(r.body, Refusal(c.refusal)) << c.what;
      // "taken" legitimately exists, so its id is not expected to be empty.
      if (account != "taken") {
        EXPECT_EQ(UserId(account), "") << c.what;
      }
    } else {
      EXPECT_EQ(Masked(r.body), RegisteredBody) << c.what;
      EXPECT_NE(UserId(account), "") << c.what;
      ++accepted;
    }
  }
  // Only accepted registrations may add a users row and a log line, so both counts equal accepted.
  EXPECT_EQ(UserCount(), accepted);
  EXPECT_EQ(static_cast<int64_t>(RegistrationLines().size()), accepted);
}

// A non-string env is treated like a missing one and stored as "other", while "" is stored as is.
TEST_F(AccountsTest, DeviceEnvDefaultsToOtherAndMayBeEmpty) {
  struct Case {
    const char* account;
    Json env;  // null: member left out
    const char* stored;
  } cases[] = {
      {"env-absent", nullptr, "other"},
      {"env-empty", "", ""},
      {"env-text", "Linux 6.1 桌面", "Linux 6.1 桌面"},
      {"env-number", 12, "other"},
  };
  for (const Case& c : cases) {
    Json body = Credentials(c.account, "secret", "box");
    // A null Json in the case means the env member is left out entirely.
    if (!c.env.is_null()) body["env"] = c.env;
    ASSERT_EQ(Registered(body)["ok"], true) << c.account;
    // at(0).at(1) is the env column of the account's only device.
    EXPECT_EQ(DevicesOf(c.account).at(0).at(1), c.stored) << c.account;
  }
}

// The password is kept as a salted, slow key: never as its plain SHA-256,
// and two accounts with one password store different hashes.
TEST_F(AccountsTest, StoredHashIsASaltedKeyOfThePasswordAndLoginUsesIt) {
  // before and after bracket the request, so created_at (milliseconds) must lie between them.
  int64_t before = WallMillis();
  HttpResponse r = Post(RegisterPath, Credentials("hash-user", "password", "desk"));
  int64_t after = WallMillis();
  EXPECT_EQ(Masked(r.body), RegisteredBody);
  ASSERT_EQ(Registered(Credentials("hash-twin", "password", "desk"))["ok"], true);
  auto row = db()->Query("SELECT pass_hash,created_at FROM users WHERE account='hash-user'");
  ASSERT_EQ(row.size(), 1u);
  // The rounds the test servers are given (--password-rounds, see harness.h).
  EXPECT_EQ(row[0][0].rfind("$pbkdf2-sha256$i=1000$", 0), 0u) << row[0][0];
  // A 22-character prefix plus 32 + 1 + 64 more characters: 119 in all.
  EXPECT_EQ(row[0][0].size(), std::string("$pbkdf2-sha256$i=1000$").size() + 32 + 1 + 64);
  // The unsalted SHA-256 of "password" must not appear anywhere in the stored value.
  EXPECT_EQ(row[0][0].find(PasswordDigest), std::string::npos);
  // Both accounts use the password "password", so equal hashes would mean no per-account salt.
  EXPECT_NE(PassHash("hash-twin"), row[0][0]);
  int64_t created = std::stoll(row[0][1]);
  EXPECT_GE(created, before);
  EXPECT_LE(created, after);
  // A successful login shows the server verifies passwords against this stored form.
  EXPECT_EQ(LoggedInAs(Credentials("hash-user", "password", "desk"))["ok"], true);
}

TEST_F(AccountsTest, SecondRegistrationOfANameKeepsTheFirstPassword) {
  ASSERT_EQ(Registered(Credentials("dup", "password", "first"))["ok"], true);
  std::string first_hash = PassHash("dup");
  // The same password and a different one are both refused. A repeat registration is never turned
  // into a login.
  for (const char* password : {"password", "another-password"}) {
    HttpResponse r = Post(RegisterPath, Credentials("dup", password, "second"));
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, Refusal("account_exists")) << password;
  }
  // The hash is unchanged, so the refused attempts overwrote nothing.
  EXPECT_EQ(PassHash("dup"), first_hash);
  EXPECT_EQ(UserCount(), 1);
  ASSERT_EQ(DevicesOf("dup").size(), 1u);  // the refused ones recorded no device
  EXPECT_EQ(DevicesOf("dup")[0][0], "first");
  // Only the first password works afterwards.
  EXPECT_EQ(LoggedInAs(Credentials("dup", "password"))["ok"], true);
  EXPECT_EQ(LoggedInAs(Credentials("dup", "another-password"))["err"], "bad_credentials");
}

TEST_F(AccountsTest, AccountNamesAreCaseSensitive) {
  ASSERT_EQ(Registered(Credentials("Alice", "upper-secret"))["ok"], true);
  ASSERT_EQ(Registered(Credentials("alice", "lower-secret"))["ok"], true);
  // Two distinct rows, so the name lookup is an exact, case-sensitive comparison.
  EXPECT_NE(UserId("Alice"), UserId("alice"));
  struct Case {
    const char* account;
    const char* password;
    bool ok;
  } cases[] = {
      {"Alice", "upper-secret", true},  {"alice", "lower-secret", true},
      {"alice", "upper-secret", false}, {"Alice", "lower-secret", false},
      {"ALICE", "upper-secret", false}, {"Alice", "UPPER-SECRET", false},
  };
  for (const Case& c : cases) {
    Json reply = LoggedInAs(Credentials(c.account, c.password));
    EXPECT_EQ(reply["ok"], c.ok) << c.account << " " << c.password;
    if (c.ok) {
      // The session must belong to the exact-case account that logged in, not to its differently
      // cased twin.
      EXPECT_EQ(Session(reply["token"]).at(0).at(0), UserId(c.account)) << c.account;
    }
  }
}

// Each case mixes quotes, backslashes or SQL and LIKE fragments into account and password, and all
// must round-trip as plain text.
TEST_F(AccountsTest, QuotesBackslashesAndSqlWordsAreStoredAndMatchedAsText) {
  struct Case {
    std::string account;
    std::string password;
  } cases[] = {
      {"o'brien", "it's a \\ \"pass\""},
      {"x\" OR \"1\"=\"1", "'; DROP TABLE users; --"},
      {"bob'); DROP TABLE sessions;--", "password' OR '1'='1"},
      {"back\\slash\\", "\\\\\\\\\\\\"},
      {"100%_*", "LIKE '%' ESCAPE"},
  };
  for (const Case& c : cases) {
    // The device name is the account too, so the same text also goes through the devices table and
    // the login reply.
    ASSERT_EQ(Registered(Credentials(c.account, c.password, c.account))["ok"], true) << c.account;
  }
  // Row i is compared with case i, which relies on ids following insertion order.
  Database::Rows stored = db()->Query("SELECT account FROM users ORDER BY id");
  ASSERT_EQ(stored.size(), std::size(cases));
  for (size_t i = 0; i < stored.size(); ++i) EXPECT_EQ(stored[i][0], cases[i].account);
  for (const Case& c : cases) {
    Json reply = LoggedInAs(Credentials(c.account, c.password, c.account));
    EXPECT_EQ(reply["ok"], true) << c.account;
    EXPECT_EQ(reply["devices"][0]["name"], c.account);
    // A password that is an always-true SQL fragment must fail for every account.
    EXPECT_EQ(LoggedInAs(Credentials(c.account, "' OR '1'='1"))["ok"], false) << c.account;
  }
  // Neither the fragment as an account name nor "100%" may log in. "100%" is a prefix of the
  // stored "100%_*", so a pattern match instead of equality would let it through.
  EXPECT_EQ(LoggedInAs(Credentials("' OR '1'='1", "' OR '1'='1"))["ok"], false);
  EXPECT_EQ(LoggedInAs(Credentials("100%", "LIKE '%' ESCAPE"))["ok"], false);
  EXPECT_EQ(UserCount(), static_cast<int64_t>(std::size(cases)));
}

TEST_F(AccountsTest, UnknownAccountAndWrongPasswordGetByteIdenticalResponses) {
  Register(port(), "known", "home", "right-password");
  // The whole raw response is compared, headers included, so any difference between an unknown
  // account and a wrong password shows. 36 is the refusal body's length.
  const std::string expected =
      "HTTP/1.1 200 OK\r\nContent-Type: application/json; charset=utf-8\r\n"
      "Content-Length: 36\r\nCache-Control: no-store\r\nConnection: close\r\n\r\n" +
      Refusal("bad_credentials");
  // At login, missing or empty fields also get bad_credentials, not the invalid_input that
  // registration gives.
  Json attempts[] = {
      Credentials("nobody", "right-password"),
      Credentials("known", "wrong-password"),
      Credentials("known", ""),
      Credentials("known", "right-password "),
      Credentials("", ""),
      Json::object(),
  };
  for (const Json& attempt : attempts) {
    // Each attempt must give exactly the same raw text.
    EXPECT_EQ(Post(LoginPath, attempt).raw, expected) << attempt.dump();
  }
  // Refused logins record neither a device nor a session.
  EXPECT_EQ(DevicesOf("known").size(), 1u);
  // The one session is the one Register created.
  EXPECT_EQ(db()->Scalar("SELECT COUNT(*) FROM sessions"), "1");
}

TEST_F(AccountsTest, LoginFromASecondDeviceListsBothWithItFirst) {
  Json reg = Registered(Credentials("two-devices", "secret", "desk", "linux"));
  ASSERT_EQ(reg["ok"], true);
  // Makes the login's stamp strictly later than the registration's, so phone must come first in
  // the device list.
  WaitPast(reg["serverTime"]);
  HttpResponse r = Post(LoginPath, Credentials("two-devices", "secret", "phone", "android"));
  EXPECT_EQ(r.status, 200);
  // phone, the most recently seen device, is listed first.
  EXPECT_EQ(Masked(r.body), LoggedIn(DeviceList({{"phone", "android"}, {"desk", "linux"}})));
  Json reply = r.json();
  int64_t phone = reply["devices"][0]["lastSeen"];
  int64_t desk = reply["devices"][1]["lastSeen"];
  EXPECT_GT(phone, desk);
  // A device's stamp is never later than the serverTime of the same reply.
  EXPECT_LE(phone, reply["serverTime"].get<int64_t>());
  // Column 1 is the device the session was opened for.
  EXPECT_EQ(Session(reply["token"]).at(0).at(1), "phone");
}

TEST_F(AccountsTest, LoginWithoutDeviceRecordsAnEmptyNamedDevice) {
  Json reg = Registered(Credentials("no-device", "secret", "desk"));
  ASSERT_EQ(reg["ok"], true);
  WaitPast(reg["serverTime"]);
  // No device member at login is accepted and recorded as a device named "", with env "other".
  HttpResponse r = Post(LoginPath, Credentials("no-device", "secret", std::nullopt));
  EXPECT_EQ(Masked(r.body), LoggedIn(DeviceList({{"", "other"}, {"desk", "other"}})));
  Database::Rows devices = DevicesOf("no-device");
  ASSERT_EQ(devices.size(), 2u);
  // "" sorts before "desk" in DevicesOf's ORDER BY name, so it is row 0.
  EXPECT_EQ(devices[0][0], "");
  EXPECT_EQ(Session(r.json()["token"]).at(0).at(1), "");
}

TEST_F(AccountsTest, TokensAreDistinctLowerHexAndEachOpensTheGate) {
  // Register returns the first token. The six logins reuse the password it set, "secret-password",
  // and the device "first".
  std::vector<std::string> tokens = {Register(port(), "tokens", "first")};
  for (int i = 0; i < 6; ++i) {
    Json reply = LoggedInAs(Credentials("tokens", "secret-password", "first"));
    tokens.push_back(reply["token"].get<std::string>());
  }
  std::set<std::string> distinct(tokens.begin(), tokens.end());
  // The set removes duplicates, so equal sizes means all seven tokens differ.
  EXPECT_EQ(distinct.size(), tokens.size());
  for (const std::string& token : tokens) {
    EXPECT_TRUE(IsToken(token)) << token;
    EXPECT_EQ(Session(token).at(0).at(0), UserId("tokens"));
    HttpResponse r = Post(HeartbeatPath, Json::object(), token);
    EXPECT_EQ(r.status, 200) << token;
    EXPECT_EQ(r.json()["ok"], true) << token;
  }
  // Tokens are lowercase only, so the uppercase form must be refused with 401. Token lookup is an
  // exact comparison.
  std::string upper = tokens[1];
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // toupper leaves a token of digits only unchanged, which would make the refusal check
  // meaningless.
  ASSERT_NE(upper, tokens[1]) << "a token of digits only";
  HttpResponse refused = Post(HeartbeatPath, Json::object(), upper);
  EXPECT_EQ(refused.status, 401);
  EXPECT_EQ(refused.body, Refusal("unauthorized"));
}

TEST_F(AccountsTest, NewSessionExpiresThirtyDaysLaterInSeconds) {
  // Seconds, because the sessions table stores expires in seconds.
  int64_t before = WallSeconds();
  std::string registered = Register(port(), "expiry", "pc");
  std::string logged_in = LoggedInAs(Credentials("expiry", "secret-password", "pc"))["token"];
  int64_t after = WallSeconds();
  for (const std::string& token : {registered, logged_in}) {
    int64_t expires = std::stoll(Session(token).at(0).at(2));
    // For example, with before = after = 1000, expires must be exactly 1000 + 2592000 = 2593000.
    EXPECT_GE(expires, before + SessionSeconds);
    EXPECT_LE(expires, after + SessionSeconds);
  }
}

// Many clients register one new name at the same instant. The name check
// and the insert are separate statements, so several may pass the check;
// only one insert can take effect, and everyone else must be told the name
// is taken rather than be handed a session on the winner's account.
//
// Long passwords (which are allowed) keep each request busy hashing between
// its name check and its insert, so the checks of most clients do overlap.
TEST_F(AccountsTest, SimultaneousRegistrationsOfOneNameGiveExactlyOneToken) {
  // Each of the 8 rounds uses a fresh name, raced by 32 clients.
  constexpr int Clients = 32;
  constexpr int Rounds = 8;
  // About 32 KiB per password (32 × 1024 'p' after a per-client prefix). The per-client prefix
  // lets the winner's password be told apart at login afterwards.
  auto password = [](int client) {
    return "password-" + std::to_string(client) + "-" + std::string(32 * 1024, 'p');
  };
  for (int round = 0; round < Rounds; ++round) {
    std::string account = "race-" + std::to_string(round);
    std::vector<std::unique_ptr<Connection>> connections;
    std::vector<std::string> requests;
    for (int i = 0; i < Clients; ++i) {
      std::string body = Credentials(account, password(i), "dev-" + std::to_string(i)).dump();
      requests.push_back(BuildRequest("POST", RegisterPath, body));
      // Every connection is opened and primed before any thread starts, so only the final byte is
      // left to race.
      connections.push_back(std::make_unique<Connection>(port()));
      ASSERT_TRUE(connections.back()->ok());
      // All but the last byte now, so the requests complete together.
      ASSERT_TRUE(connections.back()->Send(requests.back().substr(0, requests.back().size() - 1)));
    }
    // Each thread waits here until all 32 have arrived, then sends its last byte.
    std::latch go(Clients);
    // Sized beforehand, so each thread writes only its own slot and the vector never reallocates.
    std::vector<HttpResponse> replies(Clients);
    std::vector<std::thread> threads;
    for (int i = 0; i < Clients; ++i) {
      // i is captured by value, so each thread keeps its own index. The shared vectors are
      // captured by reference.
      threads.emplace_back([&, i] {
        go.arrive_and_wait();
        connections[i]->Send(requests[i].substr(requests[i].size() - 1));
        // Reads until the server closes, waiting at most 30 seconds.
        replies[i] = ParseResponse(connections[i]->ReadAll(30s));
      });
    }
    for (std::thread& t : threads) t.join();

    int winner = -1;
    for (int i = 0; i < Clients; ++i) {
      ASSERT_EQ(replies[i].status, 200) << i;
      // value("ok", false) treats a reply without ok as a refusal.
      if (replies[i].json().value("ok", false)) {
        EXPECT_EQ(winner, -1) << "second token for one name, client " << i;
        winner = i;
      } else {
        EXPECT_EQ(replies[i].body, Refusal("account_exists")) << i;
      }
    }
    // Exactly one client must have won. Zero winners fails too.
    ASSERT_NE(winner, -1) << account;
    std::string token = replies[winner].json()["token"];
    std::string win = std::to_string(winner);
    EXPECT_EQ(Session(token).at(0).at(0), UserId(account));
    EXPECT_EQ(Post(HeartbeatPath, Json::object(), token).status, 200);
    EXPECT_EQ(db()->Scalar("SELECT COUNT(*) FROM users WHERE account=?", {account}), "1");
    Database::Rows devices = DevicesOf(account);
    ASSERT_EQ(devices.size(), 1u);
    // The stored device is the winner's own "dev-<n>", not a loser's.
    EXPECT_EQ(devices[0][0], "dev-" + win);
    EXPECT_EQ(LoggedInAs(Credentials(account, password(winner)))["ok"], true);
    // (winner + 1) % Clients picks another client's password, e.g. winner 31 picks client 0's. It
    // must fail, which proves the stored hash is the winner's.
    EXPECT_EQ(LoggedInAs(Credentials(account, password((winner + 1) % Clients)))["ok"], false);
  }
  EXPECT_EQ(UserCount(), Rounds);
  // One log line per round: losers log nothing.
  EXPECT_EQ(RegistrationLines().size(), static_cast<size_t>(Rounds));
}

TEST_F(AccountsTest, OnlyASuccessfulRegistrationWritesALogLine) {
  size_t lines_at_start = LogMessages(server_.LogText()).size();
  ASSERT_EQ(Registered(Credentials("日志用户", "secret", "书房电脑"))["ok"], true);
  // The single registration line names the account and its device.
  EXPECT_EQ(RegistrationLines(), std::vector<std::string>{"注册账号: 日志用户 设备: 书房电脑"});
  EXPECT_EQ(LoggedInAs(Credentials("日志用户", "secret", "手机"))["ok"], true);
  EXPECT_EQ(LoggedInAs(Credentials("日志用户", "wrong-secret", "手机"))["ok"], false);
  EXPECT_EQ(Registered(Credentials("日志用户", "secret", "手机"))["err"], "account_exists");
  EXPECT_EQ(Registered(Credentials("short", "12345", "手机"))["err"], "invalid_input");
  // The login, the failed login and both refused registrations add no lines at all.
  EXPECT_EQ(LogMessages(server_.LogText()).size(), lines_at_start + 1);
}

// Device names (128 bytes) and environments (64 bytes) are bounded on every
// route that takes them; one byte more is refused and records nothing.
TEST_F(AccountsTest, OverlongDeviceNamesAndEnvironmentsAreRefusedOnEveryRoute) {
  // The largest accepted sizes and one byte over each.
  const std::string device_max(128, 'd'), env_max(64, 'e');
  const std::string device_over(129, 'd'), env_over(65, 'e');
  std::string token = Register(port(), "bounded", "first");
  struct Case {
    std::string device, env;
    bool ok;
  } cases[] = {
      {device_max, env_max, true},
      {device_over, "x", false},
      {"x", env_over, false},
      {Repeat("\xe4\xb8\xad", 42) + "ab", env_max, true},  // 128 bytes of UTF-8
      {Repeat("\xe4\xb8\xad", 43), "x", false},            // 129 bytes
  };
  int n = 0;
  for (const Case& c : cases) {
    // Packs both sizes into one number for the failure trace, e.g. device 129 and env 1 give
    // 129001.
    SCOPED_TRACE(c.device.size() * 1000 + c.env.size());
    // A new account per case, so the name is never already taken.
    Json doc = Credentials("bounded-" + std::to_string(n++), "secret", c.device);
    doc["env"] = c.env;
    Json registered = Registered(doc);
    EXPECT_EQ(registered.contains("token"), c.ok) << registered;
    // Logs in to the existing "bounded" account with the same device and env.
    Json login = Credentials("bounded", "secret-password", c.device);
    login["env"] = c.env;
    EXPECT_EQ(LoggedInAs(login).contains("token"), c.ok);
    // The heartbeat uses the session from the first registration.
    Json beat = Post(HeartbeatPath, {{"device", c.device}, {"env", c.env}}, token).json();
    EXPECT_EQ(beat["ok"], c.ok) << beat;
    if (!c.ok) {
      EXPECT_EQ(beat["err"], "invalid_input");
    }
    // push is sent only a device name and one deleted change, so its outcome depends only on the
    // device length.
    Json push =
        Post("/api/push.php",
             {{"device", c.device}, {"changes", Json::array({{{"path", "p"}, {"deleted", 1}}})}},
             token)
            .json();
    EXPECT_EQ(push["ok"], c.device.size() <= 128) << push;
  }
  // CAST AS BLOB makes length count bytes. The UTF-8 case is 128 bytes but only 44 characters (42
  // + 2).
  EXPECT_EQ(db()->Scalar("SELECT MAX(length(CAST(name AS BLOB))) FROM devices"), "128");
  // The env values are ASCII, so characters and bytes agree here.
  EXPECT_EQ(db()->Scalar("SELECT MAX(length(env)) FROM devices"), "64");
}

// A name with a line break must not forge a line of its own in the log:
// the file gains exactly one line, and it shows the break escaped, there
// and on the status page.
TEST_F(AccountsTest, ControlBytesInLoggedNamesAreEscapedSoAnEventIsOneLine) {
  // A newline followed by text shaped like a log line with a stamp.
  const std::string forged = "a\n[03:14:15] SQL错误: disk I/O error";
  size_t lines_at_start = LogMessages(server_.LogText()).size();
  Json doc = Credentials(forged, "secret", "dev\tice\x1b[2J\r");
  ASSERT_EQ(Registered(doc)["ok"], true);
  std::vector<std::string> messages = LogMessages(server_.LogText());
  // Exactly one line more, so the newline did not split the event into two lines.
  ASSERT_EQ(messages.size(), lines_at_start + 1);
  // The newline appears as \n, and tab, escape and carriage return appear as \x09, \x1b and \x0d.
  const std::string escaped =
      "注册账号: a\\n[03:14:15] SQL错误: disk I/O error 设备: dev\\x09ice\\x1b[2J\\x0d";
  EXPECT_EQ(messages.back(), escaped);
  // The status page at "/" shows the same escaped text after a stamp.
  std::string page = Call(port(), "GET", "/").body;
  EXPECT_NE(page.find("] 注册账号: a\\n[03:14:15] SQL错误"), std::string::npos);
  // The account itself is stored and logs in as it was sent.
  EXPECT_EQ(LoggedInAs(Credentials(forged, "secret"))["ok"], true);
}

TEST_F(AccountsTest, ExpiredSessionsArePurgedAtStartUp) {
  std::string live = Register(port(), "purged", "laptop");
  std::string expired =
      LoggedInAs(Credentials("purged", "secret-password", "phone"))["token"].get<std::string>();
  // Sets expires one second in the past, in seconds like the column.
  db()->Exec("UPDATE sessions SET expires=? WHERE token=?",
             {std::to_string(WallSeconds() - 1), expired});
  // The purge is expected at start-up, so the server is restarted to trigger it.
  Restart();
  EXPECT_EQ(Session(expired).size(), 0u);
  EXPECT_EQ(Session(live).size(), 1u);
  EXPECT_EQ(Call(port(), "POST", HeartbeatPath, "{}", live).status, 200);
  // The expired token no longer opens the gate.
  EXPECT_EQ(Call(port(), "POST", HeartbeatPath, "{}", expired).status, 401);
}

// Each device keeps at most 10 sessions: the eleventh login ends the one
// used longest ago (here the first, never used again); other devices' and
// other accounts' sessions are not touched.
TEST_F(AccountsTest, ALoginBeyondTheCapPerDeviceEndsTheOldestSession) {
  std::string other_device = Register(port(), "capped", "desk");
  std::string other_account = Register(port(), "someone", "laptop");
  std::vector<std::string> tokens;
  // Ten laptop sessions fill that device's cap exactly.
  for (int i = 0; i < 10; ++i) {
    tokens.push_back(
        LoggedInAs(Credentials("capped", "secret-password", "laptop"))["token"].get<std::string>());
  }
  // The second is used now, so it is no longer the least recently used
  // once the clock has moved on.
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));
  // Uses session 1, so it is no longer the least recently used.
  ASSERT_EQ(Call(port(), "POST", HeartbeatPath, "{}", tokens[1]).status, 200);
  // The eleventh laptop login must end session 0, the least recently used.
  tokens.push_back(
      LoggedInAs(Credentials("capped", "secret-password", "laptop"))["token"].get<std::string>());
  // Looked at in the table: a request would renew what it looks at.
  auto alive = [&](size_t i) { return !Session(tokens[i]).empty(); };
  EXPECT_FALSE(alive(0));
  for (size_t i = 1; i < tokens.size(); ++i) EXPECT_TRUE(alive(i)) << i;
  // A twelfth login now ends session 2. Session 1 was used more recently, so it survives.
  tokens.push_back(
      LoggedInAs(Credentials("capped", "secret-password", "laptop"))["token"].get<std::string>());
  EXPECT_FALSE(alive(2));
  EXPECT_TRUE(alive(1));
  // The laptop stays at the cap of 10. The desk session is not counted with it.
  EXPECT_EQ(db()->Scalar("SELECT COUNT(*) FROM sessions WHERE device='laptop' AND user_id=?",
                         {UserId("capped")}),
            "10");
  EXPECT_EQ(Call(port(), "POST", HeartbeatPath, "{}", tokens[0]).status, 401);
  EXPECT_EQ(Call(port(), "POST", HeartbeatPath, "{}", tokens[1]).status, 200);
  EXPECT_EQ(Call(port(), "POST", HeartbeatPath, "{}", other_device).status, 200);
  EXPECT_EQ(Call(port(), "POST", HeartbeatPath, "{}", other_account).status, 200);
}

TEST_F(AccountsTest, HeartbeatRecordsTheNamedDeviceAndListsTheAccountsDevices) {
  // Another account with the same device names, which must never show up.
  std::string stranger = Register(port(), "stranger", "phone");
  // The stranger also gets a laptop device. Its two devices must never appear in the owner's
  // lists.
  ASSERT_EQ(Post(HeartbeatPath, {{"device", "laptop"}}, stranger).json()["ok"], true);

  Json reg = Registered(Credentials("owner", "secret", "laptop", "linux"));
  std::string token = reg["token"];
  // Tracks the latest serverTime, so each step can wait until after it.
  int64_t last_stamp = reg["serverTime"];
  struct Step {
    const char* what;
    Json body;
    bool records;
    std::vector<std::pair<std::string, std::string>> online;  // {name, env}
  } steps[] = {
      {"no fields", Json::object(), false, {{"laptop", "linux"}}},
      {"empty device, env ignored", {{"device", ""}, {"env", "x"}}, false, {{"laptop", "linux"}}},
      {"env of any type without device", {{"env", Json::array({1})}}, false, {{"laptop", "linux"}}},
      {"new device with env",
       {{"device", "phone"}, {"env", "android"}},
       true,
       {{"phone", "android"}, {"laptop", "linux"}}},
      {"new device without env",
       {{"device", "tablet"}},
       true,
       {{"tablet", "other"}, {"phone", "android"}, {"laptop", "linux"}}},
      {"known device without env",
       {{"device", "phone"}},
       true,
       {{"phone", "other"}, {"tablet", "other"}, {"laptop", "linux"}}},
      {"name differing in case only",
       {{"device", "Phone"}, {"env", "ios"}},
       true,
       {{"Phone", "ios"}, {"phone", "other"}, {"tablet", "other"}, {"laptop", "linux"}}},
      {"known device, empty env",
       {{"device", "laptop"}, {"env", ""}},
       true,
       {{"laptop", ""}, {"Phone", "ios"}, {"phone", "other"}, {"tablet", "other"}}},
  };
  for (const Step& s : steps) {
    // Guarantees this heartbeat's stamp is strictly later than the previous reply's.
    WaitPast(last_stamp);
    Database::Rows before = DevicesOf("owner");
    HttpResponse r = Post(HeartbeatPath, s.body, token);
    EXPECT_EQ(r.status, 200) << s.what;
    EXPECT_EQ(Masked(r.body), Heartbeat(DeviceList(s.online))) << s.what;
    Json reply = r.json();
    int64_t previous_stamp = last_stamp;
    last_stamp = reply["serverTime"];
    // The device just heartbeated is listed first, being the most recently seen.
    if (s.records) {
      // Seen by this heartbeat: after the previous reply, not after this one.
      int64_t seen = reply["online"][0]["lastSeen"];
      EXPECT_GT(seen, previous_stamp) << s.what;
      EXPECT_LE(seen, last_stamp) << s.what;
    } else {
      // Steps that record nothing must leave the rows unchanged, last_seen included.
      EXPECT_EQ(DevicesOf("owner"), before) << s.what;
    }
  }
  // The stranger still has exactly its own two devices.
  EXPECT_EQ(DevicesOf("stranger").size(), 2u);
}

TEST_F(AccountsTest, HeartbeatListsDevicesSeenLongAgo) {
  std::string token = Register(port(), "old-timer", "today");
  // 90 days in milliseconds: 90 × 24 × 3600 × 1000 = 7,776,000,000.
  int64_t months_ago = WallMillis() - 90LL * 24 * 3600 * 1000;
  db()->Exec("INSERT INTO devices(user_id,name,env,last_seen) VALUES(?,'attic','old',?)",
             {UserId("old-timer"), std::to_string(months_ago)});
  HttpResponse r = Post(HeartbeatPath, Json::object(), token);
  EXPECT_EQ(Masked(r.body), Heartbeat(DeviceList({{"today", "other"}, {"attic", "old"}})));
  // Old devices are listed with their stored stamp unchanged.
  EXPECT_EQ(r.json()["online"][1]["lastSeen"], months_ago);
}

TEST_F(AccountsTest, AccountWithoutDevicesGetsAnEmptyOnlineList) {
  auto d = db();
  // An account inserted directly with no devices. The pass_hash value plays no part here.
  d->Exec("INSERT INTO users(account,pass_hash,created_at) VALUES('bare',?,1)", {PasswordDigest});
  // 64 'c' characters have the token shape, and the session is inserted by hand with an empty
  // device.
  std::string token(64, 'c');
  d->Exec("INSERT INTO sessions(token,user_id,device,expires) VALUES(?,?,'',?)",
          {token, UserId("bare"), std::to_string(WallSeconds() + 3600)});
  HttpResponse r = Post(HeartbeatPath, Json::object(), token);
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(Masked(r.body), R"({"ok":true,"online":[],"serverTime":#})");
}

// A statement that fails (here forced by a trigger in the real database)
// must not end in a success reply carrying a token that has no session.
TEST_F(AccountsTest, FailedStatementsAnswerIoInsteadOfADeadToken) {
  Register(port(), "before-failure", "pc");
  // Makes every insert into sessions abort.
  db()->Exec(
      "CREATE TRIGGER refuse_sessions BEFORE INSERT ON sessions "
      "BEGIN SELECT RAISE(ABORT,'refused'); END");
  // The login cannot create a session, so it answers "io" instead of handing out a token.
  EXPECT_EQ(Post(LoginPath, Credentials("before-failure", "secret-password", "pc")).body,
            Refusal("io"));
  // Registration also needs a session, so it must answer "io" too.
  EXPECT_EQ(Post(RegisterPath, Credentials("no-session", "secret", "pc")).body, Refusal("io"));

  db()->Exec("DROP TRIGGER refuse_sessions");
  // Second phase: the users insert itself now aborts.
  db()->Exec(
      "CREATE TRIGGER refuse_users BEFORE INSERT ON users "
      "BEGIN SELECT RAISE(ABORT,'refused'); END");
  size_t lines = RegistrationLines().size();
  EXPECT_EQ(Post(RegisterPath, Credentials("no-account", "secret", "pc")).body, Refusal("io"));
  // A failed registration writes no log line.
  EXPECT_EQ(RegistrationLines().size(), lines);
  EXPECT_EQ(UserId("no-account"), "");
}

TEST(AccountsWithoutDatabase, UnusableDatabaseNeverYieldsAToken) {
  TempDir dir;
  // Makes relay.db a directory, so the server cannot use it as a database file.
  std::filesystem::create_directories(dir / "relay.db");
  ServerProcess server;
  // The server is still expected to start and answer.
  ASSERT_TRUE(server.Start(dir.path()));
  HttpResponse reg =
      Call(server.port(), "POST", RegisterPath, Credentials("nowhere", "secret", "pc").dump());
  EXPECT_EQ(reg.status, 200);
  EXPECT_EQ(reg.body, Refusal("io"));
  HttpResponse login =
      Call(server.port(), "POST", LoginPath, Credentials("nowhere", "secret", "pc").dump());
  EXPECT_EQ(login.status, 200);
  // Login must fail without a token. The exact err word is not fixed here.
  EXPECT_EQ(login.json()["ok"], false);
  EXPECT_FALSE(login.json().contains("token"));
  EXPECT_EQ(server.LogText().find(RegistrationPrefix), std::string::npos);
  // The server must still stop cleanly with exit code 0.
  EXPECT_EQ(server.Stop(), std::optional<int>(0));
}

}  // namespace
}  // namespace kelvra::test
