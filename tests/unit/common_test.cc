/*
 * Unit tests that pin down shared helpers: SHA-256 hex digests, leading-integer and port parsing,
 * digest-name checks, path splitting, UTC time stamps, command-line parsing and dotted IPv4
 * checks. Most tests run a table of input and expected output through one function. Each failure
 * is tagged with its input, so the failing row can be found. The tests share no state and can run
 * in any order.
 */
#include <gtest/gtest.h>

#include <string>

#include "common/clock.h"
#include "common/numbers.h"
#include "common/sha256.h"
#include "host/startup.h"
#include "platform/fs.h"

namespace kelvra {
namespace {

// The digests are SHA-256 reference vectors. The million-byte case drives the hash through many
// blocks, well past a single padded one.
TEST(Sha256Hex, MatchesPublishedVectors) {
  struct Case {
    std::string input;
    const char* digest;
  } cases[] = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      // 448 bits: the padding spills into a second block.
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
      {"abcdefghbcdefghicdefghijdefghijkefghijklfghijklmghijklmnhijklmnoijklmnopjklmnopqklmnopqr"
       "lmnopqrsmnopqrstnopqrstu",
       "cf5b16a778af8380036ce59e7b0492370b249b11e8f07a51afac45037afee9d1"},
      {std::string(1000000, 'a'),
       "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
      {std::string("a\0b", 3), "59b271ae1bbcb1d31d41929817f4b16fb439eb4f31520b5ad1d5ce98920a7138"},
  };
  // The last case has an embedded NUL byte, which must be hashed like any other.
  for (const Case& c : cases) EXPECT_EQ(Sha256Hex(c.input), c.digest) << c.input.substr(0, 20);
}

// Any text that does not yield a positive number falls back to 18260. Leading blanks and a plus
// sign are skipped, trailing junk is ignored, and no upper bound is applied here, as "70000"
// passing through unchanged shows.
TEST(ParsePortArgument, ReadsLikeTheCRuntime) {
  struct Case {
    const char* text;
    int port;
  } cases[] = {
      {"0", 18260},
      {"-5", 18260},
      {"abc", 18260},
      {"", 18260},
      {"18261xyz", 18261},
      {"  18262", 18262},
      {"+18263", 18263},
      {"\t18264", 18264},
      {"1", 1},
      {"65535", 65535},
      {"70000", 70000},
      {"99999999999", 2147483647},  // saturates instead of wrapping
  };
  for (const Case& c : cases) EXPECT_EQ(ParsePortArgument(c.text), c.port) << c.text;
}

// Overflow clamps to the nearest limit rather than wrapping. A sign must be followed directly by
// digits, so "- 1" reads as 0.
TEST(ParseLeadingInt64, ReadsSignAndDigitsAndSaturates) {
  struct Case {
    const char* text;
    int64_t value;
  } cases[] = {
      {"12abc", 12},
      {"  -7", -7},
      {"+9", 9},
      {"", 0},
      {"x1", 0},
      {"- 1", 0},
      {"9223372036854775807", INT64_MAX},
      {"9223372036854775808", INT64_MAX},
      {"-9223372036854775808", INT64_MIN},
      {"-99999999999999999999", INT64_MIN},
      {"18446744073709551615", INT64_MAX},
  };
  for (const Case& c : cases) EXPECT_EQ(ParseLeadingInt64(c.text), c.value) << c.text;
  // The 32-bit variant clamps the same way. 2^32 would wrap to 0 if it were truncated instead of
  // saturated.
  EXPECT_EQ(ParseLeadingInt32("4294967296"), INT32_MAX);
  EXPECT_EQ(ParseLeadingInt32("-4294967296"), INT32_MIN);
}

// Only exactly 64 lowercase hex characters pass. Rejecting "../" shows that a path fragment cannot
// pose as a digest.
TEST(IsLowerHexSha256, AcceptsOnlyTheStoredForm) {
  std::string good(64, 'a');
  EXPECT_TRUE(IsLowerHexSha256(good));
  EXPECT_FALSE(IsLowerHexSha256(std::string(63, 'a')));
  EXPECT_FALSE(IsLowerHexSha256(std::string(65, 'a')));
  EXPECT_FALSE(IsLowerHexSha256(std::string(64, 'A')));
  EXPECT_FALSE(IsLowerHexSha256("../" + std::string(61, 'a')));
  EXPECT_FALSE(IsLowerHexSha256(std::string(63, 'a') + "g"));
}

// A path directly under the root keeps "/" as its parent, and a bare name has the empty string as
// its parent.
TEST(ParentDirectory, DropsTheLastComponent) {
  EXPECT_EQ(platform::ParentDirectory("/opt/kelvra/kelvra-sync-server"), "/opt/kelvra");
  EXPECT_EQ(platform::ParentDirectory("/kelvra-sync-server"), "/");
  EXPECT_EQ(platform::ParentDirectory("kelvra-sync-server"), "");
}

// The argument is milliseconds since the epoch. -1 ms lands in the previous second, so the value
// is floored rather than truncated toward zero.
TEST(IsoUtcTime, WritesTheStampInUtc) {
  EXPECT_EQ(IsoUtcTime(0), "1970-01-01T00:00:00Z");
  EXPECT_EQ(IsoUtcTime(951782400000), "2000-02-29T00:00:00Z");
  EXPECT_EQ(IsoUtcTime(1797086227880), "2026-12-12T14:37:07Z");
  EXPECT_EQ(IsoUtcTime(-1), "1969-12-31T23:59:59Z");
}

// The first argument is skipped. The first positional is the data directory and the second is the
// port, wherever options appear between them. A rejected option value is not consumed, so "1k" and
// "localhost" fall through as the data directory.
TEST(ParseCommandLine, OptionsAnywhereAndPositionalsKeepTheirMeaning) {
  struct Case {
    std::vector<std::string> args;
    std::string data_dir, port, error;
    bool metrics;
    uint64_t reserve;
  } cases[] = {
      {{"s"}, "", "", "", true, DefaultDiskReserveBytes},
      {{"s", "/d", "9000"}, "/d", "9000", "", true, DefaultDiskReserveBytes},
      {{"s", "/d", "--no-metrics", "9000"}, "/d", "9000", "", false, DefaultDiskReserveBytes},
      {{"s", "--disk-reserve", "0", "/d"}, "/d", "", "", true, 0},
      {{"s", "--disk-reserve", "99999999999999999999999"}, "", "", "", true, INT64_MAX},
      {{"s", "--", "--no-metrics", "-5"}, "--no-metrics", "-5", "", true, DefaultDiskReserveBytes},
      {{"s", "--disk-reserve"},
       "",
       "",
       "unknown or incomplete option --disk-reserve",
       true,
       DefaultDiskReserveBytes},
      {{"s", "--disk-reserve", "1k"},
       "1k",
       "",
       "unknown or incomplete option --disk-reserve",
       true,
       DefaultDiskReserveBytes},
      {{"s", "--port=1"},
       "",
       "",
       "unknown or incomplete option --port=1",
       true,
       DefaultDiskReserveBytes},
      {{"s", "--listen", "localhost"},
       "localhost",
       "",
       "unknown or incomplete option --listen",
       true,
       DefaultDiskReserveBytes},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    CommandLine line = ParseCommandLine(c.args);
    EXPECT_EQ(line.data_dir.value_or(""), c.data_dir);
    EXPECT_EQ(line.port.value_or(""), c.port);
    EXPECT_EQ(line.error, c.error);
    EXPECT_EQ(line.metrics, c.metrics);
    EXPECT_EQ(line.disk_reserve, c.reserve);
  }
  // This is a full deployment-style line, checking that the listen, proxy and registration options
  // combine without error.
  CommandLine deployed = ParseCommandLine({"s", "--listen", "127.0.0.1", "--trusted-proxy",
                                           "10.0.0.5", "--closed-registration", "/d", "18260"});
  EXPECT_EQ(deployed.error, "");
  EXPECT_EQ(deployed.listen, "127.0.0.1");
  EXPECT_EQ(deployed.trusted_proxy, "10.0.0.5");
  EXPECT_TRUE(deployed.registration_closed);
  EXPECT_EQ(deployed.password_rounds, DefaultPasswordRounds);
  EXPECT_EQ(ParseCommandLine({"s", "--password-rounds", "1000"}).password_rounds, 1000u);
  // 1000 is accepted, while 999, 100000001, negatives, empty strings and exponent notation all set
  // an error.
  for (const char* rounds : {"999", "100000001", "-5", "", "1e6"}) {
    EXPECT_NE(ParseCommandLine({"s", "--password-rounds", rounds}).error, "") << rounds;
  }
  EXPECT_EQ(deployed.data_dir.value_or(""), "/d");
  EXPECT_TRUE(ParseCommandLine({"s", "--help"}).help);
  EXPECT_TRUE(ParseCommandLine({"s", "/d", "--version"}).version);
}

TEST(IsDottedIpv4, AcceptsFourOctetsAndNothingElse) {
  for (const char* good : {"0.0.0.0", "127.0.0.1", "255.255.255.255", "10.0.0.5"}) {
    EXPECT_TRUE(IsDottedIpv4(good)) << good;
  }
  // Rejected forms include leading zeros, surrounding spaces, hex octets, out-of-range or long
  // octets, empty parts, IPv6 and host names.
  for (const char* bad : {"", "1.2.3", "1.2.3.4.5", "256.0.0.1", "1.2.3.4 ", " 1.2.3.4", "1..2.3",
                          "1.2.3.", "0x7f.0.0.1", "10.0.0.05", "1.2.3.1000", "::1", "localhost"}) {
    EXPECT_FALSE(IsDottedIpv4(bad)) << bad;
  }
}

}  // namespace
}  // namespace kelvra
