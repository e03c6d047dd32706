// Local mode's ways out, run as the real program: every failure and every ending signal leaves
// /etc/hosts byte for byte as it was. The program always edits the fixed path /etc/hosts, so each
// run happens in a private mount namespace with a temporary file bound over /etc/hosts; the
// machine's own file is never touched.
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "run_program.h"
#include "testing/files.h"

namespace {

using testutil::ReadFile;
using testutil::WriteFile;

using testing_support::PontivexPath;
using testing_support::ProgramResult;
using testing_support::RunProgram;
using testing_support::RunOptions;

const std::string kLine = "127.0.0.1 app.test # pontivex-local";
const std::string kRemoving = "\n\033[36m[*]\033[0m Removing /etc/hosts entry…\n";

std::string FailureLine(const std::string& message) { return "\033[31m[✗]\033[0m " + message + "\n"; }

std::string AddingLine(const std::string& domain) {
  return "\033[34m[*]\033[0m Adding \033[32m" + domain + "\033[0m → 127.0.0.1 to /etc/hosts…\n";
}

// A listening socket on 127.0.0.1 with a port the system chose; closed with the object.
class Listener {
 public:
  // Port 0 in the zeroed address lets the system choose, and getsockname reads the choice back. If
  // a step fails nothing is thrown and Port() says "0". SOCK_CLOEXEC keeps the socket out of the
  // program under test.
  Listener() {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    if (fd_ >= 0 && bind(fd_, reinterpret_cast<sockaddr*>(&address), size) == 0 && listen(fd_, 1) == 0 &&
        getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &size) == 0)
      port_ = ntohs(address.sin_port);
  }
  ~Listener() { Close(); }
  void Close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  std::string Port() const { return std::to_string(port_); }

 private:
  int fd_ = -1;
  int port_ = 0;
};

// A port that was free a moment ago.
std::string FreePort() {
  // The string is made before the destructor closes the socket. No connection was accepted, so the
  // port can be bound again at once.
  Listener probe;
  return probe.Port();
}

// Root passes file permission checks whatever the mode, so the cases about denied access need an
// ordinary user.
enum class User { kRoot, kNobody };

class LocalExit : public ::testing::Test {
 protected:
  // Probed once for the whole suite, since it can start a process; each test then skips itself
  // with the same reason.
  static void SetUpTestSuite() { refusal = new std::string(NamespaceRefusal()); }
  static void TearDownTestSuite() { delete refusal; }

  void SetUp() override {
    if (!refusal->empty()) GTEST_SKIP() << *refusal;
    char dir[] = "/tmp/pontivex-exit-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    dir_ = dir;
    hosts_ = dir_ + "/hosts";
  }
  void TearDown() override {
    // TearDown also runs after a skip, when no directory was made.
    if (dir_.empty()) return;
    std::remove(hosts_.c_str());
    rmdir(dir_.c_str());
  }

  // Runs the program with the temporary hosts file bound over /etc/hosts, as root or as the
  // unprivileged user "nobody".
  static ProgramResult Run(const std::string& hosts, const std::vector<std::string>& args, RunOptions options = {},
                           User user = User::kRoot) {
    // The mount is made as root, before setpriv gives up the rights it needs. Status 97 ends the
    // run if it fails, so that the program never starts on the machine's own file. unshare, sh and
    // setpriv each replace themselves with the next program, so the process RunProgram started is
    // in the end the program itself, and a signal sent to it arrives there.
    const std::string script = std::string("mount --bind \"$HOSTS\" /etc/hosts || exit 97; exec ") +
                               (user == User::kNobody ? "setpriv --reuid=65534 --regid=65534 --clear-groups " : "") +
                               "\"$PROGRAM\" \"$@\"";
    // The last "sh" becomes $0, so the program's arguments start at $1 and "$@" passes "bad
    // domain" on as one argument.
    std::vector<std::string> all{"-m", "sh", "-c", script, "sh"};
    all.insert(all.end(), args.begin(), args.end());
    // Replaces any environment the caller put in options. PATH is needed to find sh, mount and
    // setpriv.
    options.env = {{"PATH", "/usr/sbin:/usr/bin:/sbin:/bin"}, {"HOSTS", hosts}, {"PROGRAM", PontivexPath()}};
    return RunProgram("/usr/bin/unshare", all, options);
  }

