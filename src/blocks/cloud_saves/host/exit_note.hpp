// The note a settled GTA6 run leaves in its game's cloud progress before
// its snapshot is handed to the upload queue: the upload loop learns which
// run ended last, and a paused retry gets another chance.
//
// What the unit promises:
// - `with_noted_exit` is the rule and touches nothing: `lastExit` becomes
//   the run's key when it differs, and a paused retry loses its pause and
//   its failures (a retry without a pause is kept as it is).
// - `note_cloud_exit_in_progress` runs only under the sign-in's own lock
//   while the sign-in is still the session the caller saw (same account,
//   same generation), and only for the scope's own account (a sign-out or
//   another account between notes nothing and answers false). Then, in
//   "cloud-saves/<account>/<game>", a queue ("pending.json") that cannot be
//   read, is missing or holds no entries leaves "progress.json" as it is;
//   otherwise "progress.json" (missing: an empty state) is read, changed by
//   the rule and written back whole through the durable writer under the
//   state file lock, a state that cannot be read never overwritten. A
//   failed write is dropped, and the upload loop is woken. The answer is
//   true whenever the session held, noted or not.
// - With a confirmation and a record gate: the confirmation (the install's
//   cloud profile is still the run's) is asked under the operation lock
//   after the first look at the sign-in, and the second look and the note
//   run inside the gate (the run's pending record still the cloud's to
//   take, under the record files' lock), so the locks are taken in the
//   upload queue's order: operation, records, sign-in, state file. A
//   refusal of either notes nothing and answers false.
#pragma once

#include <filesystem>
#include <functional>
#include <string_view>

#include "blocks/cloud_saves/host/cloud_commit.hpp"
#include "blocks/cloud_saves/host/cloud_host.hpp"
#include "core/payload/task_scope.hpp"

namespace ridod::blocks::cloud_host {

Progress with_noted_exit(Progress progress, std::string_view key);

// Whether the sign-in still held the session (see above).
bool note_cloud_exit_in_progress(const CloudSignIn& sign_in, const std::filesystem::path& data_folder,
                                 const payload::Scope& scope, std::string_view key, const std::function<void()>& wake);

// Runs `work` while the run's pending record is still eligible for the
// account's cloud hand-off (under the record files' lock); false, and
// nothing run, when it is not.
using ExitNoteRecordGate = std::function<bool(std::uint64_t account, const std::function<void()>& work)>;
bool note_cloud_exit_in_progress(const CloudSignIn& sign_in, const std::filesystem::path& data_folder,
                                 const payload::Scope& scope, std::string_view key, const std::function<void()>& wake,
                                 const std::function<bool()>& confirm, const ExitNoteRecordGate& record_gate);

}  // namespace ridod::blocks::cloud_host
