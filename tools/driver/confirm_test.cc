/*
 * Runs Confirm on real descriptors, because its first decision depends on whether the input is a
 * terminal. Terminal supplies a pseudo-terminal for the typed answers and a pipe stands in for
 * redirected input. Ask captures both output streams, so the tests can check the answer together
 * with what was printed.
 */
#include "tools/driver/confirm.h"

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/fd.h"
#include "pluginhost/capture_writer.h"

namespace driver {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// A pseudo-terminal: the test types on the master side, Confirm reads the slave side.
struct Terminal {
  base::UniqueFd master, slave;

  static Terminal Open() {
    Terminal t;
    t.master = base::UniqueFd(::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC));
    // On failure slave stays empty, which the caller has to test before using it.
    if (!t.master || ::grantpt(t.master.get()) != 0 || ::unlockpt(t.master.get()) != 0) return t;
    // O_NOCTTY keeps this from becoming the test process's controlling terminal.
    t.slave = base::UniqueFd(::open(::ptsname(t.master.get()), O_RDWR | O_NOCTTY | O_CLOEXEC));
    return t;
  }
  void Type(std::string_view keys) const {
    ASSERT_EQ(::write(master.get(), keys.data(), keys.size()), static_cast<ssize_t>(keys.size()));
  }
};

struct Asked {
  bool answer;
  std::string out, err;
};

Asked Ask(int in) {
  auto out = std::make_shared<pluginhost::CaptureWriter>();
  auto err = std::make_shared<pluginhost::CaptureWriter>();
  Output output(out, err);
  const bool answer = Confirm(output, "Apply these changes?", in);
  return {answer, out->Text(), err->Text()};
}

TEST(ConfirmTest, OnlyYesTypedAtTheTerminalAgrees) {
  struct Case {
    const char* keys;
    bool want;
  };
  // Ctrl-D on an empty line makes the terminal's read return 0 bytes, so that case has no line at
  // all, unlike the bare newline.
  const Case cases[] = {
      {"yes\n", true}, {"  yes \n", true}, {"no\n", false}, {"y\n", false},
      {"YES\n", false}, {"yes please\n", false}, {"\n", false},
      {"\x04", false},  // the end of input (Ctrl-D)
  };
  for (const Case& c : cases) {
    Terminal t = Terminal::Open();
    ASSERT_TRUE(t.slave);
    // The keys wait in the terminal's buffer until Confirm reads them, so no second thread is
    // needed.
    t.Type(c.keys);
    const Asked a = Ask(t.slave.get());
    EXPECT_EQ(a.answer, c.want) << c.keys;
    EXPECT_THAT(a.out, HasSubstr("Apply these changes?\nOnly 'yes' is accepted: ")) << c.keys;
    if (c.want) {
      EXPECT_THAT(a.out, Not(HasSubstr("Cancelled"))) << c.keys;
    } else {
      EXPECT_THAT(a.out, HasSubstr("Cancelled: nothing was changed.")) << c.keys;
    }
  }
}

TEST(ConfirmTest, WithoutATerminalNothingIsAskedAndTheAnswerIsNo) {
  int p[2];
  ASSERT_EQ(::pipe2(p, O_CLOEXEC), 0);
  base::UniqueFd r(p[0]), w(p[1]);
  // The same bytes agree on a terminal, so only the terminal check can turn them down here.
  ASSERT_EQ(::write(w.get(), "yes\n", 4), 4);  // a piped "yes" is no consent
  const Asked a = Ask(r.get());
  EXPECT_FALSE(a.answer);
  EXPECT_THAT(a.out, Not(HasSubstr("Apply these changes?")));
  EXPECT_THAT(a.err, HasSubstr("standard input is not a terminal"));
  EXPECT_THAT(a.err, HasSubstr("--auto-approve"));
}

}  // namespace
}  // namespace driver
