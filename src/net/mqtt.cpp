// MQTT client: connection state machine on libmosquitto, stepped after every
// main-loop pass in RUN mode; payloads come from each broker's plug-in.
#include "net/mqtt.h"

#include <mosquitto.h>
#include <signal.h>
#include <pthread.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

#include "core/base/cmd_state.h"
#include "core/regs/plc_reg.h"
#include "net/dnsClient.h"
#include "net/dynamicLibs.h"
#include "net/mqttMain.h"
#include "platform/platform.h"

IiotConfig iiotConfig;
int mosqErrno = 0;

namespace {

char pemPasswordBuf[128];
constexpr uint32_t CONNECT_WAIT_S = 20, DISCONNECT_WAIT_S = 10, SUBSCRIBE_WAIT_S = 30;
constexpr int READ_TRIES = 3;
constexpr uint32_t MAX_FAILURES = 2;
constexpr uint8_t KIND_HOST = 2, KIND_HOST_REG = 4;
constexpr uint32_t KEEPALIVE_MIN_S = 5, KEEPALIVE_MAX_S = 65535;
constexpr int CONNACK_SESSION_PRESENT = 0x01, SUBACK_FAILURE = 0x80;

// Which connection holds the resolver (-1 none).
int g_resolver = -1;

template <typename F>
F fn(int row) { return mosqFn<F>(row); }

bool ok(int r) {
  mosqErrno = r;
  return r == MOSQ_ERR_SUCCESS;
}

MqttConnection* of(void* obj) { return static_cast<MqttConnection*>(obj); }

// ---- Callbacks (libmosquitto's network thread) -------------------------------------
// Set with the connect flags: a broker that answers without the session
// (restarted, or it dropped the session) has none of its subscriptions, so
// they are all requested again.
void connectCallback(mosquitto*, void* obj, int result, int flags) {
  MqttConnection* c = of(obj);
  if (result == 0) {
    if (!(flags & CONNACK_SESSION_PRESENT))
      for (MqttSubFlags& f : c->subFlags) f.subscribed.store(0);
    c->libraryGaveUp.store(0);
    c->connected.store(1);
    c->stateAfterWait.store(MQ_AFTER_CONNECTED);
  } else {
    c->connected.store(0);
  }
  PLAT_LoopWake();  // the library's thread: the control thread's MQTT pass takes it
}

// Whether the library's network thread goes on reconnecting after a loss for
// this reason; after any other (a protocol error) the thread has ended.
bool libraryRetries(int reason) {
  switch (reason) {
    case MOSQ_ERR_SUCCESS:
    case MOSQ_ERR_NO_CONN:
    case MOSQ_ERR_CONN_REFUSED:
    case MOSQ_ERR_CONN_LOST:
    case MOSQ_ERR_ERRNO:
    case MOSQ_ERR_KEEPALIVE: return true;
    default: return false;
  }
}

void disconnectCallback(mosquitto*, void* obj, int reason) {
  MqttConnection* c = of(obj);
  c->libraryGaveUp.store(libraryRetries(reason) ? 0 : 1);
  if (c->cleanSession)
    for (MqttSubFlags& f : c->subFlags) f.subscribed.store(0);
  c->connected.store(0);
  c->inFlight.store(0);
  PLAT_LoopWake();
}

void publishCallback(mosquitto*, void* obj, int) {
  of(obj)->inFlight.store(0);
  PLAT_LoopWake();
}

void subscribeCallback(mosquitto*, void* obj, int mid, int count, const int* granted) {
  MqttConnection* c = of(obj);
  // A refusal (a failure code for the topic) is no subscription: it stays
  // pending and is requested again once the subscribe wait has passed.
  if (count > 0 && granted && granted[0] >= SUBACK_FAILURE) {
    PLAT_LoopWake();
    return;
  }
  for (uint32_t i = 0; i < c->subscriptionCount; ++i) {
    if (static_cast<int>(c->subscriptions[i].messageId) == mid) {
      c->subFlags[i].subscribed.store(1);
      c->subFlags[i].pending.store(0);
      break;
    }
  }
  PLAT_LoopWake();
}

void messageCallback(mosquitto*, void* obj, const mosquitto_message* m) {
  MqttConnection* c = of(obj);
  uint32_t count = c->subscriptionCount;
  if (count == 0) return;  // nowhere to put it
  // Counted before the slot shows it: a pass that hands the message to the
  // plug-in also finds it in the status count.
  c->received.fetch_add(1);
  uint32_t group = c->rxGroup.load() % count;
  MqttSubscription& s = c->subscriptions[group];
  uint32_t index = s.writeIndex % MQTT_RX_SLOTS;
  MqttRxSlot& slot = s.slots[index];
  std::atomic_ref<uint8_t> state(slot.state);
  if (m->payloadlen == 0) {
    std::memset(slot.payload, 0, sizeof slot.payload);
    slot.payloadLength = 0;
  } else {
    std::snprintf(slot.topic, sizeof slot.topic, "%s", m->topic ? m->topic : "");
    if (m->payloadlen < MQTT_PAYLOAD_SIZE) {
      std::memcpy(slot.payload, m->payload, static_cast<size_t>(m->payloadlen));
      slot.payloadLength = static_cast<uint32_t>(m->payloadlen);
      slot.qos = static_cast<uint32_t>(m->qos);
      slot.retain = m->retain ? 1 : 0;
      state.store(MQTT_RX_NEW, std::memory_order_release);
    } else {
      state.store(MQTT_RX_TOO_LONG, std::memory_order_release);
    }
  }
  std::atomic_ref<uint32_t>(s.writeIndex).store(index + 1 > MQTT_RX_SLOTS - 1 ? 0 : index + 1);
  if (index + 1 > MQTT_RX_SLOTS - 1) c->rxGroup.store((group + 1) % count);
  PLAT_LoopWake();
}

void logCallback(mosquitto*, void*, int, const char*) {}

int tlsPwdCallback(char* buffer, int size, int, void*) {
  size_t n = std::strlen(pemPasswordBuf);
  if (static_cast<int>(n) > size) n = static_cast<size_t>(size);
  std::memcpy(buffer, pemPasswordBuf, n);
  return static_cast<int>(n);
}

// ---- Wrappers ---------------------------------------------------------------------
int mqttLibInit() { return fn<decltype(&mosquitto_lib_init)>(MOSQ_LIB_INIT)(); }
int mqttLibDeinit() { return fn<decltype(&mosquitto_lib_cleanup)>(MOSQ_LIB_CLEANUP)(); }

int mqttClientInit(MqttConnection& c) {
  c.client = fn<decltype(&mosquitto_new)>(MOSQ_NEW)(c.clientId[0] ? c.clientId : nullptr, c.cleanSession != 0, &c);
  if (!c.client) return 0;
  fn<decltype(&mosquitto_connect_with_flags_callback_set)>(MOSQ_CONNECT_FLAGS_CB)(c.client, connectCallback);
  fn<decltype(&mosquitto_log_callback_set)>(MOSQ_LOG_CB)(c.client, logCallback);
  fn<decltype(&mosquitto_disconnect_callback_set)>(MOSQ_DISCONNECT_CB)(c.client, disconnectCallback);
  if (c.role != MQ_ROLE_SUBSCRIBE)
    fn<decltype(&mosquitto_publish_callback_set)>(MOSQ_PUBLISH_CB)(c.client, publishCallback);
  if (c.role != MQ_ROLE_PUBLISH) {
    fn<decltype(&mosquitto_message_callback_set)>(MOSQ_MESSAGE_CB)(c.client, messageCallback);
    fn<decltype(&mosquitto_subscribe_callback_set)>(MOSQ_SUBSCRIBE_CB)(c.client, subscribeCallback);
  }
  return 1;
}

// The one password buffer holds this connection's key password: the library
// opens the key file during the connect call, and another connection may have
// been configured since this one was.
void keyPasswordForConnect(const MqttConnection& c) {
  if (!c.tls || c.caOnly) return;
  size_t n = strnlen(c.keyPassword, sizeof pemPasswordBuf - 1);
  std::memcpy(pemPasswordBuf, c.keyPassword, n);
  pemPasswordBuf[n] = 0;
}

int mqttClientSetCofig(MqttConnection& c) {
  if (c.user[0] && c.password[0] &&
      !ok(fn<decltype(&mosquitto_username_pw_set)>(MOSQ_USERNAME_PW)(c.client, c.user, c.password)))
    return 0;
  if (c.tls) {
    std::string ca = PLAT_Path(c.caFile);
    if (c.caOnly) {
      if (!ok(fn<decltype(&mosquitto_tls_set)>(MOSQ_TLS_SET)(c.client, ca.c_str(), nullptr, nullptr, nullptr, nullptr)))
        return 0;
    } else {
      keyPasswordForConnect(c);
      std::string cert = PLAT_Path(c.certFile), key = PLAT_Path(c.keyFile);
      if (!ok(fn<decltype(&mosquitto_tls_set)>(MOSQ_TLS_SET)(c.client, ca.c_str(), nullptr, cert.c_str(), key.c_str(),
                                                               tlsPwdCallback)))
        return 0;
    }
    if (!ok(fn<decltype(&mosquitto_tls_opts_set)>(MOSQ_TLS_OPTS)(c.client, 1, c.tlsVersion, nullptr))) return 0;
  }
  if (c.willEnabled &&
      !ok(fn<decltype(&mosquitto_will_set)>(MOSQ_WILL_SET)(c.client, c.willTopic, static_cast<int>(c.willLength),
                                                           c.willPayload, static_cast<int>(c.willQos),
                                                           c.willRetain != 0)))
    return 0;
  if (!ok(fn<decltype(&mosquitto_max_inflight_messages_set)>(MOSQ_MAX_INFLIGHT)(c.client, MQTT_MAX_INFLIGHT)))
    return 0;
  // The network thread reconnects a lost connection by itself: at the same
  // 20 s as the controller's own rebuild, not every second.
  if (!ok(fn<decltype(&mosquitto_reconnect_delay_set)>(MOSQ_RECONNECT_DELAY)(c.client, CONNECT_WAIT_S, CONNECT_WAIT_S,
                                                                            false)))
    return 0;
  int version = c.protocolVersion == 3 ? MQTT_PROTOCOL_V31 : MQTT_PROTOCOL_V311;
  return ok(fn<decltype(&mosquitto_opts_set)>(MOSQ_OPTS_SET)(c.client, MOSQ_OPT_PROTOCOL_VERSION, &version)) ? 1 : 0;
}

int mqttClientConnect(MqttConnection& c) {
  keyPasswordForConnect(c);
  if (c.connected.load())
    return ok(fn<decltype(&mosquitto_reconnect_async)>(MOSQ_RECONNECT_ASYNC)(c.client)) ? 1 : 0;
  // The library takes no keep-alive (0) or 5 to 65,535 s and refuses every
  // connect with any other: the table's value is held to that range.
  uint32_t keepAlive = c.keepAlive == 0 ? 0 : std::clamp<uint32_t>(c.keepAlive, KEEPALIVE_MIN_S, KEEPALIVE_MAX_S);
  return ok(fn<decltype(&mosquitto_connect_async)>(MOSQ_CONNECT_ASYNC)(c.client, c.address, c.port,
                                                                       static_cast<int>(keepAlive)))
             ? 1 : 0;
}

int mqttClientStart(MqttConnection& c) {
  // The network thread takes no signal of the process (the time slice's,
  // SIGPIPE, any other): one would also cut its reconnect wait short and
  // send a connection request at once.
  sigset_t block, old;
  sigfillset(&block);
  pthread_sigmask(SIG_BLOCK, &block, &old);
  int r = fn<decltype(&mosquitto_loop_start)>(MOSQ_LOOP_START)(c.client);
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  return ok(r) ? 1 : 0;
}

void mqttClientDisconnect(MqttConnection& c) { ok(fn<decltype(&mosquitto_disconnect)>(MOSQ_DISCONNECT)(c.client)); }
void mqttClientStop(MqttConnection& c) { ok(fn<decltype(&mosquitto_loop_stop)>(MOSQ_LOOP_STOP)(c.client, true)); }
void mqttClientDestroy(MqttConnection& c) {
  if (c.client) fn<decltype(&mosquitto_destroy)>(MOSQ_DESTROY)(c.client);
  c.client = nullptr;
  // The messages it held queued went with it.
  c.inFlight.store(0);
}

int mqttClientPublish(MqttConnection& c, MqttPublishEntry& e) {
  bool connected = c.connected.load();
  if (!connected && e.qos == 0) return 1;
  int mid = 0;
  int r = fn<decltype(&mosquitto_publish)>(MOSQ_PUBLISH)(c.client, &mid, e.topic, static_cast<int>(e.payloadLength),
                                                          e.payload, static_cast<int>(e.qos), e.retain != 0);
  mosqErrno = r;
  e.messageId = static_cast<uint32_t>(mid);
  // A QoS 1 or 2 message answered "no connection" is in the library's queue
  // all the same (the connection went before its thread reported it): it goes
  // out on the next connection, and handing it over again would send it twice.
  if (!connected || (r == MOSQ_ERR_NO_CONN && e.qos > 0)) {
    if (r == MOSQ_ERR_SUCCESS || r == MOSQ_ERR_NO_CONN) {
      e.state = MQTT_PUB_DONE;
      c.inFlight.fetch_add(1);
    }
    return 1;
  }
  if (r == MOSQ_ERR_SUCCESS) {
    e.state = MQTT_PUB_DONE;
    c.published.fetch_add(1);
    return 1;
  }
  ++e.failures;
  return 0;
}

int mqttClientSubscribe(MqttConnection& c, uint32_t i) {
  MqttSubscription& s = c.subscriptions[i];
  // The library stores the message id before the request can leave, so the
  // acknowledgement, which may arrive before this call returns, finds it.
  c.subFlags[i].pending.store(1);
  if (!ok(fn<decltype(&mosquitto_subscribe)>(MOSQ_SUBSCRIBE)(c.client, reinterpret_cast<int*>(&s.messageId), s.topic,
                                                            static_cast<int>(s.qos)))) {
    c.subFlags[i].pending.store(0);
    return 0;
  }
  return 1;
}

// The wait goes on with the running connection, unless the library's
// thread has just reported the connection up again (a reconnect): that
// report stays for the wait, which hands it to the plug-in's first scan.
void backToRunning(MqttConnection& c) {
  int32_t v = c.stateAfterWait.load();
  while (v != MQ_AFTER_CONNECTED && !c.stateAfterWait.compare_exchange_weak(v, MQ_AFTER_RUNNING)) {}
}

void writeConnectionBit(int k, uint32_t v) { setMqttStatusReg(MQ_ST_CONNECTED0 + static_cast<uint32_t>(k), v, 1); }

// ---- One connection ---------------------------------------------------------------
void runConnection(int k) {
  MqttConnection& c = iiotConfig.conn[k];
  bool enabled = iiotConfig.enable != 0;
  switch (c.state) {
    case MQ_CREATE:
      // No connection without a loaded plug-in.
      if (!c.pluginHandle || !c.dlInit) break;
      c.dlInit(&dlLinkDpcConfigs[k]);
      c.libraryGaveUp.store(0);
      c.reloadPending = 0;  // a new client takes the settings as they are now
      if (mqttClientInit(c)) c.state = MQ_CONFIGURE;
      else c.state = MQ_WAIT, c.stateAfterWait.store(MQ_AFTER_RUNNING);
      break;
    case MQ_DESTROY:
      mqttClientDestroy(c);
      c.state = MQ_WAIT;
      c.stateAfterWait.store(MQ_AFTER_RUNNING);
      break;
    case MQ_CONFIGURE:
      if (mqttClientSetCofig(c)) c.state = MQ_CONNECT;
      break;
    case MQ_CONNECT: {
      if (c.addressKind == KIND_HOST || c.addressKind == KIND_HOST_REG) {
        // One connection holds the resolver until its result.
        if (g_resolver >= 0 && g_resolver != k) break;
        g_resolver = k;
        char text[DNS_TEXT_SIZE] = {};
        int r = dnsResolve(c.hostName, text);
        if (r > 0) break;
        g_resolver = -1;
        if (r != DNS_RESOLVED) {
          // A failed lookup is asked again after the connect wait, as a
          // refused connect is, not on the next pass.
          checkTimeout(&c.connectTimer, 0);
          c.retryHold = true;
          c.state = MQ_DESTROY;
          break;
        }
        std::snprintf(c.address, sizeof c.address, "%s", text);
      }
      // This connect takes the address as it is now: a change seen before
      // it needs no rebuild once it is up.
      c.addressChanged = 0;
      // The callback may move the wait on as soon as the library runs.
      c.stateAfterWait.store(MQ_AFTER_CONNECTING);
      if (!mqttClientConnect(c)) {
        // Refused at once (nobody listens): built again after the connect wait.
        checkTimeout(&c.connectTimer, 0);
        c.retryHold = true;
        c.state = MQ_DESTROY;
        break;
      }
      checkTimeout(&c.connectTimer, 0);
      c.state = c.loopStarted ? MQ_WAIT : MQ_START;
      break;
    }
    case MQ_DISCONNECT:
      mqttClientDisconnect(c);
      checkTimeout(&c.disconnectTimer, 0);
      c.state = MQ_WAIT;
      c.stateAfterWait.store(MQ_AFTER_DISCONNECTING);
      break;
    case MQ_START:
      c.stateAfterWait.store(MQ_AFTER_CONNECTING);
      if (!mqttClientStart(c)) {
        c.state = MQ_DESTROY;
        break;
      }
      c.loopStarted = 1;
      c.state = MQ_WAIT;
      break;
    case MQ_STOP:
      mqttClientStop(c);
      c.loopStarted = 0;
      c.state = MQ_DESTROY;
      break;
    case MQ_PUBLISH:
      for (uint32_t i = 0; i < c.publishCount; ++i) {
        MqttPublishEntry& e = c.publish[i];
        if (e.state != MQTT_PUB_READY || !e.topic[0]) continue;
        if (!c.connected.load() && c.inFlight.load() >= MQTT_MAX_INFLIGHT) break;
        e.topic[MQTT_TOPIC_SIZE - 1] = 0;
        if (e.payloadLength > MQTT_PAYLOAD_SIZE) e.payloadLength = MQTT_PAYLOAD_SIZE;
        mqttClientPublish(c, e);
      }
      c.state = MQ_SUBSCRIBE;
      break;
    case MQ_SUBSCRIBE:
      if (c.connected.load()) {
        for (uint32_t i = 0; i < c.subscriptionCount; ++i) {
          if (c.subFlags[i].subscribed.load() || c.subFlags[i].pending.load() || !c.subscriptions[i].topic[0]) continue;
          c.subscriptions[i].topic[MQTT_TOPIC_SIZE - 1] = 0;
          if (mqttClientSubscribe(c, i)) checkTimeout(&c.subscriptions[i].timer, 0);
        }
      }
      c.state = MQ_WAIT;
      backToRunning(c);
      break;
    case MQ_WAIT:
      switch (c.stateAfterWait.load()) {
        case MQ_AFTER_CONNECTING:
          if (c.connected.load()) c.stateAfterWait.store(MQ_AFTER_CONNECTED);
          else if (checkTimeout(&c.connectTimer, CONNECT_WAIT_S)) c.state = MQ_DISCONNECT;
          break;
        case MQ_AFTER_DISCONNECTING:
          if (!c.connected.load()) {
            writeConnectionBit(k, 0);
            c.addressChanged = 0;
            c.state = MQ_STOP;
          } else if (checkTimeout(&c.disconnectTimer, DISCONNECT_WAIT_S)) {
            writeConnectionBit(k, 0);
            c.state = MQ_STOP;
          }
          break;
        case MQ_AFTER_CONNECTED:
          writeConnectionBit(k, 1);
          if (c.dlScanFirst) c.dlScanFirst(c.brokerNumber, c.publish, c.subscriptions);
          c.state = MQ_PUBLISH;
          c.stateAfterWait.store(MQ_AFTER_RUNNING);
          break;
        default:
          if (!c.connected.load()) {
            writeConnectionBit(k, 0);
            // A client whose thread goes on reconnecting keeps the settings it
            // was built with: after a download or an address change it is
            // built again, as a connected one is, not left trying the old
            // broker.
            if (iiotConfig.reload && c.loopStarted) c.reloadPending = 1;
            if (enabled && c.loopStarted && (c.reloadPending || c.addressChanged)) {
              c.reloadPending = 0;
              c.state = MQ_DISCONNECT;
              break;
            }
            if (!enabled) {
              if (c.loopStarted) c.state = MQ_STOP;
            } else if (!c.loopStarted) {
              if (c.retryHold && !checkTimeout(&c.connectTimer, CONNECT_WAIT_S)) break;
              c.retryHold = false;
              if (c.client) mqttClientDestroy(c);
              c.state = MQ_CREATE;
            } else if (c.libraryGaveUp.load() && checkTimeout(&c.connectTimer, CONNECT_WAIT_S)) {
              // The library no longer reconnects: built again once the
              // connect wait has passed since it was last up.
              c.state = MQ_DISCONNECT;
            } else {
              if (c.dlScan) c.dlScan(c.brokerNumber, c.publish, c.subscriptions);
              c.state = MQ_PUBLISH;
            }
            break;
          }
          if (iiotConfig.reload) c.reloadPending = 1;
          if (!enabled || c.reloadPending || c.addressChanged) {
            c.reloadPending = 0;
            c.state = MQ_DISCONNECT;
            break;
          }
          if (c.role != MQ_ROLE_PUBLISH)
            for (uint32_t i = 0; i < c.subscriptionCount; ++i)
              if (c.subFlags[i].pending.load() && checkTimeout(&c.subscriptions[i].timer, SUBSCRIBE_WAIT_S))
                c.subFlags[i].pending.store(0);
          for (uint32_t i = 0; i < c.publishCount; ++i) {
            MqttPublishEntry& e = c.publish[i];
            if (e.state == MQTT_PUB_DONE || e.failures > MAX_FAILURES) {
              e.state = MQTT_PUB_FREE;
              e.failures = 0;
            }
          }
          if (c.dlScan) c.dlScan(c.brokerNumber, c.publish, c.subscriptions);
          checkTimeout(&c.connectTimer, 0);  // up: a later loss is timed from here
          writeConnectionBit(k, 1);
          c.state = MQ_PUBLISH;
          backToRunning(c);
          break;
      }
      break;
    default: break;
  }
}

void resetConnection(MqttConnection& c) {
  std::destroy_at(&c);
  std::construct_at(&c);
}

// Ends the connection's client at once (its thread stopped, its socket
// closed), closes its plug-in and forgets the connection.
void endConnection(MqttConnection& c) {
  if (c.client) {
    if (c.loopStarted) {
      fn<decltype(&mosquitto_disconnect)>(MOSQ_DISCONNECT)(c.client);
      fn<decltype(&mosquitto_loop_stop)>(MOSQ_LOOP_STOP)(c.client, true);
    }
    fn<decltype(&mosquitto_destroy)>(MOSQ_DESTROY)(c.client);
    c.client = nullptr;
  }
  if (c.pluginHandle) PLAT_DlClose(c.pluginHandle);
  resetConnection(c);
}

}  // namespace

