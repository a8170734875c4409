// Media-file manager.
#include "data/cfm.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "core/base/bytes.h"
#include "core/files/cf_api.h"
#include "core/files/cf_csv.h"
#include "core/regs/plc_reg.h"
#include "core/regs/reg_link.h"
#include "core/base/run_state.h"
#include "core/services/rtc.h"
#include "core/services/timer.h"
#include "core/services/tx_api.h"
#include "data/capture.h"
#include "data/dpram.h"
#include "data/fw_update.h"
#include "data/mcmd.h"
#include "data/pgm_file.h"
#include "data/pgm_sections.h"
#include "data/recipe.h"
#include "devices/touch.h"
#include "graphics/display.h"
#include "platform/platform.h"

// Media work is split in two halves that meet through a pair of queues: client blocks post
// requests, and the media side performs them and sends back a result. CFM_LoadReq marks a block
// queued, ClientScan sends one request at a time over qcb_cfi, CFM_TheLoop runs it through perform
// and answers over qcb_cfo, and CFM_PollReq hands the result to the block's owner. The mailbox
// loaders turn areas of dpram into such requests. CFM_Update is a client too: it refreshes status
// and space in the system registers, publishes a file selection and handles the request to remove
// the card. The queues must exist and CFM_Open must have run before any of this moves.
TxQueue qcb_cfi, qcb_cfo;
alignas(8) uint8_t dnld_image[DNLD_IMAGE_SIZE];
// Copy of the removal register, taken anew in every CFM_Update pass once opened. While it is
// nonzero the mailbox loaders return 0 and post nothing, which lets the blocks run dry so that
// suspend can succeed.
uint32_t removeSafe;
uint8_t Sys_AutoLoad;
uint8_t Sys_ManualLoadKey;
pthread_t RmFormatOpsThreadId, RmCopyOpsThreadId, RmDeleteOpsThreadId, RmDelFromObjOpsThreadId,
    RmDelAllOpsThreadId;
int CopyRet, DeleteRet;
uint8_t RmBlockDataCopy[RM_BLOCK_SIZE], RmBlockDataDelete[RM_BLOCK_SIZE];
uint8_t Sys_AppLoad, Sys_ALstmcInited;

// Looks the code up in the table and falls back to a formatted number. The copy has no length
// check, so textOut needs room for the longest text: the fallback for unknown codes takes 23
// characters plus up to 11 for a negative number, 35 bytes with the terminator.
void MakeErrStr(int result, char* textOut) {
  if (!textOut) return;
  static const struct {
    int code;
    const char* text;
  } kTexts[] = {
      {-1, "Attempt to read past file."},
      {1, "Bad Format"},
      {2, "Media Card Not Present"},
      {3, "Invalid Type Media Card"},
      {4, "Media Card Initializing"},
      {6, "Operation Suspended"},
      {7, "WAIT - Suspending CF"},
      {66, "Specified file doesn't exist."},
      {73, "Bad file."},
      {77, "Attempt to del/ren open file."},
      {81, "Specified file already exists."},
      {82, "Formatting...please wait"},
      {83, "Busy with another operation"},
      {86, "Invalid argument."},
      {88, "Too many open files."},
      {92, "Attempt to write failed."},
      {94, "Sharing violation."},
      {95, "No disk present."},
      {96, "Directory structure corrupt. "},
      {97, "Media task msg lost"},
      {1000, "Directory path does not exist"},
      {1001, "Path exceeds buffer space"},
      {1002, "Directory Empty"},
      {1003, "Access Denied"},
      {1050, "Incompatible File"},
      {2001, "Invalid Password."},
      {2002, "Program does not match model"},
      {2004, "Program Port Busy"},
      {2005, "Program Port Owned by Ladder"},
      {2007, "Incompatible program version"},
      {2500, "No File Select Configuration"},
      {3000, "Failure during FLASH write"},
  };
  for (const auto& t : kTexts) {
    if (t.code == result) {
      std::strcpy(textOut, t.text);
      return;
    }
  }
  // The internal error is the one text that carries a second number, MCMD_Errno as it stands now,
  // so call this before another operation can change it.
  if (result == CFM_INTERNAL_ERROR) std::sprintf(textOut, "Internal Error - %d", MCMD_Errno);
  else std::sprintf(textOut, "Media Error - Unknown: %d", result);
}

// Requests served by CFM_TheLoop since the last reset, counted up to 6 and then held there.
uint32_t Sys_CFinitTime;

CfmCounters cfm;

