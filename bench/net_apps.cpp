// The network applications' throughput, each next to an outside server on
// the same files in the same run, for scale:
// - a 1 MB card file by GET from the built-in HTTP server, and from nginx
//   (no keep-alive); the bytes each sending pass put out (target: a full
//   packet, 1,516 bytes, every pass the socket is writable);
// - a 10 MB file by FTP RETR and STOR from the FTP server module, and from
//   vsftpd; the bytes per sending pass of the RETR;
// - register-page requests per second, next to the web HMI engine serving a
//   static file (target: at least 0.5 of it).
// The controller runs in one thread (supervisor passes, the FTP module's pass
// and the software timers, as a main loop would); curl and wrk are the
// clients. Ports are moved by PANEL_PORT_BASE; traffic stays on loopback.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "core/files/fx_layer.h"
#include "core/regs/plc_reg.h"
#include "core/run/plc_scan.h"
#include "core/services/timer.h"
#include "core/tables/crc.h"
#include "core/tables/nvram.h"
#include "net/enet.h"
#include "net/ftp.h"
#include "net/http.h"
#include "platform/net_sim.h"
#include "support/devroot.h"
#include "support/netconfig.h"
#include "support/panel_process.h"
#include "support/run_cmd.h"
#include "webhmi/dravo.h"

namespace {

constexpr uint16_t kBase = 47000;
constexpr uint16_t kNginxPort = 47180, kVsftpdPort = 47121;
const char* const kSeconds = "3";

void writeFile(const std::string& path, const std::string& bytes) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f << bytes;
}

std::string randomBytes(size_t n) {
  std::mt19937 g(5);
  std::string s(n, 0);
  for (char& c : s) c = static_cast<char>(g());
  return s;
}

// Sending passes and the bytes they put out.
struct PassBytes {
  std::atomic<uint64_t> passes{0}, bytes{0};
  void note(uint32_t before, uint32_t after) {
    if (after > before) {
      ++passes;
      bytes += after - before;
    }
  }
  double average() const { return passes ? static_cast<double>(bytes) / static_cast<double>(passes) : 0; }
  void clear() { passes = bytes = 0; }
};

struct Controller {
  DevRoot root;
  std::thread loop;
  std::atomic<bool> stop{false};
  PassBytes http, ftp;

  Controller() {
    ::setenv("PANEL_PORT_BASE", std::to_string(kBase).c_str(), 1);
    PLAT_NetInit();
    Timer_Init(&fpga_port, 100);
    std::memset(plc_reg, 0, sizeof plc_reg);
    uint8_t end[2] = {9, 0};
    std::memcpy(ladder, end, 2);
    NvHdr_Set(ladder_bl, crc16(ladder, 2), 2);
    for (const char* d : {"/sys", "/sys/block", "/sys/block/mmcblk0", "/dev"}) ::mkdir(root.host(d).c_str(), 0755);
    root.writeText("/dev/mmcblk0p1", "");
    Fx_Reset();
    netconfig::Records r;
    netconfig::Options(r, 0);
    r.users({{"bench", "bench", ""}}, 0x08000000u, {0});
    std::vector<uint8_t> block = netconfig::Block(r, 0x7F000001u);
    Bytes io;
    io.u16(64000).u16(static_cast<uint16_t>(block.size())).raw(block).u16(0xFFFF).u16(0xFFFF);
    std::memcpy(io_config_bl + NV_HDR, io.data(), io.size());
    NvHdr_Set(io_config_bl, crc16(io.data(), io.size()), static_cast<uint32_t>(io.size()));
    EtnConfp = io_config_bl + NV_HDR + 4;
    DravoHttp = 0;
    SetPlcMode(2);
    uint16_t value = 1234;
    PlcReg_Set(0x8000, &value, 16);
    loop = std::thread([this] {
      bool ftpReady = false;
      while (!stop) {
        uint32_t h = HttpServer[0].totalBytesSent, f = FtpServer[0].bytesSent;
        EnetMain(0);
        if (!ftpReady && Enet_IpInstance[0].created) {
          Ftp_Init(&Enet_IpInstance[0], &EnetPacketPoolCtrl);
          ftpReady = true;
        }
        if (ftpReady) Ftp_Scan(0);
        tx_timer_check();
        http.note(h, HttpServer[0].totalBytesSent);
        ftp.note(f, FtpServer[0].bytesSent);
      }
    });
  }
  ~Controller() {
    stop = true;
    loop.join();
  }
};

