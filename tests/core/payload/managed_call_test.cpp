#include "core/payload/managed_call.hpp"

#include <gtest/gtest.h>

#include "core/payload/value_text.hpp"

namespace ridod::payload {
namespace {

using namespace managed_args;
using testing::parse;

const char* const all_names =
    "`managed.library`, `managed.preview`, `managed.mods`, `managed.state`, `managed.apply`, `managed.cancel`, "
    "`managed.components`, `managed.storage`, `managed.repair`, `managed.open`, `host.inspect-managed`, "
    "`host.dismiss-managed`, `host.managed-ledger-status`, `host.prepare-reregister`, `host.reregister`, "
    "`host.open-managed-backups`, `host.choose-managed-slot`";

TEST(BlockHostActionName, ExactNamesOnly) {
  struct Case {
    std::string_view name;
    std::optional<ManagedRequestName> expected;
  };
  const Case cases[] = {
      {"managed.library", ManagedRequestName::managed_library},
      {"managed.open", ManagedRequestName::managed_open},
      {"host.inspect-managed", ManagedRequestName::host_inspect_managed},
      {"host.choose-managed-slot", ManagedRequestName::host_choose_managed_slot},
      {"Managed.library", std::nullopt},
      {"managed.library ", std::nullopt},
      {"managed_library", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    auto matched = match_block_host_action_name(c.name);
    if (c.expected) {
      ASSERT_TRUE(matched) << c.name;
      EXPECT_EQ(*matched, *c.expected);
    } else {
      ASSERT_FALSE(matched) << c.name;
      EXPECT_EQ(matched.error().display(),
                "unknown variant `" + std::string(c.name) + "`, expected one of " + all_names);
    }
  }
}

// Requests the reader takes, with what it holds.
template <std::size_t I, class A>
ManagedCall at(A args) {
  ManagedCall call;
  call.call.template emplace<I>(std::move(args));
  return call;
}

TEST(ManagedCallReader, AcceptedForms) {
  struct Case {
    const char* text;
    ManagedCall expected;
  };
  const std::vector<Case> cases = {
      {R"({"name":"managed.library","args":{}})", at<0>(managed_args::LibraryRead{})},
      {R"(["managed.library",[]])", at<0>(managed_args::LibraryRead{})},
      {R"({"args":{"installId":"i"},"name":"managed.library"})", at<0>(managed_args::LibraryRead{"i"})},
      {R"({"name":{"managed.mods":null},"args":{"installId":""}})", at<2>(InstallRead{""})},
      {R"({"name":"managed.state","args":{"installId":"i"}})", at<3>(Read{"i", std::nullopt})},
      {R"({"name":"managed.state","args":{"installId":"i","operationId":null}})",
       at<3>(Read{"i", std::nullopt})},
      {R"({"name":"managed.state","args":["i",null]})", at<3>(Read{"i", std::nullopt})},
      {R"({"name":"managed.apply","args":{"planId":"p","requestId":"r"}})", at<4>(Apply{"p", "r"})},
      {R"({"name":"host.inspect-managed","args":["p","r"]})", at<10>(Apply{"p", "r"})},
      {R"({"name":"managed.cancel","args":{"operationId":"o"}})", at<5>(Cancel{"o"})},
      {R"({"name":"managed.components","args":{"installId":"i"}})", at<6>(ReadInstall{"i"})},
      {R"({"name":"managed.storage","args":["i"]})", at<7>(ReadInstall{"i"})},
      {R"({"name":"managed.open","args":{"installId":"i","target":{"backups":null}}})",
       at<9>(Open{"i", OpenFolderTarget::backups})},
      {R"({"name":"managed.repair","args":{"installId":"i","kind":"vcruntime"}})",
       at<8>(RepairRequest{RepairVcruntime{"i"}})},
      {R"({"name":"managed.repair","args":{"kind":"shaderheap","installId":"i","mib":512}})",
       at<8>(RepairRequest{RepairShaderheap{"i", 512}})},
      {R"({"name":"managed.repair","args":["shaderheap","i",4294967295]})",
       at<8>(RepairRequest{RepairShaderheap{"i", 4294967295U}})},
      {R"({"name":"managed.preview","args":{"installId":"i","intent":"enable","itemIds":["a"],"modRevision":"m"}})",
       at<1>(         PreviewRequest{RequestToggle{"i", ManagedRequestIntent::enable, OneItem{"a"}, "m"}})},
      {R"({"name":"managed.preview","args":{"installId":"i","intent":"install","itemIds":["b","a","b"],
           "choices":[{"conflictId":"c","keepItemId":"a"}]}})",
       at<1>(         PreviewRequest{ChoiceRequest{"i", ManagedRequestIntent::install, std::set<std::string>{"a", "b"},
                                      {Choice{"c", "a"}}, std::nullopt}})},
      {R"({"name":"managed.preview","args":{"installId":"i","intent":"restore","itemIds":null}})",
       at<1>(         PreviewRequest{ChoiceRequest{"i", ManagedRequestIntent::restore, std::nullopt, {}, std::nullopt}})},
      {R"({"name":"host.dismiss-managed","args":{"planId":"p"}})", at<11>(DismissCall{{"p"}})},
      {R"({"name":"host.managed-ledger-status","args":{}})", at<12>(RegistrationNeededCall{})},
      {R"({"name":"host.prepare-reregister","args":{}})", at<13>(PrepareRegistrationCall{})},
      {R"({"name":"host.reregister","args":{"planId":""}})", at<14>(ReregisterCall{{""}})},
      {R"({"name":"host.open-managed-backups","args":{}})", at<15>(OpenBackupsCall{})},
      {R"({"args":{"planId":"p","reuse":false},"name":"host.choose-managed-slot"})",
       at<16>(ChooseSlotCall{{"p", false}})},
  };
  for (const auto& c : cases) {
    auto call = read_managed_call(parse(c.text));
    ASSERT_TRUE(call) << c.text << ": " << call.error();
    EXPECT_EQ(*call, c.expected) << c.text;
  }
  EXPECT_EQ(read_managed_call(parse(R"(["host.choose-managed-slot",{"planId":"p","reuse":true}])"))->name(),
            ManagedRequestName::host_choose_managed_slot);
}