void mqttStateLoop() {
  IiotConfig& g = iiotConfig;
  // A download is noted in any mode: one that stopped the controller (a
  // ladder program does) brings its new table and plug-ins all the same.
  if (Cmd_Downloading) {
    g.downloadSeen = 1;
    return;
  }
  if (SysReg(SR_MODE) != 2) return;
  if (g.downloadSeen) {
    g.downloadSeen = 0;
    dlCloseAll();
    remExistDpcLibs();
    g.reload = 1;
    mqttConfigRequestFullLoad();
  }
  int read = 0;
  for (int i = 0; i < READ_TRIES && !read; ++i) read = readConfigNvram(mqttConfigLoadKind());
  g.configRead = static_cast<uint8_t>(read);
  // Connections the table no longer has (a new table with fewer brokers, or
  // one too short to hold any) are closed.
  if (g.libState == MQ_LIB_LOADED)
    for (int k = g.configRead ? g.brokerCount : 0; k < MQTT_BROKERS; ++k)
      if (g.conn[k].configured || g.conn[k].client) {
        if (g_resolver == k) g_resolver = -1;
        endConnection(g.conn[k]);
      }
  if (g.libState == MQ_LIB_NONE) {
    if (!g.configRead || !g.enable) return;
    for (MqttConnection& c : g.conn) c.published.store(0), c.received.store(0);
    // Without the library or the plug-ins nothing may run.
    if (!dynamicLibInit()) return;
    dlInitialize();
    mqttLibInit();
    g.libState = MQ_LIB_LOADED;
    g.reload = 0;
  } else if (g.libState == MQ_LIB_UNLOAD) {
    mqttLibDeinit();
    g.libState = MQ_LIB_NONE;
    return;
  }
  if (!g.configRead) return;
  if (g.reload) {
    dlInitialize();
    for (int k = 0; k < g.brokerCount; ++k) {
      g.conn[k].state = MQ_WAIT;
      g.conn[k].stateAfterWait.store(MQ_AFTER_RUNNING);
      // New settings are tried at once, not after the wait that a refused
      // connect with the old ones started.
      g.conn[k].retryHold = false;
    }
  }
  g.totalPublished = g.totalReceived = 0;
  for (int k = 0; k < g.brokerCount; ++k) {
    MqttConnection& c = g.conn[k];
    if (!c.configured) continue;
    runConnection(k);
    g.totalPublished += c.published.load();
    g.totalReceived += c.received.load();
    uint32_t base = MQ_ST_CONN_STRIDE * static_cast<uint32_t>(k);
    setMqttStatusReg(MQ_ST_CONN_PUB + base, c.published.load(), 32);
    setMqttStatusReg(MQ_ST_CONN_RX + base, c.received.load(), 32);
    setMqttStatusReg(MQ_ST_CONN_INFLIGHT + base, c.inFlight.load(), 32);
  }
  setMqttStatusReg(MQ_ST_TOTAL_PUB, g.totalPublished, 32);
  setMqttStatusReg(MQ_ST_TOTAL_RX, g.totalReceived, 32);
  g.reload = 0;
}

void mqtt_Reset() {
  IiotConfig& g = iiotConfig;
  if (g.libState == MQ_LIB_LOADED)
    for (MqttConnection& c : g.conn) endConnection(c);
  dlCloseAll();
  for (MqttConnection& c : g.conn) resetConnection(c);
  g.enable = g.reload = 0;
  g.libState = MQ_LIB_NONE;
  g.brokerCount = g.downloadSeen = g.configRead = 0;
  g.statusAddress = 0;
  g.totalPublished = g.totalReceived = 0;
  for (DpcLinkRecord& l : dlLinkDpcConfigs) l = DpcLinkRecord{};
  g_resolver = -1;
  mosqErrno = 0;
  mqttConfigRequestFullLoad();
}