// A child process ended by its id when the object goes.
struct Daemon {
  pid_t pid = -1;
  explicit Daemon(const std::vector<std::string>& argv) {
    pid = ::fork();
    if (pid == 0) {
      int devnull = ::open("/dev/null", O_RDWR);
      ::dup2(devnull, 1);
      ::dup2(devnull, 2);
      std::vector<char*> a;
      for (const std::string& s : argv) a.push_back(const_cast<char*>(s.c_str()));
      a.push_back(nullptr);
      ::execvp(a[0], a.data());
      ::_exit(127);
    }
  }
  ~Daemon() {
    if (pid > 0) {
      ::kill(pid, SIGTERM);
      ::waitpid(pid, nullptr, 0);
    }
  }
};

// The best of three transfers, in MB/s; 0 when every one failed.
double transfer(const std::vector<std::string>& curlArgs, size_t bytes) {
  double best = 0;
  for (int k = 0; k < 3; ++k) {
    std::vector<std::string> argv = {"curl", "-s", "-S", "--max-time", "120", "-w", "%{time_total}"};
    argv.insert(argv.end(), curlArgs.begin(), curlArgs.end());
    std::string out;
    if (RunCommand(argv, &out) != 0) continue;
    double t = std::atof(out.c_str() + (out.rfind('\n') == std::string::npos ? 0 : out.rfind('\n') + 1));
    if (t > 0) best = std::max(best, static_cast<double>(bytes) / t / 1e6);
  }
  return best;
}

double requestsPerSecond(const std::string& url) {
  std::string out;
  RunCommand({"wrk", "-t", "1", "-c", "1", "-d", std::string(kSeconds) + "s", "-H", "Connection: close", url}, &out);
  size_t p = out.find("Requests/sec:");
  return p == std::string::npos ? 0 : std::atof(out.c_str() + p + 13);
}

void line(const char* what, double ours, double theirs, const char* unit) {
  std::printf("%-34s controller %10.2f %s   reference %10.2f %s   ratio %.2f\n", what, ours, unit, theirs, unit,
              theirs > 0 ? ours / theirs : 0.0);
}

}  // namespace

