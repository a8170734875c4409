// DNS answers, DHCP datagrams and SMTP reply lines as peers send them: the
// first byte chooses the parser. Nothing may be read past the bytes given.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "net/dhcpClient.h"
#include "net/dnsClient.h"
#include "net/email.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1 || size > 4096) return 0;
  uint8_t kind = data[0] % 3;
  std::vector<uint8_t> in(data + 1, data + size);  // exactly the received bytes
  switch (kind) {
    case 0: {
      uint32_t a = 0;
      uint16_t id = in.size() >= 2 ? static_cast<uint16_t>(in[0] | in[1] << 8) : 0;
      DNS_ParseAnswer(in.data(), in.size(), id, true, &a);
      uint8_t name[300];
      std::string text(in.begin(), in.end());
      DNS_EncodeName(text.c_str(), name, sizeof name);
      break;
    }
    case 1: {
      const uint8_t* payload = nullptr;
      int n = DHCP_CheckDatagram(in.data(), in.size(), &payload);
      DhcpOffered o{};
      if (n >= 0) DHCP_ParseMessage(payload, static_cast<size_t>(n), &o);
      DHCP_ParseMessage(in.data(), in.size(), &o);
      break;
    }
    default: {
      // The client's receive area is a fixed buffer, never null, even when
      // it holds nothing yet.
      std::vector<char> rx(in.size() + 1);
      if (!in.empty()) std::memcpy(rx.data(), in.data(), in.size());
      uint32_t length = static_cast<uint32_t>(in.size());
      while (EmailReplyParse(rx.data(), &length) != 0) {
      }
      break;
    }
  }
  return 0;
}
