/*
 * Reads the mapping document in two passes. First the yaml-cpp parser drives TreeBuilder, which
 * collects nodes on a stack of open containers and throws Refused as soon as it meets a construct
 * it does not accept. Then the read_* functions walk the finished tree and fill the records,
 * returning the first fault as text. Exceptions belong to the first pass and are turned into
 * results in read_backup_mapping; the second pass reports through Result.
 */
#include "blocks/cloud_saves/format/backup_mapping.hpp"

#include <algorithm>
#include <memory>
#include <sstream>
#include <stdexcept>

#include <yaml-cpp/eventhandler.h>
#include <yaml-cpp/exceptions.h>
#include <yaml-cpp/parser.h>

namespace ridod::cloud_format {
namespace {

// One node of the parsed tree. A default-built node is a null, which is what OnNull places. Only
// the lists that belong to the node's kind are filled, and keys and values have equal length
// because place appends to both together.
struct YamlNode {
  enum class Kind : std::uint8_t { null, scalar, sequence, map } kind = Kind::null;
  std::string tag;
  std::string value;
  std::vector<YamlNode> items;  // sequence
  // A map's keys and values, in order (two lists: a pair of an incomplete
  // type cannot be held).
  std::vector<YamlNode> keys;
  std::vector<YamlNode> values;
};

// Thrown from inside the parser's callbacks, since a handler has no return value with which to
// stop the parser.
struct Refused : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// Builds the document's tree from the parser's events, refusing what the
// tool never writes before the parser goes deeper.
class TreeBuilder final : public YAML::EventHandler {
public:
  // Finished root nodes. OnDocumentStart refuses a second document, so this holds one at most, and
  // none when the text has no document.
  std::vector<YamlNode> documents;

  void OnDocumentStart(const YAML::Mark&) override {
    if (!documents.empty()) throw Refused("more than one document");
    stack_.clear();
  }
  void OnDocumentEnd() override {}
  void OnNull(const YAML::Mark&, YAML::anchor_t anchor) override {
    refuse_anchor(anchor);
    place(YamlNode{});
  }
  // Refusing the alias here means a node is never repeated in the tree, so the tree grows no
  // faster than the text.
  void OnAlias(const YAML::Mark&, YAML::anchor_t) override { throw Refused("aliases are not accepted"); }
  void OnAnchor(const YAML::Mark&, const std::string&) override { throw Refused("anchors are not accepted"); }
  void OnScalar(const YAML::Mark&, const std::string& tag, YAML::anchor_t anchor, const std::string& value) override {
    refuse_anchor(anchor);
    YamlNode node;
    node.kind = YamlNode::Kind::scalar;
    node.tag = tag;
    node.value = value;
    place(std::move(node));
  }
  void OnSequenceStart(const YAML::Mark&, const std::string& tag, YAML::anchor_t anchor,
                       YAML::EmitterStyle::value) override {
    open(YamlNode::Kind::sequence, tag, anchor);
  }
  void OnSequenceEnd() override { close(); }
  void OnMapStart(const YAML::Mark&, const std::string& tag, YAML::anchor_t anchor, YAML::EmitterStyle::value) override {
    open(YamlNode::Kind::map, tag, anchor);
  }
  void OnMapEnd() override { close(); }

private:
  // A container whose end has not been met yet.
  struct Open {
    YamlNode node;
    // Empty means the next node placed in the map is a key; filled means it is that key's value.
    std::optional<YamlNode> key;  // maps: the key waiting for its value
  };

