/*
 * Runs one job session. It opens the channel, sends HELLO with the inventory, expects JOB and
 * hands it to runJob, sends RESULT, then waits for DONE while skipping image frames the engine may
 * still be sending. Unlike registration, disk texts go out uncut and HELLO carries no mode. Each
 * failure writes a line to standard error and yields the default SessionEnd (kExitChannel);
 * otherwise the result is kExitOk or kExitJobFailed with DONE's restart choice.
 */
#include "agent/session.h"

#include "agent/channel.h"

#include <nlohmann/json.hpp>

#include <cstdio>

namespace kes::agent {
namespace {

using nlohmann::json;

constexpr const char* kVersion = "1.0";

SessionEnd channelBroke(const Channel& channel) {
    std::fprintf(stderr, "kestrane-agent: %s\n", channel.error().c_str());
    return {};
}

} // namespace

SessionEnd runSession(const SessionOptions& o) {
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
    // Non-throwing parse: bad JSON becomes a discarded value.
    const json message = json::parse(payload.begin(), payload.end(), nullptr, false);
    if (message.is_discarded() || !message.is_object()) {
        std::fprintf(stderr, "kestrane-agent: the engine sent a message that is not valid\n");
        return {};
    }
    // Checked after parsing, so a REFUSED with an invalid payload is reported as an invalid
    // message.
    if (type == Refused) {
        std::fprintf(stderr, "kestrane-agent: the engine refused this agent: %s\n",
                     message.value("error", std::string("no reason given")).c_str());
        return {};
    }
    if (type != Job) {
        std::fprintf(stderr, "kestrane-agent: the engine sent no job\n");
        return {};
    }

    const JobOutcome outcome = runJob(channel, message, o.disks, o.settings);
    // A lost connection ends the session without sending RESULT.
    if (outcome.connectionLost) return channelBroke(channel);
    // A failed job is still reported with RESULT; only the exit code differs.
    if (!outcome.ok) std::fprintf(stderr, "kestrane-agent: %s\n", outcome.error.c_str());
    if (!channel.send(Result, outcome.toJson().dump())) return channelBroke(channel);

    // The engine may still be sending the rest of an image the agent stopped reading.
    for (;;) {
        if (!channel.receive(type, payload)) return channelBroke(channel);
        if (type == ImageData || type == ImageEnd) continue;
        if (type != Done) {
            std::fprintf(stderr, "kestrane-agent: the engine sent no DONE\n");
            return {};
        }
        break;
    }
    // DONE's payload must be a JSON object even though only restart is read from it.
    const json done = json::parse(payload.begin(), payload.end(), nullptr, false);
    if (done.is_discarded() || !done.is_object()) {
        std::fprintf(stderr, "kestrane-agent: the engine sent a message that is not valid\n");
        return {};
    }
    channel.close();
    return {outcome.ok ? kExitOk : kExitJobFailed, done.value("restart", std::string("none"))};
}

} // namespace kes::agent