namespace {

CfmHooks g_hooks;

// A block's state goes idle, queued, sent, done and back to idle when its result is collected.
// Cancelled and orphan cover an answer that comes after its owner gave up or posted the block
// anew.
CfmClient g_clients[CFM_CLIENTS];
// Arguments of each block as they were when its request was sent: the media
// side performs what was sent even if the block is posted again meanwhile.
uintptr_t g_sent[CFM_CLIENTS][2];
constexpr uint16_t CFM_IN_FLIGHT = 2;
uint16_t g_flight;     // 0 none, 2 one request sent and not answered
uint16_t g_slotIndex;  // block in flight, or where the next scan starts

// Messages: request {media slot, op, block index, 0}, answer {0, result}.
constexpr int CFM_MSG_WORDS = 4;

// Gives the block's place in g_clients, or -1 for null or a pointer outside the table. That place
// travels in the request message, so a foreign block must not get as far as the queue.
int indexOf(const CfmClient* block) {
  if (!block || block < g_clients || block >= g_clients + CFM_CLIENTS) return -1;
  return static_cast<int>(block - g_clients);
}

// Moves the client side one step: takes the answer to the request in flight, if there is one, then
// sends the next queued block. Posting and polling both call it, so one client's poll also drives
// the requests of the others.
void ClientScan() {
  if (!qcb_cfi.start || !qcb_cfo.start) return;  // queues not created: no media side
  if (g_flight == CFM_IN_FLIGHT) {
    uint32_t answer[CFM_MSG_WORDS] = {};
    uint32_t st = _txe_queue_receive(&qcb_cfo, answer, 0);
    // No answer yet, so nothing else may be sent: a single request is outstanding at a time, which
    // is how an answer without a block number can be matched to g_slotIndex.
    if (st == TX_QUEUE_EMPTY) return;
    if (st != TX_SUCCESS) {
      char text[48];
      std::snprintf(text, sizeof text, "CompactFlash CFO msg err = %d", static_cast<int>(st));
      DebugMsg(text);
      return;
    }
    g_flight = 0;
    CfmClient& b = g_clients[g_slotIndex];
    // The owner gave up while the media side was working. The result is dropped, and not until now
    // may the block be used again.
    if (b.state == CFM_STATE_CANCELLED) {
      b.state = CFM_STATE_IDLE;
      return;
    }
    // The block was posted again while its earlier request was under way, so this answer belongs
    // to the old arguments. Orphan makes the next poll report CFM_MSG_LOST instead of passing the
    // old result off as the new one's.
    if (b.state != CFM_STATE_SENT) {
      b.state = CFM_STATE_ORPHAN;
      return;
    }
    b.result = static_cast<int32_t>(answer[1]);
    b.state = CFM_STATE_DONE;
    // The next scan starts behind the block just served, so a client that posts again at once
    // waits until the other queued blocks had their turn. With block 13 being the last of 14, for
    // example, the scan would go on at block 0.
    g_slotIndex = static_cast<uint16_t>((g_slotIndex + 1) % CFM_CLIENTS);
  } else if (g_flight != 0) {
    g_flight = 0;
    return;
  }
  for (int k = 0; k < CFM_CLIENTS; ++k) {
    int i = (g_slotIndex + k) % CFM_CLIENTS;
    CfmClient& b = g_clients[i];
    if (b.state != CFM_STATE_QUEUED) continue;
    g_slotIndex = static_cast<uint16_t>(i);
    b.state = CFM_STATE_SENT;
    g_flight = CFM_IN_FLIGHT;
    // Only the two argument values are kept here. What they point to, such as a file request or a
    // mailbox area's words, is read when the media side performs the operation and must stay in
    // place and unchanged until the answer.
    g_sent[i][0] = b.argument1;
    g_sent[i][1] = b.argument2;
    if (b.op == 18) DntTmeSlc = 1;  // program load: the slices run without the signal
    uint32_t message[CFM_MSG_WORDS] = {b.slot, b.op, static_cast<uint32_t>(i), 0};
    uint32_t st = _txe_queue_send(&qcb_cfi, message, 0);
    // The media side takes it in the next pass: that pass comes at once.
    PLAT_LoopDeadlineUs(0);
    if (st != TX_SUCCESS) {
      char text[48];
      std::snprintf(text, sizeof text, "CompactFlash CFI msg err = %d", static_cast<int>(st));
      DebugMsg(text);
    }
    return;
  }
}

// Results travel as signed 16-bit values: 0xFFFF becomes -1, and CFM_TheLoop widens that back to
// 32 bits with its sign.
int16_t asResult(int r) { return static_cast<int16_t>(r); }

// Free and total space: for slot 0 B: is looked at first (which mounts a new
// stick); the outputs end with the requested drive's values.
int spaceOf(int slot, uint32_t* total, uint32_t* free) {
  if (slot == 0) {
    uint32_t t = 0, f = 0;
    if (CF_GetStatus(FX_DRIVE_B) == CF_OK) CF_GetFreeSpace(FX_DRIVE_B, &t, &f);
  }
  int st = CF_GetStatus(slot);
  if (st != CF_OK) {
    if (total) *total = 0;
    if (free) *free = 0;
    return st;
  }
  return CF_GetFreeSpace(slot, total, free);
}

// Runs one operation on the media side and returns its result. The meaning of a1 depends on op: a
// list of words, a pair of names, a single path or a request structure. The casts to w and names
// cost nothing and are followed only in the cases that use them.
int perform(uint32_t slot, uint32_t op, uintptr_t a1, uintptr_t a2) {
  const int s = static_cast<int>(slot);
  const uintptr_t* w = reinterpret_cast<const uintptr_t*>(a1);
  const char* const* names = reinterpret_cast<const char* const*>(a1);
  switch (op) {
    // The four file operations take the owner's words in a fixed order: file, then path or buffer,
    // then mode or size, then the address for the count done. A mailbox area passes its own words,
    // so its layout must match this.
    case CFM_OP_OPEN:
      return CF_Open(reinterpret_cast<CfFile*>(w[0]), reinterpret_cast<const char*>(w[1]),
                     static_cast<uint32_t>(w[2]));
    case CFM_OP_READ:
      return CF_Read(reinterpret_cast<CfFile*>(w[0]), reinterpret_cast<void*>(w[1]),
                     static_cast<uint32_t>(w[2]), reinterpret_cast<uint32_t*>(w[3]));
    case CFM_OP_WRITE:
      return CF_Write(reinterpret_cast<CfFile*>(w[0]), reinterpret_cast<const void*>(w[1]),
                      static_cast<uint32_t>(w[2]), reinterpret_cast<uint32_t*>(w[3]));
    case CFM_OP_CLOSE: return CF_Close(reinterpret_cast<CfFile*>(w[0]));
    case CFM_OP_RENAME: return CF_RenameFile(s, names[0], names[1]);
    case CFM_OP_DELETE: return CF_DeleteFile(s, names[0]);
    case CFM_OP_FORMAT: return CF_FormatCard(s);
    case CFM_OP_MKDIR: return CF_MakeDir(s, reinterpret_cast<const char*>(a1));
    case CFM_OP_RMDIR: return CF_RemoveDir(s, reinterpret_cast<const char*>(a1));
    case CFM_OP_CHDIR: return CF_ChangeDir(s, reinterpret_cast<const char*>(a1));
    case CFM_OP_STATUS:
      // As in spaceOf, a status request for slot 0 looks at B: first; the answer is still that of
      // slot 0.
      if (s == 0) CF_GetStatus(FX_DRIVE_B);
      return CF_GetStatus(s);
    case CFM_OP_SPACE:
      return spaceOf(s, reinterpret_cast<uint32_t*>(a1), reinterpret_cast<uint32_t*>(a2));
    case CFM_OP_CSV_READ: return CF_ReadFile(s, reinterpret_cast<DpramFileReq*>(a1));
    case CFM_OP_CSV_WRITE: return CF_WriteFile(s, reinterpret_cast<DpramFileReq*>(a1));
    case CFM_OP_COPY: return CF_CopyFile(s, names[0], names[1]);
    case CFM_OP_WAIT: {
      // 4 s on the clock: the 10-ms tick moves only in the passes of a time
      // slice, which an idle controller never runs.
      const uint32_t start = FPGA_GetFrt();
      while (FPGA_GetFrt() - start < 40000u) PLAT_SleepNs(1000000);
      return CF_OK;
    }
    case CFM_OP_LIST: return GetDirectory(s, reinterpret_cast<CfmDirReq*>(a1), 0);
    case CFM_OP_DELETE_LISTED: return CFM_DeleteListed(s);
    case CFM_OP_SAVE_CAPTURE: {
      const auto* q = reinterpret_cast<const CaptBmpReq*>(a2);
      const char* path = reinterpret_cast<const char*>(a1);
      return q && q->format ? SaveJpeg(path, q) : SaveBitmap(path, q);
    }
    case CFM_OP_READ_IMAGE: {
      auto* v = reinterpret_cast<ImageView*>(a2);
      const char* path = reinterpret_cast<const char*>(a1);
      return v && v->kind == CAPT_VIEW_JPEG ? ReadJpeg(path, v) : ReadBitmap(path, v);
    }
    case CFM_OP_MAIL_LIST: return CFM_MailDirectory(s, reinterpret_cast<CfmDirReq*>(a1));
    case CFM_OP_FW_LIST:
      return GetFirmwareDir(s, reinterpret_cast<CfmDirReq*>(a1), static_cast<uint32_t>(a2));
    case CFM_OP_PGM_HEADER: return PGM_ReadHeader(reinterpret_cast<uint8_t*>(a1));
    case CFM_OP_PGM_VALIDATE:
      return ValidatePgm(reinterpret_cast<const char*>(a1), reinterpret_cast<uint8_t*>(a2));
    case CFM_OP_PGM_LOAD: return LoadPgm();
    case CFM_OP_PGM_RELEASE: return PGM_Release();
    case CFM_OP_PGM_SAVE: return SavePgm(reinterpret_cast<const char*>(a1));
    case CFM_OP_RECIPE: return RecipeBlock(reinterpret_cast<RecipeCmd*>(a1));
    default: return CF_OK;
  }
}

}  // namespace