  // Empty when a private mount namespace with a file bound over /etc/hosts works here.
  static std::string NamespaceRefusal() {
    if (geteuid() != 0) return "needs root for unshare -m and mount --bind";
    if (access("/usr/bin/unshare", X_OK) != 0) return "unshare is not installed";
    if (access(PontivexPath().c_str(), X_OK) != 0) return "the program is not built at " + PontivexPath();
    char path[] = "/tmp/pontivex-probe-XXXXXX";
    const int fd = mkstemp(path);
    if (fd < 0) return "no temporary file";
    ::close(fd);
    WriteFile(path, "probe\n");
    RunOptions options;
    options.env = {{"PATH", "/usr/sbin:/usr/bin:/sbin:/bin"}, {"HOSTS", path}};
    const ProgramResult r = RunProgram(
        "/usr/bin/unshare", {"-m", "sh", "-c", "mount --bind \"$HOSTS\" /etc/hosts && cat /etc/hosts"}, options);
    std::remove(path);
    // The output is compared as well as the status: it shows that the file seen at /etc/hosts is
    // the bound one.
    if (r.exitStatus != 0 || r.out != "probe\n")
      return "this environment refuses a private mount namespace (unshare -m, mount --bind): " + r.err;
    return "";
  }

  static std::string* refusal;
  std::string dir_;
  std::string hosts_;
};

std::string* LocalExit::refusal = nullptr;

struct HostsText {
  const char* name;
  std::string text;
};

// Texts that a careless removal would change: it could rewrite line ends, leave a line feed at the
// end, or match too loosely, as both marked lines in the last text end with "app.test #
// pontivex-local".
const HostsText kHostsTexts[] = {
    {"line feeds", "127.0.0.1 localhost\n::1 localhost ip6-localhost\n"},
    {"CRLF pairs", "127.0.0.1 localhost\r\n::1 localhost\r\n"},
    {"no final line feed", "127.0.0.1 localhost\n::1 localhost"},
    {"other runs' marked lines for longer names",
     "127.0.0.1 localhost\n127.0.0.1 myapp.test # pontivex-local\n127.0.0.1 sub.app.test # pontivex-local\n"},
};

TEST_F(LocalExit, FailuresBeforeTheLineIsAddedLeaveTheFileAlone) {
  const std::string before = "127.0.0.1 localhost\n";
  const std::string readDenied = "read /etc/hosts: Permission denied (try running with sudo)";
  const std::string writeDenied = "write /etc/hosts: Permission denied (try running with sudo)";
  const std::string invalid =
      "invalid domain \"bad domain\": white space, control characters and \"#\" are not allowed";
  struct Case {
    const char* name;
    std::string domain;
    mode_t mode;
    User user;
    std::string message;
  };
  // The file belongs to root, so "nobody" gets the last digit of the mode: 0 in 0200 denies
  // reading, 4 in 0444 allows reading but not writing. The message thus tells which step stopped
  // the run.
  const Case cases[] = {
      {"invalid domain", "bad domain", 0644, User::kRoot, invalid},
      {"unreadable hosts file", "app.test", 0200, User::kNobody, readDenied},
      {"unwritable hosts file", "app.test", 0444, User::kNobody, writeDenied},
  };
  const std::string port = FreePort();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WriteFile(hosts_, before);
    ASSERT_EQ(chmod(hosts_.c_str(), c.mode), 0);
    const ProgramResult r = Run(hosts_, {"-local", c.domain, "-local-port", port, "-port", "1"}, {}, c.user);
    EXPECT_EQ(r.exitStatus, 1) << r.out << r.err;
    EXPECT_EQ(r.err, FailureLine(c.message));
    EXPECT_EQ(r.out, AddingLine(c.domain) + "\033[31m[✗]\033[0m " + c.message +
                         "\n\n    Re-run with: sudo pontivex ... (or add to /etc/hosts manually)\n\n");
    EXPECT_EQ(ReadFile(hosts_), before);
  }
}

