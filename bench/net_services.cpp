// Network-service figures, in a network namespace of the program's own.
//  - MQTT: messages per second of one connection through the payload
//    plug-in (QoS 1, retained; the plug-in keeps 64 publish entries busy
//    while the main loop runs), next to a plain libmosquitto loop publishing
//    as many of the same messages to the same broker in the same run; both
//    counted as they reach a subscriber. pass_us is the main-loop pass time
//    under that load.
//  - E-mail: main-loop passes and milliseconds per message through an SMTP
//    server on loopback (aiosmtpd).
//  - DHCP: milliseconds from link-up to a held lease, dnsmasq serving the
//    far end of a veth pair.
// Figures only; nothing passes or fails.
#include <benchmark/benchmark.h>
#include <mosquitto.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <memory>

#include "core/run/main_loop.h"
#include "core/services/timer.h"
#include "core/tables/mac_id.h"
#include "net/dhcpClient.h"
#include "net/mqtt.h"
#include "net/mqttMain.h"
#include "support/run_cmd.h"
#include "tests/net/mqtt_fixture.h"
#include "webhmi/dravo.h"

namespace {

using Clock = std::chrono::steady_clock;
double msSince(Clock::time_point t) { return std::chrono::duration<double, std::milli>(Clock::now() - t).count(); }

// The device: an empty ladder program running, interface 0 at 127.0.0.1
// (e-mail client on it), set before the first pass.
struct Env {
  DevRoot root;
  bool ns = OwnNetworkNamespace();
  Env() {
    if (!ns) return;
    ResetProtocolState(root);
    Enet_Reset();
    Cmd_Init();
    Timer_Init(&fpga_port, 100);
    uint8_t end[2] = {9, 0};
    std::memcpy(ladder, end, 2);
    NvHdr_Set(ladder_bl, crc16(ladder, 2), 2);
    netconfig::Records r;
    netconfig::Options(r, 0);
    Bytes body;
    body.u16(0x5A5A).u16(static_cast<uint16_t>(12 + r.b.size())).u32(static_cast<uint32_t>(12 + r.b.size()))
        .u32(0x7F000001u).u32(0xFF000000u).raw(r.b.vec()).u16(0xFFFF).u16(0xFFFF);
    std::memcpy(io_config_bl + NV_HDR, body.data(), body.size());
    NvHdr_Set(io_config_bl, crc16(body.data(), body.size()), static_cast<uint32_t>(body.size()));
    EtnConfp = io_config_bl + NV_HDR + 4;
    SysReg(SR_MODE) = 2;
  }
};
Env& env() {
  static Env e;
  return e;
}

// ---- MQTT ----------------------------------------------------------------------------

std::unique_ptr<Peer> g_broker;

bool brokerUp() {
  if (g_broker) return true;
  std::string conf = env().root.path() + "/mosquitto.conf";
  std::ofstream(conf) << "user root\nlistener 1883 127.0.0.1\nallow_anonymous true\nmax_queued_messages 100000\n";
  g_broker = std::make_unique<Peer>(std::vector<std::string>{"/usr/sbin/mosquitto", "-c", conf}, "running");
  return g_broker->ready();
}

uint32_t statusBits(uint32_t bit, uint32_t bits) {
  uint32_t v = 0;
  PlcReg_Get(&v, RegBit(kStatusWord) + bit, bits);
  return v;
}

constexpr int MESSAGES = 20000;

// A libmosquitto client that counts the messages the broker delivers on
// panel/out/0: both publishers are measured by what arrives.
struct Counter {
  mosquitto* m = nullptr;
  std::atomic<int> received{0};
  bool ok = false;
  Counter() {
    mosquitto_lib_init();
    m = mosquitto_new("counter", true, this);
    mosquitto_message_callback_set(m, [](mosquitto*, void* self, const mosquitto_message*) {
      ++static_cast<Counter*>(self)->received;
    });
    ok = mosquitto_connect(m, "127.0.0.1", 1883, 30) == MOSQ_ERR_SUCCESS &&
         mosquitto_subscribe(m, nullptr, "panel/out/0", 1) == MOSQ_ERR_SUCCESS && mosquitto_loop_start(m) == MOSQ_ERR_SUCCESS;
    ::poll(nullptr, 0, 200);  // the subscription is in place
  }
  ~Counter() {
    mosquitto_disconnect(m);
    mosquitto_loop_stop(m, false);
    mosquitto_destroy(m);
  }
  bool waitFor(int n) {
    for (int i = 0; i < 20000 && received.load() < n; ++i) ::poll(nullptr, 0, 1);
    return received.load() >= n;
  }
};

void MqttThroughPlugin(benchmark::State& state) {
  if (!env().ns || !brokerUp()) {
    state.SkipWithError("no namespace or broker");
    return;
  }
  PLAT_ClockUseReal();
  mqtt_Reset();
  BrokerSpec k;
  k.pubs = 64;
  k.plugin = FileBytes(PluginPath('a'));
  InstallMqtt(MqttTable({k}, RegBit(kEnableWord), RegBit(kStatusWord)));
  plc_reg[kEnableWord] = 1;
  for (int i = 0; i < 20000 && (statusBits(MQ_ST_CONNECTED0, 1) & 1) == 0; ++i) {
    MainLoopPass();
    ::poll(nullptr, 0, 1);
  }
  if ((statusBits(MQ_ST_CONNECTED0, 1) & 1) == 0) {
    state.SkipWithError("not connected");
    return;
  }
  double totalMs = 0, totalPassMs = 0, totalPasses = 0, delivered = 0;
  bool all = true;
  for (auto _ : state) {
    Counter counter;
    const uint32_t before = statusBits(MQ_ST_CONN_PUB, 32);
    long passes = 0;
    auto start = Clock::now();
    plc_reg[21003] = 64;  // the plug-in keeps its 64 entries busy
    while (statusBits(MQ_ST_CONN_PUB, 32) - before < static_cast<uint32_t>(MESSAGES) && passes < 10000000) {
      MainLoopPass();
      ++passes;
    }
    plc_reg[21003] = 0;
    double passMs = msSince(start);
    const int sent = static_cast<int>(statusBits(MQ_ST_CONN_PUB, 32) - before);
    all = counter.waitFor(sent) && all;
    double ms = msSince(start);
    state.SetIterationTime(ms / 1000);
    totalMs += ms;
    totalPassMs += passMs;
    totalPasses += static_cast<double>(passes);
    delivered += counter.received.load();
  }
  state.counters["publishes_per_s"] = delivered / (totalMs / 1000);
  state.counters["pass_us"] = totalPassMs * 1000 / totalPasses;
  state.counters["all_delivered"] = all ? 1 : 0;
  plc_reg[kEnableWord] = 0;
  for (int i = 0; i < 200; ++i) MainLoopPass();
  mqtt_Reset();
  // The web HMI thread the passes started ends here: it must not outlive the
  // objects it reads when the program exits.
  dravo_ResetState();
}

void PlainLibmosquitto(benchmark::State& state) {
  if (!env().ns || !brokerUp()) {
    state.SkipWithError("no namespace or broker");
    return;
  }
  mosquitto_lib_init();
  mosquitto* m = mosquitto_new("plain", true, nullptr);
  mosquitto_max_inflight_messages_set(m, MQTT_MAX_INFLIGHT);
  if (mosquitto_connect(m, "127.0.0.1", 1883, 30) != MOSQ_ERR_SUCCESS || mosquitto_loop_start(m) != MOSQ_ERR_SUCCESS) {
    state.SkipWithError("connect");
    mosquitto_destroy(m);
    return;
  }
  double totalMs = 0, delivered = 0;
  bool all = true;
  for (auto _ : state) {
    Counter counter;
    char payload[16];
    auto start = Clock::now();
    for (int i = 0; i < MESSAGES; ++i) {
      int n = std::snprintf(payload, sizeof payload, "v=%d", i & 63);
      mosquitto_publish(m, nullptr, "panel/out/0", n, payload, 1, true);
    }
    all = counter.waitFor(MESSAGES) && all;
    double ms = msSince(start);
    state.SetIterationTime(ms / 1000);
    totalMs += ms;
    delivered += counter.received.load();
  }
  state.counters["publishes_per_s"] = delivered / (totalMs / 1000);
  state.counters["all_delivered"] = all ? 1 : 0;
  mosquitto_disconnect(m);
  mosquitto_loop_stop(m, false);
  mosquitto_destroy(m);
}

// ---- E-mail --------------------------------------------------------------------------

void EmailPerMessage(benchmark::State& state) {
  if (!env().ns) {
    state.SkipWithError("no namespace");
    return;
  }
  PLAT_ClockUseReal();
  std::string out = env().root.path() + "/mail.json";
  Peer smtp({"/usr/bin/python3", std::string(PANEL_SOURCE_DIR) + "/tests/net/peers/smtp_peer.py", "127.0.0.10", "2525",
             out, "user", "secret"});
  if (!smtp.ready()) {
    state.SkipWithError("no SMTP server");
    return;
  }
  EtnEmail_Reset();
  EtnEmailInit(&Enet_IpInstance[0], &EnetPacketPoolCtrl);
  EmailSectionBuilder s;
  s.recipients = {{"a@x.org", 1}};
  s.descriptors = {{RegBit(20020), 16, 4, 5, 0, 0}};
  s.messages = {{"Level=xxxxx", "Report", "", 1, 0, RegBit(20000), "4:0:"}};
  s.install();
  long passes = 0, failed = 0;
  auto start = Clock::now();
  for (auto _ : state) {
    plc_reg[20020] = static_cast<uint16_t>(state.iterations());
    plc_reg[20000] = 1;
    int n = 0;
    for (; n < 20000 && (plc_reg[20000] & 1); ++n) {
      EnetMain(0);
      Cmd_Check();
    }
    if (plc_reg[20000] & 1) ++failed;
    passes += n;
  }
  double ms = msSince(start);
  state.counters["passes_per_message"] = static_cast<double>(passes) / static_cast<double>(state.iterations());
  state.counters["ms_per_message"] = ms / static_cast<double>(state.iterations());
  state.counters["failed"] = static_cast<double>(failed);
  EtnEmail_Reset();
}

// ---- DHCP ----------------------------------------------------------------------------

void DhcpLinkUpToLease(benchmark::State& state) {
  if (!env().ns) {
    state.SkipWithError("no namespace");
    return;
  }
  std::string o;
  if (if_nametoindex("eth0") == 0) RunCommand({"ip", "link", "add", "eth0", "type", "veth", "peer", "name", "srv0"}, &o);
  RunCommand({"ip", "addr", "add", "192.168.60.1/24", "dev", "srv0"}, &o);
  RunCommand({"ip", "link", "set", "srv0", "up"}, &o);
  // The client reads whole frames as from a wire: the server's veth end fills in its checksums.
  RunCommand({"ethtool", "-K", "srv0", "tx", "off"}, &o);
  std::string leases = env().root.path() + "/leases";
  Peer server({"dnsmasq", "--no-daemon", "--conf-file=/dev/null", "--port=0", "--interface=srv0", "--bind-interfaces",
               "--log-facility=-", "--dhcp-range=192.168.60.100,192.168.60.100,255.255.255.0,10m",
               "--dhcp-leasefile=" + leases},
              "started");
  if (!server.ready()) {
    state.SkipWithError("no dnsmasq");
    return;
  }
  ::setenv("PANEL_NETNS", "1", 1);
  PLAT_NetInit();
  PLAT_ClockUseReal();
  for (int i = 0; i < 6; ++i) tinyImage[8 + i] = static_cast<uint8_t>(0x02 + i);
  NxIpInstance ip{};
  std::snprintf(ip.name, sizeof ip.name, "eth0");
  int failed = 0;
  for (auto _ : state) {
    state.PauseTiming();
    dhcpReset();
    RunCommand({"ip", "link", "set", "eth0", "down"}, &o);
    state.ResumeTiming();
    RunCommand({"ip", "link", "set", "eth0", "up"}, &o);  // link-up
    dhcpInit(&ip, 1);
    int busy = 1;
    for (int i = 0; i < 20000; ++i) {
      dhcpScan(1, 0);
      getFromDhcp(0, DHCP_ADDRESS, &busy);
      if (!busy && getFromDhcp(0, DHCP_ADDRESS, &busy) != 0) break;
      ::poll(nullptr, 0, 1);
    }
    if (busy) ++failed;
  }
  state.counters["failed"] = failed;
  dhcpReset();
  ::unsetenv("PANEL_NETNS");
  PLAT_NetInit();
}

}  // namespace

// Alternating, so that both meet the same broker and machine load.
BENCHMARK(MqttThroughPlugin)->Iterations(3)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(PlainLibmosquitto)->Iterations(3)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(EmailPerMessage)->Iterations(50)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(DhcpLinkUpToLease)->Iterations(5)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK_MAIN();
