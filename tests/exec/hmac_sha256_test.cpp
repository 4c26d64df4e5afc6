// SHA-256 and HMAC-SHA256 against the published vectors and, across the padding boundaries,
// against coreutils' sha256sum.
#include "exec/hmac_sha256.h"

#include <gtest/gtest.h>

#include <string>

#include "support/helpers.h"

namespace {

std::string hex(const exec::Sha256Digest& d) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (auto b : d) {
    out += kHex[b >> 4];
    out += kHex[b & 0xf];
  }
  return out;
}

TEST(Sha256, PublishedVectors) {
  const struct {
    std::string key;  // empty: a plain hash
    std::string message;
    const char* digest;
  } kCases[] = {
      // FIPS 180-4 examples.
      {"", "", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"", "abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"", "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
      // RFC 4231, test cases 1, 2 and 6 (a key longer than the block is hashed first).
      {std::string(20, '\x0b'), "Hi There",
       "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"},
      {"Jefe", "what do ya want for nothing?",
       "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
      {std::string(131, '\xaa'), "Test Using Larger Than Block-Size Key - Hash Key First",
       "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.message);
    EXPECT_EQ(hex(c.key.empty() ? exec::sha256(c.message) : exec::hmacSha256(c.key, c.message)),
              c.digest);
  }
}

// The last block's padding: the length fits after the one bit, or takes a block of its own.
TEST(Sha256, PaddingBoundariesAgainstSha256sum) {
  testsupport::TempDir dir;
  for (std::size_t n : {1, 54, 55, 56, 57, 63, 64, 65, 119, 120, 127, 128, 1000}) {
    SCOPED_TRACE(n);
    std::string data;
    for (std::size_t i = 0; i < n; ++i) data += static_cast<char>('a' + i % 26);
    testsupport::writeFile(dir / "data", data);
    auto r = testsupport::runProcess({"sha256sum", dir / "data"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(hex(exec::sha256(data)), r.out.substr(0, 64));
  }
}

}  // namespace
