// Ladder interpreter core: scan prologue, fetch and dispatch, control flow,
// END bookkeeping and the hand-over to instruction routines.
#include "ladder/ladder.h"

#include <cstring>
#include <initializer_list>

#include "comm/canopen.h"
#include "comm/talk.h"
#include "core/tables/nvram.h"
#include "core/services/timer.h"
#include "data/file_block.h"
#include "data/recipe.h"
#include "devices/key_queue.h"
#include "iec/corvane.h"
#include "ladder/lad_comm.h"
#include "ladder/lad_decode.h"
#include "ladder/lad_flow.h"
#include "ladder/lad_keys.h"
#include "ladder/lad_lreal.h"
#include "ladder/lad_media.h"
#include "ladder/lad_opcodes.h"
#include "ladder/lad_ovf.h"
#include "ladder/lad_pid.h"
#include "ladder/lad_sched.h"
#include "ladder/lad_shift.h"
#include "ladder/lad_timer.h"

const uint8_t on_mask[8] = {0x01, 0x02, 0x04, 0x08, 0x10, 0x20, 0x40, 0x80};
const uint8_t off_mask[8] = {0xFE, 0xFD, 0xFB, 0xF7, 0xEF, 0xDF, 0xBF, 0x7F};
const uint16_t on_mask_w[16] = {0x0001, 0x0002, 0x0004, 0x0008, 0x0010, 0x0020, 0x0040, 0x0080,
                                0x0100, 0x0200, 0x0400, 0x0800, 0x1000, 0x2000, 0x4000, 0x8000};

uint8_t l_stack[LAD_LSTACK];
uint8_t* l_ptr = l_stack;
uint16_t w_stack[LAD_WSTACK];
uint16_t* w_ptr = w_stack;
LadderPos call_stack[LAD_CALLS];
int8_t call_stack_index;

int32_t local_scan_time;
int32_t local_scan_time_rm;
uint32_t local_frt_100us;
uint16_t time_frt_100us;
uint32_t lad_timer_pause;
bool lad_timer_ran;

uint16_t alarm_screen_req = 0xFFFF;
uint16_t screen_change_req;
uint16_t old_change_screen;

LadderPos lad_pc;
LadderPos lad_start;
LadderPos lad_end;
LadderPos lad_op;
uint8_t lad_fault;
int32_t lad_result;

