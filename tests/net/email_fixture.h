// E-mail section builder and a fixture that runs the client against an
// outside SMTP server (aiosmtpd) on loopback in the test's own namespace.
#pragma once

#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "core/regs/plc_reg.h"
#include "core/tables/crc.h"
#include "core/tables/nvram.h"
#include "net/email.h"
#include "net_fixture.h"
#include "support/netconfig.h"

// Bit address of register word w, and of its bit b.
inline uint32_t RegBit(uint32_t w, uint32_t b = 0) { return 1024u + 16u * w + b; }

struct EmailSectionBuilder {
  struct Recipient { std::string address; uint8_t group; uint32_t reg = 0; };
  struct Message { std::string body, subject, path; uint8_t group, mode; uint32_t trigger; std::string values; };
  struct Descriptor { uint32_t reg; uint8_t bits, format, width, flags, point; };
  std::vector<Recipient> recipients;
  std::vector<Message> messages;
  std::vector<Descriptor> descriptors;
  std::string ehlo = "panel.local", sender = "panel@x.org", user = "user", password = "secret", serverName;
  uint32_t server = 0x7F00000Au, dnsServer = 0, statusReg = RegBit(20010);
  uint16_t port = 2525;
  uint8_t options = 0, auth = 1;
  uint32_t sizeOverride = 0;

  std::vector<uint8_t> build() const {
    const uint32_t base = 0x1000;
    std::string strings;
    auto str = [&](const std::string& s) {
      uint32_t at = static_cast<uint32_t>(strings.size());
      strings += s;
      return at;
    };
    uint32_t ehloAt = str(ehlo), senderAt = str(sender), userAt = str(user), pwAt = str(password);
    uint32_t nameAt = str(serverName);
    Bytes rec;
    for (const Recipient& r : recipients) {
      if (r.reg) rec.u32(r.reg).u32(0);
      else rec.u32(str(r.address)).u32(static_cast<uint32_t>(r.address.size()));
      rec.fill(8, 0).u8(r.group).fill(3, 0);
    }
    Bytes msg, lists, desc;
    for (const Message& m : messages) {
      uint32_t at = str(m.body + m.subject + m.path);
      msg.u32(at).u32(static_cast<uint32_t>(m.body.size())).u8(m.group).u8(static_cast<uint8_t>(m.subject.size()))
          .u8(static_cast<uint8_t>(m.path.size())).u8(m.mode).u32(m.trigger);
      uint32_t listAt = str(m.values);
      lists.u32(listAt).u32(static_cast<uint32_t>(m.values.size()));
    }
    for (const Descriptor& d : descriptors)
      desc.u32(d.reg).u8(d.bits).u8(d.format).u8(d.width).u8(d.flags).u8(d.point).fill(3, 0);
    uint32_t posMsg = 100 + static_cast<uint32_t>(rec.size());
    uint32_t posDesc = posMsg + static_cast<uint32_t>(msg.size());
    uint32_t posStr = posDesc + static_cast<uint32_t>(desc.size() + lists.size());
    uint32_t size = posStr + static_cast<uint32_t>(strings.size());
    if (size <= 152) size = 160;
    auto off = [&](uint32_t pos) { return pos - 100 + base; };
    Bytes s;
    s.u32(sizeOverride ? sizeOverride : size).u32(0x454D414C).u32(base).u32(static_cast<uint32_t>(rec.size()))
        .u32(0).u32(0).u32(off(posMsg)).u32(static_cast<uint32_t>(msg.size())).u32(off(posDesc))
        .u32(static_cast<uint32_t>(desc.size())).u32(off(posStr)).u32(0).u32(statusReg).u32(ehloAt)
        .u32(senderAt).u32(userAt).u32(pwAt).u32(0).u32((options & 0x02) ? nameAt : server).u32(dnsServer)
        .u32(0).u16(port).u16(0)
        .u8(static_cast<uint8_t>(ehlo.size())).u8(static_cast<uint8_t>(sender.size()))
        .u8(static_cast<uint8_t>(user.size())).u8(static_cast<uint8_t>(password.size())).u8(0)
        .u8(static_cast<uint8_t>(serverName.size())).u8(options).u8(0).u8(auth).fill(3, 0);
    s.raw(rec.vec()).raw(msg.vec()).raw(desc.vec()).raw(lists.vec()).str(strings);
    while (s.size() < size) s.u8(0);
    return s.vec();
  }

  // Installs the section behind a messaging part of 4 bytes.
  void install() const {
    std::vector<uint8_t> sec = build();
    Bytes body;
    body.u32(4).raw(sec);
    std::memcpy(sms_table_bl + NV_HDR, body.data(), body.size());
    NvHdr_Set(sms_table_bl, crc16(body.data(), body.size()), static_cast<uint32_t>(body.size()));
  }
};

// An outside process (argv) whose "ready" line is awaited; its standard
// input is a pipe, closed when the object goes, and it is then ended by its id.
class Peer {
 public:
  explicit Peer(const std::vector<std::string>& argv, const std::string& marker = "ready") {
    int in[2], out[2];
    if (::pipe(in) != 0 || ::pipe(out) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(in[0], 0);
      ::dup2(out[1], 1);
      ::dup2(out[1], 2);
      ::close(in[1]);
      ::close(out[0]);
      std::vector<char*> a;
      for (const std::string& s : argv) a.push_back(const_cast<char*>(s.c_str()));
      a.push_back(nullptr);
      ::execvp(a[0], a.data());
      ::_exit(127);
    }
    ::close(in[0]);
    ::close(out[1]);
    stdin_ = in[1];
    FILE* f = ::fdopen(out[0], "r");
    char line[512];
    while (f && std::fgets(line, sizeof line, f)) {
      if (std::string(line).find(marker) != std::string::npos) {
        ready_ = true;
        break;
      }
      log_ += line;
    }
    out_ = f;
  }
  ~Peer() {
    if (stdin_ >= 0) ::close(stdin_);
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
    if (out_) std::fclose(out_);
  }
  bool ready() const { return ready_; }
  const std::string& log() const { return log_; }

 private:
  pid_t pid_ = -1;
  int stdin_ = -1;
  FILE* out_ = nullptr;
  bool ready_ = false;
  std::string log_;
};

inline std::vector<std::string> ReadLines(const std::string& path) {
  std::vector<std::string> out;
  std::ifstream f(path);
  std::string l;
  while (std::getline(f, l)) out.push_back(l);
  return out;
}