  // yaml-cpp passes an anchor id with each node that can carry one, and NullAnchor when there is
  // none.
  static void refuse_anchor(YAML::anchor_t anchor) {
    if (anchor != YAML::NullAnchor) throw Refused("anchors are not accepted");
  }
  void open(YamlNode::Kind kind, const std::string& tag, YAML::anchor_t anchor) {
    refuse_anchor(anchor);
    // The stack holds the containers still open, so 64 nested ones are accepted and the start of a
    // 65th is refused. Throwing at the start event keeps the parser's own recursion bounded too.
    // Scalars do not count as a level.
    if (stack_.size() >= max_mapping_depth) throw Refused("nesting deeper than 64 levels");
    YamlNode node;
    node.kind = kind;
    node.tag = tag;
    stack_.push_back(Open{std::move(node), std::nullopt});
  }
  void close() {
    // The node is taken off the stack before it is placed: place looks at the top of the stack,
    // which must by then be the parent.
    YamlNode done = std::move(stack_.back().node);
    stack_.pop_back();
    place(std::move(done));
  }
  // Puts a finished node where it belongs: as the document's root when nothing is open, as the
  // next item of an open sequence, or as a key or value of an open map. For "size: 5" the first
  // call parks "size" in the key slot, and the second appends "size" and "5" to the two lists and
  // empties the slot.
  void place(YamlNode node) {
    if (stack_.empty()) {
      documents.push_back(std::move(node));
      return;
    }
    auto& top = stack_.back();
    if (top.node.kind == YamlNode::Kind::sequence) {
      top.node.items.push_back(std::move(node));
      return;
    }
    if (!top.key) {
      // A merge key would splice another mapping in.
      if (node.kind == YamlNode::Kind::scalar && node.value == "<<" && node.tag == "?") {
        throw Refused("merge keys are not accepted");
      }
      // A sequence or map may stand here as a key; as_string refuses it later, when the record is
      // read.
      top.key = std::move(node);
      return;
    }
    top.node.keys.push_back(std::move(*top.key));
    top.node.values.push_back(std::move(node));
    top.key.reset();
  }

