// The layer rule over the sources' #include lines: a module includes only
// headers of its own layer or of the layers below it, except for the edges
// written in layers_allow.txt. An allowed edge that no longer exists must
// leave the list too, so that it stays the short list of real exceptions.
// The same rule over the built objects' symbols catches a declaration written
// out by hand instead of included.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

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

// Upward references between the library's objects of src/, as "file ->
// folder/" (the folder of the object that defines the symbol), each with one
// symbol for the message.
std::map<std::string, std::string> UpwardReferences(const fs::path& objects) {
  std::string cmd = "nm -A -g -P";
  for (const auto& entry : fs::recursive_directory_iterator(objects)) {
    if (!entry.is_regular_file() || entry.path().extension() != ".o") continue;
    // An object whose source moved away stays in the build folder: skip it.
    fs::path source = kSrc / fs::relative(entry.path(), objects);
    if (fs::exists(source.replace_extension())) cmd += " '" + entry.path().string() + "'";
  }
  std::map<std::string, std::string> definedIn;
  std::map<std::string, std::vector<std::string>> uses;
  FILE* nm = ::popen((cmd + " 2>/dev/null").c_str(), "r");
  if (!nm) return {};
  char buf[4096];
  while (std::fgets(buf, sizeof buf, nm)) {
    // "<object>: <symbol> <type> ..."
    std::istringstream line(buf);
    std::string file, symbol, type;
    if (!(line >> file >> symbol >> type) || file.size() < 4) continue;
    file = fs::relative(fs::path(file.substr(0, file.size() - 1)), objects).generic_string();
    file = file.substr(0, file.size() - 2);  // "data/cfm.cpp"
    if (type == "U") uses[file].push_back(symbol);
    else if (type != "W" && type != "V" && type != "w" && type != "v") definedIn.emplace(symbol, file);
  }
  ::pclose(nm);
  std::map<std::string, std::string> up;
  for (const auto& [file, symbols] : uses)
    for (const auto& symbol : symbols) {
      auto def = definedIn.find(symbol);
      if (def == definedIn.end() || LayerOf(def->second) <= LayerOf(file)) continue;
      std::string folder = def->second.substr(0, def->second.rfind('/') + 1);
      up.emplace(file + " -> " + folder, symbol);
    }
  return up;
}

}  // namespace

// An upward reference is allowed where the list allows the file an include of
// the defining object's folder.
TEST(Layers, NoUpwardReferenceBetweenObjectsOutsideTheAllowList) {
  const fs::path objects = fs::path(PANEL_BINARY_DIR) / "CMakeFiles/panelcore.dir/src";
  if (!fs::exists(objects)) GTEST_SKIP() << "no objects under " << objects;
  std::set<std::string> allowedFolders;
  for (const auto& a : AllowList()) allowedFolders.insert(a.substr(0, a.rfind('/') + 1));
  std::map<std::string, std::string> refs = UpwardReferences(objects);
  ASSERT_FALSE(refs.empty()) << "nm found no upward reference at all; the design edges make some";
  std::ostringstream added;
  for (const auto& [edge, symbol] : refs)
    if (!allowedFolders.count(edge)) added << "  " << edge << " (" << symbol << ")\n";
  EXPECT_TRUE(added.str().empty()) << "upward references not allowed by tests/core/layers_allow.txt:\n"
                                   << added.str();
}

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
