// What a configured URL must be before a send uses it, and how one that does not parse is shown.
#include "net/url.h"

#include <gtest/gtest.h>

#include "net/http_client.h"

namespace {

TEST(SendableURL, RefusesWhatNoSendCanUse) {
  const struct {
    const char* url;
    const char* error;  // "" for a usable URL; "*" any of libcurl's texts (they vary by release)
  } kCases[] = {
      {"https://backend.example/api/benchmark", ""},
      {"http://127.0.0.1:8007/api", ""},
      {"HTTPS://[::1]:443/x", ""},
      {"http://u:p@h/x", ""},
      {"htps://backend.example/api", "*"},
      {"ftp://backend.example/x", "unsupported scheme \"ftp\""},
      {"backend.example/api", "*"},  // no scheme: libcurl would guess one
      {"https://back end.example/x", "blank or control character"},
      {"https://backend.example/x ", "blank or control character"},  // an unterminated quote's
      {"https://backend.example/\tx", "blank or control character"},
      {"http://bench:pw@backend.example:99999/x", "*"},
      {"http://backend.example:0/x", "port 0"},
      {"http:///api", "no host"},  // libcurl would take "api" for the host
      {"http://:80/api", "*"},
      {"", "*"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.url);
    auto st = net::checkSendableURL(c.url);
    if (*c.error == '\0') {
      EXPECT_TRUE(st.ok()) << st.error();
    } else {
      ASSERT_FALSE(st.ok());
      if (*c.error != '*') {
        EXPECT_NE(st.error().find(c.error), std::string::npos) << st.error();
      }
    }
  }
}

TEST(SendableURL, OriginIsSchemeHostAndPort) {
  const struct {
    const char* url;
    const char* origin;
    bool same;
  } kCases[] = {
      {"https://cfg.example/api/benchmark", "https://cfg.example/fleet/config.yaml", true},
      {"https://cfg.example:443/api", "https://CFG.example/c", true},  // the default port
      {"http://u:p@127.0.0.1:8007/api", "http://127.0.0.1:8007/c", true},
      {"http://cfg.example/api", "https://cfg.example/c", false},  // to clear text
      {"https://cfg.example:8443/api", "https://cfg.example/c", false},
      {"https://attacker.example/api", "https://cfg.example/c", false},
      {"https://cfg.example.attacker.example/api", "https://cfg.example/c", false},
      {"remote", "http://127.0.0.1/c", false},  // does not parse
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.url);
    EXPECT_EQ(net::sameOrigin(c.url, c.origin), c.same);
  }
}

// A password stays hidden even where the parser gives up.
TEST(SendableURL, UnparsedURLsAreMaskedBetweenTheSlashesAndTheAt) {
  const struct {
    const char* url;
    const char* shown;
  } kCases[] = {
      {"http://bench:S3CRETPW@backend.example:99999/x", "http://xxxxx@backend.example:99999/x"},
      {"http://bench:S3CRETPW@back end/x", "http://xxxxx@back end/x"},
      {"http://a:p@ss@h:99999/x", "http://xxxxx@h:99999/x"},  // an "@" in the password
      {"http://backend.example:99999/x", "http://backend.example:99999/x"},
      {"http://bench:S3CRETPW@backend.example/x", "http://bench:xxxxx@backend.example/x"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.url);
    EXPECT_EQ(net::redactURL(c.url), c.shown);
  }
}

}  // namespace