namespace {

bool g_running = false;
// An IEC application keeps the first-scan bit through its first cycle into
// the next scan: set when that cycle ran, so the start's set-up is not
// repeated there over what the cycle began (a file or serial operation).
bool g_iecFirstCycleRan = false;

// ---- Control flow -------------------------------------------------------------

bool opEnd(unsigned) {
  SysReg(SR_ALARM_SCREEN) = static_cast<uint16_t>(alarm_screen_req + 1u);
  SysBitSet(SB_FIRST_SCAN, false);
  SysBitSet(SB_RESUMED_SCAN, false);
  if (screen_change_req != old_change_screen) {
    old_change_screen = screen_change_req;
    if (screen_change_req != 0) SysReg(SR_USER_SCREEN) = screen_change_req;
  }
  lad_result = -1;
  return false;
}

bool opNop(unsigned) { return true; }

// New position after a relative jump, checked against the program.
bool jumpTo(int64_t offset) {
  int64_t target = (lad_pc - lad_start) + offset;
  if (target < 0 || target > lad_end - lad_start) return Lad_FailAt(lad_pc);
  lad_pc = lad_start + target;
  return true;
}

bool call(int64_t offset) {
  if (call_stack_index >= LAD_CALLS) return Lad_FailAt(lad_pc);
  call_stack[call_stack_index++] = lad_pc;
  return jumpTo(offset);
}

// Pops the rung value that a jump, call or return acts on.
bool popRung(bool* top) {
  if (!Lad_LHas(1)) return false;
  *top = *l_ptr-- != 0;
  return true;
}

// LOP_JUMP_D, LOP_CALL_D (signed dword offset); LOP_JUMP_W, LOP_CALL_W (signed
// word offset). Taken when the popped rung value is true.
bool opBranch(unsigned op) {
  int64_t off;
  if (op == LOP_JUMP_D || op == LOP_CALL_D) {
    uint32_t d;
    if (!Lad_Dword(&lad_pc, &d)) return Lad_Fail();
    off = static_cast<int32_t>(d);
  } else {
    uint16_t w;
    if (!Lad_Token(&lad_pc, &w)) return Lad_Fail();
    off = static_cast<int16_t>(w);
  }
  bool top;
  if (!popRung(&top)) return Lad_Fail();
  if (!top) return true;
  return (op == LOP_CALL_D || op == LOP_CALL_W) ? call(off) : jumpTo(off);
}

bool opSkipFalse(unsigned) {  // LOP_SKIP_FALSE
  uint16_t off;
  if (!Lad_Token(&lad_pc, &off)) return Lad_Fail();
  return *l_ptr ? true : jumpTo(off);
}

bool opReturn(unsigned) {  // LOP_RETURN
  bool top;
  if (!popRung(&top)) return Lad_Fail();
  if (!top) return true;
  if (call_stack_index <= 0) return Lad_Fail();
  lad_pc = call_stack[--call_stack_index];
  return true;
}

// ---- Hand-over to routines ----------------------------------------------------

// After a routine: the position must still lie inside the program and every
// operand it decoded must have been usable.
bool routineDone() {
  if (lad_fault || lad_pc < lad_start || lad_pc > lad_end) return Lad_Fail();
  return true;
}

// The routine's result replaces the rung value.
bool routineResult(uint8_t r) {
  if (!routineDone()) return false;
  *l_ptr = r;
  return true;
}

// Form A: position after the opcode.
template <LadderRoutine R>
bool formA(unsigned) {
  return routineResult(R(&lad_pc, *l_ptr));
}

// Form A0: the routine reads the opcode itself.
template <LadderRoutine R>
bool formA0(unsigned) {
  lad_pc = lad_op - 1;
  return formA<R>(0);
}

// Form B: the routine gets no rung value.
template <uint8_t (*R)(LadderPos*)>
bool formB(unsigned) {
  return routineResult(R(&lad_pc));
}

// Form C: the routine returns the new position and writes the rung itself.
bool opPid(unsigned op) {
  lad_pc = IEC_NON_IEC_PidParser(lad_pc, static_cast<uint16_t>(op), local_frt_100us, l_ptr,
                                 op >= LOP_PID_PTR ? 1 : 0);
  return routineDone();
}

bool opAlarmHandler(unsigned) {  // LOP_ALARM_HANDLER
  lad_pc = Alarm_Handler(lad_pc, l_ptr);
  return routineDone();
}

// Routines that take the scan's time stamp or the word stack as well.
uint8_t timers16(LadderPos* p, uint8_t rung) { return LogicTimers(p, rung, time_frt_100us); }
uint8_t timers32(LadderPos* p, uint8_t rung) { return Logic32bTimers(p, rung, time_frt_100us); }
uint8_t lreal(LadderPos* p, uint8_t rung) { return LogicLreal(p, &w_ptr, rung); }
uint8_t talkSendDirect(LadderPos* p, uint8_t rung) { return IEC_TalkSend(p, rung, 0); }
uint8_t talkReceiveDirect(LadderPos* p, uint8_t rung) { return IEC_TalkReceive(p, rung, 0); }
uint8_t canopenBlock(LadderPos* p, uint8_t rung) { return CANOpenLadrBlock(p, rung, 0, 5); }

bool opModem(unsigned) {  // LOP_TALK_MODEM
  uint8_t r = TalkModem(&lad_pc, *l_ptr);
  if (r == 255 && !lad_fault) return Lad_FailAt(lad_pc);
  return routineResult(r);
}

bool opTalkMode(unsigned) {  // LOP_TALK_TRANSFER: serial transfer selected by a mode word
  uint16_t m;
  if (!Lad_Token(&lad_pc, &m)) return Lad_Fail();
  if (m > 3) return true;
  uint8_t rung = *l_ptr;
  return routineResult(m < 2 ? IEC_TalkSend(&lad_pc, rung, m & 1) : IEC_TalkReceive(&lad_pc, rung, m & 1));
}

// ---- Dispatch table -------------------------------------------------------------

bool opInvalid(unsigned) { return Lad_Fail(); }

struct OpTable {
  LadOpFn fn[LAD_OPCODES];
  OpTable() {
    for (auto& f : fn) f = opInvalid;
    fn[LOP_END] = opEnd;
    for (unsigned op : {LOP_NOP_66, LOP_NOP_67, LOP_NOP_72, LOP_NOP_88, LOP_NOP_89, LOP_NOP_138, LOP_NOP_139,
                        LOP_NOP_159, LOP_NOP_180, LOP_NOP_181, LOP_NOP_185, LOP_NOP_186})
      fn[op] = opNop;
    fn[LOP_JUMP_D] = fn[LOP_CALL_D] = fn[LOP_JUMP_W] = fn[LOP_CALL_W] = opBranch;
    fn[LOP_SKIP_FALSE] = opSkipFalse;
    fn[LOP_RETURN] = opReturn;

    fn[LOP_MULTI_SHIFT] = formB<Multi_Shift>;
    fn[LOP_MULTI_ROTATE] = formB<Multi_Rotate>;
    fn[LOP_IEC_MULTI_SHIFT] = formB<IEC_Multi_Shift>;
    fn[LOP_IEC_MULTI_ROTATE] = formB<IEC_Multi_Rotate>;
    fn[LOP_COUNTER32] = formA<Logic32bCounters>;
    for (unsigned op = LOP_CTU16_REG; op <= LOP_CTD16_IMM; ++op) fn[op] = formA0<LogicCounters>;
    for (unsigned op = LOP_TON16_10MS_REG; op <= LOP_TONR16_100MS_IMM; ++op) fn[op] = formA0<timers16>;
    for (unsigned op : {LOP_TONR16_1S_REG, LOP_TONR16_1S_IMM, LOP_TON16_1S_REG, LOP_TON16_1S_IMM,
                        LOP_TOF16_1S_REG, LOP_TOF16_1S_IMM, LOP_TONR16_1MS_REG, LOP_TONR16_1MS_IMM,
                        LOP_TON16_1MS_REG, LOP_TON16_1MS_IMM, LOP_TOF16_1MS_REG, LOP_TOF16_1MS_IMM})
      fn[op] = formA0<timers16>;
    for (unsigned base : {LOP_TONR32_1S_REG, LOP_TONR32_1MS_REG, LOP_TONR32_10MS_REG, LOP_TONR32_100MS_REG})
      for (unsigned op = base; op < base + 6; ++op) fn[op] = formA0<timers32>;
    for (unsigned op : {LOP_PID, LOP_PID_DEP, LOP_PID_TUNE, LOP_PID_DEP_TUNE, LOP_PID_PTR, LOP_PID_PTR_DEP,
                        LOP_PID_PTR_TUNE, LOP_PID_PTR_DEP_TUNE})
      fn[op] = opPid;
    fn[LOP_ALARM_HANDLER] = opAlarmHandler;
    fn[LOP_LREAL] = formA<lreal>;
    fn[LOP_SCHED_TIME_OF_DAY] = formA<Schedule_TimeOfDay>;
    fn[LOP_SCHED_DAY_OF_WEEK_IMM] = formA<Schedule_DayOfWeekImm>;
    fn[LOP_SCHED_DAY_OF_WEEK_REG] = formA<Schedule_DayOfWeekReg>;
    fn[LOP_SCHED_DAY_OF_MONTH_IMM] = formA<Schedule_DayOfMonthImm>;
    fn[LOP_SCHED_DAY_OF_MONTH_REG] = formA<Schedule_DayOfMonthReg>;
    fn[LOP_SCHED_MONTH_OF_YEAR_IMM] = formA<Schedule_MonthOfYearImm>;
    fn[LOP_SCHED_MONTH_OF_YEAR_REG] = formA<Schedule_MonthOfYearReg>;
    fn[LOP_SCHED_YEAR_IMM] = formA<Schedule_YearImm>;
    fn[LOP_SCHED_YEAR_REG] = formA<Schedule_YearReg>;
    fn[LOP_FLOW] = formA<Flow_Funs>;
    fn[LOP_PRESS_KEY] = formA<PressKeyProcess>;
    fn[LOP_TALK_OPEN] = formA<TalkOpen>;
    fn[LOP_TALK_SEND] = formA<talkSendDirect>;
    fn[LOP_TALK_RECEIVE] = formA<talkReceiveDirect>;
    fn[LOP_TALK_CLOSE] = formA<TalkClose>;
    fn[LOP_TALK_MODEM] = opModem;
    fn[LOP_TALK_MODBUS] = formA<TalkModbus>;
    fn[LOP_IEC_TALK_MODBUS] = formA<IEC_TalkModbus>;
    fn[LOP_TALK_TRANSFER] = opTalkMode;
    fn[LOP_CANOPEN] = formA<canopenBlock>;
    fn[LOP_RECIPE] = formA<RecipeLadderBlock>;
    for (unsigned op = LOP_FILE_RW; op <= LOP_FILE_FORMAT; ++op) fn[op] = formA0<File_Access>;

    LadBits_Register(fn);
    LadLoad_Register(fn);
    LadMath_Register(fn);
    LadAlarm_Register(fn);
    LadMove_Register(fn);
    LadString_Register(fn);
    LadRoutine_Register(fn);
    LadSunPos_Register(fn);
  }
};

const OpTable& opTable() {
  static const OpTable table;
  return table;
}

// Fetch and dispatch from *at. With Mapped, an instruction that leaves the
// position on a record start of the decoded form hands the scan back to it.
template <bool Mapped>
bool interpret(LadderPos* at, const uint32_t* map) {
  const LadOpFn* fn = opTable().fn;
  // The position and the logic-stack top stay in locals between handlers, so
  // contacts (the most frequent tokens) run without touching the globals.
  LadderPos pc = *at;
  const LadderPos start = lad_start, end = lad_end;
  uint8_t* lp = l_ptr;
  uint8_t* const lTop = &l_stack[LAD_LSTACK - 1];
  const uint8_t* const bytes = PlcRegBytes();
  auto stop = [&](LadderPos failedAt) {
    lad_result = static_cast<int32_t>(failedAt - start);
    l_ptr = lp;
    return false;
  };
  for (;;) {
    if (pc >= end) return stop(pc);
    unsigned tok = *pc++;
    if (tok >= 1024) {
      if (lp >= lTop) return stop(pc);
      unsigned bit = tok - 1024;
      *++lp = (bytes[bit >> 3] & on_mask[bit & 7]) ? 0xFF : 0x00;
    } else if (tok == LOP_AND ? Lad_And(lp) : tok == LOP_OR ? Lad_Or(lp) : false) {
      // The rung combinations, next in frequency, skip the table call.
    } else {
      if (tok >= LAD_OPCODES) return stop(pc);
      lad_pc = pc;
      lad_op = pc;
      l_ptr = lp;
      if (!fn[tok](tok)) return false;
      pc = lad_pc;
      lp = l_ptr;
    }
    if (Mapped && map[pc - start] != LAD_NO_RECORD) {
      *at = pc;
      l_ptr = lp;
      return true;
    }
  }
}

}  // namespace

