#pragma once

#include <string>

namespace kestrix::platform {

// The pass-through library's file name in the program's library folder, where nothing else is
// configured: on Windows the name the interface's own library comes under, on Linux ours.
#ifdef _WIN32
inline constexpr const char* kPassThruLibraryFileName = "QBR77.dll";
#else
inline constexpr const char* kPassThruLibraryFileName = "libkestrix-passthru.so";
#endif

// A shared library loaded by absolute path and unloaded when the object goes. A bare or
// relative name is refused rather than searched for, so a library planted in the working
// folder or on the loader's path can never stand in for the configured one.
//
// Loading runs the library's own code, so only a library that no other user can have changed
// is loaded: the file and the folder it sits in (after following links) must belong to root or
// to us and must not be writable by group or others. The file is checked through the
// descriptor it is then loaded from, so it cannot be swapped between the check and the load.
class DynamicLibrary {
  public:
    DynamicLibrary() = default;
    ~DynamicLibrary();
    DynamicLibrary(DynamicLibrary&& other) noexcept;
    DynamicLibrary& operator=(DynamicLibrary&& other) noexcept;
    DynamicLibrary(const DynamicLibrary&) = delete;
    DynamicLibrary& operator=(const DynamicLibrary&) = delete;

    // Loads `absolutePath` with every symbol bound now; false with Error() set on failure
    // (also when the library is not trusted: CheckTrusted says why).
    bool Open(const std::string& absolutePath);
    // Whether `absolutePath` may be loaded, without loading it: empty when it may, otherwise
    // why not, naming the path.
    static std::string CheckTrusted(const std::string& absolutePath);
    void Close();
    bool IsOpen() const { return handle_ != nullptr; }

    // The address of an exported name, or nullptr when the library lacks it.
    void* Symbol(const char* name) const;

    // Why the last Open failed, naming the path.
    const std::string& Error() const { return error_; }

  private:
    void* handle_ = nullptr;
    std::string error_;
};

// The folder of the running program, with its trailing '/'; empty when it cannot be read.
std::string ProgramFolder();

}  // namespace kestrix::platform
