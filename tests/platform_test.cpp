#include <sys/resource.h>
#include <unistd.h>

#include <cstdlib>

#include <gtest/gtest.h>

#include "platform.h"

namespace {

int Nice() { return getpriority(PRIO_PROCESS, 0); }

// In a freshly started child (the layer remembers the priority it found at
// its first raise): raised as far as allowed, then put back to that value.
TEST(Priority, RaisesAsFarAsAllowedAndPutsBackTheStartingValue) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        setpriority(PRIO_PROCESS, 0, 5);
        bool ok = true;
        for (int sample = 0; sample < 3; ++sample) {
          PlatformRaisePriority();
          ok = ok && (geteuid() == 0 ? Nice() == -20 : Nice() <= 5);
          PlatformNormalPriority();
          ok = ok && Nice() == 5;
        }
        std::exit(ok ? 0 : 1);
      },
      testing::ExitedWithCode(0), "");
}

}  // namespace
