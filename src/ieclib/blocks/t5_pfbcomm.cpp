// Recipe and serial-port blocks: recipe load and save through the recipe
// poster of the ladder's recipe instruction, and open, close, send and
// receive on the four serial ports through the serial instructions' IEC
// bodies. The running state lives in those services and in the program's
// status variables.
#include "comm/modapi.h"
#include "comm/talk.h"
#include "data/recipe.h"
#include "ieclib/blocks/t5_pfbctl.h"
#include "ieclib/blocks/t5_pfbctl_int.h"

namespace t5pfb {

namespace {

using namespace t5ctl;

// Longest recipe name the service reads from the given text.
constexpr uint32_t kRecipeNameMax = 32;
constexpr int16_t kRecipeIdle = -4, kRefused = 86;

// Open records by port (their addresses own the ports), the close blocks'
// port words.
T5TalkOpenRec g_open[TALK_PORTS], g_openReg[TALK_PORTS];
uint16_t g_closePort[TALK_PORTS];

enum class By { kIndex, kName, kNameArray };

// EN, RECIPE, INDEX or NAME (STRING or 8-bit array), STATUS, DONE.
uint32_t recipe(uint16_t cmd, uint8_t* db, const uint16_t* op, uint16_t mode, By by) {
  if (cmd != kRun) return Describe(cmd);
  const uint16_t statusOp = op[by == By::kNameArray ? 4 : 3], doneOp = op[by == By::kNameArray ? 5 : 4];
  // The service's status word is STATUS's low half.
  int16_t* status = reinterpret_cast<int16_t*>(t5lib::Var(db, T5C_DINT, statusOp));
  if (!status) return 0;
  const bool en = B(db, op[0]);
  T5RecipeArgs a{};
  a.mode = mode;
  a.status = status;
  a.recipe = static_cast<uint32_t>(D(db, op[1]));
  bool bad = false;
  if (by == By::kIndex) {
    a.flags = 1;
    a.product = static_cast<uint32_t>(D(db, op[2]));
  } else if (by == By::kName) {
    uint32_t n;
    a.name = Text(db, op[2], &n);
    a.product = n;
    bad = !a.name || n > kRecipeNameMax;
  } else {
    uint32_t n;
    // The name must end with a NUL inside the array; its length is the
    // array's declared size.
    bad = !ArrayText(db, op[2], op[3], &a.name, &n) || op[3] > kRecipeNameMax;
    a.product = op[3];
  }
  if (en && bad) {
    // A name the service cannot take is refused instead of started.
    if (*status == kRecipeIdle) *status = kRefused;
    SetB(db, doneOp, false);
    return 0;
  }
  SetB(db, doneOp, T5RecipeLadderBlock(&a, en ? 1 : 0) != 0);
  return 0;
}

// Step 5 of the open and close blocks: DONE follows the answer's edges.
void doneOf(uint8_t* db, uint16_t doneOp, bool en, uint8_t answer) {
  if (en && answer) SetB(db, doneOp, true);
  else if (!en && !answer) SetB(db, doneOp, false);
}

uint8_t baudCode(int32_t baud) {
  static constexpr int32_t kRates[] = {300, 600, 1200, 2400, 4800, 9600, 19200, 38400, 57600, 115200, 14400, 28800, 10400};
  for (uint8_t k = 0; k < sizeof kRates / sizeof kRates[0]; ++k)
    if (kRates[k] == baud) return k;
  return static_cast<uint8_t>(baud);
}

// EN, PORT, COUNT, DATA (8-bit array), PROGRESS.
uint32_t transfer(uint16_t cmd, uint8_t* db, const uint16_t* op, bool send) {
  if (cmd != kRun) return Describe(cmd);
  uint8_t* data;
  const uint32_t present = ArrayOf(db, T5C_USINT, op[3], op[4], &data);
  T5TalkXferRec r{};
  r.port = static_cast<uint16_t>(D(db, op[1]));
  // Never more bytes than DATA holds.
  r.count = static_cast<uint16_t>(CheckedCount(I(db, op[2]), op[4], present));
  r.data = data;
  r.progress = reinterpret_cast<uint16_t*>(t5lib::Var(db, T5C_INT, op[5]));
  if (!r.progress) return 0;
  const int en = B(db, op[0]) ? 1 : 0;
  send ? T5TalkSend(&r, en) : T5TalkReceive(&r, en);
  return 0;
}

}  // namespace

void CommReset() {
  for (int p = 0; p < TALK_PORTS; ++p) {
    g_open[p] = g_openReg[p] = T5TalkOpenRec{};
    g_closePort[p] = 0;
  }
}

#define T5PFB_RECIPE(name, mode, by) \
  uint32_t name(uint16_t c, uint8_t* db, uint8_t*, uint8_t*, const uint16_t* op) { return recipe(c, db, op, mode, by); }
T5PFB_RECIPE(LOADRCPBYINDEX, 0, By::kIndex)
T5PFB_RECIPE(LOADRCPBYSTR, 0, By::kName)
T5PFB_RECIPE(LOADRCPBYSTR2, 0, By::kNameArray)
T5PFB_RECIPE(SAVERCPBYINDEX, 1, By::kIndex)
T5PFB_RECIPE(SAVERCPBYSTR, 1, By::kName)
T5PFB_RECIPE(SAVERCPBYSTR2, 1, By::kNameArray)
#undef T5PFB_RECIPE

// EN, PORT, BAUD, PARITY, DATABITS, STOPBITS, HANDSHAKE, PROTOCOL, FLAGS, DONE.
uint32_t OPENCOMM(uint16_t cmd, uint8_t* db, uint8_t*, uint8_t*, const uint16_t* op) {
  if (cmd != kRun) return Describe(cmd);
  const bool en = B(db, op[0]);
  const uint16_t port = static_cast<uint16_t>(D(db, op[1]));
  const int32_t dataBits = D(db, op[4]), stopBits = D(db, op[5]);
  const uint8_t protocol = static_cast<uint8_t>(D(db, op[7]) & 0x0F);
  uint8_t answer = 0;
  if (port < TALK_PORTS) {
    T5TalkOpenRec& r = g_open[port];
    r.port = port;
    r.mode[0] = baudCode(D(db, op[2]));
    r.mode[1] = static_cast<uint8_t>(D(db, op[3]));
    r.mode[2] = static_cast<uint8_t>(dataBits == 7 ? 2 : dataBits == 8 ? 3 : dataBits);
    r.mode[3] = static_cast<uint8_t>(stopBits == 1 ? 0 : stopBits == 2 ? 1 : stopBits);
    r.mode[4] = static_cast<uint8_t>(D(db, op[6]));
    r.mode[5] = static_cast<uint8_t>(protocol | (D(db, op[8]) & 0x0F) << 4);
    t5protocol = protocol;
    answer = T5TalkOpen(&r, en ? 1 : 0);
  }
  doneOf(db, op[9], en, answer);
  return 0;
}

// EN, SETTINGS (INT array: port, baud code, parity, data-bits code, stop-bits
// code, handshake, protocol, flags), DONE.
uint32_t OPENCOMMREG(uint16_t cmd, uint8_t* db, uint8_t*, uint8_t*, const uint16_t* op) {
  if (cmd != kRun) return Describe(cmd);
  uint8_t* a;
  if (ArrayOf(db, T5C_INT, op[1], op[2], &a) < 8) return 0;
  auto s = [&](int k) { return static_cast<int16_t>(Get16(a + 2 * k)); };
  const bool en = B(db, op[0]);
  const uint16_t port = static_cast<uint16_t>(s(0));
  if (s(1) < 0 || s(1) > 12 || (s(3) != 2 && s(3) != 3) || (s(4) != 0 && s(4) != 1) || port >= TALK_PORTS) {
    SetB(db, op[3], false);
    return 0;
  }
  T5TalkOpenRec& r = g_openReg[port];
  r.port = port;
  for (int k = 0; k < 5; ++k) r.mode[k] = static_cast<uint8_t>(s(k + 1));
  r.mode[5] = static_cast<uint8_t>((s(6) & 0x0F) | (s(7) & 0x0F) << 4);
  doneOf(db, op[3], en, T5TalkOpen(&r, en ? 1 : 0));
  return 0;
}

// EN, PORT, DONE.
uint32_t CLOSECOMM(uint16_t cmd, uint8_t* db, uint8_t*, uint8_t*, const uint16_t* op) {
  if (cmd != kRun) return Describe(cmd);
  const bool en = B(db, op[0]);
  const uint16_t port = static_cast<uint16_t>(D(db, op[1]));
  uint8_t answer = 0;
  if (port < TALK_PORTS) {
    g_closePort[port] = port;
    answer = T5TalkClose(&g_closePort[port], en ? 1 : 0);
  }
  doneOf(db, op[2], en, answer);
  return 0;
}

uint32_t SENDCOMM(uint16_t c, uint8_t* db, uint8_t*, uint8_t*, const uint16_t* op) { return transfer(c, db, op, true); }
uint32_t RCVCOMM(uint16_t c, uint8_t* db, uint8_t*, uint8_t*, const uint16_t* op) { return transfer(c, db, op, false); }

}  // namespace t5pfb