// Each client owns one block for good, and the order here is also the order in which the scan goes
// round.
CfmClient* pUpdtCFCB = &g_clients[0];
CfmClient* pDpramCFCB = &g_clients[1];
CfmClient* pLoggerCFCB = &g_clients[2];
CfmClient* pDirCFCB = &g_clients[3];
CfmClient* pVidCFCB = &g_clients[4];
CfmClient* pReportCFCB = &g_clients[5];
CfmClient* pRecipeCFCB = &g_clients[6];
CfmClient* pAlarmCFCB = &g_clients[7];
CfmClient* pEmailCFCB = &g_clients[8];
CfmClient* pTrendCFCB = &g_clients[9];
CfmClient* pTrendReadCFCB = &g_clients[10];
CfmClient* pDravoTrendReadCFCB = &g_clients[11];
CfmClient* pDBGLoggerCFCB = &g_clients[12];
CfmClient* pLoadSDFirmwareCFCB = &g_clients[13];

// Posts a request and tries to send it at once. A block outside the table is ignored without a
// sign, and a block still busy is reported but overwritten all the same, so callers should
// collect, cancel or test with CFM_IsBlkReady first.
void CFM_LoadReq(CfmClient* block, int slot, uint32_t op, uintptr_t argument1, uintptr_t argument2) {
  if (indexOf(block) < 0) return;
  if (block->state != CFM_STATE_IDLE) {
    char text[48];
    std::snprintf(text, sizeof text, "Bad State on %0x",
                  static_cast<unsigned>(reinterpret_cast<uintptr_t>(block)));
    DebugMsg(text);
  }
  block->slot = static_cast<uint32_t>(slot);
  block->op = op;
  block->argument1 = argument1;
  block->argument2 = argument2;
  block->result = 0;
  // The state is set after the other fields because ClientScan picks a block by its state alone
  // and then reads op, slot and arguments.
  block->state = CFM_STATE_QUEUED;
  ClientScan();
}

// Collects a result once: a done block turns idle, so a second poll gives CFM_MSG_LOST. The same
// goes for a block that was never posted, which is how a mailbox request that its loader did not
// accept gets its answer. While the request is queued or sent, *result is left untouched.
int CFM_PollReq(CfmClient* block, int32_t* result) {
  ClientScan();
  int32_t r = CFM_MSG_LOST;
  int answer = CFM_COMPLETE;
  if (indexOf(block) < 0) {
  } else if (block->state == CFM_STATE_DONE) {
    r = block->result;
    block->state = CFM_STATE_IDLE;
  } else if (block->state == CFM_STATE_QUEUED || block->state == CFM_STATE_SENT) {
    return CFM_PENDING;
  } else if (block->state == CFM_STATE_ORPHAN) {
    block->state = CFM_STATE_IDLE;
  }
  if (result) *result = r;
  return answer;
}

void CFM_CancelReq(CfmClient* block) {
  if (indexOf(block) < 0) return;
  // A queued request can simply be forgotten, but one already sent is still performed and will be
  // answered. It stays cancelled until ClientScan has taken that answer; otherwise the answer
  // would be booked on the block's next request.
  block->state = block->state == CFM_STATE_SENT || block->state == CFM_STATE_CANCELLED
                     ? CFM_STATE_CANCELLED
                     : CFM_STATE_IDLE;
}

// Returns 1 and leaves the block idle unless the media side still owes it an answer. This throws
// away a result nobody collected, and also a request that is queued but not yet sent.
int CFM_IsBlkReady(CfmClient* block) {
  ClientScan();
  if (indexOf(block) < 0) return 0;
  if (block->state == CFM_STATE_SENT || block->state == CFM_STATE_CANCELLED) return 0;
  block->state = CFM_STATE_IDLE;
  return 1;
}

