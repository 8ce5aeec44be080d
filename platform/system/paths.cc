/*
 * Works out the three folders from process-wide settings, falling back to the environment for one
 * that is empty. Setters store the text under the mutex; getters copy it out and touch the file
 * system only after the lock is released. The default is computed anew on each read, so a changed
 * variable shows at once.
 */
#include "platform/system/paths.h"

#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <system_error>

namespace lmplatform {
namespace paths {
namespace {

struct PathGlobals {
  std::mutex mutex;
  std::string documents;
  std::string temporary;
  std::string resources;
};

PathGlobals& globals() {
  static PathGlobals* g = new PathGlobals();  // lives for the whole process
  return *g;
}

// The size check keeps the root folder: "/a//" becomes "/a", but "/" stays "/".
std::string withoutTrailingSlash(std::string path) {
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  return path;
}

std::string folder(const std::string PathGlobals::*field, const char* default_leaf) {
  PathGlobals& g = globals();
  std::string path;
  {
    std::lock_guard<std::mutex> lock(g.mutex);
    path = g.*field;
  }
  if (path.empty()) path = defaultDataDirectory() + "/" + default_leaf;
  std::error_code ec;
  std::filesystem::create_directories(path, ec);  // best effort
  return path;
}

void setFolder(std::string PathGlobals::*field, const std::string& path) {
  PathGlobals& g = globals();
  std::lock_guard<std::mutex> lock(g.mutex);
  g.*field = withoutTrailingSlash(path);
}

}  // namespace

std::string defaultDataDirectory() {
  const char* xdg = std::getenv("XDG_DATA_HOME");
  // A relative XDG_DATA_HOME is passed over and HOME is tried next. "/data/" gives
  // "/data/lmvideochat".
  if (xdg != nullptr && xdg[0] == '/') return withoutTrailingSlash(xdg) + "/lmvideochat";
  const char* home = std::getenv("HOME");
  if (home != nullptr && home[0] != '\0') {
    return withoutTrailingSlash(home) + "/.local/share/lmvideochat";
  }
  return "./lmvideochat";
}

std::string documentsDirectory() { return folder(&PathGlobals::documents, "Documents"); }
std::string temporaryDirectory() { return folder(&PathGlobals::temporary, "tmp"); }
std::string resourceRoot() { return folder(&PathGlobals::resources, "Resources"); }

void setDocumentsDirectory(const std::string& path) { setFolder(&PathGlobals::documents, path); }
void setTemporaryDirectory(const std::string& path) { setFolder(&PathGlobals::temporary, path); }
void setResourceRoot(const std::string& path) { setFolder(&PathGlobals::resources, path); }

std::optional<std::string> pathForResource(const std::string& name, const std::string& type) {
  if (name.empty()) return std::nullopt;
  // Asking for the root creates it, so even a lookup that finds nothing can leave a new folder
  // behind.
  std::string path = resourceRoot() + "/" + name;
  if (!type.empty()) path += "." + type;
  std::error_code ec;
  // With an error code the check does not throw; a path that cannot be examined counts as absent.
  if (!std::filesystem::exists(path, ec)) return std::nullopt;
  return path;
}

}  // namespace paths
}  // namespace lmplatform
