// Programming-command client.
#include "data/mcmd.h"

#include "comm/ocb.h"
#include "core/base/cmd_state.h"
#include "core/services/sys_services.h"
#include "core/services/timer.h"
#include "data/dpram.h"
#include "devices/touch.h"
#include "devices/vcomm.h"
#include "platform/platform.h"

// Talks to the controller's own command server by feeding bytes into the programming port's
// receive side and draining its transmit side. TxMachine builds each frame as command, length,
// data and check byte; RxMachine takes a reply apart, either a single byte or a data packet of the
// same form. MCMD_Init must claim the port first, and MCMD_Close gives it back. The machines, the
// timer and the port are shared state, so one exchange must end before the next begins.
int MCMD_Errno;

namespace {

constexpr uint32_t WAIT_MS = 5000;
constexpr uint32_t DOWNLOAD_START_MS = 15000;
constexpr uint32_t TABLE_END_MS = 30000;
constexpr uint8_t CMD_DOWNLOAD = 4;
constexpr uint8_t CMD_RELEASE = 25;
constexpr uint64_t IDLE_NS = 100000;  // a pause while nothing is waiting
constexpr uint8_t PROBE_BUSY = 1;
// Machine states.
constexpr int ST_CMD = 0, ST_LENGTH = 1, ST_DATA = 2, ST_CHECK = 3, ST_DONE = 4;

VcommDrv* g_port;
int g_timer = -1;

// Transmit side.
int txState = ST_DONE;
uint8_t txCommand, txCheck, txLeft;
const uint8_t* txData;
// Receive side.
int rxState = ST_DONE;
int rxCommand;
uint8_t rxCheck, rxLength, rxLeft;
uint8_t* rxDest;
uint16_t rxRoom;

uint8_t seed() { return crc_header[3] & 0x7Fu; }

// Pushes the whole frame before returning, which is why the caller's buffer may take the reply
// afterwards. g_port must be set.
void stuff(uint8_t command, uint8_t length, const uint8_t* data) {
  txCommand = command;
  txLeft = length;
  txData = data;
  txState = ST_CMD;
  while (txState != ST_DONE) {
    const uint8_t b = TxMachine();
    g_port->StuffRx(b);
  }
}

void startRx(uint8_t* dest, uint16_t room) {
  rxState = ST_CMD;
  rxDest = dest;
  rxRoom = room;
  rxLength = 0;
}

McmdHooks g_hooks{};

void restart(uint32_t ms) { Timer_Start(g_timer, ms); }
bool expired() { return Timer_Status(g_timer) != 3; }

// Keeps the controller serviced while nothing arrived. On the manual clock
// each idle round is a step of time, so the waits end; otherwise it spins on,
// as the server answers within a few rounds.
void idle(bool timing) {
  if (g_hooks.serverPass) g_hooks.serverPass();
  if (timing) TimerISR();
  TickleWatchdogReal();
  if (PLAT_ClockIsManual()) PLAT_ClockAdvanceNs(IDLE_NS);
}

// Waits for a whole frame.
int awaitFrame() {
  while (!expired()) {
    uint8_t b;
    if (g_port->DrainTx(&b)) {
      RxMachine(b);
      if (rxState == ST_DONE) return rxCommand;
    } else {
      idle(true);
    }
  }
  return MCMD_TIMEOUT;
}

int awaitByte(bool timing) {
  while (!expired()) {
    uint8_t b;
    if (g_port->DrainTx(&b)) return b;
    idle(timing);
  }
  return MCMD_TIMEOUT;
}

bool dataReply(uint8_t command) {
  switch (command) {
    case 1: case 6: case 7: case 8: case 9: case 13: case 15: case 16: case 17: case 18: case 22:
    case 23: case 26:
      return true;
    default: return false;
  }
}

}  // namespace

uint8_t TxMachine() {
  switch (txState) {
    case ST_CMD:
      txCheck = static_cast<uint8_t>(txCommand + seed());
      txState = ST_LENGTH;
      return txCommand;
    case ST_LENGTH:
      txCheck = static_cast<uint8_t>(txCheck + txLeft);
      txState = txLeft ? ST_DATA : ST_CHECK;
      return txLeft;
    case ST_DATA: {
      const uint8_t b = *txData++;
      txCheck = static_cast<uint8_t>(txCheck + b);
      if (--txLeft == 0) txState = ST_CHECK;
      return b;
    }
    case ST_CHECK:
      txState = ST_DONE;
      // The check byte brings the whole sum to zero modulo 256. With a seed of 5, command 25,
      // length 4 and data 1, 0, 244, 1 the sum is 280, kept as 24, and the byte sent is 232.
      return static_cast<uint8_t>(0 - txCheck);
    default: return 0;
  }
}