// Tells whether the media side is at rest. A cancelled block still counts as busy because its
// operation may be running; done and orphan blocks do not, as they merely wait for their owner.
int CFM_IsAllHalted() {
  ClientScan();
  for (const CfmClient& b : g_clients)
    if (b.state != CFM_STATE_IDLE && b.state != CFM_STATE_DONE && b.state != CFM_STATE_ORPHAN)
      return 0;
  return 1;
}

// The media side's pass: performs at most one request and returns at once if there is none. An
// operation runs to its end in here, so a long one such as a format or the 4 s wait holds up the
// requests behind it.
void CFM_TheLoop() {
  uint32_t request[CFM_MSG_WORDS];
  if (_txe_queue_receive(&qcb_cfi, request, 0) != TX_SUCCESS) return;
  // The block number indexes g_sent, so a number out of range is brought back to 0 before use.
  const uint32_t index = request[2] < CFM_CLIENTS ? request[2] : 0;
  int r = perform(request[0], request[1], g_sent[index][0], g_sent[index][1]);
  uint32_t answer[CFM_MSG_WORDS] = {0, static_cast<uint32_t>(static_cast<int32_t>(asResult(r))), 0, 0};
  _txe_queue_send(&qcb_cfo, answer, 0);
  // Reached only after a request was served. The first six just count; from the seventh on, a
  // manual load key of 1 turns the automatic load on, once, since Sys_AutoLoad is then no longer
  // 0.
  if (Sys_CFinitTime < 6) {
    ++Sys_CFinitTime;
  } else if (Sys_ManualLoadKey == 1 && Sys_AutoLoad == 0) {
    Sys_AutoLoad = 1;
    Sys_ALstmcInited = 0;
  }
}

// ---- Mailbox hooks ----------------------------------------------------------

namespace {

// Sub-operations each area serves, one bit per sub-operation.
constexpr uint8_t SUBS_0_5 = 0x3F;
constexpr uint8_t SUBS_0_6 = 0x7F;
// 0xE9 is binary 1110 1001, so bits 0, 3, 5, 6 and 7 are set. loadArea tests bit 1 << subOp, and
// sub-operation 1, for example, finds its bit clear here.
constexpr uint8_t SUBS_EMAIL = 0xE9;   // 0, 3, 5, 6, 7
constexpr uint8_t SUBS_DRAVO = 0x6B;   // 0, 1, 3, 5, 6

// Names of the file-operation area's rename, copy and delete requests.
const char* g_fileNames[2];

// Turns a mailbox area into a request for its block. Returns 0 if nothing may start because a
// removal is under way, so the caller can try again, and 1 if the request is dealt with, even when
// the area does not serve that sub-operation. The block is then left as it was, and an idle one
// polls as lost.
int loadArea(DpramClientArea& a, CfmClient* block, uint8_t served, bool readCounts) {
  if (removeSafe) return 0;
  const uint8_t sub = a.subOp;
  if (sub > 7 || !(served & (1u << sub))) return 1;  // answered 97 by the poll
  uint32_t op = CFM_OP_STATUS;
  uintptr_t a1 = 0, a2 = 0;
  bool counts = false;
  // For most sub-operations the area's words themselves are the argument list, so they must not
  // change until the answer is in. Space and make-directory pass pointers held in the words
  // instead.
  const uintptr_t words = reinterpret_cast<uintptr_t>(&a.word[0]);
  switch (sub) {
    case DPRAM_SUB_STATUS: break;
    case DPRAM_SUB_SPACE: op = CFM_OP_SPACE; a1 = a.word[0]; a2 = a.word[1]; break;
    case DPRAM_SUB_MKDIR: op = CFM_OP_MKDIR; a1 = a.word[0]; break;
    case DPRAM_SUB_OPEN: op = CFM_OP_OPEN; a1 = words; break;
    case DPRAM_SUB_WRITE: op = CFM_OP_WRITE; a1 = words; counts = true; break;
    case DPRAM_SUB_CLOSE: op = CFM_OP_CLOSE; a1 = words; counts = true; break;
    case DPRAM_SUB_READ: op = CFM_OP_READ; a1 = words; counts = readCounts; break;
    // Only 7 gets here, and only from an area whose mask has bit 7, the e-mail area. Its words are
    // then read as a CfmDirReq.
    default: op = CFM_OP_MAIL_LIST; a1 = words; break;
  }
  if (counts) ++cfm.writes;
  CFM_LoadReq(block, a.slot, op, a1, a2);
  return 1;
}

// A file instruction's channel picks its medium: on channel 1 a name
// without a drive is the stick's, from its root (it went to the card).
void onChannelDrive(char* path, size_t size, uint8_t slot) {
  // An empty name or one that already names a drive is left alone. Otherwise \"LOG.CSV\" and
  // \"\\LOG.CSV\" both become \"B:\\LOG.CSV\". If the longer name would not fit in size, the path
  // stays as it was.
  if (slot != FX_DRIVE_B || !path[0] || path[1] == ':') return;
  char named[DPRAM_FILE_PATH_SIZE];
  const bool rooted = path[0] == '\\' || path[0] == '/';
  const int n = std::snprintf(named, sizeof named, "B:%s%s", rooted ? "" : "\\", path);
  if (n > 0 && static_cast<size_t>(n) < size) std::memcpy(path, named, static_cast<size_t>(n) + 1);
}

}  // namespace

