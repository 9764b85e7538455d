/*
 * Binds the shell's payload structs and enumerations to their JSON names. The Tag parameter
 * selects the overload for a type, and each function returns a reference to one table that it
 * builds on its first call and shares with later callers. Records and enumerations used as fields
 * have their own declaration here, so a change to one also reaches the forms that contain it.
 */
#include "shell/core/payload_forms.hpp"

namespace ridod::shell {

const json::RecordForm<GameVersionChoiceView>& json_record(json::Tag<GameVersionChoiceView>) {
  // Initialisation of a local static is thread-safe, so first calls from several threads still
  // build one form. The reference stays usable until static objects are destroyed at process exit.
  static const auto declared = json::RecordForm<GameVersionChoiceView>("GameVersionChoiceView")
                                   .field("version_id", &GameVersionChoiceView::version_id)
                                   .field("label", &GameVersionChoiceView::label);
  return declared;
}

const json::RecordForm<GameVersionListView>& json_record(json::Tag<GameVersionListView>) {
  // Each element of "versions" is a GameVersionChoiceView, whose keys are set by the form above.
  static const auto declared = json::RecordForm<GameVersionListView>("GameVersionListView")
                                   .field("default_version_id", &GameVersionListView::default_version_id)
                                   .field("versions", &GameVersionListView::versions);
  return declared;
}

const json::RecordForm<LocalizationDownloadProgress>& json_record(json::Tag<LocalizationDownloadProgress>) {
  // The order of these calls is the order of the written keys, so moving a line changes the output
  // even though the names stay the same.
  static const auto declared = json::RecordForm<LocalizationDownloadProgress>("LocalizationDownloadProgress")
                                   .field("install_path", &LocalizationDownloadProgress::install_path)
                                   .field("server_region_id", &LocalizationDownloadProgress::server_region_id)
                                   .field("operation_id", &LocalizationDownloadProgress::operation_id)
                                   .field("bytes_downloaded", &LocalizationDownloadProgress::bytes_downloaded)
                                   .field("total_bytes", &LocalizationDownloadProgress::total_bytes)
                                   .field("cached", &LocalizationDownloadProgress::cached);
  return declared;
}

const json::EnumTable<RunningGameState>& json_enum(json::Tag<RunningGameState>) {
  // The strings are the wire contract. An enumerator can be renamed freely, but a changed string
  // changes the event payload.
  static const json::EnumTable<RunningGameState> table(
      "RunningGameState", {{"started", RunningGameState::started}, {"exited", RunningGameState::exited}});
  return table;
}

const json::RecordForm<RunningGameInstallView>& json_record(json::Tag<RunningGameInstallView>) {
  // "region" is optional in the struct but keeps its key when empty: it is then written as null.
  // "state" is written through the RunningGameState table, for example as "started".
  static const auto declared = json::RecordForm<RunningGameInstallView>("RunningGameInstallView")
                                   .field("game", &RunningGameInstallView::game)
                                   .field("region", &RunningGameInstallView::region)
                                   .field("install_root", &RunningGameInstallView::install_root)
                                   .field("pid", &RunningGameInstallView::pid)
                                   .field("state", &RunningGameInstallView::state);
  return declared;
}

const json::EnumTable<NoticeGame>& json_enum(json::Tag<NoticeGame>) {
  // Wire names may differ from the enumerators: "throneAndLiberty" is accepted, while
  // "throne_and_liberty" is refused. A new enumerator needs its own row here to have a wire name.
  static const json::EnumTable<NoticeGame> table("NoticeGame", {{"lostark", NoticeGame::lostark},
                                                                {"throneAndLiberty", NoticeGame::throne_and_liberty},
                                                                {"poe1", NoticeGame::poe1},
                                                                {"aion2", NoticeGame::aion2},
                                                                {"poe2", NoticeGame::poe2}});
  return table;
}

const json::EnumTable<NoticeRule>& json_enum(json::Tag<NoticeRule>) {
  static const json::EnumTable<NoticeRule> table("NoticeRule",
                                                 {{"notString", NoticeRule::not_string},
                                                  {"tooLong", NoticeRule::too_long},
                                                  {"control", NoticeRule::control},
                                                  {"forbidden", NoticeRule::forbidden},
                                                  {"maintenanceMessage", NoticeRule::maintenance_message}});
  return table;
}

const json::RecordForm<Session>& json_record(json::Tag<Session>) {
  // The field order matters for reading too, since an array is matched by position: [7, "abc"]
  // gives account_id 7 and access_token "abc". Swapping the two lines would make that input fail.
  static const auto declared = json::RecordForm<Session>("Session")
                                   .field("account_id", &Session::account_id)
                                   .field("access_token", &Session::access_token);
  return declared;
}

const json::RecordForm<SessionStamp>& json_record(json::Tag<SessionStamp>) {
  // "token_generation" is unsigned, so 4 is read while -1 and 4.0 are refused.
  static const auto declared = json::RecordForm<SessionStamp>("SessionStamp")
                                   .field("login_instance", &SessionStamp::login_instance)
                                   .field("token_generation", &SessionStamp::token_generation);
  return declared;
}

}  // namespace ridod::shell
