// The IEC cellular connection block in the real `panel` on the cellular
// board, the modem played by tools/modemsim: the destination given as the
// packed byte form (address and port as bytes) reaches the modem's socket
// dial whole, zeros among its bytes included, and the far end on loopback
// sees the connection.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "iec_download.h"
#include "support/devroot.h"
#include "support/modem_tool.h"
#include "support/panel_process.h"
#include "support/proto_client.h"
#include "support/sms_table.h"
#include "support/t5_image.h"

namespace {

class IecCellularE2E : public IecPanelE2E {
 protected:
  void SetUp() override {
    if (!OwnNetworkNamespace()) GTEST_SKIP() << "no network namespace of our own";
    for (const char* d : {"/sim", "/sim/io", "/sim/modem"}) ::mkdir(root_.host(d).c_str(), 0755);
    root_.writeText("/sim/io/slot1", "id = 0x6E0F\n");  // the cellular board
  }
  void TearDown() override {
    modem_.reset();
    if (listener_ >= 0) ::close(listener_);
  }
  // A loopback listener of the test's own: its port.
  uint16_t listen() {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    EXPECT_EQ(::bind(listener_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    EXPECT_EQ(::listen(listener_, 4), 0);
    EXPECT_EQ(::getsockname(listener_, reinterpret_cast<sockaddr*>(&a), &len), 0);
    return ntohs(a.sin_port);
  }
  // Port 2 opened for a modem, then GPRSCONNECT(EN BOOL 3, PORT DINT 1 = 2,
  // OPTION INT 2, NUMBER DINT 10..12, STATUS INT 1) with the ten bytes `number` packed four to a DINT, and the
  // cycle counter; the messaging table gives the modem its access point.
  void start(const std::vector<uint8_t>& number) {
    t5img::App app;
    for (int k = 0; k < 5; ++k) app.alloc[k] = app.init[k] = app.decl[k] = 24;
    app.init8 = {{1, 1}};
    app.init32 = {{1, 2}, {2, 115200}, {3, 0}, {4, 8}, {5, 1}, {6, 0}, {7, 2}, {8, 2}, {21, 1}};
    for (uint16_t k = 0; k < 3; ++k) {
      uint32_t v = 0;
      for (int b = 0; b < 4 && 4 * k + b < static_cast<int>(number.size()); ++b)
        v |= static_cast<uint32_t>(number[4 * k + b]) << (8 * b);
      app.init32.push_back({static_cast<uint16_t>(10 + k), v});
    }
    app.customFunctions = {"OPENCOMM", "GPRSCONNECT"};
    app.programs = {{{286, 1, 9, 1, 1, 2, 3, 4, 5, 6, 7, 8, 2,  // BOOL 2 := OPENCOMM(BOOL 1, DINT 1..8): a modem port
                      286, 2, 5, 3, 1, 2, 10, 3, 1,             // GPRSCONNECT
                      8, 20, 20, 21,                            // DINT 20 := DINT 20 + 1
                      68}}};
    smstable::Table t;
    t.gsme.apn = "apn";
    PanelProcess::Options o;
    o.manualClock = true;
    ASSERT_NO_FATAL_FAILURE(startWith(app, kNoIo, o, {{21, smstable::Build(t)}}));
    modem_ = std::make_unique<ModemTool>(root_, "cellular");
    ASSERT_TRUE(modem_->started());
    clock_->setRate(5);  // the module's power-up and pauses pass quickly
  }
  int64_t status() { return read(1, 1, 16); }
  size_t logged(const std::string& line) const {
    std::ifstream f(root_.host("/sim/modem/log"));
    size_t n = 0;
    for (std::string l; std::getline(f, l);) n += l == line;
    return n;
  }
  std::string log() const {
    std::ifstream f(root_.host("/sim/modem/log"));
    return std::string(std::istreambuf_iterator<char>(f), {});
  }
  std::unique_ptr<ModemTool> modem_;
  int listener_ = -1;
};

// "IPBN", then the address with its first octet last and the port low byte
// first: 127.0.0.1 holds two zero bytes, which end neither the address nor
// the port. The modem dials the listener and STATUS reports the connection.
TEST_F(IecCellularE2E, PackedDestinationWithZeroBytesIsDialledWhole) {
  const uint16_t port = listen();
  ASSERT_NO_FATAL_FAILURE(start({'I', 'P', 'B', 'N', 1, 0, 0, 127, static_cast<uint8_t>(port),
                                 static_cast<uint8_t>(port >> 8)}));
  ASSERT_EQ(client_->writeRegister(t5img::VarLoc(0, 3), 8, {1}), pclient::ACK);
  int peer = -1;
  ASSERT_TRUE(PanelProcess::waitFor(
      [&] { return (peer = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC)) >= 0; }, 120))
      << "status " << status() << "\n" << log() << panel_->output();
  ::close(peer);
  EXPECT_EQ(logged("AT#SD=1,0," + std::to_string(port) + ",\"127.0.0.1\",0,0,1"), 1u) << log();
  EXPECT_TRUE(PanelProcess::waitFor([&] { return status() == 1; }, 30)) << status();
}

}  // namespace
