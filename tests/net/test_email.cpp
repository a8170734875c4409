// E-mail client against aiosmtpd on loopback: message text, envelope,
// refusals, DNS, STARTTLS, and the section checks.
#include "email_fixture.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <sys/stat.h>
#include <utime.h>

#include <atomic>
#include <filesystem>
#include <thread>

#include "core/files/cf_api.h"
#include "core/files/fx_layer.h"
#include "core/protocol/fxp.h"
#include "core/regs/reg_link.h"
#include "core/services/tx_api.h"
#include "data/cfm.h"
#include "data/dpram.h"
#include "data/sys_update.h"
#include "support/run_cmd.h"

namespace {

const char* kPython = "/usr/bin/python3";

std::string PeerScript() { return std::string(PANEL_SOURCE_DIR) + "/tests/net/peers/smtp_peer.py"; }

// Each test fills a section with EmailSectionBuilder, sets a trigger bit and runs passes until the
// peer process has written a mail to out_ or the status register shows a refusal. SetUp only gives
// the controller a loopback interface, run mode and a fixed clock; the attachment tests add the
// card with startMedia.
class EmailTest : public NetTest {
 protected:
  void SetUp() override {
    NetTest::SetUp();
    // The return inside the base SetUp does not end this one, so a skip or fatal failure there has
    // to be checked here.
    if (IsSkipped() || HasFatalFailure()) return;
    Records r;
    netconfig::Options(r, 0);
    Bytes body;
    // The size is 12 plus the records: the 32-bit size word, the address and the mask are 4 bytes
    // each, while the marker and the 16-bit size before them are not counted. The two 0xFFFF words
    // end the list.
    body.u16(0x5A5A).u16(static_cast<uint16_t>(12 + r.b.size())).u32(static_cast<uint32_t>(12 + r.b.size()))
        .u32(0x7F000001u).u32(0xFF000000u).raw(r.b.vec()).u16(0xFFFF).u16(0xFFFF);
    std::memcpy(io_config_bl + NV_HDR, body.data(), body.size());
    // The checksum and length cover exactly the bytes copied above, so a change to the body must
    // come before this call.
    NvHdr_Set(io_config_bl, crc16(body.data(), body.size()), static_cast<uint32_t>(body.size()));
    // The 4 bytes skipped are the marker and the 16-bit size, so the pointer lands on the 32-bit
    // size word.
    EtnConfp = io_config_bl + NV_HDR + 4;
    SysReg(SR_MODE) = 2;
    // UTC clock record: 07:08:09 on 3 Feb 2026.
    const uint16_t utc[6] = {9, 8, 7, 3, 2, 2026};
    // The registers run from seconds up to the year, which is why the array reads backwards from
    // the time it stands for.
    for (int i = 0; i < 6; ++i) plc_reg[REGW_UTC + i] = utc[i];
    out_ = root_.path() + "/mail.json";
  }
  using Records = netconfig::Records;