// Prepares the file-operation area's request in two passes over f.op: first names get their drive,
// then the $ codes are replaced and the request is posted. Returns 0 while a removal is under way,
// else 1, also for an op it does not know.
int CFM_LoadDpramReq() {
  if (removeSafe) return 0;
  DpramFileArea& f = dpram.file;
  const uintptr_t request = reinterpret_cast<uintptr_t>(&f.request);
  const uintptr_t names = reinterpret_cast<uintptr_t>(g_fileNames);
  g_fileNames[0] = f.name;
  // Rename and copy take their second name from the start of the data buffer.
  g_fileNames[1] = reinterpret_cast<const char*>(dpram.fileData);
  // The mailbox's own buffers, whatever a caller left in the record.
  f.request.data = dpram.fileData;
  f.request.dataSize = DPRAM_FILE_DATA_SIZE;
  f.request.done = &f.done;
  char* second = reinterpret_cast<char*>(dpram.fileData);
  switch (f.op) {
    case DPRAM_OP_READ:
    case DPRAM_OP_WRITE:
      onChannelDrive(f.request.path, sizeof f.request.path, f.slot);
      break;
    case DPRAM_OP_RENAME:
    case DPRAM_OP_COPY:
      // The second name comes from a raw data buffer, so it is cut at the path size before
      // anything measures it as text.
      second[DPRAM_FILE_PATH_SIZE - 1] = 0;
      onChannelDrive(second, DPRAM_FILE_PATH_SIZE, f.slot);
      [[fallthrough]];
    case DPRAM_OP_DELETE:
      onChannelDrive(f.name, sizeof f.name, f.slot);
      break;
    default: break;
  }
  switch (f.op) {
    case DPRAM_OP_READ:
      ConvertMeta(f.request.path);
      CFM_LoadReq(pDpramCFCB, f.slot, CFM_OP_CSV_READ, request, 0);
      break;
    case DPRAM_OP_WRITE:
      ConvertMeta(f.request.path);
      ++cfm.writes;
      CFM_LoadReq(pDpramCFCB, f.slot, CFM_OP_CSV_WRITE, request, 0);
      break;
    case DPRAM_OP_RENAME:
    case DPRAM_OP_COPY:
      ConvertMeta(f.name);
      dpram.fileData[DPRAM_FILE_PATH_SIZE - 1] = 0;
      ConvertMeta(reinterpret_cast<char*>(dpram.fileData));
      ++cfm.writes;
      // The names are converted before posting because LoadReq may send at once. Conversion also
      // advances capture counters, so it must run once per request.
      CFM_LoadReq(pDpramCFCB, f.slot, f.op == DPRAM_OP_RENAME ? CFM_OP_RENAME : CFM_OP_COPY, names,
                  0);
      break;
    case DPRAM_OP_DELETE:
      ConvertMeta(f.name);
      ++cfm.writes;
      CFM_LoadReq(pDpramCFCB, f.slot, CFM_OP_DELETE, names, 0);
      break;
    case DPRAM_OP_FORMAT:
      ++cfm.writes;
      CFM_LoadReq(pDpramCFCB, f.slot, CFM_OP_FORMAT, 0, 0);
      break;
    default: break;  // answered 97 by the poll
  }
  return 1;
}

int CFM_LoadLoggerReq() { return loadArea(dpram.logger, pLoggerCFCB, SUBS_0_5, false); }
int CFM_LoadReportReq() { return loadArea(dpram.report, pReportCFCB, SUBS_0_5, false); }
int CFM_LoadAlarmReq() { return loadArea(dpram.alarm, pAlarmCFCB, SUBS_0_5, false); }
int CFM_LoadEmailReq() { return loadArea(dpram.email, pEmailCFCB, SUBS_EMAIL, true); }
int CFM_LoadTrendReq() { return loadArea(dpram.trend, pTrendCFCB, SUBS_0_6, false); }
int CFM_LoadTrendReadReq() { return loadArea(dpram.trendRead, pTrendReadCFCB, SUBS_0_6, false); }
int CFM_DravoLoadTrendReadReq() {
  return loadArea(dpram.dravoTrendRead, pDravoTrendReadCFCB, SUBS_DRAVO, false);
}
int CFM_LoadDBGLoggerReq() { return loadArea(dpram.dbgLogger, pDBGLoggerCFCB, SUBS_0_5, false); }

int CFM_LoadRecipeReq() {
  if (removeSafe) return 0;
  // Another sub-operation posts nothing, and the poll of the idle block then reports it as lost.
  if (dpram.recipe.subOp == 0) CFM_LoadReq(pRecipeCFCB, 0, CFM_OP_RECIPE, dpram.recipe.word[0], 0);
  return 1;
}

// ---- Media state -------------------------------------------------------------

