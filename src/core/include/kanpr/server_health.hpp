// What a running server tells the process manager about itself, through its
// log and its health answer.
#pragma once

namespace kanpr::server_health {

// The health answer's "server_id" of a server of this system: other programs
// may answer on /api/health too.
inline constexpr const char* kServerId = "kestrova-anpr";

// The log line of a failed model load. A background start looks for it, so
// that a store without models fails the start instead of looking like a slow
// load.
inline constexpr const char* kModelLoadFailed = "Failed to load models: {}";
// The health answer's count of recognitions submitted and not yet finished;
// a stop lets them finish first.
inline constexpr const char* kRunningRecognitions = "recognitions_running";

}  // namespace kanpr::server_health
