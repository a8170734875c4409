// Every end-to-end test runs in a network namespace of this test process's
// own, whatever test of the shuffled binary comes first: the controllers that
// other test processes (ctest's shards side by side) start never take the
// fixed ports of this one's, and a client here never reaches theirs.
#include <gtest/gtest.h>

#include "support/netns.h"

namespace {

class OwnNetwork : public ::testing::Environment {
 public:
  void SetUp() override { OwnNetworkNamespace(); }
};

::testing::Environment* const kOwnNetwork = ::testing::AddGlobalTestEnvironment(new OwnNetwork);

}  // namespace
