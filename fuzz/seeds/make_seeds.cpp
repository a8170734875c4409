// Writes the seed corpora of the fuzz targets into the folder given (the
// committed copy is fuzz/corpus/): programming-protocol sessions recorded from
// a host talking to the real command server in-process, program images and
// register images as the controller writes them. Run after a change of the
// formats: make_seeds fuzz/corpus
#include <sys/stat.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "comm/ocb.h"
#include "core/protocol/cmd.h"
#include "core/regs/plc_reg.h"
#include "core/run/main_loop.h"
#include "core/services/timer.h"
#include "core/tables/crc.h"
#include "graphics/gdi_dc.h"
#include "graphics/util.h"
#include "platform/platform.h"
#include "support/devroot.h"
#include "support/fake_port.h"
#include "support/proto_client.h"
#include "support/t5_link.h"
#include "support/t5_mbconfig.h"
#include "support/tables.h"

namespace {

void writeFile(const std::string& path, const std::vector<uint8_t>& bytes) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

// Records what the host sends, in the command-packet target's input format:
// pieces of at most 127 bytes, each led by its length.
class Recorder : public pclient::Transport {
 public:
  explicit Recorder(pclient::Transport& inner) : inner_(inner) {}
  using pclient::Transport::send;
  bool send(const uint8_t* data, size_t n) override {
    for (size_t i = 0; i < n; i += 127) {
      size_t k = n - i < 127 ? n - i : 127;
      out.push_back(static_cast<uint8_t>(k));
      out.insert(out.end(), data + i, data + i + k);
    }
    return inner_.send(data, n);
  }
  int receive(int timeoutMs) override { return inner_.receive(timeoutMs); }
  std::vector<uint8_t> out;

 private:
  pclient::Transport& inner_;
};

void sessions(const std::string& dir) {
  FakePort port(0);
  PLAT_ClockUseManual(1000000000ull);
  PLAT_SetRebootHandler([](int) {});
  Timer_Init(&fpga_port, 100);
  FPGA_GetFrt();
  GDI_Init();
  pDC = GDI_GetDisplayDC();
  ProgrammingPort = 0;
  SysReg(29) = 1;
  Cmd_Init();
  LoopTransport link(port, [] {
    Cmd_Check();
    Datagram_Check();
  });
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
         c.commLock(1);
         c.download(0, ladderBody);
         c.download(5, io);
         c.commLock(0);
         c.verify(0, ladderBody);
         c.upload(0);
       }},
      {"run_mode_download", [&](pclient::Client& c) {
         c.setMode(2);
         c.download(0, ladderBody);
         c.setMode(0);
       }},
      {"negotiated_long_packets", [&](pclient::Client& c) {
         c.negotiate(512);
         c.download(8, std::vector<uint8_t>(600, 0x5A));
         c.upload(8);
       }},
  };
  for (Session& s : list) {
    Recorder rec(link);
    pclient::Client client(rec, 0, 1);
    s.run(client);
    link.run(1000);
    writeFile(dir + "/" + s.name, rec.out);
  }
}

// A 24-bit little-endian length, then the bytes.
void piece(std::vector<uint8_t>& out, const std::vector<uint8_t>& bytes) {
  size_t n = bytes.size();
  out.push_back(static_cast<uint8_t>(n));
  out.push_back(static_cast<uint8_t>(n >> 8));
  out.push_back(static_cast<uint8_t>(n >> 16));
  out.insert(out.end(), bytes.begin(), bytes.end());
}

void programImages(const std::string& dir) {
  tables::App app;
  app.ladder = tables::LadderBody({0x400, 0x401, tables::END}, 0x8001);
  app.io = {0xFF, 0x00, 0, 0, 0xFF, 0x00, 0, 0, 0x00, 0xFA, 0, 0};
  app.screen = tables::Pattern(64, 3);
  app.strings = tables::Pattern(40, 4);
  app.bitmaps = {{0, tables::Pattern(200, 5)}};
  std::vector<uint8_t> all;
  piece(all, tables::LadderPgm(app));
  piece(all, tables::ConfigPgm(app));
  piece(all, tables::NetConfigPgm(app));
  writeFile(dir + "/application", all);
  std::vector<uint8_t> ladderOnly;
  piece(ladderOnly, tables::LadderPgm(app));
  writeFile(dir + "/ladder_only", ladderOnly);
}

