// Well-known folders of the application: the user's Documents folder, the
// temporary folder and the resource root (where bundled resources such as the
// "LmResources" bundle live).
//
// Each is settable; by default all three lie under the user's data folder for
// this library, "$XDG_DATA_HOME/lmvideochat" (or "~/.local/share/lmvideochat"
// without XDG_DATA_HOME; "./lmvideochat" when neither HOME is set):
// "Documents", "tmp" and "Resources". Reading a folder creates it if missing
// (failures are ignored, the path is returned all the same). Paths are
// returned without a trailing "/".
#pragma once

#include <optional>
#include <string>

namespace lmplatform {
namespace paths {

std::string documentsDirectory();
std::string temporaryDirectory();
std::string resourceRoot();

// An empty text restores the default.
void setDocumentsDirectory(const std::string& path);
void setTemporaryDirectory(const std::string& path);
void setResourceRoot(const std::string& path);

// The path of the resource `name` of type `type` ("<root>/<name>.<type>"; just
// "<root>/<name>" for an empty type) when something exists there, else none.
std::optional<std::string> pathForResource(const std::string& name, const std::string& type);

// The library's folder under the user's data folder (see above).
std::string defaultDataDirectory();

}  // namespace paths
}  // namespace lmplatform
