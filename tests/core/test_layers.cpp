// The layer rule over the sources' #include lines: a module includes only
// headers of its own layer or of the layers below it, except for the edges
// written in layers_allow.txt. An allowed edge that no longer exists must
// leave the list too, so that it stays the short list of real exceptions.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>

namespace fs = std::filesystem;

namespace {

const fs::path kSrc = fs::path(PANEL_SOURCE_DIR) / "src";

// platform < core base < devices, graphics < data, comm, net < ladder, iec,
// ieclib < hmi, sysscreens, webhmi < core/run, core/protocol < main.
int LayerOf(const std::string& rel) {
  std::string top = rel.substr(0, rel.find('/'));
  if (top == "platform") return 0;
  if (top == "core") {
    std::string sub = rel.substr(5, rel.find('/', 5) - 5);
    return (sub == "run" || sub == "protocol") ? 6 : 1;
  }
  if (top == "devices" || top == "graphics") return 2;
  if (top == "data" || top == "comm" || top == "net") return 3;
  if (top == "ladder" || top == "iec" || top == "ieclib") return 4;
  if (top == "hmi" || top == "sysscreens" || top == "webhmi") return 5;
  return 7;  // main.cpp
}

// The included file, relative to src/, or "" when it is not one of ours.
std::string Resolve(const fs::path& from, const std::string& inc) {
  std::error_code ec;
  fs::path local = fs::weakly_canonical(from.parent_path() / inc, ec);
  if (!ec && fs::exists(local)) return fs::relative(local, kSrc).generic_string();
  if (fs::exists(kSrc / inc)) return fs::path(inc).lexically_normal().generic_string();
  return "";
}

std::set<std::string> UpwardEdges() {
  std::set<std::string> edges;
  const std::regex include(R"re(^\s*#\s*include\s+"([^"]+)")re");
  for (const auto& entry : fs::recursive_directory_iterator(kSrc)) {
    if (!entry.is_regular_file()) continue;
    std::string ext = entry.path().extension().string();
    if (ext != ".cpp" && ext != ".h" && ext != ".inc") continue;
    std::string rel = fs::relative(entry.path(), kSrc).generic_string();
    std::ifstream in(entry.path());
    std::string line;
    std::smatch m;
    while (std::getline(in, line)) {
      if (line.find("include") == std::string::npos || !std::regex_search(line, m, include)) continue;
      std::string target = Resolve(entry.path(), m[1]);
      if (target.empty() || target.rfind("..", 0) == 0) continue;
      if (LayerOf(target) > LayerOf(rel)) edges.insert(rel + " -> " + target);
    }
  }
  return edges;
}

std::set<std::string> AllowList() {
  std::set<std::string> allowed;
  std::ifstream in(fs::path(PANEL_SOURCE_DIR) / "tests/core/layers_allow.txt");
  std::string line;
  while (std::getline(in, line)) {
    line = line.substr(0, line.find('#'));
    while (!line.empty() && (line.back() == ' ' || line.back() == '\t')) line.pop_back();
    if (!line.empty()) allowed.insert(line);
  }
  return allowed;
}

}  // namespace

TEST(Layers, NoUpwardIncludeOutsideTheAllowList) {
  std::set<std::string> edges = UpwardEdges();
  std::set<std::string> allowed = AllowList();
  std::ostringstream added, stale;
  for (const auto& e : edges)
    if (!allowed.count(e)) added << "  " << e << "\n";
  for (const auto& a : allowed)
    if (!edges.count(a)) stale << "  " << a << "\n";
  EXPECT_TRUE(added.str().empty()) << "upward includes not in tests/core/layers_allow.txt:\n"
                                   << added.str();
  EXPECT_TRUE(stale.str().empty()) << "allowed edges that no longer exist (remove them):\n"
                                   << stale.str();
}

TEST(Layers, LayerOrder) {
  struct Case {
    const char* file;
    int layer;
  } cases[] = {
      {"platform/platform.h", 0}, {"core/base/bytes.h", 1},   {"core/regs/plc_reg.h", 1},
      {"graphics/gdi_dc.h", 2},   {"devices/touch.h", 2},     {"net/enet.h", 3},
      {"iec/corvane.h", 4},       {"hmi/objm.h", 5},          {"core/run/main_loop.h", 6},
      {"core/protocol/cmd.h", 6}, {"main.cpp", 7},
  };
  for (const auto& c : cases) EXPECT_EQ(LayerOf(c.file), c.layer) << c.file;
}
