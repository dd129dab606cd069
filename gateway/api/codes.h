// Result codes of the JSON API: what a route or a handler's start answers, and the codes
// the page reads from an error reply.
#pragma once

namespace gw {

inline constexpr int kResultDone = 1;         // answered already, or the answer follows later
inline constexpr int kErrNotFound = -1;       // refused: no such play, no identifier, ...
inline constexpr int kErrNoSession = -1101;   // no session for the token
inline constexpr int kErrParam = -1102;       // a parameter is missing or bad
inline constexpr int kErrMode = -1104;        // not available to this kind of session
inline constexpr int kErrUnknownUri = -1106;  // answered "page not find" (404)
inline constexpr int kErrNoObject = -1107;    // answered "object not find" (401)
inline constexpr int kErrMicrophone = -1108;  // the page may not use the microphone

}  // namespace gw
