// The web HMI protocol's costs, each set beside its reference in the same run:
// - a read of 32 values with 4,096 addresses registered next to the same read
//   with one registered address (the registry's lookups);
// - authenticated POST reads of 32 values by 1 and 4 clients next to
//   authenticated GETs of a static file of the answer's size (the server
//   thread running as in the controller, loopback, ports moved by
//   PANEL_PORT_BASE);
// - change-to-publish latency in server passes with 1, 100 and 1,000
//   subscribed values (the target: within N + 2 passes).
#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <thread>
#include <vector>

#include "core/base/dravo_base64.h"
#include "core/base/dravo_md5.h"
#include "core/regs/plc_reg.h"
#include "platform/net_sim.h"
#include "platform/platform.h"
#include "support/devroot.h"
#include "webhmi/binding/dravo_vars.h"
#include "webhmi/dravo.h"
#include "webhmi/server/dravo_auth.h"
#include "webhmi/server/dravo_buffer.h"
#include "webhmi/server/dravo_callbacks.h"
#include "webhmi/server/dravo_comm.h"
#include "webhmi/server/dravo_methods.h"
#include "webhmi/server/dravo_options.h"
#include "webhmi/server/dravo_post.h"
#include "webhmi/server/dravo_server.h"
#include "webhmi/server/dravo_session.h"
#include "webhmi/server/dravo_subscription.h"
#include "webhmi/server/dravo_sys.h"
#include "mono_clock.h"
#include "webhmi_client.h"

