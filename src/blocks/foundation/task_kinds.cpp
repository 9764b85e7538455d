#include "blocks/foundation/task_kinds.hpp"

#include <array>

#include "core/fs/durable_write.hpp"
#include "core/log/log.hpp"

namespace ridod::json {

namespace {
using K = blocks::SaveWorkKind;
constexpr std::array<std::string_view, 6> names = {"manual", "auto", "restore", "profile", "rename", "delete"};
}  // namespace

  std::string Codec<K>::expected() { return "enum Kind"; }
  JsonResult<K> Codec<K>::read_text(TextReader& r) {
    auto value = r.value();
    if (!value) return fail(std::move(value).error());
    auto read = read_value(*value, ReadContext{});
    if (!read) return fail(r.fix(std::move(read).error()));
    return read;
  }
  JsonResult<K> Codec<K>::read_value(Value& v, const ReadContext&) {
    std::string_view tag;
    Value* content = nullptr;
    if (v.is_string()) {
      tag = v.as_string();
    } else if (v.is_object() && v.as_object().size() == 1) {
      auto& member = *v.as_object().begin();
      tag = member.first;
      content = &member.second;
    } else {
      return fail(invalid_type(found_of(v), expected()));
    }
    K out;
    if (tag == "manual") out.tag = K::Tag::manual;
    else if (tag == "auto") out.tag = K::Tag::auto_save;
    else if (tag == "restore") out.tag = K::Tag::restore;
    else if (tag == "profile") out.tag = K::Tag::profile;
    else if (tag == "rename" || tag == "delete") {
      const std::string_view field = tag == "rename" ? "rename" : "snapshot";
      if (content == nullptr || !content->is_object()) return fail(invalid_type(content ? found_of(*content) : Found::null(), "struct variant"));
      auto& members = content->as_object();
      for (auto& [key, _] : members) {
        if (key != field) {
          const std::array<std::string_view, 1> listed = {field};
          return fail(unknown_field(key, listed));
        }
      }
      Value* data = members.find(field);
      if (data == nullptr) return fail(missing_field(field));
      if (tag == "rename") {
        out.tag = K::Tag::rename;
        out.rename = *data;
      } else {
        if (!data->is_string()) return fail(invalid_type(found_of(*data), "a string"));
        out.tag = K::Tag::delete_snapshot;
        out.snapshot = data->as_string();
      }
      return out;
    } else {
      return fail(unknown_variant(tag, names));
    }
    if (content != nullptr && !content->is_null()) return fail(invalid_type(found_of(*content), "unit variant"));
    return out;
  }
  void Codec<K>::write(Writer& w, const K& kind) {
    switch (kind.tag) {
      case K::Tag::rename:
        w.begin_object();
        w.key("rename");
        w.begin_object();
        w.key("rename");
        w.value(kind.rename);
        w.end_object();
        w.end_object();
        return;
      case K::Tag::delete_snapshot:
        w.begin_object();
        w.key("delete");
        w.begin_object();
        w.key("snapshot");
        w.string(kind.snapshot);
        w.end_object();
        w.end_object();
        return;
      default:
        w.string(names[static_cast<std::size_t>(kind.tag)]);
    }
  }

}  // namespace ridod::json

