// The app scheme: GET serves the embedded front end, POST to /__ipc/
// carries a command call. Every answer is finished on the main thread.
#include <gtk/gtk.h>

#include <array>
#include <chrono>
#include <optional>
#include <span>
#include <string_view>
#include <vector>
#include <libsoup/soup.h>
#include <webkit2/webkit2.h>

#include "blocks/pages/page_admission.hpp"
#include "blocks/pages/page_assets.hpp"
#include "blocks/pages/preview_page.hpp"
#include "blocks/pages/save_thumbnail.hpp"
#include "core/log/log.hpp"
#include "shell/block_frame.hpp"
#include "shell/gtk/shell_app.hpp"
#include "shell/ipc.hpp"
#include "shell/permissions.hpp"

namespace ridod::shell {
namespace {

void finish(WebKitURISchemeRequest* request, int status, std::string body, const char* content_type,
            const std::optional<std::string>& csp) {
  auto* bytes = g_bytes_new(body.data(), body.size());
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(body.size()));
  webkit_uri_scheme_response_set_status(response, static_cast<guint>(status), nullptr);
  webkit_uri_scheme_response_set_content_type(response, content_type);
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  if (csp) soup_message_headers_append(headers, "Content-Security-Policy", csp->c_str());
  soup_message_headers_append(headers, "Cache-Control", "no-store");
  webkit_uri_scheme_response_set_http_headers(response, headers);  // takes the headers
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
  g_bytes_unref(bytes);
}

std::string read_body(WebKitURISchemeRequest* request) {
  std::string body;
  GInputStream* stream = webkit_uri_scheme_request_get_http_body(request);
  if (stream == nullptr) return body;
  char buffer[16384];
  for (;;) {
    const gssize n = g_input_stream_read(stream, buffer, sizeof buffer, nullptr, nullptr);
    if (n <= 0) break;
    body.append(buffer, static_cast<std::size_t>(n));
    if (body.size() > (64u << 20)) break;  // no command takes more
  }
  g_object_unref(stream);
  return body;
}

std::string label_of(WebKitURISchemeRequest* request) {
  WebKitWebView* view = webkit_uri_scheme_request_get_web_view(request);
  if (view == nullptr) return {};
  const char* label = static_cast<const char*>(g_object_get_data(G_OBJECT(view), "ridod-label"));
  return label ? label : "";
}

}  // namespace

void ShellApp::handle_scheme_request(WebKitURISchemeRequest* request) {
  const char* method_c = webkit_uri_scheme_request_get_http_method(request);
  const std::string method = method_c ? method_c : "GET";
  const char* path_c = webkit_uri_scheme_request_get_path(request);
  const std::string path = path_c ? path_c : "/";

  if (method == "POST" && path.starts_with(ipc_path_prefix)) {
    auto command = ipc_command_from_path(path);
    std::optional<std::string> origin;
    if (SoupMessageHeaders* headers = webkit_uri_scheme_request_get_http_headers(request)) {
      if (const char* o = soup_message_headers_get_one(headers, "Origin")) origin = o;
    }
    const std::string name = command.value_or("");
    const std::string label = label_of(request);
    g_object_ref(request);
    auto send = [request](std::string envelope) {
      ShellApp::post([request, envelope = std::move(envelope)]() mutable {
        finish(request, 200, std::move(envelope), "application/json", std::nullopt);
        g_object_unref(request);
      });
    };
    Resolver resolver([send](bool ok, json::Value value) { send(ipc_envelope(ok, value)); },
                      [send](bool ok, std::string text) { send(ipc_envelope_written(ok, text)); });
    // Refused before anything runs: a frame of another origin, or a
    // command the calling view holds no grant for.
    auto admitted = admit_command_call(name, label, origin);
    if (!command || !admitted) {
      resolver.reject(json::Value(command ? admitted.error() : not_allowed_text(name)));
      return;
    }
    CommandCall call{name, ipc_payload_from_body(read_body(request)),
                     CallerInfo{label, origin.value_or(std::string(app_origin))}, resolver};
    if (name.starts_with(shell_command_prefix)) {
      if (!handle_shell_command(call)) resolver.reject(json::Value(not_found_text(name)));
      return;
    }
    if (!dispatcher_->dispatch_command(std::move(call))) resolver.reject(json::Value(not_found_text(name)));
    return;
  }

  auto served = serve_asset(context_.assets, context_.csp, path);
  if (!served) {
    GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "asset not found");
    webkit_uri_scheme_request_finish_error(request, error);
    g_error_free(error);
    return;
  }
  finish(request, 200, std::move(served->bytes), served->content_type.c_str(), served->csp);
}