  // Passes until pred holds (bounded count); the server runs on its own.
  template <typename P>
  bool runUntil(P pred, int passes = 4000) {
    // The predicate is tested only after a pass, so at least one pass runs even if it already
    // holds. The 1 ms sleep gives the peer process real time to answer; 4000 passes therefore last
    // at least about four seconds before the wait gives up.
    for (int i = 0; i < passes; ++i) {
      pass();
      if (media_) serveMedia();
      if (pred()) return true;
      ::poll(nullptr, 0, 1);
    }
    return false;
  }
  std::unique_ptr<Peer> smtp(uint16_t port, const std::string& cert = "") {
    std::vector<std::string> a = {kPython, PeerScript(), "127.0.0.10", std::to_string(port), out_, "user", "secret"};
    if (!cert.empty()) a.push_back(cert);
    auto p = std::make_unique<Peer>(a);
    EXPECT_TRUE(p->ready()) << p->log();
    return p;
  }
  // Low word first: a status of 0x2170C800 lies as 0xC800 in 20010 and 0x2170 in 20011. The cast
  // comes before the shift so that a high word of 0x8000 or more does not overflow a signed int.
  uint32_t statusReg() { return plc_reg[20010] | static_cast<uint32_t>(plc_reg[20011]) << 16; }
  // The tests set this bit to ask for a message. It goes off once the mail is delivered and stays
  // on after a refusal.
  bool trigger(uint32_t w) { return plc_reg[w] & 1; }
  // The media side as a main-loop pass runs it, the card in.
  void startMedia() {
    // Each storage array has room for one message only: four words for a request, two for a
    // response.
    _txe_queue_create(&qcb_cfi, "CFI_REQUEST", 4, cfi_, sizeof cfi_);
    _txe_queue_create(&qcb_cfo, "CFI_RESPONSE", 2, cfo_, sizeof cfo_);
    Dpram_Init();
    SYS_ResetRCBs(2);
    CFM_Open();
    // Parents come before children, since mkdir makes one level at a time. The partition's file
    // must exist before the sampling and the serving rounds below.
    for (const char* d : {"/sys", "/sys/block", "/sys/block/mmcblk0", "/dev"}) ::mkdir(root_.host(d).c_str(), 0755);
    root_.writeText("/dev/mmcblk0p1", "");
    BackTskSample();
    // From here on runUntil serves the media side after each pass; without this flag an attachment
    // would never be read.
    media_ = true;
    for (int i = 0; i < 3; ++i) serveMedia();
  }
  void serveMedia() {
    CFM_TheLoop();
    SYS_Update();
    CFM_Update();
  }
  std::string out_;
  bool media_ = false;
  // Queue storage outlives the fixture: the queues keep pointing at it.
  static inline uint32_t cfi_[4], cfo_[2];
};

TEST_F(EmailTest, TriggeredMessageReachesTheServerWithValuesAndRecipients) {
  auto peer = smtp(2525);
  EmailSectionBuilder s;
  s.recipients = {{"a@x.org", 1}, {"c@x.org", 2}, {"b@x.org junk", 1}};
  s.descriptors = {{RegBit(20020), 16, 4, 3, 0, 0}, {RegBit(20021), 16, 4, 5, 0, 2}};
  // The last string pairs a position in the body with a descriptor index: 4:0 puts descriptor 0 at
  // offset 4, just after "Big=", and 14:1 puts descriptor 1 at offset 14, just after "small=".
  // Changing the text before a run of x means changing its offset too.
  s.messages = {{"Big=xxx small=xxxxx\r\n.dot line\r\nend", "Pump alarm", "", 1, 0, RegBit(20000), "4:0:14:1:"}};
  s.install();
  plc_reg[20020] = 12345;
  plc_reg[20021] = 12;
  plc_reg[20000] = 1;
  // The record is written by the server process and the trigger is cleared by the client, so
  // seeing one does not prove the other has happened yet.
  ASSERT_TRUE(runUntil([&] { return !ReadLines(out_).empty() && !trigger(20000); }))
      << std::hex << EtnEmailStatus() << " main " << int(EtnEmailMainState()) << " smtp " << int(EtnEmailSmtpState());
  auto mail = ReadLines(out_);
  ASSERT_EQ(mail.size(), 1u);
  const std::string& m = mail[0];
  EXPECT_NE(m.find("\"ehlo\": \"panel.local\""), std::string::npos) << m;
  EXPECT_NE(m.find("\"from\": \"panel@x.org\""), std::string::npos) << m;
  EXPECT_NE(m.find("\"to\": [\"a@x.org\", \"b@x.org\"]"), std::string::npos) << m;
  // The record holds the mail as escaped text, so the patterns look for a backslash and a letter,
  // not for real line ends.
  EXPECT_NE(m.find("Date: 03 Feb 2026 07:08:09\\r\\n"), std::string::npos) << m;
  EXPECT_NE(m.find("To: a@x.org;b@x.org;\\r\\n"), std::string::npos) << m;
  EXPECT_NE(m.find("Subject: Pump alarm\\r\\n"), std::string::npos) << m;
  // 12345 does not fit the three places and shows as >>>, while 12 fills five places as 0.012.
  // SMTP doubles a dot that starts a line on the wire, and the line must arrive with its single
  // dot again.
  EXPECT_NE(m.find("Big=>>> small=0.012\\r\\n.dot line\\r\\nend"), std::string::npos) << m;
  EXPECT_EQ(statusReg(), 0u);
}

TEST_F(EmailTest, RefusalsSetTheStepAndCodeAndKeepTheTrigger) {
  auto peer = smtp(2525);
  struct Case { const char* name; std::string password; uint8_t group; uint32_t status; } cases[] = {
      {"wrong password", "nope", 1, 0x2170C800u},
      {"no recipient in the group", "secret", 9, EMAIL_STEP_NO_RECIPIENT << EMAIL_ST_STEP_SHIFT},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    EtnEmail_Reset();
    EtnEmailInit(&Enet_IpInstance[0], &EnetPacketPoolCtrl);
    EmailSectionBuilder s;
    s.password = k.password;
    s.recipients = {{"a@x.org", 1}};
    s.messages = {{"body", "subject", "", k.group, 0, RegBit(20000), ""}};
    s.install();
    plc_reg[20000] = 1;
    // The two expected values differ, so a status left by the first case cannot satisfy the wait
    // of the second.
    ASSERT_TRUE(runUntil([&] { return statusReg() == k.status; })) << std::hex << statusReg();
    EXPECT_TRUE(trigger(20000));
    EXPECT_TRUE(ReadLines(out_).empty());
  }
}

// Attachments from the card: every file of a folder in mode 2 (its
// sub-folder skipped), the oldest and newest by date, and a path that does not
// open; each message's parts as the server received them.
TEST_F(EmailTest, AttachmentsFollowTheirModeAndReportAFileThatDoesNotOpen) {
  auto peer = smtp(2525);
  startMedia();
  for (const char* d : {"/mnt", "/mnt/USB0", "/mnt/USB0/ATT", "/mnt/USB0/ATT/SUB"})
    ::mkdir(root_.host(d).c_str(), 0755);
  // The dates make TWO the oldest and THREE.BIN the newest. The name order ONE, THREE, TWO differs
  // from both the order of writing and the order of dates, so the folder case can tell which one
  // the parts follow.
  struct File { const char* path; const char* text; time_t mtime; } files[] = {
      {"/mnt/USB0/ATT/ONE.TXT", "one", 1700000000}, {"/mnt/USB0/ATT/TWO", "two two", 1600000000},
      {"/mnt/USB0/ATT/THREE.BIN", "three", 1750000000}, {"/mnt/USB0/ATT/SUB/INNER.TXT", "inner", 1700000000}};
  for (const File& f : files) {
    root_.writeText(f.path, f.text);
    // Set after the write, because writing the file stamps it with the current time.
    utimbuf t{f.mtime, f.mtime};
    ::utime(root_.host(f.path).c_str(), &t);
  }
  // base64 of each file's text and its part's file name.
  const std::pair<const char*, const char*> one{"b25l", "ONE.TXT"}, two{"dHdvIHR3bw==", "TWO"},
      three{"dGhyZWU=", "THREE.BIN"}, inner{"aW5uZXI=", "INNER.TXT"};
  struct Case {
    const char* name;
    uint8_t mode;
    std::string path;
    std::vector<std::pair<const char*, const char*>> parts, absent;
    const char* error;
  } cases[] = {
      {"folder, every file", 2, "A:\\ATT\\", {one, three, two}, {inner}, nullptr},
      {"oldest", 3, "A:\\ATT\\*.*", {two}, {one, three, inner}, nullptr},
      {"newest", 4, "A:\\ATT\\", {three}, {one, two, inner}, nullptr},
      {"one file", 1, "A:\\ATT\\ONE.TXT", {one}, {two, three}, nullptr},
      {"file that does not open", 1, "A:\\ATT\\NOPE.TXT", {}, {one, two, three}, "Attachment Error:1000"},
  };
  int sent = 0;
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    // Each table comes to a fresh client, as after a download: a client
    // running on when its table changes under it fails its next attempt, and
    // the retry waits a minute.
    EtnEmail_Reset();
    EtnEmailInit(&Enet_IpInstance[0], &EnetPacketPoolCtrl);
    EmailSectionBuilder s;
    s.recipients = {{"a@x.org", 1}};
    s.messages = {{"see attached", "files", k.path, 1, k.mode, RegBit(20000), ""}};
    s.install();
    plc_reg[20000] = 1;
    // The output file grows over all cases, so the wait is for the total count and the newest line
    // is the one examined.
    ++sent;
    ASSERT_TRUE(runUntil([&] { return ReadLines(out_).size() == static_cast<size_t>(sent) && !trigger(20000); }))
        << std::hex << EtnEmailStatus() << " smtp " << std::dec << int(EtnEmailSmtpState());
    const std::string m = ReadLines(out_).back();
    size_t parts = 0;
    for (size_t at = m.find("base64 \\r\\n"); at != std::string::npos; at = m.find("base64 \\r\\n", at + 1)) ++parts;
    EXPECT_EQ(parts, k.parts.size()) << m;
    size_t last = 0;
    for (const auto& [data, file] : k.parts) {
      // The encoded text must follow the blank line after the part's header directly, which ties
      // each file's contents to its own name.
      const size_t at = m.find(std::string("filename=\\\"") + file + "\\\"\\r\\n\\r\\n" + data + "\\r\\n");
      EXPECT_NE(at, std::string::npos) << file << " in " << m;
      // If the part was not found, npos is the largest value and passes this check, so only the
      // failure above is reported.
      EXPECT_GE(at, last) << file << " out of order";  // listing order
      if (at != std::string::npos) last = at;
    }
    for (const auto& [data, file] : k.absent) EXPECT_EQ(m.find(std::string("\\\"") + file + "\\\""), std::string::npos) << file;
    if (k.error) {
      // A file that does not open does not hold the mail back: it is delivered with no parts, the
      // error text stands just before the closing boundary, and the trigger clears as usual.
      EXPECT_NE(m.find(std::string("\\r\\n\\r\\n\\r\\n") + k.error + "\\r\\n\\r\\n--TqBLoURB__TL_LoUrBTqB--"),
                std::string::npos)
          << m;
    } else {
      EXPECT_EQ(m.find("Attachment Error"), std::string::npos) << m;
    }
    EXPECT_NE(m.find("--TqBLoURB__TL_LoUrBTqB--"), std::string::npos);
  }
}

