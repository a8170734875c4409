// Driver kit: a listed bus driver this target lacks stops the application;
// the shared-memory bus driver against a python3 peer mapping the same
// files; the drivers' utility library.
#include <gtest/gtest.h>

#include <cstring>

#include "core/base/bytes.h"
#include "iec/comm/t5_vmsrv.h"
#include "iec/iec_fixture.h"
#include "iec/t5_log.h"
#include "iec/t5_vm.h"
#include "iec/target/t5_ddk.h"
#include "ieclib/stdlib/t5_str.h"
#include "support/run_cmd.h"
#include "support/t5_link.h"
#include "platform/plat_log.h"

namespace {

using t5img::BusDriver;
using t5img::DrvRecord;

std::vector<uint8_t> Le32(uint32_t v) {
  return {static_cast<uint8_t>(v), static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v >> 16),
          static_cast<uint8_t>(v >> 24)};
}

class DriverKitTest : public IecTest {
 protected:
  void TearDown() override {
    T5DDKC_SetLookup(nullptr);
    IecTest::TearDown();
  }
  void cycle() { T5Def_Cycle(pCode, pDB, _GetTickCount(), nullptr); }
};

TEST_F(DriverKitTest, ListedDriverWithoutHandlerStopsTheApplication) {
  t5img::App app;
  app.busDrivers = t5img::BusDriverList({BusDriver{"PROFIBUS", {{1, 7}, {2}}}});
  start(app);
  EXPECT_TRUE(T5Db_Flags(pDB) & T5FLAG_STOPREQ);
  cycle();
  EXPECT_TRUE(T5Db_Flags(pDB) & T5FLAG_ERROR);
  EXPECT_FALSE(T5Db_Flags(pDB) & T5FLAG_RUN);
  // The workbench reads the driver's name among the unresolved names.
  uint8_t req[] = {0, T5VMREQ_READ, 0, 4, 1, 17, 0, 0};
  uint8_t out[1100];
  uint16_t n = T5VM_Serve(pCode, pDB, req, sizeof req, out);
  ASSERT_GT(n, 8);
  EXPECT_EQ(out[1], 0);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(out + 9), out[8]), " PROFIBUS");
}

// A slave's properties: mode, lock, size, name.
std::vector<uint8_t> SlaveProps(uint8_t mode, uint8_t lock, uint32_t size, const std::string& name) {
  std::vector<uint8_t> p = {mode, lock, 0, 0};
  auto s = Le32(size);
  p.insert(p.end(), s.begin(), s.end());
  p.insert(p.end(), name.begin(), name.end());
  p.push_back(0);
  return p;
}
std::vector<uint8_t> VarProps(uint32_t offset, uint8_t dir, uint8_t enc, uint16_t len) {
  auto p = Le32(offset);
  p.push_back(dir);
  p.push_back(enc);
  p.push_back(static_cast<uint8_t>(len));
  p.push_back(static_cast<uint8_t>(len >> 8));
  return p;
}

