// The desktop opener: the first opener program that starts is the only one run, whatever its
// outcome, so a failing opener that already showed the page does not lead to a second window.
#include "app/opener.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <string>
#include <vector>

#include "temp_dir.h"

using namespace vellora;
namespace fs = std::filesystem;

namespace {

TEST(Opener, OnlyTheFirstOpenerThatStartsRuns) {
  test::TempDir tmp;
  // A fake opener notes its name, its argument count and its arguments in "ran" and exits with
  // `status`.
  auto opener = [&](const std::string& name, int status) {
    const fs::path p = tmp / name;
    std::ofstream(p) << "#!/bin/sh\necho \"" << name << " $# $*\" >> '" << (tmp / "ran").string()
                     << "'\nexit " << status << "\n";
    ::chmod(p.c_str(), 0700);
    return p.string();
  };
  const std::string ok = opener("ok", 0), fails = opener("fails", 3), other = opener("other", 0);
  const std::string missing = (tmp / "missing").string();
  const std::string url = "https://example.invalid/a b?c=1;d";

  struct Case {
    std::vector<app::OpenerCommand> openers;
    std::string error;  // "" for success
    std::string ran;    // lines the fakes wrote
  };
  const std::string failed = fails + " exited with status 3";
  const Case cases[] = {
      {{{missing}, {ok, "open"}, {other}}, "", "ok 2 open " + url + "\n"},
      {{{fails}, {ok}}, failed, "fails 1 " + url + "\n"},
      {{{missing}, {fails}, {other}}, failed, "fails 1 " + url + "\n"},
      {{{missing}, {}}, "no opener program found", ""},
  };
  for (const auto& c : cases) {
    fs::remove(tmp / "ran");
    auto r = app::open_with_first_opener(c.openers, url);
    EXPECT_EQ(r.ok() ? "" : r.error(), c.error);
    std::ifstream in(tmp / "ran");
    std::string ran((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(ran, c.ran) << c.error;
  }
}

}  // namespace
