// The save code's start-up sequence, run once in the blocking pool during
// setup. Its first (and so far only) step prepares the save-backup tool
// early for users whose local data shows a game that needs it: a managed
// GTA6 slot binding or a VevidovORO installation record. A failure is
// logged as "[blocks] local save component not ready" and nothing else;
// the callers that need the tool later ask for it again.
#pragma once

namespace ridod::async {
class Runtime;
}

namespace ridod::shell {

// Posts the sequence to the runtime's blocking pool and returns at once.
void start_save_code(async::Runtime& runtime);

}  // namespace ridod::shell