const LadOpFn* Lad_Handlers() { return opTable().fn; }

uint32_t Lad_ProgramWords(const uint8_t* program, uint32_t lengthBytes) {
  if (lengthBytes != LAD_TABLE_LENGTH) return lengthBytes / 2;
  const uint8_t* areas[] = {ladder_bl, ladder_olp};
  const uint32_t sizes[] = {NV_LADDER_SIZE, NV_OLP_SIZE};
  for (int i = 0; i < 2; ++i) {
    if (program != areas[i] + NV_HDR) continue;
    uint32_t room = sizes[i] - NV_HDR;
    uint32_t len = NvHdr_Length(areas[i]);
    // A table reset after a damaged or aborted download keeps a zero header
    // in front of its default body, the END program: that program runs.
    // (Any other body of an empty table ends at its first token.)
    if (len == 0) len = sizeof ladder_default;
    return (len < room ? len : room) / 2;
  }
  return 0;
}

bool Lad_Interpret(LadderPos* at, const uint32_t* map) {
  return map ? interpret<true>(at, map) : interpret<false>(at, nullptr);
}

void Ladder_ResetState() {
  std::memset(l_stack, 0, sizeof l_stack);
  std::memset(w_stack, 0, sizeof w_stack);
  std::memset(call_stack, 0, sizeof call_stack);
  l_ptr = l_stack;
  w_ptr = w_stack;
  call_stack_index = 0;
  local_scan_time = local_scan_time_rm = 0;
  local_frt_100us = 0;
  time_frt_100us = 0;
  lad_timer_pause = 0;
  lad_timer_ran = false;
  alarm_screen_req = 0xFFFF;
  screen_change_req = old_change_screen = 0;
  lad_pc = lad_start = lad_end = lad_op = nullptr;
  lad_fault = 0;
  lad_result = 0;
  alarm_status = 0;
  tmp_i = 0;
  g_running = false;
  g_iecFirstCycleRan = false;
}