void registerImages(const std::string& dir) {
  std::vector<uint8_t> image(8 + PLC_REG_BYTES, 0);
  for (size_t i = 8; i < image.size(); i += 97) image[i] = static_cast<uint8_t>(i);
  UTIL_PutWord(image.data(), crc16(image.data() + 8, PLC_REG_BYTES));
  UTIL_PutDword(image.data() + 4, PLC_REG_BYTES);
  std::vector<uint8_t> backup(16 + PLC_REG_BYTES, 0);
  std::memcpy(backup.data() + 16, image.data() + 8, PLC_REG_BYTES);
  UTIL_PutWord(backup.data(), crc16(backup.data() + 16, PLC_REG_BYTES));
  UTIL_PutDword(backup.data() + 4, PLC_REG_BYTES);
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
  const std::vector<Bytes> vm = {
      {1, 1, 0, 0},
      Cat({{2, 2}, Be16(13), {4, 0, 0, 7, 1, 0, 0, 10, 0, 1, 28, 0, 0}}),
      Cat({{3, 3}, Be16(4), Be16(0x0102), Be16(0x0304)}),
      Cat({{4, 4}, Be16(15), {1, 10, 0, 1, 0, 1, 4}, Be32(5), Be32(6), {0}}),
      Cat({{5, 8}, Be16(11), {255}, Be32(640), Be16(16), Be32(0)}),
  };
  const std::vector<Bytes> link = {
      t5link::VmRequest(1, 1, {}), Frame(5, {0, 0, 0}), Frame(6, Cat({{1, 0}, t5link::Text("t5")})),
      Frame(19, Cat({{1}, Be32(3), t5link::Text("x.bin")})), Frame(19, Cat({{2}, Be16(3), {1, 2, 3}})),
      Frame(19, {3}), Frame(21, Cat({Be16(1), Be32(0), Be32(0)})), {0, 1, 0, 0, 0, 6, 1, 3, 0, 0, 0, 2},
  };
  auto pieces = [](uint8_t road, const std::vector<Bytes>& frames) {
    Bytes out = {road};
    for (const Bytes& f : frames) {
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
  for (size_t i = 0; i < vm.size(); ++i) writeFile(dir + "/iec_vm_requests/req" + std::to_string(i), vm[i]);
  ::mkdir((dir + "/iec_sp5").c_str(), 0755);
  Bytes f5 = Cat({{'F', '5', 2}, Bytes(8, 0), {5}, t5link::Text("a.bin", false)});
  Bytes hdr = Cat({Be16(5), {'Q', 1, 1, 0}, Be16(static_cast<uint16_t>(f5.size())), f5});
  uint16_t crc = t5link::Crc16(hdr, hdr.size());
  Bytes frame = Cat({{'S', 'P', '5'}, hdr, Be16(crc), {']'}});
  writeFile(dir + "/iec_sp5/open", Cat({{static_cast<uint8_t>(frame.size() - 1)}, frame}));
  ::mkdir((dir + "/iec_can_intake").c_str(), 0755);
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
  const std::vector<Bytes> pdus = {{3, 0, 0, 0, 10}, {1, 0, 0, 0, 40}, {5, 0, 3, 0xFF, 0}, {6, 0, 9, 0x12, 0x34},
                                   {15, 0, 0, 0, 9, 2, 0xFF, 1}, {16, 0, 0, 0, 2, 4, 0, 1, 0, 2}, {43, 14, 1, 0},
                                   {4, 0xFF, 0xFA, 0, 6}, {8, 0, 0, 0xA5, 0x5A}};
  int n = 0;
  for (const Bytes& pdu : pdus) {
    Bytes tcp = {0, 0, 0, 1, 0, 0, 0, static_cast<uint8_t>(pdu.size() + 1), 1};
    tcp.insert(tcp.end(), pdu.begin(), pdu.end());
    writeFile(dir + "/iec_mb_requests/tcp" + std::to_string(n), tcp);
    Bytes body = {1};
    body.insert(body.end(), pdu.begin(), pdu.end());
    Bytes serial = {1, 0};
    Bytes rtu = Rtu(body);
    serial.insert(serial.end(), rtu.begin(), rtu.end());
    writeFile(dir + "/iec_mb_requests/rtu" + std::to_string(n++), serial);
  }
  ::mkdir((dir + "/iec_mb_rtu_stream").c_str(), 0755);
  Bytes stream = {3, 0xFF, 0x13};
  for (const Bytes& f : {Rtu({1, 3, 0, 0, 0, 2}), Rtu({5, 3, 0, 0, 0, 1}), Rtu({5, 3, 2, 0, 9}), Rtu({0, 6, 0, 1, 0, 7}),
                         Rtu({1, 16, 0, 0, 0, 2, 4, 0, 1, 0, 2}), Rtu({1, 43, 14, 1, 0})})
    stream.insert(stream.end(), f.begin(), f.end());
  writeFile(dir + "/iec_mb_rtu_stream/frames", stream);
  ::mkdir((dir + "/iec_mb_config").c_str(), 0755);
  t5mbcfg::Config c;
  c.cnx = {{.id = 1, .port = 502, .text = "127.0.0.1"}, {.id = 2, .port = 1, .flags = 0x100, .text = "map"}};
  c.slaves = {{1, 1}};
  c.reqs = {{.id = 1, .cnx = 1, .fc = 3, .count = 2, .dataLen = 4}, {.id = 2, .cnx = 1, .fc = 16, .count = 2, .dataLen = 4},
            {.id = 3, .cnx = 1, .fc = 101, .dataLen = 98}, {.id = 4, .cnx = 2, .fc = 1, .count = 16, .dataLen = 2}};
  c.binds = {{.req = 1, .width = 2, .type = 2, .index = 1}, {.req = 2, .type = 11, .index = 1, .role = 1},
             {.req = 3, .offset = 2, .type = 13, .index = 1}, {.req = 4, .offset = 3, .type = 1, .index = 1},
             {.req = 1, .type = 2, .index = 2, .role = 16}, {.req = 1, .width = 4, .type = 5, .index = 1, .role = 19}};
  t5img::Body cfg = t5mbcfg::Build(c);
  Bytes seed = {static_cast<uint8_t>(cfg.size()), static_cast<uint8_t>(cfg.size() >> 8)};
  seed.insert(seed.end(), cfg.begin(), cfg.end());
  for (uint8_t b : {0, 1, 0, 0, 0, 7, 1, 3, 4, 0x12, 0x34, 0x56, 0x78}) seed.push_back(b);
  writeFile(dir + "/iec_mb_config/chain", seed);
}

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: make_seeds <corpus folder>\n");
    return 2;
  }
  const std::string out = argv[1];
  DevRoot root;
  for (const char* sub : {"", "/cmd_packets", "/program_image", "/register_image"})
    ::mkdir((out + sub).c_str(), 0755);
  sessions(out + "/cmd_packets");
  programImages(out + "/program_image");
  registerImages(out + "/register_image");
  iecLinkSeeds(out);
  iecModbusSeeds(out);
  return 0;
}