TEST_F(DriverKitTest, SharedMemoryBusAgainstAPeerProcess) {
  T5DDKC_SetLookup([](const char* name) -> T5DDKHandler {
    return std::strcmp(name, "T5BUSSHM2") == 0 ? T5BUSSHM2 : nullptr;
  });
  t5img::App app;
  app.programs = {{{68}}};  // returns at once: the application keeps running
  app.strMax = {15};
  DrvRecord master{1, 1};
  DrvRecord slave{2};
  slave.props = SlaveProps(2, 1, 64, "panelshm");
  DrvRecord group{3};
  DrvRecord in{4, 0, T5C_DINT, 1};
  in.props = VarProps(0, 0, 0, 4);  // area -> variable, signed
  DrvRecord out{4, 0, T5C_INT, 1};
  out.props = VarProps(4, 1, 1, 2);  // variable -> area, unsigned
  DrvRecord both{4, 0, T5C_DINT, 2};
  both.props = VarProps(8, 2, 0, 4);
  DrvRecord text{4, 0, T5C_STRING, 1};
  text.props = VarProps(16, 1, 3, 8);
  app.busDrivers = t5img::BusDriverList({BusDriver{"T5BUSSHM2", {master, slave, group, in, out, both, text}}});
  PLAT_LogResetState();
  testing::internal::CaptureStderr();
  start(app);
  std::string trace = testing::internal::GetCapturedStderr();
  EXPECT_NE(trace.find("Driver T5BusShm2: Shared memory V9.1.0"), std::string::npos);
  ASSERT_TRUE(root_.exists("/dev/shm/panelshm"));
  ASSERT_TRUE(root_.exists("/dev/shm/sem.panelshm"));
  uint8_t* d16 = T5Db_Table(pDB, T5TB_DATA16);
  uint8_t* d32 = T5Db_Table(pDB, T5TB_DATA32);
  UTIL_PutWord(d16 + 2, 555);
  UTIL_PutDword(d32 + 8, 0);
  T5VMStr_AscForce(T5Db_String(pDB, 1), reinterpret_cast<const uint8_t*>("hi there!"), 9);
  cycle();
  // The peer takes the semaphore, reads what the runtime wrote and writes
  // the inputs.
  const char* script = R"PY(
import ctypes, mmap, struct, sys
root = sys.argv[1]
libc = ctypes.CDLL("libc.so.6", use_errno=True)
with open(root + "/dev/shm/sem.panelshm", "r+b") as s, open(root + "/dev/shm/panelshm", "r+b") as f:
    sm = mmap.mmap(s.fileno(), 32)
    sem = ctypes.c_void_p(ctypes.addressof(ctypes.c_char.from_buffer(sm)))
    m = mmap.mmap(f.fileno(), 64)
    if libc.sem_trywait(sem) != 0:
        sys.exit(3)
    out = struct.unpack_from("<H", m, 4)[0]
    text = bytes(m[16:24]).split(b"\0")[0].decode()
    struct.pack_into("<i", m, 0, -1234)
    struct.pack_into("<i", m, 8, 77)
    libc.sem_post(sem)
    print(out, text)
    del sem
    sm.close()
    m.close()
)PY";
  std::string output;
  ASSERT_EQ(RunCommand({"/usr/bin/python3", "-c", script, root_.path()}, &output), 0) << output;
  EXPECT_EQ(output, "555 hi ther\n");  // the text keeps length - 1 characters
  cycle();
  EXPECT_EQ(static_cast<int32_t>(UTIL_GetDword(d32 + 4)), -1234);
  EXPECT_EQ(UTIL_GetDword(d32 + 8), 77u);  // the area changed: it wins
  UTIL_PutDword(d32 + 8, 99);
  cycle();  // unchanged area: the variable goes out
  std::vector<uint8_t> area = root_.readFile("/dev/shm/panelshm");
  ASSERT_EQ(area.size(), 64u);
  EXPECT_EQ(UTIL_GetDword(area.data() + 8), 99u);
  t5img::StopApp();
  EXPECT_FALSE(root_.exists("/dev/shm/panelshm"));
  EXPECT_FALSE(root_.exists("/dev/shm/sem.panelshm"));
}

// A peer that shrinks the area under the running exchange (it restarts and
// sizes it again): the bytes past the object's end are not touched, so the
// controller neither faults nor moves data while the area is short, and the
// exchange comes back once the object is whole again.
TEST_F(DriverKitTest, SharedMemoryAreaShrunkByThePeer) {
  T5DDKC_SetLookup([](const char* name) -> T5DDKHandler {
    return std::strcmp(name, "T5BUSSHM2") == 0 ? T5BUSSHM2 : nullptr;
  });
  t5img::App app;
  app.programs = {{{68}}};
  DrvRecord slave{2};
  slave.props = SlaveProps(2, 0, 8192, "shrunkshm");
  DrvRecord in{4, 0, T5C_DINT, 1};
  in.props = VarProps(8000, 0, 0, 4);  // area -> variable, in the area's second page
  DrvRecord out{4, 0, T5C_DINT, 2};
  out.props = VarProps(8100, 1, 0, 4);  // variable -> area
  app.busDrivers = t5img::BusDriverList({BusDriver{"T5BUSSHM2", {DrvRecord{1, 1}, slave, in, out}}});
  start(app);
  ASSERT_TRUE(root_.exists("/dev/shm/shrunkshm"));
  uint8_t* d32 = T5Db_Table(pDB, T5TB_DATA32);
  UTIL_PutDword(d32 + 4, 5);
  UTIL_PutDword(d32 + 8, 6);
  cycle();
  ASSERT_EQ(UTIL_GetDword(d32 + 4), 0u);  // the cleared area came in
  const char* peer = R"PY(
import os, struct, sys
path = sys.argv[1] + "/dev/shm/shrunkshm"
size = int(sys.argv[2])
os.truncate(path, size)
if size > 8004:
    with open(path, "r+b") as f:
        f.seek(8000)
        f.write(struct.pack("<i", 4321))
)PY";
  std::string output;
  ASSERT_EQ(RunCommand({"/usr/bin/python3", "-c", peer, root_.path(), "100"}, &output), 0) << output;
  UTIL_PutDword(d32 + 4, 5);
  UTIL_PutDword(d32 + 8, 7);
  cycle();
  cycle();
  EXPECT_EQ(UTIL_GetDword(d32 + 4), 5u);
  EXPECT_EQ(root_.readFile("/dev/shm/shrunkshm").size(), 100u);
  ASSERT_EQ(RunCommand({"/usr/bin/python3", "-c", peer, root_.path(), "8192"}, &output), 0) << output;
  cycle();
  EXPECT_EQ(UTIL_GetDword(d32 + 4), 4321u);
  std::vector<uint8_t> area = root_.readFile("/dev/shm/shrunkshm");
  ASSERT_EQ(area.size(), 8192u);
  EXPECT_EQ(UTIL_GetDword(area.data() + 8100), 7u);
}

