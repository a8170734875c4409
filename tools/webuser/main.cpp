// webuser: a user line of the web project's security file.
//
//   webuser [--realm REALM] [--level N] NAME PASSWORD
//       prints the line: NAME;md5(NAME:REALM:PASSWORD);LevelN;LevelN
//   webuser [--realm REALM] [--level N] -f FILE NAME PASSWORD
//       puts the user into FILE (config/security.cfg of the web project):
//       a new file starts with the realm line; an existing user's line is
//       replaced, any other line is kept. The file's realm must be REALM.
//
// REALM defaults to "Dravo", the realm of the web server; N (0 to 7, default
// 7) gives the user the rights Right0 to RightN. Lines end with CR LF.
// Exit codes: 0 done; 1 the file could not be read or written, or holds
// another realm; 2 bad command line.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "core/base/dravo_md5.h"

namespace {

const char kUsage[] =
    "usage: webuser [--realm REALM] [--level N] [-f FILE] NAME PASSWORD\n"
    "  prints the security.cfg line of user NAME (or puts it into FILE):\n"
    "  NAME;md5(NAME:REALM:PASSWORD);LevelN;LevelN\n"
    "  REALM defaults to Dravo; N (0-7, default 7) grants Right0 to RightN.\n"
    "  -f FILE: a new file starts with the realm line; an existing line of\n"
    "  NAME is replaced, the other lines stay.\n"
    "Exit codes: 0 done; 1 FILE cannot be read or written, or holds another\n"
    "realm; 2 bad command line.\n"
    "  webuser -f devroot/mnt/USB0/Dravo/config/security.cfg guest secret\n";

std::string Md5Hex(const std::string& text) {
  DravoMd5State state;
  dravo_md5_init(&state);
  dravo_md5_process(&state, reinterpret_cast<const uint8_t*>(text.data()), static_cast<long>(text.size()));
  uint8_t digest[16];
  dravo_md5_done(&state, digest);
  std::string out;
  char b[3];
  for (uint8_t x : digest) {
    std::snprintf(b, sizeof b, "%02x", x);
    out += b;
  }
  return out;
}

// Characters that would break the line format or the digest's fields.
bool Clean(const std::string& s, const char* forbidden) {
  for (char c : s)
    if (static_cast<unsigned char>(c) < 32 || std::strchr(forbidden, c)) return false;
  return !s.empty();
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  std::string realm = "Dravo", file;
  int level = 7;
  size_t i = 0;
  for (; i < args.size() && !args[i].empty() && args[i][0] == '-'; ++i) {
    if (args[i] == "--help" || args[i] == "-h") {
      std::fputs(kUsage, stdout);
      return 0;
    }
    if (args[i] == "--version") {
      std::puts("webuser (panel) " PANEL_VERSION);
      return 0;
    }
    if (i + 1 >= args.size()) break;
    if (args[i] == "--realm") {
      realm = args[++i];
    } else if (args[i] == "-f") {
      file = args[++i];
    } else if (args[i] == "--level") {
      char* end = nullptr;
      long v = std::strtol(args[i + 1].c_str(), &end, 10);
      if (args[i + 1].empty() || *end || v < 0 || v > 7) {
        std::fprintf(stderr, "webuser: the level is 0 to 7\n");
        return 2;
      }
      level = static_cast<int>(v);
      ++i;
    } else {
      break;
    }
  }
  if (args.size() - i != 2) {
    std::fputs(kUsage, stderr);
    return 2;
  }
  const std::string& name = args[i];
  const std::string& password = args[i + 1];
  if (!Clean(name, ";:") || !Clean(realm, ";:") || !Clean(password, "")) {
    std::fprintf(stderr,
                 "webuser: name and realm must be non-empty without ';', ':' or control characters; the password "
                 "must be non-empty without control characters\n");
    return 2;
  }
  std::string level5 = "Level" + std::to_string(level);
  std::string line = name + ";" + Md5Hex(name + ":" + realm + ":" + password) + ";" + level5 + ";" + level5;
  if (file.empty()) {
    std::printf("%s\r\n", line.c_str());
    return 0;
  }

  // Read the file (absent: a new one), replace or add the user's line.
  std::vector<std::string> lines;
  std::ifstream in(file, std::ios::binary);
  if (in) {
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::istringstream s(text);
    std::string l;
    while (std::getline(s, l)) {
      if (!l.empty() && l.back() == '\r') l.pop_back();
      lines.push_back(l);
    }
    if (lines.empty() || lines[0] != realm) {
      std::fprintf(stderr, "webuser: %s has the realm \"%s\", not \"%s\"\n", file.c_str(),
                   lines.empty() ? "" : lines[0].c_str(), realm.c_str());
      return 1;
    }
    while (lines.size() > 1 && lines.back().empty()) lines.pop_back();
  } else if (errno != ENOENT) {
    std::fprintf(stderr, "webuser: cannot read %s: %s\n", file.c_str(), std::strerror(errno));
    return 1;
  } else {
    lines.push_back(realm);
  }
  bool replaced = false;
  for (size_t k = 1; k < lines.size(); ++k) {
    if (lines[k].compare(0, name.size() + 1, name + ";") == 0) {
      lines[k] = line;
      replaced = true;
    }
  }
  if (!replaced) lines.push_back(line);
  std::string tmp = file + ".tmp";
  {
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    for (const std::string& l : lines) out << l << "\r\n";
    if (!out) {
      std::fprintf(stderr, "webuser: cannot write %s\n", tmp.c_str());
      return 1;
    }
  }
  if (std::rename(tmp.c_str(), file.c_str()) != 0) {
    std::fprintf(stderr, "webuser: cannot replace %s: %s\n", file.c_str(), std::strerror(errno));
    return 1;
  }
  std::printf("%s user %s in %s\n", replaced ? "replaced" : "added", name.c_str(), file.c_str());
  return 0;
}
