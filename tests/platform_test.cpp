#include <gtest/gtest.h>

#include "platform.h"

#ifdef _WIN32
#include <windows.h>
#else
#include <sys/resource.h>
#include <unistd.h>

#include <cstdlib>
#endif

namespace {

#ifdef _WIN32
// High priority class for the sample, normal again afterwards.
TEST(Priority, RaisesToHighAndReturnsToNormal) {
  for (int sample = 0; sample < 3; ++sample) {
    PlatformRaisePriority();
    EXPECT_EQ(GetPriorityClass(GetCurrentProcess()), DWORD{HIGH_PRIORITY_CLASS});
    PlatformNormalPriority();
    EXPECT_EQ(GetPriorityClass(GetCurrentProcess()), DWORD{NORMAL_PRIORITY_CLASS});
  }
}
#else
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
#endif

}  // namespace
