// Trend history queries in this process: trend files made by the python
// model on the simulated card, a query run on a thread of its own (as the
// query-filter worker runs it) while this thread serves the mailbox and the
// media side as the control thread does, and the model's answer to compare.
#pragma once

#include <sched.h>

#include <array>
#include <atomic>
#include <ctime>
#include <functional>
#include <regex>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "data/sys_update.h"
#include "support/run_cmd.h"
#include "tests/data/media_fixture.h"
#include "tests/webhmi/proto_fixture.h"
#include "webhmi/binding/dravo_alarms.h"
#include "webhmi/binding/dravo_results.h"
#include "webhmi/binding/dravo_trends.h"
#include "webhmi/dravo.h"

// One answer item: pen, mean, stamp (seconds).
using TrendItem = std::array<int64_t, 3>;
using TrendItems = std::vector<TrendItem>;

inline int64_t Utc(int y, int mo, int d, int h, int mi, int s) {
  struct tm t{};
  t.tm_year = y - 1900;
  t.tm_mon = mo - 1;
  t.tm_mday = d;
  t.tm_hour = h;
  t.tm_min = mi;
  t.tm_sec = s;
  return static_cast<int64_t>(timegm(&t));
}

// The items of a filter-read answer (kind 6).
inline TrendItems ParseItems(const std::string& json) {
  TrendItems out;
  static const std::regex item("\\{\"type\":1,\"address\":\"([1-4])\",\"value\":(-?[0-9]+),\"timestamp\":([0-9]+)000\\}");
  for (std::sregex_iterator it(json.begin(), json.end(), item), end; it != end; ++it)
    out.push_back({std::stoll((*it)[1]), std::stoll((*it)[2]), std::stoll((*it)[3])});
  return out;
}

class TrendTest : public ProtoTestOn<MediaTest> {
 protected:
  using Terms = std::vector<std::tuple<std::string, std::string, std::string>>;
  // Answers (or withholds) a request of the web trend-read area before the
  // media side sees it: true when it took it.
  using Fault = std::function<bool(DpramClientArea& area)>;

  static std::string model() { return std::string(PANEL_SOURCE_DIR) + "/tests/webhmi/trend_model.py"; }
  std::string card() const { return root_.host("/mnt/USB0"); }

  void write(int pens, int rate, int64_t first, int64_t last, const std::string& archive = "",
             const std::string& skipDay = "") {
    std::string out;
    ASSERT_EQ(RunCommand({Python3(), model(), "write", card(), std::to_string(pens), std::to_string(rate),
                          std::to_string(first), std::to_string(last), archive, skipDay}, &out), 0) << out;
  }
  TrendItems expected(int pens, int rate, int64_t start, int64_t end, int64_t now, int frameSize, int sampleTime,
                      const std::string& archive = "") {
    std::string out;
    RunCommand({Python3(), model(), "frames", card(), std::to_string(pens), std::to_string(rate),
                std::to_string(start), std::to_string(end), std::to_string(now), std::to_string(frameSize),
                std::to_string(sampleTime), archive}, &out);
    TrendItems items;
    static const std::regex line("\\[([0-9]+), (-?[0-9]+), ([0-9]+)\\]");
    for (std::sregex_iterator it(out.begin(), out.end(), line), end; it != end; ++it)
      items.push_back({std::stoll((*it)[1]), std::stoll((*it)[2]), std::stoll((*it)[3])});
    return items;
  }
  void setNow(int64_t t) {
    time_t tt = static_cast<time_t>(t);
    struct tm b{};
    gmtime_r(&tt, &b);
    setClock(b.tm_year + 1900, b.tm_mon + 1, b.tm_mday, b.tm_hour, b.tm_min, b.tm_sec);
  }
  // The terms of a trend query (pens' own terms are "x[]" "v:pen<n>").
  static Terms trendTerms(int pens, int64_t start, int64_t end, int rate, int frameSize, int sampleTime = -1,
                          const std::string& archive = "") {
    Terms t = {{"type[]", "v", "1"}, {"PenCount[]", "v", std::to_string(pens)}};
    for (int p = 1; p <= pens; ++p) t.push_back({"pen[]", "v", "tag" + std::to_string(p)});
    t.push_back({"timestamp[]", "n", "t=" + std::to_string(start) + "123<" + std::to_string(end) + "456_x"});
    if (!archive.empty()) t.push_back({"Archivename[]", "v", archive});
    t.push_back({"SampleRate[]", "v", std::to_string(rate)});
    if (sampleTime >= 0) t.push_back({"SampleTime[]", "v", std::to_string(sampleTime)});
    t.push_back({"FrameSize[]", "v", std::to_string(frameSize)});
    return t;
  }

  // Runs the query; its JSON answer (the result array, "more" when cut).
  // between: called on this thread at every service step with the step count.
  std::string query(const Terms& terms, const Fault& fault = {},
                    const std::function<void(int)>& between = {}) {
    std::vector<DravoFilterTerm> list;
    for (const auto& [name, before, after] : terms) list.push_back({name.c_str(), before.c_str(), after.c_str()});
    list.push_back({nullptr, nullptr, nullptr});
    DravoBuffer* content = dravo_engine_json_content();
    DravoResultContext ctx{DRAVO_CTX_FILTER_READ, content, 0, nullptr, nullptr, 0};
    dravo_engine_construct_json_result_header(content, 1);
    DravoServerState = DRAVO_STATE_RUNNING;
    std::atomic<bool> done{false};
    std::thread worker([&] {
      dravo_query_filter_cb(&ctx, nullptr, "", 0.0, list.data());
      done = true;
    });
    for (int step = 0; !done; ++step) {
      DpramClientArea& a = dpram.dravoTrendRead;
      if (between) between(step);
      if (!(fault && !Dpram_Idle(a.toggle) && cfdravotdr_state == SYS_AREA_IDLE && fault(a))) pass();
      PLAT_SleepHostNs(200000);
    }
    worker.join();
    if (ctx.result == DRAVO_ERR_OVERFLOW) dravo_engine_construct_json_more_flag_footer(content, 1);
    else dravo_engine_construct_json_result_footer(content, 1);
    std::string json(reinterpret_cast<const char*>(content->data), content->length);
    dravo_buffer_return(content);
    DravoServerState = DRAVO_STATE_STOPPED;
    return json;
  }
  static void answer(DpramClientArea& a, int32_t result) {
    a.result = result;
    Dpram_Ack(a.toggle);
  }
};
