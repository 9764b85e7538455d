/*
 * Lists the save slots under a folder as JSON and later finds a slot again by the random id the
 * listing gave it. Listing walks the folder, reads headers and labels, probes for pictures and
 * stores an id-to-folder table in the shared state, with an owner and an expiry. The thumbnail
 * call and the plain lookup work from that table, so they succeed just for ids that an unexpired
 * listing holds. The scan mutex serialises listing and thumbnail work from start to end, while the
 * listings mutex is taken inside it for short table accesses.
 */
#include "blocks/saves/local/save_slots.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <system_error>

#include "core/base/utc_time.hpp"
#include "core/crypto/random_id.hpp"
#include "core/fs/path_safety.hpp"
#include "core/text/utf8.hpp"
#include "discovery/file_texts.hpp"
#include "saves/pictures/slot_picture.hpp"
#include "saves/store/save_names.hpp"
#include "saves/store/slot_scan.hpp"

namespace ridod::blocks::saves_local {
namespace {

namespace stdfs = std::filesystem;

// The key is compared with text already lowered in ASCII, so a key with a capital ASCII letter
// could not match. Both views point at literals and own nothing.
struct MissionTitle {
  std::string_view key;
  std::string_view title;
};

// The missions as the save header names them (English, lowercase) and as
// the page shows them.
constexpr std::array<MissionTitle, mission_title_count> mission_titles{{
    {"prologue", "序幕"}, {"gone fishing", "钓鱼去"}, {"gear up", "整装待发"}, {"unwanted attention", "不速之扰"},
    {"lab fees", "实验室费用"}, {"pipework", "管道工程"}, {"just a scratch", "只是擦伤"},
    {"hey arnold!", "嘿，阿诺德！"}, {"island dreams", "海岛之梦"}, {"feng shui", "风水"}, {"coming home", "回家"},
    {"clean up after donnie", "替唐尼收拾残局"}, {"buck me", "巴克米"}, {"down to earth", "脚踏实地"},
    {"deposit cash into buckme", "把现金存进巴克米"}, {"save for the future", "为未来储蓄"},
    {"day release", "日间外出"}, {"clear skies", "晴空万里"}, {"building a life", "经营生活"}, {"swamped", "深陷沼泽"},
    {"don gone", "唐已离去"}, {"recalibration", "重新校准"}, {"tourist trap", "游客陷阱"},
    {"home sweet home", "温馨之家"}, {"discharge time", "出院时间"}, {"what's in the bag?", "包里有什么？"},
    {"ambulance chaser", "追救护车的人"}, {"play nurse", "扮演护士"}, {"overnight charges", "过夜费用"},
    {"just moved in", "刚搬进来"}, {"girls' trip", "闺蜜之旅"}, {"moses", "摩西"}, {"new look", "新造型"},
    {"how do i look?", "我看起来怎么样？"}, {"got pills?", "有药吗？"}, {"daily driver", "日常座驾"},
    {"behind on payments", "拖欠款项"}, {"slam dunk", "扣篮"}, {"breakfast run", "去买早餐"},
    {"coffee break", "咖啡时间"}, {"prepare for vice city", "准备前往罪恶都市"}, {"afternoon delight", "午后欢愉"},
    {"checking out", "退房"}, {"welcome to vice city", "欢迎来到罪恶都市"}, {"dealer's choice", "庄家之选"},
    {"meet the heders", "见见赫德一家"}, {"dubious provenance", "来历可疑"}, {"mami knows best", "妈妈最懂"},
    {"tyrone", "泰隆"}, {"here, kitty kitty", "来，小猫咪"}, {"send money to lorena", "给洛雷娜汇款"},
    {"car service", "汽车服务"}, {"send more money to lorena", "再给洛雷娜汇款"}, {"top billing", "头牌"},
    {"boobie time", "波比时间"}, {"yasmani's jewelry jobs", "亚斯马尼的珠宝活"}, {"first impressions", "第一印象"},
    {"caught slipping", "措手不及"}, {"crosstown traffic", "跨城交通"}, {"credit check", "信用审查"},
    {"clonin' keys, makin' gs", "复制钥匙，大把赚钱"}, {"sinfrontera national bank", "辛弗龙特拉国民银行"},
    {"security expert", "安保专家"}, {"heist planning", "劫案策划"}, {"ride or die", "生死与共"},
    {"company property", "公司财产"}, {"the missing link", "缺失的一环"}, {"safe word", "安全词"},
    {"cooties", "虱子"}, {"south leonida real estate", "南莱奥尼达房产"}, {"hidden charges", "隐藏费用"},
    {"bricked up", "封死"}, {"the cartel heist", "卡特尔劫案"}, {"ocean beach", "海洋海滩"},
    {"another life", "另一种人生"}, {"pool day", "泳池日"}, {"company cars", "公司用车"}, {"lawyer up", "请律师"},
    {"party hard", "尽情狂欢"}, {"heavy lifting", "重活"}, {"photo/shoot", "拍照／开火"}, {"making gainz", "增肌"},
    {"too much baggage", "包袱太重"}, {"watch it", "当心"}, {"cash injections", "注资"},
    {"amateur hour", "业余时间"}, {"dirty work", "脏活"}, {"adventures in babysitting", "保姆历险记"},
    {"fresh evidence", "新证据"}, {"power play", "权力游戏"}, {"child's play", "儿戏"}, {"headliners", "头条人物"},
    {"close surveillance", "严密监视"}, {"delivery method", "投递方式"}, {"team building", "团队建设"},
    {"fully catered", "全包服务"}, {"vcia takedown", "扳倒罪恶都市情报局"}, {"tie up loose ends", "收尾"},
    {"sunset", "日落"}, {"starting from zero", "从零开始"}, {"bird in the hand", "一鸟在手"},
    {"taking liberties", "得寸进尺"}, {"doggie bag", "打包袋"}, {"vc baby", "罪恶都市宝贝"},
    {"operation savage glory", "野蛮荣耀行动"}, {"honest abe", "诚实的亚伯"}, {"unfinished business", "未竟之事"},
    {"protective custody", "保护性拘留"}, {"the end of the road", "路的尽头"},
}};

// Does no bounds check: the caller must guarantee that at + 1 is inside the span.
std::uint16_t le16(std::span<const std::uint8_t> bytes, std::size_t at) {
  return static_cast<std::uint16_t>(bytes[at] | (bytes[at + 1] << 8));
}

// Strict decoding: a surrogate without its partner rejects the whole text instead of yielding a
// partly decoded title. Empty input gives an empty string.
std::optional<std::string> decode_utf16(const std::vector<std::uint16_t>& units) {
  std::string out;
  for (std::size_t i = 0; i < units.size(); ++i) {
    const std::uint32_t unit = units[i];
    if (unit >= 0xD800 && unit <= 0xDBFF) {
      if (i + 1 >= units.size() || units[i + 1] < 0xDC00 || units[i + 1] > 0xDFFF) return std::nullopt;
      // Worked example: D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600. The extra step
      // of i below skips the low half, which would otherwise be rejected as unpaired.
      text::append_utf8(out, 0x10000 + ((unit - 0xD800) << 10) + (units[i + 1] - 0xDC00u));
      ++i;
    } else if (unit >= 0xDC00 && unit <= 0xDFFF) {
      return std::nullopt;
    } else {
      text::append_utf8(out, unit);
    }
  }
  return out;
}

// Needs at least 344 bytes, which parse_gta6_save_header ensures by demanding 352. Text that
// matches no table row gives nothing, so raw header text does not reach the page.
std::optional<std::string> mission_title_of(std::span<const std::uint8_t> bytes) {
  std::vector<std::uint16_t> units;
  for (std::size_t at = 40; at < 344; at += 2) {
    const std::uint16_t unit = le16(bytes, at);
    if (unit == 0) break;
    units.push_back(unit);
  }
  // Bytes 40 to 343 hold (344 - 40) / 2 = 152 units. Reaching all 152 means no terminating zero
  // was found, and the field is refused.
  if (units.size() == 152) return std::nullopt;
  auto decoded = decode_utf16(units);
  if (!decoded) return std::nullopt;
  std::string compared = discovery::lower_ascii(discovery::trim_unicode(*decoded));
  constexpr std::string_view autosave = " (autosave)";
  // The suffix is tested after lowering, so "Gear Up (Autosave)" becomes "gear up (autosave)",
  // loses 11 of its 18 characters and matches the key "gear up".
  if (compared.ends_with(autosave)) compared.resize(compared.size() - autosave.size());
  for (const auto& row : mission_titles) {
    // The displayed title is accepted as well as the key, so a header that already carries the
    // Chinese title resolves to the same row.
    if (row.key == compared || row.title == compared) return std::string(row.title);
  }
  return std::nullopt;
}

// Falls back to the record's key when the label is blank after trimming. Otherwise the untrimmed
// label is used, with control characters dropped and at most 128 characters kept; the limit counts
// characters, not bytes, so no sequence is cut in half.
std::string slot_display_label(const saves::SlotFolderRecord& record) {
  const std::string trimmed = discovery::trim_unicode(record.label);
  const std::string& source = trimmed.empty() ? record.key : record.label;
  std::string out;
  std::size_t kept = 0;
  for (std::size_t i = 0; i < source.size() && kept < 128;) {
    const auto byte = static_cast<unsigned char>(source[i]);
    // The lead byte gives the sequence length, which relies on the source being valid UTF-8.
    const std::size_t length = byte < 0x80 ? 1 : byte >= 0xF0 ? 4 : byte >= 0xE0 ? 3 : 2;
    std::uint32_t scalar = byte;
    // Two-byte sequences are decoded because the controls 128 to 159 are encoded that way: C2 85
    // gives (2 << 6) | 5 = 133 and is dropped. Longer sequences keep the lead byte as scalar, at
    // least 0xE0, so they pass the control test.
    if (length == 2 && i + 1 < source.size()) scalar = ((byte & 0x1F) << 6) | (source[i + 1] & 0x3F);
    const bool control = scalar < 32 || (scalar >= 127 && scalar <= 159);
    if (!control) {
      out.append(source, i, length);
      ++kept;
    }
    i += length;
  }
  return out;
}

// The header of blob 0, then of the other candidates.
SaveHeaderInfo read_slot_mission_info(const stdfs::path& generation, std::optional<std::uint64_t> blob0,
                                      const std::vector<std::pair<std::uint64_t, std::uint64_t>>& candidates) {
  std::vector<std::pair<std::uint64_t, std::uint64_t>> order;
  if (blob0) order.emplace_back(0, *blob0);
  // Index 0 is left out here because it was queued first when present; the remaining candidates
  // keep their given order.
  for (const auto& candidate : candidates)
    if (candidate.first != 0) order.push_back(candidate);
  for (const auto& [index, size] : order) {
    // The recorded size filters cheaply before opening. The opened blob's own size is tested again
    // below, since the file may differ from what the record says.
    if (size <= 351) continue;
    auto blob = saves::open_slot_blob(generation, index);
    if (!blob) continue;
    auto meta = blob->metadata();
    if (!meta || meta->size < 352) continue;
    std::vector<std::uint8_t> bytes(static_cast<std::size_t>(std::min<std::uint64_t>(meta->size, 512)));
    auto read = blob->read_full(std::as_writable_bytes(std::span(bytes)));
    if (!read || *read != bytes.size()) continue;
    // The first blob that parses decides the result, even if its title or progress is absent.
    // Blobs that cannot be opened, read in full or parsed just pass the turn to the next one.
    if (auto info = parse_gta6_save_header(bytes)) return *info;
  }
  return {};
}

// What the walk gathers for one slot before ids and pictures are settled. Each candidate pair is
// blob index, then size in bytes.
struct FoundSlot {
  stdfs::path folder;
  std::string label;
  std::vector<std::pair<std::uint64_t, std::uint64_t>> candidates;
  SaveHeaderInfo header;
  std::uint64_t generation = 0;
  std::int64_t saved_at = 0;
};

// Looks for a picture signature in the candidate blobs, spending a byte budget shared by all slots
// of one listing. With 100 bytes left and blobs of 60 and 70, it reads 60, then the first 40 of
// the second, and leaves 0. A blob that fails to open costs nothing; one that fails while being
// read has already been charged.
bool probe_picture(const FoundSlot& slot, std::uint64_t& budget) {
  const stdfs::path generation = slot.folder / ("v" + std::to_string(slot.generation));
  for (const auto& [index, size] : slot.candidates) {
    const std::uint64_t n = std::min(size, budget);
    if (n == 0) continue;
    auto blob = saves::open_slot_blob(generation, index);
    if (!blob) continue;
    budget -= n;
    std::vector<std::uint8_t> bytes(static_cast<std::size_t>(n));
    auto read = blob->read_full(std::as_writable_bytes(std::span(bytes)));
    if (!read) continue;
    bytes.resize(*read);
    if (saves::has_picture_signature(bytes)) return true;
  }
  return false;
}

// A clock set in the state takes precedence over the steady clock, so expiry can be driven from
// outside.
std::chrono::steady_clock::time_point now_of(const SaveSlotsState& state) {
  return state.now ? state.now() : std::chrono::steady_clock::now();
}

}  // namespace

// Rejects input shorter than 352 bytes or without the ASAV mark. Beyond that, title and progress
// are independent: either may be missing from an accepted header.
std::optional<SaveHeaderInfo> parse_gta6_save_header(std::span<const std::uint8_t> bytes) {
  if (bytes.size() < 352 || std::memcmp(bytes.data(), "ASAV", 4) != 0) return std::nullopt;
  SaveHeaderInfo info;
  info.mission_title = mission_title_of(bytes);
  float progress = 0;
  std::memcpy(&progress, bytes.data() + 344, sizeof progress);
  // NaN fails both comparisons and leaves progress unset, as do values outside 0 to 100. The range
  // test must come before the cast, which is undefined for floats that do not fit the target type.
  if (progress >= 0.0f && progress <= 100.0f) info.progress = static_cast<std::uint8_t>(std::nearbyint(progress));
  return info;
}

// Unknown title or progress is expressed by omitting the member, so a reader must test for its
// presence.
json::Value write_gta6_save_slot_value(const Gta6SaveSlotView& slot) {
  json::Object entry{{"label", json::Value(slot.label)}};
  if (slot.header.mission_title) entry.insert_or_assign("missionTitle", json::Value(*slot.header.mission_title));
  if (slot.header.progress) entry.insert_or_assign("progressPercent", json::Value(unsigned{*slot.header.progress}));
  entry.insert_or_assign(
      "savedAt", json::Value(format_rfc3339(NanosecondInstant(std::chrono::nanoseconds(slot.saved_at_ns)), UtcSuffix::z)));
  entry.insert_or_assign("slotId", json::Value(slot.slot_id));
  entry.insert_or_assign("thumbnailAvailable", json::Value(slot.thumbnail_available));
  return json::Value(std::move(entry));
}

// Any failure before the final push leaves the newly drawn ids unpublished, so they cannot be
// looked up. The limited flag in the answer tells the page that something was skipped or left
// unchecked, whereas an error means there is no usable list at all.
Result<json::Value, TaskError> list_gta6_save_slots(
    SaveSlotsState& state, const SlotPageOwner& owner, const std::optional<std::string>& install_id,
    const stdfs::path& saves_folder, const std::function<Result<stdfs::path, TaskError>()>& saves_folder_now) {
  std::lock_guard scan(state.scan);
  if (!owner.current()) return fail(TaskError::unavailable);
  bool limited = false;
  std::vector<FoundSlot> slots;
  const auto chain = fs::check_path_chain_plain_dirs(saves_folder);
  if (chain == fs::PathChainState::unsafe) return fail(TaskError::failed);
  // An incomplete chain is not an error: the walk is skipped and the answer is an empty list.
  if (chain == fs::PathChainState::complete) {
    std::vector<std::pair<stdfs::path, int>> stack{{saves_folder, 0}};
    std::size_t examined = 0;
    bool stopped = false;
    while (!stack.empty() && !stopped) {
      auto [folder, depth] = stack.back();
      stack.pop_back();
      std::error_code ec;
      stdfs::directory_iterator it(folder, ec);
      if (ec) return fail(TaskError::failed);
      for (; it != stdfs::directory_iterator(); it.increment(ec)) {
        if (ec) return fail(TaskError::failed);
        // Tested before an entry is counted, so the flag is raised just when a further entry
        // really exists beyond a limit.
        if (examined >= slot_walk_entry_limit || slots.size() >= slot_answer_limit) {
          limited = true;
          stopped = true;
          break;
        }
        ++examined;
        const auto status = it->symlink_status(ec);
        if (ec) return fail(TaskError::failed);
        // Links are not followed, which keeps the walk inside the saves folder; the skipped entry
        // is reported through the flag.
        if (stdfs::is_symlink(status)) {
          limited = true;
          continue;
        }
        if (!stdfs::is_directory(status)) continue;
        const auto entry_chain = fs::check_path_chain_plain_dirs(it->path());
        if (entry_chain == fs::PathChainState::unsafe) {
          limited = true;
          continue;
        }
        if (entry_chain == fs::PathChainState::incomplete) continue;
        // Entries directly in the saves folder have depth 0 and are descended into, as are those
        // at depth 1. Slot folders are therefore looked for exactly three levels down, as in
        // saves/a/b/slot.
        if (depth < 2) {
          stack.emplace_back(it->path(), depth + 1);
          continue;
        }
        if (!saves::is_slot_folder_name(it->path().filename().string())) continue;
        auto record = saves::read_gta6_slot_folder(it->path());
        if (!record) {
          limited = true;
          continue;
        }
        if (!*record) continue;
        FoundSlot slot;
        slot.folder = it->path();
        slot.candidates = saves::smallest_slot_blobs((*record)->blob_sizes);
        slot.generation = (*record)->generation;
        const stdfs::path generation = slot.folder / ("v" + std::to_string(slot.generation));
        std::optional<std::uint64_t> blob0;
        if (!(*record)->blob_sizes.empty()) blob0 = (*record)->blob_sizes.front();
        slot.header = read_slot_mission_info(generation, blob0, slot.candidates);
        slot.saved_at = (*record)->manifest_time;
        slot.label = slot_display_label(**record);
        slots.push_back(std::move(slot));
      }
      // A failed increment turns the iterator into the end iterator, so the loop exits without
      // reaching its own check. Without this test a broken-off folder would pass as complete.
      if (ec) return fail(TaskError::failed);
    }
  }
  // Newest first, with the path as tie-breaker for a stable order. It also makes the picture
  // budget go to the newest slots first.
  std::sort(slots.begin(), slots.end(), [](const FoundSlot& a, const FoundSlot& b) {
    if (a.saved_at != b.saved_at) return a.saved_at > b.saved_at;
    return a.folder < b.folder;
  });

  std::vector<SlotListingItem> earlier;
  {
    std::lock_guard lock(state.listings_mutex);
    const auto now = now_of(state);
    // Clears expired listings and those whose owner is no longer current before any ids are taken
    // over from them.
    std::erase_if(state.listings, [&](const SlotListing& l) { return !(now < l.expires_at) || !l.owner.current(); });
    for (const auto& listing : state.listings) {
      if (listing.owner.key == owner.key && listing.install_id == install_id && listing.saves_folder == saves_folder)
        earlier = listing.items;
    }
  }
  std::uint64_t budget = slot_probe_budget;
  json::Array answered;
  std::vector<SlotListingItem> items;
  for (const auto& slot : slots) {
    std::string id;
    for (const auto& item : earlier) {
      // A folder listed before keeps its id, so ids the page already holds stay valid after a
      // refresh.
      if (item.slot_folder == slot.folder) id = item.slot_id;
    }
    if (id.empty()) {
      auto drawn = crypto::random_hex_id();
      if (!drawn) return fail(TaskError::failed);
      id = *drawn;
    }
    const bool picture = probe_picture(slot, budget);
    // With the budget used up, a missing picture may just mean the bytes were not looked at, so
    // the answer is marked limited.
    if (!picture && budget == 0) limited = true;
    answered.push_back(write_gta6_save_slot_value(Gta6SaveSlotView{id, slot.label, slot.saved_at, picture, slot.header}));
    items.push_back(SlotListingItem{id, slot.folder});
  }
  // The scan may have taken long, so the owner is checked again before anything is stored or
  // returned.
  if (!owner.current()) return fail(TaskError::unavailable);
  if (install_id) {
    auto again = RIDOD_TRY(saves_folder_now());
    // For an install, the folder is resolved anew; if it moved during the scan, the collected
    // slots belong to the old place and are discarded.
    if (again != saves_folder) return fail(TaskError::unavailable);
  }
  {
    std::lock_guard lock(state.listings_mutex);
    const auto now = now_of(state);
    // The new listing replaces the earlier one of the same owner and install, even if that one
    // named a different folder. Dropping these first means a refresh does not push out another
    // owner's listing.
    std::erase_if(state.listings, [&](const SlotListing& l) {
      return !(now < l.expires_at) || (l.owner.key == owner.key && l.install_id == install_id);
    });
    // New listings go to the back, so the front one was stored longest ago and gives way.
    if (state.listings.size() >= slot_listing_limit) state.listings.erase(state.listings.begin());
    state.listings.push_back(SlotListing{saves_folder, std::move(items), install_id, now + slot_listing_lifetime, owner});
  }
  return json::Value(json::Object{{"limited", json::Value(limited)}, {"slots", json::Value(std::move(answered))}});
}

// Resolves the id through the stored listings, then checks owner and saves folder both before and
// after the picture is extracted, so a change in between does not publish an outdated picture. A
// slot that cannot be scanned or has no picture still succeeds, with an empty image value.
Result<json::Value, TaskError> read_gta6_slot_thumbnail(
    SaveSlotsState& state, const SlotPageOwner& owner, const std::string& slot_id,
    const std::function<Result<stdfs::path, TaskError>()>& saves_folder_now, const PublishPicture& publish) {
  std::lock_guard scan(state.scan);
  if (!owner.current()) return fail(TaskError::unavailable);
  std::optional<SlotListing> found;
  std::optional<stdfs::path> slot_folder;
  {
    std::lock_guard lock(state.listings_mutex);
    const auto now = now_of(state);
    for (const auto& listing : state.listings) {
      if (!(now < listing.expires_at) || listing.owner.key != owner.key) continue;
      for (const auto& item : listing.items) {
        if (item.slot_id == slot_id && !slot_folder) {
          slot_folder = item.slot_folder;
          // Copied, because the lock ends with this block and a reference into the list could
          // dangle once another call changes it.
          found = listing;
        }
      }
    }
  }
  if (!slot_folder) return fail(TaskError::unavailable);
  if (RIDOD_TRY(saves_folder_now()) != found->saves_folder) return fail(TaskError::unavailable);
  std::optional<saves::SlotPicture> picture;
  if (fs::check_path_chain_plain_dirs(*slot_folder) == fs::PathChainState::complete) {
    std::uint64_t budget = 4096;
    auto scanned = saves::scan_save_folder_entries(*slot_folder, &budget, 256);
    if (scanned) {
      if (const auto* record = std::get_if<saves::SlotFolderRecord>(&*scanned))
        picture = saves::extract_slot_thumbnail(*slot_folder, *record);
    }
  }
  if (!owner.current()) return fail(TaskError::unavailable);
  if (RIDOD_TRY(saves_folder_now()) != found->saves_folder) return fail(TaskError::unavailable);
  if (!picture) return json::Value(json::Object{{"image", json::Value()}});
  const std::uint32_t width = picture->width;
  const std::uint32_t height = picture->height;
  auto url = RIDOD_TRY(publish(PublishedPicture{std::move(picture->png), width, height}));
  return json::Value(json::Object{
      {"image", json::Value(json::Object{{"height", json::Value(height)},
                                         {"mimeType", json::Value("image/png")},
                                         {"url", json::Value(std::move(url))},
                                         {"width", json::Value(width)}})}});
}

}  // namespace ridod::blocks::saves_local

namespace ridod::blocks::saves_local {

// Takes just the listings mutex, so it need not wait for a running scan. Key and saves folder must
// both match an unexpired listing; the path is returned by value and stays usable after the
// listing is gone.
std::optional<std::filesystem::path> find_published_slot(SaveSlotsState& state, std::string_view owner_key,
                                                         const std::string& slot_id,
                                                         const std::filesystem::path& saves_folder) {
  std::lock_guard lock(state.listings_mutex);
  const auto now = now_of(state);
  for (const auto& listing : state.listings) {
    if (!(now < listing.expires_at) || listing.owner.key != owner_key || listing.saves_folder != saves_folder) continue;
    for (const auto& item : listing.items) {
      if (item.slot_id == slot_id) return item.slot_folder;
    }
  }
  return std::nullopt;
}

}  // namespace ridod::blocks::saves_local