// Requests the reader refuses, with the reader's text.
TEST(ManagedCallReader, RefusedForms) {
  struct Case {
    const char* text;
    std::string failure;
  };
  const std::vector<Case> cases = {
      {"null", "invalid type: null, expected adjacently tagged enum Call"},
      {R"("managed.library")", R"(invalid type: string "managed.library", expected adjacently tagged enum Call)"},
      {"[]", "invalid length 0, expected adjacently tagged enum Call"},
      {R"(["managed.library"])", "invalid length 1, expected adjacently tagged enum Call"},
      {R"([3,{}])", "invalid type: integer `3`, expected variant identifier"},
      {R"(["managed.library",{},{}])", "invalid length 3, expected fewer elements in array"},
      {R"({"name":"Managed.library","args":{}})", std::string("unknown variant `Managed.library`, expected one of ") + all_names},
      {R"({"name":"managed.library","args":{},"extra":1})", R"(invalid value: string "extra", expected "name" or "args")"},
      {R"({"name":3,"args":{}})", "invalid type: integer `3`, expected string or map"},
      {R"({"args":{}})", "missing field `name`"},
      {R"({"name":"host.managed-ledger-status"})", "missing field `args`"},
      {R"({"name":"managed.library","args":{"installId":null}})", "invalid type: null, expected a string"},
      {R"({"name":"managed.state","args":["i"]})", "invalid length 1, expected struct Read with 2 elements"},
      {R"({"name":"managed.mods","args":{"installId":"i","x":1}})", "unknown field `x`, expected `installId`"},
      {R"({"name":"host.managed-ledger-status","args":[]})",
       "invalid type: sequence, expected struct variant Call::RegistrationNeeded"},
      {R"({"name":"host.managed-ledger-status","args":{"planId":"p"}})", "unknown field `planId`, there are no fields"},
      {R"({"name":"host.choose-managed-slot","args":["p",true]})",
       "invalid type: sequence, expected struct variant Call::ChooseSlot"},
      {R"({"name":"host.choose-managed-slot","args":{"planId":"p","reuse":"true"}})",
       R"(invalid type: string "true", expected a boolean)"},
      {R"({"name":"managed.open","args":{"installId":"i","target":"Backups"}})",
       "unknown variant `Backups`, expected one of `folder`, `logs`, `mods`, `backups`, `vcruntime`"},
      {R"({"name":"managed.open","args":{"installId":"i","target":4}})", "invalid type: integer `4`, expected string or map"},
      {R"({"name":"managed.preview","args":{"installId":"i","intent":"enable","itemIds":["a","b"],"modRevision":"m"}})",
       std::string(untagged_preview_request_text)},
      {R"({"name":"managed.preview","args":{"installId":"i","intent":"enable","choices":null}})",
       std::string(untagged_preview_request_text)},
      {R"({"name":"managed.preview","args":["i","enable",null,[]]})", std::string(untagged_preview_request_text)},
      {R"({"name":"managed.repair","args":{"installId":"i"}})", "missing field `kind`"},
      {R"({"name":"managed.repair","args":[]})", "missing field `kind`"},
      {R"({"name":"managed.repair","args":{"kind":"dx","installId":"i"}})",
       "unknown variant `dx`, expected `vcruntime` or `shaderheap`"},
      {R"({"name":"managed.repair","args":{"kind":"vcruntime","installId":"i","mib":1}})",
       "unknown field `mib`, expected `installId`"},
      {R"({"name":"managed.repair","args":{"kind":"shaderheap","installId":"i","mib":-1}})",
       "invalid value: integer `-1`, expected u32"},
      {R"({"name":"managed.repair","args":{"kind":"shaderheap","installId":"i","mib":4294967296}})",
       "invalid value: integer `4294967296`, expected u32"},
      {R"({"name":"managed.repair","args":{"kind":"shaderheap","installId":"i","mib":1.5}})",
       "invalid type: floating point `1.5`, expected u32"},
      {R"({"name":"managed.repair","args":"vcruntime"})",
       R"(invalid type: string "vcruntime", expected internally tagged enum Request)"},
  };
  for (const auto& c : cases) {
    auto call = read_managed_call(parse(c.text));
    ASSERT_FALSE(call) << c.text;
    EXPECT_EQ(call.error(), c.failure) << c.text;
  }
}

TEST(ManagedCallReader, OneItemToggleLengths) {
  for (const auto* ids : {"[]", R"(["a","b"])"}) {
    const std::string text = std::string(R"({"installId":"i","intent":"enable","itemIds":)") + ids + R"(,"modRevision":"m"})";
    auto toggle = json::from_value<RequestToggle>(parse(text));
    ASSERT_FALSE(toggle) << text;
    EXPECT_NE(toggle.error().display().find("expected an array of length 1"), std::string::npos) << toggle.error().display();
  }
}

}  // namespace
}  // namespace ridod::payload
