// The stand-in's tools catalogue changed while it runs: a POST of
// "/__maker/tools-catalogue?tools=with-page-tool" publishes, in both
// series, a newer catalogue (its sequence one above the first) that also
// holds the tool GTA6's page declares; "tools=harbor-helper" publishes the
// first list again under a sequence above that. A program that refreshes
// its catalogue then holds the new one.
#include <atomic>
#include <memory>

#include "commands/signed_sources/signed_sources.hpp"
#include "support/maker_services/documents.hpp"
#include "support/maker_services/maker_services.hpp"

namespace ridod::testing::maker {

constexpr std::string_view tools_control_path = "/__maker/tools-catalogue";

void MakerServices::serve_tools_catalogue_control(std::uint64_t seq) {
  auto next_seq = std::make_shared<std::atomic<std::uint64_t>>(seq);
  server_->handle(std::string(tools_control_path), [this, next_seq](const ServedRequest& request) {
    const std::string word = query_value(request.target, "tools");
    if (request.method != "POST" || (word != "with-page-tool" && word != "harbor-helper")) {
      return json_reply(400, R"({"ok":false})");
    }
    const auto tools = word == "with-page-tool" ? CatalogueTools::with_page_tool : CatalogueTools::harbor_helper;
    const std::string text = make_tools_catalogue_text(
        ++*next_seq, options_.hosts.download, tools,
        options_.account_link_tool ? AccountLinkTool::listed : AccountLinkTool::absent);
    Variants doc;
    doc.body = text;
    auto shared_doc = std::make_shared<const Variants>(std::move(doc));
    Variants sig;
    sig.body = maker_key().sign(text, "tools");
    sig.content_type = "text/plain";
    sig.bad_signature = stranger_.sign(text, "timestamp:1760000000");
    auto shared_sig = std::make_shared<const Variants>(std::move(sig));
    using signed_sources::CacheLayout;
    using signed_sources::SignedSourceKind;
    using signed_sources::SignedSourceKindTag;
    for (const auto layout : {CacheLayout::v2, CacheLayout::v1}) {
      const auto url = signed_sources::remote_source_url(SignedSourceKind{SignedSourceKindTag::tools, ""}, layout, false);
      const std::string path = url.substr(url.find('/', 8));
      server_->handle(path, [this, shared_doc](const ServedRequest& r) {
        return answer(Endpoint::tools_catalogue, *shared_doc, r);
      });
      server_->handle(path + ".minisig", [this, shared_sig](const ServedRequest& r) {
        return answer(Endpoint::tools_catalogue, *shared_sig, r);
      });
    }
    return json_reply(200, R"({"ok":true})");
  });
}

}  // namespace ridod::testing::maker
