// Writes the seed corpora of the fuzz targets into the folder given (the
// committed copy is fuzz/corpus/): programming-protocol sessions recorded from
// a host talking to the real command server in-process, program images and
// register images as the controller writes them. Run after a change of the
// formats: make_seeds fuzz/corpus
#include <sys/stat.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <algorithm>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

#include "comm/ocb.h"
#include "core/base/bytes.h"
#include "core/protocol/cmd.h"
#include "core/regs/plc_reg.h"
#include "core/run/main_loop.h"
#include "core/services/timer.h"
#include "core/tables/crc.h"
#include "core/tables/nvram.h"
#include "graphics/gdi_dc.h"
#include "graphics/jpeg_enc.h"
#include "iec/corvane.h"
#include "iec/t5_memory.h"
#include "platform/platform.h"
#include "support/devroot.h"
#include "support/fake_port.h"
#include "support/ladder_asm.h"
#include "support/proto_client.h"
#include "support/recipes.h"
#include "support/t5_link.h"
#include "support/t5_mbconfig.h"
#include "support/tables.h"
#include "../command_host.h"

namespace {

// The folder must already exist: an ofstream creates or empties a file but makes no directories.
// That is why callers, or main, run mkdir first. A second run replaces a seed instead of adding to
// it.
void writeFile(const std::string& path, const std::vector<uint8_t>& bytes) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

// Records what the host sends, in the command-packet target's input format:
// pieces of at most 127 bytes, each led by its length.
class Recorder : public pclient::Transport {
 public:
  // The wrapped transport is held by reference and must outlive the recorder; in sessions the link
  // is declared before the loop that makes the recorders.
  explicit Recorder(pclient::Transport& inner) : inner_(inner) {}
  using pclient::Transport::send;
  // Splits at 127 bytes and records before passing the data on whole: 300 bytes are recorded as
  // pieces of 127, 127 and 46, so 303 bytes with the lengths, while the inner transport still gets
  // one send of 300. A send of no bytes records nothing.
  bool send(const uint8_t* data, size_t n) override {
    for (size_t i = 0; i < n; i += 127) {
      size_t k = n - i < 127 ? n - i : 127;
      out.push_back(static_cast<uint8_t>(k));
      out.insert(out.end(), data + i, data + i + k);
    }
    return inner_.send(data, n);
  }
  // Answers pass through unrecorded, because the seed holds the host's side of the talk alone.
  int receive(int timeoutMs) override { return inner_.receive(timeoutMs); }
  std::vector<uint8_t> out;

 private:
  pclient::Transport& inner_;
};

// Plays each scripted session against one server and one port, and writes what the host sent as a
// seed named after the session. Nothing here resets the server between sessions, so state that one
// leaves behind is there for the next, and their order can change the recorded bytes.
void sessions(const std::string& dir) {
  FakePort port(0);
  FuzzCommandServerUp();
  LoopTransport link(port, [] {
    Cmd_Check();
    Datagram_Check();
  });
  // The session lambdas that use this body or io capture them by reference. That holds because the
  // list is run before this function returns.
  const std::vector<uint8_t> ladderBody = {0x42, 0x00, 0x09, 0x00, 0xFF, 0xFF};
  const std::vector<uint8_t> io = {0xFF, 0, 0, 0, 0xFF, 0, 0, 0, 0xFF, 0, 0, 0};
  struct Session {
    const char* name;
    std::function<void(pclient::Client&)> run;
  } list[] = {
      {"mode_and_version", [](pclient::Client& c) {
         c.getMode();
         c.request(2, {}, true);
         c.request(9, {}, true);
       }},
      {"registers", [](pclient::Client& c) {
         c.writeRegister(2048, 16, {0x34, 0x12});
         c.readRegister(2048, 16);
         c.readRegister(3136, 16);
         c.writeRegister(2048, 32, {1, 2, 3, 4});
       }},
      {"download_verify_upload", [&](pclient::Client& c) {
         // The lock is taken around the two downloads and released before the verify and the
         // upload, so the seed holds both lock requests with table traffic inside and outside
         // them.
         c.commLock(1);
         c.download(0, ladderBody);
         c.download(5, io);
         c.commLock(0);
         c.verify(0, ladderBody);
         c.upload(0);
       }},
      {"run_mode_download", [&](pclient::Client& c) {
         // The mode is set back to 0 at the end because the following session talks to the same
         // server.
         c.setMode(2);
         c.download(0, ladderBody);
         c.setMode(0);
       }},
      {"negotiated_long_packets", [&](pclient::Client& c) {
         c.negotiate(512);
         // 600 bytes exceed the 512 just negotiated, so the body cannot travel in a single packet
         // of that size.
         c.download(8, std::vector<uint8_t>(600, 0x5A));
         c.upload(8);
       }},
  };
  // A new recorder and client per session keep each file to one session's bytes; the link and the
  // server behind it are shared.
  for (Session& s : list) {
    Recorder rec(link);
    pclient::Client client(rec, 0, 1);
    s.run(client);
    // This runs the link directly and not through the recorder, so it adds nothing to the seed. It
    // comes before the next session starts on the same link.
    link.run(1000);
    writeFile(dir + "/" + s.name, rec.out);
  }
}

// A 24-bit little-endian length, then the bytes.
void piece(std::vector<uint8_t>& out, const std::vector<uint8_t>& bytes) {
  // The low byte goes first: 600 is 0x258 and is written 58 02 00. Three bytes reach up to
  // 0xFFFFFF; bits above that would be dropped. An empty piece is just three zero bytes.
  size_t n = bytes.size();
  out.push_back(static_cast<uint8_t>(n));
  out.push_back(static_cast<uint8_t>(n >> 8));
  out.push_back(static_cast<uint8_t>(n >> 16));
  out.insert(out.end(), bytes.begin(), bytes.end());
}

// Builds one small application and writes it twice, once with three tables and once with the
// ladder alone.
void programImages(const std::string& dir) {
  tables::App app;
  app.ladder = tables::LadderBody({0x400, 0x401, tables::END}, 0x8001);
  app.io = {0xFF, 0x00, 0, 0, 0xFF, 0x00, 0, 0, 0x00, 0xFA, 0, 0};
  app.screen = tables::Pattern(64, 3);
  app.strings = tables::Pattern(40, 4);
  app.bitmaps = {{0, tables::Pattern(200, 5)}};
  std::vector<uint8_t> all;
  // The pieces carry no names, so their order must match the target's file list: ladder.pgm,
  // config.pgm, netconfig.pgm. No fourth piece is written, so this seed leaves no bitmap-slot
  // file.
  piece(all, tables::LadderPgm(app));
  piece(all, tables::ConfigPgm(app));
  piece(all, tables::NetConfigPgm(app));
  writeFile(dir + "/application", all);
  // With one piece in the input the target writes ladder.pgm and no other program file, which
  // takes the loader down its path for absent files.
  std::vector<uint8_t> ladderOnly;
  piece(ladderOnly, tables::LadderPgm(app));
  writeFile(dir + "/ladder_only", ladderOnly);
}

// Both files hold the same registers behind headers of different length: 8 bytes for the image, 16
// for the backup. Each header has the CRC word at byte 0 and the register length in bytes as a
// dword at byte 4.
void registerImages(const std::string& dir) {
  std::vector<uint8_t> image(8 + PLC_REG_BYTES, 0);
  // Puts a value in one byte out of 97, starting right behind the header: byte 8 gets 8, byte 105
  // gets 105, and byte 299 gets 43, the low eight bits of its index.
  for (size_t i = 8; i < image.size(); i += 97) image[i] = static_cast<uint8_t>(i);
  // The CRC covers the registers and not the header, and must be taken after the pattern is in
  // place. The loader judges the image by it, so a changed byte without a new CRC would turn this
  // into a seed of a bad image.
  UTIL_PutWord(image.data(), crc16(image.data() + 8, PLC_REG_BYTES));
  UTIL_PutDword(image.data() + 4, PLC_REG_BYTES);
  std::vector<uint8_t> backup(16 + PLC_REG_BYTES, 0);
  // The register bytes are the same, only 8 bytes further on, so the CRC computed below equals the
  // image's.
  std::memcpy(backup.data() + 16, image.data() + 8, PLC_REG_BYTES);
  UTIL_PutWord(backup.data(), crc16(backup.data() + 16, PLC_REG_BYTES));
  UTIL_PutDword(backup.data() + 4, PLC_REG_BYTES);
  // The order is that of the target's file list: autoreg.dta, bbram.dta, bkpreg.dta. There is no
  // piece for oeminfo, so that file is left out.
  std::vector<uint8_t> all;
  piece(all, image);
  piece(all, std::vector<uint8_t>(64, 0x33));
  piece(all, backup);
  writeFile(dir + "/images", all);
}

}  // namespace

