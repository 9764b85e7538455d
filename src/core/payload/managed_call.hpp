// The request a block page sends to the managed block host, read whole as
// one `Call`: {"name": ..., "args": ...} or [name, args], with seventeen
// names, each selecting the argument record below. The readers accept
// exactly these forms and judge no meaning (identifiers, plans, sizes are
// the managed service's affair); a failed reading names the first fault.
//
// Particular to this host:
// - Six calls carry their keys in the `Call` itself ("host.dismiss-managed"
//   and the five after it): their `args` is an object only, anything else
//   (an empty array too) is "invalid type: ..., expected struct variant
//   Call::<Variant>"; those without keys take only the empty object.
// - "managed.preview" is whichever of two records its `args` reads as: the
//   toggle of one item (with `modRevision`) or the choice request; a value
//   neither takes is "data did not match any variant of untagged enum
//   PreviewRequest".
// - "managed.repair" is tagged by its "kind" among its own keys.
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/base/result.hpp"
#include "core/json/enum_identifiers.hpp"
#include "core/json/json.hpp"
#include "core/payload/block_call_args.hpp"

namespace ridod::payload {

// The request of the managed block host named exactly `name` (case
// counts), or the unknown-variant error listing the seventeen names.
json::JsonResult<ManagedRequestName> match_block_host_action_name(std::string_view name);

namespace managed_args {

// "managed.components" and "managed.storage": {installId}, named "Read".
struct ReadInstall {
  std::string install_id;
  friend bool operator==(const ReadInstall&, const ReadInstall&) = default;
};
const json::RecordForm<ReadInstall>& json_record(json::Tag<ReadInstall>);

struct Open {
  std::string install_id;
  OpenFolderTarget target = OpenFolderTarget::folder;
  friend bool operator==(const Open&, const Open&) = default;
};
const json::RecordForm<Open>& json_record(json::Tag<Open>);

// The one item id of a toggle: an array of exactly one string.
struct OneItem {
  std::string item_id;
  friend bool operator==(const OneItem&, const OneItem&) = default;
};

struct RequestToggle {
  std::string install_id;
  ManagedRequestIntent intent = ManagedRequestIntent::install;
  OneItem item_ids;
  std::string mod_revision;
  friend bool operator==(const RequestToggle&, const RequestToggle&) = default;
};
const json::RecordForm<RequestToggle>& json_record(json::Tag<RequestToggle>);

struct Choice {
  std::string conflict_id;
  std::string keep_item_id;
  friend bool operator==(const Choice&, const Choice&) = default;
};
const json::RecordForm<Choice>& json_record(json::Tag<Choice>);

// The choice request; `item_ids` held once each in byte order.
struct ChoiceRequest {
  std::string install_id;
  ManagedRequestIntent intent = ManagedRequestIntent::install;
  std::optional<std::set<std::string>> item_ids;
  std::vector<Choice> choices;
  std::optional<std::string> operation_id;
  friend bool operator==(const ChoiceRequest&, const ChoiceRequest&) = default;
};
const json::RecordForm<ChoiceRequest>& json_record(json::Tag<ChoiceRequest>);

struct PreviewRequest {
  std::variant<RequestToggle, ChoiceRequest> request;
  friend bool operator==(const PreviewRequest&, const PreviewRequest&) = default;
};

struct RepairVcruntime {
  std::string install_id;
  friend bool operator==(const RepairVcruntime&, const RepairVcruntime&) = default;
};
const json::RecordForm<RepairVcruntime>& json_record(json::Tag<RepairVcruntime>);
struct RepairShaderheap {
  std::string install_id;
  std::uint32_t mib = 0;
  friend bool operator==(const RepairShaderheap&, const RepairShaderheap&) = default;
};
const json::RecordForm<RepairShaderheap>& json_record(json::Tag<RepairShaderheap>);
struct RepairRequest {
  std::variant<RepairVcruntime, RepairShaderheap> repair;
  friend bool operator==(const RepairRequest&, const RepairRequest&) = default;
};
const json::InternalForm<RepairRequest>& json_internal(json::Tag<RepairRequest>);

// A record carried in the `Call` itself: read from an object only.
template <class R, std::size_t N>
struct CallVariant {
  R args;
  friend bool operator==(const CallVariant&, const CallVariant&) = default;
};
// The variant names of the six calls, in their order.
inline constexpr std::string_view call_variant_names[] = {"Dismiss",     "RegistrationNeeded", "PrepareRegistration",
                                                          "Reregister", "OpenBackups",        "ChooseSlot"};
using DismissCall = CallVariant<Dismiss, 0>;
using RegistrationNeededCall = CallVariant<RegistrationNeeded, 1>;
using PrepareRegistrationCall = CallVariant<PrepareRegistration, 2>;
using ReregisterCall = CallVariant<Reregister, 3>;
using OpenBackupsCall = CallVariant<OpenBackups, 4>;
using ChooseSlotCall = CallVariant<ChooseSlot, 5>;

}  // namespace managed_args

// The request with its arguments; the alternatives follow the seventeen
// names in `ManagedRequestName` order (the index is the name's).
struct ManagedCall {
  std::variant<managed_args::LibraryRead, managed_args::PreviewRequest, managed_args::InstallRead, managed_args::Read,
               managed_args::Apply, managed_args::Cancel, managed_args::ReadInstall, managed_args::ReadInstall,
               managed_args::RepairRequest, managed_args::Open, managed_args::Apply, managed_args::DismissCall,
               managed_args::RegistrationNeededCall, managed_args::PrepareRegistrationCall,
               managed_args::ReregisterCall, managed_args::OpenBackupsCall, managed_args::ChooseSlotCall>
      call;
  ManagedRequestName name() const { return static_cast<ManagedRequestName>(call.index()); }
  friend bool operator==(const ManagedCall&, const ManagedCall&) = default;
};
const json::AdjacentForm<ManagedCall>& json_adjacent(json::Tag<ManagedCall>);

inline constexpr std::string_view untagged_preview_request_text =
    "data did not match any variant of untagged enum PreviewRequest";

// Reads the `request` of block_preview_managed; the error is the reader's
// text (the command answers with its own).
Result<ManagedCall, std::string> read_managed_call(json::Value request);

}  // namespace ridod::payload

