// SCADA side of the web HMI next to its references, in the same run:
// - a one-hour trend query (1 and 4 pens, a sample a second, frames of a
//   minute) through the query callback, the web trend-read area of the
//   mailbox and the media side, next to reading the same file directly in
//   C++, parsing each line's time and values and averaging them over the
//   same frames (both counts of averages reported). The query's wall time
//   is bound by the walk's 10 ms sleeps between reader steps, so the CPU time
//   of the query's thread is compared with the direct read's;
// - static GET and POST read latency while a 24-hour trend query walks the
//   card, next to the same requests with the server idle (target: within
//   1.2x), the server thread running as in the controller;
// - alarm change-to-notification latency in server passes with 1, 100 and
//   2,048 subscribed alarms (target: worst within N + 2 passes).
#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <thread>
#include <vector>

#include "core/base/bytes.h"
#include "core/base/dravo_md5.h"
#include "core/regs/plc_reg.h"
#include "core/regs/reg_link.h"
#include "core/run/main_loop.h"
#include "core/services/tx_api.h"
#include "data/alarm.h"
#include "data/cfm.h"
#include "data/dpram.h"
#include "data/sys_update.h"
#include "devices/key_queue.h"
#include "graphics/gdi_dc.h"
#include "hmi/objm.h"
#include "hmi/pgm.h"
#include "platform/net_sim.h"
#include "platform/platform.h"
#include "support/alarm_pgm.h"
#include "support/devroot.h"
#include "support/gfx.h"
#include "support/tables.h"
#include "webhmi/binding/dravo_alarms.h"
#include "webhmi/binding/dravo_trends.h"
#include "webhmi/dravo.h"
#include "webhmi/server/dravo_auth.h"
#include "webhmi/server/dravo_buffer.h"
#include "webhmi/server/dravo_methods.h"
#include "webhmi/server/dravo_options.h"
#include "webhmi/server/dravo_post.h"
#include "webhmi/server/dravo_server.h"
#include "webhmi/server/dravo_session.h"
#include "webhmi/server/dravo_subscription.h"
#include "webhmi/server/dravo_sys.h"
#include "mono_clock.h"
#include "media_world.h"
#include "webhmi_client.h"