namespace {

// Removal states.
constexpr int REMOVAL_NONE = 0;
constexpr int REMOVAL_SUSPENDING = 1;
constexpr int REMOVAL_SUSPENDED = 2;
// Update states (see CFM_Update).
constexpr int UPD_QUERY = 0, UPD_POLL = 1, UPD_STATUS = 2, UPD_FREE = 3, UPD_TOTAL = 4,
              UPD_SEL_START = 5, UPD_SEL_NEXT = 6, UPD_SEL_LENGTH = 7, UPD_WAIT = 8,
              UPD_SUSP_QUERY = 9, UPD_SUSP_POLL = 10, UPD_FIRMWARE = 11;
constexpr uint32_t REMOVE_ASKED = 0x1;
// Both low bits: the removal asked for in bit 0 is confirmed by bit 1.
constexpr uint32_t REMOVE_READY = 3;
// The test is for more than 99 ticks, so a refresh starts after at least 100 ticks, about 1 s.
constexpr uint32_t STATUS_PERIOD = 99;       // 10-ms ticks between refreshes
constexpr int SEL_FRAME = 31;
constexpr int SEL_MAX = 511;
constexpr uint16_t FW_CHECK = 0x100, FW_LIST = 0x200, FW_FAILED = 0x4000;
constexpr uint16_t W16 = 0x40 | 16;          // width code: 16 bits unsigned
constexpr uint16_t W32 = 0x40 | 32;

int g_removal, g_update;
uint32_t g_statusTime;
// Links of system registers 174-179 and 29, kept as copies so that a later
// reset of their pool leaves them intact.
RCB g_linkRemove, g_linkStatus, g_linkFree, g_linkTotal, g_linkNetId;
RCB *const g_rcbRemove = &g_linkRemove, *const g_rcbStatus = &g_linkStatus,
    *const g_rcbFree = &g_linkFree, *const g_rcbTotal = &g_linkTotal;
bool g_opened;

// Copies the link's contents, or gives an empty link when there is none for that register.
RCB linkCopy(uint32_t address, uint32_t width) {
  const RCB* r = SYS_LinkReg(address, width);
  return r ? *r : RCB{};
}

char g_selName[SEL_MAX + 1];
uint16_t g_selLength;    // waiting selection; 0 = none
int g_selWaiting;
uint16_t g_selCopying, g_selDone;
uint32_t g_selRcb;       // register address of the selection block; 0 = none

RCB* g_ctrRcb[4];
uint32_t g_ctrLimit[4], g_ctrFlags[4];
constexpr uint32_t CTR_ADVANCE = 0x1, CTR_WRAP = 0x2;

int g_dmemCorrupt;
char g_stripped[256];

void writeStatus() {
  uint16_t v = static_cast<uint16_t>(cfm.status);
  SYS_WriteReg(g_rcbStatus, &v, 2);
}

void writeRemove(uint32_t v) {
  uint16_t w = static_cast<uint16_t>(v);
  SYS_WriteReg(g_rcbRemove, &w, 2);
}

// Completes a removal once the media side is at rest; until then it does nothing and CFM_Update
// calls it again in the next pass. Setting removeSafe here as well as the register keeps the two
// equal for the rest of this pass.
void suspend() {
  if (!CFM_IsAllHalted()) return;
  cfm.status = CFM_SUSPENDED;
  cfm.freeKb = cfm.totalKb = 0;
  removeSafe = REMOVE_READY;
  writeRemove(REMOVE_READY);
  g_removal = REMOVAL_SUSPENDED;
  g_update = UPD_STATUS;
}

// Runs once per refresh cycle, between the space request and its poll. The check bit wins if both
// bits are set, and the bits are not cleared here, so a bit that stays set acts again in the next
// cycle.
void firmwareTriggers() {
  const uint16_t sr = SysReg(SR_FW_TRIGGERS);
  if (sr & FW_CHECK) {
    // A successful load restarts the controller; a failed one has set its bit.
    if (SD_check_fw_file("\\vmt9ewc") && Load_fw_file_from_mSD("vmt9ewc")) SysReg(SR_FW_TRIGGERS) |= FW_FAILED;
  } else if (sr & FW_LIST) {
    // An earlier listing may still stand here as done; the block is set idle so that CFM_LoadReq
    // does not report a bad state.
    pLoadSDFirmwareCFCB->state = CFM_STATE_IDLE;
    CFM_LoadReq(pLoadSDFirmwareCFCB, 0, CFM_OP_FW_LIST, 0, 0);
  }
}

// One frame of the selection name behind the block's length word.
void selectionFrame() {
  // The terminator is copied with the name. A name of 40 characters gives 41 bytes: the first
  // frame writes 31 at bit 16, just behind the 16-bit length word, the second writes 10 at bit 16
  // + 8 * 31 = 264, and then the length follows.
  const uint16_t total = static_cast<uint16_t>(g_selCopying + 1);
  const uint16_t n = static_cast<uint16_t>(std::min<int>(SEL_FRAME, total - g_selDone));
  if (g_selRcb) PlcReg_Set(g_selRcb + 16u + 8u * g_selDone, g_selName + g_selDone, 8u * n);
  g_selDone = static_cast<uint16_t>(g_selDone + n);
  g_update = g_selDone >= total ? UPD_SEL_LENGTH : UPD_SEL_NEXT;
}

// Does one step per call so that no pass carries more than one piece of the work. The normal round
// is query, firmware, poll, status, free, total, then a waiting selection if there is one, then
// wait. A suspended card leaves the wait for a loop of its own, which CFM_Update ends.
void updateStep() {
  int32_t r = 0;
  switch (g_update) {
    case UPD_QUERY:
      // Nothing new starts during a removal. The block may also still be owed an answer to a
      // cancelled request, in which case this step repeats until it has come.
      if (removeSafe == 0 && CFM_IsBlkReady(pUpdtCFCB)) {
        CFM_LoadReq(pUpdtCFCB, 0, CFM_OP_SPACE, reinterpret_cast<uintptr_t>(&cfm.totalKb),
                    reinterpret_cast<uintptr_t>(&cfm.freeKb));
        g_update = UPD_FIRMWARE;
      }
      break;
    case UPD_FIRMWARE:
      firmwareTriggers();
      g_update = UPD_POLL;
      break;
    case UPD_POLL:
      if (CFM_PollReq(pUpdtCFCB, &r) == CFM_PENDING) break;
      cfm.status = r;
      if (r != 0) {
        // The media side writes the two sizes straight into cfm, so they are cleared on an error
        // rather than left at whatever the failed request put there. The hooks are called on each
        // refresh, not just when the card comes or goes.
        cfm.freeKb = cfm.totalKb = 0;
        if (g_hooks.cardLost) g_hooks.cardLost();
      } else if (g_hooks.cardReady) {
        g_hooks.cardReady();
      }
      g_update = UPD_STATUS;
      break;
    case UPD_STATUS:
      writeStatus();
      g_update = UPD_FREE;
      break;
    case UPD_FREE:
      SYS_WriteReg(g_rcbFree, &cfm.freeKb, 4);
      g_update = UPD_TOTAL;
      break;
    case UPD_TOTAL:
      SYS_WriteReg(g_rcbTotal, &cfm.totalKb, 4);
      g_statusTime = sysDTic;
      g_update = g_selWaiting ? UPD_SEL_START : UPD_WAIT;
      break;
    case UPD_SEL_START:
      g_selCopying = g_selLength;
      g_selWaiting = 0;
      g_selDone = 0;
      selectionFrame();
      break;
    case UPD_SEL_NEXT: selectionFrame(); break;
    case UPD_SEL_LENGTH:
      // The length goes out after the name, so a program watching this word finds the characters
      // already in place. It does not include the terminator.
      if (g_selRcb) PlcReg_Set(g_selRcb, &g_selCopying, 16);
      // A name chosen during the copy has already replaced g_selName, so the block may now hold
      // parts of both. Its length is kept, and the wait step copies it again from the start.
      if (!g_selWaiting) g_selLength = 0;
      g_update = UPD_WAIT;
      break;
    case UPD_WAIT:
      if (g_selWaiting) g_update = UPD_SEL_START;
      else if (g_removal == REMOVAL_SUSPENDED) g_update = UPD_SUSP_QUERY;
      else if (sysDTic - g_statusTime > STATUS_PERIOD) g_update = UPD_QUERY;
      break;
    case UPD_SUSP_QUERY:
      // Asks in spite of removeSafe, which stops the ordinary query, to notice when the card has
      // really gone.
      CFM_LoadReq(pUpdtCFCB, 0, CFM_OP_SPACE, reinterpret_cast<uintptr_t>(&cfm.totalKb),
                  reinterpret_cast<uintptr_t>(&cfm.freeKb));
      g_update = UPD_SUSP_POLL;
      break;
    case UPD_SUSP_POLL:
      if (CFM_PollReq(pUpdtCFCB, &r) == CFM_PENDING) break;
      cfm.status = r == 0 ? CFM_SUSPENDED : r;  // still in place while 0
      writeStatus();
      g_update = UPD_SUSP_QUERY;
      break;
    default: g_update = UPD_QUERY; break;
  }
}

// Capture counter n (0-3) advances on use; its value before is returned.
uint32_t advanceCounter(int n) {
  uint32_t v = 0;
  if (!g_ctrRcb[n]) return 0;
  SYS_ReadReg(&v, g_ctrRcb[n], 4);
  const uint32_t before = v;
  if (g_ctrFlags[n] & CTR_ADVANCE) {
    if (v < g_ctrLimit[n]) ++v;
    else if (g_ctrFlags[n] & CTR_WRAP) v = 0;
  }
  SYS_WriteReg(g_ctrRcb[n], &v, 4);
  return before;
}

}  // namespace