  std::vector<Open> stack_;
};

// The prefix that the shorthand "!!" stands for, so "!!int" arrives as this text followed by
// "int".
constexpr std::string_view core_tag = "tag:yaml.org,2002:";

// Compares the length first, so a longer tag that merely starts with the wanted one does not
// match.
bool has_tag(const YamlNode& node, std::string_view type) {
  return node.tag.size() == core_tag.size() + type.size() && node.tag.compare(0, core_tag.size(), core_tag) == 0 &&
         node.tag.compare(core_tag.size(), std::string::npos, type) == 0;
}
// yaml-cpp tags an unquoted scalar without a tag of its own "?" and a quoted one "!". The readers
// below use this to tell the number 5 from the string "5".
bool is_plain(const YamlNode& node) { return node.tag == "?"; }

// Plain text is taken as written, so an unquoted 123 is the string "123". An unquoted null or an
// empty value arrives as a null node and is refused; callers that allow null test for it first.
Result<std::string, std::string> as_string(const YamlNode& node, std::string_view what) {
  if (node.kind == YamlNode::Kind::scalar && (is_plain(node) || node.tag == "!" || has_tag(node, "str"))) {
    return node.value;
  }
  return fail("invalid type for " + std::string(what) + ", expected a string");
}

// Reads decimal digits with at most one leading "+". A quoted number, a sign "-", a hexadecimal
// form or a fraction is refused; leading zeros are accepted, so "007" is 7.
Result<std::uint64_t, std::string> as_u64(const YamlNode& node, std::string_view what) {
  const auto refused = [&] { return fail("invalid type for " + std::string(what) + ", expected u64"); };
  if (node.kind != YamlNode::Kind::scalar || !(is_plain(node) || has_tag(node, "int"))) return refused();
  std::string_view digits = node.value;
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  if (digits.empty()) return refused();
  std::uint64_t n = 0;
  for (const char c : digits) {
    if (c < '0' || c > '9') return refused();
    const auto d = static_cast<std::uint64_t>(c - '0');
    // Tests before multiplying, so n never wraps. For the largest value, 18446744073709551615, n
    // is 1844674407370955161 before the last digit: with 5 the limit is that same number and
    // passes, with 6 the limit is one lower and the text is refused.
    if (n > (UINT64_MAX - d) / 10) return refused();
    n = n * 10 + d;
  }
  return n;
}

Result<bool, std::string> as_bool(const YamlNode& node, std::string_view what) {
  if (node.kind == YamlNode::Kind::scalar && (is_plain(node) || has_tag(node, "bool"))) {
    // Three spellings of each word are accepted; "yes", "on" or "tRUE" fall through to the error,
    // as does a quoted "true".
    const auto& v = node.value;
    if (v == "true" || v == "True" || v == "TRUE") return true;
    if (v == "false" || v == "False" || v == "FALSE") return false;
  }
  return fail("invalid type for " + std::string(what) + ", expected a boolean");
}

// Walks a record's pairs: each key once, each known.
template <class OnKey>
Result<void, std::string> read_record(const YamlNode& node, std::string_view record,
                                      std::initializer_list<std::string_view> keys, OnKey on_key) {
  // A null node is not a mapping either, so an empty document body or an empty entry is refused
  // here.
  if (node.kind != YamlNode::Kind::map) return fail(std::string(record) + " is not a mapping");
  std::vector<std::string> seen;
  for (std::size_t i = 0; i < node.keys.size(); ++i) {
    const YamlNode& key = node.keys[i];
    const YamlNode& value = node.values[i];
    auto name = as_string(key, "a key");
    if (!name) return fail(std::move(name).error());
    // Known keys are checked before duplicates, so the list of seen names never outgrows the
    // record's few keys and a linear search is enough.
    if (std::find(keys.begin(), keys.end(), *name) == keys.end()) return fail("unknown field `" + *name + "`");
    if (std::find(seen.begin(), seen.end(), *name) != seen.end()) return fail("duplicate field `" + *name + "`");
    seen.push_back(*name);
    // The callback runs once per key in document order, and its first error ends the walk. It can
    // rely on the key being one of the listed names, which is why the callers' last branch needs
    // no test of its own.
    RIDOD_TRY_VOID(on_key(*name, value));
  }
  return ok;
}

// Called after the walk, because keys may come in any order.
Result<void, std::string> require(bool present, std::string_view key) {
  if (!present) return fail("missing field `" + std::string(key) + "`");
  return ok;
}

Result<MappingFile, std::string> read_file(const YamlNode& node) {
  MappingFile file;
  // Separate flags are needed because the defaults are also valid values: a size of 0 that was
  // given must not look like one that was left out.
  bool hash = false;
  bool size = false;
  RIDOD_TRY_VOID(read_record(node, "file", {"hash", "size"}, [&](const std::string& key, const YamlNode& v) -> Result<void, std::string> {
    if (key == "hash") {
      auto s = as_string(v, key);
      if (!s) return fail(std::move(s).error());
      file.hash = std::move(*s);
      hash = true;
    } else {
      auto n = as_u64(v, key);
      if (!n) return fail(std::move(n).error());
      file.size = *n;
      size = true;
    }
    return ok;
  }));
  RIDOD_TRY_VOID(require(hash, "hash"));
  RIDOD_TRY_VOID(require(size, "size"));
  return file;
}

// Requires name, when and files. The others may be absent and then keep the record's defaults: not
// locked, no children, and no os, comment or registry.
Result<MappingBackup, std::string> read_backup(const YamlNode& node) {
  MappingBackup backup;
  bool name = false;
  bool when = false;
  bool files = false;
  RIDOD_TRY_VOID(read_record(
      node, "backup", {"name", "when", "os", "comment", "locked", "files", "registry", "children"},
      [&](const std::string& key, const YamlNode& v) -> Result<void, std::string> {
        if (key == "name" || key == "when") {
          auto s = as_string(v, key);
          if (!s) return fail(std::move(s).error());
          (key == "name" ? backup.name : backup.when) = std::move(*s);
          (key == "name" ? name : when) = true;
        } else if (key == "os" || key == "comment") {
          auto& target = key == "os" ? backup.os : backup.comment;
          // An explicit null counts as absent; the key is still marked as seen, so giving it again
          // is refused.
          if (v.kind == YamlNode::Kind::null) return ok;
          auto s = as_string(v, key);
          if (!s) return fail(std::move(s).error());
          target = std::move(*s);
        } else if (key == "locked") {
          auto b = as_bool(v, key);
          if (!b) return fail(std::move(b).error());
          backup.locked = *b;
        } else if (key == "files") {
          // A backup without files must still write an empty mapping: a bare "files:" is a null
          // node and is refused.
          if (v.kind != YamlNode::Kind::map) return fail(std::string("files is not a mapping"));
          for (std::size_t i = 0; i < v.keys.size(); ++i) {
            const YamlNode& path = v.keys[i];
            const YamlNode& entry = v.values[i];
            auto p = as_string(path, "a file path");
            if (!p) return fail(std::move(p).error());
            auto f = read_file(entry);
            if (!f) return fail(std::move(f).error());
            // Paths are compared after the parser has resolved quotes and escapes, so a quoted and
            // an unquoted spelling of one path are duplicates. Without this test, emplace would
            // quietly keep the first entry.
            if (!backup.files.emplace(std::move(*p), std::move(*f)).second) return fail(std::string("duplicate file path"));
          }
          files = true;
        } else if (key == "registry") {
          if (v.kind == YamlNode::Kind::null) return ok;
          // A registry that is a mapping is stored even when its hash is null or absent, so
          // "registry without a hash" stays distinct from "no registry".
          MappingRegistry registry;
          RIDOD_TRY_VOID(read_record(v, "registry", {"hash"}, [&](const std::string&, const YamlNode& h) -> Result<void, std::string> {
            if (h.kind == YamlNode::Kind::null) return ok;
            auto s = as_string(h, "hash");
            if (!s) return fail(std::move(s).error());
            registry.hash = std::move(*s);
            return ok;
          }));
          backup.registry = std::move(registry);
        } else {
          if (v.kind != YamlNode::Kind::sequence) return fail(std::string("children is not a sequence"));
          // The items are counted without being read, so their content is not checked here.
          backup.children = v.items.size();
        }
        return ok;
      }));
  RIDOD_TRY_VOID(require(name, "name"));
  RIDOD_TRY_VOID(require(when, "when"));
  RIDOD_TRY_VOID(require(files, "files"));
  return backup;
}

// Reads the top record. All three keys are required, though drives and backups may be an empty
// mapping and an empty sequence.
Result<Mapping, std::string> read_mapping_tree(const YamlNode& root) {
  Mapping mapping;
  bool name = false;
  bool drives = false;
  bool backups = false;
  RIDOD_TRY_VOID(read_record(root, "mapping", {"name", "drives", "backups"},
                             [&](const std::string& key, const YamlNode& v) -> Result<void, std::string> {
                               if (key == "name") {
                                 auto s = as_string(v, key);
                                 if (!s) return fail(std::move(s).error());
                                 mapping.name = std::move(*s);
                                 name = true;
                               } else if (key == "drives") {
                                 if (v.kind != YamlNode::Kind::map) return fail(std::string("drives is not a mapping"));
                                 for (std::size_t i = 0; i < v.keys.size(); ++i) {
                                   const YamlNode& folder = v.keys[i];
                                   const YamlNode& drive = v.values[i];
                                   auto f = as_string(folder, "a drive folder");
                                   if (!f) return fail(std::move(f).error());
                                   auto d = as_string(drive, "a drive");
                                   if (!d) return fail(std::move(d).error());
                                   if (!mapping.drives.emplace(std::move(*f), std::move(*d)).second) {
                                     return fail(std::string("duplicate drive folder"));
                                   }
                                 }
                                 drives = true;
                               } else {
                                 if (v.kind != YamlNode::Kind::sequence) return fail(std::string("backups is not a sequence"));
                                 for (const auto& item : v.items) {
                                   auto b = read_backup(item);
                                   if (!b) return fail(std::move(b).error());
                                   // Backups keep the document's order; two with the same name are
                                   // not refused here.
                                   mapping.backups.push_back(std::move(*b));
                                 }
                                 backups = true;
                               }
                               return ok;
                             }));
  RIDOD_TRY_VOID(require(name, "name"));
  RIDOD_TRY_VOID(require(drives, "drives"));
  RIDOD_TRY_VOID(require(backups, "backups"));
  return mapping;
}

}  // namespace

Result<Mapping, std::string> read_backup_mapping(std::string_view text) {
  TreeBuilder builder;
  try {
    std::istringstream in{std::string(text)};
    YAML::Parser parser(in);
    // Each call parses one document into the builder and returns false at the end of the text.
    // Going on after the first document is what lets the builder see, and refuse, a second.
    while (parser.HandleNextDocument(builder)) {
    }
  } catch (const Refused& refused) {
    return fail(std::string(refused.what()));
  } catch (const YAML::Exception& error) {
    return fail(std::string(error.what()));
  } catch (const std::exception& error) {
    return fail(std::string(error.what()));
  }
  // Reached with no document when the text is empty or holds nothing but comments.
  if (builder.documents.size() != 1) return fail(std::string("expected exactly one document"));
  return read_mapping_tree(builder.documents.front());
}

}  // namespace ridod::cloud_format