namespace ridod::json {

template <>
struct Codec<payload::managed_args::OneItem> {
  static std::string expected();
  static JsonResult<payload::managed_args::OneItem> read_text(TextReader& r);
  static JsonResult<payload::managed_args::OneItem> read_value(Value& v, const ReadContext& ctx);
  static void write(Writer& w, const payload::managed_args::OneItem& value);
};

template <>
struct Codec<payload::managed_args::PreviewRequest> {
  static std::string expected();
  static JsonResult<payload::managed_args::PreviewRequest> read_text(TextReader& r);
  static JsonResult<payload::managed_args::PreviewRequest> read_value(Value& v, const ReadContext& ctx);
  static void write(Writer& w, const payload::managed_args::PreviewRequest& value);
};

template <class R, std::size_t N>
struct Codec<payload::managed_args::CallVariant<R, N>> {
  using T = payload::managed_args::CallVariant<R, N>;
  static std::string expected() { return struct_variant_description("Call", payload::managed_args::call_variant_names[N]); }
  static JsonResult<T> read_value(Value& v, const ReadContext& ctx) {
    if (!v.is_object()) return fail(invalid_type(found_of(v), expected()));
    auto args = Codec<R>::read_value(v, ctx);
    if (!args) return fail(std::move(args).error());
    return T{std::move(*args)};
  }
  static JsonResult<T> read_text(TextReader& r) {
    auto v = r.value();
    if (!v) return fail(std::move(v).error());
    auto result = read_value(*v, ReadContext{});
    if (!result) return fail(r.fix(std::move(result).error()));
    return result;
  }
  static void write(Writer& w, const T& value) { Codec<R>::write(w, value.args); }
};

}  // namespace ridod::json