namespace {

constexpr uint32_t kTriggerWord = 1000;
constexpr int64_t kHour = 1715936400;  // 2024-05-17 09:00:00 UTC
DevRoot* g_root;

void setClock(int64_t t) {
  time_t tt = static_cast<time_t>(t);
  struct tm b{};
  gmtime_r(&tt, &b);
  const int v[6] = {b.tm_sec, b.tm_min, b.tm_hour, b.tm_mday, b.tm_mon + 1, b.tm_year + 1900};
  for (int k = 0; k < 6; ++k) SysReg(44 + k) = static_cast<uint16_t>(v[k]);
}

// The card, the media side and a display: the controller's side of the mailbox.
void world() {
  if (g_root) return;
  g_root = MediaWorld();
  setClock(kHour + 30 * 3600);
}

// An hour's trend file of n pens (a sample a second) at the hour's start t.
void trendFile(int pens, int64_t t, const std::string& folder) {
  char name[64];
  time_t tt = static_cast<time_t>(t);
  struct tm b{};
  gmtime_r(&tt, &b);
  std::snprintf(name, sizeof name, "/%02d/%02d%02d%02d.csv", b.tm_year % 100, b.tm_mon + 1, b.tm_mday, b.tm_hour);
  std::string path = g_root->host("/mnt/USB0/" + folder) + name;
  std::string dir = path.substr(0, path.rfind('/'));
  std::string cmd = "mkdir -p '" + dir + "'";
  if (std::system(cmd.c_str()) != 0) std::abort();
  FILE* f = std::fopen(path.c_str(), "wb");
  std::string header = "Date,Time";
  for (int p = 1; p <= pens; ++p) header += ",Pen" + std::to_string(p);
  std::fprintf(f, "%s\r", header.c_str());
  for (int s = 0; s < 3600; ++s) {
    time_t x = static_cast<time_t>(t + s);
    gmtime_r(&x, &b);
    int h = b.tm_hour % 12 ? b.tm_hour % 12 : 12;
    std::fprintf(f, "%02d-%02d-%04d,%02d:%02d:%02d %s", b.tm_mday, b.tm_mon + 1, b.tm_year + 1900, h, b.tm_min,
                 b.tm_sec, b.tm_hour >= 12 ? "PM" : "AM");
    for (int p = 1; p <= pens; ++p) std::fprintf(f, ",%06d", (s * 37 + p * 1000) % 1000000);
    std::fprintf(f, "\r");
  }
  std::fclose(f);
}

// The query's terms as the worker builds them.
struct Terms {
  std::vector<std::string> keep;
  std::vector<DravoFilterTerm> list;
  Terms(int pens, int64_t start, int64_t end, const std::string& archive) {
    keep = {"type[]", "v", "1", "PenCount[]", "v", std::to_string(pens)};
    for (int p = 1; p <= pens; ++p) keep.insert(keep.end(), {"pen[]", "v", "p"});
    keep.insert(keep.end(), {"timestamp[]", "n", "t=" + std::to_string(start) + "000<" + std::to_string(end) + "000_",
                             "Archivename[]", "v", archive, "SampleRate[]", "v", "2", "FrameSize[]", "v",
                             std::to_string((end - start) / 60)});
    for (size_t i = 0; i < keep.size(); i += 3) list.push_back({keep[i].c_str(), keep[i + 1].c_str(), keep[i + 2].c_str()});
    list.push_back({nullptr, nullptr, nullptr});
  }
};

// Days since 1970-01-01 of a civil date.
int64_t DaysFromCivil(int y, int m, int d) {
  y -= m <= 2;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const int64_t yoe = y - era * 400;
  const int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  return era * 146097 + yoe * 365 + yoe / 4 - yoe / 100 + doy - 719468;
}

// The same work as the query, directly: read the file, parse every line's
// date, time and values, keep the lines in [start, end) and average each pen
// over the frames the controller answers: the first `seconds` wide, each
// later one starting a second after the last one's end (so one second wider),
// a frame sent when a line reaches its end (the last, partial frame is not).
// Returns the number of averages.
int directQuery(const std::string& path, int pens, int64_t start, int64_t end, int64_t seconds) {
  FILE* f = std::fopen(path.c_str(), "rb");
  if (!f) return 0;
  std::vector<char> data(1 << 20);
  size_t n = std::fread(data.data(), 1, data.size() - 1, f);
  std::fclose(f);
  data[n] = '\0';
  int64_t sums[4] = {}, count = 0, frameStop = start + seconds;
  int items = 0;
  auto flush = [&] {
    if (count == 0) return;
    for (int p = 0; p < pens; ++p) {
      benchmark::DoNotOptimize(sums[p] / count);
      sums[p] = 0;
      ++items;
    }
    count = 0;
  };
  char* at = std::strchr(data.data(), '\r');  // past the header
  while (at && *++at) {
    char* e;
    int dd = static_cast<int>(std::strtol(at, &e, 10));
    int mo = static_cast<int>(std::strtol(e + 1, &e, 10));
    int yy = static_cast<int>(std::strtol(e + 1, &e, 10));
    int hh = static_cast<int>(std::strtol(e + 1, &e, 10));
    int mi = static_cast<int>(std::strtol(e + 1, &e, 10));
    int ss = static_cast<int>(std::strtol(e + 1, &e, 10));
    const bool pm = e[1] == 'P';
    hh = hh % 12 + (pm ? 12 : 0);
    const int64_t t = DaysFromCivil(yy, mo, dd) * 86400 + hh * 3600 + mi * 60 + ss;
    e = std::strchr(e, ',');
    int64_t v[4] = {};
    for (int p = 0; p < pens && e; ++p) {
      v[p] = std::strtol(e + 1, &e, 10);
      if (*e != ',') e = p + 1 < pens ? nullptr : e;
    }
    if (t >= start && t < end) {
      if (t >= frameStop) {
        flush();
        frameStop += 1 + seconds;
      }
      for (int p = 0; p < pens; ++p) sums[p] += v[p];
      ++count;
    }
    at = std::strchr(at, '\r');
  }
  return items;
}

void BM_TrendHourQuery(benchmark::State& state) {
  world();
  const int pens = static_cast<int>(state.range(0));
  const std::string folder = "P" + std::to_string(pens);
  trendFile(pens, kHour, folder);
  dravo_server_configure();
  // [start, end) of a whole hour: frames of exactly 60 s, as the direct read.
  Terms terms(pens, kHour, kHour + 3600, folder + "\\");
  double mailboxMs = 0, directMs = 0, workerCpuMs = 0;
  int items = 0, directItems = 0;
  for (auto _ : state) {
    DravoBuffer* content = dravo_engine_json_content();
    DravoResultContext ctx{DRAVO_CTX_FILTER_READ, content, 0, nullptr, nullptr, 0};
    dravo_engine_construct_json_result_header(content, 1);
    DravoServerState = DRAVO_STATE_RUNNING;
    std::atomic<bool> done{false};
    int64_t t0 = nowNs();
    std::thread worker([&] {
      timespec a{}, b{};
      clock_gettime(CLOCK_THREAD_CPUTIME_ID, &a);
      dravo_query_filter_cb(&ctx, nullptr, "", 0, terms.list.data());
      clock_gettime(CLOCK_THREAD_CPUTIME_ID, &b);
      workerCpuMs += static_cast<double>(b.tv_sec - a.tv_sec) * 1e3 + static_cast<double>(b.tv_nsec - a.tv_nsec) / 1e6;
      done = true;
    });
    while (!done) {
      MediaPass();
      PLAT_SleepHostNs(200000);
    }
    worker.join();
    mailboxMs += static_cast<double>(nowNs() - t0) / 1e6;
    items = ctx.count;
    dravo_buffer_return(content);
    DravoServerState = DRAVO_STATE_STOPPED;
    timespec c0{}, c1{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &c0);
    directItems = directQuery(g_root->host("/mnt/USB0/" + folder + "/24/051709.csv"), pens, kHour, kHour + 3600, 60);
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &c1);
    directMs += static_cast<double>(c1.tv_sec - c0.tv_sec) * 1e3 + static_cast<double>(c1.tv_nsec - c0.tv_nsec) / 1e6;
  }
  dravo_server_clear();
  dravo_server_free();
  state.counters["pens"] = pens;
  const double n = static_cast<double>(state.iterations());
  state.counters["mailbox_ms"] = mailboxMs / n;
  state.counters["query_cpu_ms"] = workerCpuMs / n;
  state.counters["direct_cpu_ms"] = directMs / n;
  state.counters["ratio_cpu"] = directMs > 0 ? workerCpuMs / directMs : 0;
  state.counters["items"] = items;
  state.counters["direct_items"] = directItems;
}