namespace ridod::blocks {

using payload::DownloadStatus;
using payload::DownloadTaskState;

const json::RecordForm<ArtifactKey>& json_record(json::Tag<ArtifactKey>) {
  static const auto declared = json::RecordForm<ArtifactKey>("ArtifactKey", json::Casing::snake, json::UnknownKeys::skip)
                                   .field("game_key", &ArtifactKey::game_key)
                                   .field("artifact_id", &ArtifactKey::artifact_id)
                                   .field("version", &ArtifactKey::version)
                                   .field("sha256", &ArtifactKey::sha256);
  return declared;
}

DownloadTaskState first_download_state(const ArtifactKey& plan) {
  DownloadTaskState state;
  state.artifact_id = plan.artifact_id;
  state.version = plan.version;
  state.status = DownloadStatus::queued;
  return state;
}

json::Value download_fingerprint(std::string_view artifact_id) {
  json::Object object;
  object.insert_or_assign("artifactId", json::Value(std::string(artifact_id)));
  return json::Value(std::move(object));
}

json::Value download_cancel_fingerprint(std::string_view install_id, std::string_view operation_id) {
  json::Object object;
  object.insert_or_assign("installId", json::Value(std::string(install_id)));
  object.insert_or_assign("operationId", json::Value(std::string(operation_id)));
  return json::Value(std::move(object));
}

bool has_other_active_download(const std::vector<RowListing<ArtifactKey, DownloadTaskState>>& rows,
                               std::string_view operation_id, const ArtifactKey& plan) {
  for (const auto& row : rows) {
    if (row.snapshot.operation_id == operation_id || !(row.plan == plan)) continue;
    switch (row.snapshot.state.status) {
      case DownloadStatus::queued:
      case DownloadStatus::downloading:
      case DownloadStatus::paused:
      case DownloadStatus::verifying:
      case DownloadStatus::failed:
        return true;
      default:
        break;
    }
  }
  return false;
}

namespace {

// The removal step: under the artifact's named lock, taken without waiting.
Result<void, TaskError> remove_incoming_files(DownloadHost& host, const ArtifactKey& plan) {
  if (!host.settings.locks || !host.settings.resolve_incoming) return fail(TaskError::unavailable);
  auto incoming = host.settings.resolve_incoming(plan);
  if (!incoming) return fail(incoming.error());
  auto guard = async::try_lock_named_exclusive(*host.settings.locks, plan.game_key, incoming->folder_name);
  if (!guard) return fail(payload::task_error_from_lock(guard.error()));
  const auto folder = incoming->artifact.parent_path();
  if (folder.empty() || !incoming->artifact.has_filename()) return fail(TaskError::failed);
  const std::array<std::filesystem::path, 4> files = {incoming->artifact, folder / "artifact.part",
                                                      folder / "artifact.part.json", folder / "artifact.part.json.tmp"};
  for (const auto& file : files) {
    if (!fs::remove_file_checked(file)) return fail(TaskError::failed);
  }
  return ok;
}

}  // namespace

Result<void, TaskError> discard_incoming_unless_shared(DownloadHost& host, const ArtifactKey& plan,
                                                       std::string_view operation_id) {
  auto rows = host.store->list_rows();
  if (!rows) return fail(rows.error());
  if (has_other_active_download(*rows, operation_id, plan)) return ok;
  return remove_incoming_files(host, plan);
}

Result<std::shared_ptr<DownloadHost>, TaskError> open_download_store(const std::filesystem::path& data_folder,
                                                                     DownloadHostSettings settings, bool main_mode) {
  auto store = DownloadStore::load(data_folder, TaskKind::download);
  if (!store) return fail(store.error());
  auto host = std::make_shared<DownloadHost>(DownloadHost{std::move(*store), std::move(settings), main_mode});
  auto rows = host->store->list_rows();
  if (!rows) return fail(rows.error());
  for (const auto& row : *rows) {
    const auto status = row.snapshot.state.status;
    if (status == DownloadStatus::queued || status == DownloadStatus::downloading ||
        status == DownloadStatus::verifying) {
      auto paused = row.snapshot.state;
      paused.status = DownloadStatus::paused;
      auto updated = host->store->update_row(expected_of(row.snapshot), std::move(paused), true);
      if (!updated) return fail(updated.error());
    } else if (status == DownloadStatus::cancelled && !row.snapshot.state.error) {
      if (has_other_active_download(*rows, row.snapshot.operation_id, row.plan)) continue;
      auto removed = remove_incoming_files(*host, row.plan);
      if (!removed) {
        log::write_log_line(std::string("[blocks] cancelled download cleanup will be retried: ") +
                            std::string(task_error_name(removed.error())));
      }
    }
  }
  return host;
}

Result<std::string, std::string> write_download_row_text(const payload::DownloadTaskSnapshot& view) {
  auto text = json::to_json_text(view, json::Style::compact);
  if (!text) return fail(text.error().display());
  return std::move(*text);
}

// ---- Managed ----------------------------------------------------------------------------
Result<std::shared_ptr<ManagedStore>, TaskError> open_managed_store(const std::filesystem::path& data_folder) {
  return ManagedStore::load(data_folder, TaskKind::managed, TaskStoreOptions{.always_full_path = true});
}

// ---- Local saves -------------------------------------------------------------------------
const json::RecordForm<Work>& json_record(json::Tag<Work>) {
  static const auto declared = json::RecordForm<Work>("Work", json::Casing::snake, json::UnknownKeys::skip)
                                   .field("key", &Work::key)
                                   .field("kind", &Work::kind);
  return declared;
}

Result<std::shared_ptr<SaveStore>, TaskError> open_save_store(const std::filesystem::path& local_data_folder) {
  return SaveStore::load(local_data_folder / "local-saves", TaskKind::save);
}

Result<void, TaskError> record_finished_save_task(SaveStore& store, const Scope& scope, std::string_view key,
                                                  Work plan, payload::SaveTaskState state) {
  return store.record_finished(scope, std::string(auto_save_prefix) + std::string(key), std::move(plan),
                               std::move(state));
}

// ---- Cloud saves --------------------------------------------------------------------------
const json::RecordForm<ProfileToken>& json_record(json::Tag<ProfileToken>) {
  static const auto declared = json::RecordForm<ProfileToken>("Token", json::Casing::snake, json::UnknownKeys::skip)
                                   .field("scope", &ProfileToken::scope)
                                   .field("revision", &ProfileToken::revision)
                                   .field("store_key", &ProfileToken::store_key);
  return declared;
}

const json::RecordForm<TransferPlan>& json_record(json::Tag<TransferPlan>) {
  static const auto declared = json::RecordForm<TransferPlan>("TransferPlan", json::Casing::camel, json::UnknownKeys::skip)
                                   .field("profile", &TransferPlan::profile)
                                   .field("cloud_id", &TransferPlan::cloud_id)
                                   .field("snapshot_id", &TransferPlan::snapshot_id)
                                   .field("version_id", &TransferPlan::version_id)
                                   .field("declaration_sha256", &TransferPlan::declaration_sha256);
  return declared;
}

Result<std::shared_ptr<CloudSaveStore>, TaskError> open_cloud_save_store(const std::filesystem::path& data_folder) {
  return CloudSaveStore::load(data_folder, TaskKind::cloud_save);
}

Result<std::size_t, TaskError> fail_rows_of_other_profiles(CloudSaveStore& store, const Scope& scope,
                                                           const std::optional<ProfileToken>& current) {
  auto rows = store.list_rows();
  if (!rows) return fail(rows.error());
  std::size_t ended = 0;
  for (const auto& row : *rows) {
    if (!(row.scope == scope)) continue;
    if (task_status_is_terminal(TaskKind::cloud_save, row.snapshot.state)) continue;
    if (row.plan.profile && current && *row.plan.profile == *current) continue;
    auto state = row.snapshot.state;
    state.status = "failed";
    json::Object error;
    error.insert_or_assign("code", json::Value(std::string("unavailable")));
    error.insert_or_assign("reason", json::Value(std::string("interrupted")));
    state.error = json::Value(std::move(error));
    auto updated = store.update_row(expected_of(row.snapshot), std::move(state), true);
    // A row changed in between keeps its new state; the next call looks again.
    if (!updated && updated.error() == TaskError::busy) continue;
    if (!updated) return fail(updated.error());
    ++ended;
  }
  return ended;
}

// ---- Configuration --------------------------------------------------------------------------
const json::RecordForm<ConfigAccepted>& json_record(json::Tag<ConfigAccepted>) {
  static const auto declared = json::RecordForm<ConfigAccepted>("Accepted", json::Casing::snake, json::UnknownKeys::refuse)
                                   .field("report", &ConfigAccepted::report)
                                   .field("slot_id", &ConfigAccepted::slot_id)
                                   .field("target_stamp", &ConfigAccepted::target_stamp);
  return declared;
}

Result<std::shared_ptr<ConfigStore>, TaskError> open_config_store(const std::filesystem::path& data_folder) {
  return ConfigStore::load(data_folder, TaskKind::configuration);
}

// ---- Log exports ------------------------------------------------------------------------------
Result<std::shared_ptr<LogExportStore>, TaskError> open_log_export_store(const std::filesystem::path& data_folder) {
  return LogExportStore::load(data_folder, TaskKind::log_export);
}

// ---- Cache clean-ups ---------------------------------------------------------------------------
Result<std::shared_ptr<CacheStore>, TaskError> open_cache_cleanup_store(const std::filesystem::path& data_folder) {
  auto store = CacheStore::load(data_folder, TaskKind::cache_cleanup);
  if (!store) return fail(store.error());
  auto rows = (*store)->list_rows();
  if (!rows) return fail(rows.error());
  for (const auto& row : *rows) {
    if (row.snapshot.state.status != payload::CacheClearStatus::clearing) continue;
    payload::CacheClearOutcome closed;
    closed.status = payload::CacheClearStatus::partial;
    closed.removed = row.snapshot.state.removed;
    closed.reason = "interrupted";
    auto updated = (*store)->update_row(expected_of(row.snapshot), std::move(closed), true);
    if (!updated) return fail(updated.error());
  }
  return std::move(*store);
}

}  // namespace ridod::blocks