// The peer makes the area and the controller links to it; the peer then
// restarts, making its area and semaphore anew: the controller follows it
// (exchanging with the old area would reach nobody), without clearing what
// the restarted peer wrote, and leaves the peer's area in place at its close.
TEST_F(DriverKitTest, SharedMemoryFollowsAPeerThatMakesItsAreaAnew) {
  T5DDKC_SetLookup([](const char* name) -> T5DDKHandler {
    return std::strcmp(name, "T5BUSSHM2") == 0 ? T5BUSSHM2 : nullptr;
  });
  // make V: area and semaphore made anew, V at offset 0; write V; read:
  // prints the DINT at offset 4.
  const char* peer = R"PY(
import ctypes, mmap, os, struct, sys
shm = sys.argv[1] + "/dev/shm/"
what = sys.argv[2]
if what == "make":
    for f in ("peershm", "sem.peershm"):
        if os.path.exists(shm + f):
            os.unlink(shm + f)
    with open(shm + "sem.peershm", "w+b") as s:
        s.write(bytes(32))
        s.flush()
        sm = mmap.mmap(s.fileno(), 32)
        libc = ctypes.CDLL("libc.so.6")
        sem = ctypes.c_void_p(ctypes.addressof(ctypes.c_char.from_buffer(sm)))
        if libc.sem_init(sem, 1, 1) != 0:
            sys.exit(3)
        del sem
        sm.close()
    with open(shm + "peershm", "w+b") as f:
        f.write(bytes(64))
if what in ("make", "write"):
    with open(shm + "peershm", "r+b") as f:
        f.write(struct.pack("<i", int(sys.argv[3])))
if what == "read":
    with open(shm + "peershm", "rb") as f:
        f.seek(4)
        print(struct.unpack("<i", f.read(4))[0])
)PY";
  auto run = [&](const std::vector<std::string>& args) {
    std::vector<std::string> argv = {"/usr/bin/python3", "-c", peer, root_.path()};
    argv.insert(argv.end(), args.begin(), args.end());
    std::string out;
    EXPECT_EQ(RunCommand(argv, &out), 0) << out;
    return out;
  };
  root_.mkdirs("/dev/shm");
  run({"make", "0"});
  t5img::App app;
  app.programs = {{{68}}};
  DrvRecord slave{2};
  slave.props = SlaveProps(1, 1, 64, "peershm");  // link only, under the semaphore
  DrvRecord in{4, 0, T5C_DINT, 1};
  in.props = VarProps(0, 0, 0, 4);
  DrvRecord out{4, 0, T5C_DINT, 2};
  out.props = VarProps(4, 1, 0, 4);
  app.busDrivers = t5img::BusDriverList({BusDriver{"T5BUSSHM2", {DrvRecord{1, 1}, slave, in, out}}});
  start(app);
  uint8_t* d32 = T5Db_Table(pDB, T5TB_DATA32);
  run({"write", "11"});
  UTIL_PutDword(d32 + 8, 21);
  cycle();
  EXPECT_EQ(UTIL_GetDword(d32 + 4), 11u);
  EXPECT_EQ(run({"read"}), "21\n");

  run({"make", "12"});
  UTIL_PutDword(d32 + 8, 22);
  cycle();
  EXPECT_EQ(UTIL_GetDword(d32 + 4), 12u) << "the restarted peer's value";
  EXPECT_EQ(run({"read"}), "22\n") << "the output reaches the restarted peer";
  run({"write", "13"});
  cycle();
  EXPECT_EQ(UTIL_GetDword(d32 + 4), 13u);
  t5img::StopApp();
  EXPECT_TRUE(root_.exists("/dev/shm/peershm"));
  EXPECT_TRUE(root_.exists("/dev/shm/sem.peershm"));
}