// Workbench-link inputs: frames as a client sends them (in the link
// target's pieces), VM requests, SP5 frames and CAN frames.
void iecLinkSeeds(const std::string& dir) {
  using t5link::Be16;
  using t5link::Be32;
  using t5link::Bytes;
  using t5link::Cat;
  using t5link::Frame;
  // The third and fourth bytes are a big-endian length of what follows them. In the second request
  // 13 counts the bytes after it; in the last one 11 is 1 + 4 + 2 + 4.
  const std::vector<Bytes> vm = {
      {1, 1, 0, 0},
      Cat({{2, 2}, Be16(13), {4, 0, 0, 7, 1, 0, 0, 10, 0, 1, 28, 0, 0}}),
      Cat({{3, 3}, Be16(4), Be16(0x0102), Be16(0x0304)}),
      Cat({{4, 4}, Be16(15), {1, 10, 0, 1, 0, 1, 4}, Be32(5), Be32(6), {0}}),
      Cat({{5, 8}, Be16(11), {255}, Be32(640), Be16(16), Be32(0)}),
  };
  // The last entry is not a workbench frame but a plain Modbus TCP request on the same link:
  // transaction 1, length 6, unit 1, function 3, two registers from address 0.
  const std::vector<Bytes> link = {
      t5link::VmRequest(1, 1, {}), Frame(5, {0, 0, 0}), Frame(6, Cat({{1, 0}, t5link::Text("t5")})),
      Frame(19, Cat({{1}, Be32(3), t5link::Text("x.bin")})), Frame(19, Cat({{2}, Be16(3), {1, 2, 3}})),
      Frame(19, {3}), Frame(21, Cat({Be16(1), Be32(0), Be32(0)})), {0, 1, 0, 0, 0, 6, 1, 3, 0, 0, 0, 2},
  };
  // Writes the road byte, then each frame led by its length less one, so that one byte covers 1 to
  // 256: the 12-byte Modbus request is led by 11. A frame must not be empty, as its length byte
  // would wrap to 255.
  auto pieces = [](uint8_t road, const std::vector<Bytes>& frames) {
    Bytes out = {road};
    for (const Bytes& f : frames) {
      // The serial wrapping is applied first, so the length written below counts the wrapped form.
      Bytes b = road ? t5link::Serial(f) : f;
      out.push_back(static_cast<uint8_t>(b.size() - 1));
      out.insert(out.end(), b.begin(), b.end());
    }
    return out;
  };
  ::mkdir((dir + "/iec_link_frames").c_str(), 0755);
  writeFile(dir + "/iec_link_frames/tcp", pieces(0, link));
  writeFile(dir + "/iec_link_frames/serial", pieces(1, {Frame(5, {0, 0, 0}), t5link::VmRequest(1, 1, {})}));
  ::mkdir((dir + "/iec_vm_requests").c_str(), 0755);
  // These files, req0 to req4, hold the bare request with neither a road byte nor a length in
  // front.
  for (size_t i = 0; i < vm.size(); ++i) writeFile(dir + "/iec_vm_requests/req" + std::to_string(i), vm[i]);
  ::mkdir((dir + "/iec_sp5").c_str(), 0755);
  Bytes f5 = Cat({{'F', '5', 2}, Bytes(8, 0), {5}, t5link::Text("a.bin", false)});
  Bytes hdr = Cat({Be16(5), {'Q', 1, 1, 0}, Be16(static_cast<uint16_t>(f5.size())), f5});
  // The CRC covers the part from the first Be16 to the end of the payload. The leading SP5 and the
  // closing bracket lie outside it and are added afterwards.
  uint16_t crc = t5link::Crc16(hdr, hdr.size());
  Bytes frame = Cat({{'S', 'P', '5'}, hdr, Be16(crc), {']'}});
  // The lead byte is the frame's length less one, as in the link seeds.
  writeFile(dir + "/iec_sp5/open", Cat({{static_cast<uint8_t>(frame.size() - 1)}, frame}));
  ::mkdir((dir + "/iec_can_intake").c_str(), 0755);
  // After the first byte come two records of 13 bytes each: four identifier bytes, a data count
  // and eight data bytes. The second has a count of 1, so the seven bytes after 0x85 are padding.
  writeFile(dir + "/iec_can_intake/frames",
            {10, 0, 1, 0, 0, 8, 1, 2, 3, 4, 5, 6, 7, 8, 0x01, 0x07, 0, 0, 1, 0x85, 0, 0, 0, 0, 0, 0, 0});
}