void CFM_SetHooks(const CfmHooks& hooks) { g_hooks = hooks; }

// Puts the manager back to its state before opening. With the queue records cleared, ClientScan
// does nothing until the queues are created again, and with g_opened false CFM_Update rests until
// CFM_Open.
void CFM_ResetState() {
  qcb_cfi = TxQueue{};
  qcb_cfo = TxQueue{};
  g_opened = false;
  g_flight = 0;
  g_slotIndex = 0;
  for (CfmClient& b : g_clients) b.state = CFM_STATE_IDLE;
  Sys_CFinitTime = 0;
  Sys_AutoLoad = Sys_ManualLoadKey = Sys_AppLoad = Sys_ALstmcInited = 0;
  // No media operation is running any more: a format no longer blocks the file layer.
  RmFormatOpsThreadId = RmCopyOpsThreadId = RmDeleteOpsThreadId = 0;
  RmDelFromObjOpsThreadId = RmDelAllOpsThreadId = 0;
  CopyRet = DeleteRet = 0;
}

// Starts the manager with idle blocks, no removal and zeroed counters, the write count among them.
// g_opened is set last, when the file layer is up and the register links that CFM_Update uses have
// been copied.
void CFM_Open() {
  g_statusTime = sysDTic;
  g_removal = REMOVAL_NONE;
  g_update = UPD_QUERY;
  removeSafe = 0;
  g_flight = 0;
  g_slotIndex = 0;
  for (CfmClient& b : g_clients) b.state = CFM_STATE_IDLE;
  cfm = CfmCounters{};
  g_selLength = 0;
  g_selWaiting = 0;
  CF_Init();
  g_linkRemove = linkCopy(SR_ADDR(SR_MEDIA_REMOVAL), W16);
  g_linkStatus = linkCopy(SR_ADDR(SR_MEDIA_STATUS), W16);
  g_linkFree = linkCopy(SR_ADDR(SR_MEDIA_FREE), W32);
  g_linkTotal = linkCopy(SR_ADDR(SR_MEDIA_TOTAL), W32);
  g_linkNetId = linkCopy(SR_ADDR(SR_NET_ID), W16);
  g_opened = true;
}

// Called once per pass: reads the removal register, moves the removal state if needed and then
// runs one updateStep. Removal goes from none over suspending to suspended, and clearing bit 0
// leads back to none from either.
void CFM_Update() {
  if (!g_opened) return;
  uint16_t sr = 0;
  SYS_ReadReg(&sr, g_rcbRemove, 2);
  removeSafe = sr;
  switch (g_removal) {
    case REMOVAL_NONE:
      if (removeSafe & REMOVE_ASKED) {
        cfm.status = CFM_SUSPENDING;
        cfm.freeKb = cfm.totalKb = 0;
        // The refresh itself could be what keeps the media side busy. If it is not yet sent, this
        // alone may let suspend succeed in the same pass; if it is sent, suspension waits for its
        // answer.
        CFM_CancelReq(pUpdtCFCB);
        g_removal = REMOVAL_SUSPENDING;
        g_update = UPD_STATUS;
        suspend();
      }
      break;
    case REMOVAL_SUSPENDING:
      if (removeSafe & REMOVE_ASKED) {
        suspend();
      } else {
        // The request was withdrawn before the media side came to rest. The status is written
        // here, so the update goes on with the free space and this pass ends; the sizes read 0
        // until the next query.
        g_removal = REMOVAL_NONE;
        cfm.status = 0;
        cfm.freeKb = cfm.totalKb = 0;
        writeStatus();
        g_update = UPD_FREE;
        return;
      }
      break;
    case REMOVAL_SUSPENDED:
      if (removeSafe & REMOVE_ASKED) {
        // The program may write just 1 again while the card is already released; the ready bit is
        // then put back.
        if (removeSafe == REMOVE_ASKED) writeRemove(REMOVE_READY);  // bit 1 lost
      } else {
        removeSafe = 0;
        writeRemove(0);
        g_removal = REMOVAL_NONE;
        // A query of the suspended loop may be in flight. Once cancelled, its answer is swallowed,
        // and the query step holds back until then.
        CFM_CancelReq(pUpdtCFCB);
        g_update = UPD_QUERY;
      }
      break;
    default: g_removal = REMOVAL_NONE; break;
  }
  updateStep();
}

