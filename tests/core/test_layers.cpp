// The layer rule over the sources' #include lines: a module includes only
// headers of its own layer or of the layers below it, except for the edges
// written in layers_allow.txt. An allowed edge that no longer exists must
// leave the list too, so that it stays the short list of real exceptions.
// The same rule over the built objects' symbols catches a declaration written
// out by hand instead of included.
#include <gtest/gtest.h>
#include <unistd.h>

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

const fs::path kTree = fs::path(PANEL_SOURCE_DIR);

// Source files and objects are named by their path under src/ ("data/cfm.cpp")
// or, for the simulated peripherals, under the tree ("sim/io_sim.cpp").
// platform and sim < core base < devices, graphics < data, comm, net <
// ladder, iec, ieclib < hmi, sysscreens, webhmi < core/run, core/protocol <
// main.
int LayerOf(const std::string& rel) {
  std::string top = rel.substr(0, rel.find('/'));
  if (top == "platform" || top == "sim") return 0;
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

// The name of a file of the tree, as above; "" outside src/ and sim/.
std::string NameOf(const fs::path& tree, const fs::path& file) {
  std::string rel = fs::relative(file, tree).lexically_normal().generic_string();
  if (rel.rfind("src/", 0) == 0) return rel.substr(4);
  if (rel.rfind("sim/", 0) == 0) return rel;
  return "";
}

// The included file's name, or "" when it is not one of ours. Quoted names
// are looked up beside the includer first; both forms then under src/ and
// the tree's root, the build's two include folders.
std::string Resolve(const fs::path& tree, const fs::path& from, const std::string& inc, bool quoted) {
  std::error_code ec;
  if (quoted) {
    fs::path local = fs::weakly_canonical(from.parent_path() / inc, ec);
    if (!ec && fs::is_regular_file(local)) return NameOf(tree, local);
  }
  for (const fs::path& base : {tree / "src", tree})
    if (fs::is_regular_file(base / inc, ec)) return NameOf(tree, base / inc);
  return "";
}

std::set<std::string> UpwardEdges(const fs::path& tree) {
  std::set<std::string> edges;
  const std::regex include(R"re(^\s*#\s*include\s*([<"])([^>"]+)[>"])re");
  for (const char* top : {"src", "sim"}) {
    if (!fs::exists(tree / top)) continue;
    for (const auto& entry : fs::recursive_directory_iterator(tree / top)) {
      if (!entry.is_regular_file()) continue;
      std::string ext = entry.path().extension().string();
      if (ext != ".cpp" && ext != ".h" && ext != ".inc") continue;
      std::string rel = NameOf(tree, entry.path());
      std::ifstream in(entry.path());
      std::string line;
      std::smatch m;
      while (std::getline(in, line)) {
        if (line.find("include") == std::string::npos || !std::regex_search(line, m, include)) continue;
        std::string target = Resolve(tree, entry.path(), m[2], m[1] == "\"");
        if (target.empty()) continue;
        if (LayerOf(target) > LayerOf(rel)) edges.insert(rel + " -> " + target);
      }
    }
  }
  return edges;
}

std::set<std::string> AllowList() {
  std::set<std::string> allowed;
  std::ifstream in(kTree / "tests/core/layers_allow.txt");
  std::string line;
  while (std::getline(in, line)) {
    line = line.substr(0, line.find('#'));
    while (!line.empty() && (line.back() == ' ' || line.back() == '\t')) line.pop_back();
    if (!line.empty()) allowed.insert(line);
  }
  return allowed;
}

std::string Stem(const std::string& name) { return name.substr(0, name.rfind('.')); }