// The runtime Modbus targets: server requests (form byte, slave byte, the
// request), the RTU byte stream (piece length byte, frames with noise), and
// configuration chains with an answer.
void iecModbusSeeds(const std::string& dir) {
  using t5link::Bytes;
  using t5link::Rtu;
  ::mkdir((dir + "/iec_mb_requests").c_str(), 0755);
  // Counts and byte counts agree: nine coils take two data bytes and two registers take four. The
  // function 4 read starts at 0xFFFA and asks for six registers, so it ends exactly at the top of
  // the 16-bit address range (65530 + 6 = 65536).
  const std::vector<Bytes> pdus = {{3, 0, 0, 0, 10}, {1, 0, 0, 0, 40}, {5, 0, 3, 0xFF, 0}, {6, 0, 9, 0x12, 0x34},
                                   {15, 0, 0, 0, 9, 2, 0xFF, 1}, {16, 0, 0, 0, 2, 4, 0, 1, 0, 2}, {43, 14, 1, 0},
                                   {4, 0xFF, 0xFA, 0, 6}, {8, 0, 0, 0xA5, 0x5A}};
  int n = 0;
  for (const Bytes& pdu : pdus) {
    // Form 0 and slave byte 0 are followed by the Modbus TCP header: transaction 1, protocol 0,
    // length, unit 1. The length counts the unit byte too, so the first request of five bytes
    // gives 6.
    Bytes tcp = {0, 0, 0, 1, 0, 0, 0, static_cast<uint8_t>(pdu.size() + 1), 1};
    tcp.insert(tcp.end(), pdu.begin(), pdu.end());
    writeFile(dir + "/iec_mb_requests/tcp" + std::to_string(n), tcp);
    // The slave address goes in before Rtu is called, because the CRC of a Modbus RTU frame covers
    // the address as well.
    Bytes body = {1};
    body.insert(body.end(), pdu.begin(), pdu.end());
    Bytes serial = {1, 0};
    Bytes rtu = Rtu(body);
    serial.insert(serial.end(), rtu.begin(), rtu.end());
    // The number rises here, after both forms are written, so tcp3 and rtu3 carry the same
    // request.
    writeFile(dir + "/iec_mb_requests/rtu" + std::to_string(n++), serial);
  }
  ::mkdir((dir + "/iec_mb_rtu_stream").c_str(), 0755);
  // 3 is the piece length byte; the two bytes after it are noise ahead of the first frame.
  Bytes stream = {3, 0xFF, 0x13};
  // The third frame is an answer of slave 5 (two data bytes, value 9) to the request before it,
  // traffic a server at another address overhears on a shared line. The fourth goes to address 0,
  // the Modbus broadcast, which gets no answer.
  for (const Bytes& f : {Rtu({1, 3, 0, 0, 0, 2}), Rtu({5, 3, 0, 0, 0, 1}), Rtu({5, 3, 2, 0, 9}), Rtu({0, 6, 0, 1, 0, 7}),
                         Rtu({1, 16, 0, 0, 0, 2, 4, 0, 1, 0, 2}), Rtu({1, 43, 14, 1, 0})})
    stream.insert(stream.end(), f.begin(), f.end());
  writeFile(dir + "/iec_mb_rtu_stream/frames", stream);
  ::mkdir((dir + "/iec_mb_config").c_str(), 0755);
  // The lists are tied together by number: a request names its connection in cnx and a binding
  // names its request in req. Changing an id means changing the entries that refer to it.
  t5mbcfg::Config c;
  c.cnx = {{.id = 1, .port = 502, .text = "127.0.0.1"}, {.id = 2, .port = 1, .flags = 0x100, .text = "map"}};
  c.slaves = {{1, 1}};
  // dataLen is in bytes and follows from the function: two registers need 4 and 16 coils need 2.
  c.reqs = {{.id = 1, .cnx = 1, .fc = 3, .count = 2, .dataLen = 4}, {.id = 2, .cnx = 1, .fc = 16, .count = 2, .dataLen = 4},
            {.id = 3, .cnx = 1, .fc = 101, .dataLen = 98}, {.id = 4, .cnx = 2, .fc = 1, .count = 16, .dataLen = 2}};
  c.binds = {{.req = 1, .width = 2, .type = 2, .index = 1}, {.req = 2, .type = 11, .index = 1, .role = 1},
             {.req = 3, .offset = 2, .type = 13, .index = 1}, {.req = 4, .offset = 3, .type = 1, .index = 1},
             {.req = 1, .type = 2, .index = 2, .role = 16}, {.req = 1, .width = 4, .type = 5, .index = 1, .role = 19}};
  t5img::Body cfg = t5mbcfg::Build(c);
  // The configuration's length comes first, low byte first, so that the target can tell where the
  // answer starts. It has to fit 16 bits.
  Bytes seed = {static_cast<uint8_t>(cfg.size()), static_cast<uint8_t>(cfg.size() >> 8)};
  seed.insert(seed.end(), cfg.begin(), cfg.end());
  // A Modbus TCP answer that fits request 1: function 3, four data bytes, registers 0x1234 and
  // 0x5678. The header's length of 7 is unit, function and byte count plus those four.
  for (uint8_t b : {0, 1, 0, 0, 0, 7, 1, 3, 4, 0x12, 0x34, 0x56, 0x78}) seed.push_back(b);
  writeFile(dir + "/iec_mb_config/chain", seed);
}


// Seeds of the targets that read files, tables and socket streams: one kind
// byte (the targets' first input byte), then what the controller itself
// writes or a peer sends.
void put(const std::string& dir, const std::string& name, uint8_t kind, const std::vector<uint8_t>& bytes) {
  ::mkdir(dir.c_str(), 0755);
  // mkdir makes one level, so the parent folder must exist; if the folder is already there the
  // call changes nothing. The kind byte becomes byte 0 and the content starts at byte 1.
  std::vector<uint8_t> out = {kind};
  out.insert(out.end(), bytes.begin(), bytes.end());
  writeFile(dir + "/" + name, out);
}