// A driver reaches a variable of the complex-type segment only when all
// its bytes lie in the segment: one that runs past the end reads 0 and is
// not written, so the table behind the segment keeps its bytes.
TEST_F(DriverKitTest, SegmentVariablesAtTheSegmentsEnd) {
  struct Case {
    uint16_t type;
    uint32_t offset;
    bool reached;
  };
  const Case cases[] = {
      {T5C_LINT, 24, true},  {T5C_LINT, 28, false}, {T5C_DINT, 28, true},  {T5C_DINT, 31, false},
      {T5C_BOOL, 31, true},  {T5C_INT, 31, false},  {T5C_LREAL, 25, false}, {T5C_STRING, 16, true},
      {T5C_STRING, 20, false},  // maximum 10: 13 bytes of record from 20
  };
  T5DDKC_SetLookup([](const char* name) -> T5DDKHandler {
    if (std::strcmp(name, "SEGDRV")) return nullptr;
    return [](uint16_t, uint16_t, uint8_t*, uint16_t, uint8_t*, uintptr_t, const uint8_t*) -> uint32_t { return 0; };
  });
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "type " << c.type << " at " << c.offset);
    t5img::App app;
    app.ctSegSize = 32;
    app.ctInit = {{16, {10, 0}}, {20, {10, 0}}};
    DrvRecord var{4, 0, c.type, 0, c.offset};
    app.busDrivers = t5img::BusDriverList({BusDriver{"SEGDRV", {DrvRecord{1, 1}, var}}});
    start(app);
    uint8_t* seg = T5Db_Table(pDB, T5TB_CTSEG);
    ASSERT_EQ(T5Db_TableSize(pDB, T5TB_CTSEG), 32u);
    uint8_t* node = T5DDKH_GetChild(T5DDKH_FindBus(pDB, "SEGDRV"));
    ASSERT_NE(node, nullptr);
    std::vector<uint8_t> behind(seg + 32, seg + 40);
    EXPECT_EQ(T5DDKH_GetDataPtr(pDB, node, nullptr) != nullptr, c.reached);
    if (c.type == T5C_STRING) {
      T5DDKH_WriteVarString(pDB, node, "hello");
      const char* text = T5DDKH_ReadVarString(pDB, node);
      EXPECT_EQ(text ? std::string(text) : "(none)", c.reached ? "hello" : "(none)");
    } else {
      T5DDKH_WriteVarLint(pDB, node, 1);
      uint8_t one[8] = {1};
      EXPECT_EQ(T5DDKH_WriteVarAny(pDB, node, T5C_LINT, one), c.reached ? 1 : 0);
      EXPECT_EQ(T5DDKH_ReadVarLint(pDB, node), c.reached ? 1 : 0);
    }
    EXPECT_EQ(std::vector<uint8_t>(seg + 32, seg + 40), behind);
    t5img::StopApp();
  }
}

using DriverUtilities = PanelTest;