// Upward references between the library's objects, as "file -> defining
// file" ("data/cfm.cpp -> core/run/main_loop.cpp"), each with one symbol for
// the message.
std::map<std::string, std::string> UpwardReferences(const fs::path& objects, size_t* symbolsRead) {
  std::string cmd = "nm -A -g -P";
  for (const char* top : {"src", "sim"}) {
    if (!fs::exists(objects / top)) continue;
    for (const auto& entry : fs::recursive_directory_iterator(objects / top)) {
      if (!entry.is_regular_file() || entry.path().extension() != ".o") continue;
      // An object whose source moved away stays in the build folder: skip it.
      fs::path source = kTree / fs::relative(entry.path(), objects);
      if (fs::exists(source.replace_extension())) cmd += " '" + entry.path().string() + "'";
    }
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
    file = NameOf(objects, fs::path(file.substr(0, file.size() - 1)));  // "data/cfm.cpp.o"
    file = file.substr(0, file.size() - 2);                             // "data/cfm.cpp"
    if (type == "U") uses[file].push_back(symbol);
    else if (type != "W" && type != "V" && type != "w" && type != "v") definedIn.emplace(symbol, file);
  }
  ::pclose(nm);
  *symbolsRead = definedIn.size();
  std::map<std::string, std::string> up;
  for (const auto& [file, symbols] : uses)
    for (const auto& symbol : symbols) {
      auto def = definedIn.find(symbol);
      if (def == definedIn.end() || LayerOf(def->second) <= LayerOf(file)) continue;
      up.emplace(file + " -> " + def->second, symbol);
    }
  return up;
}

// The references that the list does not allow: a file may take symbols of a
// higher module only where the list lets it include that module's header
// (same path, either extension), never the rest of the header's folder.
std::map<std::string, std::string> NotAllowed(const std::map<std::string, std::string>& refs,
                                              const std::set<std::string>& allowed) {
  std::set<std::string> modules;
  for (const auto& a : allowed) modules.insert(Stem(a));
  std::map<std::string, std::string> out;
  for (const auto& [edge, symbol] : refs)
    if (!modules.count(Stem(edge))) out.emplace(edge, symbol);
  return out;
}

// A small source tree of the test's own for the checker's cases.
class Tree {
 public:
  Tree() {
    char tmpl[] = "/tmp/layers-XXXXXX";
    root_ = ::mkdtemp(tmpl);
  }
  ~Tree() {
    std::error_code ec;
    fs::remove_all(root_, ec);
  }
  void put(const std::string& rel, const std::string& text) const {
    fs::create_directories((root_ / rel).parent_path());
    std::ofstream(root_ / rel) << text;
  }
  const fs::path& root() const { return root_; }

 private:
  fs::path root_;
};

}  // namespace

// An upward reference is allowed where the list allows the file an include of
// the defining object's header.
TEST(Layers, NoUpwardReferenceBetweenObjectsOutsideTheAllowList) {
  const fs::path objects = fs::path(PANEL_BINARY_DIR) / "CMakeFiles/panelcore.dir";
  if (!fs::exists(objects / "src")) GTEST_SKIP() << "no objects under " << objects;
  size_t symbols = 0;
  std::map<std::string, std::string> refs = UpwardReferences(objects, &symbols);
  ASSERT_GT(symbols, 0u) << "nm read no symbols of the library";
  std::ostringstream added;
  for (const auto& [edge, symbol] : NotAllowed(refs, AllowList())) added << "  " << edge << " (" << symbol << ")\n";
  EXPECT_TRUE(added.str().empty()) << "upward references not allowed by tests/core/layers_allow.txt:\n"
                                   << added.str();
}

