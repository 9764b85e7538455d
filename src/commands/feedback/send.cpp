/*
 * Runs the feedback commands: send, list and prepare. A send checks the form, the feature flag and
 * the tool choice first, then creates a record, claims its id, collects diagnostics, stores the
 * package and tries to deliver it. The stored record carries the state between these steps, and
 * whether it has a manifest tells feedback_send if a failure came before or after packaging.
 * Prepare makes the same flag, sign-in and tool checks but builds only a preview, without creating
 * a record.
 */
#include "commands/feedback/send.hpp"

#include <chrono>
#include <future>
#include <utility>

#include "core/json/json.hpp"
#include "core/text/redaction.hpp"
#include "core/text/unicode.hpp"

namespace ridod::feedback {

namespace {

// Counts Unicode scalar values, not bytes, so the cut never splits a character: with a count of 1,
// "éa" keeps the two bytes of "é". It also ends early at a sequence the decoder refuses and keeps
// what came before.
std::string first_characters(std::string_view text, std::size_t count) {
  std::size_t i = 0;
  std::size_t n = 0;
  while (i < text.size() && n < count) {
    if (!text::next_utf8_scalar(text, i)) break;
    ++n;
  }
  return std::string(text.substr(0, i));
}

std::shared_ptr<sessions::Sessions> current_sessions(const FeedbackServices& services) {
  return services.sessions ? services.sessions() : nullptr;
}

// Replaces whatever account the caller put in the context. Without an access token, or without any
// session object, the account is cleared, so the feedback goes out with no account.
void take_sign_in(const FeedbackServices& services, FeedbackContext& context) {
  const auto sessions = current_sessions(services);
  const auto snapshot = sessions ? sessions->snapshot() : sessions::SessionSnapshot{};
  if (snapshot.access_token) {
    context.account_id = snapshot.account_id;
  } else {
    context.account_id.reset();
  }
}

void emit(const FeedbackServices& services, std::string_view id, std::string_view stage) {
  if (services.progress) services.progress(id, stage);
}

// Builds the JSON body kept in the record for delivery. The account key is left out when nobody is
// signed in, while os is null when the environment has none.
json::Value compose_post(const FeedbackServices& services, const Record& record, const FeedbackForm& form,
                         const CollectedPackage& collected, const std::string& install_id,
                         const std::vector<ToolDiagnosticsResult>& tools) {
  json::Object post;
  if (form.context.account_id) post.insert_or_assign("account", json::Value(*form.context.account_id));
  post.insert_or_assign("app", json::Value("lanternhall"));
  post.insert_or_assign("at", json::Value(record.summary.at));
  post.insert_or_assign("category", json::to_value(form.category).value_or(json::Value("lanternhall")));
  post.insert_or_assign("commit", json::Value(services.facts.commit));
  // Redaction runs over the full text before the cut to 1000 characters. Cutting first could leave
  // half of a sensitive value that the redaction no longer recognises.
  post.insert_or_assign("description",
                        json::Value(first_characters(text::redact_text(collected.redactions, form.description), 1000)));
  post.insert_or_assign("installId", json::Value(install_id));
  const json::Value* os = collected.environment.is_object() ? collected.environment.as_object().find("os") : nullptr;
  post.insert_or_assign("os", os != nullptr ? *os : json::Value());
  json::Array states;
  for (const auto& tool : tools) {
    json::Object state;
    state.insert_or_assign("app", json::Value(tool.id));
    state.insert_or_assign("state", json::to_value(static_cast<payload::ToolCheckOutcome>(tool.status)).value_or(json::Value()));
    states.emplace_back(std::move(state));
  }
  post.insert_or_assign("toolStates", json::Value(std::move(states)));
  post.insert_or_assign("version", json::Value(services.facts.version));
  return json::Value(std::move(post));
}

// After the claim: collect, store, deliver. Any failure comes back as text.
FeedbackSendResult send_claimed(const FeedbackServices& services, const FeedbackForm& form, Record record,
                                const std::filesystem::path& roaming, const std::filesystem::path& local,
                                const std::vector<ToolEntry>& game_tools, const std::vector<ToolEntry>& selected) {
  // Control stays here from collection to the delivery attempt. An early return leaves the record
  // as it stands on disk; feedback_send does the tidying up.
  emit(services, record.summary.local_id, "collecting");
  CollectionFacts facts = services.facts;
  facts.local_data = local;
  // The selected tools write their own diagnostics while the program
  // collects its own; all of them share one deadline.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  std::vector<std::future<ToolDiagnosticsResult>> runs;
  for (const auto& tool : selected) {
    ToolRunHooks hooks = services.tool_hooks ? services.tool_hooks(tool) : ToolRunHooks{};
    // Each tool runs on its own thread with its own copies of the hooks, paths and id, so it does
    // not depend on the loop's variables. Futures from std::async wait in their destructors, so
    // leaving this function early still waits for the tools that were started.
    runs.push_back(std::async(std::launch::async, [tool, hooks = std::move(hooks), local, id = record.summary.local_id,
                                                   game_dir = form.context.game_dir, deadline] {
      return collect_tool_diagnostics(tool.id, hooks, local, id, game_dir, deadline);
    }));
  }
  CollectedPackage collected =
      collect_feedback_package(facts, roaming, form.context, game_tools, services.now());
  std::vector<ToolDiagnosticsResult> tools;
  // Waits for the tools in the order they were selected, which keeps the manifest and the states
  // in that order whichever finishes first. An exception thrown in a tool's thread comes out of
  // get() and reaches the handler in feedback_send.
  for (auto& run : runs) tools.push_back(run.get());
  diagnostics::PackageManifest manifest;
  manifest.missing = collected.missing;
  std::vector<diagnostics::PackageEntry> files = std::move(collected.files);
  for (auto& tool : tools) {
    manifest.tools.push_back(diagnostics::ToolState{tool.id, tool.status, tool.dropped});
    // Moves the files out of each result; the id and status stay behind and are still needed for
    // the toolStates in the post.
    for (auto& file : tool.files) files.push_back(std::move(file));
  }
  const std::string install_id = RIDOD_TRY(load_or_create_install_id(roaming));
  record.post = compose_post(services, record, form, collected, install_id, tools);
  auto package = RIDOD_TRY(diagnostics::write_diagnostics_package_zip(std::move(files), manifest, package_size_limit));
  // Must be set before the store call: feedback_send treats a queued record without a manifest as
  // one that never got its package.
  record.summary.manifest = diagnostics::SchemaManifest{1, package.manifest};
  // A view into package.zip, not a copy, so package has to stay alive through the store call.
  const std::string_view bytes(reinterpret_cast<const char*>(package.zip.data()), package.zip.size());
  RIDOD_TRY_VOID(store_feedback_package(roaming, record, bytes, services.now()));
  emit(services, record.summary.local_id, "uploading");
  auto handle = build_api_client(services.api_base);
  // The package is already stored here, so this failure reaches the caller while the record keeps
  // its manifest and is not marked failed by feedback_send.
  if (!handle) return fail(std::string(network_init_text));
  DeliveryContext context{roaming, *handle, current_sessions(services), services.now(), services.error_line};
  return deliver_feedback_entry(context, record.summary.local_id);
}

}  // namespace

json::Value feedback_progress_value(std::string_view local_id, std::string_view stage) {
  json::Object payload;
  payload.insert_or_assign("localId", json::Value(local_id));
  payload.insert_or_assign("stage", json::Value(stage));
  return json::Value(std::move(payload));
}

std::string built_source_revision() {
  const std::string revision = RIDOD_SOURCE_REVISION;
  return normalize_commit_hash(revision);
}

// The checks that can refuse the feedback come before create_feedback_record, because a created
// record stays in the history and counts towards the hourly limit. After creation, each way out of
// send_claimed passes through the clean-up at the end.
FeedbackSendResult feedback_send(const FeedbackServices& services, FeedbackForm form) {
  // Zero characters go first, so the description check judges the text that will really be used.
  std::erase(form.description, '\0');
  // Comes before the validation so that the context is checked with the account of the current
  // session, not the one passed in.
  take_sign_in(services, form.context);
  if (auto message = validate_feedback_context(form.context)) return fail(std::move(*message));
  form.description = RIDOD_TRY(check_feedback_description(std::move(form.description)));
  const auto roaming = RIDOD_TRY(services.roaming());
  const auto local = RIDOD_TRY(services.local());
  const bool open = RIDOD_TRY(services.feedback_flag());
  if (!open) return fail(std::string(feedback_closed_text));
  const auto entries = services.tool_entries ? services.tool_entries() : std::vector<ToolEntry>{};
  const auto selected = RIDOD_TRY(select_feedback_tools(form.context, entries));
  std::vector<ToolEntry> game_tools;
  // With no game chosen all tools are kept; otherwise only those of that game. This list goes to
  // the program's own collection, while selected holds the tools that are run.
  for (const auto& entry : entries) {
    if (!form.context.game || entry.game == *form.context.game) game_tools.push_back(entry);
  }
  auto record = RIDOD_TRY(create_feedback_record(roaming, form.category, services.now()));
  // The claim is held until this function returns, so it also covers the clean-up and the status
  // change below.
  auto claim = claim_feedback_in_flight(record.summary.local_id);
  if (!claim) return fail(std::string(in_flight_text));
  // Copied because the record is moved into send_claimed, and the id is still needed afterwards.
  const std::string id = record.summary.local_id;
  // Turns an exception into an ordinary failure, so the staging folder is removed and the record
  // settled in that case too.
  FeedbackSendResult result = [&]() -> FeedbackSendResult {
    try {
      return send_claimed(services, form, std::move(record), roaming, local, game_tools, selected);
    } catch (const std::exception& e) {
      return fail(std::string(e.what()));
    }
  }();
  (void)remove_feedback_staging_dir(local, id);
  if (!result) {
    auto stored = load_feedback_record(roaming, id);
    // Only a record that is still queued and has no manifest becomes failed, since it has no
    // package to deliver later. One with a manifest keeps the state that storing or delivery gave
    // it.
    if (stored && stored->summary.status == FeedbackDeliveryState::queued && !stored->summary.manifest) {
      stored->summary.status = FeedbackDeliveryState::failed;
      (void)finish_feedback_record(roaming, *stored);
    }
  }
  return result;
}

// Joins the summaries' own JSON text into an array and parses that, so the list has exactly the
// form write_summary_text defines. No summaries gives "[]", which parses to an empty array.
Result<json::Value, std::string> feedback_list(const FeedbackServices& services) {
  const auto roaming = RIDOD_TRY(services.roaming());
  const auto summaries = RIDOD_TRY(list_feedback_summaries(roaming, services.now()));
  std::string text = "[";
  for (std::size_t i = 0; i < summaries.size(); ++i) {
    if (i > 0) text += ",";
    text += write_summary_text(summaries[i]);
  }
  text += "]";
  auto value = json::from_text<json::Value>(text);
  if (!value) return fail(value.error().display());
  return std::move(*value);
}

// Fails with the same texts as a send when feedback is closed or the tool choice is refused. The
// preview is given the selected tools, not all tools of the game.
Result<json::Value, std::string> feedback_prepare(const FeedbackServices& services, FeedbackContext context) {
  const bool open = RIDOD_TRY(services.feedback_flag());
  if (!open) return fail(std::string(feedback_closed_text));
  take_sign_in(services, context);
  const auto entries = services.tool_entries ? services.tool_entries() : std::vector<ToolEntry>{};
  const auto selected = RIDOD_TRY(select_feedback_tools(context, entries));
  const auto roaming = RIDOD_TRY(services.roaming());
  return package_preview_value(preview_feedback_package(services.facts, roaming, context, selected));
}

}  // namespace ridod::feedback
