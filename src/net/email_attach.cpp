// Attachment steps of the e-mail client over the media mailbox.
#include "net/email_attach.h"

#include <cstdio>
#include <cstring>

#include "core/files/fx_layer.h"
#include "data/capture.h"
#include "data/cfm.h"
#include "data/dpram.h"
#include "net/email.h"

namespace {

constexpr int16_t RESULT_BUSY = -2, RESULT_OCCUPIED = -3, RESULT_OPEN_FAILED = 1000;
constexpr uint32_t READ_SIZE = 912;
constexpr int PATH_ROOM = 256;
const char kBoundary[] = "TqBLoURB__TL_LoUrBTqB";

struct Attach {
  uint16_t step, fileIndex;
  int16_t result;
  bool posted;
  bool releasing;  // the close of a stopped session's file is under way
  char path[PATH_ROOM + 8];
  char name[PATH_ROOM + 16];
  CfFile file;
  uint32_t count;
  uint8_t data[READ_SIZE];
  char out[2 * READ_SIZE];
  uint32_t outLength;
};
Attach g{};

uintptr_t ptr(const void* p) { return reinterpret_cast<uintptr_t>(p); }

// Posts a request of the e-mail area; false (result -3) while it is occupied.
bool post(uint8_t sub, uint8_t slot, uintptr_t w0, uintptr_t w1, uintptr_t w2, uintptr_t w3) {
  DpramClientArea& a = dpram.email;
  if (!Dpram_Idle(a.toggle)) {
    g.result = RESULT_OCCUPIED;
    return false;
  }
  a.subOp = sub;
  a.slot = slot;
  a.word[0] = w0;
  a.word[1] = w1;
  a.word[2] = w2;
  a.word[3] = w3;
  pEmailCFCB->result = RESULT_BUSY;
  Dpram_Post(a.toggle);
  g.posted = true;
  return true;
}

// Result of the request in flight: -2 while busy.
int32_t result() {
  if (!Dpram_Idle(dpram.email.toggle)) return RESULT_BUSY;
  g.posted = false;
  return pEmailCFCB->result;
}

constexpr uint8_t MODE_FILE = 1, MODE_FOLDER = 2, MODE_OLDEST = 3, MODE_NEWEST = 4;

// Date, then time, as one ordered key.
uint32_t stampOf(const CfmDirEntry* e) { return static_cast<uint32_t>(e->date) << 16 | e->time; }

// The file of the e-mail's last listing that the mode takes, from the file index on;
// -1 when no file is left (directories and a cut listing's marker skipped).
int pickEntry(uint8_t mode) {
  const uint32_t listed = CFM_MailListedCount();
  int chosen = -1;
  for (uint32_t i = g.fileIndex; i < listed && i < static_cast<uint32_t>(CFM_DIR_ENTRIES); ++i) {
    const CfmDirEntry* e = CFM_MailEntry(i);
    if (!e || (e->attributes & CFM_ENTRY_DIRECTORY) || e->attributes == CFM_ENTRY_CUT) continue;
    if (mode == MODE_FOLDER) return static_cast<int>(i);
    if (chosen < 0) {
      chosen = static_cast<int>(i);
      continue;
    }
    const uint32_t a = stampOf(e), b = stampOf(CFM_MailEntry(static_cast<uint32_t>(chosen)));
    if (mode == MODE_OLDEST ? a < b : a > b) chosen = static_cast<int>(i);
  }
  return chosen;
}

// Length of text without its trailing blanks.
size_t trimmed(const char* text, size_t room) {
  size_t n = strnlen(text, room);
  while (n > 0 && text[n - 1] == ' ') --n;
  return n;
}

// Folder part of the path (through its last '\', else its drive) with the
// entry's name and extension; false when it does not fit.
bool nameOf(const CfmDirEntry* e) {
  const char* cut = std::strrchr(g.path, '\\');
  size_t folder = cut ? static_cast<size_t>(cut - g.path) + 1 : (g.path[0] && g.path[1] == ':' ? 2 : 0);
  const int nameLength = static_cast<int>(trimmed(e->name, sizeof e->name));
  const int extLength = static_cast<int>(trimmed(e->ext, sizeof e->ext));
  const int n = std::snprintf(g.name, sizeof g.name, "%.*s%.*s%s%.*s", static_cast<int>(folder), g.path,
                              nameLength, e->name, extLength ? "." : "", extLength, e->ext);
  return n > 0 && static_cast<size_t>(n) < sizeof g.name;
}

uint8_t slotOf(const char* path) { return (path[0] == 'B' || path[0] == 'b') && path[1] == ':' ? 1 : 0; }

// Text waiting to be sent before the step moves on.
bool flush(EmailAttachSend send, int* failed) {
  if (g.outLength == 0) return true;
  int r = send(g.out, g.outLength);
  if (r < 0) *failed = 1;
  if (r == 1) g.outLength = 0;
  return r == 1;
}

void queue(const char* text) {
  size_t n = std::strlen(text);
  if (g.outLength + n < sizeof g.out) {
    std::memcpy(g.out + g.outLength, text, n);
    g.outLength += static_cast<uint32_t>(n);
  }
}

}  // namespace

