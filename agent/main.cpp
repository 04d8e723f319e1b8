// kestrane-agent: runs on the PC being processed, fetches its job from the engine over the
// job channel and does the disk work (docs/agent-protocol.md).
//
// Exit status: 0 the job succeeded, 1 it failed, 2 the engine refused the agent, the
// connection broke or the command line is wrong.

#include "agent/channel.h"
#include "agent/disks.h"
#include "agent/session.h"

#include <sys/reboot.h>
#include <unistd.h>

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
};

void usage() {
    std::fprintf(stderr,
                 "usage: kestrane-agent --server HOST:PORT --fingerprint HEX64 --token HEX64\n"
                 "                      --mac 0011223344AA [--disk PATH[,serial=S][,model=M]]...\n"
                 "                      [--no-restart] [--timeout SECONDS]\n");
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

} // namespace

int main(int argc, char** argv) {
    std::signal(SIGPIPE, SIG_IGN);
    Options o;
    if (!parseOptions(argc, argv, o)) {
        usage();
        return kExitChannel;
    }
    if (!o.disksGiven) o.session.disks = systemDisks();
    const SessionEnd end = runSession(o.session);
    if (end.exitCode != kExitChannel && !o.noRestart) carryOut(end.restart);
    return end.exitCode;
}
