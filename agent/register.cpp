/*
 * Carries out a registration over a Channel. runRegistration sends a HELLO in register mode with
 * the disk inventory and expects PROMPT or REFUSED. promptFromJson turns the prompt into
 * PromptContent, and showPrompt runs while a tick sends a Progress frame each second. Then
 * REGISTER, built by registerMessage, is sent and DONE awaited. Every text sent is cut with
 * fieldText to its record width, and each failure writes one line to standard error and returns
 * the default SessionEnd.
 */
#include "agent/register.h"

#include "agent/channel.h"
#include "agent/fieldtext.h"

#include <cstdio>

namespace kes::agent {
namespace {

using nlohmann::json;

constexpr const char* kVersion = "1.0";
// A disk's texts in the inventory are at most this long.
constexpr std::size_t kDiskTextChars = 128;
// The longest wait a prompt may ask for: a day.
constexpr std::int64_t kMaxPromptSeconds = 24 * 60 * 60;

// A missing key keeps the prior value of into and gives true; a present key that is not a string
// gives false and leaves into untouched.
bool readText(const json& o, const char* key, std::string& into) {
    const auto it = o.find(key);
    if (it == o.end()) return true;
    if (!it->is_string()) return false;
    into = it->get<std::string>();
    return true;
}

// The default SessionEnd has exit code kExitChannel and an empty restart.
SessionEnd broke(const Channel& channel) {
    std::fprintf(stderr, "kestrane-agent: %s\n", channel.error().c_str());
    return {};
}

SessionEnd refused(const json& message) {
    std::fprintf(stderr, "kestrane-agent: the engine refused this registration: %s\n",
                 message.value("error", std::string("no reason given")).c_str());
    return {};
}

// The next frame's type and JSON object; false (said on standard error) when the channel
// broke or the payload is no JSON object.
bool receiveObject(Channel& channel, std::uint8_t& type, json& message) {
    std::vector<std::uint8_t> payload;
    if (!channel.receive(type, payload)) {
        broke(channel);
        return false;
    }
    // The false argument turns off exceptions, so bad JSON gives a discarded value instead of
    // throwing.
    message = json::parse(payload.begin(), payload.end(), nullptr, false);
    if (message.is_discarded() || !message.is_object()) {
        std::fprintf(stderr, "kestrane-agent: the engine sent a message that is not valid\n");
        return false;
    }
    return true;
}

// Sizes go out unchanged; the three texts are cut to kDiskTextChars.
json diskList(const std::vector<Disk>& disks) {
    json list = json::array();
    for (const Disk& d : disks)
        list.push_back({{"device", fieldText(d.device, kDiskTextChars)},
                        {"size", d.size},
                        {"model", fieldText(d.model, kDiskTextChars)},
                        {"serial", fieldText(d.serial, kDiskTextChars)}});
    return list;
}

} // namespace

// Fills a local PromptContent and assigns it only on full success, so a rejected message leaves
// content unchanged; absent members keep PromptContent's defaults.
bool promptFromJson(const json& m, PromptContent& content) {
    if (!m.is_object()) return false;
    PromptContent s;
    if (!readText(m, "title", s.title)) return false;
    if (const auto c = m.find("captions"); c != m.end()) {
        if (!c->is_object() || !readText(*c, "contact", s.contactCaption) ||
            !readText(*c, "location", s.locationCaption) ||
            !readText(*c, "comments", s.commentsCaption))
            return false;
    }
    if (const auto d = m.find("defaults"); d != m.end()) {
        if (!d->is_object() || !readText(*d, "contact", s.contact) ||
            !readText(*d, "location", s.location) || !readText(*d, "comments", s.comments))
            return false;
    }
    if (const auto t = m.find("timeoutSeconds"); t != m.end()) {
        // Only integers are accepted; a signed value below zero is rejected, and an unsigned one
        // cannot be negative.
        if (!t->is_number_integer() || (t->is_number_unsigned() ? false : t->get<std::int64_t>() < 0))
            return false;
        // An unsigned value above the cap is capped without first being converted to a signed
        // type; 100000 becomes 86400 either way.
        const bool huge =
            t->is_number_unsigned() && t->get<std::uint64_t>() > std::uint64_t(kMaxPromptSeconds);
        s.timeoutSeconds =
            huge ? int(kMaxPromptSeconds)
                 : int(std::min<std::int64_t>(t->get<std::int64_t>(), kMaxPromptSeconds));
    }
    if (const auto p = m.find("profiles"); p != m.end()) {
        if (!p->is_array()) return false;
        for (const json& name : *p) {
            if (!name.is_string()) return false;
            s.profiles.push_back(name.get<std::string>());
        }
    }
    content = std::move(s);
    return true;
}

json registerMessage(const Hardware& h, const PromptAnswers& a) {
    // The text lambda leaves out members whose cut text is empty. ramMB appears only when
    // positive, secureBoot only when known, while raid and uefi are always present.
    json m = json::object();
    const auto text = [&](const char* key, const std::string& value, std::size_t width,
                          LineBreaks breaks = LineBreaks::Drop) {
        const std::string t = fieldText(value, width, breaks);
        if (!t.empty()) m[key] = t;
    };
    text("serial", h.serial, kSerialChars);
    text("manufacturer", h.manufacturer, kManufacturerChars);
    text("model", h.model, kModelChars);
    if (h.ramMB > 0) m["ramMB"] = h.ramMB;
    text("networkCard", h.networkCard, kNetworkCardChars);
    text("video", h.video, kVideoChars);
    m["raid"] = h.raid;
    text("biosLevel", h.biosLevel, kBiosLevelChars);
    text("ecLevel", h.ecLevel, kEcLevelChars);
    m["uefi"] = h.uefi;
    if (h.secureBoot) m["secureBoot"] = *h.secureBoot;
    text("contact", a.contact, kContactChars);
    text("location", a.location, kLocationChars);
    text("comments", a.comments, kCommentsChars, LineBreaks::Keep);
    text("requestedProfile", a.profile, kProfileNameChars);
    if (!h.disks.empty()) m["disks"] = diskList(h.disks);
    return m;
}

// io is taken by value so its tick can be set here without touching the caller's.
SessionEnd runRegistration(const SessionOptions& o, const Hardware& hardware, PromptIo io) {
    Channel channel;
    if (!channel.open(o.host, o.port, o.fingerprint, o.timeout)) return broke(channel);
    const json hello{{"protocol", 1},         {"mac", o.mac},       {"token", o.token},
                     {"agent", kVersion},     {"mode", "register"}, {"disks", diskList(hardware.disks)}};
    if (!channel.send(Hello, hello.dump())) return broke(channel);

    std::uint8_t type = 0;
    json message;
    if (!receiveObject(channel, type, message)) return {};
    if (type == Refused) return refused(message);
    PromptContent content;
    if (type != Prompt || !promptFromJson(message, content)) {
        std::fprintf(stderr, "kestrane-agent: the engine sent no prompt\n");
        return {};
    }

    // While the screen waits for the person, the engine hears from the agent every second.
    bool channelOk = true;
    const std::string alive =
        json{{"step", "Prompt screen"}, {"done", 0}, {"total", 0}, {"pass", 1}, {"passes", 1}}.dump();
    // Captures channel and channelOk by reference; both outlive the showPrompt call. A failed send
    // is remembered and also ends the prompt at once.
    io.tick = [&] { return channelOk = channel.send(Progress, alive); };
    const PromptAnswers answers = showPrompt(content, io);
    // A prompt ended by a failed Progress send ends as a channel failure, before any REGISTER.
    if (!channelOk) return broke(channel);

    if (!channel.send(Register, registerMessage(hardware, answers).dump())) return broke(channel);
    if (!receiveObject(channel, type, message)) return {};
    if (type == Refused) return refused(message);
    if (type != Done) {
        std::fprintf(stderr, "kestrane-agent: the engine sent no DONE\n");
        return {};
    }
    channel.close();
    // DONE's restart choice, or "none" when the member is missing.
    return {kExitOk, message.value("restart", std::string("none"))};
}

} // namespace kes::agent