// A read of the attached file that fails part-way (the card gives an I/O
// error): the part is cut short, and the message says so with its
// "Attachment Error:" line instead of passing the cut file for the whole one.
// The failure is put on each of the first reads in turn, so that one of
// them is the file's.
TEST_F(EmailTest, AFileReadThatFailsPartWayIsReportedInTheMessage) {
  auto peer = smtp(2525);
  startMedia();
  for (const char* d : {"/mnt", "/mnt/USB0", "/mnt/USB0/ATT"}) ::mkdir(root_.host(d).c_str(), 0755);
  std::string file;
  // 3000 bytes are three pieces of 912 and one of 264. The period of 251 does not divide the piece
  // size, so successive pieces differ.
  for (int i = 0; i < 3000; ++i) file += static_cast<char>(i % 251);
  root_.writeText("/mnt/USB0/ATT/BIG.BIN", file);
  // base64 of the last 36 bytes, the last line of the file's last 912-byte piece: only a whole file ends with it.
  const char* abc = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string tail;
  for (size_t i = 3000 - 36; i < 3000; i += 3) {
    // Three bytes make 24 bits, taken six at a time from the top. The first group is 203, 204,
    // 205, or 0xCBCCCD, giving 50, 60, 51, 13 and so "y8zN". As 36 is a multiple of 3, no padding
    // is needed. The casts keep bytes above 127 from being sign-extended.
    const uint32_t v = static_cast<uint8_t>(file[i]) << 16 | static_cast<uint8_t>(file[i + 1]) << 8 |
                       static_cast<uint8_t>(file[i + 2]);
    for (int k = 18; k >= 0; k -= 6) tail += abc[(v >> k) & 63];
  }
  int sent = 0, cut = 0;
  for (int nth = 1; nth <= 6; ++nth) {
    SCOPED_TRACE(nth);
    EtnEmail_Reset();
    EtnEmailInit(&Enet_IpInstance[0], &EnetPacketPoolCtrl);
    EmailSectionBuilder s;
    s.recipients = {{"a@x.org", 1}};
    s.messages = {{"see attached", "file", "A:\\ATT\\BIG.BIN", 1, 1, RegBit(20000), ""}};
    s.install();
    plc_reg[20000] = 1;
    ++sent;
    PLAT_FaultSet(PLAT_FAULT_READ, nth);
    const bool done = runUntil([&] { return ReadLines(out_).size() == static_cast<size_t>(sent) && !trigger(20000); });
    // Cleared before the assertion, which would otherwise leave the test with the fault still
    // armed.
    PLAT_FaultClear();
    ASSERT_TRUE(done) << std::hex << EtnEmailStatus();
    const std::string m = ReadLines(out_).back();
    const bool whole = m.find("\\r\\n" + tail + "\\r\\n--TqBLoURB__TL_LoUrBTqB--") != std::string::npos;
    const size_t error = m.find("\\r\\n\\r\\n\\r\\nAttachment Error:");
    const bool reported =
        error != std::string::npos && m.find("\\r\\n\\r\\n--TqBLoURB__TL_LoUrBTqB--", error) != std::string::npos;
    // Exactly one must hold: a whole file with no error line, or an error line and no complete
    // ending. Both or neither fails.
    EXPECT_TRUE(whole != reported) << "whole " << whole << " reported " << reported << "\n" << m;
    cut += reported;
  }
  // Without this the loop would also pass if the faults had hit only reads of other files.
  EXPECT_GT(cut, 0) << "no read of the file failed";
}

