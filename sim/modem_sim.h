// A modem at the far end of a serial line, for tests and tools/modemsim.
// Kinds: a cellular module (AT scripts, SMS text mode, six sockets with
// #SS and SRING), a GSM/GPRS modem (set-up dialogue, +++ and ATO), a Hayes
// modem (numeric results) and the Ethernet board's serial-to-Ethernet module:
// its set-up menu and, in normal operation, a TCP server on the stored local
// port whose one connection carries the serial bytes both ways.
//
// Files under dir (<root>/sim/modem): inbox/<index> one stored SMS (sender
// line, text line); sent ("number<TAB>text" per AT+CMGS); log (every command
// line as received); answers ("prefix<TAB>reply" rules tried before the
// built-in replies, the first match used once, or always when the line starts
// with '*'; reply parts separated by '|', "=" for the built-in reply, a part
// starting with '~' sent as it stands without line framing, "-" for
// silence; the prefix "TEXT:" followed by an SMS text answers that text after
// it is logged as sent); numbers
// ("dialled-number host:port"). Sockets and calls go to loopback TCP/UDP;
// ports below 1024 are moved by PANEL_PORT_BASE.
#pragma once

#include <cstdint>
#include <fstream>
#include <memory>
#include <string>

class ModemSim {
 public:
  enum Kind { CELLULAR, GSM, HAYES, MENU };
  ModemSim(Kind kind, const std::string& dir);
  ~ModemSim();
  ModemSim(const ModemSim&) = delete;
  ModemSim& operator=(const ModemSim&) = delete;

  // Bytes from the controller.
  void input(const uint8_t* data, size_t n);
  // Bytes for the controller, taken out.
  std::string take();
  bool hasOutput() const { return !out_.empty(); }
  void clearOutput() { out_.clear(); }
  // Network work: connections, received data, incoming calls.
  void poll();

  void setPower(bool on);
  // Ethernet module: the reset line (active: the module stops; released: it
  // starts again with its stored settings).
  void setReset(bool active);
  // Ethernet module: the local port it serves (stored setting), 0 while reset.
  uint16_t dataPort() const { return dataListenFd_ >= 0 ? menuPort_ : 0; }
  void setDtr(bool on);
  bool powered() const { return power_; }
  bool carrier() const { return online_ || callUp_; }
  // Incoming calls (GSM and Hayes kinds): a TCP connection to this port rings.
  bool listenCalls(uint16_t port);
  // Cellular kind: the signal "PWR" of #MONI in dBm.
  void setPower_dBm(int dbm) { pwr_ = dbm; }

  static Kind KindOf(const std::string& name, bool* ok);

 private:
  struct Sock;
  void line(const std::string& text);
  void cellular(const std::string& cmd);
  void gsm(const std::string& cmd);
  void hayes(const std::string& cmd);
  void menuInput(uint8_t b);
  bool answerRule(const std::string& cmd);
  void builtin(const std::string& cmd);  // the kind's own answer to a command
  void reply(const std::string& text);   // one framed line
  void result(int code);                 // OK CONNECT RING NO CARRIER ERROR
  void raw(const std::string& bytes) { out_ += bytes; }
  void logLine(const std::string& text);
  bool dial(const std::string& number);
  void hangUp();
  void smsSent(const std::string& text);
  std::string listing();
  void socketPoll();
  std::string socketStatus();

  Kind kind_;
  std::string dir_;
  std::unique_ptr<std::ofstream> log_;
  std::string out_;
  std::string cmd_;
  bool power_ = true;
  bool dtr_ = true;
  bool echo_ = true;
  bool verbose_ = true;
  int s0_ = 0;
  int pwr_ = -75;
  // Data calls.
  bool online_ = false;   // bytes go to the call
  bool callUp_ = false;   // a call is connected (online or escaped)
  int callFd_ = -1;
  int callListenFd_ = -1;
  int plusCount_ = 0;
  // SMS text mode.
  bool smsText_ = false;
  std::string smsNumber_, smsBuffer_;
  int messageRef_ = 0;
  // Socket data after AT#SSENDEXT.
  int sendSocket_ = -1;
  size_t sendLeft_ = 0;
  std::string sendBuffer_;
  Sock* socks_;
  // Set-up menu.
  std::string menuPrompt_;
  std::string menuValue_;
  int menuStep_ = 0;
  int menuItem_ = 0;
  // Ethernet module in normal operation.
  void dataPoll();
  void dataStop();
  uint16_t menuPort_ = 10001;  // stored local port
  uint16_t menuPortTyped_ = 0;  // typed in the menu, stored by "9"
  bool inReset_ = false;
  int dataListenFd_ = -1;
  int dataFd_ = -1;
};
