// Ed25519 through the platform's library, and the text of the key files.
#include "signing/signing.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <filesystem>
#include <string>

namespace {

// RFC 8032, section 7.1, tests 1 and 2: what any Ed25519 must give, so keys
// and signatures made on one platform hold on the other.
struct Vector {
  // Seed, public key and signature are in the lowercase form that signing::Hex gives, so they
  // compare as text: 64 digits for the 32 bytes of a seed or key, 128 for the 64 of a signature.
  const char* seed;
  const char* publicKey;
  // Raw bytes, not hexadecimal: empty in the first vector, the single byte 0x72 in the second.
  std::string message;
  const char* signature;
};
const Vector kVectors[] = {
    {"9d68b2611d09c6f951f6cec145ff2f35cd9047342d34e1508eb9f3485dc22c1f",
     "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a", "",
     "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e06522490155"
     "5fb8821590a33bacc61e39701cf9b46bd25bf5f0595bbe24655141438e7a100b"},
    {"4ccd089b28ff96da9db6c346ec114e0f5b8a319f35aba624da8cf6ed4fb8a6fb",
     "3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c", "\x72",
     "92a009a9f0d4cab8720e820b5f642540a2b27b5416503f8fb3762223ebdb69da"
     "085ac1e43e15996e458f3613d0f11d8c387b2eaeb4302aeeb00d291612bb0c00"},
};

// Goes the whole way from seed to key to signature. Ed25519 signing is deterministic, so the
// signature can be compared with a fixed text.
TEST(SigningTest, KeysAndSignaturesMatchTheStandardVectors) {
  for (const Vector& vector : kVectors) {
    // Names the vector by its public key in the message of a failure inside this pass.
    SCOPED_TRACE(vector.publicKey);
    const auto seed = signing::FromHex<signing::kSeedSize>(vector.seed);
    // FromHex gives no value for bad text, so this must stop the test before the dereference
    // below.
    ASSERT_TRUE(seed);
    const auto key = signing::PrivateKey::FromSeed(*seed);
    ASSERT_TRUE(key);
    EXPECT_EQ(signing::Hex(key->Public()), vector.publicKey);
    const signing::Signature signature = key->Sign(vector.message);
    EXPECT_EQ(signing::Hex(signature), vector.signature);
    EXPECT_TRUE(signing::Verify(key->Public(), vector.message, signature));
  }
}

// Changes one input of Verify at a time, the message, the public key and then the signature, and
// leaves the other two as they were when signing.
TEST(SigningTest, AnyChangeBreaksTheSignature) {
  const auto key = signing::PrivateKey::Generate();
  const auto other = signing::PrivateKey::Generate();
  ASSERT_TRUE(key && other);
  // The two keys must differ, or the check with the other key below would prove nothing.
  EXPECT_NE(key->Public(), other->Public());
  const std::string message = "stop web on sys2";
  signing::Signature signature = key->Sign(message);
  EXPECT_TRUE(signing::Verify(key->Public(), message, signature));
  EXPECT_FALSE(signing::Verify(key->Public(), "stop db on sys2", signature));
  EXPECT_FALSE(signing::Verify(other->Public(), message, signature));
  // Flips the lowest bit of a single byte. The signature is changed in place, so this has to come
  // after the checks that need it whole.
  signature[10] ^= 1;
  EXPECT_FALSE(signing::Verify(key->Public(), message, signature));
}

// FIPS 180-2's examples: the empty text and "abc".
TEST(SigningTest, Sha256MatchesTheStandardVectors) {
  EXPECT_EQ(signing::Hex(signing::Sha256("")),
            "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(signing::Hex(signing::Sha256("abc")),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

// The template argument counts bytes, so FromHex<2> wants exactly four digits, in either case.
TEST(SigningTest, HexTakesExactlyTheDigitsOfItsSize) {
  // Leading zeros are kept and letters come out lowercase: 0x00 gives 00 and 0xAB gives ab.
  EXPECT_EQ(signing::Hex(std::array<uint8_t, 3>{0x00, 0xAB, 0x7F}), "00ab7f");
  EXPECT_TRUE((signing::FromHex<2>("aBcD")));
  // One digit too few, one too many, then the right length with a letter that is no digit or with
  // a blank, and last the empty text.
  for (const char* bad : {"abc", "abcde", "abcx", "ab c", ""}) {
    EXPECT_FALSE((signing::FromHex<2>(bad))) << bad;
  }
}

// Gives each test its own directory for key files, made before the test's body runs and removed
// with its contents afterwards, also when an ASSERT ended the body early.
class KeyFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    dir_ = std::filesystem::temp_directory_path() /
           (std::string("signing_test_") + info->name() + "_" + std::to_string(std::rand()));
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  std::filesystem::path dir_;
};

TEST_F(KeyFileTest, AWrittenKeyReadsBackAndIsNeverReplaced) {
  const auto key = signing::PrivateKey::Generate();
  ASSERT_TRUE(key);
  const std::string path = (dir_ / "operator.key").string();
  ASSERT_EQ(signing::WritePrivateKeyFile(path, *key), "");
  const signing::LoadedKey loaded = signing::LoadPrivateKey(path);
  ASSERT_TRUE(loaded.key) << loaded.error;
  // The public key follows from the private one, so equal public halves show that the same key
  // came back.
  EXPECT_EQ(loaded.key->Public(), key->Public());

  // The second write must report an error and also leave the first key readable; the error alone
  // would not show a file damaged on the way.
  const auto second = signing::PrivateKey::Generate();
  EXPECT_NE(signing::WritePrivateKeyFile(path, *second), "");
  EXPECT_EQ(signing::LoadPrivateKey(path).key->Public(), key->Public());
}

TEST_F(KeyFileTest, AFileThatIsNotOneKeySaysWhereWithoutTheSecret) {
  const std::string secret = "9d68b2611d09c6f951f6cec145ff2f35cd9047342d34e1508eb9f3485dc22c1f";
  const struct {
    std::string text;
    // What follows the path in the message: a line number counted from 1 where one line is at
    // fault, none where the whole file lacks a key.
    const char* where;
  } cases[] = {
      {"", ": no 'ed25519-private' line"},
      {"# only a comment\n", ": no 'ed25519-private' line"},
      {"ed25519-private " + secret.substr(2) + "\n", ":1: not a key line"},
      {"\ned25519 " + secret + " name\n", ":2: not a key line"},
      {"ed25519-private " + secret + "\ned25519-private " + secret + "\n", ":2: a second key"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const std::string path = (dir_ / "bad.key").string();
    // WritePrivateKeyFile does not replace a file, so the one of the previous case has to go
    // first. Removing a missing file is no error.
    std::filesystem::remove(path);
    // Written as a key file would be, with its owner-only mode.
    ASSERT_EQ(signing::WritePrivateKeyFile(path, *signing::PrivateKey::Generate()), "");
    // Opening with "wb" empties the file but keeps its mode, so the load gets past the check of
    // the mode and reaches the text.
    std::FILE* file = std::fopen(path.c_str(), "wb");
    ASSERT_NE(file, nullptr);
    std::fwrite(c.text.data(), 1, c.text.size(), file);
    std::fclose(file);
    const signing::LoadedKey loaded = signing::LoadPrivateKey(path);
    EXPECT_FALSE(loaded.key);
    EXPECT_NE(loaded.error.find(path + c.where), std::string::npos) << loaded.error;
    // Looks for 20 digits from the third one on. The shortened secret of the third case starts at
    // that very digit, so a message quoting that line would be caught too.
    EXPECT_EQ(loaded.error.find(secret.substr(2, 20)), std::string::npos) << loaded.error;
  }
  EXPECT_NE(signing::LoadPrivateKey((dir_ / "missing.key").string()).error, "");
}

// The public keys of the two vectors above, used here as two different, well-formed keys.
const std::string kKeyA = "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a";
const std::string kKeyB = "3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c";

// Three key lines give two entries: the same key under the same name counts once, while one name
// may hold several keys.
TEST(KeyListTest, AuthorizedKeysNameEachKeyOnceAndAllowRotation) {
  // Mixes the forms the parser has to take: a comment, an empty line, line ends with and without a
  // carriage return, a tab between fields, and blanks around a line.
  const std::string text =
      "# operators\n\r\n"
      "ed25519 " +
      kKeyA +
      " alice\r\n"
      "  ed25519\t" +
      kKeyB +
      " alice  \n"  // alice's next key
      "ed25519 " +
      kKeyA + " alice\n";  // listed twice: harmless
  const signing::KeyList list = signing::ParseAuthorizedKeys(text, "keys");
  // The streamed part is evaluated only when the check fails, so front() is not called on an empty
  // list.
  EXPECT_TRUE(list.errors.empty()) << list.errors.front();
  ASSERT_EQ(list.keys.size(), 2u);
  EXPECT_EQ(list.keys[0].name, "alice");
  EXPECT_EQ(list.keys[1].name, "alice");
  EXPECT_EQ(signing::Hex(list.keys[1].key), kKeyB);
}

TEST(KeyListTest, BadLinesAreReportedWithTheirLineAndTheRestKept) {
  // Too few fields, too many and another key type share one message. substr(1) leaves 63 digits.
  // The last case repeats alice's key under another name, which is an error, where a repeat under
  // her own name is not.
  const struct {
    std::string line;
    const char* error;
  } cases[] = {
      {"ed25519 " + kKeyA, "keys:2: expected 'ed25519 KEY NAME'"},
      {"ed25519 " + kKeyA + " bob extra", "keys:2: expected 'ed25519 KEY NAME'"},
      {"rsa " + kKeyA + " bob", "keys:2: expected 'ed25519 KEY NAME'"},
      {"ed25519 " + kKeyA.substr(1) + " bob", "keys:2: the key is not 64 hexadecimal digits"},
      {"ed25519 " + kKeyA + " bob/../x", "keys:2: bad name"},
      {"ed25519 " + kKeyA + " " + std::string(65, 'n'), "keys:2: bad name"},
      {"ed25519-private " + kKeyA, "keys:2: a private key line"},
      {"ed25519 " + kKeyB + " mallory", "keys:2: this key is already listed for alice (line 1)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    const signing::KeyList list =
        signing::ParseAuthorizedKeys("ed25519 " + kKeyB + " alice\n" + c.line + "\n", "keys");
    ASSERT_EQ(list.errors.size(), 1u);
    // Only the start of the message is fixed here; more text may follow it.
    EXPECT_EQ(list.errors[0].rfind(c.error, 0), 0u) << list.errors[0];
    ASSERT_EQ(list.keys.size(), 1u);
    EXPECT_EQ(list.keys[0].name, "alice");
  }
}

TEST(KeyListTest, KnownSystemsBindNamesAndAddressesToKeys) {
  const signing::SystemKeyList list = signing::ParseKnownSystems(
      "sys2,TCP::10.0.0.2 ed25519 " + kKeyA + "\nsys2 ed25519 " + kKeyB + "\n,sys3 ed25519 " +
          kKeyA + "\nsys4 ed25519\nTCP:: ed25519 " + kKeyA + "\n",
      "known");
  ASSERT_EQ(list.systems.size(), 2u);
  // The first field is split at its commas, and names and addresses share one list.
  EXPECT_EQ(list.systems[0].names, (std::vector<std::string>{"sys2", "TCP::10.0.0.2"}));
  EXPECT_EQ(signing::Hex(list.systems[1].key), kKeyB);
  ASSERT_EQ(list.errors.size(), 3u);
  EXPECT_EQ(list.errors[0].rfind("known:3: bad system name", 0), 0u) << list.errors[0];
  EXPECT_EQ(list.errors[1].rfind("known:4: expected", 0), 0u) << list.errors[1];
  EXPECT_EQ(list.errors[2].rfind("known:5: bad system name", 0), 0u) << list.errors[2];
}

}  // namespace