TEST_F(LocalExit, FailuresAfterTheLineWasAddedRemoveItAgain) {
  // Stays open until the test ends, so its port is taken in every run.
  Listener busy;
  struct Case {
    const char* name;
    std::string domain;
    std::string port;
    User user;
    std::string message;
  };
  // The certificate case uses the busy port too: getting its message and not "Address already in
  // use" shows that the certificate is made before the port is bound.
  std::vector<Case> cases = {
      {"port in use", "app.test", busy.Port(), User::kRoot,
       "listen tcp 127.0.0.1:" + busy.Port() + ": bind: Address already in use"},
      {"port out of range", "app.test", "70000", User::kRoot, "listen tcp 127.0.0.1:70000: invalid port"},
      // The domain passes the hosts-line check but cannot stand in a certificate.
      {"certificate refused", "bücher.test", busy.Port(), User::kRoot,
       "cert: x509: \"bücher.test\" cannot be written as a DNS name: it holds characters outside ASCII"},
  };
  // Ports from this value up need no privilege. With the usual 1024, port 443 is refused to
  // "nobody"; with 80 it would be granted and the case could not fail as expected.
  if (std::stoi(ReadFile("/proc/sys/net/ipv4/ip_unprivileged_port_start")) > 443) {
    cases.push_back({"privileged port without root", "app.test", "443", User::kNobody,
                     "port 443 needs root. Use: sudo pontivex -local app.test ...\n  or pick port >1024: -local-port 8443"});
  }
  for (const Case& c : cases) {
    for (const HostsText& file : kHostsTexts) {
      SCOPED_TRACE(std::string(c.name) + ", " + file.name);
      WriteFile(hosts_, file.text);
      ASSERT_EQ(chmod(hosts_.c_str(), 0666), 0);  // writable for "nobody" too
      const ProgramResult r = Run(hosts_, {"-local", c.domain, "-local-port", c.port, "-port", "1"}, {}, c.user);
      EXPECT_EQ(r.exitStatus, 1) << r.out << r.err;
      EXPECT_EQ(r.err, FailureLine(c.message));
      EXPECT_TRUE(r.out.starts_with(AddingLine(c.domain) + "\033[34m[*]\033[0m Generating self-signed cert for " +
                                    c.domain + "…\n"))
          << r.out;
      // Removal after a failure is silent; the file comparison below is what shows it took place.
      EXPECT_EQ(r.out.find("Removing"), std::string::npos) << r.out;
      EXPECT_EQ(ReadFile(hosts_), file.text);
    }
  }
}

TEST_F(LocalExit, EndingSignalsRemoveTheLineAndExitZero) {
  for (const int sig : {SIGINT, SIGTERM, SIGHUP}) {
    for (const HostsText& file : kHostsTexts) {
      SCOPED_TRACE(std::string(strsignal(sig)) + ", " + file.name);
      WriteFile(hosts_, file.text);
      const std::string port = FreePort();
      std::string whileServing;
      RunOptions options;
      options.signalAfterOutput = "Listen  : 127.0.0.1:" + port;
      options.signal = sig;
      // Runs while the program still serves. hosts_ and the bound /etc/hosts are one file, so the
      // test sees from outside the namespace what the program wrote inside it.
      options.beforeSignal = [&] { whileServing = ReadFile(hosts_); };
      const ProgramResult r = Run(hosts_, {"-local", "app.test", "-local-port", port, "-port", "1"}, options);
      EXPECT_EQ(r.exitStatus, 0) << r.out << r.err;
      EXPECT_EQ(r.err, "");
      EXPECT_TRUE(r.out.ends_with(kRemoving)) << r.out;
      // The leading line feed demands that the entry starts a line of its own, also after the text
      // without a final line feed, where one has to be added first.
      EXPECT_NE(whileServing.find("\n" + kLine + "\n"), std::string::npos) << whileServing;
      EXPECT_EQ(ReadFile(hosts_), file.text);
    }
  }
}

}  // namespace
