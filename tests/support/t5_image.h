// Builder of IEC application code images and binding tables for tests, from
// a readable description: areas, initial values, strings, tasks, programs as
// 16-bit words, the variable map, binding slots and the ladder body that
// carries them. There is no IEC compiler: the layout is the runtime's own.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace t5img {

using Body = std::vector<uint8_t>;

enum Area { A8 = 0, A16, A32, A64, ATIME, ASTRING };

struct Task {
  std::string name;
  std::vector<uint16_t> programs;
};

struct Program {
  std::vector<uint16_t> code;  // 16-bit words
  uint16_t kind = 0;
  uint32_t word2 = 0;
};

struct MapVar {
  std::string symbol;          // empty: no symbol
  uint16_t type;               // type code (1 BOOL, 11 INT ...)
  uint16_t index;
  uint16_t dim = 1;
  uint16_t maxLen = 0;         // STRING
  uint16_t tag = 0;            // numeric tag (flag 0x02 when non-zero)
  uint16_t extraFlags = 0;
  // Complex type (type 127): data offset in the segment, type record offset.
  bool complex = false;
  uint32_t ctData = 0, ctType = 0;
  std::string profile = {};  // profile name (flag 0x08), at most 16 characters
  std::vector<uint8_t> props = {};  // properties (flag 0x04), to the definition's end
};

// Function-block class of the code's class list (section 4).
struct Class {
  uint16_t number;
  std::string name;
  bool required = true;
};
// Entry of the code's instance list (section 7): class number, the first
// word (non-zero: a standard block named by type id), the value; an
// optional instance name (extension entry 22).
struct Instance {
  uint16_t cls;
  uint16_t first = 0;
  uint32_t value = 0;
  std::string name = {};
};
// Retain section: count and first index of the retained run of each area
// (8, 16, 32, 64 bits, TIME, STRING), the layout CRC, the complex-type run.
struct Retain {
  uint16_t count[6] = {};
  uint16_t first[6] = {};
  uint32_t crc = 0;
  uint32_t ctLength = 0, ctOffset = 0;
};

struct App {
  uint32_t format = 1;
  std::string target = "T5RTI";
  std::string version = "1.00";
  std::string name = "Demo";
  uint16_t startMode = 0;
  uint32_t cycleTime = 100000;
  uint32_t buildStamp = 0x12345678;
  uint32_t sfcCrc = 0;
  uint32_t word15 = 0;  // section 15 (absent when 0)
  // Per area: allocated, initialised and declared counts (index 0 included).
  uint32_t alloc[6] = {8, 8, 8, 4, 4, 4};
  uint32_t init[6] = {8, 8, 8, 4, 4, 4};
  uint32_t decl[6] = {8, 8, 8, 4, 4, 4};
  std::vector<std::pair<uint16_t, uint8_t>> init8;
  std::vector<std::pair<uint16_t, uint16_t>> init16;
  std::vector<std::pair<uint16_t, uint32_t>> init32, initTime;
  std::vector<std::pair<uint16_t, uint64_t>> init64;
  std::vector<uint8_t> strMax;  // maximum length of strings 1, 2, ...
  uint32_t stringData = 0;       // minimum STRING data size (sizing record)
  std::vector<std::pair<uint16_t, std::string>> initStr;
  // Type flags per variable index (0x04 REAL, 0x08 LREAL); empty: none.
  std::vector<uint8_t> varTypes;
  std::vector<Task> tasks = {{"Main", {1}}};
  // One program that only returns: 0 is no instruction, and a program made
  // of it stops the application in its first cycle.
  std::vector<Program> programs = {{{68}}};
  std::vector<MapVar> map;
  bool mapVsi = false;
  uint32_t mapStamp = 1;
  int32_t heap = 0;   // extension entry 18
  // Complex types: segment size, its initial records {offset, bytes}, and
  // the raw type definitions (extension entries 9 and 10).
  uint32_t ctSegSize = 0;
  std::vector<std::pair<uint32_t, Body>> ctInit;
  Body ctDefs;
  uint32_t extCount = 0;
  // Running TIME variables, SFC steps and transitions (rows after row 0),
  // call-stack frames (0: the runtime's default).
  // External variables: {type, index} pairs (external variable 0, 1 ...).
  std::vector<std::pair<uint16_t, uint16_t>> xv;
  uint16_t xvAlloc = 0;  // allocated external variables (0: the pairs' count)
  // Block instances 1 .. lastInstance and custom functions 1 .. count (rows
  // for the block library to bind).
  uint16_t lastInstance = 0;
  std::vector<std::string> customFunctions;
  // Classes and instances; lastInstance is then the allocation (at least
  // the instances' count). Without instances, lastInstance entries of class 1.
  std::vector<Class> classes;
  std::vector<Instance> instances;
  uint32_t wishedInstanceData = 0;
  bool hasRetain = false;
  Retain retain;
  uint16_t activeTimers = 0, steps = 0, transitions = 0, callStack = 0;  // 0: just enough for the entries used
  // Extension entries written by a builder given the blob's offset in the
  // image (offsets inside it count from the image start): AS-i
  // configuration (3), bus-driver list (7), CAN definition (17).
  std::function<Body(uint32_t at)> asi, busDrivers, canDef;
  // String tables (extension entry 15) and stored signals (16).
  std::function<Body(uint32_t at)> strTables, signals;
  // Recipes (13) and variable lists (14).
  std::function<Body(uint32_t at)> recipes, varLists;
  // Static events (4), external-exchange connections (5) and variables (6),
  // event-table versions (24).
  std::function<Body(uint32_t at)> staticEvents, eaxCnx, eaxVar, eaVersions;
  // Runtime Modbus configuration (extension entry 2).
  std::function<Body(uint32_t at)> mbConfig;
  uint32_t password = 0;  // extension entry 1
};

