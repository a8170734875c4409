// Walks every way through an assembled ladder program with the depth of its
// logic stack, as the controller's interpreter keeps it: contacts push, coils
// and jumps pop, the logic instructions combine the top values, compares,
// TRUE and FALSE write the top without pushing, timers and counters take it
// as their input. A call runs its subroutine on the same stack.
#include "tools/appbuild/ladder_check.h"

#include <map>
#include <set>
#include <string>
#include <tuple>
#include <vector>

namespace appbuild {

namespace {

constexpr int kDepth = 19;   // rung values the controller's logic stack holds
constexpr int kCalls = 8;    // nested calls it allows
// Counts distinct states, not statements: one statement reached at two depths counts twice. When
// the limit stops the walk, the faults found so far are still reported, and with none found the
// program passes.
constexpr size_t kStates = 200000;  // a program whose ways pass this is not followed further

// The kind fixes the depth change and the ways onward. Push adds 1, Pop and Combine2 take 1,
// Combine3 takes 2, and Result, Input, Skip and Branch keep the depth. Jump, Call and Return take
// 1 whether or not they are taken.
enum class Use { Neutral, Push, Pop, Combine2, Combine3, Result, Input, Jump, Call, Return, Skip, End, Branch };

// Builds the table on the first call and looks mnemonics up by exact spelling. One that is not
// listed counts as Neutral, so a new instruction that pushes or pops has to be entered here or the
// depths after it come out wrong.
Use UseOf(const std::string& m) {
  static const std::map<std::string, Use> uses = [] {
    std::map<std::string, Use> u;
    for (const char* n : {"LD", "LDB", "LDX", "TSTM", "TSTM32", "SCRTEST", "STEP", "PLDB", "REPUSH"}) u[n] = Use::Push;
    for (const char* n : {"OUT", "OUTN", "SETC", "RSTC", "PULSE", "NPULSE", "POP", "OUTX", "OUTM", "OUTM32", "ALMSCR",
                          "SCRCHG", "PSTB"})
      u[n] = Use::Pop;
    for (const char* n : {"AND", "OR", "ANDN", "ORN", "NAND", "NOR"}) u[n] = Use::Combine2;
    for (const char* n : {"ORS", "ANDP"}) u[n] = Use::Combine3;
    for (const char* n : {"TRUE", "FALSE", "NOT", "EQ", "NE", "LT", "GT", "LE", "GE", "EQD", "NED", "LTD", "GTD", "LED",
                          "GED", "EQR", "NER", "LTR", "GTR", "LER", "GER", "RANGE", "RANGED", "RANGER", "GTU8", "GEU8",
                          "GTU16", "GEU16", "GTU32", "GEU32", "EQS8", "GTS8", "GES8", "STRCMP", "STRCMPI", "CSEQ",
                          "CSCMP", "CSGE"})
      u[n] = Use::Result;
    for (const char* n : {"TON", "TOF", "TMR", "CTU", "CTD", "ALMLIST", "CLKSET", "CLKSETP", "NETID"}) u[n] = Use::Input;
    for (const char* n : {"JMP", "JMPD"}) u[n] = Use::Jump;
    for (const char* n : {"CALL", "CALLD"}) u[n] = Use::Call;
    u["RET"] = Use::Return;
    u["SKIPF"] = Use::Skip;
    u["END"] = Use::End;
    u["STEPBR"] = Use::Branch;
    return u;
  }();
  auto it = uses.find(m);
  return it == uses.end() ? Use::Neutral : it->second;
}

// What is known of the top rung value along one way.
enum Top : int { Unknown = 0, True = 1, False = 2 };

// Two ways that agree in all four fields behave alike from there on, so the walk follows one of
// them. The ordering has to cover each field: leaving out calls would merge a subroutine entered
// from two places and lose one of the return ways.
struct State {
  int at;
  int depth;
  int top;
  std::vector<int> calls;  // statements to return to
  bool operator<(const State& o) const {
    return std::tie(at, depth, top, calls) < std::tie(o.at, o.depth, o.top, o.calls);
  }
};

std::string Values(int n) { return n == 1 ? "1 value" : std::to_string(n) + " values"; }

}  // namespace

bool CheckLogicStack(const LadderImage& image, int* statement, std::string* error) {
  const std::vector<LadderStatement>& st = image.statements;
  const int n = static_cast<int>(st.size());
  // Statement that holds the instruction at a token position (a label's target).
  auto at = [&](int token) {
    // Blank statements hold no tokens and are passed over, so a label lands on a real instruction.
    for (int i = 0; i < n; ++i)
      if (st[i].words > 0 && st[i].first == token) return i;
    return n;  // the end of the program
  };
  auto target = [&](int s, size_t k) {
    // A target that is not there gives n, like a label past the last instruction, and is then
    // reported as running off the end.
    return k < st[s].targets.size() ? at(image.label(st[s].targets[k])) : n;
  };

  // Ordered by statement, so the fault reported in the end is the earliest in the program text,
  // not the first one the walk met.
  std::map<int, std::string> faults;  // statement -> what is wrong there
  std::set<int> fine;                 // statements some way passes without fault
  std::set<State> seen;
  std::vector<State> work = {{0, 0, Unknown, {}}};
  // The statement a way comes from, for a way that runs past the end.
  std::map<State, int> from;
  // Queues a state once. This ends the walk on programs with loops, since depth and nested calls
  // are both bounded. The origin kept is that of the first way to arrive, which is the one the
  // messages name.
  auto go = [&](const State& next, int s) {
    if (seen.insert(next).second) {
      from[next] = s;
      work.push_back(next);
    }
  };
  seen.insert(work.front());
  while (!work.empty() && seen.size() < kStates) {
    State x = work.back();
    work.pop_back();
    // The fault goes to the instruction the way came from, unless that one already has a fault. An
    // empty program gives s = -1 here and passes.
    if (x.at >= n) {
      auto f = from.find(x);
      int s = f == from.end() ? n - 1 : f->second;
      if (s >= 0 && !faults.count(s))
        faults[s] = "the program runs on past this, its last instruction, and the scan stops there with a ladder "
                    "error: end the program with END";
      continue;
    }
    const LadderStatement& s = st[x.at];
    if (s.words == 0) {  // blank: the way keeps the instruction it comes from
      // Handing on the origin instead of the blank itself lets a later message name the last real
      // instruction.
      auto f = from.find(x);
      go({x.at + 1, x.depth, x.top, x.calls}, f == from.end() ? x.at : f->second);
      continue;
    }
    const std::string& m = s.mnemonic;
    const Use use = UseOf(m);
    // emplace keeps the first fault of a statement; later ways that fail there do not replace its
    // text.
    auto fault = [&](const std::string& what) { faults.emplace(x.at, what); };
    // Checks that the stack holds enough values before an instruction uses them. When it does not,
    // the fault is recorded and the caller drops this way, so depth never goes below zero and one
    // mistake does not cause a string of later faults.
    auto need = [&](int values) {
      if (x.depth >= values) return true;
      switch (use) {
        case Use::Combine2:
        case Use::Combine3:
          fault(m + " combines the " + (values == 2 ? "two" : "three") + " top rung values, and the logic stack holds " +
                Values(x.depth) + " here: each value comes from a contact (LD %M1 ...)");
          break;
        case Use::Result:
          fault(m + " writes its result in place of the rung value, and the logic stack is empty here: " + m +
                " does not push a value. Open the rung with a contact (LD %M1 ...), whose value it replaces");
          break;
        case Use::Input:
          fault(m + " takes the rung value as its input, and the logic stack is empty here: put a contact before it "
                    "(LD %M1 ...)");
          break;
        case Use::Skip:
          fault(m + " looks at the rung value, and the logic stack is empty here: put a contact before it (LD %M1 ...)");
          break;
        default:
          fault(m + " takes the rung value off the logic stack, and the stack is empty here: each rung starts with "
                    "a contact (LD %M1 ...); a compare, TRUE and FALSE replace the top value instead of pushing one");
      }
      // Reached by a jump, call or return: say which.
      auto via = from.find(x);
      if (via != from.end() && via->second >= 0 && via->second < n) {
        const LadderStatement& p = st[static_cast<size_t>(via->second)];
        Use u = UseOf(p.mnemonic);
        bool flow = u == Use::Jump || u == Use::Call || u == Use::Return || u == Use::Skip || u == Use::Branch;
        // An origin directly before this statement is plain to see in the text, so only a way from
        // elsewhere is named.
        if (flow && via->second + 1 != x.at) faults[x.at] += " (on the way from \"" + p.text + "\")";
      }
      return false;
    };
    // The default step: on to the next statement at the same depth. The top is unknown because the
    // values under it are not tracked, so after a pop nothing can be said of the one that
    // surfaces.
    State next{x.at + 1, x.depth, Unknown, x.calls};
    switch (use) {
      case Use::End:
        fine.insert(x.at);
        continue;
      case Use::Neutral:  // may clear the rung value on a fault, or set it (a few shifts)
        break;
      case Use::Push:
        // With 18 values held a push still fits and makes 19; the next one is the fault.
        if (x.depth >= kDepth) {
          fault(m + " pushes a " + std::to_string(kDepth + 1) + "th value on the logic stack, which holds " +
                std::to_string(kDepth) + ": earlier rungs left their values on it (end each rung with a coil, or "
                                         "drop its value with POP)");
          continue;
        }
        next.depth = x.depth + 1;
        break;
      case Use::Pop:
        if (!need(1)) continue;
        next.depth = x.depth - 1;
        break;
      case Use::Combine2:
        if (!need(2)) continue;
        next.depth = x.depth - 1;
        break;
      case Use::Combine3:
        if (!need(3)) continue;
        next.depth = x.depth - 2;
        break;
      case Use::Result:
        if (!need(1)) continue;
        // TRUE followed by NOT leaves False, so a JMP after them is followed only to the next
        // statement. Compares give Unknown, and both ways are then walked.
        next.top = m == "TRUE" ? True : m == "FALSE" ? False
                   : m == "NOT" && x.top != Unknown ? (x.top == True ? False : True)
                                                    : Unknown;
        break;
      case Use::Input:
        if (!need(1)) continue;
        break;
      case Use::Skip: {
        if (!need(1)) continue;
        next.top = x.top;
        fine.insert(x.at);
        // True goes on to the next statement, False to the target, and Unknown does both. The rung
        // value stays on the stack either way.
        if (x.top != False) go(next, x.at);
        if (x.top != True) go({target(x.at, 0), x.depth, x.top, x.calls}, x.at);
        continue;
      }
      case Use::Branch:
        fine.insert(x.at);
        go({x.at + 1, x.depth, x.top, x.calls}, x.at);
        // The rung value is not looked at, so no depth is needed and each target is a possible way
        // besides the next statement.
        for (size_t k = 0; k < s.targets.size(); ++k) go({target(x.at, k), x.depth, x.top, x.calls}, x.at);
        continue;
      case Use::Jump:
        if (!need(1)) continue;
        fine.insert(x.at);
        // The value is popped on both ways. With LD before it the top is Unknown, and both the
        // next statement and the target are walked at depth 0.
        if (x.top != True) go({x.at + 1, x.depth - 1, Unknown, x.calls}, x.at);
        if (x.top != False) go({target(x.at, 0), x.depth - 1, Unknown, x.calls}, x.at);
        continue;
      case Use::Call: {
        if (!need(1)) continue;
        if (x.top != True) go({x.at + 1, x.depth - 1, Unknown, x.calls}, x.at);
        if (x.top != False) {
          // With eight returns pending, a ninth call is a fault only if the rung is surely true.
          // If it is unknown the call may not happen, so just the way past it is followed.
          if (static_cast<int>(x.calls.size()) >= kCalls) {
            if (x.top == True) {
              fault(m + " nests a call " + std::to_string(kCalls + 1) + " deep, and the controller allows " +
                    std::to_string(kCalls) + ": the scan stops there with a ladder error");
              continue;
            }
          } else {
            std::vector<int> calls = x.calls;
            // The subroutine starts with the caller's remaining values, so what it leaves or takes
            // shows up in the depth after its RET.
            calls.push_back(x.at + 1);
            go({target(x.at, 0), x.depth - 1, Unknown, calls}, x.at);
          }
        }
        fine.insert(x.at);
        continue;
      }
      case Use::Return: {
        if (!need(1)) continue;
        if (x.top != True) go({x.at + 1, x.depth - 1, Unknown, x.calls}, x.at);
        if (x.top != False) {
          // As with calls, an unknown rung is given the benefit of the doubt: the way where RET is
          // not taken goes on, and the other ends here without a fault.
          if (x.calls.empty()) {
            if (x.top == True) {
              fault("RET with a true rung outside a subroutine stops the scan with a ladder error");
              continue;
            }
          } else {
            std::vector<int> calls = x.calls;
            int back = calls.back();
            calls.pop_back();
            // Resumes after the call at the depth the subroutine has now, not the depth it was
            // entered with.
            go({back, x.depth - 1, Unknown, calls}, x.at);
          }
        }
        fine.insert(x.at);
        continue;
      }
    }
    fine.insert(x.at);
    go(next, x.at);
  }
  if (faults.empty()) return true;
  auto first = faults.begin();
  *statement = first->first;
  *error = first->second;
  // A statement in both sets fails on some ways and passes on others, which the text alone would
  // not show. The note is left out where the message already names the way or concerns the end of
  // the program.
  if (fine.count(first->first) && error->find("(on the way from") == std::string::npos &&
      error->find("runs on past") == std::string::npos)
    *error += " (on one of the ways the program reaches it)";
  return false;
}

}  // namespace appbuild