TEST_F(EmailTest, SectionOfSize152IsInvalid) {
  EmailSectionBuilder s;
  s.sizeOverride = 152;
  s.messages = {{"body", "subject", "", 1, 0, RegBit(20000), ""}};
  s.install();
  // A recognisable value put in beforehand, so that even a write of zero to the status register
  // would show.
  plc_reg[20010] = 0x5555;
  pass(5);
  EXPECT_EQ(EtnEmailStatus() & EMAIL_ST_SECTION, EMAIL_ST_SECTION);
  EXPECT_EQ(plc_reg[20010], 0x5555);  // nothing written to the status register
}

// A name server of the test's own on port 53 of the namespace's loopback.
class FakeDns {
 public:
  explicit FakeDns(uint32_t answer) {
    fd_ = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(53);
    a.sin_addr.s_addr = htonl(0x7F000035u);
    // The result is stored before the thread starts, so ok() can be read without synchronisation.
    ok_ = ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    thread_ = std::thread([this, answer] {
      uint8_t q[512];
      while (!stop_) {
        pollfd p{fd_, POLLIN, 0};
        // The 20 ms limit lets the loop look at stop_ regularly; a blocking receive would hang the
        // destructor's join.
        if (::poll(&p, 1, 20) <= 0) continue;
        sockaddr_in from{};
        socklen_t l = sizeof from;
        ssize_t n = ::recvfrom(fd_, q, sizeof q, 0, reinterpret_cast<sockaddr*>(&from), &l);
        // A DNS header is 12 bytes; anything shorter is dropped without being counted.
        if (n < 12) continue;
        queries_.fetch_add(1);
        // The reply starts as a copy of the query, so the ID and the question match. Bytes 2 and 3
        // turn it into a response without error, and byte 7 sets the answer count to one.
        std::vector<uint8_t> r(q, q + n);
        r[2] = 0x81;
        r[3] = 0x80;
        r[7] = 1;
        // 0xC00C points back to the name at offset 12, right after the header. Then follow type A,
        // class IN, a lifetime of 60 seconds and a data length of 4.
        const uint8_t rr[] = {0xC0, 0x0C, 0, 1, 0, 1, 0, 0, 0, 60, 0, 4};
        r.insert(r.end(), rr, rr + sizeof rr);
        // Highest byte first, as DNS sends it: 0x7F00000A goes out as 127, 0, 0, 10.
        for (int s = 24; s >= 0; s -= 8) r.push_back(static_cast<uint8_t>(answer >> s));
        ::sendto(fd_, r.data(), r.size(), 0, reinterpret_cast<sockaddr*>(&from), l);
      }
    });
  }
  ~FakeDns() {
    // The thread must have ended before the socket is closed, since it polls and receives on it
    // until then.
    stop_ = true;
    thread_.join();
    ::close(fd_);
  }
  bool ok() const { return ok_; }
  int queries() const { return queries_.load(); }