TEST(Layers, NoUpwardIncludeOutsideTheAllowList) {
  std::set<std::string> edges = UpwardEdges(kTree);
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

// The tool that prints the largest call cycle runs on this build's objects;
// the modules inside the loop calling down only keeps the cycle at the ladder,
// the IEC runtime and its library, well under a third of the objects.
TEST(Layers, LargestCallCycleStaysUnderAThird) {
  const fs::path objects = fs::path(PANEL_BINARY_DIR) / "CMakeFiles/panelcore.dir";
  if (!fs::exists(objects / "src")) GTEST_SKIP() << "no objects under " << objects;
  const std::string cmd = "python3 '" + (kTree / "tools/callcycle/callcycle.py").string() + "' '" +
                          std::string(PANEL_BINARY_DIR) + "' --members 2>&1";
  FILE* p = ::popen(cmd.c_str(), "r");
  ASSERT_NE(p, nullptr);
  std::string out;
  char buf[4096];
  while (size_t n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
  ASSERT_EQ(::pclose(p), 0) << out;
  unsigned cycle = 0, total = 0;
  ASSERT_EQ(std::sscanf(out.c_str(), "largest call cycle: %u of %u objects", &cycle, &total), 2) << out;
  EXPECT_GT(total, 0u);
  EXPECT_LE(3 * cycle, total) << out;
  EXPECT_EQ(out.find("core/run/"), std::string::npos) << "the top layer is in a cycle:\n" << out;
}

TEST(Layers, LayerOrder) {
  struct Case {
    const char* file;
    int layer;
  } cases[] = {
      {"platform/platform.h", 0}, {"sim/io_sim.h", 0},        {"core/base/bytes.h", 1},
      {"core/regs/plc_reg.h", 1}, {"graphics/gdi_dc.h", 2},   {"devices/touch.h", 2},
      {"net/enet.h", 3},          {"iec/corvane.h", 4},       {"hmi/objm.h", 5},
      {"core/run/main_loop.h", 6}, {"core/protocol/cmd.h", 6}, {"main.cpp", 7},
  };
  for (const auto& c : cases) EXPECT_EQ(LayerOf(c.file), c.layer) << c.file;
}

// The checker itself, on a tree of its own: every form of include is seen,
// the simulated peripherals are looked at, and what the list allows is one
// module, not its folder.
TEST(Layers, CheckerSeesEveryIncludeFormAndTheSimulatedPeripherals) {
  Tree t;
  t.put("src/hmi/objm.h", "");
  t.put("src/core/regs/plc_reg.h", "");
  t.put("src/core/base/bytes.h", "");
  t.put("sim/io_sim.h", "");
  t.put("src/data/quoted.cpp", "#include \"hmi/objm.h\"\n");
  t.put("src/data/angled.cpp", "#include <hmi/objm.h>\n#include <cstdio>\n");
  t.put("src/data/spaced.cpp", "  #  include<hmi/objm.h>\n");
  t.put("src/data/down.cpp", "#include <core/base/bytes.h>\n#include \"sim/io_sim.h\"\n");
  t.put("sim/dump.cpp", "#include \"core/regs/plc_reg.h\"\n#include \"sim/io_sim.h\"\n");
  t.put("src/platform/soc.cpp", "#include \"sim/io_sim.h\"\n");
  EXPECT_EQ(UpwardEdges(t.root()), (std::set<std::string>{"data/angled.cpp -> hmi/objm.h",
                                                          "data/quoted.cpp -> hmi/objm.h",
                                                          "data/spaced.cpp -> hmi/objm.h",
                                                          "sim/dump.cpp -> core/regs/plc_reg.h"}));
}

TEST(Layers, AnAllowedHeaderAllowsItsOwnModuleOnly) {
  const std::set<std::string> allowed = {"comm/pmgr.cpp -> core/run/main_loop.h"};
  const std::map<std::string, std::string> refs = {
      {"comm/pmgr.cpp -> core/run/main_loop.cpp", "ExecuteSubLoop_Wait"},
      {"comm/pmgr.cpp -> core/run/plc_scan.cpp", "SetPlcMode"},
      {"comm/talk.cpp -> core/run/main_loop.cpp", "ExecuteSubLoop_Wait"},
  };
  const std::map<std::string, std::string> want = {
      {"comm/pmgr.cpp -> core/run/plc_scan.cpp", "SetPlcMode"},
      {"comm/talk.cpp -> core/run/main_loop.cpp", "ExecuteSubLoop_Wait"},
  };
  EXPECT_EQ(NotAllowed(refs, allowed), want);
}