int main() {
  Controller c;
  const std::string file1 = randomBytes(1 << 20), file10 = randomBytes(10 << 20);
  c.root.writeText("/mnt/USB0/big1m.bin", file1);
  c.root.writeText("/mnt/USB0/big10m.bin", file10);
  c.root.writeText("/up10m.bin", file10);
  // The outside servers' files, in a folder their workers may read.
  char tmpl[] = "/tmp/netapps-peers-XXXXXX";
  std::string peers = ::mkdtemp(tmpl);
  ::chmod(peers.c_str(), 0755);
  ::mkdir((peers + "/www").c_str(), 0755);
  ::mkdir((peers + "/ftp").c_str(), 0755);
  ::mkdir((peers + "/ftp/pub").c_str(), 0777);
  ::chmod((peers + "/ftp/pub").c_str(), 0777);  // anonymous uploads land here
  writeFile(peers + "/www/big1m.bin", file1);
  writeFile(peers + "/ftp/big10m.bin", file10);
  ::chmod((peers + "/www/big1m.bin").c_str(), 0644);
  ::chmod((peers + "/ftp/big10m.bin").c_str(), 0644);
  writeFile(peers + "/nginx.conf", "daemon off; worker_processes 1; pid " + peers + "/nginx.pid; error_log " + peers +
                                       "/nginx.err;\nevents { worker_connections 64; }\n"
                                       "http { access_log off; keepalive_timeout 0; sendfile on;\n"
                                       "  server { listen 127.0.0.1:" + std::to_string(kNginxPort) + "; root " + peers +
                                       "/www; } }\n");
  writeFile(peers + "/vsftpd.conf", "listen=YES\nlisten_address=127.0.0.1\nlisten_port=" + std::to_string(kVsftpdPort) +
                                        "\nbackground=NO\nanonymous_enable=YES\nlocal_enable=NO\nanon_root=" + peers +
                                        "/ftp\nno_anon_password=YES\nwrite_enable=YES\nanon_upload_enable=YES\n"
                                        "anon_other_write_enable=YES\nanon_umask=022\nseccomp_sandbox=NO\n"
                                        "secure_chroot_dir=/var/run/vsftpd/empty\nxferlog_enable=NO\n"
                                        "pasv_min_port=47300\npasv_max_port=47399\n");
  ::chmod((peers + "/vsftpd.conf").c_str(), 0600);
  Daemon nginx({"nginx", "-c", peers + "/nginx.conf", "-p", peers});
  Daemon vsftpd({"vsftpd", peers + "/vsftpd.conf"});
  ::sleep(1);

  const std::string ours = "127.0.0.1:" + std::to_string(kBase + 80);
  std::printf("Built-in HTTP server and FTP server module next to nginx and vsftpd (loopback, best of 3)\n");
  std::printf("measures: the modules in this process, one thread running supervisor passes, the FTP module's pass\n"
              "and the software timers with no wait and no screen side: not the controller as it runs (the process:\n"
              "bench/web_servers.py, bench_modbus_tcp_run)\n");
  c.http.clear();
  double get1 = transfer({"-o", "/dev/null", "http://" + ours + "/big1m.bin"}, file1.size());
  double httpPerPass = c.http.average();
  double getRef = transfer({"-o", "/dev/null", "http://127.0.0.1:" + std::to_string(kNginxPort) + "/big1m.bin"},
                           file1.size());
  line("GET 1 MB card file", get1, getRef, "MB/s");
  std::printf("%-34s %.0f bytes per sending pass (a full packet: %u)\n", "  HTTP", httpPerPass, NX_PAYLOAD - 4);

  const std::string ftpOurs = "ftp://bench:bench@127.0.0.1:" + std::to_string(kBase + 21);
  const std::string ftpRef = "ftp://127.0.0.1:" + std::to_string(kVsftpdPort);
  c.ftp.clear();
  // (the module answers SIZE with 550: curl asks for no size)
  double retr = transfer({"--ignore-content-length", "-o", "/dev/null", ftpOurs + "/big10m.bin"}, file10.size());
  double ftpPerPass = c.ftp.average();
  double retrRef = transfer({"--ignore-content-length", "-o", "/dev/null", ftpRef + "/big10m.bin"}, file10.size());
  line("FTP RETR 10 MB", retr, retrRef, "MB/s");
  std::printf("%-34s %.0f bytes per sending pass (a full packet: %u)\n", "  FTP", ftpPerPass, NX_PAYLOAD - 4);
  double stor = transfer({"-T", c.root.host("/up10m.bin"), ftpOurs + "/up10m.bin"}, file10.size());
  double storRef = transfer({"-T", c.root.host("/up10m.bin"), ftpRef + "/pub/up10m.bin"}, file10.size());
  line("FTP STOR 10 MB", stor, storRef, "MB/s");

  double pages = requestsPerSecond("http://" + ours + "/readreg.htm;reg-R1;fmt-UINT");
  // Port 80 to the web HMI engine, serving a static file.
  ::mkdir(c.root.host("/mnt/USB0/Dravo").c_str(), 0755);
  ::mkdir(c.root.host("/mnt/USB0/Dravo/config").c_str(), 0755);
  ::mkdir(c.root.host("/mnt/USB0/Dravo/wwwroot").c_str(), 0755);
  c.root.writeText("/mnt/USB0/Dravo/config/DravoGlobal.cfg", "KeepAlive:0\nInactivityTimeOut:10\n");
  c.root.writeText("/mnt/USB0/Dravo/wwwroot/static.htm", "<body>1234</body>\r\n");
  DravoHttp = 1;
  ::usleep(200000);
  DravoServerState = DRAVO_STATE_START_REQUESTED;
  dravo_thread_create();
  double web = 0;
  if (PanelProcess::waitFor([] { return DravoServerState == DRAVO_STATE_RUNNING; }, 120))
    web = requestsPerSecond("http://" + ours + "/static.htm");
  line("register page vs web HMI static", pages, web, "req/s");
  dravo_request_stop();
  PanelProcess::waitFor([] { return DravoThreadCreated == 0; }, 30);
  std::filesystem::remove_all(peers);
  return 0;
}