// ---- Latency while a 24-hour query runs -----------------------------------------------------

void BM_LatencyDuringDayQuery(benchmark::State& state) {
  world();
  for (int h = 0; h < 24; ++h) trendFile(1, kHour + 3600 * h, "DAY");
  ::setenv("PANEL_PORT_BASE", "49200", 1);
  PLAT_NetInit();
  const uint16_t port = PLAT_NetPort(80);
  g_root->writeText("/mnt/USB0/Dravo/config/DravoGlobal.cfg", "");
  std::system(("mkdir -p '" + g_root->host("/mnt/USB0/Dravo/config") + "' '" + g_root->host("/mnt/USB0/Dravo/wwwroot") + "'").c_str());
  g_root->writeText("/mnt/USB0/Dravo/config/DravoGlobal.cfg", "Authentication:Basic\nKeepAlive:600\n");
  g_root->writeText("/mnt/USB0/Dravo/config/security.cfg",
                    "Dravo\r\nadmin;" + md5Hex("admin:Dravo:secret") + ";Level5;Level2\r\n");
  g_root->writeText("/mnt/USB0/Dravo/wwwroot/index.htm", std::string(2000, 'x'));
  DravoServerState = DRAVO_STATE_START_REQUESTED;
  dravo_thread_create();
  while (DravoServerState != DRAVO_STATE_RUNNING) usleep(1000);
  // The control thread's part: the media side serves the mailbox.
  std::atomic<bool> stop{false};
  std::thread control([&] {
    while (!stop) {
      MediaPass();
      PLAT_SleepHostNs(500000);
    }
  });
  // A page's session.
  const std::string key = "benchkey";
  char cipher[600];
  dravo_auth_rsa_encrypt(key.c_str(), dravo_global_options.rsa, cipher, sizeof cipher);
  std::string body = std::string("cipher=") + cipher;
  std::string a = httpExchange(port, "POST /Dravo/?createsession HTTP/1.0\r\n" + kBasic + "Content-Length: " +
                                     std::to_string(body.size()) + "\r\n\r\n" + body);
  std::string id = a.size() > 22 ? a.substr(a.find("\"sessionid\":\"") + 13, 8) : "";
  uint64_t cnonce = 0;
  auto post = [&](const std::string& method, const std::string& b) {
    std::string c = std::to_string(++cnonce);
    return httpExchange(port, "POST /Dravo/?" + method + " HTTP/1.0\r\n" + kBasic + "X-Dravo: sessionid=\"" + id +
                              "\", cnonce=\"" + c + "\", digest=\"" + md5Hex(id + ":" + key + ":" + c) +
                              "\"\r\nContent-Length: " + std::to_string(b.size()) + "\r\n\r\n" + b);
  };
  const std::string get = "GET /index.htm HTTP/1.0\r\n" + kBasic + "\r\n";
  auto measure = [&](int rounds, std::vector<double>* gets, std::vector<double>* reads) {
    for (int i = 0; i < rounds; ++i) {
      int64_t t = nowNs();
      httpExchange(port, get);
      gets->push_back(static_cast<double>(nowNs() - t) / 1e3);
      t = nowNs();
      post("read", "address%5B%5D=R_1_0_INT16");
      reads->push_back(static_cast<double>(nowNs() - t) / 1e3);
    }
  };
  auto median = [](std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
  };
  std::vector<double> idleGet, idleRead, busyGet, busyRead;
  std::thread query;
  for (auto _ : state) {
    measure(200, &idleGet, &idleRead);
    // A day of samples, a minute a frame: the walk takes far longer than the measurement.
    Terms t(1, kHour, kHour + 24 * 3600 - 1, "DAY\\");
    std::string q;
    for (size_t i = 0; i + 1 < t.list.size(); ++i)
      q += (i ? "&" : "") + std::string(t.list[i].name) + "=" + t.list[i].before + "%3A" + t.list[i].after;
    query = std::thread([&, q] { post("queryfilter", q); });
    while (Dpram_Idle(dpram.dravoTrendRead.toggle)) usleep(1000);
    measure(200, &busyGet, &busyRead);
  }
  // The server's stop ends the walk at its next chunk and closes the query's connection.
  dravo_ResetState();
  query.join();
  stop = true;
  control.join();
  state.counters["idle_get_us"] = median(idleGet);
  state.counters["busy_get_us"] = median(busyGet);
  state.counters["get_ratio"] = median(idleGet) > 0 ? median(busyGet) / median(idleGet) : 0;
  state.counters["idle_read_us"] = median(idleRead);
  state.counters["busy_read_us"] = median(busyRead);
  state.counters["read_ratio"] = median(idleRead) > 0 ? median(busyRead) / median(idleRead) : 0;
}