// String tables: per table its first id and the texts of ids first.. (an
// empty optional: no text).
struct StrTable {
  uint32_t first;
  std::vector<std::optional<std::string>> texts;
};
std::function<Body(uint32_t)> StringTables(const std::vector<StrTable>& tables);
// Static event table: records {type, index, number, bands of b bytes in
// the image's order, optional segment offset}.
struct StaticEvent {
  uint8_t type;
  uint16_t index;
  uint16_t number;
  std::vector<uint8_t> up = {}, down = {};
  std::optional<uint32_t> segOffset = {};
};
std::function<Body(uint32_t)> StaticEvents(const std::vector<StaticEvent>& events);
// External exchange: connections {port, flags, remote address} with their
// variable records {type, mode, index, event number, optional offset}.
struct EaxVar {
  uint8_t type;
  uint8_t mode;
  uint16_t index;
  uint16_t number = 0;
  std::optional<uint32_t> segOffset = {};
};
struct EaxCnx {
  uint16_t port;
  uint16_t flags = 0;
  std::string address = "127.0.0.1";
  std::vector<EaxVar> vars;
};
// Both tables (entries 5 and 6) of the connections, records in order.
void EaxTables(App& app, const std::vector<EaxCnx>& cnx);
// Stored signals: per signal its points {time ms, value}.
std::function<Body(uint32_t)> Signals(const std::vector<std::vector<std::pair<uint32_t, float>>>& signals);

// CAN definition (version 2 with its scaling pairs).
struct CanPort {
  std::string name = "can0";
  uint16_t mode = 0, options = 0;
};
struct CanMsg {
  uint32_t id;
  uint32_t period = 0, maxInterval = 0;  // ms: cyclic period or minimum interval, maximum interval
  uint16_t port = 0;
  uint8_t length = 8;
  uint8_t flags = 0;                      // low nibble send mode, 0x40, 0x80 with init
  std::vector<uint8_t> init = {};         // 8 initial bytes (flag 0x80 added)
};
struct CanMap {
  uint16_t msg;        // index in the receive or send list
  uint8_t pos = 0, kind = 1, mask = 0, length = 1, canType = 14, swap = 0, send = 0, varType = 14;
  uint16_t varIndex = 1;
  uint32_t segOffset = 0;
  float gain = 1.0f, offset = 0.0f;
};
struct CanDef {
  std::vector<CanPort> ports = {CanPort{}};
  std::vector<CanMsg> rcv, snd;
  std::vector<CanMap> maps;
  uint16_t appSlots = 0;
};
std::function<Body(uint32_t)> CanDefinition(const CanDef& def);

// Bus-driver list: drivers, each a run of definition records {level,
// properties} (lengths computed).
struct DrvRecord {
  uint16_t level;
  uint16_t nodeId = 0;                // master
  uint16_t type = 0, index = 0;       // variable
  uint32_t segOffset = 0;
  std::vector<uint8_t> props = {};
};
struct BusDriver {
  std::string name;
  std::vector<DrvRecord> records;
};
std::function<Body(uint32_t)> BusDriverList(const std::vector<BusDriver>& drivers);

Body Image(const App& app);

// IEC variable address (CorvaneVarLoc).
uint32_t VarLoc(uint32_t area, uint32_t index, bool complex = false);
// Binding slot of a register bit address (inverse of the slot rule).
uint32_t SlotOf(uint32_t registerBitAddress);
// 6,464-word binding table from slot -> variable address.
Body Bindings(const std::map<uint32_t, uint32_t>& slots);
// Ladder body carrying the application: block head, code, binding table.
Body AppBlock(const Body& code, const Body& bindings);

}  // namespace t5img

namespace t5img {
// Writes the image as "/mnt/cfg/t5.cod" and cold-starts it in this process
// (the runtime's own memory manager, the user block library when the root
// has one, and start); 0 or the start's code.
int StartApp(const Body& code);
// Stops and releases whatever runs (the runtime's own reset).
void StopApp();
}  // namespace t5img
