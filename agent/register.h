#pragma once
// Registration: a PC that is not yet a system of the site tells the engine what it is and
// what the person at it typed on the prompt screen, over the job channel
// (docs/agent-protocol.md, "Registration").

#include "agent/hardware.h"
#include "agent/prompt.h"
#include "agent/session.h"

#include <nlohmann/json.hpp>

#include <string>

namespace kes::agent {

// The PROMPT frame's object as a prompt; false when a member has the wrong type.
bool promptFromJson(const nlohmann::json& message, PromptContent& content);

// The REGISTER frame's object: what the PC has and the answers, members the PC does not
// have left out.
nlohmann::json registerMessage(const Hardware& hardware, const PromptAnswers& answers);

// HELLO, PROMPT (or REFUSED), the prompt screen, REGISTER, DONE (or REFUSED). exitCode is
// kExitOk with DONE's restart choice, else kExitChannel (the reason on standard error).
SessionEnd runRegistration(const SessionOptions& options, const Hardware& hardware,
                           PromptIo io);

} // namespace kes::agent
