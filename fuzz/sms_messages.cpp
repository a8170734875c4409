// Short messages in: the input is the modem's answer to the listing of
// stored messages (sender, index and text taken from it), matched against the
// receive templates of a fixed messaging table; then the same text as a
// message against each template directly.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "comm/at_cmd.h"
#include "comm/gsmgprs.h"
#include "comm/sms.h"
#include "core/regs/plc_reg.h"
#include "devices/vcomm.h"
#include "support/devroot.h"
#include "support/sms_table.h"

namespace {

std::string g_answer;
size_t g_pos;
uint8_t g_settings[6] = {9, 0, 3, 0, 0, 1};
bool g_list;

int checkRx(int) { return g_pos < g_answer.size() ? 1 : 0; }
uint8_t getRx(int) { return g_pos < g_answer.size() ? static_cast<uint8_t>(g_answer[g_pos++]) : 0; }
int putn(int, const uint8_t* p, int n) {
  // A listing command gets the input as its answer; anything else "OK".
  g_list = n >= 7 && std::memcmp(p, "AT+CMGL", 7) == 0;
  return n;
}
int rtu(int) {
  g_answer = g_list ? g_answer : "\r\nOK\r\n";
  g_pos = 0;
  return 0;
}
void flush(int) {}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static DevRoot root;
  static std::vector<uint8_t> table = [] {
    smstable::Table t;
    t.contacts = {{"+393330000001", 1}, {"3330000002", 2}};
    t.fields = {{1024 + 16 * 3000, 16, 4, 4}, {1024 + 16 * 3001, 1, 0, 3}, {1024 + 16 * 3002, 0, 8, 36},
                {1024 + 16 * 3010, 32, 9, 15}, {1024 + 16 * 3020, 64, 10, 12}};
    t.receives = {{"SET xxxx", 1, 1, 1024 + 16 * 3100, "4:0:"},
                  {"PUMP xxx NAME xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx", 0, 2, 1024 + 16 * 3100 + 1, "5:1:14:2:"},
                  {"IP xxxxxxxxxxxxxxx F xxxxxxxxxxxx", 0, 1, 1024 + 16 * 3100 + 2, "3:3:21:4:"}};
    return smstable::Build(t);
  }();
  if (size > 1200) return 0;
  AT_ResetState();
  GSMGPRS_ResetState();
  SMS_ResetState();
  smstable::Install(table);
  SMS_Start();
  if (MagicID != SMS_MAGIC_V1) return 0;
  VcommDrv& d = Vcomm_Drv[2];
  d = VcommDrv{};
  d.settings = g_settings;
  d.CheckRx = checkRx;
  d.GetRx = getRx;
  d.PutnTx = putn;
  d.RtuTx = rtu;
  d.FlushRx = flush;
  at_status.atPort = 2;
  at_status.engineFlags = AT_ENG_INIT;
  at_status.state = AT_ST_IDLE;
  at_status.signal = 20;
  // The listing: the input stands for the modem's answer.
  g_answer.assign(reinterpret_cast<const char*>(data), size);
  for (int step = 0; step < 40; ++step) {
    RecvState = 1;
    ReceiveSMSTelit();
    if (g_list) g_answer.assign(reinterpret_cast<const char*>(data), size);
  }
  // The input as a message against each template.
  std::string message(reinterpret_cast<const char*>(data), size < 1024 ? size : 1024);
  const char* templates[] = {"SET xxxx", "PUMP xxx NAME xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx", "IP xxxxxxxxxxxxxxx F xxxxxxxxxxxx"};
  for (int k = 0; k < 3; ++k) {
    char templ[1025];
    std::snprintf(templ, sizeof templ, "%s", templates[k]);
    char msg[1025];
    std::snprintf(msg, sizeof msg, "%s", message.c_str());
    ParseSMS(templ, k, msg, &CfgSetUp);
  }
  Vcomm_Drv[2] = VcommDrv{};
  return 0;
}
