// kestrane-agent: runs on the PC being processed, fetches its job from the engine over the
// job channel and does the disk work (docs/agent-protocol.md).
//
// Exit status: 0 the job succeeded, 1 it failed, 2 the engine refused the agent, the
// connection broke or the command line is wrong.

#include "agent/channel.h"
#include "agent/disks.h"
#include "agent/jobs.h"

#include <nlohmann/json.hpp>

#include <sys/reboot.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace {

using nlohmann::json;
using namespace kes::agent;

constexpr const char* kVersion = "1.0";

constexpr int kExitOk = 0;
constexpr int kExitJobFailed = 1;
constexpr int kExitChannel = 2;

struct Options {
    std::string host;
    std::uint16_t port = 0;
    std::string fingerprint;
    std::string token;
    std::string mac;
    std::vector<Disk> disks;
    bool disksGiven = false;
    bool noRestart = false;
    int timeout = 120;
    AgentSettings settings;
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
            o.fingerprint = lower(v);
        } else if (a == "--token") {
            if (!value(v) || !isHex(v, 64)) return false;
            o.token = lower(v);
        } else if (a == "--mac") {
            if (!value(v) || !isHex(v, 12)) return false;
            o.mac = upper(v);
        } else if (a == "--disk") {
            if (!value(v)) return false;
            Disk d;
            std::string error;
            if (!parseDiskOption(v, d, error)) {
                std::fprintf(stderr, "kestrane-agent: %s\n", error.c_str());
                return false;
            }
            o.disks.push_back(d);
            o.disksGiven = true;
        } else if (a == "--no-restart") {
            o.noRestart = true;
        } else if (a == "--timeout") {
            if (!value(v) || v.empty() || v.size() > 6 ||
                v.find_first_not_of("0123456789") != std::string::npos)
                return false;
            o.timeout = std::max(1, std::stoi(v));
        } else if (a == "--threads") {
            if (!value(v) || v.empty() || v.size() > 2 ||
                v.find_first_not_of("0123456789") != std::string::npos)
                return false;
            o.settings.captureThreads = std::stoi(v);
        } else {
            return false;
        }
    }
    return parseServer(server, o.host, o.port) && !o.fingerprint.empty() && !o.token.empty() &&
           !o.mac.empty();
}

void carryOut(const std::string& restart) {
    if (restart != "restart" && restart != "poweroff") return;
    ::sync();
    ::reboot(restart == "restart" ? RB_AUTOBOOT : RB_POWER_OFF);
    std::perror("kestrane-agent: cannot restart");
}

int channelBroke(const Channel& channel) {
    std::fprintf(stderr, "kestrane-agent: %s\n", channel.error().c_str());
    return kExitChannel;
}

} // namespace

int main(int argc, char** argv) {
    std::signal(SIGPIPE, SIG_IGN);
    Options o;
    if (!parseOptions(argc, argv, o)) {
        usage();
        return kExitChannel;
    }
    if (!o.disksGiven) o.disks = systemDisks();

    Channel channel;
    if (!channel.open(o.host, o.port, o.fingerprint, o.timeout)) return channelBroke(channel);

    json disks = json::array();
    for (const Disk& d : o.disks)
        disks.push_back(
            {{"device", d.device}, {"size", d.size}, {"model", d.model}, {"serial", d.serial}});
    const json hello{
        {"protocol", 1}, {"mac", o.mac}, {"token", o.token}, {"agent", kVersion}, {"disks", disks}};
    if (!channel.send(Hello, hello.dump())) return channelBroke(channel);

    std::uint8_t type = 0;
    std::vector<std::uint8_t> payload;
    if (!channel.receive(type, payload)) return channelBroke(channel);
    const json message = json::parse(payload.begin(), payload.end(), nullptr, false);
    if (message.is_discarded() || !message.is_object()) {
        std::fprintf(stderr, "kestrane-agent: the engine sent a message that is not valid\n");
        return kExitChannel;
    }
    if (type == Refused) {
        std::fprintf(stderr, "kestrane-agent: the engine refused this agent: %s\n",
                     message.value("error", std::string("no reason given")).c_str());
        return kExitChannel;
    }
    if (type != Job) {
        std::fprintf(stderr, "kestrane-agent: the engine sent no job\n");
        return kExitChannel;
    }

    const JobOutcome outcome = runJob(channel, message, o.disks, o.settings);
    if (outcome.connectionLost) return channelBroke(channel);
    if (!outcome.ok) std::fprintf(stderr, "kestrane-agent: %s\n", outcome.error.c_str());
    if (!channel.send(Result, outcome.toJson().dump())) return channelBroke(channel);

    // The engine may still be sending the rest of an image the agent stopped reading.
    for (;;) {
        if (!channel.receive(type, payload)) return channelBroke(channel);
        if (type == ImageData || type == ImageEnd) continue;
        if (type != Done) {
            std::fprintf(stderr, "kestrane-agent: the engine sent no DONE\n");
            return kExitChannel;
        }
        break;
    }
    const json done = json::parse(payload.begin(), payload.end(), nullptr, false);
    if (done.is_discarded() || !done.is_object()) {
        std::fprintf(stderr, "kestrane-agent: the engine sent a message that is not valid\n");
        return kExitChannel;
    }
    channel.close();
    if (!o.noRestart) carryOut(done.value("restart", std::string("none")));
    return outcome.ok ? kExitOk : kExitJobFailed;
}