 private:
  int fd_;
  bool ok_ = false;
  std::atomic<bool> stop_{false};
  std::atomic<int> queries_{0};
  std::thread thread_;
};

TEST_F(EmailTest, ServerGivenByNameIsFoundThroughDns) {
  FakeDns dns(0x7F00000Au);
  ASSERT_TRUE(dns.ok());
  auto peer = smtp(2525);
  EmailSectionBuilder s;
  s.options = 0x02;
  s.serverName = "mail.example";
  s.dnsServer = 0x7F000035u;
  s.recipients = {{"a@x.org", 1}};
  s.messages = {{"by name", "dns", "", 1, 0, RegBit(20000), ""}};
  s.install();
  plc_reg[20000] = 1;
  ASSERT_TRUE(runUntil([&] { return !ReadLines(out_).empty() && !trigger(20000); })) << std::hex << EtnEmailStatus();
  // At least one, since the client may ask more than once.
  EXPECT_GE(dns.queries(), 1);
}

TEST_F(EmailTest, StartTlsOn587Delivers) {
  std::string cert = root_.path() + "/smtp";
  std::string out;
  ASSERT_EQ(RunCommand({"openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", cert + ".key", "-out",
                        cert + ".crt", "-days", "2", "-subj", "/CN=127.0.0.10"},
                       &out),
            0)
      << out;
  auto peer = smtp(587, cert);
  EmailSectionBuilder s;
  s.port = 587;
  s.recipients = {{"a@x.org", 1}};
  s.messages = {{"over tls", "tls", "", 1, 0, RegBit(20000), ""}};
  s.install();
  plc_reg[20000] = 1;
  ASSERT_TRUE(runUntil([&] { return !ReadLines(out_).empty() && !trigger(20000); })) << std::hex << EtnEmailStatus();
  // The flag comes from the server's record, so it shows that the mail itself arrived over TLS.
  EXPECT_NE(ReadLines(out_)[0].find("\"tls\": true"), std::string::npos);
}

