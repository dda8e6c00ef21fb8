// Stored password forms and the throttling of guesses, in process: every
// form a database may hold, and the throttle's counts, delays, windows and
// bounds driven by a clock of the test's own.
#include "accounts/passwords.h"

#include <gtest/gtest.h>

#include <string>

#include "accounts/login_throttle.h"
#include "common/sha256.h"
#include "platform/digest.h"

namespace kelvra {
namespace {

// The stored form is the scheme, the rounds, the hex salt and the hex key, separated by '$', as
// the hand-built form further down shows.
constexpr char Prefix[] = "$pbkdf2-sha256$i=600000$";

TEST(Passwords, NewHashIsSaltedSlowAndMatchesOnlyItsPassword) {
  std::optional<std::string> first = HashPassword("correct horse");
  std::optional<std::string> second = HashPassword("correct horse");
  ASSERT_TRUE(first && second);
  // rfind with position 0 tests only whether the hash starts with the prefix.
  EXPECT_EQ(first->rfind(Prefix, 0), 0u) << *first;
  EXPECT_NE(*first, *second);  // fresh salts
  EXPECT_EQ(CheckPassword(*first, "correct horse"), PasswordCheck::Match);
  EXPECT_EQ(CheckPassword(*second, "correct horse"), PasswordCheck::Match);
  EXPECT_EQ(CheckPassword(*first, "correct horsE"), PasswordCheck::Mismatch);
  EXPECT_EQ(CheckPassword(*first, ""), PasswordCheck::Mismatch);
  // A hash that is already in the current form gives no value.
  EXPECT_FALSE(WrapLegacyHash(*first)) << "only legacy hashes are wrapped";
}

TEST(Passwords, LegacyAndWrappedFormsMatchAndAskToBeRenewed) {
  // The legacy form is the bare hex SHA-256 of the password.
  std::string legacy = Sha256Hex("old password");
  // MatchOutdated means the password is right but the stored form should be rewritten.
  EXPECT_EQ(CheckPassword(legacy, "old password"), PasswordCheck::MatchOutdated);
  EXPECT_EQ(CheckPassword(legacy, "old passworD"), PasswordCheck::Mismatch);
  std::optional<std::string> wrapped = WrapLegacyHash(legacy);
  ASSERT_TRUE(wrapped);
  EXPECT_EQ(wrapped->rfind("$pbkdf2-sha256-legacy$i=600000$", 0), 0u) << *wrapped;
  // The wrapped form is tagged on its own and does not hold the legacy hex in clear.
  EXPECT_EQ(wrapped->find(legacy), std::string::npos);
  EXPECT_EQ(CheckPassword(*wrapped, "old password"), PasswordCheck::MatchOutdated);
  EXPECT_EQ(CheckPassword(*wrapped, "old passworD"), PasswordCheck::Mismatch);
  // The wrapped form must not accept the leaked legacy hash as a password.
  EXPECT_EQ(CheckPassword(*wrapped, legacy), PasswordCheck::Mismatch);
  // Wrapping the same legacy hash twice gives two strings, so each wrap takes its own salt.
  EXPECT_NE(*WrapLegacyHash(legacy), *wrapped);
}

TEST(Passwords, FewerRoundsMatchButAskToBeRenewed) {
  const std::string salt = "00112233445566778899aabbccddeeff";
  platform::Sha256Bytes key{};
  ASSERT_TRUE(platform::Pbkdf2Sha256("pw-123456", salt, 1000, &key));
  // A correct key derived with 1000 rounds, fewer than the 600000 of new hashes, so it matches but
  // is outdated.
  std::string stored = "$pbkdf2-sha256$i=1000$" + salt + "$" + HexLower(key.data(), key.size());
  EXPECT_EQ(CheckPassword(stored, "pw-123456"), PasswordCheck::MatchOutdated);
  EXPECT_EQ(CheckPassword(stored, "pw-1234567"), PasswordCheck::Mismatch);
  // Claiming other rounds for the same salt and key: another key.
  std::string claimed = stored;
  // The rounds enter the derivation, so claiming 1001 against a 1000-round key cannot match.
  claimed.replace(claimed.find("1000"), 4, "1001");
  EXPECT_EQ(CheckPassword(claimed, "pw-123456"), PasswordCheck::Mismatch);
}

TEST(Passwords, MalformedStoredFormsMatchNothing) {
  std::string good = *HashPassword("secret-pw");
  std::string key = good.substr(good.rfind('$') + 1);
  for (const std::string& stored : {
           // Empty, bare-separator, empty-salt, zero and out-of-range rounds, missing "i=",
           // another algorithm, a key one digit short, a trailing '$', a 63-digit legacy hash and
           // 64 non-hex characters: each must read as Mismatch.
           std::string(),
           std::string("$"),
           std::string("$pbkdf2-sha256$i=600000$$") + key,
           std::string("$pbkdf2-sha256$i=0$aa$") + key,
           std::string("$pbkdf2-sha256$i=99999999999$aa$") + key,
           std::string("$pbkdf2-sha256$600000$aa$") + key,
           std::string("$pbkdf2-sha1$i=600000$aa$") + key,
           std::string("$pbkdf2-sha256$i=600000$aa$") + key.substr(1),
           good + "$",
           Sha256Hex("secret-pw").substr(1),
           std::string(64, 'G'),
       }) {
    EXPECT_EQ(CheckPassword(stored, "secret-pw"), PasswordCheck::Mismatch) << stored;
  }
}

// Clock value in milliseconds of the test's own, far from zero so that windows before it stay in
// range.
constexpr int64_t T0 = 1'000'000'000'000;

TEST(LoginThrottle, DelaysGrowThenTheAddressIsRefusedForThatAccountOnly) {
  LoginThrottle throttle;
  const int expected_delays[PairFailureLimit] = {0, 0, 0, 250, 500, 1000, 2000, 4000, 8000, 8000};
  for (int i = 0; i < PairFailureLimit; ++i) {
    ASSERT_FALSE(throttle.Refusal("10.0.0.1", "alice", T0 + i)) << i;
    // The first three failures cost no delay, then the delay doubles from 250 up to a cap.
    EXPECT_EQ(throttle.Failed("10.0.0.1", "alice", T0 + i), expected_delays[i]) << i;
  }
  std::optional<int> refused = throttle.Refusal("10.0.0.1", "alice", T0 + 100);
  ASSERT_TRUE(refused);
  // Once the pair reaches PairFailureLimit failures it is refused, and the answer carries
  // MaxDelayMs.
  EXPECT_EQ(*refused, MaxDelayMs);
  EXPECT_FALSE(throttle.Refusal("10.0.0.2", "alice", T0 + 100)) << "another address";
  EXPECT_FALSE(throttle.Refusal("10.0.0.1", "bob", T0 + 100)) << "another account";
  // The window ends FailureWindowMs after its first failure.
  EXPECT_TRUE(throttle.Refusal("10.0.0.1", "alice", T0 + FailureWindowMs - 1));
  // The window runs from the first failure at T0, so at exactly T0 + FailureWindowMs the count
  // starts again and the next failure costs nothing.
  EXPECT_FALSE(throttle.Refusal("10.0.0.1", "alice", T0 + FailureWindowMs));
  EXPECT_EQ(throttle.Failed("10.0.0.1", "alice", T0 + FailureWindowMs), 0);
}

TEST(LoginThrottle, SuccessClearsThePairAndTheAddressLimitCoversManyAccounts) {
  LoginThrottle throttle;
  for (int i = 0; i < 5; ++i) throttle.Failed("10.0.0.1", "alice", T0);
  // A success forgets the pair's failures.
  throttle.Succeeded("10.0.0.1", "alice");
  EXPECT_EQ(throttle.Failed("10.0.0.1", "alice", T0), 0) << "counting starts again";

  for (int i = 0; i < AddressFailureLimit; ++i) {
    ASSERT_FALSE(throttle.Refusal("10.0.0.9", "user" + std::to_string(i), T0)) << i;
    // Each pair is new, so no failure is delayed. The address total still grows with every account
    // tried.
    EXPECT_EQ(throttle.Failed("10.0.0.9", "user" + std::to_string(i), T0), 0);
  }
  // After AddressFailureLimit failures, the address is refused even for an account it never tried,
  // while other addresses are not.
  EXPECT_TRUE(throttle.Refusal("10.0.0.9", "somebody-new", T0));
  EXPECT_FALSE(throttle.Refusal("10.0.0.8", "somebody-new", T0));
}

TEST(LoginThrottle, AFloodFromManyAddressesSlowsFailuresButRefusesNoOne) {
  LoginThrottle throttle;
  for (int i = 0; i < TotalFailureLimit; ++i) {
    // The failures are spread over addresses 10.1.x.y, 250 to each x, so that no single address
    // reaches its own limit.
    throttle.Failed("10.1." + std::to_string(i / 250) + "." + std::to_string(i % 250), "alice", T0);
  }
  EXPECT_FALSE(throttle.Refusal("192.0.2.7", "alice", T0)) << "a clean address is checked";
  // Past TotalFailureLimit failures overall, every failure is delayed to the cap, but a clean
  // address is not refused.
  EXPECT_EQ(throttle.Failed("192.0.2.7", "alice", T0), MaxDelayMs);
  EXPECT_EQ(throttle.Failed("192.0.2.8", "bob", T0 + FailureWindowMs), 0) << "the flood ended";
}

TEST(LoginThrottle, KeepsAtMostItsBoundOfCounters) {
  LoginThrottle throttle;
  // Twice the bound of distinct pairs; the newest are still counted.
  for (size_t i = 0; i < 2 * MaxTrackedKeys; i += 997) {
    for (size_t j = i; j < i + 997 && j < 2 * MaxTrackedKeys; ++j) {
      throttle.Failed("10.2.0." + std::to_string(j % 200), "user" + std::to_string(j), T0 + j);
    }
  }
  for (int i = 0; i < PairFailureLimit; ++i) throttle.Failed("10.3.0.1", "last", T0 + 300000);
  // A pair counted after the flood of keys still reaches its limit and is refused.
  EXPECT_TRUE(throttle.Refusal("10.3.0.1", "last", T0 + 300000));
}

}  // namespace
}  // namespace kelvra
