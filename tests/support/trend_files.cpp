/*
 * Builds a trend CSV by running an inline python3 script; Write and Append share one helper,
 * differ only in the file mode, and report success when the script exits with 0.
 */
#include "support/trend_files.h"

#include "support/run_cmd.h"

namespace trends {

namespace {

// Rows end in a bare CR, which newline="" keeps from being translated. Hour 0 prints as 12 AM.
// With base 5, column Pen2 at i = 3 holds 5 + 3 x 2, written 000011.
const char kProgram[] = R"(import datetime, os, sys
path, pens, start, step, count, base, header, mode = sys.argv[1:9]
pens, step, count, base = int(pens), int(step), int(count), int(base)
t = datetime.datetime.strptime(start, "%Y-%m-%d %H:%M:%S")
out = ""
if header == "1":
    out = "Date,Time" + "".join(",Pen%d" % (p + 1) for p in range(pens)) + "\r"
for i in range(count):
    h = t.hour % 12 or 12
    out += t.strftime("%d-%m-%Y,") + "%02d:%02d:%02d %s" % (h, t.minute, t.second, "PM" if t.hour >= 12 else "AM")
    out += "".join(",%06d" % (base + i * (p + 1)) for p in range(pens)) + "\r"
    t += datetime.timedelta(seconds=step)
os.makedirs(os.path.dirname(path), exist_ok=True)
open(path, mode, newline="").write(out)
)";

// The arguments must stay in the order in which the script unpacks sys.argv[1:9].
bool run(const std::string& path, const Series& s, const char* mode) {
  std::string out;
  return RunCommand({"python3", "-c", kProgram, path, std::to_string(s.pens), s.start, std::to_string(s.step),
                     std::to_string(s.count), std::to_string(s.base), s.header ? "1" : "0", mode},
                    &out) == 0;
}

}  // namespace

bool Write(const std::string& hostPath, const Series& s) { return run(hostPath, s, "w"); }
// The header line is written here too unless s.header is false.
bool Append(const std::string& hostPath, const Series& s) { return run(hostPath, s, "a"); }

}  // namespace trends