int LogicUpdate(const uint8_t* program, uint32_t lengthBytes) {
  if (g_running) return -1;  // never re-entered from waiting code

  // Scan timing.
  bool firstScan = SysBit(SB_FIRST_SCAN);
  if (firstScan) {
    local_scan_time = 0;
    local_scan_time_rm = 0;
  } else {
    uint32_t d = (FPGA_GetFrt() - local_frt_100us) + static_cast<uint32_t>(local_scan_time_rm);
    local_scan_time = static_cast<int32_t>(d / 10u);
    local_scan_time_rm = static_cast<int32_t>(d % 10u);
  }
  uint32_t now = FPGA_GetFrt();
  // The timers' clock stands still between runs (from the last scan of one
  // to the first scan of the next).
  if (firstScan && lad_timer_ran) lad_timer_pause += now - local_frt_100us;
  lad_timer_ran = true;
  time_frt_100us = static_cast<uint16_t>((now - lad_timer_pause) & 0x3FFFu);
  SysRegSetDword(SR_LAST_SCAN_FRT, now);
  local_frt_100us = now;

  const bool iec = Corvane_RuntimeOn();
  if (!firstScan || (iec && CorvaneFirstRun)) g_iecFirstCycleRan = false;
  if (firstScan && !(iec && g_iecFirstCycleRan)) {
    RegTokLen_16b = NV_Operands16b() ? 1 : 0;
    TalkInit();
    File_Init();
    Recipe_LadderStart();  // a recipe command of the program before is no instruction's now
  }

  w_ptr = w_stack;
  call_stack_index = 0;
  alarm_screen_req = 0xFFFF;
  screen_change_req = 0;
  l_ptr = l_stack;

  if (iec) {
    _VMThread(nullptr);
    if (firstScan && SysBit(SB_FIRST_SCAN)) g_iecFirstCycleRan = true;
    return -1;
  }

  if (!program || (reinterpret_cast<uintptr_t>(program) & 1u)) return 0;
  lad_start = reinterpret_cast<LadderPos>(program);
  lad_end = lad_start + Lad_ProgramWords(program, lengthBytes);
  lad_pc = lad_start;
  lad_fault = 0;
  lad_result = -1;

  g_running = true;
  LadderPos pc = lad_start;
  uint32_t words = static_cast<uint32_t>(lad_end - lad_start);
  if (!LadDecode_Run(program, words)) Lad_Interpret(&pc, nullptr);
  g_running = false;
  return lad_result;
}
