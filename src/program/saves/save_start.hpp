// The save code's start-up sequence, run once in the blocking pool during
// setup. First the GTA6 restores a crash or an exit cut off are finished
// (see blocks/saves/local/restore_resume.hpp), with the program's named
// lock table, so that nothing waits on a save folder another operation
// holds. Then the save-backup tool is prepared early for users whose local
// data shows a game that needs it: a managed GTA6 slot binding or a
// VevidovORO installation record that loads at its own place. A failure
// is logged as "[blocks] local save component not ready" and nothing
// else; the callers that need the tool later ask for it again.
#pragma once

#include <filesystem>
#include <memory>

namespace ridod::async {
class Runtime;
class NamedLockTable;
}  // namespace ridod::async

namespace ridod::program {

// Posts the sequence to the runtime's blocking pool and returns at once.
// Without a lock table no restore is touched.
void start_save_code(async::Runtime& runtime, std::shared_ptr<async::NamedLockTable> locks = nullptr);

// The local saves' refresh: when the local data now shows a game whose
// saves go through the save-backup tool (a managed GTA6 slot binding, a
// VevidovORO installation record), a task is started on the runtime that
// readies the tool, the same task the start-up sequence starts; answers
// whether it was started. Called again once an installation got its
// runtime, so the tool is ready before the player first keeps a save.
bool start_local_saves_refresh(async::Runtime& runtime, const std::filesystem::path& data_folder);

// The sequence itself on the local data folder, in the calling thread.
void run_save_start(async::Runtime& runtime, const std::filesystem::path& data_folder,
                    async::NamedLockTable* locks);

}  // namespace ridod::program
