#include "commands/poe_localization/poe2_install.hpp"

namespace ridod::poe_localization {

LocResult<void> check_available_memory(std::uint64_t available) {
  if (available >= poe2_estimated_peak_memory) return ok;
  return fail(kind_message_text(LocalizationErrorKind::insufficient_memory,
                                "PoE2 预计需要 " + std::to_string(poe2_estimated_peak_memory) + " 字节，可用 " +
                                    std::to_string(available) + " 字节"));
}

std::optional<std::size_t> choose_poe2_package(const std::vector<Poe2PackageMetadata>& packages,
                                               std::string_view client_build, std::string_view source_digest,
                                               const std::optional<std::string>& previous_version) {
  auto first = [&](auto&& hit) -> std::optional<std::size_t> {
    for (std::size_t i = 0; i < packages.size(); ++i) {
      if (hit(packages[i])) return i;
    }
    return std::nullopt;
  };
  const auto wanted = [&](const Poe2PackageMetadata& p) {
    return !previous_version || p.package_version == *previous_version;
  };
  if (auto i = first([&](const Poe2PackageMetadata& p) {
        return p.source_index_sha256 == source_digest && p.client_build.value == client_build && wanted(p);
      })) {
    return i;
  }
  if (auto i = first([&](const Poe2PackageMetadata& p) { return p.source_index_sha256 == source_digest && wanted(p); })) {
    return i;
  }
  if (!previous_version) return packages.empty() ? std::nullopt : std::optional<std::size_t>(0);
  return first([&](const Poe2PackageMetadata& p) { return p.package_version == *previous_version; });
}

LocResult<PayloadCheck> check_poe2_payload(const BundleIndex& index, const Poe2Payload& payload) {
  if (payload.op == PackageEntryOp::add && index.files.contains(poe_bundle::path_hash(payload.path))) {
    return PayloadCheck(LocalizationPlanProblem::target_already_exists);
  }
  auto source = poe_bundle::read_virtual_file(index, payload.source_path ? *payload.source_path : payload.path);
  if (!source) return fail(kind_message_error(LocalizationErrorKind::compression_unsupported, source.error()));
  if (!*source) return PayloadCheck(LocalizationPlanProblem::target_missing);
  if (localization_sha256_hex(**source) != payload.source_sha256) {
    return PayloadCheck(LocalizationPlanProblem::source_changed);
  }
  return PayloadCheck(PayloadUsable{});
}

}  // namespace ridod::poe_localization
