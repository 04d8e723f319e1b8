// kestrane-agent: runs on the PC being processed, fetches its job from the engine over the
// job channel and does the disk work (docs/agent-protocol.md). With --register it instead
// tells the engine what a new PC is and what the person at it typed on the prompt screen.
//
// Exit status: 0 the job succeeded (or the PC was registered), 1 it failed, 2 the engine
// refused the agent, the connection broke or the command line is wrong.

#include "agent/channel.h"
#include "agent/disks.h"
#include "agent/hardware.h"
#include "agent/register.h"
#include "agent/session.h"

#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/reboot.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace {

using namespace kes::agent;

struct Options {
    SessionOptions session;
    bool disksGiven = false;
    bool noRestart = false;
    bool registration = false;
    std::string root = "/";
    std::vector<std::string> promptInputs;
};

void usage() {
    std::fprintf(stderr,
                 "usage: kestrane-agent --server HOST:PORT --fingerprint HEX64 --token HEX64\n"
                 "                      --mac 0011223344AA [--disk PATH[,serial=S][,model=M]]...\n"
                 "                      [--no-restart] [--timeout SECONDS]\n"
                 "                      [--register [--prompt-input PATH]...] [--root DIR]\n");
}

bool isHex(const std::string& s, std::size_t length) {
    return s.size() == length && s.find_first_not_of("0123456789abcdefABCDEF") == std::string::npos;
}

std::string lower(std::string s) {
    for (char& c : s)
        if (c >= 'A' && c <= 'F') c = static_cast<char>(c - 'A' + 'a');
    return s;
}

std::string upper(std::string s) {
    for (char& c : s)
        if (c >= 'a' && c <= 'f') c = static_cast<char>(c - 'a' + 'A');
    return s;
}

bool parseOptions(int argc, char** argv, Options& o) {
    std::string server;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        const auto value = [&](std::string& into) {
            if (i + 1 >= argc) return false;
            into = argv[++i];
            return true;
        };
        std::string v;
        if (a == "--server") {
            if (!value(server)) return false;
        } else if (a == "--fingerprint") {
            if (!value(v) || !isHex(v, 64)) return false;
            o.session.fingerprint = lower(v);
        } else if (a == "--token") {
            if (!value(v) || !isHex(v, 64)) return false;
            o.session.token = lower(v);
        } else if (a == "--mac") {
            if (!value(v) || !isHex(v, 12)) return false;
            o.session.mac = upper(v);
        } else if (a == "--disk") {
            if (!value(v)) return false;
            Disk d;
            std::string error;
            if (!parseDiskOption(v, d, error)) {
                std::fprintf(stderr, "kestrane-agent: %s\n", error.c_str());
                return false;
            }
            o.session.disks.push_back(d);
            o.disksGiven = true;
        } else if (a == "--register") {
            o.registration = true;
        } else if (a == "--mode") {
            if (!value(v) || (v != "register" && v != "job")) return false;
            o.registration = v == "register";
        } else if (a == "--root") {
            if (!value(v) || v.empty()) return false;
            o.root = v.back() == '/' ? v : v + "/";
        } else if (a == "--prompt-input") {
            if (!value(v) || v.empty()) return false;
            o.promptInputs.push_back(v);
        } else if (a == "--no-restart") {
            o.noRestart = true;
        } else if (a == "--timeout") {
            if (!value(v) || v.empty() || v.size() > 6 ||
                v.find_first_not_of("0123456789") != std::string::npos)
                return false;
            o.session.timeout = std::max(1, std::stoi(v));
        } else if (a == "--threads") {
            if (!value(v) || v.empty() || v.size() > 2 ||
                v.find_first_not_of("0123456789") != std::string::npos)
                return false;
            o.session.settings.captureThreads = std::stoi(v);
        } else {
            return false;
        }
    }
    return parseServer(server, o.session.host, o.session.port) && !o.session.fingerprint.empty() &&
           !o.session.token.empty() && !o.session.mac.empty();
}

void carryOut(const std::string& restart) {
    if (restart != "restart" && restart != "poweroff") return;
    ::sync();
    ::reboot(restart == "restart" ? RB_AUTOBOOT : RB_POWER_OFF);
    std::perror("kestrane-agent: cannot restart");
}

// The terminal a descriptor writes to (the real one behind /dev/console); 0 for no terminal.
dev_t terminalOf(int fd) {
    if (!::isatty(fd)) return 0;
    unsigned int dev = 0;
    if (::ioctl(fd, TIOCGDEV, &dev) == 0) return static_cast<dev_t>(dev);
    struct stat st {};
    return ::fstat(fd, &st) == 0 ? st.st_rdev : 0;
}

// The keyboards of the prompt screen (the paths given, else standard input) and the screens
// it is written to: standard output, and every keyboard's terminal that is another one, so a
// person at the PC's own screen sees it when the kernel's console is the serial line.
PromptIo promptIo(const Options& o) {
    PromptIo io;
    for (const std::string& path : o.promptInputs) {
        const int fd = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
        const int readOnly =
            fd >= 0 ? fd : ::open(path.c_str(), O_RDONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
        if (readOnly < 0) {
            std::fprintf(stderr, "kestrane-agent: cannot read %s: %s\n", path.c_str(),
                         std::strerror(errno));
            continue;
        }
        io.inputs.push_back(readOnly);
    }
    if (o.promptInputs.empty()) io.inputs.push_back(STDIN_FILENO);
    io.outputs.push_back(STDOUT_FILENO);
    std::vector<dev_t> terminals = {terminalOf(STDOUT_FILENO)};
    for (const int fd : io.inputs) {
        const dev_t t = terminalOf(fd);
        if (t == 0 || std::find(terminals.begin(), terminals.end(), t) != terminals.end())
            continue;
        if ((::fcntl(fd, F_GETFL) & O_ACCMODE) != O_RDWR) continue;
        terminals.push_back(t);
        io.outputs.push_back(fd);
    }
    return io;
}

} // namespace

int main(int argc, char** argv) {
    std::signal(SIGPIPE, SIG_IGN);
    Options o;
    if (!parseOptions(argc, argv, o)) {
        usage();
        return kExitChannel;
    }
    SessionEnd end;
    if (o.registration) {
        Hardware hardware = readHardware(o.root, o.session.mac);
        if (o.disksGiven) hardware.disks = o.session.disks;
        end = runRegistration(o.session, hardware, promptIo(o));
    } else {
        if (!o.disksGiven) o.session.disks = systemDisks(o.root + "sys/block");
        end = runSession(o.session);
    }
    if (end.exitCode != kExitChannel && !o.noRestart) carryOut(end.restart);
    return end.exitCode;
}