// Takes the four capture counters and the selection block from the loaded program, so it must run
// again after a program change. The links it replaces are those used by ConvertMeta and
// selectionFrame.
void CFM_Init() {
  // Counter records follow the capture section's head; a record past the
  // program's end reads as 0: no counter.
  const UTIL_Record scap{pPGM_Scap, PGM_ScapSize};
  for (uint32_t n = 0; n < 4; ++n) {
    // Each record has 12 bytes behind a head of 12: link, limit and flags, 4 bytes each. Counter
    // 2, for example, has its link at 36, its limit at 40 and its flags at 44.
    const uint32_t rec = 12 + 12 * n;
    const uint32_t link = scap.dword(rec);
    g_ctrRcb[n] = nullptr;
    g_ctrLimit[n] = scap.dword(rec + 4);
    g_ctrFlags[n] = scap.dword(rec + 8);
    if (link == 0) continue;
    // The IEC runtime takes the whole 32-bit link; otherwise the low 16 bits are the register
    // address.
    g_ctrRcb[n] = PlcReg_IecRuntime() ? SYS_32LinkReg(link, W32) : SYS_LinkReg(link & 0xFFFFu, W32);
  }
  g_selRcb = 0;
  const uint32_t link = UTIL_Record{pPGM_Cfmgr, PGM_CfmgrSize}.dword(0);
  if (link) SYS_InitRogueRCB(&g_selRcb, link);
}

// Asks the file layer directly, not through a client block, so it does not wait behind queued
// requests. Returns 0 for null or a selector outside 0 to 2. A media error still returns 1 and
// shows in status, and writes is filled for selector 0 alone.
int CFM_GetParm(CfmMediaParm* parm) {
  if (!parm || parm->selector < 0 || parm->selector > 2) return 0;
  uint32_t total = 0, free = 0;
  parm->status = asResult(CF_GetFreeSpace(parm->selector, &total, &free));
  parm->totalKb = total;
  parm->freeKb = free;
  if (parm->selector == 0) parm->writes = cfm.writes;
  return 1;
}

// Takes a name for the selection block; updateStep copies it there later. Returns 0 if the program
// has no such block or the name is null. Names are cut at 511 characters, and a later name
// replaces one still waiting.
int CFM_LoadSelect(const char* name) {
  if (UTIL_Record{pPGM_Cfmgr, PGM_CfmgrSize}.dword(0) == 0 || !name) return 0;
  size_t n = std::min<size_t>(std::strlen(name), SEL_MAX);
  std::memcpy(g_selName, name, n);
  g_selName[n] = '\0';
  g_selLength = static_cast<uint16_t>(n);
  g_selWaiting = 1;
  return 1;
}

// Replaces the $ codes of a file name in place, using the clock, the current page and the capture
// counters. The result can be longer than the name, as $p grows from 2 characters to 4, so the
// buffer must hold up to 512 bytes. A name without $ is left untouched.
void ConvertMeta(char* name) {
  if (!name || !std::strchr(name, '$')) return;
  char out[DPRAM_FILE_PATH_SIZE];
  RtcRecord clock;
  // One copy of the clock serves the whole name, so $h$m$s cannot mix two moments.
  std::memcpy(&clock, &SysReg(SR_CLOCK), sizeof clock);
  const RtcRecord* t = &clock;
  int o = 0;
  auto put = [&](const char* s) {
    for (; *s && o < SEL_MAX; ++s) out[o++] = *s;
  };
  char digits[16];
  for (int i = 0; name[i] && o < SEL_MAX;) {
    // A $ at the very end has no code letter and is copied as it is.
    if (name[i] != '$' || !name[i + 1]) {
      out[o++] = name[i++];
      continue;
    }
    const char c = name[i + 1];
    int value = -1;
    switch (c) {
      case 'D': value = t->day; break;
      case 'M': value = t->month; break;
      case 'Y': value = t->year % 100; break;
      case 'h': value = t->hour; break;
      case 'm': value = t->minute; break;
      case 's': value = t->second; break;
      case 'W': value = WeekOfYear(t->year, t->month, t->day); break;
      default: break;
    }
    if (value >= 0) {
      std::snprintf(digits, sizeof digits, "%02d", value);
      put(digits);
      i += 2;
    } else if (c == 'p') {
      std::snprintf(digits, sizeof digits, "%04d", g_hooks.currentPage ? g_hooks.currentPage() : 0);
      put(digits);
      i += 2;
    } else if (c >= '1' && c <= '4') {
      // The counter advances as soon as $1 to $4 is met, before the digits part is checked. Each
      // use in a name advances it again, so \"$1u2$1u2\" can give two different numbers.
      const uint32_t before = advanceCounter(c - '1');
      if (name[i + 2] == 'u' && name[i + 3] >= '1' && name[i + 3] <= '8') {
        std::snprintf(digits, sizeof digits, "%.10lu", static_cast<unsigned long>(before));
        // The number has 10 digits with leading zeros, and the last n are used: a count of 123
        // with \"$1u4\" is \"0000000123\" and gives \"0123\", while 12345 with \"$1u2\" gives
        // \"45\".
        put(digits + 10 - (name[i + 3] - '0'));
        i += 4;
      } else {
        out[o++] = name[i++];  // the two characters stay
      }
    } else {
      // Only the $ is copied for an unknown code, and the next character is looked at afresh: on
      // the 5th, \"$$D\" becomes \"$05\".
      out[o++] = name[i++];
    }
  }
  out[o] = '\0';
  std::memcpy(name, out, static_cast<size_t>(o) + 1);
}

// Returns a shared buffer, so the result holds until the next call. The text is cut to 255
// characters first and the spaces are taken off what is left; null gives an empty string.
const char* StripEndSpaces(const char* text) {
  size_t n = text ? std::min<size_t>(std::strlen(text), sizeof g_stripped - 1) : 0;
  while (n && text[n - 1] == ' ') --n;
  if (n) std::memcpy(g_stripped, text, n);
  g_stripped[n] = '\0';
  return g_stripped;
}

// Clears the register together with the copy, since CFM_Update would otherwise read the old value
// back in its next pass. If the card was suspended, that pass also finds the request gone and
// resumes the refresh.
void CFM_ClearSafe() {
  removeSafe = 0;
  writeRemove(0);
}

int CFM_IsDmemCorrupt() { return g_dmemCorrupt; }
void CFM_SetDmemCorrupt(int on) { g_dmemCorrupt = on; }
void CFM_LoadPgmException() {}
void CFM_LoadDatException() {}


