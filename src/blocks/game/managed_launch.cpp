#include "blocks/game/managed_launch.hpp"

#include "core/fs/path_safety.hpp"
#include "platform/fs.hpp"
#include "platform/process_list.hpp"

namespace ridod::blocks::game {

std::optional<ManagedLaunchTarget> build_managed_gta6_launch(const std::filesystem::path& slot_folder,
                                                            const std::filesystem::path& game_program,
                                                            const std::filesystem::path& wine_prefix) {
  const auto runtime_root = slot_folder / "Vantle";
  const auto program = runtime_root / "bin" / "vantle.exe";
  if (!fs::refuse_link_or_reparse_path(program)) return std::nullopt;
  auto status = platform::metadata_no_follow(program);
  if (!status || !status->is_regular()) return std::nullopt;
  std::string game = game_program.string();
  if (launch::read_image_kind(program) == launch::ImageKind::windows) {
    auto windows = platform::map_native_path_to_wine(wine_prefix, game_program);
    if (!windows) return std::nullopt;
    game = *windows;
  }
  return ManagedLaunchTarget{launch::ExeTarget{program.string(), {"run", game, "--execute"}}, runtime_root};
}

}  // namespace ridod::blocks::game
