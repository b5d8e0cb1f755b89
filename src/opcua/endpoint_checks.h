#pragma once
// Checks of the endpoints a server describes. GetEndpoints travels unauthenticated, so its list is
// believed only as far as these allow: an endpoint must pair its security policy with a mode that
// goes with it, and the list must agree with the one the server names in its CreateSession answer
// (signed on a secured channel). A list altered on the way, such as one stripped of its
// SignAndEncrypt endpoints or one whose user token policies were set to None, shows as a
// disagreement.
#include <optional>
#include <span>
#include <string>

#include "opcua/structures.h"

namespace vellora::opcua {

// True when the endpoint pairs its security policy with a mode that goes with it: None with None,
// every other policy with Sign or SignAndEncrypt.
bool sound_security_pairing(const EndpointDescription& endpoint);

// "Basic256Sha256 SignAndEncrypt": the policy's name and the mode, for messages.
std::string endpoint_security_text(const EndpointDescription& endpoint);

// The first way in which the endpoints of a CreateSession answer differ from the advertised ones,
// as a text; nothing when they agree. `session_url` is the EndpointUrl the CreateSession request
// named (the chosen endpoint's), for which the server answers: every advertised endpoint that
// names it must be in the answer, and every endpoint of the answer must have been advertised,
// alike by security policy, mode and user token policies, with a certificate that the session's
// list carries being the advertised one. Advertised endpoints under the server's other host names
// need not be in the answer, as the server lists them only for those names. Beyond that choice,
// endpoint URLs are not compared: a server reached through a forwarding address names its own.
std::optional<std::string> endpoint_list_difference(std::span<const EndpointDescription> advertised,
                                                    std::span<const EndpointDescription> in_session,
                                                    const String& session_url);

}  // namespace vellora::opcua