TEST_F(EmailTest, Port587WithoutLibsslTimesOutAtTheGreeting) {
  auto peer = smtp(587, "");
  // The simulated device has no TLS library: the client's connect finds none.
  std::filesystem::create_directories(root_.path() + "/sim/nolib");
  // Empty files cannot be loaded as libraries, so both names are found but neither is usable.
  root_.writeFile("/sim/nolib/libssl.so", std::vector<uint8_t>());
  root_.writeFile("/sim/nolib/libssl.so.3", std::vector<uint8_t>());
  // Drops any library already held, so that the initialization below has to look for one again.
  email_openssl_release();
  ASSERT_EQ(email_openssl_initialize(), -1) << "no TLS library for e-mail";
  EmailSectionBuilder s;
  s.port = 587;
  s.recipients = {{"a@x.org", 1}};
  s.messages = {{"x", "y", "", 1, 0, RegBit(20000), ""}};
  s.install();
  pass();
  plc_reg[20000] = 1;
  ASSERT_TRUE(runUntil([&] { return EtnEmailSmtpState() == SMTP_WAIT_REPLY; }))
      << std::hex << EtnEmailStatus() << " main " << int(EtnEmailMainState()) << " smtp " << int(EtnEmailSmtpState()) << peer->log();
  // Until the time-out nothing is reported: twenty more passes leave the status at zero.
  pass(20);
  EXPECT_EQ(statusReg(), 0u);
  // Ten ticks beyond the limit, so the result does not hang on the exact tick at which the
  // time-out falls.
  advanceCounts(EMAIL_TIMEOUT_TICKS + 10);
  ASSERT_TRUE(runUntil([&] { return statusReg() != 0; }, 50));
  EXPECT_EQ(statusReg(), EMAIL_ST_REPLY_TIMEOUT | (3u << EMAIL_ST_STEP_SHIFT));
  EXPECT_TRUE(trigger(20000));
}

}  // namespace
