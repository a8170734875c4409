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
#include "support/email_section.h"
#include "support/netconfig.h"
#include "support/outside_peer.h"

struct EmailSectionBuilder : EmailSection {
  // Installs the section behind a messaging part of 4 bytes.
  void install() const {
    std::vector<uint8_t> b = EmailMessagingBody(*this);
    std::memcpy(sms_table_bl + NV_HDR, b.data(), b.size());
    NvHdr_Set(sms_table_bl, crc16(b.data(), b.size()), static_cast<uint32_t>(b.size()));
  }
};

inline std::vector<std::string> ReadLines(const std::string& path) {
  std::vector<std::string> out;
  std::ifstream f(path);
  std::string l;
  while (std::getline(f, l)) out.push_back(l);
  return out;
}