TEST_F(DriverUtilities, IniMacAndTexts) {
  DevRoot root;
  root.writeText("/drv.ini", "[Other]\nkey=no\n[Bus]\r\nRate=250\r\nFlag=on\nName= a b\n[Next]\nrate=1\n");
  char out[64];
  EXPECT_EQ(T5DDK_GetPrivateProfileString("bus", "RATE", "x", out, sizeof out, "/drv.ini"), 3u);
  EXPECT_STREQ(out, "250");
  EXPECT_EQ(T5DDK_GetPrivateProfileString("Bus", "name", "x", out, 3, "/drv.ini"), 2u);
  EXPECT_STREQ(out, " a");
  EXPECT_EQ(T5DDK_GetPrivateProfileString("Bus", "key", "dflt", out, sizeof out, "/drv.ini"), 4u);
  EXPECT_STREQ(out, "dflt");
  EXPECT_EQ(T5DDK_GetPrivateProfileInt("Next", "rate", 7, "/drv.ini"), 1);
  EXPECT_EQ(T5DDK_GetPrivateProfileInt("Next", "none", 7, "/drv.ini"), 7);
  EXPECT_EQ(T5DDK_GetPrivateProfileFlag("Bus", "Flag", 0, "/drv.ini"), 1);
  EXPECT_EQ(T5DDK_GetPrivateProfileFlag("Other", "key", 5, "/drv.ini"), 5);
  // Lines longer than a read: each is one line, judged by its start; a
  // value keeps its first 255 characters.
  root.writeText("/long.ini", "[Bus]\n" + std::string(511, 'x') + "Rate=9\n" + std::string(511, ';') +
                                  "[Other]\nName=" + std::string(300, 'v') + "\nKey=1\n");
  char longOut[400];
  EXPECT_EQ(T5DDK_GetPrivateProfileString("Bus", "Rate", "d", longOut, sizeof longOut, "/long.ini"), 1u);
  EXPECT_STREQ(longOut, "d");
  EXPECT_EQ(T5DDK_GetPrivateProfileString("Bus", "Key", "d", longOut, sizeof longOut, "/long.ini"), 1u);
  EXPECT_STREQ(longOut, "1");
  EXPECT_EQ(T5DDK_GetPrivateProfileString("Bus", "Name", "d", longOut, sizeof longOut, "/long.ini"), 255u);
  EXPECT_EQ(std::string(longOut), std::string(255, 'v'));
  uint8_t mac[6] = {0x00, 0x1A, 0xff, 0x02, 0x30, 0x4B};
  char text[32];
  T5DDK_MacToString(mac, text);
  EXPECT_STREQ(text, "00:1A:FF:02:30:4B");
  uint8_t back[6] = {};
  EXPECT_EQ(T5DDK_StringToMac("00-1a-FF:02:30:4b", back), 1);
  EXPECT_EQ(std::memcmp(back, mac, 6), 0);
  EXPECT_EQ(T5DDK_StringToMac("00:1A:FF:02:30", back), 0);
  EXPECT_EQ(T5DDK_StringToMac("00:1A:FF:02:30:4G", back), 0);
  EXPECT_EQ(T5DDK_StrcmpNoCase("AbC", "aBc"), 1);
  EXPECT_EQ(T5DDK_StrcmpNoCase(nullptr, nullptr), 1);
  EXPECT_EQ(T5DDK_StrcmpNoCase("a", nullptr), 0);
  const char* hay = "Hello World";
  EXPECT_EQ(T5DDK_StrStr(hay, "WORLD", 0), hay + 6);
  EXPECT_EQ(T5DDK_StrStr(hay, "WORLD", 1), nullptr);
  const std::string full(255, 'a');
  EXPECT_EQ(T5DDK_StrStr(full.c_str(), std::string(256, 'A').c_str(), 0), nullptr);
  EXPECT_EQ(T5DDK_StrStr(full.c_str(), std::string(255, 'A').c_str(), 0), full.c_str());
  EXPECT_EQ(T5DDK_SetWorkFolder("a\\b\\\\"), 1);
  EXPECT_EQ(T5DDK_GetWorkFile(text, "c", ".ini"), 0);
  EXPECT_STREQ(text, "a/b/c.ini");
  // A work file whose whole path is longer than a path may be is not found,
  // even when the path cut to that length names a file.
  const std::string folder = "/" + std::string(240, 'w') + "/";
  root.mkdirs(folder);
  root.writeText(folder + "abcdefghijklm", "cut");
  char path[300];
  ASSERT_EQ(T5DDK_SetWorkFolder(folder.c_str()), 1);
  EXPECT_EQ(T5DDK_GetWorkFile(path, "abcdefghijklm", ""), 1);
  EXPECT_EQ(T5DDK_GetWorkFile(path, "abcdefghijklmn", ""), 0);
  EXPECT_EQ(T5DDK_TakeMutex(), 1);
  EXPECT_EQ(T5DDK_TakeMutex(), 0);
  T5DDK_ReleaseMutex();
  EXPECT_EQ(T5DDK_TakeMutex(), 1);
}

}  // namespace