namespace {

// Both the in-thread read and the HTTP read ask for this many addresses, and openPage subscribes
// the same number.
constexpr int kValues = 32;

// The wire name of value r, counted from 1: address(5) gives "R_5_0_INT16".
std::string address(int r) { return "R_" + std::to_string(r) + "_0_INT16"; }

// Makes the missing parent folders under the device root first. If that fails it returns without
// writing and without telling the caller.
void writeFile(const DevRoot& root, const std::string& path, const std::string& text) {
  std::string host = root.host(path);
  std::string dir = host.substr(0, host.rfind('/'));
  std::string cmd = "mkdir -p '" + dir + "'";
  if (std::system(cmd.c_str()) != 0) return;
  root.writeText(path, text);
}

// ---- Registry lookups, in this thread ----

struct Configured {
  DevRoot root;
  // Sets the server up without starting its thread, so the benchmark calls the engine directly and
  // times no scheduling or sockets. The empty callback discards error messages.
  Configured() {
    dravo_authentication_method = 1;
    ConnectionTimeOut = 60;
    SessionTimeOut = 300;
    dravo_server_configure();
    dravo_timer_start_imp(dravo_server_timer());
    dravo_server_set_error_logging_cb([](const char*) {});
  }
  // Runs at the end of every benchmark call, so the next argument registers its addresses afresh
  // instead of adding to the last run's.
  ~Configured() {
    dravo_server_clear();
    dravo_server_free();
    dravo_variables_reset();
  }
};

void BM_Read32(benchmark::State& state) {
  Configured c;
  int registered = static_cast<int>(state.range(0));
  void* handle;
  int notifying, error;
  for (int r = 1; r <= registered; ++r)
    dravo_subscribe_data_cb(nullptr, nullptr, address(r).c_str(), &handle, &notifying, &error);
  std::string body;
  for (int i = 0; i < kValues; ++i) {
    // Spreads the 32 reads over the registry: with 4,096 registered, i = 0, 1, 31 give addresses
    // 1, 128 and 3938, none repeated. With one registered, all 32 reads name address 1, so the
    // answer still holds 32 values.
    int r = registered == 1 ? 1 : 1 + (i * 127) % registered;
    body += (i ? "&" : "") + std::string("address%5B%5D=") + address(r);
  }
  // The body behind a request head, as the front end finds it.
  std::string head = "POST /Dravo/?read HTTP/1.0\r\n\r\n";
  std::string whole = head + body;
  DravoBuffer* request = dravo_buffer_get(DRAVO_BUF_KIND_PLAIN, 4096, 1 << 20, 0);
  dravo_buffer_put_data(request, whole.data(), static_cast<uint32_t>(whole.size()));
  // The body is decoded in place, found by its offset behind the head and its length; both must
  // match what was put in the buffer.
  dravo_engine_decode_request_dictionary(request, static_cast<uint32_t>(head.size()), static_cast<uint32_t>(body.size()));
  DravoBuffer* content = dravo_engine_json_content();
  for (auto _ : state) {
    // Rewinds the answer so each iteration writes from the start instead of appending. The last
    // iteration's length is left for the answer_bytes counter.
    content->length = 0;
    DravoResultContext ctx{DRAVO_CTX_READ, content, 0, nullptr, nullptr, 0};
    dravo_engine_process_read_request(request, &ctx, nullptr);
    benchmark::DoNotOptimize(content->data);
  }
  state.counters["registered"] = registered;
  state.counters["answer_bytes"] = content->length;
  dravo_buffer_return(request);
  dravo_buffer_return(content);
}

// ---- Change-to-publish latency, in this thread ----

void BM_ChangeToPublish(benchmark::State& state) {
  Configured c;
  int n = static_cast<int>(state.range(0));
  DravoSession* s = nullptr;
  int code = 0;
  dravo_engine_session_create(dravo_sys_get_current_monotonous_time(), "60", "key", 0, "", "", "", &s, &code);
  DravoSubscription* sub = dravo_engine_subscription_frame_alloc();
  // Links the one subscription into the session by hand, where a client would send
  // createsubscription. Being alone in the list, it is both head and tail, and the count must
  // agree.
  sub->session = s;
  s->subHead = s->subTail = sub;
  s->subCount = 1;
  for (int r = 1; r <= n; ++r)
    dravo_engine_subscription_frame_subscribe_item(sub, DRAVO_ITEM_DATA, address(r).c_str(), nullptr, nullptr,
                                                   DRAVO_SUB_IMMEDIATE, &code);
  // Empties the session's queue. The trials take a non-empty queue as the sign of a publication,
  // so anything left over from subscribing or from the trial before would end the next one at 0
  // passes.
  auto drain = [&] {
    while (DravoNotification* x = dravo_engine_session_get_next_notification(s)) dravo_engine_notification_free(x);
  };
  drain();
  int worst = 0, trials = 0;
  for (auto _ : state) {
    // Every value is tried up to 100; with 1,000 every seventh is, p = 0, 7 ... 994, which makes
    // 143 values and 286 trials.
    int step = n <= 100 ? 1 : 7;
    // Each value changes twice: the second change lands just behind the
    // watch's position, the worst case.
    for (int p = 0; p < n; p += step) {
      for (int again = 0; again < 2; ++again, ++trials) {
        // (32768 - 1024) / 16 is 1984, so value p sits in word 1984 + p. Adding one is a change
        // even when the 16-bit word wraps to 0.
        ++plc_reg[(0x8000 - 1024) / 16 + p];
        int passes = 0;
        // The cap ends a trial whose change is never published. It then counts as 4n + 10 passes,
        // 410 for 100 values, well above the target of n + 2.
        while (!s->queueHead && passes < 4 * n + 10) {
          ++passes;
          dravo_automatic_update_variables();
          dravo_server_session_tick(dravo_sys_get_current_monotonous_time());
        }
        if (passes > worst) worst = passes;
        drain();
      }
    }
  }
  state.counters["values"] = n;
  state.counters["worst_passes"] = worst;
  state.counters["target_passes"] = n + 2;
  state.counters["trials"] = trials;
}

// ---- POST reads next to static GETs over loopback ----

struct Served {
  DevRoot root;
  int answerBytes = 0;
  Served() {
    ::setenv("PANEL_PORT_BASE", "49000", 1);
    PLAT_NetInit();
    // Registers 44 to 49 hold second, minute, hour, day, month and year, so this sets 17 May 2024
    // and leaves the hour and minute as they are.
    SysReg(44) = 0;
    SysReg(47) = 17;
    SysReg(48) = 5;
    SysReg(49) = 2024;
    writeFile(root, "/mnt/USB0/Dravo/config/DravoGlobal.cfg", "Authentication:Basic\nKeepAlive:600\n");
    // The user's entry carries the MD5 of user:realm:password. It must stay in step with the
    // credentials in kBasic, which every request sends.
    writeFile(root, "/mnt/USB0/Dravo/config/security.cfg",
              "Dravo\r\nadmin;" + md5Hex("admin:Dravo:secret") + ";Level5;Level2\r\n");
    writeFile(root, "/mnt/USB0/Dravo/wwwroot/index.htm", "x");
    DravoServerState = DRAVO_STATE_START_REQUESTED;
    dravo_thread_create();
    while (DravoServerState != DRAVO_STATE_RUNNING) usleep(1000);
  }
  ~Served() { dravo_ResetState(); }
  static uint16_t port() { return PLAT_NetPort(80); }
};

// Started on first use and kept until the program exits, so both client counts share one server.
// The in-thread benchmarks are registered earlier and run before its thread exists.
Served& served() {
  static Served s;
  return s;
}

// One HTTP/1.0 exchange with the served port: the answer's body, empty on
// failure.
std::string exchange(const std::string& request) { return httpExchange(Served::port(), request); }

// One client's session. The counter goes up with each request and is hashed with id and key, so
// the first digest covers "id:key:1". It has no lock: only one thread at a time may use a Page.
struct Page {
  std::string id, key;
  uint64_t cnonce = 0;
  std::string xdravo() {
    std::string c = std::to_string(++cnonce);
    return "X-Dravo: sessionid=\"" + id + "\", cnonce=\"" + c + "\", digest=\"" + md5Hex(id + ":" + key + ":" + c) +
           "\"\r\n";
  }
  std::string post(const std::string& method, const std::string& body) {
    return exchange("POST /Dravo/?" + method + " HTTP/1.0\r\n" + kBasic + xdravo() +
                    "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body);
  }
};

std::string readBody() {
  std::string body;
  for (int r = 1; r <= kValues; ++r) body += (r > 1 ? "&" : "") + std::string("address%5B%5D=") + address(r);
  return body;
}

// A session that subscribed the 32 values (one per client: 4 sessions at most).
Page openPage(int n) {
  Page p;
  p.key = "benchkey" + std::to_string(n);
  char cipher[600];
  // Encrypts with the server's own key object, reachable because client and server share the
  // process; served() must have run before.
  dravo_auth_rsa_encrypt(p.key.c_str(), dravo_global_options.rsa, cipher, sizeof cipher);
  std::string body = std::string("cipher=") + cipher;
  std::string a = exchange("POST /Dravo/?createsession HTTP/1.0\r\n" + kBasic + "Content-Length: " +
                           std::to_string(body.size()) + "\r\n\r\n" + body);
  size_t at = a.find("\"sessionid\":\"");
  if (at == std::string::npos) return p;
  // 13 is the length of the searched text, opening quote of the value included; the id is the 8
  // characters after it.
  p.id = a.substr(at + 13, 8);
  std::string sub = p.post("createsubscription", "");
  at = sub.find("\"subscriptionid\":\"");
  // The id runs from 18 characters past the match, the length of the searched text, to the next
  // quote.
  std::string sid = at == std::string::npos ? "1" : sub.substr(at + 18, sub.find('"', at + 18) - at - 18);
  p.post("subscribedata", "subscriptionid=" + sid + "&" + readBody());
  return p;
}

void BM_PostReadsNextToGets(benchmark::State& state) {
  Served& s = served();
  int clients = static_cast<int>(state.range(0));
  std::vector<Page> pages;
  for (int c = 0; c < clients; ++c) pages.push_back(openPage(c));
  std::string body = readBody();
  std::string answer = pages[0].post("read", body);
  // The static file gets the size of a real read answer, so both kinds move the same number of
  // body bytes.
  writeFile(s.root, "/mnt/USB0/Dravo/wwwroot/answer.bin", std::string(answer.size(), 'a'));
  const std::string get = "GET /answer.bin HTTP/1.0\r\n" + kBasic + "\r\n";
  // Short slices of each kind in turn, so that both see the same machine.
  constexpr int kSlices = 20;
  // 20 slices of 100 ms for each kind, about 4 seconds in all.
  constexpr int64_t kSliceNs = 100000000;
  int64_t count[2] = {0, 0}, spent[2] = {0, 0};
  int64_t failures = 0;
  for (auto _ : state) {
    for (int slice = 0; slice < 2 * kSlices; ++slice) {
      int kind = slice % 2;
      std::atomic<int64_t> done{0}, failed{0};
      int64_t start = nowNs(), end = start + kSliceNs;
      std::vector<std::thread> threads;
      for (int c = 0; c < clients; ++c) {
        // c is copied because the loop changes it while the threads run; the rest is captured by
        // reference and outlives them thanks to the join below.
        threads.emplace_back([&, c] {
          while (nowNs() < end) {
            std::string got = kind == 0 ? pages[c].post("read", body) : exchange(get);
            if (got.size() == answer.size()) ++done;
            else ++failed;
          }
        });
      }
      for (auto& t : threads) t.join();
      count[kind] += done;
      // Requests under way at the deadline are finished and counted, so the time really spent is
      // added, not the nominal 100 ms.
      spent[kind] += nowNs() - start;
      failures += failed;
    }
  }
  double postRate = spent[0] ? static_cast<double>(count[0]) * 1e9 / static_cast<double>(spent[0]) : 0;
  double getRate = spent[1] ? static_cast<double>(count[1]) * 1e9 / static_cast<double>(spent[1]) : 0;
  // Frees the sessions for the next run: one left from the single-client run would make five with
  // its four, over the limit.
  for (Page& p : pages) p.post("deletesession", "");
  state.counters["post_read_per_s"] = postRate;
  state.counters["get_per_s"] = getRate;
  state.counters["ratio"] = getRate > 0 ? postRate / getRate : 0;
  state.counters["answer_bytes"] = static_cast<double>(answer.size());
  state.counters["failed"] = static_cast<double>(failures);
}

}  // namespace

BENCHMARK(BM_Read32)->Arg(1)->Arg(4096)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ChangeToPublish)->Arg(1)->Arg(100)->Arg(1000)->Iterations(1)->Unit(benchmark::kMillisecond);
// Real time is used because the requests run in other threads, whose work the main thread's CPU
// time would not show.
BENCHMARK(BM_PostReadsNextToGets)->Arg(1)->Arg(4)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK_MAIN();
