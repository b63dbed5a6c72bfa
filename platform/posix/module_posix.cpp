// Loaded modules through the dynamic loader. Windows module names ("X.DLL")
// map to shared objects ("libx.so"), looked for beside the program first.
#include <dlfcn.h>
#include <link.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "platform/platform.h"
#include "platform/posix_detail.h"

namespace platform {
namespace posix {

std::optional<std::string> SharedObjectName(std::string_view moduleName) {
  constexpr std::string_view kDllSuffix = ".dll";
  if (moduleName.size() < kDllSuffix.size()) return std::string(moduleName);
  const std::string_view suffix = moduleName.substr(moduleName.size() - kDllSuffix.size());
  const bool isDll =
      std::equal(suffix.begin(), suffix.end(), kDllSuffix.begin(),
                 [](char a, char b) { return std::tolower(static_cast<unsigned char>(a)) == b; });
  if (!isDll) return std::string(moduleName);

  const size_t slash = moduleName.rfind('/');
  const size_t stemStart = slash == std::string_view::npos ? 0 : slash + 1;
  const size_t stemEnd = moduleName.size() - kDllSuffix.size();
  if (stemEnd <= stemStart) return std::nullopt;
  std::string name(moduleName.substr(0, stemStart));
  name += "lib";
  for (size_t i = stemStart; i < stemEnd; ++i) {
    name += static_cast<char>(std::tolower(static_cast<unsigned char>(moduleName[i])));
  }
  name += ".so";
  return name;
}

}  // namespace posix

namespace {

std::atomic<uint32_t> errorMode{0};

// The running program's full path; empty when it cannot be read.
std::string ProgramPath() {
  std::string path(256, '\0');
  for (;;) {
    const ssize_t length = readlink("/proc/self/exe", path.data(), path.size());
    if (length < 0) return {};
    if (static_cast<size_t>(length) < path.size()) {
      path.resize(static_cast<size_t>(length));
      return path;
    }
    path.resize(path.size() * 2);
  }
}

// The directory of the running program with its trailing '/'.
std::string ProgramDirectory() {
  const std::string path = ProgramPath();
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
}

// Where a bare ".DLL" name is tried first: beside the program, as Windows does.
std::string BesideProgram(const std::string& sharedObject, const char* fileName) {
  const bool isMappedDll = sharedObject != fileName;
  const bool hasDirectory = sharedObject.find('/') != std::string::npos;
  if (!isMappedDll || hasDirectory) return {};
  const std::string directory = ProgramDirectory();
  return directory.empty() ? std::string() : directory + sharedObject;
}

ModuleHandle OpenModule(const char* fileName, int extraFlags) {
  if (fileName == nullptr || *fileName == '\0') return nullptr;
  const std::optional<std::string> sharedObject = posix::SharedObjectName(fileName);
  if (!sharedObject) return nullptr;
  const std::string besideProgram = BesideProgram(*sharedObject, fileName);
  if (!besideProgram.empty() && access(besideProgram.c_str(), F_OK) == 0) {
    if (ModuleHandle module = dlopen(besideProgram.c_str(), RTLD_NOW | extraFlags)) return module;
  }
  return dlopen(sharedObject->c_str(), RTLD_NOW | extraFlags);
}

// The loader's path of a module; the program's own map has an empty name.
std::string ModulePath(ModuleHandle module) {
  link_map* map = nullptr;
  if (dlinfo(module, RTLD_DI_LINKMAP, &map) != 0 || map == nullptr) return {};
  if (map->l_name == nullptr || map->l_name[0] == '\0') return ProgramPath();
  if (map->l_name[0] == '/') return map->l_name;
  // A name found through a relative search path: make it absolute.
  const std::unique_ptr<char, decltype(&std::free)> absolute(realpath(map->l_name, nullptr),
                                                             &std::free);
  return absolute ? std::string(absolute.get()) : std::string(map->l_name);
}

}  // namespace

ModuleHandle LoadModule(const char* fileName) { return OpenModule(fileName, RTLD_LOCAL); }

void* ModuleEntry(ModuleHandle module, const char* entryName) {
  // A null handle would mean "search everywhere" to the loader.
  if (module == nullptr || entryName == nullptr) return nullptr;
  return dlsym(module, entryName);
}

bool FreeModule(ModuleHandle module) { return module != nullptr && dlclose(module) == 0; }

ModuleHandle ProgramModule() {
  static void* const program = dlopen(nullptr, RTLD_NOW);
  return program;
}

ModuleHandle FindLoadedModule(const char* fileName) {
  ModuleHandle module = OpenModule(fileName, RTLD_NOLOAD | RTLD_LOCAL);
  // Looking a module up takes no reference, as on Windows; the module stays
  // loaded through the reference its loader holds.
  if (module != nullptr) dlclose(module);
  return module;
}

uint32_t ModuleFileName(ModuleHandle module, char* buffer, uint32_t size) {
  if (buffer == nullptr || size == 0) return 0;
  // A null module is the program itself, as on Windows.
  const std::string path = module == nullptr ? ProgramPath() : ModulePath(module);
  if (path.empty() || path.size() > UINT32_MAX - 1) return 0;
  if (path.size() >= size) {
    std::memcpy(buffer, path.data(), size - 1);
    buffer[size - 1] = '\0';
    return size;
  }
  std::memcpy(buffer, path.c_str(), path.size() + 1);
  return static_cast<uint32_t>(path.size());
}

uint32_t SetSystemErrorMode(uint32_t mode) { return errorMode.exchange(mode); }

}  // namespace platform