// A file that cannot be opened gives an empty vector, not an error.
std::vector<uint8_t> readHost(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

// A piece of a split input: 24-bit length, then the bytes.
void piece3(std::vector<uint8_t>& out, const std::vector<uint8_t>& bytes) {
  out.push_back(static_cast<uint8_t>(bytes.size()));
  out.push_back(static_cast<uint8_t>(bytes.size() >> 8));
  out.push_back(static_cast<uint8_t>(bytes.size() >> 16));
  out.insert(out.end(), bytes.begin(), bytes.end());
}

// Assembles each program in both modes and writes the ones that assemble. The counter n names the
// files and also picks their flag bits, so adding a program in the middle renames and reflags the
// later seeds.
void ladderSeeds(const std::string& dir) {
  const char* const programs[] = {
      "LD R0.0; TRUE; OUT R9.0; END",
      "LD R0.0; OUT R10.0; REPUSH; SETC R10.1; REPUSH; RSTC R10.2; REPUSH; OUTN R10.3; END",
      "LD R0.0; PULSE R10.0; LD R0.0; NPULSE R10.1; END",
      "LD R0.0; ALMSCR #8; SCRTEST #4; OUT R10.0; SCRTEST #8; OUT R10.1; END",
      "LDX #1344, R30; OUT R10.0; END",
      "OP 361; REF R3500; DW 0 0 0 100000; END",
  };
  int n = 0;
  for (const char* source : programs) {
    for (bool mode16 : {true, false}) {
      LadderImage image;
      std::string error;
      // A program that one mode cannot express is skipped before n rises, which keeps the file
      // numbers without gaps.
      if (!LadderAssemble(source, mode16, &image, &error)) continue;
      std::vector<uint8_t> t = image.table();
      // Cuts off the table header and keeps as many bytes as that header gives for the body.
      std::vector<uint8_t> body(t.begin() + NV_HDR, t.begin() + NV_HDR + NvHdr_Length(t.data()));
      // Bit 1 is the 16-bit mode, bit 0 the parity of n, and bit 2 is set when n divides by 3. So
      // n = 0 in 16-bit mode gives 6, and n = 3 in the other mode gives 5.
      const uint8_t how = static_cast<uint8_t>((mode16 ? 2 : 0) | (n & 1) | (n % 3 == 0 ? 4 : 0));
      put(dir + "/ladder_tables", "p" + std::to_string(n++), how, body);
    }
  }
}

// The three seeds belong together: an application image, a retain file for it, and the database
// that stopping the same application leaves.
void iecFileSeeds(const std::string& dir) {
  t5img::App a;
  // With 8 in each of the six kinds, the retained ranges below stay inside: the highest starts at
  // 3 and has two elements.
  for (int k = 0; k < 6; ++k) a.alloc[k] = a.init[k] = a.decl[k] = 8;
  a.strMax = {4, 3, 5};
  a.hasRetain = true;
  a.retain.count[t5img::A8] = 2;
  a.retain.first[t5img::A8] = 2;
  a.retain.count[t5img::A32] = 2;
  a.retain.first[t5img::A32] = 3;
  // The retain file written below starts with this same number; change both together, or the file
  // no longer belongs to the image.
  a.retain.crc = 0x00C0FFEE;
  const t5img::Body code = t5img::Image(a);
  put(dir + "/iec_app_files", "code", 0, code);
  Bytes retain;
  // After the number come the retained values in the order of the ranges: two of 8 bits, then two
  // of 32 bits, 14 bytes in all.
  retain.u32(0x00C0FFEE).u8(1).u8(2).u32(3).u32(4);
  put(dir + "/iec_app_files", "retain", 1, retain.vec());
  // The database a stop leaves behind.
  if (t5img::StartApp(code) == 0 && _Stop() == 0) put(dir + "/iec_app_files", "hot", 2, readHost(T5_HostPath("t5.hot")));
  // Runs whether or not the start and the stop above succeeded, and after the database has been
  // read.
  t5img::StopApp();
}

void mediaSeeds(const std::string& dir, const DevRoot& root) {
  const std::string d = dir + "/media_files";
  // A picture header of the screen's size, then a few rows.
  Bytes bmp;
  // 54 is the 14-byte file header plus the 40-byte picture header, and 800 * 480 * 2 is 768000
  // bytes of pixels.
  bmp.str("BM").u32(54 + 800 * 480 * 2).u32(0).u32(54).u32(40).u32(800).u32(480).u16(1).u16(16).u32(0).u32(800 * 480 * 2);
  bmp.u32(0).u32(0).u32(0).u32(0);
  // 3200 bytes are two rows of 800 pixels at two bytes each, far less than the header announces,
  // so a reader meets the end of the file early.
  bmp.fill(3200, 0x1F);
  put(d, "bmp", 0, bmp.vec());
  std::vector<uint16_t> pixels(32 * 24);
  // The largest value is 767 * 37 = 28379, below 0x8000, so the unused top bit of the X555 format
  // stays clear.
  for (size_t i = 0; i < pixels.size(); ++i) pixels[i] = static_cast<uint16_t>(i * 37);
  std::vector<uint8_t> jpeg(65536);
  // The buffer's full size is passed as the room available; the vector is then cut to the length
  // the encoder returns.
  jpeg.resize(JpegCompress(jpeg.data(), static_cast<uint32_t>(jpeg.size()), pixels.data(), 32, 24, JPEG_FMT_X555));
  put(d, "jpeg", 1, jpeg);
  put(d, "clone", 3, {0x11, 0x22, 0x33});
  // An application image: header {model, version, count, magic}, one record.
  Bytes pgm;
  // The header is 84 bytes: 8 of fields and 76 of zeros. Its count of 1 must match the number of
  // records that follow.
  pgm.u16(0x55).u8(12).u8(3).u16(1).u16(7834).fill(76, 0);
  const std::vector<uint8_t> strings = {1, 2, 3, 4};
  pgm.u16(8).u16(0).u32(0).u32(static_cast<uint32_t>(strings.size())).raw(strings);
  // The CRC covers the record's four data bytes and not the 12 bytes of record header before them.
  const uint16_t crc = crc16(strings.data(), strings.size());
  pgm.u16(crc);
  put(d, "autoload", 4, pgm.vec());
  // A 24-bit keypad picture of 4 x 2 pixels.
  Bytes keys;
  // A row of four 24-bit pixels is 12 bytes, already a multiple of four, so BMP row padding adds
  // nothing and two rows make 24.
  keys.str("BM").u32(54 + 24).u32(0).u32(54).u32(40).u32(4).u32(2).u16(1).u16(24).u32(0).u32(24);
  keys.u32(0).u32(0).u32(0).u32(0).fill(24, 0x80);
  put(d, "keys", 6, keys.vec());
  std::vector<uint8_t> tiny(124, 0);
  const uint8_t mac[] = {0x02, 0x50, 0x4E, 0x00, 0x00, 0x07};
  std::copy(mac, mac + 6, tiny.begin() + 8);
  put(d, "tiny", 7, tiny);
  const std::string list = "02:50:4E:00:00:10\r\n02:50:4E:00:00:20\r\n";
  // This 0 is a second leading byte: put writes the kind, 8, in front of it.
  std::vector<uint8_t> macs = {0};
  macs.insert(macs.end(), list.begin(), list.end());
  put(d, "macids", 8, macs);
  put(d, "firmware", 9, {'I', 'M', 'A', 'G', 'E'});
  (void)root;
}

void tableSeeds(const std::string& dir) {
  const std::string d = dir + "/app_tables";
  recipes::Recipe r;
  r.name = "MIX";
  r.path = "A:\\MIX.CSV";
  r.product = recipes::Addr(100);
  recipes::Ingredient sugar;
  sugar.name = "Sugar";
  sugar.reg = recipes::Addr(110);
  recipes::Ingredient note;
  note.name = "Note";
  note.type = recipes::SAVED | recipes::TEXT;
  note.width = 8;
  note.reg = recipes::Addr(120);
  r.ingredients = {sugar, note};
  put(d, "recipes", 2, recipes::Table({r}));
  // Strings: a screen program piece (empty) and a string table of two languages.
  std::vector<uint8_t> strings;
  // The empty piece still writes its three length bytes; without them the string table would be
  // taken for the screen program.
  piece3(strings, {});
  Bytes st;
  // Each language takes 32 bytes: a 2-byte number, 5 letters and 25 zeros. The first field is 4 +
  // 2 * 32 = 68, so another text length needs another fill to keep the 32.
  st.u32(4 + 2 * 32).fill(12, 0).u16(1).str("Hello").fill(25, 0).u16(1).str("Hallo").fill(25, 0);
  piece3(strings, st.vec());
  strings.push_back(2);
  put(d, "strings", 0, strings);
}

void streamSeeds(const std::string& dir) {
  const std::string d = dir + "/net_streams";
  auto stream = [](const std::vector<uint8_t>& bytes) {
    std::vector<uint8_t> out;
    // The lead byte counts in steps of eight, which sets the largest piece at 8 * 255 + 1 = 2041
    // bytes, where (2041 - 1) / 8 gives 255, the most a byte holds.
    for (size_t i = 0; i < bytes.size(); i += 8 * 255 + 1) {
      size_t n = std::min<size_t>(bytes.size() - i, 8 * 255 + 1);
      out.push_back(static_cast<uint8_t>((n - 1) / 8));
      out.insert(out.end(), bytes.begin() + static_cast<long>(i), bytes.begin() + static_cast<long>(i + n));
    }
    return out;
  };
  const std::string text = "Hello, controller\r\n";
  put(d, "ascii", 0, stream(std::vector<uint8_t>(text.begin(), text.end())));
  // Read holding registers 0..9, then write one register.
  put(d, "modbus", 1, stream({0, 1, 0, 0, 0, 6, 1, 3, 0, 0, 0, 10, 0, 2, 0, 0, 0, 6, 1, 6, 0, 5, 0x12, 0x34}));
  // A Modbus RTU read of one register at slave 1; the last two bytes are its CRC, low byte first.
  put(d, "vcomm", 2, stream({1, 3, 0, 0, 0, 1, 0x84, 0x0A}));
  // A class 1 datagram: sequenced address item and connected data.
  put(d, "eipio", 3, stream({2, 0, 0x02, 0x80, 8, 0, 0, 0x10, 0, 0, 1, 0, 0, 0, 0xB1, 0, 18, 0, 1, 0, 1, 0, 0, 0,
                             1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12}));
  // An echo reply.
  put(d, "ping", 4, stream({0, 0, 0xFF, 0xFF, 0, 0, 0, 0}));
  put(d, "vcommudp", 5, stream({'p', 'o', 'n', 'g'}));
}

// Tables whose targets take the body alone: the force table, the security
// settings and the e-mail section of the messaging table.
void bodySeeds(const std::string& dir) {
  // Unlike put, this writes no kind byte, because these targets take the first byte as table data.
  auto file = [&](const std::string& target, const std::string& name, const std::vector<uint8_t>& bytes) {
    ::mkdir((dir + "/" + target).c_str(), 0755);
    writeFile(dir + "/" + target + "/" + name, bytes);
  };
  // Two forced inputs and one forced output ({word, AND mask, OR mask}),
  // one of them past the register file.
  Bytes force;
  // The two counts come first, then three words per entry. Word 64 keeps all bits but the lowest,
  // which is forced on. Output word 144 keeps its low byte and gets 0xA5 as its high byte: 0x1234
  // becomes 0xA534.
  force.u16(2).u16(1).u16(64).u16(0xFFFE).u16(0x0001).u16(60000).u16(0).u16(0xFFFF).u16(144).u16(0x00FF).u16(0xA500);
  file("force_table", "three", force.vec());
  // The access list: entry 0 with its flags and identity, entries 1 to 3 of
  // 12 words each (identity first, flags in the eleventh); then a longer verify.
  Bytes security;
  security.u16(0x0011).u16(0).u32(0x12345678);
  // Entry 0 takes 8 bytes and these three take 24 each, which fills the table's 80 bytes exactly.
  for (uint32_t i = 1; i < 4; ++i) security.u32(0xA0000000u + i).fill(16, 0).u16(0x10).u16(0);
  while (security.size() < NV_SECURITY_SIZE) security.u8(0);
  // The target stores the first 80 bytes and verifies the rest against them, so a doubled body
  // gives a second comparison with equal content.
  std::vector<uint8_t> longer = security.vec();
  longer.insert(longer.end(), security.vec().begin(), security.vec().end());
  file("security_table", "access_list", security.vec());
  file("security_table", "verify_longer", longer);
  // A messaging table whose e-mail section sends two messages to two
  // recipients, one with register values in its text, both triggered by
  // system register 5 (the target sets it to 2).
  const uint32_t base = 0x1000, trigger = 1024 + 16 * (127 + 5) + 1;
  std::string strings;
  // Appends a text to the pool and returns where it starts: the first text lands at 0, the second
  // at 11. No terminator is added, so a length has to be stored beside each offset.
  auto str = [&](const std::string& t) {
    uint32_t at = static_cast<uint32_t>(strings.size());
    strings += t;
    return at;
  };
  const std::string ehlo = "panel.local", sender = "panel@x.org", user = "user", password = "secret";
  uint32_t ehloAt = str(ehlo), senderAt = str(sender), userAt = str(user), pwAt = str(password);
  Bytes rec;
  for (const std::string& a : {std::string("a@x.org"), std::string("b@x.org")})
    rec.u32(str(a)).u32(static_cast<uint32_t>(a.size())).fill(8, 0).u8(1).fill(3, 0);
  // The first text has a line that starts with a dot, which SMTP requires the sender to double,
  // since a lone dot ends the message.
  struct Msg {
    std::string body, subject, values;
  } msgs[] = {{"Level=xxxxx Temp=xxx\r\n.end", "Alarm", "4:0:12:1:"}, {"plain", "Note", ""}};
  Bytes msg, lists, desc;
  for (const Msg& m : msgs) {
    // Text and subject lie back to back under one offset, so the subject is found by adding the
    // text's length: 26 for the first message.
    uint32_t at = str(m.body + m.subject);
    msg.u32(at).u32(static_cast<uint32_t>(m.body.size())).u8(1).u8(static_cast<uint8_t>(m.subject.size())).u8(0).u8(0)
        .u32(trigger);
    // A message without values still gets its pair, with length 0, so that the pairs stay in step
    // with the messages.
    lists.u32(str(m.values)).u32(static_cast<uint32_t>(m.values.size()));
  }
  // 1024 + 16 * 132 is the register that holds the trigger: the trigger's address is one higher,
  // bit 1, which is the bit set when the register is 2.
  desc.u32(1024 + 16 * 132).u8(16).u8(4).u8(5).u8(0).u8(2).fill(3, 0);
  desc.u32(1024 + 16 * 20021).u8(16).u8(4).u8(3).u8(0).u8(0).fill(3, 0);
  // 100 is the length of the fixed part written first in sec. Recipients take 40 bytes, messages
  // 32, descriptors 24 and value lists 16, so the parts start at 140, 172 and 212. A field added
  // to the fixed part must change this 100, here and in off.
  const uint32_t posMsg = 100 + static_cast<uint32_t>(rec.size());
  const uint32_t posDesc = posMsg + static_cast<uint32_t>(msg.size());
  const uint32_t posStr = posDesc + static_cast<uint32_t>(desc.size() + lists.size());
  const uint32_t size = std::max<uint32_t>(posStr + static_cast<uint32_t>(strings.size()), 160);
  // Turns a position in the section into the offset stored there, counted from base at the end of
  // the fixed part: position 140 becomes 0x1028.
  auto off = [&](uint32_t pos) { return pos - 100 + base; };
  Bytes sec;
  // The total must stay 100 bytes: 21 dwords, two words, nine single bytes and three of fill.
  sec.u32(size).u32(0x454D414C).u32(base).u32(static_cast<uint32_t>(rec.size())).u32(0).u32(0).u32(off(posMsg))
      .u32(static_cast<uint32_t>(msg.size())).u32(off(posDesc)).u32(static_cast<uint32_t>(desc.size())).u32(off(posStr))
      .u32(0).u32(1024 + 16 * 20010).u32(ehloAt).u32(senderAt).u32(userAt).u32(pwAt).u32(0).u32(0x7F00000Au).u32(0)
      .u32(0).u16(2525).u16(0).u8(static_cast<uint8_t>(ehlo.size())).u8(static_cast<uint8_t>(sender.size()))
      .u8(static_cast<uint8_t>(user.size())).u8(static_cast<uint8_t>(password.size())).u8(0).u8(0).u8(0).u8(0).u8(1)
      .fill(3, 0);
  // The order has to be the one the positions were computed for. The texts come last, and the pool
  // must not grow after size is taken from it.
  sec.raw(rec.vec()).raw(msg.vec()).raw(desc.vec()).raw(lists.vec()).str(strings);
  while (sec.size() < size) sec.u8(0);
  Bytes table;
  // The section begins at byte 4, right behind this dword, which holds that same number.
  table.u32(4).raw(sec.vec());
  file("email_section", "two_messages", table.vec());
}

void miscSeeds(const std::string& dir) {
  std::vector<uint8_t> web;
  const std::string global = "Authentication:Basic\n";
  const std::string security = "Dravo\r\nadmin;fe20c56fc4c52dee902867909c156e87;L0;L0\r\n";
  // The order matters, as pieces carry no names: general settings first, then the security lines.
  piece3(web, std::vector<uint8_t>(global.begin(), global.end()));
  piece3(web, std::vector<uint8_t>(security.begin(), security.end()));
  ::mkdir((dir + "/webhmi_config").c_str(), 0755);
  writeFile(dir + "/webhmi_config/basic", web);
  // A digital module's record in the table.
  put(dir + "/io_records", "digital", 0, {0, 0, 0x0F, 0xA6, 4, 0, 2, 2, 2, 0, 0xFF, 0xFF, 0xFF, 0xFF});
  // Talk-through open, a frame from the bus, a receive poll, then a host packet to node 2.
  std::vector<uint8_t> can = {2, 1, 10, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
  const std::vector<uint8_t> bus = {0, 0x23, 0x01, 8, 1, 2, 3, 4, 5, 6, 7, 8};
  can.insert(can.end(), bus.begin(), bus.end());
  can.push_back(3);
  ::mkdir((dir + "/can_relay").c_str(), 0755);
  writeFile(dir + "/can_relay/talk", can);
  // The workbench's first frame on TCP, and a discovery datagram.
  std::vector<uint8_t> link = {0};
  const std::vector<uint8_t> frame = t5link::Frame(5, {0, 0, 0});
  // Length less one again, as in the link seeds; the discovery datagram below has 3 for its four
  // letters.
  link.push_back(static_cast<uint8_t>(frame.size() - 1));
  link.insert(link.end(), frame.begin(), frame.end());
  ::mkdir((dir + "/iec_sockets").c_str(), 0755);
  writeFile(dir + "/iec_sockets/tcp", link);
  writeFile(dir + "/iec_sockets/discovery", {1, 3, 'd', 'i', 's', 'c'});
  // A calibration of an 800 x 480 panel, then a touch and its release.
  Bytes touch;
  // 24 is the number of bytes in the six dwords that follow it.
  touch.u8(24).u32(800).u32(480).u32(0).u32(0).u32(800).u32(480);
  // An event is six bytes: type, code and a 32-bit value. The high bit of the type is set on code
  // 24, the last event of each round.
  for (int k = 0; k < 2; ++k)
    for (auto [code, value] : std::vector<std::pair<uint8_t, uint32_t>>{{0, 100}, {1, 380}, {24, 100}})
      touch.u8(code == 24 ? 0x83 : 3).u8(code).u32(value);
  // The release is a single event: code 24 goes from 100 to 0.
  touch.u8(0x83).u8(24).u32(0);
  ::mkdir((dir + "/touch_calib").c_str(), 0755);
  writeFile(dir + "/touch_calib/touch", touch.vec());
  // The serial-to-Ethernet module's set-up prompts; the modem's answer.
  const std::string xport =
      "*** Setup Mode ***\r\nYour choice ? IP Address : (000) .(000) .(000) .(000) Set Gateway IP Address (N) ? "
      "Gateway IP addr (000) .(000) .(000) .(000) Netmask: Number of Bits for Host Part (0=default) (0) "
      "Change telnet config password (N) ? Your choice ? Baudrate (9600) ? I/F Mode (4C) ? Flow (00) ? "
      "Port No (10001) ? ConnectMode (C0) ? Send '+++' in Modem Mode (Y) ? Auto increment source port (N) ? "
      "Remote IP Address : (000) .(000) .(000) .(000) Remote Port (0) ? DisConnMode (00) ? FlushMode (00) ? "
      "DisConnTime (00:00) ? SendChar 1 (00) ? SendChar 2 (00) ? Your choice ? ";
  // Bit 0 of this byte selects the serial-to-Ethernet board; the other bits are clear, so the port
  // set-up value is 0.
  std::vector<uint8_t> e = {1};
  e.insert(e.end(), xport.begin(), xport.end());
  ::mkdir((dir + "/ocb_frames").c_str(), 0755);
  writeFile(dir + "/ocb_frames/xport", e);
  // 4 has bit 0 clear, which selects the modem board, and (4 >> 1) & 0x0F gives a port set-up
  // value of 2.
  writeFile(dir + "/ocb_frames/modem", {4, 'O', 'K', '\r', '\n'});
  // FTP: a passive listing, an active upload and its close, a passive download.
  auto line = [](std::vector<uint8_t>& out, uint8_t kind, const std::string& text) {
    // A record is kind, length and text, so LIST becomes 0, 4 and four letters. The length byte
    // limits a text to 255. The bare 1 and 2 pushed below have no length or text.
    out.push_back(kind);
    out.push_back(static_cast<uint8_t>(text.size()));
    out.insert(out.end(), text.begin(), text.end());
  };
  std::vector<uint8_t> ftp;
  ftp.push_back(1);
  line(ftp, 0, "LIST");
  line(ftp, 0, "TYPE I");
  ftp.push_back(2);
  line(ftp, 0, "STOR NEW.TXT");
  line(ftp, 3, "uploaded bytes\r\n");
  // Data of length 0 is the close of the upload, so it must follow the last data record.
  line(ftp, 3, "");
  ftp.push_back(1);
  line(ftp, 0, "RETR LOGS/A.CSV");
  // PORT takes six decimal numbers of one byte each; 300 and -1 lie outside 0 to 255.
  line(ftp, 0, "PORT 127,0,0,1,300,-1");
  ::mkdir((dir + "/ftp_data").c_str(), 0755);
  writeFile(dir + "/ftp_data/session", ftp);
  // Recipe files as the controller writes them: load, list, save, rename.
  const std::string bakery = "Name,Flour,Temp,Note,Mode,Fixed\nBread,500,12.5,soft,2,7\nCake,250,-3.0,\"sweet, x\",1, 009 \n";
  // The columns are those of the recipe the target chooses by name: Flour, then Rate with two
  // decimals.
  const std::string named = "Name,Flour,Rate\nA,1,0.50\nB,2,1.25\n";
  ::mkdir((dir + "/recipe_files").c_str(), 0755);
  // Bit 0 picks the recipe, the high four bits the product, and 1 + (how >> 1) % 7 the command.
  // For 0x1A that is recipe 0, product 1 and 1 + 13 % 7 = command 7. An odd value must go with the
  // named recipe's file.
  for (uint8_t how : {0x10, 0x14, 0x19, 0x08, 0x1A, 0x0B, 0x1C}) {
    const std::string& csv = (how & 1) ? named : bakery;
    // 0x09 makes a write replace field 1 (9 % 8), and gives 1 and 2 as the first two numbers of
    // the list request.
    std::vector<uint8_t> seed = {how, 0x09};
    seed.insert(seed.end(), csv.begin(), csv.end());
    writeFile(dir + "/recipe_files/c" + std::to_string(how), seed);
  }
  // Trend rows of one and of four pens, as the trend writer lays them out.
  ::mkdir((dir + "/trend_readback").c_str(), 0755);
  for (int pens : {1, 4}) {
    // The first byte is the number of pens less one: 0 and 3 here.
    std::vector<uint8_t> seed = {static_cast<uint8_t>(pens - 1), 1};
    for (int r = 0; r < 6; ++r) {
      // The time stamp takes 22 characters and each pen 7, so four pens need 50. With six pens the
      // text would no longer fit the 64 bytes.
      char row[64];
      int n = std::snprintf(row, sizeof row, "15-03-2024,10:%02d:%02d AM", r / 60, r % 60);
      // The value tells row and pen apart: row 2, pen 1 gives 000021.
      for (int p = 0; p < pens; ++p) n += std::snprintf(row + n, sizeof row - static_cast<size_t>(n), ",%06d", r * 10 + p);
      // The carriage return replaces the terminating zero, so a row is n + 1 bytes with neither a
      // zero nor a line feed.
      row[n] = '\r';
      seed.insert(seed.end(), row, row + n + 1);
    }
    writeFile(dir + "/trend_readback/pens" + std::to_string(pens), seed);
  }
  // The installer's medium: addresses, an OEM code, an FPGA image with its
  // seven header lines, two add-on commands.
  std::vector<uint8_t> medium;
  auto text = [](const std::string& t) { return std::vector<uint8_t>(t.begin(), t.end()); };
  piece3(medium, text("02:50:4E:00:00:10\r\n02:50:4E:00:00:20\r\n"));
  piece3(medium, text("42"));
  std::vector<uint8_t> hex = text("FPGA\r\nimage\r\nversion 012\r\na\r\nb\r\nc\r\nd\r\n");
  // Binary data follows the seven text lines directly. The values wrap at 256, and i = 38 gives
  // 266, stored as 10, so the data itself contains a line feed.
  for (int i = 0; i < 64; ++i) hex.push_back(static_cast<uint8_t>(i * 7));
  piece3(medium, hex);
  // The first command ends with CR LF and the second with CR alone, so the seed covers both line
  // ends.
  piece3(medium, text("touch /tmp/one\r\ntouch /tmp/two\r"));
  ::mkdir((dir + "/installer_files").c_str(), 0755);
  writeFile(dir + "/installer_files/install", medium);
  // One driver on port 0 with a device and a read and a write record.
  Bytes drv;
  drv.u8(0);
  // 46 and 74 are offsets counted from the end of this 24-byte header, each followed by a count:
  // one device at 46, two records at 74.
  drv.u32(46).u32(1).u32(74).u32(2).u32(0).u16(314).u16(0);
  // This part must stay 46 bytes long and the device after it 28, because the header's offsets 46
  // and 74 depend on both.
  drv.u8(0).u8(0).u16(5).u32(0).u32(1024 + 16 * 100).u32(10).u32(0).u16(0).u16(2).u32(0).u32(0).u32(0).u32(0).u16(0).u32(0);
  drv.u32(1024 + 16 * 101).u32(0).fill(12, 0).u16(0).u16(0).u16(0).u16(28);
  // The read record, 22 bytes; the write record below has the same layout and length.
  drv.u16(1).u16(0).u32(1024 + 16 * 200).u32(0).u16(22).u8(1).u8(4).u8(0).u8(4).u16(0).u16(0);
  drv.u16(0).u16(0).u32(1024 + 16 * 300).u32(0).u16(22).u8(1).u8(4).u8(0).u8(2).u16(8).u16(0);
  ::mkdir((dir + "/driver_table").c_str(), 0755);
  writeFile(dir + "/driver_table/one", drv.vec());
  // Three messages: a number on the subscribed topic at QoS 0 and 1, another topic.
  Bytes mq;
  // A message is a flag byte, a topic length, a 16-bit payload length, then topic and payload. A
  // topic length of 0 stands for the subscribed topic; 11 is the length of panel/other.
  mq.u8(4).u8(0).u16(2).str("77").u8(5).u8(0).u16(3).str("123").u8(0).u8(11).u16(1).str("panel/other").str("x");
  ::mkdir((dir + "/mqtt_messages").c_str(), 0755);
  writeFile(dir + "/mqtt_messages/numbers", mq.vec());
  // A remote server's answers: its info, a challenge then a login, a read.
  auto answers = [](uint8_t road, const std::vector<std::string>& list) {
    // Each answer is led by a 16-bit length, low byte first, since an HTTP answer can be longer
    // than one byte could count.
    std::vector<uint8_t> out = {road};
    for (const std::string& a : list) {
      out.push_back(static_cast<uint8_t>(a.size()));
      out.push_back(static_cast<uint8_t>(a.size() >> 8));
      out.insert(out.end(), a.begin(), a.end());
    }
    return out;
  };
  // The Content-Length is taken from the body, so a changed JSON text stays consistent: the login
  // result of 12 characters gives 12.
  auto ok = [](const std::string& json) {
    return "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(json.size()) +
           "\r\n\r\n" + json;
  };
  // Because the challenge offers qop auth, a Digest reply has to carry a client nonce and a
  // request count. There is no body, so the length is 0 and the answer ends at the blank line.
  const std::string challenge =
      "HTTP/1.1 401 Authorization Required\r\nWWW-Authenticate: Digest realm=\"Dravo\", domain=\"/\", "
      "nonce=\"00000000000170681234\", algorithm=MD5, qop=\"auth\"\r\nContent-Length: 0\r\n\r\n";
  ::mkdir((dir + "/webhmi_remote").c_str(), 0755);
  writeFile(dir + "/webhmi_remote/info",
            answers(0, {ok("{\"servername\":\"Dravo_server\",\"encryptionmodulus\":\"00c3a1\",\"encryptionexponent\":\"010001\"}")}));
  // The order is that of the client's questions: the key's modulus first, then the session.
  writeFile(dir + "/webhmi_remote/session", answers(1, {ok("{\"encryptionmodulus\":\"00c3a1\"}"),
                                                        ok("{\"sessionid\":\"s1\",\"timeout\":300}")}));
  writeFile(dir + "/webhmi_remote/login", answers(2, {challenge, ok("{\"result\":0}")}));
  writeFile(dir + "/webhmi_remote/read", answers(7, {ok("{\"values\":[[\"R1\",1]]}")}));
}

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: make_seeds <corpus folder>\n");
    return 2;
  }
  const std::string out = argv[1];
  // Made before the seed writers run, as the fuzz targets make theirs before the command server
  // comes up, and kept until main returns.
  DevRoot root;
  // The empty name comes first because mkdir makes one level at a time. The three folders are made
  // here since their writers make none themselves; the other writers create their own.
  for (const char* sub : {"", "/cmd_packets", "/program_image", "/register_image"})
    ::mkdir((out + sub).c_str(), 0755);
  sessions(out + "/cmd_packets");
  programImages(out + "/program_image");
  registerImages(out + "/register_image");
  iecLinkSeeds(out);
  iecModbusSeeds(out);
  ladderSeeds(out);
  iecFileSeeds(out);
  mediaSeeds(out, root);
  tableSeeds(out);
  streamSeeds(out);
  miscSeeds(out);
  bodySeeds(out);
  return 0;
}
