// The tests' SNMP agent plug-in "libt5snmp.so" on net-snmp's agent library:
// a master agent on udp:127.0.0.1:16161 (inside the test's own network
// namespace) that answers the runtime's items 1 to 7 as OCTET STRINGs under
// .1.3.6.1.3.5000.1.<item>.0, read through the runtime's callback. The
// folder given to T5SNMP_SetFolderMIB holds its configuration
// ("t5snmp.conf": read-only community "public") and persistent state, read
// at the first start in a process.
#include <net-snmp/net-snmp-config.h>
#include <net-snmp/net-snmp-includes.h>
#include <net-snmp/agent/net-snmp-agent-includes.h>

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <string>

extern "C" void init_vacm_vars();
extern "C" void init_usmUser();

namespace {

using Callback = int (*)(int32_t instance, int32_t item, char* text);

std::string g_folder = ".";
Callback g_callback;
int32_t g_instance;
std::atomic<bool> g_run{false};
pthread_t g_thread;
netsnmp_handler_registration* g_items[7];

int handler(netsnmp_mib_handler*, netsnmp_handler_registration* reg, netsnmp_agent_request_info* info,
            netsnmp_request_info* requests) {
  if (info->mode != MODE_GET) return SNMP_ERR_NOERROR;
  // The scalar's registration ends in its instance .0.
  int item = static_cast<int>(reg->rootoid[reg->rootoid_len - 2]);
  char text[256] = {};
  if (!g_callback || !g_callback(g_instance, item, text)) {
    netsnmp_set_request_error(info, requests, SNMP_NOSUCHINSTANCE);
    return SNMP_ERR_NOERROR;
  }
  snmp_set_var_typed_value(requests->requestvb, ASN_OCTET_STR, text, std::strlen(text));
  return SNMP_ERR_NOERROR;
}

void* loop(void*) {
  while (g_run) {
    agent_check_and_process(0);
    usleep(1000);
  }
  return nullptr;
}

}  // namespace

extern "C" void T5SNMP_SetFolderMIB(const char* folder) {
  if (folder) g_folder = folder;
}

extern "C" int T5SNMP_StartAgent(int32_t instance, Callback callback, void*) {
  g_callback = callback;
  g_instance = instance;
  std::string conf = g_folder + "/t5snmp.conf";
  if (FILE* f = std::fopen(conf.c_str(), "w")) {
    std::fputs("rocommunity public 127.0.0.1\n", f);
    std::fclose(f);
  }
  // net-snmp is set up once a process: each test's copy of this plug-in is
  // a library of its own, but net-snmp's stays loaded, and setting it up
  // again loses its first tables (a leak) and finds its ports taken. The
  // agent's port, set at the first start, tells. Each start registers its
  // items with its own handler, and its stop takes them back.
  const bool first = netsnmp_ds_get_string(NETSNMP_DS_APPLICATION_ID, NETSNMP_DS_AGENT_PORTS) == nullptr;
  if (first) {
    snmp_disable_log();
    netsnmp_ds_set_string(NETSNMP_DS_LIBRARY_ID, NETSNMP_DS_LIB_CONFIGURATION_DIR, g_folder.c_str());
    netsnmp_ds_set_string(NETSNMP_DS_LIBRARY_ID, NETSNMP_DS_LIB_PERSISTENT_DIR, g_folder.c_str());
    netsnmp_ds_set_string(NETSNMP_DS_APPLICATION_ID, NETSNMP_DS_AGENT_PORTS, "udp:127.0.0.1:16161");
    netsnmp_ds_set_boolean(NETSNMP_DS_APPLICATION_ID, NETSNMP_DS_AGENT_ROLE, 0);
    init_agent("t5snmp");
    init_vacm_vars();
    init_usmUser();
  }
  for (oid item = 1; item <= 7; ++item) {
    oid name[] = {1, 3, 6, 1, 3, 5000, 1, item};  // the scalar's instance .0 is added
    char label[16];
    std::snprintf(label, sizeof label, "t5item%d", static_cast<int>(item));
    g_items[item - 1] = netsnmp_create_handler_registration(label, handler, name, OID_LENGTH(name), HANDLER_CAN_RONLY);
    netsnmp_register_scalar(g_items[item - 1]);
  }
  if (first) {
    init_snmp("t5snmp");
    if (init_master_agent() != 0) return 0;
  }
  g_run = true;
  sigset_t block, old;
  sigemptyset(&block);
  sigaddset(&block, SIGALRM);
  pthread_sigmask(SIG_BLOCK, &block, &old);
  int r = pthread_create(&g_thread, nullptr, loop, nullptr);
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  return r == 0 ? 1 : 0;
}

extern "C" void T5SNMP_StopAgent() {
  if (!g_run) return;
  g_run = false;
  pthread_join(g_thread, nullptr);
  for (netsnmp_handler_registration*& item : g_items) {
    if (item) netsnmp_unregister_handler(item);
    item = nullptr;
  }
}