void EmailAttach_Start() {
  CfFile keep = g.file;
  g = Attach{};
  g.file = keep;
}

int16_t EmailAttach_Result() { return g.result; }

int EmailAttach_Step(uint8_t mode, const char* path, EmailAttachSend send) {
  int failed = 0;
  if (!flush(send, &failed)) return failed ? -1 : 0;
  switch (g.step) {
    case 0: {
      std::snprintf(g.path, sizeof g.path, "%s", path);
      size_t n = std::strlen(g.path);
      if (n > 0 && g.path[n - 1] == '\\') std::snprintf(g.path + n, sizeof g.path - n, "*.*");
      if (mode == MODE_FILE) {
        std::snprintf(g.name, sizeof g.name, "%s", g.path);
        if (post(DPRAM_SUB_OPEN, slotOf(g.path), ptr(&g.file), ptr(g.name), 0, 0)) g.step = 3;
        else g.step = 9;
      } else {
        // Listing request: {count out, pattern, keep ".." 0}.
        if (post(DPRAM_SUB_LIST, slotOf(g.path), 0, ptr(g.path), 0, 0)) g.step = 1;
        else g.step = 9;
      }
      break;
    }
    case 1: {
      int32_t r = result();
      if (r == RESULT_BUSY) break;
      if (r != 0) {
        g.result = static_cast<int16_t>(r);
        g.step = 9;
        break;
      }
      const int at = pickEntry(mode);
      if (at < 0) {
        g.step = 9;
        break;
      }
      g.fileIndex = static_cast<uint16_t>(at);
      if (!nameOf(CFM_MailEntry(static_cast<uint32_t>(at)))) {
        g.result = RESULT_OPEN_FAILED;
        g.step = 9;
        break;
      }
      g.step = 2;
      break;
    }
    case 2:
      if (post(DPRAM_SUB_OPEN, slotOf(g.name), ptr(&g.file), ptr(g.name), 0, 0)) g.step = 3;
      else g.step = 9;
      break;
    case 3: {
      int32_t r = result();
      if (r == RESULT_BUSY) break;
      if (r != 0) {
        if (g.fileIndex) --g.fileIndex;
        g.result = RESULT_OPEN_FAILED;
        g.step = 9;
        break;
      }
      const char* base = std::strrchr(g.name, '\\');
      base = base ? base + 1 : (g.name[0] && g.name[1] == ':' ? g.name + 2 : g.name);
      queue("\r\n--");
      queue(kBoundary);
      queue("\r\n");
      queue("Content-Type: application/octet-stream \r\n");
      queue("Content-Transfer-Encoding: base64 \r\n");
      queue("Content-Disposition: attachment; \r\n");
      queue("\tfilename=\"");
      queue(base);
      queue("\"\r\n\r\n");
      g.step = 5;
      break;
    }
    case 5:
      g.count = 0;
      if (post(DPRAM_SUB_READ, 0, ptr(&g.file), ptr(g.data), READ_SIZE, ptr(&g.count))) g.step = 6;
      else g.step = 7;
      break;
    case 6: {
      int32_t r = result();
      if (r == RESULT_BUSY) break;
      if (r != 0 && r != -1) {
        // The part is cut short: the message says so rather than pass it
        // off as the whole file.
        g.result = static_cast<int16_t>(r);
        g.step = 7;
        break;
      }
      if (g.count == 0) {
        g.step = 7;
        break;
      }
      uint32_t n = g.count > READ_SIZE ? READ_SIZE : g.count;
      EtnEmailBase64Encd(g.data, g.out, &n, 1);
      g.outLength = n;
      g.step = g.count < READ_SIZE || r == -1 ? 7 : 5;
      break;
    }
    case 7:
      if (post(DPRAM_SUB_CLOSE, 0, ptr(&g.file), 0, 0, 0)) g.step = 8;
      else g.step = 9;
      break;
    case 8: {
      int32_t r = result();
      if (r == RESULT_BUSY) break;
      if (r == 0 && mode == MODE_FOLDER) {
        ++g.fileIndex;
        g.step = 0;
      } else {
        g.step = 9;
      }
      break;
    }
    case 9: {
      if (g.result != 0) {
        char line[48];
        std::snprintf(line, sizeof line, "\r\n\r\n\r\nAttachment Error:%02d\r\n", g.result);
        queue(line);
      }
      queue("\r\n--");
      queue(kBoundary);
      queue("--\r\n");
      g.step = 10;
      break;
    }
    default:
      return 1;
  }
  if (!flush(send, &failed)) return failed ? -1 : 0;
  return g.step == 10 ? 1 : 0;
}

int EmailAttach_Release() {
  if (g.posted) {
    if (!Dpram_Idle(dpram.email.toggle)) return 0;
    g.posted = false;
  }
  if (g.releasing) {
    // The close was answered: whatever it found, nothing more is tried.
    g.releasing = false;
    return 1;
  }
  if (!g.file.open) return 1;
  if (!post(DPRAM_SUB_CLOSE, 0, ptr(&g.file), 0, 0, 0)) return 0;
  g.releasing = true;
  return 0;
}

void EmailAttach_Reset() { g = Attach{}; }
