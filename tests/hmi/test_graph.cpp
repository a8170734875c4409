// The trend graph on a real page: layout, sampling into the ring, gaps,
// scrolling, the battery-backed ring across page changes and restarts.
#include "graph_fixture.h"

using namespace graphtest;

namespace {

TEST_F(GraphTest, SamplesArePlottedOneColumnEach) {
  GraphSpec s;
  open({{Graph(s)}});
  plc_reg[kPen0] = 50;
  plc_reg[kTrig] = 1;
  ticks(1);
  for (int i = 0; i < 3; ++i) ticks(100);
  // Plot 106..493 x 55..343; 50 of 0..100 is 144 of 288 pixels above 343.
  EXPECT_EQ(px(106, 199), kRed);
  EXPECT_EQ(px(109, 199), kRed);
  EXPECT_EQ(px(110, 199), kWhite);
}

}  // namespace