void RxMachine(uint8_t byte) {
  switch (rxState) {
    case ST_CMD:
      rxCommand = byte;
      if (byte == MCMD_DATA) {
        rxCheck = static_cast<uint8_t>(seed() + byte);
        rxState = ST_LENGTH;
        restart(WAIT_MS);
      } else {
        // Any other first byte is a complete reply by itself, with no length or check to follow.
        rxState = ST_DONE;
      }
      break;
    case ST_LENGTH:
      rxLength = rxLeft = byte;
      rxCheck = static_cast<uint8_t>(rxCheck + byte);
      rxState = byte ? ST_DATA : ST_CHECK;
      restart(WAIT_MS);
      break;
    case ST_DATA: {
      // Bytes past the destination are counted, never stored.
      const uint16_t at = static_cast<uint16_t>(rxLength - rxLeft);
      if (rxDest && at < rxRoom) rxDest[at] = byte;
      rxCheck = static_cast<uint8_t>(rxCheck + byte);
      if (--rxLeft == 0) rxState = ST_CHECK;
      // The wait restarts with each byte, so the 5 seconds limit the gap between bytes, not the
      // whole packet.
      restart(WAIT_MS);
      break;
    }
    case ST_CHECK:
      // A bad check hides an overflow. A sound 6-byte packet for a 4-byte destination stores 4
      // bytes and ends as MCMD_OVERFLOW, with rxLength still 6.
      if (static_cast<uint8_t>(0 - rxCheck) != byte) rxCommand = MCMD_BAD_CHECK;
      else if (rxLength > rxRoom) rxCommand = MCMD_OVERFLOW;
      rxState = ST_DONE;
      break;
    default: break;
  }
}

int MCMD_Init(uint8_t target) {
  dpram.probeNetId = target;
  Dpram_Post(dpram.probe);
  while (!Dpram_Idle(dpram.probe)) Dpram_Service();
  if (dpram.probeResult == PROBE_BUSY) return CFM_PORT_BUSY;
  if (dpram.probeResult != 0) return CFM_PORT_LADDER;
  VcommDrv* d = g_hooks.programmingPort ? g_hooks.programmingPort() : nullptr;
  if (!d || !d->SetIntrcpt || !d->StuffRx || !d->DrainTx) return CFM_PORT_BUSY;
  rxState = ST_CMD;
  txState = ST_DONE;
  g_timer = Timer_Allocate(1);
  if (g_timer < 0 || g_timer >= TIMER_SLOTS) {
    // The timer is claimed before the port is touched, so a failure here leaves nothing to undo;
    // -1 keeps MCMD_Close from releasing a slot never obtained.
    g_timer = -1;
    return CFM_PORT_BUSY;
  }
  g_port = d;
  d->SetIntrcpt(1);
  uint8_t b;
  // Bytes left from before the intercept would be read as the first reply, so they are thrown
  // away.
  while (d->DrainTx(&b)) {
  }
  if (d->FlushRx) d->FlushRx(ProgrammingPort);
  return 0;
}

int MCMD_IsOpen() { return g_port != nullptr; }

// data is both the request and, for the commands in dataReply, the destination. received then gets
// the packet's own length, which may exceed room; for other commands it is left as it was.
int MCMD_SendCmd(uint8_t command, uint8_t length, uint8_t* data, uint16_t room, uint8_t* received) {
  if (!g_port) return MCMD_TIMEOUT;
  stuff(command, length, data);
  restart(command == CMD_DOWNLOAD ? DOWNLOAD_START_MS : WAIT_MS);
  if (dataReply(command)) {
    startRx(data, room);
    const int r = awaitFrame();
    if (received) *received = rxLength;
    return r;
  }
  return awaitByte(false);
}

int MCMD_SendData(uint8_t length, const uint8_t* data) {
  if (!g_port) return MCMD_TIMEOUT;
  stuff(MCMD_DATA, length, data);
  // An empty packet ends the table and gets 30 seconds instead of 5 for its answer.
  restart(length ? WAIT_MS : TABLE_END_MS);
  return awaitByte(true);
}

int MCMD_GetData(uint8_t* length, uint8_t* destination, uint16_t room) {
  if (!g_port) return MCMD_TIMEOUT;
  restart(WAIT_MS);
  startRx(destination, room);
  const int r = awaitFrame();
  if (length) *length = rxLength;
  return r;
}

// The byte goes out bare, without length or check, and no answer is awaited.
void MCMD_SendCntl(uint8_t byte) {
  if (g_port) g_port->StuffRx(byte);
}

void MCMD_Close() {
  // The port's record may have been cleared since the client took it.
  if (g_port && g_port->SetIntrcpt) g_port->SetIntrcpt(0);
  g_port = nullptr;
  if (g_timer >= 0) Timer_Release(g_timer);
  g_timer = -1;
}

void MCMD_SetHooks(const McmdHooks& hooks) { g_hooks = hooks; }

// The hooks stay set, so MCMD_Init can take the port again afterwards.
void MCMD_ResetState() {
  MCMD_Close();
  txState = rxState = ST_DONE;
  txCommand = txCheck = txLeft = 0;
  txData = nullptr;
  rxCommand = 0;
  rxCheck = rxLength = rxLeft = 0;
  rxDest = nullptr;
  rxRoom = 0;
  MCMD_Errno = 0;
}

// Closes the client whatever the answer; a refusal, a time-out or a port that was not open all set
// MCMD_Errno, replacing an earlier step's number.
void ReleaseCnxn(uint8_t target) {
  uint8_t unlock[4] = {target, 0, 244, 1};
  if (MCMD_SendCmd(CMD_RELEASE, sizeof unlock, unlock, sizeof unlock) != MCMD_ACK) MCMD_Errno = MCMD_ERR_RELEASE;
  MCMD_Close();
}
