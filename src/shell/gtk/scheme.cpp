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

#include "core/log/log.hpp"
#include "shell/core/block_frame.hpp"
#include "shell/gtk/shell_app.hpp"
#include "shell/core/ipc.hpp"
#include "shell/core/permissions.hpp"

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

}  // namespace

void ShellApp::handle_block_scheme_request(WebKitURISchemeRequest* request) {
  const char* method_c = webkit_uri_scheme_request_get_http_method(request);
  const char* uri_c = webkit_uri_scheme_request_get_uri(request);
  const std::string_view method = method_c ? method_c : "GET";
  const std::string_view uri = uri_c ? uri_c : "";
  // WebKit does not tell a custom scheme what kind of load a request is;
  // its headers do.
  std::optional<std::string_view> fetch_dest;
  std::optional<std::string_view> accept;
  if (SoupMessageHeaders* headers = webkit_uri_scheme_request_get_http_headers(request)) {
    if (const char* value = soup_message_headers_get_one(headers, "Sec-Fetch-Dest")) fetch_dest = value;
    if (const char* value = soup_message_headers_get_one(headers, "Accept")) accept = value;
  }
  const BlockSchemeAnswer answer = program_->answer_block_request(method, uri, fetch_dest, accept);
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
  return program_->block_frame_navigation_allowed(uri);
}

}  // namespace ridod::shell
