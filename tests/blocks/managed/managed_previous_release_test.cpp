// The rules that carry the previous release's managed records over, as
// tables: which changes of a journal without its own progress log recovery
// may put back, and how a ledger's dangling references and disabled GTA6
// records that are no plug-ins are settled before the state's rules apply.
// The records themselves, as that release wrote them, are read in
// tests/blocks/managed_frame/managed_upgrade_test.cpp.
#include <gtest/gtest.h>

#include <set>

#include "blocks/managed/engine/change.hpp"
#include "blocks/managed/engine/managed_paths.hpp"

namespace ridod::managed {
namespace {

// Only the root is set, so the adapter and the protected list keep their defaults. No test in this
// file creates the folder; the cases work on path text alone.
Layout pbz_layout() {
  Layout layout;
  layout.root = "/games/pbz";
  return layout;
}

// No protected list is given, so a refusal in the tables below comes from the rules for the slot
// and its plug-ins, not from a listed path.
Layout gta6_layout() {
  Layout layout;
  layout.root = "/games/gta6";
  layout.adapter = Gta6Adapter{"vantle", "Vantle", "gta6", std::nullopt, "7952987A"};
  return layout;
}

// (A path outside the mods folder is refused before this, when it is
// resolved: `strip_mods_root`.)
TEST(ManagedPreviousRelease, AJournalWithoutItsLogIsAdmittedByEitherRelease) {
  // Each row holds two answers for one change. They differ where today's rules protect a path that
  // the previous release could write: "Vantle/options.ini" is refused now but admitted for an
  // older journal. A plug-in outside every mod folder is refused under both.
  struct Case {
    std::string name;
    Layout layout;
    std::string path;
    bool plug_in;
    bool refused_today;
    bool refused_for_an_older_journal;
  };
  // Only `after` gets a stamp and `before` stays unset, so each row reads as the creation of a
  // file.
  const FileStamp some{3, std::string(64, 'a')};
  const std::vector<Case> cases = {
      {"a package's options file", gta6_layout(), "Vantle/options.ini", false, true, false},
      {"a file below the runtime's data", gta6_layout(), "Vantle/data/readme.txt", false, true, false},
      {"a loader name", gta6_layout(), "Vantle/bin/xinput1_4.dll", false, true, false},
      {"an ordinary slot file", gta6_layout(), "Vantle/bin/extra.txt", false, false, false},
      {"a plug-in in the mods folder", gta6_layout(), "Vantle/mods/Foo/foo.dll", true, false, false},
      {"a plug-in outside every mod folder", gta6_layout(), "Vantle/bin/x.asi", true, true, true},
      {"a pbz mod file", pbz_layout(), "VevidovORO/Content/Paks/~mods/a.pak", false, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Change change;
    change.path = c.path;
    change.owner = "addon";
    change.after = some;
    // The mark selects the rule: a plug-in is judged by where plug-ins may lie, any other file by
    // the protected paths.
    if (c.plug_in) change.gta6_mod = true;
    // The same change goes through both rule sets, so a differing answer can come only from the
    // rules.
    EXPECT_EQ(refuses_journal_change(JournalRules::current, c.layout, change), c.refused_today);
    EXPECT_EQ(refuses_journal_change(JournalRules::current_or_previous_release, c.layout, change),
              c.refused_for_an_older_journal);
  }
}

TEST(ManagedPreviousRelease, DanglingReferencesAreDroppedAndWhatTheyHeldPruned) {
  // `references` names the items that need this one; an id in it without a selection of its own is
  // dangling.
  const auto selection = [](bool explicit_choice, std::set<std::string> references) {
    return Selection{"", "1.0.0", explicit_choice, std::move(references)};
  };
  struct Case {
    std::string name;
    std::map<std::string, Selection> selections;
    std::map<std::string, FullReceipt> full;
    // An id absent here must have been pruned; an id with an empty set must stay, though nothing
    // refers to it any more.
    std::map<std::string, std::set<std::string>> left;  // id -> references
  };
  // Its id matches no selection, so in the full install's row it is the receipt's own "C" that
  // keeps the item.
  const Artifact artifact{"x", "1.0.0", std::string(64, 'a')};
  // Pruning has to carry on down the chain: with B missing, C loses its last reference and goes,
  // which leaves D's reference to C dangling, so D goes too. An item is pruned only if it lost a
  // reference, has none left, was not chosen and no full install names it.
  const std::vector<Case> cases = {
      {"the removal of A from A -> B -> C",
       {{"C", selection(false, {"B"})}},
       {},
       {}},
      {"a chain two deep below the missing item",
       {{"C", selection(false, {"B"})}, {"D", selection(false, {"C"})}},
       {},
       {}},
      {"an item still needed by another",
       {{"C", selection(false, {"B", "E"})}, {"E", selection(true, {})}},
       {},
       {{"C", {"E"}}, {"E", {}}}},
      {"a chosen item keeps its place", {{"C", selection(true, {"B"})}}, {}, {{"C", {}}}},
      {"an item a track's full install names is kept",
       {{"C", selection(false, {"B"})}},
       {{"gta6", FullReceipt{"C", artifact}}},
       {{"C", {}}}},
      {"an implicit item nothing refers to that lost nothing stays",
       {{"C", selection(false, {})}},
       {},
       {{"C", {}}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Snapshot state;
    state.selections = c.selections;
    state.full_by_track = c.full;
    settle_previous_release_state(state, pbz_layout());
    std::map<std::string, std::set<std::string>> left;
    // Only ids and references are compared; version and choice are not checked here.
    for (const auto& [id, kept] : state.selections) left[id] = kept.references;
    EXPECT_EQ(left, c.left);
  }
}

TEST(ManagedPreviousRelease, DisabledGta6RecordsThatAreNoPlugInsAreDropped) {
  struct Case {
    std::string name;
    Layout layout;
    std::vector<std::string> paths;
    bool kept;
  };
  // One file that is no plug-in drops the whole record: "foo.dll" alone is kept, but together with
  // "extra.txt" it is not. The pbz row shows that the rule leaves other games' records alone.
  const std::vector<Case> cases = {
      {"the graphics core", gta6_layout(), {"Vantle/bin/D3D12/D3D12Core.dll"}, false},
      {"a plug-in and a file that is none", gta6_layout(), {"Vantle/mods/Foo/foo.dll", "Vantle/bin/extra.txt"}, false},
      {"a plug-in", gta6_layout(), {"Vantle/mods/Foo/foo.dll"}, true},
      // A path no game file may have stays for the state's rules to refuse.
      {"an unsafe path", gta6_layout(), {"Vantle/../x.dll"}, true},
      {"a pbz mod", pbz_layout(), {"VevidovORO/Content/Paks/~mods/a.pak"}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Snapshot state;
    state.disabled_mods["addon"] = DisabledMod{Selection{"", "1.0.0", true, {}}, Artifact{"addon", "1.0.0", std::string(64, 'a')},
                                               c.paths};
    settle_previous_release_state(state, c.layout);
    EXPECT_EQ(state.disabled_mods.contains("addon"), c.kept);
  }
}

}  // namespace
}  // namespace ridod::managed