namespace {

blocks::Instant block_now() {
  return std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now());
}

// The mounted page of the registered block app while its permit is current.
std::optional<blocks::BlockMount> mounted_block_page(const SignedCommandStates& states) {
  const auto app = states.block_app();
  if (!app) return std::nullopt;
  return blocks::current_mounted_page(*app, block_now());
}

// A preview build's page (no package): its compiled-in files, with the SDK
// as "ridod.js" under the same guard as the injected copy, so it never runs
// twice.
std::span<const blocks::BuiltInPageFile> built_in_preview_files() {
  static const std::string sdk = block_sdk_injection(block_sdk_script);
  static const std::vector<blocks::BuiltInPageFile> files = blocks::preview_page_files(sdk);
  return files;
}

// WebKit does not tell a custom scheme what kind of load a request is; its
// headers do (see `resource_context_of_headers`).
blocks::ResourceContext resource_context_of(WebKitURISchemeRequest* request) {
  SoupMessageHeaders* headers = webkit_uri_scheme_request_get_http_headers(request);
  if (headers == nullptr) return blocks::ResourceContext::other;
  const auto header = [headers](const char* name) -> std::optional<std::string_view> {
    const char* value = soup_message_headers_get_one(headers, name);
    if (value == nullptr) return std::nullopt;
    return std::string_view(value);
  };
  return blocks::resource_context_of_headers(header("Sec-Fetch-Dest"), header("Accept"));
}

// The saves block's published slot images, read from the registry its
// thumbnail request publishes in.
const blocks::PublishedSlotImages& published_slot_images() {
  static const blocks::PublishedSlotImages store =
      blocks::published_slot_images_of(blocks::published_slot_image_registry());
  return store;
}

}  // namespace

void ShellApp::handle_block_scheme_request(WebKitURISchemeRequest* request) {
  const char* method_c = webkit_uri_scheme_request_get_http_method(request);
  const char* uri_c = webkit_uri_scheme_request_get_uri(request);
  const std::string_view method = method_c ? method_c : "GET";
  const std::string_view uri = uri_c ? uri_c : "";
  const auto page = mounted_block_page(*signed_states_);
  std::optional<blocks::ThumbnailPage> shown;
  if (page) shown = blocks::ThumbnailPage{page->game_key, page->generation};
  // Held until the response copied the bytes.
  const blocks::ImageBytes thumbnail = blocks::find_save_thumbnail_bytes(
      uri, resource_context_of(request), shown, blocks_origin, published_slot_images());
  std::optional<blocks::BlockAssetAnswer> thumbnail_answer;
  if (thumbnail) thumbnail_answer = blocks::thumbnail_answer(thumbnail);
  const auto answer = blocks::answer_block_request(
      thumbnail_answer, page, method == "GET" ? blocks::RequestMethod::get : blocks::RequestMethod::other, uri,
      blocks_origin, app_origin, built_in_preview_files());
  auto* bytes = g_bytes_new(answer.body.data(), answer.body.size());
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(answer.body.size()));
  webkit_uri_scheme_response_set_status(response, static_cast<guint>(answer.status), answer.reason.c_str());
  // WebKit takes the response's content type as the MIME type itself, so
  // it gets the type without parameters (a script typed with its charset
  // would fail the nosniff check); the header keeps the whole value.
  const std::string mime = answer.content_type.substr(0, answer.content_type.find(';'));
  webkit_uri_scheme_response_set_content_type(response, mime.c_str());
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  for (const auto& [name, value] : answer.headers) soup_message_headers_append(headers, name.c_str(), value.c_str());
  webkit_uri_scheme_response_set_http_headers(response, headers);  // takes the headers
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
  g_bytes_unref(bytes);
}

bool ShellApp::block_frame_navigation_allowed(std::string_view uri) const {
  const auto entry = blocks::block_frame_entry_address(mounted_block_page(*signed_states_), blocks_origin);
  return entry && *entry == uri;
}

}  // namespace ridod::shell
