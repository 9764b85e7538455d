/*
 * Hands addresses and folders to the desktop's default handler through GIO. A folder first becomes
 * a file: URI and then takes the path of an address, so both report failures alike.
 */
#include <gio/gio.h>

#include "platform/desktop/desktop.hpp"

namespace ridod::platform {
namespace {

class GioOpener final : public AddressOpener {
public:
  Result<void, std::string> open_address(std::string_view address) override {
    // GIO needs a terminated string, which a string_view does not promise.
    const std::string text(address);
    GError* error = nullptr;
    if (!g_app_info_launch_default_for_uri(text.c_str(), nullptr, &error)) {
      std::string message = error != nullptr ? error->message : "the address could not be opened";
      if (error != nullptr) g_error_free(error);
      return fail(std::move(message));
    }
    return ok;
  }

  Result<void, std::string> open_folder(const std::string& folder) override {
    GFile* file = g_file_new_for_path(folder.c_str());
    // The URI comes out escaped: a space in the path reads "%20".
    char* uri = g_file_get_uri(file);
    g_object_unref(file);
    auto opened = open_address(uri);
    g_free(uri);
    return opened;
  }
};

}  // namespace

std::shared_ptr<AddressOpener> gio_address_opener() { return std::make_shared<GioOpener>(); }

}  // namespace ridod::platform
