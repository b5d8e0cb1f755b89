// The page's own origin, which the view may navigate within and which alone reaches the bridge.
#include "shell/origin.h"

#include <gtest/gtest.h>

using vellora::shell::is_own_origin;

namespace {

// With no dev server, only the vellora scheme with host exactly localhost and no port is own,
// compared without regard to case; look-alike hosts, user-info before the host, ports, other
// schemes, blob wrappers, an empty text and a non-URI are refused.
TEST(Origin, OnlyTheEmbeddedSchemeOrTheDevServerIsOwn) {
  struct Case {
    const char* uri;
    const char* dev;
    bool own;
  };
  const Case cases[] = {
      {"vellora://localhost/index.html", "", true},
      {"vellora://localhost/assets/index-GTiweqhT.js?x#y", "", true},
      {"vellora://localhost", "", true},
      {"VELLORA://LocalHost/index.html", "", true},
      {"vellora://localhost.evil.example/index.html", "", false},
      {"vellora://localhost@evil.example/index.html", "", false},
      {"vellora://evil.example/", "", false},
      {"vellora://localhost:8080/index.html", "", false},
      {"vellora:/index.html", "", false},
      {"vellora-x://localhost/index.html", "", false},
      {"http://localhost/index.html", "", false},
      {"http://127.0.0.1:5173/", "", false},
      {"about:blank", "", false},
      {"data:text/html,<p>x</p>", "", false},
      {"blob:vellora://localhost/0b9e0f4e", "", false},
      {"file:///tmp/index.html", "", false},
      {"", "", false},
      {"not a uri", "", false},
      // The development server, when the page comes from it.
      {"http://localhost:5173/", "http://localhost:5173/", true},
      {"http://localhost:5173/src/main.tsx", "http://localhost:5173/", true},
      {"vellora://localhost/index.html", "http://localhost:5173/", true},
      {"http://localhost:51730/", "http://localhost:5173/", false},
      {"http://localhost:5173.evil.example/", "http://localhost:5173/", false},
      {"https://localhost:5173/", "http://localhost:5173/", false},
      {"http://localhost/", "http://localhost:80/", true},
  };
  for (const auto& c : cases)
    EXPECT_EQ(is_own_origin(c.uri, c.dev), c.own) << c.uri << " " << c.dev;
}

}  // namespace
