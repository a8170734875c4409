// The IEC 61131-3 application of a description: its settings ([iec]), its
// variables ([variables]) and its programs ([program NAME], instruction
// mnemonics), turned into the code image the controller's IEC runtime runs
// and the table that binds variables to registers. The format is described
// in docs/user/iec.md.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace appbuild {

class IecApp {
 public:
  // A line of [iec], [variables] or a program; its words as the description
  // reader splits them ("quoted" texts keep their leading quote). False with
  // what is wrong in *error.
  bool setting(const std::vector<std::string>& w, std::string* error);
  bool variable(int line, const std::vector<std::string>& w, std::string* error);
  // Opens the program NAME; its instructions follow.
  bool program(const std::string& name, std::string* error);
  void instruction(int line, const std::vector<std::string>& w);

  bool present() const { return present_; }
  void markPresent() { present_ = true; }
  const std::string& name() const { return name_; }

  // A Modbus window of the controller's Modbus TCP server: kind 0 holding
  // registers, 1 input registers, 2 coils, 3 discrete inputs; the variables
  // it holds, from address 0 on.
  bool modbusWindow(int kind, int line, const std::vector<std::string>& names, std::string* error);
  bool hasModbusWindows() const { return !windows_.empty(); }

  // The code image, the 6,464-slot binding table and the Modbus map (four
  // window starts as IEC variable addresses, then four sizes); false with
  // the line and what is wrong.
  bool build(std::vector<uint8_t>* code, std::vector<uint8_t>* bindings, std::vector<uint32_t>* modbusMap, int* line,
             std::string* error);

 private:
  struct Var {
    std::string name;
    std::string type;        // BOOL, INT, ... or the block's name for an instance
    int area = 0;            // storage area (t5img::Area), -1 for a block instance
    uint16_t index = 0;      // data index in its area, or the instance number
    std::string initial;     // as written ("" none)
    int maxLen = 0;          // STRING
    bool retain = false;
    std::string binding;     // register name ("" none)
    int line = 0;
    bool constant = false;   // a literal of the programs
  };
  struct Line {
    int number;
    std::vector<std::string> words;
  };
  struct Program {
    std::string name;
    std::vector<Line> lines;
  };

  const Var* find(const std::string& name) const;
  // A variable holding the literal as the given type (made once per value).
  bool literal(const std::string& text, const std::string& type, const Var** out, std::string* error);
  bool assemble(const Program& p, std::vector<uint16_t>* code, int* line, std::string* error);

  struct Window {
    int line;
    std::vector<std::string> names;
  };
  std::map<int, Window> windows_;
  bool present_ = false;
  std::string name_ = "Application";
  uint32_t cycleUs_ = 100000;
  std::vector<Var> vars_;
  std::vector<Var> constants_;
  std::vector<Program> programs_;
};

}  // namespace appbuild