// ---- Alarm change latency ------------------------------------------------------------------

void loadAlarms() {
  static bool loaded = false;
  if (loaded) return;
  loaded = true;
  screens::AlarmSection s;
  for (int i = 0; i < ALRM_MAX; ++i) s.alarms.push_back({1, "Alarm " + std::to_string(i + 1)});
  s.trigger = static_cast<uint16_t>(1024 + 16 * kTriggerWord);
  screens::Program p;
  p.pages = {screens::Page{}};
  p.alarms = screens::BuildAlarms(s);
  tables::App app;
  app.screen = screens::Build(p);
  app.strings = screens::AlarmStrings(s).body;
  tables::Install(app);
  OBJM_Init();
  PGM_Create(1);
  PGM_state = PGM_INIT;
  PGM_TheLoop();
}

void BM_AlarmChangeLatency(benchmark::State& state) {
  world();
  loadAlarms();
  dravo_server_configure();
  const int n = static_cast<int>(state.range(0));
  DravoSession* s = nullptr;
  int code = 0;
  dravo_engine_session_create(dravo_sys_get_current_monotonous_time(), "60", "key", 0, "", "", "", &s, &code);
  DravoSubscription* sub = dravo_engine_subscription_frame_alloc();
  sub->session = s;
  s->subHead = s->subTail = sub;
  s->subCount = 1;
  for (int a = 1; a <= n; ++a)
    dravo_engine_subscription_frame_subscribe_item(sub, DRAVO_ITEM_ALARM, std::to_string(a).c_str(), nullptr, nullptr,
                                                   DRAVO_SUB_IMMEDIATE, &code);
  auto drain = [&] {
    while (DravoNotification* x = dravo_engine_session_get_next_notification(s)) dravo_engine_notification_free(x);
  };
  auto controlPass = [] {
    Dpram_Service();
    SYS_Update();
    PGM_TheLoop();
  };
  drain();
  int worst = 0, trials = 0;
  for (auto _ : state) {
    const int step = n <= 100 ? 1 : 17;
    for (int a = 0; a < n; a += step) {
      for (bool on : {true, false}) {
        uint16_t& w = plc_reg[kTriggerWord + a / 16];
        w = static_cast<uint16_t>(on ? w | 1u << (a % 16) : w & ~(1u << (a % 16)));
        controlPass();
        controlPass();
        int passes = 0;
        while (!s->queueHead && passes < 4 * n + 10) {
          ++passes;
          dravo_automatic_update_alarms_func();
        }
        worst = std::max(worst, passes);
        ++trials;
        drain();
      }
      // Back to normal for the next: acknowledged from the panel.
      ALRM_AckActAll(0xFFFF);
      controlPass();
      for (int k = 0; k < n + 2; ++k) dravo_automatic_update_alarms_func();
      drain();
    }
  }
  dravo_server_clear();
  dravo_server_free();
  dravo_alarms_reset();
  state.counters["alarms"] = n;
  state.counters["worst_passes"] = worst;
  state.counters["target_passes"] = n + 2;
  state.counters["trials"] = trials;
}

}  // namespace

BENCHMARK(BM_TrendHourQuery)->Arg(1)->Arg(4)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_AlarmChangeLatency)->Arg(1)->Arg(100)->Arg(2048)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LatencyDuringDayQuery)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK_MAIN();
